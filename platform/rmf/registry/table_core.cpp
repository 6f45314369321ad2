// Rows, cells, selections and changes of one registry table (see table_core.h).
#include "table_core.h"

#include <algorithm>
#include <cstring>

#include "qz/codec.h"
#include "qz/values.h"
#include "registry_error.h"
#include "tree_store.h"

namespace ostrel_rmf::registry_detail {

using qz::select::Bindings;
using qz::select::Expression;

namespace {

Expression parseSelection(const char* text) {
    qz::select::ParseError err;
    std::optional<Expression> e = Expression::parse(text, &err);
    if (!e) {
        throwRegistryError(RM_REGISTRY_EBADSELECT,
                           "registry: bad selection \"%s\": %s at offset %llu", text,
                           err.message.c_str(), static_cast<unsigned long long>(err.position));
    }
    return std::move(*e);
}

// A read's selection string parsed ("none": every row), with $RH bound to the given handle.
struct Selection {
    std::optional<Expression> expression;
    Bindings bindings;
};

Selection selectionOf(const char* selectString, const qz_resource_handle_t* rh) {
    Selection s;
    if (selectString != nullptr) s.expression = parseSelection(selectString);
    if (rh != nullptr) s.bindings.bindHandle("RH", rh);
    return s;
}

// A row as the select language sees it: each slot of the expression mapped to a column.
class RowSource : public qz::select::AttributeSource {
  public:
    RowSource(const std::vector<Column>& columns, const std::vector<int>& slots,
              const std::vector<const qz_value_t*>& values)
        : columns_(columns), slots_(slots), values_(values) {}

    bool lookup(std::string_view, std::size_t slot, qz::select::TypedValue* out) const override {
        // The slot number alone finds the column; the name is not needed. False means no value:
        // the attribute is not a column (-1 in slots_), or neither the cell nor a default gives
        // one.
        if (slot >= slots_.size() || slots_[slot] < 0) return false;
        const qz_value_t* v = values_[static_cast<size_t>(slots_[slot])];
        if (v == nullptr) return false;
        out->type = columns_[static_cast<size_t>(slots_[slot])].type;
        out->value = *v;
        return true;
    }

