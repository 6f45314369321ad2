// wbx: a person's and a test's way into WBX. Lists, shows, defines, changes and removes
// resources of any class, invokes class and resource actions with structured input, and watches
// events, through libqz_mc; output for people or as JSON lines (--json). Values are typed by the
// class's definitions, which wbx asks wbxd for. Exit status: 0 success, 1 a request failed
// (the WBX error on stderr), 2 wrong usage, 3 no session with wbxd.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain_command.h"
#include "mc/mc.h"
#include "qz/values.h"
#include "value_text.h"

using namespace nimba;
using namespace nimba::wbxcli;

namespace {

const char* kUsage =
    "usage: wbx [--json] [--host HOST | --dm] COMMAND [ARGUMENTS]\n"
    "\n"
    "commands:\n"
    "  classes                                   the classes served, and by whom\n"
    "  show CLASS                                the class's attributes and actions\n"
    "  list CLASS [-s SELECT] [-a ATTR,...] [-t]\n"
    "                                            its resources, with the attributes named\n"
    "                                            (-t: a table, a header and one line per\n"
    "                                            resource with the attributes as columns, or\n"
    "                                            the handle when none is named; not with --json)\n"
    "  define CLASS ATTR=VALUE ...               define a resource\n"
    "  change CLASS (-r HANDLE | -s SELECT | -c) ATTR=VALUE ...\n"
    "                                            change resources (-c: the class's attributes)\n"
    "  remove CLASS (-r HANDLE | -s SELECT)      undefine resources\n"
    "  invoke CLASS ACTION [-r HANDLE | -s SELECT] [NAME=VALUE ... | TYPE:VALUE ...]\n"
    "                                            a class action, or a resource action on the\n"
    "                                            resources named; input elements by the names\n"
    "                                            of the action's definition, else typed\n"
    "  watch CLASS EXPRESSION [-s SELECT] [-a ATTR,...] [-i] [-n COUNT]\n"
    "                                            print events until COUNT arrived (-i: evaluate\n"
    "                                            at once)\n"
    "  domain nodes|groups                       the domain's node or node-group table that\n"
    "                                            this host's wbxd holds\n"
    "\n"
    "--dm: a session of the management-domain scope (every node of the domain's node\n"
    "table; list and watch name each resource's node).\n"
    "Handles are written hhhhhhhh-<32 hex digits>; arrays as a,b,c; selections and\n"
    "expressions in the select language (e.g. 'Name == \"JOTL\"').\n";

// Leaves through std::exit, so callers need no return after it, and automatic objects such as the
// Cli are not destroyed on the way. With an empty why only the usage text is printed.
[[noreturn]] void usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "wbx: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// Empty parts are dropped: "a,,b," gives a and b, and an empty string gives an empty vector, which
// list() takes to mean that no attributes were asked for.
std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    // The bound is <= because start may equal the size after a trailing comma: for "a," the second
    // pass starts at 2, gets an empty part and breaks.
    while (start <= s.size()) {
        size_t c = s.find(',', start);
        std::string part = s.substr(start, c == std::string::npos ? std::string::npos : c - start);
        if (!part.empty()) out.push_back(part);
        if (c == std::string::npos) break;
        start = c + 1;
    }
    return out;
}

// Owns a response of libqz_mc.
template <typename T>
struct Rsp {
    // Starts null, so that the destructor has a defined value even when a call failed before
    // filling it through out(). An Rsp must not be copied, as both copies would free the same
    // response; where list() keeps many, it holds them by unique_ptr.
    T* p = nullptr;
    ~Rsp() { mc_free_response_1(p); }
    T** out() { return &p; }
    T* operator->() const { return p; }
    T& operator[](size_t i) const { return p[i]; }
};

// One Cli carries out one command: run() parses the arguments, opens the session if the command
// needs one and returns the exit status of the command's method. Failures come at two levels, and
// both must be checked: a call's own non-zero result goes to failed(), an error carried inside an
// answered response goes to wbxError().
class Cli {
  public:
    Cli(bool json, std::string host, bool dm) : json_(json), host_(std::move(host)), dm_(dm) {}
    // The body runs before the members are destroyed, so the session ends first and the cached
    // definitions are freed after it. The test matters after a watch that reached its count, where
    // onEvent() has already ended the session and cleared session_.
    ~Cli() {
        if (session_ != nullptr) mc_end_session_1(session_);
    }

    int run(const std::vector<std::string>& args);

  private:
    void open();
    int failed(const std::string& what, int rc);
    bool wbxError(const std::string& what, const mc_errnum_t& e);
    const mc_def_t* def(const std::string& cls, uint32_t kind, const std::string& name);
    std::vector<qz_resource_handle_t> targets(const std::string& cls, const std::string& handle,
                                              const std::string& select, bool* ok);
    bool attrs(const std::string& cls, uint32_t kind, const std::vector<std::string>& args,
               std::vector<mc_attribute_t>* out, std::vector<wbx::OwnedValue>* keep,
               std::vector<std::string>* names);
    std::string attrLine(const mc_attribute_t* a, uint32_t n);
    void printHandle(const char* verb, const qz_resource_handle_t& h);

    int classes();
    int show(const std::string& cls);
    int list(const std::string& cls, const std::string& select, const std::string& attrList,
             bool table);
    int define(const std::string& cls, const std::vector<std::string>& args);
    int change(const std::string& cls, const std::string& handle, const std::string& select,
               bool classAttrs, const std::vector<std::string>& args);
    int remove(const std::string& cls, const std::string& handle, const std::string& select);
    int invoke(const std::string& cls, const std::string& action, const std::string& handle,
               const std::string& select, const std::vector<std::string>& args);
    int watch(const std::string& cls, const std::string& expr, const std::string& select,
              const std::string& attrList, bool immediate, long count);

    // Static so that it can be passed as a plain callback; the Cli comes back through arg.
    static void onEvent(mc_sess_hndl_t, mc_event_2_t* ev, void* arg);

