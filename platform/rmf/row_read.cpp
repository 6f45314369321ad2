// The read of many resources at once (rmf/row_read.h): the base answers of the class and the
// resource, and the one pass over a class's resource table.
#include "rmf/row_read.h"

#include <cstring>
#include <memory>
#include <vector>

#include "rmf/rccp.h"
#include "rmf/rcp.h"
#include "rmf/registry.h"

namespace ostrel_rmf {

RMRowSink::~RMRowSink() = default;

bool RMRccp::readResourceRows(const RMRowRead& /*read*/, RMRowSink& /*sink*/) { return false; }

bool RMRcp::currentDynamicValue(int32_t /*id*/, const RMValueTake& /*take*/) { return false; }

bool RMRccp::readTableRows(const RMRowRead& read, RMRowSink& sink) {
    RMBaseTable* table = getResourceTable();
    if (table == nullptr) return false;
    const RMClassDefinitions& d = getClassDefinitions();
    const char* key = table->getKeyName();
    bool handleKey = false;
    for (uint32_t i = 0; i < d.persResAttrCount; ++i) {
        if (d.persResAttrs[i].name != nullptr && std::strcmp(d.persResAttrs[i].name, key) == 0) {
            handleKey = d.persResAttrs[i].data_type == QZ_RSRC_HANDLE_PTR;
        }
    }
    if (!handleKey) return false;

    // The key first, then the asked columns.
    std::vector<const char*> columns{key};
    for (uint32_t i = 0; i < read.idCount; ++i) {
        columns.push_back(d.persResAttrs[read.ids[i]].name);
    }
    const uint32_t n = static_cast<uint32_t>(columns.size());
    if (read.handles != nullptr) {
        std::vector<qz_value_t> keys(read.handleCount);
        for (uint32_t i = 0; i < read.handleCount; ++i) {
            keys[i].ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&read.handles[i]);
        }
        // A list is read in one pass (it names the resources a client holds, not a whole class).
        table->visitRowsByKey(QZ_RSRC_HANDLE_PTR, keys.data(), read.handleCount, columns.data(),
                              n, [&](uint32_t index, const qz_value_t* const values[]) {
                                  if (values == nullptr) {
                                      sink.noRow(index);
                                  } else {
                                      sink.row(read.handles[index], values + 1);
                                  }
                              });
        sink.endOfPiece();
        return true;
    }
    const char* select = read.select != nullptr && read.select[0] != '\0' ? read.select : nullptr;
    std::unique_ptr<RMRowCursor> rows = table->openRows(columns.data(), n, select);
    uint32_t piece = read.firstPieceRows != 0 ? read.firstPieceRows : read.pieceRows;
    while (rows->next(piece, [&](const qz_value_t* const values[]) {
        // A row always holds its key; one without is no resource's.
        if (values[0] != nullptr && values[0]->ptr_rsrc_handle != nullptr) {
            sink.row(*values[0]->ptr_rsrc_handle, values + 1);
        }
    })) {
        sink.endOfPiece();
        piece = read.pieceRows;
    }
    return true;
}

}  // namespace ostrel_rmf