  private:
    const std::vector<Column>& columns_;
    const std::vector<int>& slots_;
    const std::vector<const qz_value_t*>& values_;
};

// Key: look up the key. Never: the term has no value to equal, so the conjunction fails for every
// row. Unusable: the index cannot answer, and the rows must be evaluated.
enum class LiteralKey { Key, Never, Unusable };

// The index key a `name == literal` term asks for.
LiteralKey literalKey(const qz::select::Literal& lit, const Bindings* b, std::string* key) {
    using K = qz::select::Literal::Kind;
    qz_value_t v{};
    switch (lit.kind) {
        case K::String:
            // scalarKey measures by strlen, so a literal of "ab", a zero byte and "c" would give
            // the key of "ab" and find the wrong rows. Such a literal is left to evaluation.
            if (lit.text.find('\0') != std::string::npos) return LiteralKey::Unusable;
            v.ptr_char = const_cast<char*>(lit.text.c_str());
            *key = *scalarKey(QZ_CHAR_PTR, v);
            return LiteralKey::Key;
        case K::Integer:
            // Goes through the 64-bit type, yet meets the keys of narrower columns: literal 5
            // gives the same 'U' key as an INT32 or UINT32 cell of 5.
            v.val_int64 = lit.integer;
            *key = *scalarKey(QZ_INT64, v);
            return LiteralKey::Key;
        case K::Unsigned:
            v.val_uint64 = lit.unsigned_;
            *key = *scalarKey(QZ_UINT64, v);
            return LiteralKey::Key;
        case K::Float:
            return LiteralKey::Unusable;
        case K::Variable: {
            // A variable that is unbound, such as $RH in a call without a handle, or bound to no
            // type or a NULL pointer has no value, and == with no value does not hold.
            const qz::select::TypedValue* bound = b == nullptr ? nullptr : b->find(lit.text);
            if (bound == nullptr || bound->type == QZ_UNKNOWN || bound->type == QZ_NONE ||
                isNullPointer(bound->type, bound->value)) {
                return LiteralKey::Never;
            }
            if (qz_type_is_array(bound->type) || !indexableType(bound->type))
                return LiteralKey::Unusable;
            std::optional<std::string> k = scalarKey(bound->type, bound->value);
            if (!k) return LiteralKey::Unusable;
            *key = std::move(*k);
            return LiteralKey::Key;
        }
    }
    return LiteralKey::Unusable;
}

}  // namespace

// A validated change: per column written, its new cell and its encoding.
struct TableCore::Prepared {
    struct Item {
        size_t column;
        Cell cell;  // stored == false: the cell is cleared
        // Empty when the cell is cleared; otherwise the bytes for the store, made together with
        // the cell so that both hold the same value.
        std::optional<std::string> encoded;
    };
    std::vector<Item> items;
};

TableCore::TableCore(TreeStore* store, std::string path, std::string keyName,
                     const RMPersAttrDefs* defs, uint32_t n, const char* filter)
    : store_(store), path_(std::move(path)), keyName_(std::move(keyName)) {
    if (defs == nullptr && n != 0) throwRegistryError(RM_REGISTRY_EARG, "registry: no definitions");
    for (uint32_t i = 0; i < n; ++i) {
        // Entries without a name are passed over, so a column's position in columns_ can differ
        // from its position in defs.
        if (defs[i].name == nullptr) continue;
        if (columnIndex_.count(defs[i].name) != 0) {
            throwRegistryError(RM_REGISTRY_EARG, "registry: column %s defined twice", defs[i].name);
        }
        Column c;
        c.name = defs[i].name;
        c.type = defs[i].data_type;
        c.defaultValue = definitionDefault(defs[i]);
        columnIndex_.emplace(c.name, columns_.size());
        columns_.push_back(std::move(c));
    }
    // A key name that is not a column is allowed here; keyColumn_ then stays empty and lookups by
    // key fail with RM_REGISTRY_ENOCOLUMN.
    if (auto it = columnIndex_.find(keyName_); it != columnIndex_.end()) keyColumn_ = it->second;
    if (filter != nullptr) {
        // Parsed after the columns are known, because slotsOf turns attribute names into column
        // positions. The slots are kept, so the filter is not resolved again for each row.
        filter_ = parseSelection(filter);
        filterSlots_ = slotsOf(*filter_);
    }

    TreeStore::Contents contents;
    tableId_ = store_->openTable(path_, keyName_, &contents);
    nextRow_ = contents.nextRow;
    // Rows are first collected by id, as cells arrive in a list of their own; the filter can run
    // only once a row has its cells.
    std::unordered_map<int64_t, Row> loaded;
    for (int64_t id : contents.rows) {
        Row r;
        r.id = id;
        r.cells.resize(columns_.size());
        loaded.emplace(id, std::move(r));
    }
    for (TreeStore::StoredCell& sc : contents.cells) {
        auto row = loaded.find(sc.row);
        auto col = columnIndex_.find(sc.column);
        // A cell of a row that is gone or of a column no longer defined stays stored, unread.
        if (row == loaded.end() || col == columnIndex_.end()) continue;
        qz_data_type_t type = QZ_UNKNOWN;
        qz_value_t v{};
        try {
            nimba::codec::decodeValue(std::string_view(sc.value), &type, &v);
        } catch (const nimba::codec::DecodeError& e) {
            throwRegistryError(
                RM_REGISTRY_ESTORAGE, "registry: malformed cell %s of row %lld in %s: %s",
                sc.column.c_str(), static_cast<long long>(sc.row), path_.c_str(), e.what());
        }
        // Owned before the type test, so that a value skipped by it is freed.
        OwnedValue value = OwnedValue::adopt(type, v);
        // A cell stored under another type (the definition changed) reads as never written.
        if (type != columns_[col->second].type) continue;
        Cell& cell = row->second.cells[col->second];
        cell.stored = true;
        cell.value = std::move(value);
    }
    for (int64_t id : contents.rows) {
        Row& r = loaded.at(id);
        // A row outside the filter stays in the database but is neither listed nor indexed.
        if (filter_ && !matchesFilter(r)) continue;
        // order_ and orderRows_ run in parallel. The pointers stay good as other rows come and go,
        // because rows_ keeps each row in its own node. eraseRowLocked and insertRowLocked find
        // ids by binary search, so the ids must be ascending.
        order_.push_back(id);
        orderRows_.push_back(&rows_.emplace(id, std::move(r)).first->second);
    }
    // Built at load, after order_ is complete, as indexLocked fills a new index from order_. Other
    // columns get theirs on first use.
    if (keyColumn_ && indexableType(columns_[*keyColumn_].type)) indexLocked(*keyColumn_);
}

TableCore::~TableCore() = default;

// ---- columns and values ------------------------------------------------------------------

const Column* TableCore::findColumn(const std::string& name) const {
    auto it = columnIndex_.find(name);
    return it == columnIndex_.end() ? nullptr : &columns_[it->second];
}

size_t TableCore::columnOf(const char* name) const {
    if (name == nullptr) throwRegistryError(RM_REGISTRY_EARG, "registry: NULL column name");
    auto it = columnIndex_.find(name);
    if (it == columnIndex_.end()) {
        throwRegistryError(RM_REGISTRY_ENOCOLUMN, "registry: %s has no column %s", path_.c_str(),
                           name);
    }
    return it->second;
}

const qz_value_t* TableCore::effective(const Row& row, size_t col) const {
    // A stored cell wins over the default; clearing it brings the default back. The result points
    // into the row or the column, so it is good while mutex_ is held and the cell is unchanged.
    const Cell& c = row.cells[col];
    if (c.stored) return &c.value.value();
    const std::optional<OwnedValue>& d = columns_[col].defaultValue;
    return d ? &d->value() : nullptr;
}

std::vector<int> TableCore::slotsOf(const Expression& e) const {
    std::vector<int> slots;
    for (const qz::select::AttributeUse& a : e.attributes()) {
        // The position in slots follows e.attributes(), the numbering that lookup receives as
        // slot; -1 marks a name that is no column.
        auto it = columnIndex_.find(a.name);
        slots.push_back(it == columnIndex_.end() ? -1 : static_cast<int>(it->second));
    }
    return slots;
}

bool TableCore::evaluate(const Expression& e, const std::vector<int>& slots, const Row& row,
                         const Bindings* b) const {
    // Sized for all columns so that a column position can index it, but filled just for those the
    // expression names; the rest stay null and are not asked for.
    std::vector<const qz_value_t*> values(columns_.size(), nullptr);
    for (int s : slots) {
        if (s >= 0) values[static_cast<size_t>(s)] = effective(row, static_cast<size_t>(s));
    }
    RowSource src(columns_, slots, values);
    return e.evaluate(src, nullptr, b);
}

bool TableCore::matchesFilter(const Row& row) const {
    return !filter_ || evaluate(*filter_, filterSlots_, row, nullptr);
}

// ---- rows --------------------------------------------------------------------------------

Row& TableCore::rowAtLocked(uint32_t index) {
    // index is a position in the current order, not a row id: with ids 3, 7 and 9, index 1 is row
    // 7, and after row 3 is deleted it is row 9.
    if (index >= order_.size()) {
        throwRegistryError(RM_REGISTRY_ENOROW, "registry: %s has no row %u", path_.c_str(), index);
    }
    return rows_.at(order_[index]);
}

Row* TableCore::findByKeyLocked(qz_data_type_t keyType, const qz_value_t& key) {
    if (!keyColumn_) {
        throwRegistryError(RM_REGISTRY_ENOCOLUMN, "registry: %s has no key column %s",
                           path_.c_str(), keyName_.c_str());
    }
    const Column& kc = columns_[*keyColumn_];
    // There is no conversion: an INT64 key on an INT32 key column is refused, even though their
    // index keys could be equal.
    if (keyType != kc.type) {
        throwRegistryError(RM_REGISTRY_ETYPE, "registry: key of %s is of type %d, not %d",
                           path_.c_str(), static_cast<int>(kc.type), static_cast<int>(keyType));
    }
    std::optional<std::string> k = scalarKey(keyType, key);
    if (k && !qz_type_is_array(keyType)) {
        // find gives ascending ids, so of several rows with the key the lowest id is taken, the
        // same row a scan in table order would meet first.
        std::vector<int64_t> ids = indexLocked(*keyColumn_).find(*k);
        if (!ids.empty()) return &rows_.at(ids.front());
    } else if (!isNullPointer(keyType, key)) {
        // Key types without a scalar key, such as floats and arrays, are compared row by row. A
        // NULL pointer as key has no value and matches no row, so it skips the scan.
        for (int64_t id : order_) {
            Row& r = rows_.at(id);
            const qz_value_t* v = effective(r, *keyColumn_);
            if (v != nullptr && qz_value_equal(keyType, *v, key)) return &r;
        }
    }
    return nullptr;
}

Row& TableCore::rowByKeyLocked(qz_data_type_t keyType, const qz_value_t& key) {
    if (Row* r = findByKeyLocked(keyType, key)) return *r;
    throwRegistryError(RM_REGISTRY_ENOROW, "registry: %s has no row with that %s", path_.c_str(),
                       keyName_.c_str());
}

EqualityIndex& TableCore::indexLocked(size_t col) {
    auto it = indexes_.find(col);
    if (it != indexes_.end()) return it->second;
    EqualityIndex& idx = indexes_[col];
    // A new index takes in the rows listed now; from then on indexRowLocked and applyLocked keep
    // it up to date. Defaults are indexed too, since effective supplies them.
    for (int64_t id : order_) {
        const Row& r = rows_.at(id);
        if (const qz_value_t* v = effective(r, col)) idx.add(valueKeys(columns_[col].type, *v), id);
    }
    return idx;
}

EqualityIndex& TableCore::foldedIndexLocked(size_t col) {
    auto it = foldedIndexes_.find(col);
    if (it != foldedIndexes_.end()) return it->second;
    EqualityIndex& idx = foldedIndexes_[col];
    for (int64_t id : order_) {
        // ptr_char is read without a type check, so callers must pass a string column, as
        // visitFolded makes sure. NULL strings are left out.
        const qz_value_t* v = effective(rows_.at(id), col);
        if (v != nullptr && v->ptr_char != nullptr) idx.add({foldedKey(v->ptr_char)}, id);
    }
    return idx;
}

void TableCore::keyColumnLocked(const Row& row, size_t col, bool add) {
    // The keys come from the value the row has now, so a change must remove before it writes the
    // cell and add after. Without an index on the column nothing happens; one built later reads
    // the rows as they are then.
    const qz_value_t* v = effective(row, col);
    if (v == nullptr) return;
    if (auto idx = indexes_.find(col); idx != indexes_.end()) {
        std::vector<std::string> keys = valueKeys(columns_[col].type, *v);
        if (add)
            idx->second.add(keys, row.id);
        else
            idx->second.remove(keys, row.id);
    }
    auto folded = foldedIndexes_.find(col);
    if (folded != foldedIndexes_.end() && v->ptr_char != nullptr) {
        const std::vector<std::string> keys = {foldedKey(v->ptr_char)};
        if (add)
            folded->second.add(keys, row.id);
        else
            folded->second.remove(keys, row.id);
    }
}

void TableCore::indexRowLocked(const Row& row, bool add) {
    for (const auto& entry : indexes_) keyColumnLocked(row, entry.first, add);
    // keyColumnLocked serves both kinds of index on a column, so a column that has both was dealt
    // with in the first loop.
    for (const auto& entry : foldedIndexes_)
        if (indexes_.count(entry.first) == 0) keyColumnLocked(row, entry.first, add);
}

void TableCore::eraseRowLocked(int64_t id) {
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    // Comes before the erase, as the keys to remove are worked out from the row's cells.
    indexRowLocked(it->second, false);
    rows_.erase(it);
    // Tells open cursors that some of their row pointers may dangle; they then go back to looking
    // rows up by id.
    ++erasures_;
    auto pos = std::lower_bound(order_.begin(), order_.end(), id);
    if (pos != order_.end() && *pos == id) {
        orderRows_.erase(orderRows_.begin() + (pos - order_.begin()));
        order_.erase(pos);
    }
}

void TableCore::insertRowLocked(Row row) {
    int64_t id = row.id;
    auto [it, added] = rows_.emplace(id, std::move(row));
    if (!added) return;
    auto pos = std::lower_bound(order_.begin(), order_.end(), id);
    // The offset is taken while pos is still good; order_.insert may move the ids.
    orderRows_.insert(orderRows_.begin() + (pos - order_.begin()), &it->second);
    order_.insert(pos, id);
    indexRowLocked(it->second, true);
}

uint32_t TableCore::rowCount() {
    nimba::MutexLock lock(mutex_);
    return static_cast<uint32_t>(order_.size());
}

void TableCore::ensureOneRow() {
    {
        // The lock ends with the block because addRow takes mutex_ itself. The row is written
        // without cells and reads as the defaults.
        nimba::MutexLock lock(mutex_);
        if (!order_.empty()) return;
    }
    addRow(0, nullptr, nullptr, nullptr);
}

// ---- reads -------------------------------------------------------------------------------

std::vector<OwnedValue> TableCore::copyCellsLocked(const Row& row, uint32_t n,
                                                   const char* const names[], int stored[]) {
    if (n != 0 && names == nullptr) throwRegistryError(RM_REGISTRY_EARG, "registry: no names");
    std::vector<size_t> cols;
    cols.reserve(n);
    // All names are resolved first, so an unknown column throws before a value is copied or
    // stored[] is touched. A name given twice is read twice.
    for (uint32_t i = 0; i < n; ++i) cols.push_back(columnOf(names[i]));
    std::vector<OwnedValue> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const qz_value_t* v = effective(row, cols[i]);
        qz_data_type_t t = columns_[cols[i]].type;
        // A column with neither cell nor default still gives an output, made from an empty
        // qz_value_t; stored[] is what tells a written cell from a default.
        out.push_back(v != nullptr ? OwnedValue::copyOf(t, *v) : OwnedValue::adopt(t, {}));
        if (stored != nullptr) stored[i] = row.cells[cols[i]].stored ? 1 : 0;
    }
    return out;
}