    bool json_;
    std::string host_;
    bool dm_;               // a management-domain session
    bool partial_ = false;  // a domain listing that some node did not answer
    // The node a handle of the domain session came from ("" otherwise).
    std::string nodeOf(const qz_resource_handle_t& h);
    mc_sess_hndl_t session_ = nullptr;
    // Filled by def() for the class named in defsOf_, which is set only once a fetch has
    // succeeded. The pointers that def() returns lead into this response.
    Rsp<mc_class_def_rsp_t> defs_;
    std::string defsOf_;
    // Events counted towards wanted_; with wanted_ 0 the watch has no limit and nothing is
    // counted.
    long seen_ = 0;
    long wanted_ = 0;
};

// Without --host no contact is passed at all; with it the session keeps the local scope and only
// gains the contact. A failure ends the process with status 3, so the code after open() can rely
// on session_.
void Cli::open() {
    qz_contact_t contact{QZ_CONTACT_IP, 0, host_.c_str()};
    int rc =
        mc_start_session_2(host_.empty() ? nullptr : &contact, host_.empty() ? 0 : 1,
                           dm_ ? MC_SESSION_OPTS_DM_SCOPE : MC_SESSION_OPTS_LOCAL_SCOPE, &session_);
    if (rc != 0) {
        std::fprintf(stderr, "wbx: no session with WBX: %s\n", messageText(lastError()).c_str());
        std::exit(3);
    }
}

// A name that cannot be found gives an empty string, so one unknown node does not stop a listing.
// The library hands over the name's memory, which is why it is copied and freed here.
std::string Cli::nodeOf(const qz_resource_handle_t& h) {
    if (!dm_) return "";
    char* node = nullptr;
    if (mc_handle_node_name_1(session_, &h, &node) != 0 || node == nullptr) return "";
    std::string out = node;
    ::free(node);
    return out;
}

int Cli::failed(const std::string& what, int rc) {
    std::fprintf(stderr, "wbx: %s failed (%d): %s\n", what.c_str(), rc,
                 messageText(lastError()).c_str());
    return 1;
}

// Prints the error if e holds one and tells whether it did, so callers use it directly as a
// condition. It may be called only after the request itself succeeded, since e lies inside the
// response.
bool Cli::wbxError(const std::string& what, const mc_errnum_t& e) {
    if (e.mc_errnum == 0) return false;
    std::fprintf(stderr, "wbx: %s: %s (error 0x%x)\n", what.c_str(),
                 messageText(e.mc_error_msg ? e.mc_error_msg : "").c_str(),
                 static_cast<unsigned>(e.mc_errnum));
    return true;
}

// Looks a definition up by kind and name, fetching the class's definitions only when another class
// was cached. Null has two meanings: the fetch failed, which has been reported here, or there is
// no such definition, which the caller reports. Callers tell them apart by defsOf_ == cls. The
// pointer is good until definitions of another class are asked for.
const mc_def_t* Cli::def(const std::string& cls, uint32_t kind, const std::string& name) {
    if (defsOf_ != cls) {
        mc_free_response_1(defs_.p);
        // Cleared before the query, because a call that fails without storing a response would
        // otherwise leave the freed pointer for the Rsp destructor to free again.
        defs_.p = nullptr;
        if (mc_qdef_class_1(session_, defs_.out(), cls.c_str()) != 0) {
            failed("reading the definitions of " + cls, 1);
            return nullptr;
        }
        if (wbxError("reading the definitions of " + cls, defs_->mc_error)) return nullptr;
        defsOf_ = cls;
    }
    for (uint32_t i = 0; i < defs_->mc_def_count; ++i) {
        const mc_def_t& d = defs_->mc_defs[i];
        if (d.mc_kind == kind && name == d.mc_name) return &d;
    }
    return nullptr;
}

// The verb becomes a JSON key without escaping, so it has to be a plain word, as the callers'
// "defined", "changed" and "removed" are.
void Cli::printHandle(const char* verb, const qz_resource_handle_t& h) {
    if (json_) {
        std::printf("{\"%s\": %s}\n", verb, jsonString(handleText(h)).c_str());
    } else {
        std::printf("%s %s\n", verb, handleText(h).c_str());
    }
}

// The JSON form has no braces of its own, only members such as "A": 1, "B": 2, because callers
// place it inside an object they have opened. The plain form is one complete line per attribute,
// indented by a tab.
std::string Cli::attrLine(const mc_attribute_t* a, uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i) {
        if (json_) {
            if (i) s += ", ";
            s += jsonString(a[i].mc_at_name ? a[i].mc_at_name : "") + ": " +
                 jsonText(a[i].mc_at_dtype, a[i].mc_at_value);
        } else {
            s += "\t" + plainString(a[i].mc_at_name ? a[i].mc_at_name : "") + " = " +
                 plainText(a[i].mc_at_dtype, a[i].mc_at_value) + "\n";
        }
    }
    return s;
}

// Turns -r or -s into the handles to work on. A given handle is used without asking WBX and is not
// checked against cls; an empty selection is passed as null and lists the class without one. *ok
// separates a failure from a selection that matched nothing, which is a success with an empty
// vector.
std::vector<qz_resource_handle_t> Cli::targets(const std::string& cls, const std::string& handle,
                                               const std::string& select, bool* ok) {
    *ok = false;
    std::vector<qz_resource_handle_t> out;
    if (!handle.empty()) {
        auto h = parseHandle(handle);
        if (!h) usage("not a resource handle: " + handle);
        out.push_back(*h);
        *ok = true;
        return out;
    }
    Rsp<mc_enumerate_rsp_t> r;
    uint32_t n = 0;
    int rc = mc_enumerate_resources_bp_1(session_, r.out(), &n, cls.c_str(),
                                         select.empty() ? nullptr : select.c_str());
    if (rc != 0) {
        failed("listing " + cls, rc);
        return out;
    }
    if (wbxError("listing " + cls, r->mc_error)) {
        // In the domain, the error names a node that did not answer; the others' resources
        // are there all the same.
        if (!dm_) return out;
        partial_ = true;
    }
    // The handles are copied out because r frees the response when this method returns.
    out.assign(r->mc_rsrc_hndls, r->mc_rsrc_hndls + r->mc_count);
    *ok = true;
    return out;
}

