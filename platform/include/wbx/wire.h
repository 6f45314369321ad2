// The WBX wire protocol: the messages that clients (libqz_mc, the subsystem controller request),
// resource-manager daemons (the framework's link) and wbxd exchange, and the framing that carries
// them over a Unix or TCP stream socket.
//
// A frame is a u32 little-endian body length followed by the body; a length above kMaxFrame is a
// protocol error and ends the connection. A body is a u8 message kind, a u32 id and the kind's
// payload, all in the codec's encoding (qz/codec.h). Every decoder refuses malformed input with
// nimba::codec::DecodeError and never reads past the body. The message kinds and their payloads
// are written down in platform/wbxd/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz/codec.h"
#include "qz/types.h"

namespace nimba::wbx {

inline constexpr uint32_t kMaxFrame = 64u * 1024u * 1024u;
inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint16_t kDefaultPort = 12347;

// "/var/qz/soc/wbxd.sock" under the root.
std::string socketPath();
// The TCP address and port: WBX_ADDR (default 127.0.0.1) and WBX_PORT (default kDefaultPort).
std::string tcpAddress();
uint16_t tcpPort();
// Milliseconds a forwarded request may take before wbxd answers it as not responding:
// WBX_REQUEST_TIMEOUT_MS, default 60000.
std::chrono::milliseconds requestTimeout();

enum class Kind : uint8_t {
    Hello = 1,    // peer -> wbxd: role, options, name; answered by End with the same id
    Request = 2,  // client -> wbxd -> resource manager
    Element = 3,  // one element of an answer (resource manager -> wbxd -> client)
    End = 4,      // the end of an answer, with its error record (errnum 0: success)
    Event = 5,    // resource manager -> wbxd -> client; id is the registration id
    Attach = 6,   // resource manager -> wbxd: its name and its classes; answered by End
    // Host authentication of a TCP client (sec/host_proof.h): the client asks with an empty
    // Challenge, the server answers with a Challenge carrying its fresh challenge; the client
    // sends its Prove, answered by End (errnum 0: the message is the session's new identity).
    Challenge = 7,
    Prove = 8,
    // The domain's tables (wbx/tables.h): a local client publishes or reads them.
    Table = 9,
};

enum class Role : uint8_t { Client = 1, ResourceManager = 2 };

enum class Op : uint8_t {
    Ping = 1,
    Enumerate = 2,
    QueryAttrs = 3,
    QueryClassAttrs = 4,
    SetAttrs = 5,
    SetClassAttrs = 6,
    InvokeAction = 7,
    InvokeClassAction = 8,
    Define = 9,
    Undefine = 10,
    Validate = 11,
    RegEvent = 12,
    UnregEvent = 13,
    ListClasses = 14,
    ClassDefinitions = 15,
    Locate = 16,     // wbxd -> resource manager: which class holds this handle
    Subsystem = 17,  // the subsystem controller's request (refresh, stop)
    NodeOf = 18,     // a management-domain session: the node holding this handle
    // The named attributes (persistent or dynamic) of many resources of one class: those of
    // a handle list, or those the selection matches; answered in Rows elements.
    QueryResources = 19,
};
inline constexpr uint8_t kLastOp = 19;

// Element kinds: the framework's response operations (the values of ostrel_rmf::RMResponseOp)
// and the answers wbxd makes itself.
enum class ElementOp : uint8_t {
    Values = 0,
    AttributeError = 1,
    AttributeResult = 2,
    AddHandle = 3,
    Error = 4,
    HandleResult = 5,
    ActionResult = 6,
    ActionError = 7,
    ElementComplete = 8,
    Done = 9,
    ClassInfo = 20,    // text: class name, text2: resource manager name
    Definitions = 21,  // blob: one encoded ClassDef
    Located = 22,      // text: the class holding the handle
    Handles = 23,      // blob: several AddHandle elements in one (encodeHandles)
    Rows = 24,         // blob: the attributes of several resources (encodeRows)
};

// A typed value that owns what it points to (qz_value_free on destruction).
class OwnedValue {
  public:
    OwnedValue() noexcept { v_.val_uint64 = 0; }
    // Takes ownership of (type, value).
    static OwnedValue adopt(qz_data_type_t type, qz_value_t value) noexcept;
    // A deep copy; throws std::bad_alloc.
    static OwnedValue copyOf(qz_data_type_t type, const qz_value_t& value);
    ~OwnedValue();
    OwnedValue(OwnedValue&& o) noexcept;
    OwnedValue& operator=(OwnedValue&& o) noexcept;
    OwnedValue(const OwnedValue&) = delete;
    OwnedValue& operator=(const OwnedValue&) = delete;