void TableCore::readByIndex(uint32_t row, uint32_t n, const char* const names[],
                            qz_value_t values[], int stored[]) {
    if (n != 0 && values == nullptr) throwRegistryError(RM_REGISTRY_EARG, "registry: no outputs");
    std::vector<OwnedValue> copies;
    {
        nimba::MutexLock lock(mutex_);
        copies = copyCellsLocked(rowAtLocked(row), n, names, stored);
    }
    // Ownership passes to the caller here, after the copies are complete; a throw above leaves
    // values[] untouched and the copies freed.
    for (uint32_t i = 0; i < n; ++i) values[i] = copies[i].release();
}

void TableCore::readByKey(qz_data_type_t keyType, qz_value_t key, uint32_t n,
                          const char* const names[], qz_value_t values[], int stored[]) {
    if (n != 0 && values == nullptr) throwRegistryError(RM_REGISTRY_EARG, "registry: no outputs");
    std::vector<OwnedValue> copies;
    {
        nimba::MutexLock lock(mutex_);
        copies = copyCellsLocked(rowByKeyLocked(keyType, key), n, names, stored);
    }
    for (uint32_t i = 0; i < n; ++i) values[i] = copies[i].release();
}

void TableCore::readSlotsByIndex(uint32_t row, uint32_t n, const char* const names[],
                                 const OutSlot outs[]) {
    std::vector<OwnedValue> copies;
    {
        nimba::MutexLock lock(mutex_);
        for (uint32_t i = 0; i < n; ++i) {
            // Each output is checked against its column before a copy is made, so a mismatch in
            // the last slot does not leave the first ones filled. QZ_UNKNOWN takes the whole
            // qz_value_t and so fits any type.
            const Column& c = columns_[columnOf(names[i])];
            bool ok = outs[i].anyArray ? qz_type_is_array(c.type) != 0
                                       : (outs[i].want == QZ_UNKNOWN || outs[i].want == c.type);
            if (!ok || outs[i].target == nullptr) {
                throwRegistryError(RM_REGISTRY_ETYPE,
                                   "registry: the output for %s does not fit its type %d",
                                   c.name.c_str(), static_cast<int>(c.type));
            }
        }
        copies = copyCellsLocked(rowAtLocked(row), n, names, nullptr);
    }
    for (uint32_t i = 0; i < n; ++i) {
        // release hands over what the copy owned, and nothing between it and the write to the
        // target can throw, so it is not lost.
        qz_value_t v = copies[i].release();
        void* t = outs[i].target;
        if (outs[i].anyArray) {
            *static_cast<qz_array_t**>(t) = v.ptr_array;
            continue;
        }
        // Apart from QZ_UNKNOWN, want equals the column's type here, so it names the union member
        // in use and the width to write: an INT32 target gets four bytes and its neighbours are
        // left alone.
        switch (outs[i].want) {
            case QZ_UNKNOWN:
                *static_cast<qz_value_t*>(t) = v;
                break;
            case QZ_INT32:
                *static_cast<int32_t*>(t) = v.val_int32;
                break;
            case QZ_UINT32:
                *static_cast<uint32_t*>(t) = v.val_uint32;
                break;
            case QZ_INT64:
                *static_cast<int64_t*>(t) = v.val_int64;
                break;
            case QZ_UINT64:
                *static_cast<uint64_t*>(t) = v.val_uint64;
                break;
            case QZ_FLOAT32:
                *static_cast<float*>(t) = v.val_float32;
                break;
            case QZ_FLOAT64:
                *static_cast<double*>(t) = v.val_float64;
                break;
            case QZ_CHAR_PTR:
                *static_cast<char**>(t) = v.ptr_char;
                break;
            case QZ_BINARY_PTR:
                *static_cast<qz_binary_t**>(t) = v.ptr_binary;
                break;
            case QZ_RSRC_HANDLE_PTR:
                *static_cast<qz_resource_handle_t**>(t) = v.ptr_rsrc_handle;
                break;
            case QZ_SD_PTR:
                *static_cast<qz_structured_data_t**>(t) = v.ptr_sd;
                break;
            case QZ_SBS_PTR:
                *static_cast<qz_sbs_t**>(t) = v.ptr_sbs;
                break;
            default:
                *static_cast<qz_value_t*>(t) = v;
                break;
        }
    }
}

