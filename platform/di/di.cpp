// The distributed-information library (di/di.h): table objects built in memory and handed to
// this host's wbxd over its Unix socket, one connection per call, so that calls on different
// objects may run at the same time without sharing anything.
#include "di/di.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cu/cu.h"
#include "wbx/tables.h"
#include "wbx/wire.h"

// The object behind di_table_t. Its operation is fixed when it is made, and rows collect in msg
// until a refresh sends them. Once named is set the kind is binding, so node rows and group rows
// never end up in one object.
struct di_table {
    nimba::wbx::TableMsg msg;
    bool named = false;  // the table is known (null table, or a first row)
};

namespace {

using nimba::wbx::TableKind;
using nimba::wbx::TableMsg;
namespace wbx = nimba::wbx;
namespace codec = nimba::codec;

// Records the reason through cu_set_error_1 and gives rc back, so that a failing path is a single
// return statement. The text is passed as an argument to a fixed format, so a percent sign in a
// daemon's message is not taken for a conversion.
int fail(int rc, const std::string& why) {
    cu_set_error_1(rc, nullptr, "qzdi.cat", 1, rc, "%1$s", why.c_str());
    return rc;
}

// A C caller can pass any number as the enumeration, so the value is checked before it is stored
// in the message.
bool validOp(di_table_op_t op) {
    return op == DI_OP_WHOLE || op == DI_OP_ADD || op == DI_OP_REMOVE || op == DI_OP_UPDATE;
}

// Puts the table's kind; false when the object holds the other table already.
bool name(di_table* t, TableKind kind) {
    // Naming an object again with the same kind succeeds, which lets a null-table call be followed
    // by rows and lets each row repeat the call.
    if (t->named && t->msg.kind != kind) return false;
    t->named = true;
    t->msg.kind = kind;
    return true;
}

// One exchange with wbxd: the hello, msg, and its answer. With rows, the Table message of the
// answer lands there.
int exchange(const TableMsg& msg, TableMsg* rows, bool* unchanged) {
    // The steps have a fixed order: send Hello, receive an End with error zero, send the table,
    // then read frames until the next End. Nothing is kept between calls, so every call opens its
    // own connection and says hello again.
    int fd = wbx::connectLocal();
    if (fd < 0) {
        return fail(DI_ECONNECT, "the WBX daemon cannot be reached on " + wbx::socketPath() + ": " +
                                     std::strerror(errno));
    }
    // Closes the socket on each return below and also when encoding or decoding throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The limit is handed to each read separately, so an answer of several frames may take longer
    // than this in total.
    const auto timeout = wbx::requestTimeout() + std::chrono::seconds(5);
    wbx::FrameReader in(fd);
    std::string body;
    std::string hello = wbx::frame(wbx::Kind::Hello, 0, [&](codec::Writer& w) {
        w.u8(static_cast<uint8_t>(wbx::Role::Client));
        w.u32(0);
        w.string(std::string_view("libqz_di"));
    });
    if (!wbx::writeFrame(fd, hello) || !in.read(&body, timeout)) {
        return fail(DI_EPROTO, "the WBX daemon did not answer the hello");
    }
    try {
        codec::Reader r(body);
        wbx::Header h = wbx::decodeHeader(r);
        // The hello is answered by an End frame whose error number tells whether the daemon
        // accepts this client. The table is not sent before that is known.
        if (h.kind != wbx::Kind::End) return fail(DI_EPROTO, "an unexpected answer to the hello");
        wbx::ErrorInfo e = wbx::decodeError(r);
        if (e.errnum != 0) return fail(DI_ECONNECT, e.msg);
        std::string framed =
            wbx::frame(wbx::Kind::Table, 1, [&](codec::Writer& w) { wbx::encodeTable(w, msg); });
        // The frame begins with a 4-byte length that does not count towards the limit. Checking
        // here gives the caller DI_EINVAL before anything of the table is written.
        if (framed.size() - 4 > wbx::kMaxFrame) return fail(DI_EINVAL, "the table is too large");
        if (!wbx::writeFrame(fd, framed)) return fail(DI_ECONNECT, "the WBX daemon went away");
        for (;;) {
            if (!in.read(&body, timeout)) {
                return fail(DI_EPROTO, "no answer from the WBX daemon about the table");
            }
            codec::Reader a(body);
            h = wbx::decodeHeader(a);
            // Rows are taken only if the caller asked for them; with a null rows, a Table frame
            // falls through to the unexpected answer below. Should several arrive, the last one
            // stays in *rows.
            if (h.kind == wbx::Kind::Table && rows != nullptr) {
                *rows = wbx::decodeTable(a);
                // Bytes left over after the table mean that both sides disagree about its layout,
                // so they are treated as a decoding error.
                a.expectEnd();
                continue;
            }
            if (h.kind != wbx::Kind::End) return fail(DI_EPROTO, "an unexpected answer");
            e = wbx::decodeError(a);
            // One error number is singled out as missing permission; any other nonzero one becomes
            // DI_EREFUSED with the daemon's text.
            if (e.errnum == 0x40010) return fail(DI_EPERM, e.msg);
            if (e.errnum != 0) return fail(DI_EREFUSED, e.msg);
            // Success comes in two forms that differ only in the message text, so this exact word
            // is part of the protocol.
            if (unchanged != nullptr) *unchanged = e.msg == "unchanged";
            return DI_OK;
        }
    } catch (const codec::DecodeError& x) {
        return fail(DI_EPROTO, std::string("an unreadable answer: ") + x.what());
    } catch (const codec::EncodeError& x) {
        return fail(DI_EINVAL, std::string("the table cannot be encoded: ") + x.what());
    }
}

// Wraps the body of the C entry points that allocate, so that running out of memory becomes
// DI_ENOMEM instead of an exception crossing into C code.
template <typename F>
int guarded(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(DI_ENOMEM, "out of memory");
    }
}