    qz_data_type_t type() const { return type_; }
    const qz_value_t& value() const { return v_; }
    // Gives up ownership.
    qz_value_t release() noexcept;

  private:
    qz_data_type_t type_ = QZ_NONE;
    qz_value_t v_;
};

// One message argument of an error record (cu_arg_type_t numbering).
struct ErrorArg {
    uint8_t type = 0;
    uint64_t bits = 0;  // integers, pointers; a double's bits
    std::optional<std::string> text;
};

// The error of an answer, an element or an event. errnum 0 is success.
struct ErrorInfo {
    int32_t errnum = 0;
    std::optional<std::string> ffdc;
    std::string msg;
    std::vector<ErrorArg> args;
};

struct Attr {
    std::string name;
    int32_t id = -1;
    OwnedValue value;
};

struct Element {
    ElementOp op = ElementOp::Done;
    int32_t id = 0;
    bool hasHandle = false;
    qz_resource_handle_t handle{};
    std::vector<Attr> attrs;
    OwnedValue data;
    std::optional<ErrorInfo> error;
    std::string text;
    std::string text2;
    std::string blob;
};

struct EventMsg {
    ErrorInfo error;
    uint32_t flags = 0;
    int64_t seconds = 0;
    int32_t microseconds = 0;
    bool hasHandle = false;
    qz_resource_handle_t handle{};
    std::vector<Attr> attrs;
    std::string node;
};

// One request. Each operation reads the fields it needs (README.md); the others stay empty.
// `identity` and `regId` are set by wbxd when it forwards a request; whatever a client puts
// there is replaced.
struct Request {
    Op op = Op::Ping;
    std::string identity;
    std::string className;
    bool hasHandle = false;
    qz_resource_handle_t handle{};
    std::optional<std::string> select;
    std::vector<std::string> names;
    std::vector<Attr> attrs;
    std::string action;
    OwnedValue input;
    std::string expression;
    std::optional<std::string> rearm;
    uint32_t options = 0;
    uint32_t regId = 0;
    std::string subsystem;
    uint16_t object = 0;
    uint16_t subAction = 0;
    std::string objectName;
    // An undefine of several resources of className in one request (handle unset): every
    // handle reaches the class, which answers one result per handle.
    std::vector<qz_resource_handle_t> handles;
};

// The server's Challenge: the random bytes to sign and the server's own name (for people and
// logs; the client signs the name by which it reached the server).
struct ChallengeMsg {
    std::string challenge;
    std::string serverName;
};
// A client's Prove: the host name it proves, the name by which it reached the server, and its
// signature of sec::proofMessage(challenge, host, serverName).
struct ProveMsg {
    std::string host;
    std::string serverName;
    std::string signature;
};

// ---- class definitions ---------------------------------------------------------------------

struct SdDef {
    bool present = false;
    std::vector<std::pair<qz_data_type_t, std::string>> elements;
};

struct AttrDef {
    std::string name;
    qz_data_type_t type = QZ_UNKNOWN;
    uint32_t properties = 0;  // persistent: RM_ATTR_* bits
    uint32_t level = 0;       // dynamic: 3 class, 2 resource
    uint32_t variety = 0;
    bool hasDefault = false;
    OwnedValue defaultValue;
    SdDef sd;  // dynamic attributes of type QZ_SD_PTR
};

struct ActionDef {
    std::string name;
    uint32_t variety = 0;
    SdDef input;
    SdDef output;
};

struct ClassDef {
    std::string name;
    std::vector<AttrDef> persClass, dynClass, persRes, dynRes;
    std::vector<ActionDef> classActions, resActions;
};

// ---- encoding --------------------------------------------------------------------------------

void encodeError(codec::Writer& w, const ErrorInfo& e);
ErrorInfo decodeError(codec::Reader& r);
void encodeAttrs(codec::Writer& w, const std::vector<Attr>& attrs);
std::vector<Attr> decodeAttrs(codec::Reader& r);
void encodeElement(codec::Writer& w, const Element& e);
// An Element written from its parts, for an encoder that does not build one (the framework's
// link writes a handler's answer as it comes): the head (kind, id, handle), then the attributes
// (u32 n, then n x encodeAttr), then the tail (data, error, text, text2, blob).
void encodeElementHead(codec::Writer& w, ElementOp op, int32_t id,
                       const qz_resource_handle_t* handle);
void encodeAttr(codec::Writer& w, std::string_view name, int32_t id, qz_data_type_t type,
                const qz_value_t& value);
void encodeElementTail(codec::Writer& w, qz_data_type_t dataType, const qz_value_t& data,
                       const ErrorInfo* error, std::string_view text = {},
                       std::string_view text2 = {}, std::string_view blob = {});
Element decodeElement(codec::Reader& r);
// An element read in place, for a reader of long answers that keeps none of the Element's
// copies: text, text2 and blob are views of the input (which must outlive them), and the data
// value is made in the caller's memory (codec::ValueMemory: never freed value by value).
struct ElementView {
    ElementOp op = ElementOp::Done;
    int32_t id = 0;
    bool hasHandle = false;
    qz_resource_handle_t handle{};
    qz_data_type_t dataType = QZ_NONE;
    qz_value_t data{};
    std::optional<ErrorInfo> error;
    std::string_view text;
    std::string_view text2;
    std::string_view blob;
};
// Reads an element as decodeElement does, into *out; false (r left where it stood) for one
// that carries attributes, which only decodeElement reads. Throws DecodeError as it does.
bool decodeElementView(codec::Reader& r, codec::ValueMemory& memory, ElementView* out);
// The blob of a Handles element: u32 n, n x handle (each never NULL). decodeHandles appends to
// *out and throws DecodeError for a blob that is not exactly that.
std::string encodeHandles(const std::vector<qz_resource_handle_t>& handles);
void decodeHandles(std::string_view blob, std::vector<qz_resource_handle_t>* out);
// One resource's answer to a QueryResources request: the values it answered, in the order
// asked for, and the first error of its attributes (or of the resource) when it has one.
struct Row {
    qz_resource_handle_t handle{};
    std::optional<ErrorInfo> error;
    std::vector<Attr> attrs;
};
// The blob of a Rows element: u32 n, n x handle, then n x (u8 has-error [+ Error], attrs), so
// that a reader interested only in the handles (wbxd learning them) stops after them.
// decodeRows appends to *out; decodeRowHandles reads only the handles. Both throw DecodeError
// for a blob that is not exactly that.
std::string encodeRows(const std::vector<Row>& rows);
// Builds a Rows blob row by row from values wherever they are (a table's cells, a resource's
// fields, values encoded beforehand), without Row objects: beginRow, then exactly attrCount
// attributes, for each row. release() gives what encodeRows gives for the same rows.
class RowsWriter {
  public:
    void beginRow(const qz_resource_handle_t& handle, const ErrorInfo* error, uint32_t attrCount);
    void attr(std::string_view name, int32_t id, qz_data_type_t type, const qz_value_t& value);
    // An attribute whose typed value (tag and payload, codec::Writer::value) is encoded already.
    void encodedAttr(std::string_view name, int32_t id, std::string_view encodedValue);
    uint32_t rows() const { return rows_; }
    // The bytes of the blob so far.
    size_t size() const { return 4 + handles_.size() + bodies_.size(); }
    // Where the rows written so far end, so that rows written in one writer can be moved into
    // another (appendRows) in the same bytes.
    struct Mark {
        size_t handles = 0, bodies = 0;
        uint32_t rows = 0;
    };
    Mark mark() const { return {handles_.size(), bodies_.size(), rows_}; }
    // The rows of `from` between two of its marks, as if written here.
    void appendRows(const RowsWriter& from, const Mark& begin, const Mark& end);
    // The blob, and starts again empty.
    std::string release();

