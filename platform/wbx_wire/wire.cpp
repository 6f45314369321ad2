// The WBX wire protocol: encoding and decoding of every message payload, the framing helpers
// and the blocking socket I/O the clients use. Each record is written field by field in a
// fixed order with the codec's pieces; the decoders check every count against the codec's
// limits, so a malformed body ends in DecodeError and nothing is left allocated (every
// decoded pointer value is held by an OwnedValue at once).
#include "wbx/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cu/cu.h"
#include "cu/root.h"
#include "qz/values.h"

namespace nimba::wbx {

namespace {

// The fallback is used for a variable that is unset, empty, not a whole decimal number, or out of
// range. Nothing is clamped: with WBX_PORT=70000 the port is the default, not 65535.
long envNumber(const char* name, long fallback, long lo, long hi) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < lo || n > hi) return fallback;
    return n;
}

// Counts read from the wire are bounded before anything is reserved for them.
uint32_t count(codec::Reader& r, uint32_t minBytesEach) {
    uint32_t n = r.u32();
    // minBytesEach is the smallest encoding of one element. Dividing what remains, rather than
    // multiplying the count, cannot overflow: with 90 bytes left and 9 per element, a count of 11
    // is refused.
    if (n > codec::kMaxElements || (minBytesEach > 0 && n > r.remaining() / minBytesEach)) {
        throw codec::DecodeError("count too large", r.offset());
    }
    return n;
}

// Absent and empty are kept apart: no value is written as the codec's null string, which a decoder
// sees as an empty optional.
void encodeOptString(codec::Writer& w, const std::optional<std::string>& s) {
    if (s) {
        w.string(std::string_view(*s));
    } else {
        w.string(static_cast<const char*>(nullptr));
    }
}

// For fields where absent and empty mean the same, a null string is accepted and becomes an empty
// one instead of an error.
std::string reqString(codec::Reader& r) {
    auto s = r.string();
    return s ? *s : std::string();
}

void encodeValue(codec::Writer& w, const OwnedValue& v) { w.value(v.type(), v.value()); }

OwnedValue decodeValueOwned(codec::Reader& r) {
    qz_data_type_t t;
    qz_value_t v;
    r.value(&t, &v);
    return OwnedValue::adopt(t, v);
}

// One zero byte stands for an absent definition. A present one without elements is written as the
// flag 1 and a count of 0, so the two remain different after decoding.
void encodeSd(codec::Writer& w, const SdDef& s) {
    w.u8(s.present ? 1 : 0);
    if (!s.present) return;
    w.u32(static_cast<uint32_t>(s.elements.size()));
    for (const auto& [t, n] : s.elements) {
        w.u8(static_cast<uint8_t>(t));
        w.string(std::string_view(n));
    }
}

qz_data_type_t decodeType(codec::Reader& r) {
    uint8_t t = r.u8();
    // The check comes before the cast, so no value outside the enumeration reaches code that
    // switches on the type. The byte is unsigned and needs no lower bound.
    if (t >= QZ_DATA_TYPE_COUNT) throw codec::DecodeError("bad data type", r.offset());
    return static_cast<qz_data_type_t>(t);
}

SdDef decodeSd(codec::Reader& r) {
    SdDef s;
    s.present = r.u8() != 0;
    if (!s.present) return s;
    uint32_t n = count(r, 5);
    for (uint32_t i = 0; i < n; ++i) {
        // The type is read in a statement of its own. As arguments of one call the two reads could
        // run in either order, while the wire has the type before the name.
        qz_data_type_t t = decodeType(r);
        s.elements.emplace_back(t, reqString(r));
    }
    return s;
}

void encodeAttrDefs(codec::Writer& w, const std::vector<AttrDef>& defs) {
    w.u32(static_cast<uint32_t>(defs.size()));
    for (const auto& d : defs) {
        w.string(std::string_view(d.name));
        w.u8(static_cast<uint8_t>(d.type));
        w.u32(d.properties);
        w.u32(d.level);
        w.u32(d.variety);
        w.u8(d.hasDefault ? 1 : 0);
        // The value follows only when the flag before it is 1. The decoder must test the same
        // flag, or every later field would be read from the wrong place.
        if (d.hasDefault) encodeValue(w, d.defaultValue);
        encodeSd(w, d.sd);
    }
}

std::vector<AttrDef> decodeAttrDefs(codec::Reader& r) {
    std::vector<AttrDef> out;
    uint32_t n = count(r, 20);
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        AttrDef d;
        d.name = reqString(r);
        d.type = decodeType(r);
        d.properties = r.u32();
        d.level = r.u32();
        d.variety = r.u32();
        d.hasDefault = r.u8() != 0;
        if (d.hasDefault) d.defaultValue = decodeValueOwned(r);
        d.sd = decodeSd(r);
        // Moving hands the default value's ownership to the vector, and the destructor of d then
        // finds only QZ_NONE.
        out.push_back(std::move(d));
    }
    return out;
}