// ---- changes -----------------------------------------------------------------------------

void TableCore::requireWritable() const {
    // Tables made by select have no store; that is what makes them read-only.
    if (store_ == nullptr) {
        throwRegistryError(RM_REGISTRY_EREADONLY, "registry: a selection of %s is read-only",
                           path_.c_str());
    }
}

TableCore::Prepared TableCore::prepare(uint32_t n, const char* const names[],
                                       const qz_value_t* const values[],
                                       const qz_data_type_t types[]) const {
    if (n != 0 && (names == nullptr || values == nullptr || types == nullptr)) {
        throwRegistryError(RM_REGISTRY_EARG, "registry: missing write lists");
    }
    Prepared p;
    p.items.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        size_t col = columnOf(names[i]);
        const Column& c = columns_[col];
        if (types[i] != c.type) {
            throwRegistryError(RM_REGISTRY_ETYPE, "registry: %s is of type %d, not %d",
                               c.name.c_str(), static_cast<int>(c.type),
                               static_cast<int>(types[i]));
        }
        if (values[i] == nullptr) {
            throwRegistryError(RM_REGISTRY_EARG, "registry: no value for %s", c.name.c_str());
        }
        Prepared::Item item;
        item.column = col;
        // A NULL pointer inside the value means clear the cell: the item keeps stored == false and
        // no encoding. A NULL entry in values[] itself was refused above.
        if (!isNullPointer(c.type, *values[i])) {
            try {
                // Encoded here, before the store or the row is touched, so a value that cannot be
                // stored fails the call with nothing changed.
                item.encoded = nimba::codec::encodeValue(c.type, *values[i]);
            } catch (const nimba::codec::EncodeError& e) {
                throwRegistryError(RM_REGISTRY_ETYPE, "registry: cannot store %s: %s",
                                   c.name.c_str(), e.what());
            }
            item.cell.stored = true;
            item.cell.value = OwnedValue::copyOf(c.type, *values[i]);
        }
        p.items.push_back(std::move(item));
    }
    return p;
}