  private:
    codec::Writer handles_;
    codec::Writer bodies_;
    uint32_t rows_ = 0;
};
void decodeRows(std::string_view blob, std::vector<Row>* out);
// Reads a Rows blob row by row without Row objects: for each of count() rows, nextRow() and
// then exactly as many nextAttr() as it said, then finish(). Names and string values are views
// of the blob (which must outlive them); every other value is malloc'd for the caller (free it
// with qz_value_free). Each call throws DecodeError for a blob that is not a Rows blob.
class RowsReader {
  public:
    explicit RowsReader(std::string_view blob);
    uint32_t count() const { return static_cast<uint32_t>(handles_.size()); }
    // The row count a blob says it holds (checked against its size only).
    static uint32_t countOf(std::string_view blob);
    // The next row: its handle, its error (reset when it has none) and its attribute count.
    void nextRow(qz_resource_handle_t* handle, std::optional<ErrorInfo>* error,
                 uint32_t* attrCount);
    // The next attribute of the row: a string value is *text (std::nullopt for NULL, *value
    // zeroed), any other is *value.
    void nextAttr(std::string_view* name, int32_t* id, qz_data_type_t* type, qz_value_t* value,
                  std::optional<std::string_view>* text);
    // Every row was read: nothing may follow.
    void finish() const { reader_.expectEnd(); }