void encodeActionDefs(codec::Writer& w, const std::vector<ActionDef>& defs) {
    w.u32(static_cast<uint32_t>(defs.size()));
    for (const auto& d : defs) {
        w.string(std::string_view(d.name));
        w.u32(d.variety);
        encodeSd(w, d.input);
        encodeSd(w, d.output);
    }
}

std::vector<ActionDef> decodeActionDefs(codec::Reader& r) {
    std::vector<ActionDef> out;
    // An action takes at least 10 bytes: 4 for the name, 4 for the variety and one flag byte for
    // each of two absent definitions.
    uint32_t n = count(r, 10);
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        ActionDef d;
        d.name = reqString(r);
        d.variety = r.u32();
        d.input = decodeSd(r);
        d.output = decodeSd(r);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------

std::string socketPath() { return rooted("/var/qz/soc/wbxd.sock"); }

// An empty WBX_ADDR counts as unset, and the fallback is the loopback address.
std::string tcpAddress() {
    const char* v = std::getenv("WBX_ADDR");
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string("127.0.0.1");
}

// The range given to envNumber makes the narrowing to 16 bits lossless.
uint16_t tcpPort() { return static_cast<uint16_t>(envNumber("WBX_PORT", kDefaultPort, 0, 65535)); }

// The range is 1 ms to 24 hours (86400000 ms). Zero and negative settings give 60000, so this
// never returns a negative duration, which readFrame and FrameReader::next take as waiting
// forever.
std::chrono::milliseconds requestTimeout() {
    return std::chrono::milliseconds(
        envNumber("WBX_REQUEST_TIMEOUT_MS", 60000, 1, 24L * 3600 * 1000));
}

// ---- OwnedValue -------------------------------------------------------------------------------

OwnedValue OwnedValue::adopt(qz_data_type_t type, qz_value_t value) noexcept {
    // The value is taken over without a copy. From here the destructor frees it, so the caller
    // must not free it or adopt it a second time.
    OwnedValue o;
    o.type_ = type;
    o.v_ = value;
    return o;
}

OwnedValue OwnedValue::copyOf(qz_data_type_t type, const qz_value_t& value) {
    qz_value_t c;
    // A failed copy throws before adopt runs, so the unset c is never handed to a destructor.
    if (qz_value_copy(type, value, &c) != 0) throw std::bad_alloc();
    return adopt(type, c);
}

OwnedValue::~OwnedValue() { qz_value_free(type_, v_); }

// Both objects would otherwise free the same pointer. The source is left as QZ_NONE with a zero
// value, and can still be destroyed or assigned to.
OwnedValue::OwnedValue(OwnedValue&& o) noexcept : type_(o.type_), v_(o.v_) {
    o.type_ = QZ_NONE;
    o.v_.val_uint64 = 0;
}

OwnedValue& OwnedValue::operator=(OwnedValue&& o) noexcept {
    // Without this test a self-move would free the value and then go on holding the freed pointer.
    if (this != &o) {
        qz_value_free(type_, v_);
        type_ = o.type_;
        v_ = o.v_;
        o.type_ = QZ_NONE;
        o.v_.val_uint64 = 0;
    }
    return *this;
}

// The caller becomes the owner and must free the value. Only the value is returned and the type is
// reset here, so type() has to be read before this call.
qz_value_t OwnedValue::release() noexcept {
    qz_value_t v = v_;
    type_ = QZ_NONE;
    v_.val_uint64 = 0;
    return v;
}

// ---- records ------------------------------------------------------------------------------------

void encodeError(codec::Writer& w, const ErrorInfo& e) {
    w.i32(e.errnum);
    encodeOptString(w, e.ffdc);
    w.string(std::string_view(e.msg));
    w.u32(static_cast<uint32_t>(e.args.size()));
    for (const auto& a : e.args) {
        w.u8(a.type);
        // The type byte decides what follows: an optional string for CU_ARG_CHAR_PTR, eight raw
        // bytes for the rest. decodeError branches on the same test, and the two must change
        // together.
        if (a.type == CU_ARG_CHAR_PTR) {
            encodeOptString(w, a.text);
        } else {
            w.u64(a.bits);
        }
    }
}

ErrorInfo decodeError(codec::Reader& r) {
    ErrorInfo e;
    e.errnum = r.i32();
    e.ffdc = r.string();
    e.msg = reqString(r);
    uint32_t n = count(r, 5);
    // This limit comes on top of the one in count(): 65 arguments are refused even when the body
    // is long enough to hold them.
    if (n > 64) throw codec::DecodeError("too many message arguments", r.offset());
    for (uint32_t i = 0; i < n; ++i) {
        ErrorArg a;
        a.type = r.u8();
        // The test relies on the CU_ARG values from CU_ARG_INT32 to CU_ARG_PTR being a contiguous
        // range.
        if (a.type < CU_ARG_INT32 || a.type > CU_ARG_PTR) {
            throw codec::DecodeError("bad argument type", r.offset());
        }
        if (a.type == CU_ARG_CHAR_PTR) {
            a.text = r.string();
        } else {
            a.bits = r.u64();
        }
        e.args.push_back(std::move(a));
    }
    return e;
}

// The layout of one attribute is name, id, value. RowsWriter::attr writes the same one, and both
// decodeAttrs and RowsReader::nextAttr depend on it.
void encodeAttr(codec::Writer& w, std::string_view name, int32_t id, qz_data_type_t type,
                const qz_value_t& value) {
    w.string(name);
    w.i32(id);
    w.value(type, value);
}

void encodeAttrs(codec::Writer& w, const std::vector<Attr>& attrs) {
    w.u32(static_cast<uint32_t>(attrs.size()));
    for (const auto& a : attrs) encodeAttr(w, a.name, a.id, a.value.type(), a.value.value());
}

std::vector<Attr> decodeAttrs(codec::Reader& r) {
    std::vector<Attr> out;
    // The smallest attribute takes 9 bytes: 4 for the name, 4 for the id and 1 for the value.
    uint32_t n = count(r, 9);
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        Attr a;
        a.name = reqString(r);
        a.id = r.i32();
        a.value = decodeValueOwned(r);
        out.push_back(std::move(a));
    }
    return out;
}