// Turns each ATTR=VALUE into an attribute typed by the class's definition of the given kind. A
// name that exists only under another kind counts as unknown, so define refuses a dynamic
// attribute. The entries of *out borrow from *keep and *names, and the caller must hold both
// unchanged until its request has returned.
bool Cli::attrs(const std::string& cls, uint32_t kind, const std::vector<std::string>& args,
                std::vector<mc_attribute_t>* out, std::vector<wbx::OwnedValue>* keep,
                std::vector<std::string>* names) {
    names->reserve(args.size());
    keep->reserve(args.size());
    for (const auto& a : args) {
        // Only the first '=' splits, so A=b=c gives the name A and the value b=c. An empty name is
        // refused here, while an empty value is left to parseValue() to judge.
        size_t eq = a.find('=');
        if (eq == std::string::npos || eq == 0) usage("not ATTR=VALUE: " + a);
        std::string name = a.substr(0, eq);
        const mc_def_t* d = def(cls, kind, name);
        if (d == nullptr) {
            // When the fetch failed, def() has already said so; the message about a missing
            // attribute is for a class whose definitions did arrive.
            if (defsOf_ == cls) {
                std::fprintf(stderr, "wbx: %s has no attribute %s\n", cls.c_str(), name.c_str());
            }
            return false;
        }
        auto v = parseValue(d->mc_dtype, a.substr(eq + 1));
        if (!v) {
            std::fprintf(stderr, "wbx: %s is not a value of type %s\n", a.substr(eq + 1).c_str(),
                         typeName(d->mc_dtype).c_str());
            return false;
        }
        names->push_back(name);
        mc_attribute_t at{};
        at.mc_at_id = d->mc_id;
        at.mc_at_dtype = v->type();
        // The value is read before v is moved into keep. From then on keep owns whatever memory
        // the value points to, so the move has to leave that memory in place.
        at.mc_at_value = v->value();
        keep->push_back(std::move(*v));
        out->push_back(at);
    }
    // The names are linked in a second pass, when the vector has its final size: a short string
    // usually keeps its characters inside the object, and a pointer taken earlier would dangle if
    // the vector moved its elements.
    for (size_t i = 0; i < out->size(); ++i) (*out)[i].mc_at_name = (*names)[i].data();
    return true;
}

int Cli::classes() {
    Rsp<mc_class_rsp_t> r;
    uint32_t n = 0;
    if (int rc = mc_list_classes_1(session_, r.out(), &n); rc != 0) return failed("classes", rc);
    for (uint32_t i = 0; i < n; ++i) {
        if (json_) {
            std::printf("{\"class\": %s, \"rm\": %s}\n", jsonString(r[i].mc_class_name).c_str(),
                        jsonString(r[i].mc_rm_name).c_str());
        } else {
            std::printf("%s\t(%s)\n", plainString(r[i].mc_class_name).c_str(),
                        plainString(r[i].mc_rm_name).c_str());
        }
    }
    return 0;
}

int Cli::show(const std::string& cls) {
    // Indexed by mc_kind, so the order has to follow the numbers of the MC_DEF constants. The >=
    // test for actions below likewise needs the two action kinds to be the highest.
    static const char* kinds[] = {"",
                                  "persistent class attribute",
                                  "dynamic class attribute",
                                  "persistent resource attribute",
                                  "dynamic resource attribute",
                                  "class action",
                                  "resource action"};
    // Called to load the definitions, not to find one: a null result is expected, and only defsOf_
    // shows whether the fetch worked. The loop below reads defs_ directly, so this check must stay
    // ahead of it.
    if (def(cls, 0, "") == nullptr && defsOf_ != cls) return 1;
    for (uint32_t i = 0; i < defs_->mc_def_count; ++i) {
        const mc_def_t& d = defs_->mc_defs[i];
        bool action = d.mc_kind >= MC_DEF_CLASS_ACTION;
        // Describes the elements of an action's input or output in their defined order: {T A, T B}
        // as text, a list of name and type objects as JSON. An action without elements gives {} or
        // [].
        auto sd = [&](const mc_sd_def_t* e, uint32_t n) {
            std::string s = json_ ? "[" : "{";
            for (uint32_t j = 0; j < n; ++j) {
                if (j) s += ", ";
                s += json_ ? "{\"name\": " + jsonString(e[j].mc_name) +
                                 ", \"type\": " + jsonString(typeName(e[j].mc_dtype)) + "}"
                           : typeName(e[j].mc_dtype) + " " + plainString(e[j].mc_name);
            }
            return s + (json_ ? "]" : "}");
        };
        // The object is printed in pieces, so both branches below add their members with a leading
        // comma and the closing brace comes once at the end.
        if (json_) {
            std::printf("{\"kind\": %s, \"id\": %d, \"name\": %s",
                        jsonString(kinds[d.mc_kind]).c_str(), d.mc_id,
                        jsonString(d.mc_name).c_str());
            if (!action) {
                std::printf(", \"type\": %s, \"properties\": %u",
                            jsonString(typeName(d.mc_dtype)).c_str(), d.mc_properties);
                if (d.mc_has_default) {
                    std::printf(", \"default\": %s",
                                jsonText(d.mc_default_dtype, d.mc_default).c_str());
                }
            } else {
                std::printf(", \"input\": %s, \"output\": %s", sd(d.mc_sd, d.mc_sd_count).c_str(),
                            sd(d.mc_out_sd, d.mc_out_sd_count).c_str());
            }
            std::printf("}\n");
        } else if (!action) {
            std::printf(
                "%-30s %2d %-24s %-16s props 0x%02x%s%s\n", kinds[d.mc_kind], d.mc_id,
                plainString(d.mc_name).c_str(), typeName(d.mc_dtype).c_str(), d.mc_properties,
                d.mc_has_default ? " default " : "",
                d.mc_has_default ? plainText(d.mc_default_dtype, d.mc_default).c_str() : "");
        } else {
            std::printf("%-30s %2d %-24s in %s out %s\n", kinds[d.mc_kind], d.mc_id,
                        plainString(d.mc_name).c_str(), sd(d.mc_sd, d.mc_sd_count).c_str(),
                        sd(d.mc_out_sd, d.mc_out_sd_count).c_str());
        }
    }
    return 0;
}