  private:
    codec::Reader reader_;
    std::vector<qz_resource_handle_t> handles_;
    size_t next_ = 0;
};
void decodeRowHandles(std::string_view blob, std::vector<qz_resource_handle_t>* out);
// The handles of a Rows blob as they are encoded there, not decoded: two blobs of the same
// resources in the same order give the same bytes. Throws DecodeError as decodeRowHandles does
// for a count the blob cannot hold.
std::string_view rowHandleBytes(std::string_view blob);
void encodeEvent(codec::Writer& w, const EventMsg& e);
EventMsg decodeEvent(codec::Reader& r);
void encodeRequest(codec::Writer& w, const Request& q);
Request decodeRequest(codec::Reader& r);
void encodeChallenge(codec::Writer& w, const ChallengeMsg& c);
ChallengeMsg decodeChallenge(codec::Reader& r);
void encodeProve(codec::Writer& w, const ProveMsg& p);
ProveMsg decodeProve(codec::Reader& r);
void encodeClassDef(codec::Writer& w, const ClassDef& c);
ClassDef decodeClassDef(codec::Reader& r);

// Appends a whole frame (length prefix included) of a message of kind with id, whose payload
// the callback writes, to *out (whose capacity is used: a buffer kept between frames costs no
// allocation). When the payload cannot be encoded, *out is left as it was and the error thrown.
template <typename F>
void appendFrame(std::string* out, Kind kind, uint32_t id, F&& payload) {
    const size_t start = out->size();
    codec::Writer w(std::move(*out));
    try {
        w.u32(0);
        w.u8(static_cast<uint8_t>(kind));
        w.u32(id);
        payload(w);
    } catch (...) {
        *out = w.release();
        out->resize(start);
        throw;
    }
    *out = w.release();
    uint32_t n = static_cast<uint32_t>(out->size() - start - 4);
    for (int i = 0; i < 4; ++i) (*out)[start + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

// A whole frame (length prefix included) of a message of kind with id, whose payload the
// callback writes.
template <typename F>
std::string frame(Kind kind, uint32_t id, F&& payload) {
    std::string out;
    appendFrame(&out, kind, id, std::forward<F>(payload));
    return out;
}
std::string endFrame(uint32_t id, const ErrorInfo& e);
std::string endFrame(uint32_t id, int32_t errnum, std::string msg);

// The start of a decoded body: kind and id; the reader stands at the payload. Throws
// DecodeError for an unknown kind.
struct Header {
    Kind kind;
    uint32_t id;
};
Header decodeHeader(codec::Reader& r);

// Blocking frame I/O on a connected socket, used by the clients (libqz_mc, the link, vorl).
// readFrame waits at most `timeout` (negative: forever) and answers false on end of stream,
// error, time-out or a frame over kMaxFrame; writeFrame answers false when the peer is gone.
bool readFrame(int fd, std::string* body, std::chrono::milliseconds timeout);
bool writeFrame(int fd, std::string_view framed);

// A buffered reader of frames from one socket: one recv takes in as many frames as have arrived,
// so a stream of small frames (an enumeration's elements) costs few system calls. Same answers
// as readFrame. Not thread-safe: one reading thread per socket.
class FrameReader {
  public:
    explicit FrameReader(int fd) : fd_(fd) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    bool read(std::string* body, std::chrono::milliseconds timeout);
    // The same without copying the body: *body is a view of the reader's buffer, good until the
    // next call on the reader.
    bool next(std::string_view* body, std::chrono::milliseconds timeout);
    // A whole frame is waiting in the buffer (read answers without touching the socket).
    bool ready() const;
    // Takes in what has arrived, without waiting: false when nothing had (the socket would
    // block); true when bytes came, or when the stream ended or failed (the next read that
    // needs more answers false).
    bool takeArrived();
    // The last read answered false because its time ran out (what arrived of a frame is kept
    // for the next read); otherwise the stream ended or failed.
    bool timedOut() const { return timedOut_; }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline, bool forever, size_t want);
    // Space for want more bytes after what is kept.
    void makeRoom(size_t want);

    int fd_;
    char* buf_ = nullptr;  // malloc'd, cap_ bytes; [pos_, end_) has arrived and is not taken
    size_t cap_ = 0;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool timedOut_ = false;
    bool ended_ = false;  // takeArrived saw the end of the stream or an error
};

// Connects to the local wbxd's Unix socket; -1 (errno set) when it cannot.
int connectLocal();
// Connects to host:port over TCP (the host looked up through cu_gethostbyname_1); -1 when it
// cannot. A source address (an IPv4 address of this host) binds the socket's own end first,
// so that the peer sees the connection come from that address.
int connectTcp(const std::string& host, uint16_t port, const std::string& source = {});

}  // namespace nimba::wbx