// An element is written in three parts: this head, an attribute list as encodeAttrs writes it,
// then encodeElementTail. A caller can so write attributes straight from its own data without
// building an Element, but must write at least a count of 0 between head and tail.
void encodeElementHead(codec::Writer& w, ElementOp op, int32_t id,
                       const qz_resource_handle_t* handle) {
    w.u8(static_cast<uint8_t>(op));
    w.i32(id);
    w.handle(handle);
}

void encodeElementTail(codec::Writer& w, qz_data_type_t dataType, const qz_value_t& data,
                       const ErrorInfo* error, std::string_view text, std::string_view text2,
                       std::string_view blob) {
    w.value(dataType, data);
    // The flag byte tells the decoder whether an error record stands before the texts.
    w.u8(error != nullptr ? 1 : 0);
    if (error != nullptr) encodeError(w, *error);
    w.string(text);
    w.string(text2);
    w.bytes(blob);
}

void encodeElement(codec::Writer& w, const Element& e) {
    encodeElementHead(w, e.op, e.id, e.hasHandle ? &e.handle : nullptr);
    encodeAttrs(w, e.attrs);
    encodeElementTail(w, e.data.type(), e.data.value(), e.error ? &*e.error : nullptr, e.text,
                      e.text2, e.blob);
}

Element decodeElement(codec::Reader& r) {
    Element e;
    uint8_t op = r.u8();
    // Valid kinds form two ranges, 0 to Done and ClassInfo to Rows. A value in the gap between
    // them is refused, as is one above Rows.
    if (op > static_cast<uint8_t>(ElementOp::Done) &&
        (op < static_cast<uint8_t>(ElementOp::ClassInfo) ||
         op > static_cast<uint8_t>(ElementOp::Rows))) {
        throw codec::DecodeError("bad element kind", r.offset());
    }
    e.op = static_cast<ElementOp>(op);
    e.id = r.i32();
    auto h = r.handle();
    e.hasHandle = h.has_value();
    if (h) e.handle = *h;
    e.attrs = decodeAttrs(r);
    e.data = decodeValueOwned(r);
    if (r.u8() != 0) e.error = decodeError(r);
    e.text = reqString(r);
    e.text2 = reqString(r);
    e.blob = r.bytes();
    return e;
}

// Decodes an element without copying its texts. The text and blob views point into the bytes being
// read, and the value is decoded with the caller's memory instead of an OwnedValue, so both must
// outlive the use of the view. It handles only elements without attributes.
bool decodeElementView(codec::Reader& r, codec::ValueMemory& memory, ElementView* out) {
    // The copy marks the start of the element, so that the reader can be put back there.
    codec::Reader start = r;
    uint8_t op = r.u8();
    if (op > static_cast<uint8_t>(ElementOp::Done) &&
        (op < static_cast<uint8_t>(ElementOp::ClassInfo) ||
         op > static_cast<uint8_t>(ElementOp::Rows))) {
        throw codec::DecodeError("bad element kind", r.offset());
    }
    ElementView e;
    e.op = static_cast<ElementOp>(op);
    e.id = r.i32();
    auto h = r.handle();
    e.hasHandle = h.has_value();
    if (h) e.handle = *h;
    // With attributes present the reader is rewound and false returned. The caller can then run
    // decodeElement on the same reader as if nothing had been read; *out is untouched.
    if (count(r, 9) != 0) {
        r = start;
        return false;
    }
    r.value(&e.dataType, &e.data, memory);
    if (r.u8() != 0) e.error = decodeError(r);
    // A null string becomes an empty view, as reqString does for the owned form.
    auto text = [&r] { return r.stringView().value_or(std::string_view()); };
    e.text = text();
    e.text2 = text();
    e.blob = r.bytesView();
    *out = std::move(e);
    return true;
}