void TableCore::checkKeyLocked(const Prepared& p, const Row* row) {
    if (!keyColumn_ || !indexableType(columns_[*keyColumn_].type)) return;
    for (const Prepared::Item& item : p.items) {
        if (item.column != *keyColumn_ || !item.cell.stored) continue;
        std::optional<std::string> k =
            scalarKey(columns_[item.column].type, item.cell.value.value());
        if (!k) continue;
        for (int64_t id : indexLocked(*keyColumn_).find(*k)) {
            // The row's own id is no clash: writing key "a" again to row 7, which has it, finds
            // {7} and passes, while the same write to row 8 throws. A new row has no id yet, so
            // any hit is a clash.
            if (row == nullptr || id != row->id) {
                throwRegistryError(RM_REGISTRY_EDUPKEY, "registry: %s has a row with that %s",
                                   path_.c_str(), keyName_.c_str());
            }
        }
    }
}

void TableCore::applyLocked(Row& row, Prepared& p) {
    // Only the written columns change their keys; the row's other indexed columns stay.
    for (Prepared::Item& item : p.items) {
        // Taken out under the old value, put back under the new one: a cell going from "a" to "b"
        // leaves key "a" and joins "b". A cleared cell joins the key of its default, if there is
        // one.
        keyColumnLocked(row, item.column, false);
        row.cells[item.column] = std::move(item.cell);
        keyColumnLocked(row, item.column, true);
    }
}

void TableCore::markChangedLocked() {
    if (syncMode_ == 1) unsynced_ = true;
}

void TableCore::updateLocked(Row& row, uint32_t n, const char* const names[],
                             const qz_value_t* const values[], const qz_data_type_t types[]) {
    // What can refuse the change (read-only table, bad lists, types, encoding, duplicate key)
    // comes before the database write, and the row in memory changes after it, so a refused or
    // failed write leaves the row as it was.
    requireWritable();
    Prepared p = prepare(n, names, values, types);
    if (p.items.empty()) return;
    checkKeyLocked(p, &row);
    std::vector<TreeStore::CellWrite> writes;
    writes.reserve(p.items.size());
    for (const Prepared::Item& item : p.items) {
        // Cleared cells go along without an encoding, so that the store can clear them too.
        writes.push_back({columns_[item.column].name, item.encoded});
    }
    store_->writeCells(tableId_, row.id, writes, syncMode_ == 0);
    markChangedLocked();
    // Comes after the database write and before the filter test, which reads the new cells. If
    // that test erases the row, the reference is dead, so nothing may use row later.
    applyLocked(row, p);
    // A row that no longer matches the permanent selection leaves the view.
    if (filter_ && !matchesFilter(row)) eraseRowLocked(row.id);
}

void TableCore::updateByIndex(uint32_t row, uint32_t n, const char* const names[],
                              const qz_value_t* const values[], const qz_data_type_t types[]) {
    nimba::MutexLock lock(mutex_);
    updateLocked(rowAtLocked(row), n, names, values, types);
}