namespace {

// Rows of cells printed as columns two spaces apart, each as wide as its widest cell; the last
// column is not padded. The cells are written into one piece of text as they come (a cell's
// text appended to text(), then endCell()), and the table is printed from it in one write, so
// that a table of many rows costs no allocation per cell.
class Table {
  public:
    // There must be at least one column, since endCell() indexes widths_ without a check. The row
    // count only sizes the reservations: 3 columns and 101 rows reserve 303 cells and 2424 bytes,
    // and longer text makes the string grow as usual.
    Table(size_t columns, size_t rows) : widths_(columns, 0) {
        cells_.reserve(columns * rows);
        text_.reserve(columns * rows * 8);
    }
    std::string& text() { return text_; }
    // Ends the cell whose text was appended to text() since the last one ended.
    void endCell() {
        // The ends of cells are kept in 32 bits, so the size is tested before the cast below could
        // cut it. The exception reaches main(), which prints it and returns 1.
        if (text_.size() > UINT32_MAX) throw std::length_error("the table is too large");
        // A cell begins where the previous one ended, so calling endCell() with nothing appended
        // makes an empty cell.
        const size_t begin = cells_.empty() ? 0 : cells_.back().end;
        const uint32_t w = cellWidth(std::string_view(text_).substr(begin));
        widths_[column_] = std::max(widths_[column_], w);
        cells_.push_back({static_cast<uint32_t>(text_.size()), w});
        // The column is counted here and not named by the caller, so cells must come row by row
        // with none left out; one missing cell would shift all later ones.
        if (++column_ == widths_.size()) column_ = 0;
    }
    void cell(std::string_view s) {
        appendPlainString(text_, s);
        endCell();
    }
    void print() const {
        // Written out through one buffer of 64 KiB, each line whole (a longer one alone).
        const size_t columns = widths_.size();
        size_t padding = 0;
        // The most padding a line can need: widths 6 and 4 before the last column give 8 + 6 = 14.
        // Writing c + 1 < columns leaves the last column out without an unsigned subtraction.
        for (size_t c = 0; c + 1 < columns; ++c) padding += widths_[c] + 2;
        std::string out;
        out.reserve(64 * 1024);
        uint32_t begin = 0;
        size_t col = 0;
        for (const Cell& cell : cells_) {
            // The text is copied by bytes, while the padding below is worked out from the width in
            // code points; the two differ as soon as a cell holds more than ASCII.
            out.append(text_, begin, cell.end - begin);
            begin = cell.end;
            if (++col < columns) {
                // A cell of width 3 in a column of width 6 gets 5 spaces. The difference cannot go
                // below zero, because widths_ holds the maximum over the column's cells.
                out.append(widths_[col - 1] - cell.width + 2, ' ');
                continue;
            }
            out += '\n';
            col = 0;
            // Tested after whole lines only, leaving room for the next line's padding and 1024
            // bytes of text: with a padding of 14 and a capacity of 65536, the buffer is written
            // once it holds more than 64498 bytes. A longer line makes the string grow instead of
            // being split.
            if (out.size() + padding + 1024 > out.capacity()) {
                std::fwrite(out.data(), 1, out.size(), stdout);
                out.clear();
            }
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
    }

  private:
    struct Cell {
        uint32_t end;    // of its text in text_
        uint32_t width;  // as a terminal shows it
    };
    static uint32_t cellWidth(std::string_view s) {
        // The width of a cell as a terminal shows it: its code points (the text is valid UTF-8).
        uint32_t n = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
        // points: C3 A9 is two bytes but adds 1.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    }
    std::vector<uint32_t> widths_;
    size_t column_ = 0;  // of the next cell
    std::string text_;
    std::vector<Cell> cells_;
};

// The columns of a table that an answered attribute fills: those whose name it has. A response
// keeps each name once, so an attribute's name is looked up by its pointer after the first time.
class ColumnsByName {
  public:
    // Keeps a reference, so the vector of names must outlive this object and stay unchanged.
    explicit ColumnsByName(const std::vector<std::string>& names) : names_(names) {}
    // The returned reference leads into seen_ and holds only until the next call, which may move
    // the entries; the caller finishes its loop over the columns before it asks again.
    const std::vector<size_t>& of(const char* name) {
        // Compares addresses, not text. This is sound only while the responses that own the names
        // stay alive, as list() keeps them until the table is printed: a freed address could
        // return with another name. Equal text at a new address simply gets its own entry.
        for (const auto& [p, cols] : seen_) {
            if (p == name) return cols;
        }
        std::vector<size_t> cols;
        // The search goes on after a match, because -a Name,Name makes two columns that one
        // attribute fills. A null name matches none and is remembered with an empty list.
        for (size_t c = 0; name != nullptr && c < names_.size(); ++c) {
            if (names_[c] == name) cols.push_back(c);
        }
        return seen_.emplace_back(name, std::move(cols)).second;
    }

  private:
    const std::vector<std::string>& names_;
    std::vector<std::pair<const char*, std::vector<size_t>>> seen_;
};

}  // namespace

// Works in two stages: gather handles and answers by one of two ways, then print them as a table
// or as lines. Printing goes through handleAt() and queryAt(), so it does not depend on the way
// taken. The result is 1 if a node or a resource reported an error, even though the rest was
// printed.
int Cli::list(const std::string& cls, const std::string& select, const std::string& attrList,
              bool table) {
    auto names = splitComma(attrList);
    std::vector<const char*> cn;
    // These pointers borrow from names, which must not change until the last query has been sent.
    for (auto& n : names) cn.push_back(n.c_str());
    // The resources' handles and attributes: with attributes from one query of the whole class
    // (a domain session asks every node for its handles, then each resource); without, the
    // listing's handles.
    std::vector<qz_resource_handle_t> handles;
    Rsp<mc_query_list_rsp_t> all;
    // Filled in the order of handles, so each[i] answers handles[i]; it stays empty when no
    // attributes were asked for.
    std::vector<std::unique_ptr<Rsp<mc_query_rsp_t>>> each;
    // The i-th resource listed: its handle and its answer (NULL: no attributes asked).
    auto handleAt = [&](size_t i) -> const qz_resource_handle_t& {
        return all.p != nullptr ? all->mc_rsrcs[i].mc_rsrc_hndl : handles[i];
    };
    auto queryAt = [&](size_t i) -> const mc_query_rsp_t* {
        if (all.p != nullptr) return &all->mc_rsrcs[i];
        return names.empty() ? nullptr : each[i]->p;
    };
    size_t count = 0;
    int status = 0;
    // The single query carries handles and attributes together, and an error in it ends the
    // command with nothing listed. The other branch can go on after a node failed to answer, since
    // targets() then still delivers the handles it got.
    if (!names.empty() && !dm_) {
        int rc = mc_query_select_bp_1(session_, all.out(), cls.c_str(),
                                      select.empty() ? nullptr : select.c_str(), cn.data(),
                                      static_cast<uint32_t>(cn.size()));
        if (rc != 0) return failed("listing " + cls, rc);
        if (wbxError("listing " + cls, all->mc_error)) return 1;
        count = all->mc_count;
    } else {
        bool ok;
        handles = targets(cls, "", select, &ok);
        if (!ok) return 1;
        status = partial_ ? 1 : 0;
        count = handles.size();
        for (const auto& h : handles) {
            if (names.empty()) break;
            auto q = std::make_unique<Rsp<mc_query_rsp_t>>();
            int rc = mc_query_p_handle_bp_1(session_, q->out(), &h, cn.data(),
                                            static_cast<uint32_t>(cn.size()));
            // A call that fails ends the listing before anything is printed. An error inside an
            // answer is different: it is kept with the answer and reported when its resource is
            // printed.
            if (rc != 0) return failed("querying " + handleText(h), rc);
            each.push_back(std::move(q));
        }
    }
    if (table && !json_) {
        // Every row is known before the first is printed, so that the columns line up.
        if (names.empty()) {
            // One row more than there are resources, for the header.
            Table t(1, count + 1);
            t.cell("Handle");
            for (size_t i = 0; i < count; ++i) t.cell(handleText(handleAt(i)));
            t.print();
            return status;
        }
        Table t(names.size(), count + 1);
        for (const auto& n : names) t.cell(n);
        ColumnsByName columns(names);
        std::vector<const mc_attribute_t*> row(names.size());
        for (size_t r = 0; r < count; ++r) {
            const mc_query_rsp_t* q = queryAt(r);
            // A resource whose query failed has no line; the error says which it was.
            if (q->mc_error.mc_errnum != 0 &&
                wbxError("querying " + handleText(handleAt(r)), q->mc_error)) {
                status = 1;
                continue;
            }
            // Cleared for each resource, so that an attribute missing from this answer gives an
            // empty cell and not the value of the resource before. If an answer repeats a name,
            // its last value is shown.
            std::fill(row.begin(), row.end(), nullptr);
            for (uint32_t i = 0; i < q->mc_attr_count; ++i) {
                const mc_attribute_t& a = q->mc_attrs[i];
                for (size_t c : columns.of(a.mc_at_name)) row[c] = &a;
            }
            for (const mc_attribute_t* a : row) {
                if (a != nullptr) appendPlainText(t.text(), a->mc_at_dtype, a->mc_at_value);
                // Called for a null attribute too, since the table counts cells to know its
                // column.
                t.endCell();
            }
        }
        t.print();
        return status;
    }
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const qz_resource_handle_t& h = handleAt(i);
        const mc_query_rsp_t* q = queryAt(i);
        std::string node = nodeOf(h);
        // In a domain session the node appears in each line even when it is unknown, as an empty
        // string, so the lines keep one shape.
        std::string jsonNode = dm_ ? ", \"node\": " + jsonString(node) : "";
        std::string plainNode = dm_ ? "\t" + plainString(node) : "";
        if (q == nullptr) {
            if (json_) {
                out += "{\"handle\": " + jsonString(handleText(h)) + jsonNode + "}\n";
            } else {
                out += handleText(h) + plainNode + "\n";
            }
        } else {
            // The error number is tested first so that the handle's text for the message is built
            // only when there is an error. Unlike in the table, the resource keeps its line here,
            // with whatever attributes came.
            if (q->mc_error.mc_errnum != 0 && wbxError("querying " + handleText(h), q->mc_error)) {
                status = 1;
            }
            if (json_) {
                out += "{\"handle\": " + jsonString(handleText(h)) + jsonNode + ", \"attrs\": {" +
                       attrLine(q->mc_attrs, q->mc_attr_count) + "}}\n";
            } else {
                out += handleText(h) + plainNode + "\n" + attrLine(q->mc_attrs, q->mc_attr_count);
            }
        }
        // Lines are gathered and written in pieces of at least 64 KiB, so a large class needs
        // neither one write per resource nor the whole listing in memory as text.
        if (out.size() >= 64 * 1024) {
            std::fputs(out.c_str(), stdout);
            out.clear();
        }
    }
    std::fputs(out.c_str(), stdout);
    return status;
}

// The vectors at, keep and names stand side by side because the request reads all three: at points
// into the other two. Only persistent resource attributes are accepted.
int Cli::define(const std::string& cls, const std::vector<std::string>& args) {
    std::vector<mc_attribute_t> at;
    std::vector<wbx::OwnedValue> keep;
    std::vector<std::string> names;
    if (!attrs(cls, MC_DEF_PERS_RSRC, args, &at, &keep, &names)) return 1;
    Rsp<mc_define_rsp_t> r;
    int rc = mc_define_resource_bp_1(session_, r.out(), cls.c_str(), at.data(),
                                     static_cast<uint32_t>(at.size()), nullptr);
    if (rc != 0) return failed("defining a resource of " + cls, rc);
    if (wbxError("defining a resource of " + cls, r->mc_error)) return 1;
    printHandle("defined", r->mc_rsrc_hndl);
    return 0;
}

// The attributes are parsed before any resource is looked up, so a bad name or value changes
// nothing. With -c the class itself is changed, and a handle or selection given as well is not
// used.
int Cli::change(const std::string& cls, const std::string& handle, const std::string& select,
                bool classAttrs, const std::vector<std::string>& args) {
    std::vector<mc_attribute_t> at;
    std::vector<wbx::OwnedValue> keep;
    std::vector<std::string> names;
    if (!attrs(cls, classAttrs ? MC_DEF_PERS_CLASS : MC_DEF_PERS_RSRC, args, &at, &keep, &names)) {
        return 1;
    }
    if (classAttrs) {
        Rsp<mc_set_rsp_t> r;
        int rc = mc_set_class_bp_1(session_, r.out(), cls.c_str(), at.data(),
                                   static_cast<uint32_t>(at.size()));
        if (rc != 0) return failed("changing " + cls, rc);
        return wbxError("changing " + cls, r->mc_error) ? 1 : 0;
    }
    bool ok;
    auto handles = targets(cls, handle, select, &ok);
    if (!ok) return 1;
    int status = 0;
    for (const auto& h : handles) {
        Rsp<mc_set_rsp_t> r;
        int rc =
            mc_set_handle_bp_1(session_, r.out(), &h, at.data(), static_cast<uint32_t>(at.size()));
        // A failed call stops the loop, and the resources before it stay changed. An error inside
        // the answer concerns this resource alone, so the loop goes on and only the final status
        // remembers it.
        if (rc != 0) return failed("changing " + handleText(h), rc);
        if (wbxError("changing " + handleText(h), r->mc_error)) {
            status = 1;
        } else {
            printHandle("changed", h);
        }
    }
    return status;
}

int Cli::remove(const std::string& cls, const std::string& handle, const std::string& select) {
    bool ok;
    auto handles = targets(cls, handle, select, &ok);
    if (!ok) return 1;
    int status = 0;
    // A selection that matched nothing skips this branch and the loop after it, so no request is
    // sent and the status is 0.
    if (handle.empty() && !handles.empty()) {
        // Every resource the selection matched goes in one request.
        Rsp<mc_undefine_rsp_t> r;
        uint32_t n = 0;
        int rc = mc_undefine_resources_bp_1(session_, r.out(), &n, cls.c_str(), handles.data(),
                                            static_cast<uint32_t>(handles.size()), nullptr);
        if (rc != 0) return failed("removing resources of " + cls, rc);
        // The answer has an error for each of its entries, so some resources can be removed while
        // others are not. The handle is taken from the entry and not from handles, which leaves no
        // need for the two to have the same order.
        for (uint32_t i = 0; i < n; ++i) {
            const mc_undefine_rsp_t& one = r[i];
            if (wbxError("removing " + handleText(one.mc_rsrc_hndl), one.mc_error)) {
                status = 1;
            } else {
                printHandle("removed", one.mc_rsrc_hndl);
            }
        }
        return status;
    }
    for (const auto& h : handles) {
        Rsp<mc_undefine_rsp_t> r;
        int rc = mc_undefine_resource_bp_1(session_, r.out(), &h, nullptr);
        if (rc != 0) return failed("removing " + handleText(h), rc);
        if (wbxError("removing " + handleText(h), r->mc_error)) {
            status = 1;
        } else {
            printHandle("removed", h);
        }
    }
    return status;
}

int Cli::invoke(const std::string& cls, const std::string& action, const std::string& handle,
                const std::string& select, const std::vector<std::string>& args) {
    // The options decide the kind of action: with -r or -s it is looked up and invoked as a
    // resource action, without them as a class action, so a name defined only as the other kind is
    // reported as missing.
    bool onResources = !handle.empty() || !select.empty();
    const mc_def_t* d = def(cls, onResources ? MC_DEF_RSRC_ACTION : MC_DEF_CLASS_ACTION, action);
    if (d == nullptr) {
        if (defsOf_ == cls) {
            std::fprintf(stderr, "wbx: %s has no %s action %s\n", cls.c_str(),
                         onResources ? "resource" : "class", action.c_str());
        }
        return 1;
    }
    // The input: by element names when the action defines its input, else TYPE:VALUE.
    std::vector<wbx::OwnedValue> elements;
    if (d->mc_sd_count > 0) {
        // The elements are placed by definition order, not by argument order: for an input defined
        // as A, B the arguments B=2 A=1 store 1 at index 0 and 2 at index 1. A name given twice
        // keeps its last value.
        elements.resize(d->mc_sd_count);
        std::vector<bool> given(d->mc_sd_count, false);
        for (const auto& a : args) {
            size_t eq = a.find('=');
            if (eq == std::string::npos) usage("not NAME=VALUE: " + a);
            std::string name = a.substr(0, eq);
            uint32_t j = 0;
            while (j < d->mc_sd_count && name != d->mc_sd[j].mc_name) ++j;
            if (j == d->mc_sd_count) {
                std::fprintf(stderr, "wbx: the input of %s has no element %s\n", action.c_str(),
                             name.c_str());
                return 1;
            }
            auto v = parseValue(d->mc_sd[j].mc_dtype, std::string_view(a).substr(eq + 1));
            if (!v) {
                std::fprintf(stderr, "wbx: %s is not a value of type %s\n",
                             a.substr(eq + 1).c_str(), typeName(d->mc_sd[j].mc_dtype).c_str());
                return 1;
            }
            elements[j] = std::move(*v);
            given[j] = true;
        }
        // Every defined element has to be given, as an unset one would otherwise be sent as if it
        // had been chosen. The check stops at the first that is missing.
        for (uint32_t j = 0; j < d->mc_sd_count; ++j) {
            if (!given[j]) {
                std::fprintf(stderr, "wbx: the input element %s of %s is missing\n",
                             d->mc_sd[j].mc_name, action.c_str());
                return 1;
            }
        }
    } else {
        for (const auto& a : args) {
            // Only the first colon splits, so the value may contain more of them. An argument
            // without a colon or with an unknown type name ends in usage().
            size_t colon = a.find(':');
            auto t = colon == std::string::npos ? std::nullopt : typeByName(a.substr(0, colon));
            if (!t) usage("not TYPE:VALUE: " + a);
            auto v = parseValue(*t, a.substr(colon + 1));
            if (!v) {
                std::fprintf(stderr, "wbx: %s is not a value of type %s\n",
                             a.substr(colon + 1).c_str(), typeName(*t).c_str());
                return 1;
            }
            elements.push_back(std::move(*v));
        }
    }
    // Stays null when there are no elements, and is passed on as null.
    qz_structured_data_t* in = nullptr;
    if (!elements.empty()) {
        in = qz_sd_new(static_cast<uint32_t>(elements.size()));
        for (size_t j = 0; j < elements.size(); ++j) {
            in->elements[j].data_type = elements[j].type();
            // release() hands the value over to the structured data, so that it has one owner and
            // is freed once, by the guard below.
            in->elements[j].value = elements[j].release();
        }
    }
    // The input is shared by the requests to all the resources below, so it is freed when invoke()
    // returns and not after a single call.
    struct SdGuard {
        qz_structured_data_t* p;
        ~SdGuard() { qz_sd_free(p); }
    } guard{in};

    // The results, a line each, written into one buffer; what is written goes out before an
    // error is told, so that the two keep their order on a terminal.
    auto print = [&](const mc_action_rsp_t* r, uint32_t n, const std::string& what) {
        int status = 0;
        std::string out;
        // Built once, because the action's name is the same in each result line.
        const std::string jsonHead =
            json_ ? "{\"action\": " + jsonString(action) + ", \"result\": " : "";
        auto flush = [&] {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        };
        for (uint32_t i = 0; i < n; ++i) {
            if (r[i].mc_error.mc_errnum != 0) {
                flush();
                std::fflush(stdout);
                wbxError(what, r[i].mc_error);
                status = 1;
                continue;
            }
            for (uint32_t j = 0; j < r[i].mc_count; ++j) {
                qz_value_t v;
                // The result is wrapped as a structured-data value so that the ordinary value
                // formatters can print it. It is only borrowed; the response still owns it.
                v.ptr_sd = r[i].mc_data[j];
                if (json_) {
                    out += jsonHead;
                    out += jsonText(QZ_SD_PTR, v);
                    out += "}\n";
                } else {
                    appendPlainText(out, QZ_SD_PTR, v);
                    out += '\n';
                }
            }
            if (out.size() >= 64 * 1024) flush();
        }
        flush();
        return status;
    };
    if (!onResources) {
        Rsp<mc_action_rsp_t> r;
        uint32_t n = 0;
        int rc =
            mc_invoke_class_action_bp_1(session_, r.out(), &n, cls.c_str(), action.c_str(), in);
        if (rc != 0) return failed("invoking " + action, rc);
        return print(r.p, n, action);
    }
    bool ok;
    auto handles = targets(cls, handle, select, &ok);
    if (!ok) return 1;
    int status = 0;
    for (const auto& h : handles) {
        Rsp<mc_action_rsp_t> r;
        uint32_t n = 0;
        int rc = mc_invoke_action_bp_1(session_, r.out(), &n, &h, action.c_str(), in);
        if (rc != 0) return failed("invoking " + action + " on " + handleText(h), rc);
        // |= keeps an earlier failure when later resources succeed. A call that fails outright
        // returns above and leaves the remaining resources alone.
        status |= print(r.p, n, action + " on " + handleText(h));
    }
    return status;
}

// Prints one event and takes ownership of ev. An event carrying an error is printed like the
// others, with its error added, and counts towards the wanted number; it does not end the watch.
void Cli::onEvent(mc_sess_hndl_t session, mc_event_2_t* ev, void* arg) {
    auto* self = static_cast<Cli*>(arg);
    std::string h = handleText(ev->mc_rsrc_hndl);
    if (self->json_) {
        std::printf("{\"handle\": %s, \"errnum\": %d, \"flags\": %u, \"node\": %s, \"attrs\": {%s}",
                    jsonString(h).c_str(), ev->mc_error.mc_errnum, ev->mc_event_flags,
                    jsonString(ev->mc_node_name ? ev->mc_node_name : "").c_str(),
                    self->attrLine(ev->mc_attrs, ev->mc_attr_count).c_str());
        if (ev->mc_error.mc_errnum != 0) {
            std::printf(
                ", \"error\": %s",
                jsonString(stripLineEnd(ev->mc_error.mc_error_msg ? ev->mc_error.mc_error_msg : ""))
                    .c_str());
        }
        std::printf("}\n");
    } else {
        std::printf("event %s flags %u", h.c_str(), ev->mc_event_flags);
        if (self->dm_)
            std::printf(" node %s", plainString(ev->mc_node_name ? ev->mc_node_name : "").c_str());
        if (ev->mc_error.mc_errnum != 0) {
            std::printf(
                " error 0x%x %s", static_cast<unsigned>(ev->mc_error.mc_errnum),
                messageText(ev->mc_error.mc_error_msg ? ev->mc_error.mc_error_msg : "").c_str());
        }
        std::printf("\n%s", self->attrLine(ev->mc_attrs, ev->mc_attr_count).c_str());
    }
    // Flushed after each event, because output to a pipe is otherwise held back until a buffer
    // fills, which may take long on a quiet class.
    std::fflush(stdout);
    // Freed here because the callback owns the event; it must come after the last print, which
    // still reads its attributes.
    mc_free_response_1(ev);
    // The first test keeps an unlimited watch from counting. With -n 2 the second event makes
    // seen_ 2 and ends the session, which lets the dispatch in watch() finish. session_ is cleared
    // so that the destructor does not end it again.
    if (self->wanted_ > 0 && ++self->seen_ >= self->wanted_) {
        mc_end_session_1(session);
        self->session_ = nullptr;
    }
}

int Cli::watch(const std::string& cls, const std::string& expr, const std::string& select,
               const std::string& attrList, bool immediate, long count) {
    auto names = splitComma(attrList);
    std::vector<const char*> cn;
    for (auto& n : names) cn.push_back(n.c_str());
    // Set before the registration, so that the limit is in place when the first event reaches
    // onEvent().
    wanted_ = count;
    Rsp<mc_reg_rsp_t> r;
    int rc = mc_reg_event_select_bp_2(
        session_, r.out(), immediate ? MC_REG_OPTS_IMMED_EVAL : MC_REG_OPTS_NONE, cls.c_str(),
        select.empty() ? nullptr : select.c_str(), cn.data(), static_cast<uint32_t>(cn.size()),
        expr.c_str(), nullptr, &Cli::onEvent, this);
    if (rc != 0) return failed("registering for events of " + cls, rc);
    if (wbxError("registering for events of " + cls, r->mc_error)) return 1;
    mc_sess_hndl_t s = session_;
    rc = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN);
    // MC_ESESSENDED is the normal end, the one that follows when onEvent() ends the session at the
    // wanted count. A different result is reported as a broken stream.
    if (rc == MC_ESESSENDED) return 0;
    std::fprintf(stderr, "wbx: the event stream ended: %s\n", messageText(lastError()).c_str());
    return 1;
}