std::string encodeHandles(const std::vector<qz_resource_handle_t>& handles) {
    codec::Writer w;
    w.u32(static_cast<uint32_t>(handles.size()));
    for (const auto& h : handles) w.handle(&h);
    return w.release();
}

void decodeHandles(std::string_view blob, std::vector<qz_resource_handle_t>* out) {
    codec::Reader r(blob);
    // The count is read directly and bounded by the blob's size instead of kMaxElements. A blob of
    // 100 bytes can hold at most 100 / 21 = 4 handles, so a count of 5 is refused.
    uint32_t n = r.u32();
    // Each handle takes 21 bytes: a count the blob cannot hold is refused before reserving.
    if (n > blob.size() / 21) throw codec::DecodeError("handle count over the blob", r.offset());
    // The handles are appended to what the caller's vector already has. If a later one is refused,
    // those read before it stay in the vector.
    out->reserve(out->size() + n);
    for (uint32_t i = 0; i < n; ++i) {
        auto h = r.handle();
        if (!h) throw codec::DecodeError("NULL handle in a handle list", r.offset());
        out->push_back(*h);
    }
    r.expectEnd();
}

std::string encodeRows(const std::vector<Row>& rows) {
    RowsWriter w;
    for (const auto& row : rows) {
        // The attribute count goes out before the attributes, so it must equal the number of attr
        // calls that follow.
        w.beginRow(row.handle, row.error ? &*row.error : nullptr,
                   static_cast<uint32_t>(row.attrs.size()));
        for (const auto& a : row.attrs) w.attr(a.name, a.id, a.value.type(), a.value.value());
    }
    return w.release();
}

// Handles and row bodies grow in separate buffers, which release() joins as count, all handles,
// all bodies. That is what lets decodeRowHandles and rowHandleBytes get the handles without
// decoding a body. After this call the caller owes exactly attrCount calls of attr or encodedAttr,
// since a reader finds the next row only by that count.
void RowsWriter::beginRow(const qz_resource_handle_t& handle, const ErrorInfo* error,
                          uint32_t attrCount) {
    handles_.handle(&handle);
    bodies_.u8(error ? 1 : 0);
    if (error) encodeError(bodies_, *error);
    bodies_.u32(attrCount);  // the attribute list's count, as encodeAttrs writes it
    ++rows_;
}

void RowsWriter::attr(std::string_view name, int32_t id, qz_data_type_t type,
                      const qz_value_t& value) {
    bodies_.string(name);
    bodies_.i32(id);
    bodies_.value(type, value);
}

// encodedValue must already be in the form the codec's value() writes, type included, because it
// is copied byte for byte.
void RowsWriter::encodedAttr(std::string_view name, int32_t id, std::string_view encodedValue) {
    bodies_.string(name);
    bodies_.i32(id);
    bodies_.raw(encodedValue.data(), encodedValue.size());
}

// Copies whole rows without decoding them. A mark holds a position in each buffer and the row
// count at that moment, so both marks must be taken from the same writer between complete rows.
// Marks at rows 3 and 5 copy two rows and add 2 to the count.
void RowsWriter::appendRows(const RowsWriter& from, const Mark& begin, const Mark& end) {
    handles_.raw(from.handles_.buffer().data() + begin.handles, end.handles - begin.handles);
    bodies_.raw(from.bodies_.buffer().data() + begin.bodies, end.bodies - begin.bodies);
    rows_ += end.rows - begin.rows;
}

std::string RowsWriter::release() {
    codec::Writer w;
    w.u32(rows_);
    w.raw(handles_.buffer().data(), handles_.size());
    w.raw(bodies_.buffer().data(), bodies_.size());
    // The bytes are already in w, so what these two calls return is dropped. With the count back
    // at zero the writer can begin another blob.
    handles_.release();
    bodies_.release();
    rows_ = 0;
    return w.release();
}

namespace {

// Each row takes at least 21 bytes of handle and 5 of error flag and attribute count.
constexpr size_t kHandleBytes = 21;
constexpr size_t kMinRowBytes = kHandleBytes + 5;

// The row count and the handles at the start of a Rows blob; r stands after them.
void readRowHandles(codec::Reader& r, size_t blobSize, std::vector<qz_resource_handle_t>* out) {
    uint32_t n = r.u32();
    // A row needs at least 26 bytes, so a blob of 100 bytes can announce at most 3 rows.
    if (n > blobSize / kMinRowBytes)
        throw codec::DecodeError("row count over the blob", r.offset());
    out->reserve(out->size() + n);
    for (uint32_t i = 0; i < n; ++i) {
        auto h = r.handle();
        if (!h) throw codec::DecodeError("NULL handle in a row list", r.offset());
        out->push_back(*h);
    }
}

}  // namespace