void TableCore::updateByKey(qz_data_type_t keyType, qz_value_t key, uint32_t n,
                            const char* const names[], const qz_value_t* const values[],
                            const qz_data_type_t types[]) {
    nimba::MutexLock lock(mutex_);
    updateLocked(rowByKeyLocked(keyType, key), n, names, values, types);
}

void TableCore::addRow(uint32_t n, const char* const names[], const qz_value_t* const values[],
                       const qz_data_type_t types[]) {
    nimba::MutexLock lock(mutex_);
    requireWritable();
    Prepared p = prepare(n, names, values, types);
    checkKeyLocked(p, nullptr);
    Row row;
    // The id is used up even when the write fails: the transaction may have reached the
    // database before the failure was seen, and a second row must never reuse its id.
    row.id = nextRow_++;
    row.cells.resize(columns_.size());
    std::vector<TreeStore::CellWrite> writes;
    for (const Prepared::Item& item : p.items) {
        // A new row has nothing stored to clear, so cleared cells are left out.
        if (item.encoded) writes.push_back({columns_[item.column].name, item.encoded});
    }
    store_->addRow(tableId_, row.id, writes, syncMode_ == 0);
    markChangedLocked();
    for (Prepared::Item& item : p.items) row.cells[item.column] = std::move(item.cell);
    // The row is written even when the filter leaves it out; it is then not listed, just as after
    // a reload.
    if (matchesFilter(row)) insertRowLocked(std::move(row));
}

// ---- selections --------------------------------------------------------------------------

std::optional<std::vector<int64_t>> TableCore::indexCandidatesLocked(const Expression& e,
                                                                     const Bindings* b,
                                                                     bool* exact) {
    *exact = false;
    // There are three outcomes: nothing, when the indexes give no help and the listed rows must be
    // evaluated; rows with *exact false, which hold at least the matches; and rows with *exact
    // true, which are the answer.
    std::optional<std::vector<qz::select::EqualityTerm>> terms = e.equalityTerms();
    if (!terms) return std::nullopt;
    std::vector<std::pair<size_t, std::string>> keyed;  // (column, key) of each looked-up term
    bool all = true;
    for (const qz::select::EqualityTerm& t : *terms) {
        auto it = columnIndex_.find(t.name);
        // An attribute the table does not have has no value: the conjunction never holds.
        if (it == columnIndex_.end()) {
            *exact = true;
            return std::vector<int64_t>{};
        }
        if (!indexableType(columns_[it->second].type)) {
            // One term left out means the lookups can give too many rows, so exact stays false and
            // the caller evaluates the candidates.
            all = false;
            continue;
        }
        std::string key;
        switch (literalKey(t.value, b, &key)) {
            case LiteralKey::Never:
                *exact = true;
                return std::vector<int64_t>{};
            case LiteralKey::Unusable:
                all = false;
                continue;
            case LiteralKey::Key:
                break;
        }
        keyed.emplace_back(it->second, std::move(key));
    }
    if (keyed.empty()) return std::nullopt;
    // Starts from the key with the fewest rows: if one term has 9000 rows and another has 2, two
    // rows are tested instead of 9000. Indexes missing so far are built by these calls.
    size_t best = 0;
    for (size_t i = 1; i < keyed.size(); ++i)
        if (indexLocked(keyed[i].first).count(keyed[i].second) <
            indexLocked(keyed[best].first).count(keyed[best].second))
            best = i;
    std::vector<int64_t> rows = indexLocked(keyed[best].first).find(keyed[best].second);
    if (!all) return rows;
    // Every term looked up: the rows every other term's index also holds, nothing evaluated.
    std::vector<int64_t> out;
    for (int64_t id : rows) {
        bool everyTerm = true;
        for (size_t i = 0; i < keyed.size() && everyTerm; ++i)
            everyTerm = i == best || indexLocked(keyed[i].first).holds(keyed[i].second, id);
        if (everyTerm) out.push_back(id);
    }
    *exact = true;
    return out;
}

std::vector<int64_t> TableCore::matchingLocked(const Expression& e, const Bindings* b) {
    std::vector<int> slots = slotsOf(e);
    std::vector<int64_t> out;
    bool exact = false;
    std::optional<std::vector<int64_t>> candidates = indexCandidatesLocked(e, b, &exact);
    if (candidates && exact) return *candidates;
    // Candidates narrow the scan but are still evaluated in full; without them each listed row is.
    // Either way the ids come out ascending, as order_ and find give them.
    const std::vector<int64_t>& ids = candidates ? *candidates : order_;
    for (int64_t id : ids) {
        if (evaluate(e, slots, rows_.at(id), b)) out.push_back(id);
    }
    return out;
}