// Copies a C array of strings so that the caller may release its own at once. It only ever sets
// *ok to false, so several calls can share one flag that is tested after the last.
std::vector<std::string> copyList(const char* const* v, unsigned n, bool* ok) {
    std::vector<std::string> out;
    // A null array is accepted when the count is 0.
    if (n > 0 && v == nullptr) {
        *ok = false;
        return out;
    }
    for (unsigned i = 0; i < n; ++i) {
        if (v[i] == nullptr) {
            *ok = false;
            return {};
        }
        out.emplace_back(v[i]);
    }
    return out;
}

// Lays rows out in one allocation: the row array first, then each row's pointer arrays, then
// the strings.
class Block {
  public:
    // Zeroed memory leaves no field undefined, and asking for at least one byte keeps a null
    // result meaning failure only. There is no destructor: the memory outlives the Block and
    // belongs to whoever takes base().
    explicit Block(size_t bytes) : base_(static_cast<char*>(std::calloc(1, bytes ? bytes : 1))) {
        if (base_ == nullptr) throw std::bad_alloc();
    }
    void* take(size_t bytes) {
        void* p = base_ + used_;
        // Rounds up to a multiple of 8 so that whatever is taken next is aligned for pointers and
        // 64-bit numbers: a 5-character string needs 6 bytes and uses 8. There is no bounds check,
        // so the total given to the constructor has to cover every take.
        used_ += (bytes + 7) & ~size_t(7);
        return p;
    }
    char* str(const std::string& s) {
        char* p = static_cast<char*>(take(s.size() + 1));
        std::memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }
    char** list(const std::vector<std::string>& v) {
        // The pointer array is taken before its strings, so it stays contiguous while they follow.
        // An empty list gives a non-null pointer with no entries behind it.
        auto** p = static_cast<char**>(take(sizeof(char*) * v.size()));
        for (size_t i = 0; i < v.size(); ++i) p[i] = str(v[i]);
        return p;
    }
    // An upper bound for what list() takes, with 8 spare bytes per piece because rounding adds at
    // most 7. With 8-byte pointers, a list holding one 5-character string counts 8 + 8 + 14 = 30
    // bytes and uses 16.
    static size_t size(const std::vector<std::string>& v) {
        size_t n = sizeof(char*) * v.size() + 8;
        for (const auto& s : v) n += s.size() + 1 + 8;
        return n;
    }
    char* base() const { return base_; }

  private:
    char* base_;
    size_t used_ = 0;
};