// All handles are read up front, which leaves reader_ at the first row's body. nextRow then takes
// handles from the vector and bodies from the reader.
RowsReader::RowsReader(std::string_view blob) : reader_(blob) {
    readRowHandles(reader_, blob.size(), &handles_);
}

// Reads the count alone. The handles and bodies behind it are not decoded, so a blob accepted here
// may still be refused later.
uint32_t RowsReader::countOf(std::string_view blob) {
    codec::Reader r(blob);
    uint32_t n = r.u32();
    if (n > blob.size() / kMinRowBytes) throw codec::DecodeError("row count over the blob", 0);
    return n;
}

void RowsReader::nextRow(qz_resource_handle_t* handle, std::optional<ErrorInfo>* error,
                         uint32_t* attrCount) {
    // Bodies follow each other without lengths, so all attributes of the previous row must have
    // been taken with nextAttr before this call. Otherwise the flag byte would be read from the
    // middle of an attribute.
    if (next_ >= handles_.size()) throw codec::DecodeError("no row left", reader_.offset());
    *handle = handles_[next_++];
    // The caller may reuse one optional for all rows, so an error from the row before is cleared
    // first.
    error->reset();
    if (reader_.u8() != 0) *error = decodeError(reader_);
    *attrCount = wbx::count(reader_, 9);
}

void RowsReader::nextAttr(std::string_view* name, int32_t* id, qz_data_type_t* type,
                          qz_value_t* value, std::optional<std::string_view>* text) {
    // The name is a view into the blob and must not outlive it.
    std::optional<std::string_view> n = reader_.stringView();
    *name = n ? *n : std::string_view();
    *id = reader_.i32();
    // When text is set, the characters are a view and the value holds no string of its own;
    // decodeRows shows how such a value is completed.
    reader_.valueOrText(type, value, text);
}

void decodeRows(std::string_view blob, std::vector<Row>* out) {
    RowsReader rows(blob);
    for (uint32_t i = 0; i < rows.count(); ++i) {
        Row row;
        uint32_t n = 0;
        rows.nextRow(&row.handle, &row.error, &n);
        row.attrs.reserve(n);
        for (uint32_t k = 0; k < n; ++k) {
            Attr a;
            std::string_view name;
            qz_data_type_t type;
            qz_value_t value;
            std::optional<std::string_view> text;
            rows.nextAttr(&name, &a.id, &type, &value, &text);
            a.name = std::string(name);
            if (text) {
                // The OwnedValue made below will free its pointer, so it needs a heap copy and not
                // a view into the blob. strndup also adds the terminating zero that the view does
                // not promise.
                value.ptr_char = strndup(text->data(), text->size());
                if (value.ptr_char == nullptr) throw std::bad_alloc();
            }
            a.value = OwnedValue::adopt(type, value);
            row.attrs.push_back(std::move(a));
        }
        out->push_back(std::move(row));
    }
    rows.finish();
}

// Only the front of the blob is decoded; errors and attributes in the bodies are neither read nor
// checked.
void decodeRowHandles(std::string_view blob, std::vector<qz_resource_handle_t>* out) {
    codec::Reader r(blob);
    readRowHandles(r, blob.size(), out);
}

std::string_view rowHandleBytes(std::string_view blob) {
    codec::Reader r(blob);
    const uint32_t n = r.u32();
    if (n > blob.size() / kMinRowBytes) throw codec::DecodeError("row count over the blob", r.offset());
    // Returns the handles still encoded, 21 bytes each: for 3 rows, the 63 bytes after the count.
    // Unlike readRowHandles it does not look for NULL handles.
    return r.raw(static_cast<size_t>(n) * kHandleBytes);
}

void encodeEvent(codec::Writer& w, const EventMsg& e) {
    encodeError(w, e.error);
    w.u32(e.flags);
    w.i64(e.seconds);
    w.i32(e.microseconds);
    w.handle(e.hasHandle ? &e.handle : nullptr);
    encodeAttrs(w, e.attrs);
    w.string(std::string_view(e.node));
}

EventMsg decodeEvent(codec::Reader& r) {
    EventMsg e;
    e.error = decodeError(r);
    e.flags = r.u32();
    e.seconds = r.i64();
    e.microseconds = r.i32();
    auto h = r.handle();
    e.hasHandle = h.has_value();
    if (h) e.handle = *h;
    e.attrs = decodeAttrs(r);
    e.node = reqString(r);
    return e;
}