// Options may stand anywhere after the command, and what is left goes to rest in order. Options
// are parsed alike for all commands, so one that a command has no use for is accepted and has no
// effect. Arguments are checked before open(), so that wrong usage gives status 2 even where no
// session can be had.
int Cli::run(const std::vector<std::string>& args) {
    if (args.empty()) usage("no command");
    const std::string& cmd = args[0];
    std::vector<std::string> rest;
    std::string select, handle, attrList;
    bool classAttrs = false, immediate = false, table = false;
    long count = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the value, so that the loop does not read it as an argument of its own.
        // The value is taken as it stands, even if it begins with a dash.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) usage(a + " needs a value");
            return args[++i];
        };
        if (a == "-s") {
            select = value();
        } else if (a == "-r") {
            handle = value();
        } else if (a == "-a") {
            attrList = value();
        } else if (a == "-n") {
            char* end = nullptr;
            count = std::strtol(value().c_str(), &end, 10);
            if (*end != '\0' || count < 0) usage("-n needs a count");
        } else if (a == "-c") {
            classAttrs = true;
        } else if (a == "-i") {
            immediate = true;
        } else if (a == "-t") {
            table = true;
        } else {
            rest.push_back(a);
        }
    }
    // Counts only the arguments that are not options or their values; surplus ones are not
    // refused.
    auto need = [&](size_t n) {
        if (rest.size() < n) usage("missing arguments for " + cmd);
    };
    if (!handle.empty() && !select.empty()) usage("-r and -s exclude each other");
    std::vector<std::string> tail;
    if (cmd == "classes") {
        open();
        return classes();
    }
    if (cmd == "show") {
        need(1);
        open();
        return show(rest[0]);
    }
    if (cmd == "list") {
        need(1);
        open();
        return list(rest[0], select, attrList, table);
    }
    if (cmd == "define") {
        need(2);
        open();
        return define(rest[0], {rest.begin() + 1, rest.end()});
    }
    if (cmd == "change") {
        need(2);
        // targets() takes an empty handle and an empty selection to mean the whole class, so
        // without this check a forgotten option would change all its resources. An empty string
        // given to -s counts as missing too.
        if (!classAttrs && handle.empty() && select.empty()) usage("change needs -r, -s or -c");
        open();
        return change(rest[0], handle, select, classAttrs, {rest.begin() + 1, rest.end()});
    }
    if (cmd == "remove") {
        need(1);
        // The same guard as for change, against removing a whole class by leaving the option out.
        if (handle.empty() && select.empty()) usage("remove needs -r or -s");
        open();
        return remove(rest[0], handle, select);
    }
    if (cmd == "invoke") {
        need(2);
        open();
        return invoke(rest[0], rest[1], handle, select, {rest.begin() + 2, rest.end()});
    }
    // The one command without open(): the tables are read through another library, so neither
    // --host nor --dm affects it.
    if (cmd == "domain") {
        need(1);
        return domainCommand(rest[0], json_);
    }
    if (cmd == "watch") {
        need(2);
        open();
        return watch(rest[0], rest[1], select, attrList, immediate, count);
    }
    // Needs no return after it, since usage() does not come back.
    usage("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    bool dm = false;
    std::string host;
    std::vector<std::string> args;
    // The global options are picked out wherever they stand, so wbx list CLASS --json works too.
    // The words therefore never reach run(), not even as the value of one of its options.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--json") {
            json = true;
        } else if (a == "--dm") {
            dm = true;
        } else if (a == "--host") {
            if (i + 1 >= argc) usage("--host needs a host name");
            host = argv[++i];
        } else {
            args.push_back(std::move(a));
        }
    }
    try {
        // Each of the two asks for a different kind of session, and open() can start only one.
        if (dm && !host.empty()) usage("--dm and --host exclude each other");
        Cli cli(json, host, dm);
        int rc = cli.run(args);
        std::fflush(stdout);
        return rc;
    } catch (const std::exception& e) {
        // Exceptions from anywhere in the command end here with status 1. By then the Cli has been
        // destroyed and its session ended, because it was declared inside the try block.
        std::fprintf(stderr, "wbx: %s\n", e.what());
        return 1;
    }
}