std::unique_ptr<TableCore> TableCore::select(const char* const columns[], uint32_t nColumns,
                                             const char* selectString,
                                             const qz_resource_handle_t* rh) {
    // Parsing and name lookups need no lock: columns_ is fixed once the table is made, and a bad
    // selection or name fails before a row is read.
    Selection sel = selectionOf(selectString, rh);
    const std::optional<Expression>& e = sel.expression;
    const Bindings& b = sel.bindings;

    std::vector<size_t> cols;
    if (columns == nullptr || nColumns == 0) {
        for (size_t i = 0; i < columns_.size(); ++i) cols.push_back(i);
    } else {
        for (uint32_t i = 0; i < nColumns; ++i) {
            size_t c = columnOf(columns[i]);
            // A column asked for twice is kept once, since names must be unique in the snapshot's
            // columnIndex_.
            if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
        }
    }
    std::unique_ptr<TableCore> sub(new TableCore());
    sub->path_ = path_;
    sub->keyName_ = keyName_;
    for (size_t c : cols) {
        Column col;
        col.name = columns_[c].name;
        col.type = columns_[c].type;
        if (columns_[c].defaultValue) col.defaultValue = columns_[c].defaultValue->clone();
        sub->columnIndex_.emplace(col.name, sub->columns_.size());
        sub->columns_.push_back(std::move(col));
    }
    // If the key column was not selected, keyColumn_ stays empty and lookups by key on the
    // snapshot throw.
    if (auto it = sub->columnIndex_.find(keyName_); it != sub->columnIndex_.end())
        sub->keyColumn_ = it->second;

    nimba::MutexLock lock(mutex_);
    std::vector<int64_t> ids = e ? matchingLocked(*e, &b) : order_;
    nimba::MutexLock subLock(sub->mutex_);  // the snapshot is not shared yet: never waits
    for (int64_t id : ids) {
        const Row& src = rows_.at(id);
        Row r;
        r.id = id;
        r.cells.resize(cols.size());
        for (size_t i = 0; i < cols.size(); ++i) {
            const Cell& c = src.cells[cols[i]];
            // Unstored cells stay unstored and read the cloned default, so stored[] gives the same
            // answer on the snapshot as on the source at this moment. Row ids are kept as well.
            if (!c.stored) continue;
            r.cells[i].stored = true;
            r.cells[i].value = c.value.clone();
        }
        sub->order_.push_back(id);
        sub->orderRows_.push_back(&sub->rows_.emplace(id, std::move(r)).first->second);
    }
    return sub;
}

std::vector<size_t> TableCore::columnsOf(const char* const columns[], uint32_t n) const {
    if (n != 0 && columns == nullptr) throwRegistryError(RM_REGISTRY_EARG, "registry: no names");
    std::vector<size_t> cols;
    cols.reserve(n);
    for (uint32_t i = 0; i < n; ++i) cols.push_back(columnOf(columns[i]));
    return cols;
}

void TableCore::visitIdsLocked(const std::vector<size_t>& cols, const int64_t* ids, size_t count,
                               const RowVisit& visit) {
    // Has at least one entry, so that the visitor gets a valid pointer even when no columns are
    // asked for.
    std::vector<const qz_value_t*> values(cols.empty() ? 1 : cols.size(), nullptr);
    for (size_t k = 0; k < count; ++k) {
        auto it = rows_.find(ids[k]);
        if (it == rows_.end()) continue;  // deleted since the ids were taken
        for (size_t i = 0; i < cols.size(); ++i) values[i] = effective(it->second, cols[i]);
        visit(values.data());
    }
}

void TableCore::visitRowsLocked(const std::vector<size_t>& cols, const Row* const* rows,
                                size_t count, const RowVisit& visit) {
    // Each row costs a few cache misses one after the other (its node, its cells, the blocks of
    // its pointer values), so they are asked for ahead, in stages: the node kRowAhead rows
    // ahead, the asked cells kCellsAhead ahead (the node is there by then), the values' blocks
    // kValuesAhead ahead (the cells are).
    constexpr size_t kRowAhead = 12, kCellsAhead = 8, kValuesAhead = 4;
    std::vector<const qz_value_t*> values(cols.empty() ? 1 : cols.size(), nullptr);
    std::vector<bool> pointer(cols.size());
    // Relies on the pointer types being numbered from QZ_CHAR_PTR up. It steers prefetching alone,
    // so a wrong answer would cost time, not correctness.
    for (size_t i = 0; i < cols.size(); ++i) pointer[i] = columns_[cols[i]].type >= QZ_CHAR_PTR;
    for (size_t k = 0; k < count; ++k) {
        // Row 12 shows the stages: its node is asked for at k = 0, its cells at k = 4, its value
        // blocks at k = 8, and it is read at k = 12. The bounds tests keep the last rows from
        // looking past rows[count - 1].
        if (k + kRowAhead < count) __builtin_prefetch(rows[k + kRowAhead]);
        if (k + kCellsAhead < count) {
            const Cell* cells = rows[k + kCellsAhead]->cells.data();
            for (size_t col : cols) __builtin_prefetch(&cells[col]);
        }
        if (k + kValuesAhead < count) {
            const Cell* cells = rows[k + kValuesAhead]->cells.data();
            for (size_t i = 0; i < cols.size(); ++i) {
                const Cell& c = cells[cols[i]];
                if (pointer[i] && c.stored) __builtin_prefetch(c.value.value().ptr_char);
            }
        }
        for (size_t i = 0; i < cols.size(); ++i) values[i] = effective(*rows[k], cols[i]);
        visit(values.data());
    }
}

void TableCore::visit(const char* const columns[], uint32_t n, const char* selectString,
                      const qz_resource_handle_t* rh, const RowVisit& visit) {
    Selection sel = selectionOf(selectString, rh);
    const std::optional<Expression>& e = sel.expression;
    const Bindings& b = sel.bindings;
    std::vector<size_t> cols = columnsOf(columns, n);
    nimba::MutexLock lock(mutex_);
    std::vector<int64_t> matched;
    if (e) matched = matchingLocked(*e, &b);
    const std::vector<int64_t>& ids = e ? matched : order_;
    visitIdsLocked(cols, ids.data(), ids.size(), visit);
}