// Asks wbxd for one table. The request is a TableMsg without rows whose op is the read operation.
int read(TableKind kind, TableMsg* out, int* published) {
    TableMsg q;
    q.kind = kind;
    q.op = wbx::kTableRead;
    // Preset because the daemon may answer with an End alone. The op then still says read, and the
    // table is reported as not published.
    out->op = wbx::kTableRead;
    if (int rc = exchange(q, out, nullptr); rc != DI_OK) return rc;
    // A table that came back as a whole one counts as published, even with no rows, which sets it
    // apart from one nobody has supplied. On failure *published is left untouched.
    if (published != nullptr) *published = out->op == wbx::kTableWhole ? 1 : 0;
    return DI_OK;
}

}  // namespace

extern "C" {

int di_set_dd_1(void) {
    return guarded([] {
        // Uses the read request for its effect on the daemon and not for rows: success means a
        // bare End with error zero.
        TableMsg q;
        q.kind = TableKind::Distinguished;
        q.op = wbx::kTableRead;
        return exchange(q, nullptr, nullptr);
    });
}

int di_init_table_1(di_table_op_t op, di_table_t* table) {
    return guarded([&] {
        if (table == nullptr) return fail(DI_EINVAL, "no table pointer");
        *table = nullptr;
        // The handle has been cleared by now, so after a refused operation the caller holds null,
        // which di_free_table_1 accepts.
        if (!validOp(op)) return fail(DI_EINVAL, "unknown table operation " + std::to_string(op));
        auto* t = new di_table;
        t->msg.op = op;
        *table = t;
        return DI_OK;
    });
}

// Names the node table without adding a row, so that a refresh has an empty table to send. Without
// this call an object with no rows is not sent at all.
int di_mn_null_table_1(di_table_t table) {
    if (table == nullptr) return fail(DI_EINVAL, "no table");
    if (!name(table, TableKind::Nodes)) return fail(DI_EINVAL, "the object holds group rows");
    return DI_OK;
}

int di_ngn_null_table_1(di_table_t table) {
    if (table == nullptr) return fail(DI_EINVAL, "no table");
    if (!name(table, TableKind::Groups)) return fail(DI_EINVAL, "the object holds node rows");
    return DI_OK;
}

int di_mn_table_entry_1(di_table_t table, uint64_t uid, const char* host, const char* const* names,
                        unsigned name_count, const char* const* addresses, unsigned address_count) {
    return guarded([&] {
        if (table == nullptr) return fail(DI_EINVAL, "no table");
        if (!name(table, TableKind::Nodes)) return fail(DI_EINVAL, "the object holds group rows");
        // One flag serves both lists below, as a failure in the first is not undone by the second.
        bool ok = true;
        wbx::NodeRow row;
        row.uid = uid;
        if (host != nullptr) row.host = host;
        row.names = copyList(names, name_count, &ok);
        row.addresses = copyList(addresses, address_count, &ok);
        if (!ok) return fail(DI_EINVAL, "a NULL name or address");
        // The row is checked in a message of its own with the same kind and operation. A row that
        // is refused therefore never joins the ones already collected, and these need not be
        // checked again.
        TableMsg one;
        one.kind = TableKind::Nodes;
        one.op = table->msg.op;
        one.nodes.push_back(std::move(row));
        if (std::string why = wbx::tableFault(one); !why.empty()) return fail(DI_EINVAL, why);
        // The limit is tested before the append, so the object holds at most kMaxTableRows rows.
        if (table->msg.nodes.size() >= wbx::kMaxTableRows) return fail(DI_EINVAL, "too many rows");
        table->msg.nodes.push_back(std::move(one.nodes.front()));
        return DI_OK;
    });
}

int di_ngn_table_entry_1(di_table_t table, const char* group, const char* const* hosts,
                         unsigned count) {
    return guarded([&] {
        if (table == nullptr || group == nullptr) return fail(DI_EINVAL, "no table or group");
        if (!name(table, TableKind::Groups)) return fail(DI_EINVAL, "the object holds node rows");
        bool ok = true;
        wbx::GroupRow row;
        row.name = group;
        row.hosts = copyList(hosts, count, &ok);
        if (!ok) return fail(DI_EINVAL, "a NULL member name");
        // Checked on its own before the general test of the row, so that the caller gets this
        // particular reason.
        if (row.hosts.size() > wbx::kMaxGroupMembers) return fail(DI_EINVAL, "too many members");
        TableMsg one;
        one.kind = TableKind::Groups;
        one.op = table->msg.op;
        one.groups.push_back(std::move(row));
        if (std::string why = wbx::tableFault(one); !why.empty()) return fail(DI_EINVAL, why);
        if (table->msg.groups.size() >= wbx::kMaxTableRows) {
            return fail(DI_EINVAL, "too many rows");
        }
        // Moved out of the trial message, which is not used again.
        table->msg.groups.push_back(std::move(one.groups.front()));
        return DI_OK;
    });
}

int di_refresh_table_1(di_table_t table) {
    return guarded([&] {
        if (table == nullptr) return fail(DI_EINVAL, "no table");
        // An object that names no table has nothing to hand over.
        if (!table->named) return DI_UNCHANGED;
        bool unchanged = false;
        // The rows stay in the object after sending, so it can be refreshed again or given more
        // rows. It remains the caller's until di_free_table_1.
        if (int rc = exchange(table->msg, nullptr, &unchanged); rc != DI_OK) return rc;
        return unchanged ? DI_UNCHANGED : DI_OK;
    });
}

void di_free_table_1(di_table_t table) { delete table; }

int di_read_node_table_1(di_node_row_t** rows, uint32_t* count, int* published) {
    return guarded([&] {
        // published may be null, as the read helper tests it; the other two are required. Both are
        // cleared before the exchange, so a failed call leaves no rows and a count of 0.
        if (rows == nullptr || count == nullptr) return fail(DI_EINVAL, "bad arguments");
        *rows = nullptr;
        *count = 0;
        TableMsg t;
        if (int rc = read(TableKind::Nodes, &t, published); rc != DI_OK) return rc;
        // The size is added up before anything is laid out, because the block cannot grow. Every
        // take in the loop below needs its share here, so a new field with a string or list must
        // be added in both places.
        size_t bytes = sizeof(di_node_row_t) * t.nodes.size() + 8;
        for (const auto& n : t.nodes) {
            bytes += Block::size({n.host}) + Block::size(n.names) + Block::size(n.addresses);
        }
        Block b(bytes);
        // Has to be the first take: the row array then starts at the base of the block, and *rows
        // is the very pointer that di_free_rows_1 passes to free().
        auto* out = static_cast<di_node_row_t*>(b.take(sizeof(di_node_row_t) * t.nodes.size()));
        for (size_t i = 0; i < t.nodes.size(); ++i) {
            out[i].di_uid = t.nodes[i].uid;
            out[i].di_host = b.str(t.nodes[i].host);
            out[i].di_names = b.list(t.nodes[i].names);
            out[i].di_name_count = static_cast<uint32_t>(t.nodes[i].names.size());
            out[i].di_addresses = b.list(t.nodes[i].addresses);
            out[i].di_address_count = static_cast<uint32_t>(t.nodes[i].addresses.size());
        }
        *rows = out;
        *count = static_cast<uint32_t>(t.nodes.size());
        return DI_OK;
    });
}

int di_read_group_table_1(di_group_row_t** rows, uint32_t* count, int* published) {
    return guarded([&] {
        if (rows == nullptr || count == nullptr) return fail(DI_EINVAL, "bad arguments");
        *rows = nullptr;
        *count = 0;
        TableMsg t;
        if (int rc = read(TableKind::Groups, &t, published); rc != DI_OK) return rc;
        size_t bytes = sizeof(di_group_row_t) * t.groups.size() + 8;
        for (const auto& g : t.groups) bytes += Block::size({g.name}) + Block::size(g.hosts);
        // Made only after the exchange has succeeded, so no failing path has a block to release.
        Block b(bytes);
        auto* out = static_cast<di_group_row_t*>(b.take(sizeof(di_group_row_t) * t.groups.size()));
        for (size_t i = 0; i < t.groups.size(); ++i) {
            out[i].di_name = b.str(t.groups[i].name);
            out[i].di_hosts = b.list(t.groups[i].hosts);
            out[i].di_host_count = static_cast<uint32_t>(t.groups[i].hosts.size());
        }
        *rows = out;
        *count = static_cast<uint32_t>(t.groups.size());
        return DI_OK;
    });
}

// Rows, pointer arrays and strings are one allocation, so a single free releases them all, for
// node and group rows alike. Strings taken from a row must not be used or freed separately
// afterwards.
void di_free_rows_1(void* rows) { std::free(rows); }

}  // extern "C"