// Every kind of request has the same layout, with unused fields written too. The fields carry no
// tags, so a new one must be put at the same place here and in decodeRequest.
void encodeRequest(codec::Writer& w, const Request& q) {
    w.u8(static_cast<uint8_t>(q.op));
    w.string(std::string_view(q.identity));
    w.string(std::string_view(q.className));
    w.handle(q.hasHandle ? &q.handle : nullptr);
    encodeOptString(w, q.select);
    w.u32(static_cast<uint32_t>(q.names.size()));
    for (const auto& n : q.names) w.string(std::string_view(n));
    encodeAttrs(w, q.attrs);
    w.string(std::string_view(q.action));
    encodeValue(w, q.input);
    w.string(std::string_view(q.expression));
    encodeOptString(w, q.rearm);
    w.u32(q.options);
    w.u32(q.regId);
    w.string(std::string_view(q.subsystem));
    w.u16(q.object);
    w.u16(q.subAction);
    w.string(std::string_view(q.objectName));
    w.u32(static_cast<uint32_t>(q.handles.size()));
    for (const auto& h : q.handles) w.handle(&h);
}

Request decodeRequest(codec::Reader& r) {
    Request q;
    uint8_t op = r.u8();
    // Kinds start at 1, so a zero byte is refused along with those above kLastOp.
    if (op < 1 || op > kLastOp) throw codec::DecodeError("bad request kind", r.offset());
    q.op = static_cast<Op>(op);
    q.identity = reqString(r);
    q.className = reqString(r);
    auto h = r.handle();
    q.hasHandle = h.has_value();
    if (h) q.handle = *h;
    q.select = r.string();
    uint32_t n = count(r, 4);
    q.names.reserve(n);
    for (uint32_t i = 0; i < n; ++i) q.names.push_back(reqString(r));
    q.attrs = decodeAttrs(r);
    q.action = reqString(r);
    q.input = decodeValueOwned(r);
    q.expression = reqString(r);
    q.rearm = r.string();
    q.options = r.u32();
    q.regId = r.u32();
    q.subsystem = reqString(r);
    q.object = r.u16();
    q.subAction = r.u16();
    q.objectName = reqString(r);
    uint32_t nh = count(r, 1);
    q.handles.reserve(nh);
    for (uint32_t i = 0; i < nh; ++i) {
        auto one = r.handle();
        // The encoding of a handle can say "none", as it does for q.handle above. In a list that
        // would leave a gap, so it is refused.
        if (!one) throw codec::DecodeError("missing handle in list", r.offset());
        q.handles.push_back(*one);
    }
    return q;
}

// Nothing on the wire names the lists. The first four share one layout, so swapping two on one
// side only would still decode, with attributes in the wrong list.
void encodeClassDef(codec::Writer& w, const ClassDef& c) {
    w.string(std::string_view(c.name));
    encodeAttrDefs(w, c.persClass);
    encodeAttrDefs(w, c.dynClass);
    encodeAttrDefs(w, c.persRes);
    encodeAttrDefs(w, c.dynRes);
    encodeActionDefs(w, c.classActions);
    encodeActionDefs(w, c.resActions);
}

ClassDef decodeClassDef(codec::Reader& r) {
    ClassDef c;
    c.name = reqString(r);
    c.persClass = decodeAttrDefs(r);
    c.dynClass = decodeAttrDefs(r);
    c.persRes = decodeAttrDefs(r);
    c.dynRes = decodeAttrDefs(r);
    c.classActions = decodeActionDefs(r);
    c.resActions = decodeActionDefs(r);
    return c;
}

std::string endFrame(uint32_t id, const ErrorInfo& e) {
    return frame(Kind::End, id, [&](codec::Writer& w) { encodeError(w, e); });
}

// The short form for an error with only a number and a text: ffdc is left absent and the argument
// list empty.
std::string endFrame(uint32_t id, int32_t errnum, std::string msg) {
    ErrorInfo e;
    e.errnum = errnum;
    e.msg = std::move(msg);
    return endFrame(id, e);
}

void encodeChallenge(codec::Writer& w, const ChallengeMsg& c) {
    w.bytes(c.challenge);
    w.string(std::string_view(c.serverName));
}

ChallengeMsg decodeChallenge(codec::Reader& r) {
    ChallengeMsg c;
    c.challenge = r.bytes();
    c.serverName = r.string().value_or("");
    // The message must fill the whole body, so trailing bytes are an error. decodeRequest and
    // decodeEvent make no such check and leave the reader after their last field.
    r.expectEnd();
    return c;
}

// The field order here has to match decodeProve, which reads host, server name and signature.
void encodeProve(codec::Writer& w, const ProveMsg& p) {
    w.string(std::string_view(p.host));
    w.string(std::string_view(p.serverName));
    w.bytes(p.signature);
}