std::unique_ptr<CursorState> TableCore::openCursor(const char* const columns[], uint32_t n,
                                                         const char* selectString,
                                                         const qz_resource_handle_t* rh) {
    Selection sel = selectionOf(selectString, rh);
    const std::optional<Expression>& e = sel.expression;
    const Bindings& b = sel.bindings;
    auto c = std::make_unique<CursorState>();
    c->cols = columnsOf(columns, n);
    nimba::MutexLock lock(mutex_);
    if (e) {
        c->ids = matchingLocked(*e, &b);
    } else {
        // With no selection the row pointers are copied too, with the erasure count they belong
        // to. A selection gives ids alone, so its rows are looked up one by one.
        c->ids = order_;
        c->rows.assign(orderRows_.begin(), orderRows_.end());
        c->erasures = erasures_;
    }
    return c;
}

bool TableCore::visitCursor(CursorState& c, uint32_t maxRows, const RowVisit& visit) {
    // False means earlier calls used up the ids; a batch whose rows have since been deleted still
    // returns true. With 10 ids and maxRows 4 the batches are 4, 4 and 2, and the fourth call
    // returns false. A maxRows of 0 counts as 1, so the cursor moves on.
    if (c.next >= c.ids.size()) return false;
    const size_t count = std::min<size_t>(maxRows == 0 ? 1 : maxRows, c.ids.size() - c.next);
    nimba::MutexLock lock(mutex_);
    // No erasure since opening means no row pointer was freed, as inserts leave the nodes in
    // place. After one, ids are looked up and missing rows skipped. Rows added later are in
    // neither list, and a changed row is shown with its present values even if it would no longer
    // be selected.
    if (!c.rows.empty() && c.erasures == erasures_) {
        visitRowsLocked(c.cols, c.rows.data() + c.next, count, visit);
    } else {
        visitIdsLocked(c.cols, c.ids.data() + c.next, count, visit);
    }
    c.next += count;
    return true;
}

void TableCore::visitByKeys(qz_data_type_t keyType, const qz_value_t keys[], uint32_t nKeys,
                            const char* const columns[], uint32_t n, const KeyedRowVisit& visit) {
    if (nKeys != 0 && keys == nullptr) throwRegistryError(RM_REGISTRY_EARG, "registry: no keys");
    std::vector<size_t> cols = columnsOf(columns, n);
    // A null pointer tells the visitor that key k has no row, so with n == 0 a found row still
    // needs a non-null array.
    std::vector<const qz_value_t*> values(n == 0 ? 1 : n, nullptr);

    nimba::MutexLock lock(mutex_);
    for (uint32_t k = 0; k < nKeys; ++k) {
        const Row* row = findByKeyLocked(keyType, keys[k]);
        if (row == nullptr) {
            visit(k, nullptr);
            continue;
        }
        for (uint32_t i = 0; i < n; ++i) values[i] = effective(*row, cols[i]);
        visit(k, values.data());
    }
}

void TableCore::visitFolded(const char* column, const char* text, const char* const columns[],
                            uint32_t n, const RowVisit& visit) {
    if (text == nullptr) throwRegistryError(RM_REGISTRY_EARG, "registry: no text to look up");
    const size_t col = columnOf(column);
    if (columns_[col].type != QZ_CHAR_PTR) {
        throwRegistryError(RM_REGISTRY_ETYPE, "registry: %s is not a string column",
                           columns_[col].name.c_str());
    }
    std::vector<size_t> cols = columnsOf(columns, n);
    nimba::MutexLock lock(mutex_);
    // The text is folded like the cells, so "AbC" finds rows holding "abc" and rows holding "ABC".
    const std::vector<int64_t> ids = foldedIndexLocked(col).find(foldedKey(text));
    visitIdsLocked(cols, ids.data(), ids.size(), visit);
}

uint32_t TableCore::deleteRows(const char* selectString, const qz_resource_handle_t* rh) {
    // Reads take a NULL selection as every row; here it is refused, so that leaving it out cannot
    // empty the table.
    if (selectString == nullptr) throwRegistryError(RM_REGISTRY_EARG, "registry: no selection");
    Expression e = parseSelection(selectString);
    Bindings b;
    if (rh != nullptr) b.bindHandle("RH", rh);
    nimba::MutexLock lock(mutex_);
    requireWritable();
    std::vector<int64_t> ids = matchingLocked(e, &b);
    if (ids.empty()) return 0;
    // The store goes first: if it throws, the rows stay listed. ids is a separate list, so erasing
    // from order_ below does not disturb the walk.
    store_->deleteRows(tableId_, ids, syncMode_ == 0);
    markChangedLocked();
    for (int64_t id : ids) eraseRowLocked(id);
    return static_cast<uint32_t>(ids.size());
}

// ---- sync --------------------------------------------------------------------------------

void TableCore::setSyncMode(int mode) {
    if (mode != 0 && mode != 1) {
        throwRegistryError(RM_REGISTRY_EARG, "registry: sync mode %d is not 0 or 1", mode);
    }
    nimba::MutexLock lock(mutex_);
    requireWritable();
    // Mode 0 does not mark changes for sync, so what mode 1 left behind is flushed first. If the
    // flush throws, the mode and the flag stay as they were and the call can be repeated.
    if (syncMode_ == 1 && mode == 0 && unsynced_) {
        store_->flush(tableId_);
        unsynced_ = false;
    }
    syncMode_ = mode;
}

int TableCore::syncMode() {
    nimba::MutexLock lock(mutex_);
    return syncMode_;
}

void TableCore::sync() {
    nimba::MutexLock lock(mutex_);
    // A selection has no store, so there is nothing to flush. Otherwise the flag is cleared after
    // the flush, so that a failed one is tried again by the next sync.
    if (store_ == nullptr || !unsynced_) return;
    store_->flush(tableId_);
    unsynced_ = false;
}

}  // namespace ostrel_rmf::registry_detail