ProveMsg decodeProve(codec::Reader& r) {
    ProveMsg p;
    p.host = r.string().value_or("");
    p.serverName = r.string().value_or("");
    p.signature = r.bytes();
    r.expectEnd();
    return p;
}

Header decodeHeader(codec::Reader& r) {
    // The header is one kind byte and a four-byte id, 5 bytes in all. That is why the frame
    // readers refuse a length below 5.
    uint8_t k = r.u8();
    if (k < static_cast<uint8_t>(Kind::Hello) || k > static_cast<uint8_t>(Kind::Table)) {
        throw codec::DecodeError("bad message kind", 0);
    }
    Header h{static_cast<Kind>(k), 0};
    h.id = r.u32();
    return h;
}

// ---- blocking socket I/O ----------------------------------------------------------------------

namespace {

// Reads exactly n bytes before the deadline (none when timeout is negative).
bool readExact(int fd, char* p, size_t n, std::chrono::steady_clock::time_point deadline,
               bool forever) {
    while (n > 0) {
        int wait = -1;
        if (!forever) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The time left is worked out anew on each pass, so the deadline covers all n bytes
            // and a slow sender cannot extend it with single bytes. Less than 1 ms left rounds to
            // 0 and counts as expired.
            if (left.count() <= 0) return false;
            wait = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd pfd{fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (rc == 0) return false;
        ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0) {
            // poll can report data that recv then does not find, so EAGAIN goes back to waiting
            // instead of failing.
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // The peer has closed the connection. Bytes already received stay in the buffer, but the
        // caller learns only that the read failed.
        if (got == 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool readFrame(int fd, std::string* body, std::chrono::milliseconds timeout) {
    bool forever = timeout.count() < 0;
    // One deadline covers the length and the body together. In the forever case the value is a
    // placeholder that readExact does not look at.
    auto deadline =
        std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    unsigned char len[4];
    if (!readExact(fd, reinterpret_cast<char*>(len), 4, deadline, forever)) return false;
    // The length is little-endian and counts the body without these four bytes: 00 01 00 00 means
    // 256.
    uint32_t n =
        uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
    // The length is checked before the resize, so a bad one cannot cause a huge allocation. After
    // a false return the stream may stand in the middle of a frame, and no further frame can be
    // read reliably from it.
    if (n > kMaxFrame || n < 5) return false;
    body->resize(n);
    return readExact(fd, body->data(), n, deadline, forever);
}

namespace {

uint32_t lengthAt(const char* at) {
    // Read as plain char, a byte of 0x80 or more could be negative and its sign bits would spoil
    // the sum. Going byte by byte also lets the length stand at any alignment.
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr size_t kReadChunk = 64 * 1024;
// The most a reader keeps between frames: after a larger frame it goes back to its usual size.
constexpr size_t kKeptBuffer = 16 * kReadChunk;

}  // namespace

FrameReader::~FrameReader() { std::free(buf_); }

// Tells whether next() can answer without waiting. For a body of 10 bytes, 14 must have arrived.
bool FrameReader::ready() const {
    size_t avail = end_ - pos_;
    if (avail < 4) return false;
    uint32_t n = lengthAt(buf_ + pos_);
    return n > kMaxFrame || n < 5 || avail >= 4 + size_t(n);  // a bad length answers at once
}

// Unread bytes lie between pos_ and end_. Space is found in the cheapest way first: rewind when
// nothing is unread, shift the unread bytes down when the tail is too short, grow last. Shifting
// or growing invalidates the views next() has handed out.
void FrameReader::makeRoom(size_t want) {
    if (pos_ == end_) {
        pos_ = end_ = 0;
    } else if (pos_ > 0 && cap_ - end_ < want) {
        // The two ranges may overlap, which memmove allows and memcpy does not.
        std::memmove(buf_, buf_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (cap_ - end_ >= want) return;
    // Grown without being cleared: only what arrives is ever read.
    const size_t cap = std::max(cap_ * 2, end_ + want);
    // The result goes to its own variable because a failed realloc leaves the old block allocated.
    // buf_ then still owns it and the destructor frees it.
    char* grown = static_cast<char*>(std::realloc(buf_, cap));
    if (grown == nullptr) throw std::bad_alloc();
    buf_ = grown;
    cap_ = cap;
}

// Takes what the socket has now and never waits. False means nothing has arrived yet; true means
// new bytes or the end of the stream, so the caller should look at ready() and next().
bool FrameReader::takeArrived() {
    if (ended_) return true;
    makeRoom(kReadChunk);
    for (;;) {
        ssize_t got = ::recv(fd_, buf_ + end_, cap_ - end_, MSG_DONTWAIT);
        if (got > 0) {
            end_ += static_cast<size_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // End of stream and hard errors are treated alike. Later fills fail at once, but complete
        // frames already in the buffer are still given out by next().
        ended_ = true;
        return true;
    }
}

// Appends what the socket has (at least one byte) before the deadline, with room for want more
// bytes.
bool FrameReader::fill(std::chrono::steady_clock::time_point deadline, bool forever, size_t want) {
    if (ended_) return false;
    makeRoom(std::max(want, kReadChunk));
    for (;;) {
        // What has arrived already is taken without waiting for it.
        ssize_t got = ::recv(fd_, buf_ + end_, cap_ - end_, MSG_DONTWAIT);
        if (got > 0) {
            end_ += static_cast<size_t>(got);
            return true;
        }
        if (got == 0) return false;
        // From here got is negative, so errno belongs to this recv.
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        int wait = -1;
        if (!forever) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Set only when time runs out, which lets a caller tell a timeout from a closed or
                // failed connection.
                timedOut_ = true;
                return false;
            }
            wait = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd pfd{fd_, POLLIN, 0};
        int rc = ::poll(&pfd, 1, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (rc == 0) {
            timedOut_ = true;
            return false;
        }
    }
}

// The body handed out is a view into buf_, valid only until the next call that may move or free
// the buffer: next, read or takeArrived. After a timeout the partial frame stays buffered and pos_
// has not moved, so a later call goes on where this one stopped.
bool FrameReader::next(std::string_view* body, std::chrono::milliseconds timeout) {
    timedOut_ = false;
    // The buffer is dropped only when nothing in it is unread, or the start of the next frame
    // would be lost.
    if (pos_ == end_ && cap_ > kKeptBuffer) {
        // After a large frame the buffer goes back to its usual size.
        std::free(buf_);
        buf_ = nullptr;
        pos_ = end_ = cap_ = 0;
    }
    // The clock is read only when the frame has not arrived whole (a long answer's frames are
    // mostly there already).
    const bool forever = timeout.count() < 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    auto more = [&](size_t want) {
        // The deadline is set at the first wait and kept, so the length and the body share one
        // timeout.
        if (!deadline) deadline = std::chrono::steady_clock::now() + timeout;
        return fill(*deadline, forever, want);
    };
    while (end_ - pos_ < 4) {
        if (!more(4)) return false;
    }
    uint32_t n = lengthAt(buf_ + pos_);
    // A bad length fails without setting timedOut_. pos_ stays on it, so each later call fails in
    // the same way.
    if (n > kMaxFrame || n < 5) return false;
    while (end_ - pos_ < 4 + size_t(n)) {
        // Asks for the missing part only: with a 100-byte body and 30 bytes buffered, 104 - 30 =
        // 74. fill may take in more than that, and the start of the following frames then waits in
        // the buffer.
        if (!more(4 + size_t(n) - (end_ - pos_))) return false;
    }
    *body = std::string_view(buf_ + pos_ + 4, n);
    pos_ += 4 + size_t(n);
    return true;
}

// Copies the body, so unlike the view from next() it survives later reads.
bool FrameReader::read(std::string* body, std::chrono::milliseconds timeout) {
    std::string_view v;
    if (!next(&v, timeout)) return false;
    body->assign(v);
    return true;
}

bool writeFrame(int fd, std::string_view framed) {
    const char* p = framed.data();
    size_t n = framed.size();
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) continue;
            // On a non-blocking socket with a full send buffer this waits up to a second for room
            // and then tries again. There is no overall deadline.
            if (errno == EAGAIN) {
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, 1000);
                continue;
            }
            // Part of the frame may already be sent, so the connection cannot carry another frame
            // after this.
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

int connectLocal() {
    std::string path = socketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero, copied below, needs a byte too.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // close may change errno, so the reason for the failed connect is saved and put back for
        // the caller.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int connectTcp(const std::string& host, uint16_t port, const std::string& source) {
    in_addr from{};
    // An empty source leaves the choice of local address to the system. A bad one is refused
    // before a socket exists, so there is nothing to close.
    if (!source.empty() && ::inet_pton(AF_INET, source.c_str(), &from) != 1) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    in_addr ip{};
    // A numeric address is used as it is; only other names go through the lookup, from which the
    // first IPv4 address is taken and no further one tried.
    if (::inet_pton(AF_INET, host.c_str(), &ip) != 1) {
        hostent* he = nullptr;
        if (cu_gethostbyname_1(host.c_str(), &he) != 0 || he == nullptr ||
            he->h_addrtype != AF_INET || he->h_addr_list == nullptr ||
            he->h_addr_list[0] == nullptr) {
            errno = EHOSTUNREACH;
            return -1;
        }
        std::memcpy(&ip, he->h_addr_list[0], sizeof(ip));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = ip;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!source.empty()) {
        // The port stays 0, so bind fixes only the address and the system picks a free local port.
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr = from;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Turns off the delay that gathers small writes, so that short frames leave at once. The
    // result is not checked, since the connection works without the option.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

}  // namespace nimba::wbx
