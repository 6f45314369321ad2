// The stage of XELO.NodeAuthenticate's tests (see node_authenticate_fixture.h).
#include "node_authenticate_fixture.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cu/root.h"
#include "domain/managed_node/managed_node_attrs.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "domain/tolm_ctrl/tolm_ctrl_attrs.h"
#include "domain/tolm_ctrl/tolm_ctrl_rcp.h"
#include "frame/daemon_helpers.h"
#include "frame/testing/recording_jotl.h"
#include "frame/testing/tolmrm_test_support.h"
#include "host_keygen.h"
#include "qz/values.h"
#include "rmf/responses.h"

namespace na_test {

namespace {

// Sets up a whole in-process daemon for the tests, sends it requests and turns its replies and
// files into plain values. Sd collects element descriptions and lays them out as the C structure
// on get(); Stage::ask passes that structure to the class action and unpacks the response into an
// Answer. The Stage constructor prepares the log, host keys, shell script and hosts file before it
// creates the resource classes, and its destructor undoes the classes before the log. The
// remaining Stage methods read node attributes through reserved objects, or read files under the
// test root afresh on each call.
const char* const kShellRuns = "/tmp/vantrope.runs";

// Two lowercase digits per byte, so byte 10 gives "0a"; buf has room for the two digits and the
// terminator.
std::string hex(const unsigned char* p, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

// A file that cannot be opened gives an empty string, so the readers built on this report no
// records, lines or text instead of failing.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies the four bytes out because off need not be aligned for a uint32_t. The caller must have
// checked that off + 4 lies within b. Bytes 00 00 00 1c give 28.
uint32_t be32(const std::string& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return ntohl(v);
}

}  // namespace

// Installs a shell script in place of the remote-shell program. Each run appends its arguments,
// joined by blanks, as one line, so a run for node1 leaves "-n node1" for shellRuns() to find.
void writeShellStandIn() {
    const std::string program = nimba::rooted(node_authenticate::kRemoteShellProgram);
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    const std::string runs = nimba::rooted(kShellRuns);
    std::filesystem::create_directories(std::filesystem::path(runs).parent_path());
    std::ofstream out(program);
    out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << runs << "'\n";
    // Closing flushes the script and ends the write access before anything can try to execute it.
    out.close();
    chmod(program.c_str(), 0755);
}

// ---- Sd --------------------------------------------------------------------------------------

Sd::Sd(const Sd& other) : elements_(other.elements_) {}

// Only the element descriptions are copied. The laid-out structure holds pointers into the storage
// of the object that built it, so it is dropped here and the next get() builds a new one.
Sd& Sd::operator=(const Sd& other) {
    elements_ = other.elements_;
    sd_.clear();
    blocks_.clear();
    return *this;
}

Sd& Sd::u32(uint32_t v) { return typed(QZ_UINT32, v); }
// Going through uint32_t keeps the upper half of the 64-bit scalar zero: -1 is stored as
// 0xffffffff.
Sd& Sd::i32(int32_t v) { return typed(QZ_INT32, static_cast<uint32_t>(v)); }
Sd& Sd::u64(uint64_t v) { return typed(QZ_UINT64, v); }
Sd& Sd::none() { return typed(QZ_NONE, 0); }

Sd& Sd::typed(qz_data_type_t type, uint64_t value) {
    Element e;
    e.type = type;
    e.scalar = value;
    elements_.push_back(e);
    return *this;
}

// A null pointer is recorded by a flag, so that get() can tell it from a present but empty string.
Sd& Sd::str(const char* s) {
    Element e;
    e.type = QZ_CHAR_PTR;
    e.isNull = s == nullptr;
    if (s) e.text = s;
    elements_.push_back(e);
    return *this;
}

Sd& Sd::bin(const Bytes* bytes) {
    Element e;
    e.type = QZ_BINARY_PTR;
    e.isNull = bytes == nullptr;
    if (bytes) e.bytes = *bytes;
    elements_.push_back(e);
    return *this;
}

// With present false, or names null, the element gets a null array pointer; an empty vector
// instead gives a real array with count 0. A null name keeps an empty placeholder in names and a
// flag in nullNames, so both vectors stay in step by index.
Sd& Sd::names(const std::vector<const char*>* names, bool present) {
    Element e;
    e.type = QZ_CHAR_PTR_ARRAY;
    e.isNull = !present || names == nullptr;
    if (names) {
        for (const char* n : *names) {
            e.names.push_back(n ? n : "");
            e.nullNames.push_back(n == nullptr);
        }
    }
    elements_.push_back(e);
    return *this;
}

// Rebuilds the structure from scratch on every call. The result points into this object, so it
// holds only until the next get(), any change to the elements, or the end of the Sd.
const qz_structured_data_t* Sd::get() {
    blocks_.clear();
    // The zero fill matters: null binaries and null arrays are skipped below and rely on their
    // value pointer already being zero.
    sd_.assign(
        sizeof(qz_structured_data_t) + elements_.size() * sizeof(qz_structured_data_element_t), 0);
    auto* sd = reinterpret_cast<qz_structured_data_t*>(sd_.data());
    sd->element_count = static_cast<uint32_t>(elements_.size());
    // The loop adds at most one block per element, so blocks_ does not reallocate while it is
    // being filled.
    blocks_.reserve(elements_.size() * 3);
    for (size_t i = 0; i < elements_.size(); ++i) {
        // Must be a reference: the text and name pointers stored below point into this element,
        // and a copy would leave them dangling.
        Element& e = elements_[i];
        qz_structured_data_element_t& out = sd->elements[i];
        out.data_type = e.type;
        if (e.type == QZ_CHAR_PTR) {
            out.value.ptr_char = e.isNull ? nullptr : e.text.data();
        } else if (e.type == QZ_BINARY_PTR) {
            if (e.isNull) continue;
            // Four bytes for the length, the data, then four spare zero bytes: a 40-byte key takes
            // a 48-byte block. Empty data still gets a block, so it arrives as a non-null pointer
            // with length 0.
            std::vector<unsigned char>& b = blocks_.emplace_back(4 + e.bytes.size() + 4, 0);
            auto* binary = reinterpret_cast<qz_binary_t*>(b.data());
            binary->length = static_cast<uint32_t>(e.bytes.size());
            if (!e.bytes.empty()) std::memcpy(binary->data, e.bytes.data(), e.bytes.size());
            out.value.ptr_binary = binary;
        } else if (e.type == QZ_CHAR_PTR_ARRAY) {
            if (e.isNull) continue;
            std::vector<unsigned char>& b =
                blocks_.emplace_back(sizeof(qz_array_t) + e.names.size() * sizeof(qz_value_t), 0);
            auto* array = reinterpret_cast<qz_array_t*>(b.data());
            array->element_count = static_cast<uint32_t>(e.names.size());
            // Flagged names become null pointers again here; their placeholders are never handed
            // out.
            for (size_t k = 0; k < e.names.size(); ++k)
                array->elements[k].ptr_char = e.nullNames[k] ? nullptr : e.names[k].data();
            out.value.ptr_array = array;
        } else {
            // The scalar is stored at its full 64-bit width; on a little-endian host the 32-bit
            // members read its low half.
            out.value.val_uint64 = e.scalar;
        }
    }
    return sd;
}

// Builds the six leading elements of a management request, with a present but zero-length digest.
// Callers append optional elements to the returned Sd, as the concurrency test does with u32(1000)
// and a name list. A null key gives a null binary element.
Sd request(uint32_t version, const char* host, uint64_t nodeId, const Bytes* key) {
    static const Bytes kNoDigest;
    Sd sd;
    sd.u32(version).bin(&kNoDigest).str(host).u64(nodeId).str("").bin(key);
    return sd;
}

// A fixed 8-byte prefix and 32 bytes counting up from seed, 40 in all; seed 7 ends in 7 to 38. The
// cast wraps past 255, and different seeds give different keys.
Bytes nodeKey(unsigned char seed) {
    Bytes t = {0x7B, 0x3D, 0x00, 0x01, 0x4E, 0x4B, 0x00, 0x01};
    for (int i = 0; i < 32; ++i) t.push_back(static_cast<unsigned char>(seed + i));
    return t;
}

// Replaces the hosts file under the test root, giving every test name a loopback address of its
// own; extra is appended as it stands, so it must hold complete lines.
void writeTestHosts(const std::string& extra) {
    std::vector<std::string> names = {"alias1",   "conn1",        "conn2", "old1", "new1", "other1",
                                      "ok1.test", "Other1-alias", "n0",    "t1",   "z1",   "k1",
                                      "k2",       "l1",           "l2",    "s1",   "s2",   "u1",
                                      "f1",       "v2",           "v512",  "v513", "v514"};
    for (int i = 0; i < 100; ++i) {
        for (const char* stem : {"node", "race", "many"}) names.push_back(stem + std::to_string(i));
        names.push_back("many" + std::to_string(i) + "-alias");
    }
    const std::string path = nimba::rooted("/etc/hosts");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path);
    for (size_t i = 0; i < names.size(); ++i)
        out << "127.0." << 9 + i / 250 << "." << 1 + i % 250 << " " << names[i] << "\n";
    out << extra;
}

// ---- Stage -----------------------------------------------------------------------------------

Stage::Stage(std::shared_ptr<ostrel_rmf::RMClock> clock)
    : rmcp("XELO.TOLMRM", 1), client(std::make_shared<FakeWBXClient>()) {
    tolmrm_test::ensureTrace();
    // Keeps entries of an earlier stage in the same process out of what auditEntries() returns.
    recording_jotl::clear();
    EXPECT_EQ(
        jotl_init(&jotlHandle, "_TLD", "nimba.server", TOLMRM_MESSAGE_CATALOG, TOLMRM_MESSAGE_SET),
        0);
    const nimba::sec::KeygenResult keys = nimba::sec::runKeygen(
        nimba::sec::HostKeyType::Ed25519, false, nimba::sec::HostKeyPaths::fromEnvironment());
    EXPECT_EQ(keys.status, 0) << keys.error;
    writeShellStandIn();
    // Written only when absent, so a test that called writeTestHosts() with extra lines before
    // making its Stage keeps them.
    if (!std::filesystem::exists(nimba::rooted("/etc/hosts"))) writeTestHosts();
    nimba::ErrorPtr err;
    rmcp.createRCCP("XELO.TolmCtrl", nimba::ErrorOut(err));
    EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err.get());
    if (clock != nullptr) {
        // Constructed directly because createRCCP() has no way to pass the clock. The pointer is
        // not kept: the lookup by name below finds the object through rmcp.
        new NodeAuthenticateRccp(node_authenticate::kClassName, RM_OBJECT_TYPE_CLASS, &rmcp, clock);
    } else {
        rmcp.createRCCP(node_authenticate::kClassName, nimba::ErrorOut(err));
        EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err.get());
    }
    ctrl = static_cast<TolmCtrlRccp*>(rmcp.findRccpByName("XELO.TolmCtrl"));
    auth = static_cast<NodeAuthenticateRccp*>(rmcp.findRccpByName(node_authenticate::kClassName));
    // Also constructed directly, here to hand over the fake client in place of a real connection.
    nodes = new ManagedNodeRccp("XELO.ManagedNode", 0, &rmcp, nullptr, client);
    // No remote-shell run unless a test asks for one.
    setSetupRemoteShell(0);
}

Stage::~Stage() {
    // The classes go first, while the log handle is still open for anything they write on the way
    // out. The global is then cleared before the handle is closed, so it never names a closed log.
    rmcp.cleanup();
    qz_jotl_ptr env = jotlHandle;
    jotlHandle = nullptr;
    jotl_fini(env);
}

// Invokes the class action and flattens the response. types, scalars and texts get one entry per
// reply element, so index i means element i in all three; an entry that does not suit the type
// stays 0 or empty.
Answer Stage::ask(const qz_structured_data_t* input, int32_t index) {
    ostrel_rmf::RMActionResponse response;
    auth->invokeClassAction(&response, index, input);
    Answer a;
    for (ostrel_rmf::RMResponseElement& e : response.takeElements()) {
        if (e.op == ostrel_rmf::RMResponseOp::Done) a.done = true;
        if (e.op == ostrel_rmf::RMResponseOp::ActionError && e.error) {
            a.errorId = e.error->cu_error_id;
            a.msg = e.error->cu_msg_num;
            // Only a non-null string as the first message argument is kept; otherwise arg keeps
            // its initial value.
            if (e.error->cu_arg_cnt > 0 && e.error->cu_args[0].cu_arg_type == CU_ARG_CHAR_PTR &&
                e.error->cu_args[0].cu_arg_value.cu_arg_char_ptr)
                a.arg = e.error->cu_args[0].cu_arg_value.cu_arg_char_ptr;
        }
        // A result without a structure does not count as an answer, so answered stays false for
        // it.
        if (e.op == ostrel_rmf::RMResponseOp::ActionResult && e.data.type() == QZ_SD_PTR &&
            e.data.value().ptr_sd) {
            a.answered = true;
            const qz_structured_data_t* sd = e.data.value().ptr_sd;
            a.elements = sd->element_count;
            for (uint32_t i = 0; i < sd->element_count; ++i) {
                const qz_structured_data_element_t& el = sd->elements[i];
                a.types.push_back(el.data_type);
                std::string t;
                uint64_t n = 0;
                if (el.data_type == QZ_CHAR_PTR) {
                    t = el.value.ptr_char ? el.value.ptr_char : "<null>";
                } else if (el.data_type == QZ_BINARY_PTR) {
                    t = el.value.ptr_binary
                            ? hex(el.value.ptr_binary->data, el.value.ptr_binary->length)
                            : "<null>";
                } else if (el.data_type == QZ_CHAR_PTR_ARRAY) {
                    const qz_array_t* arr = el.value.ptr_array;
                    // Names are joined with commas, so "a" and a null name give "a,<null>". A null
                    // array gives the same empty text as an array without names.
                    for (uint32_t k = 0; arr && k < arr->element_count; ++k) {
                        if (k) t += ",";
                        t += arr->elements[k].ptr_char ? arr->elements[k].ptr_char : "<null>";
                    }
                } else if (el.data_type == QZ_INT32) {
                    // Sign-extended first, so that -1 becomes all ones and casting the scalar back
                    // to int64_t gives -1 again.
                    n = static_cast<uint64_t>(static_cast<int64_t>(el.value.val_int32));
                } else if (el.data_type == QZ_UINT32) {
                    n = el.value.val_uint32;
                } else {
                    n = el.value.val_uint64;
                }
                a.scalars.push_back(n);
                a.texts.push_back(t);
            }
        }
    }
    return a;
}

void Stage::setAddUnrecognized(uint32_t v) { ctrl->setAddUnrecognizedFlag(v); }

void Stage::setSetupRemoteShell(uint32_t v) {
    // The objects come back reserved and are released after the attribute is set. Exactly one
    // control resource is expected.
    auto all = ctrl->reserveAllRcps();
    ASSERT_EQ(all.size(), 1u);
    rm_attribute_value_t a = tolmrm_test::u32(tolm_ctrl::SetupRemoteShellId, v);
    ostrel_rmf::RMAttributeIdResponse response;
    static_cast<TolmCtrlRcp*>(all[0])->setAttributeValues(&response, &a, 1);
    for (auto* r : all) r->unreserve();
    // Only the value 1 switches the set-up on; 0 and, for example, 2 are both expected to read
    // back as off.
    EXPECT_EQ(ctrl->isRemoteShellSetupRequired(), v == 1 ? 1 : 0);
}

// Creates a node from its host name, id and permission. The returned handle is copied and the
// allocated one freed; if creation fails, the test is marked failed and the caller gets a zeroed
// handle.
qz_resource_handle_t Stage::define(const char* host, uint64_t uid, uint32_t allowManage) {
    rm_attribute_value_t attrs[3] = {};
    attrs[0] = tolmrm_test::str(managed_node::HostnameId, host);
    attrs[1].rm_attribute_id = managed_node::UniversalIdId;
    attrs[1].rm_data_type = QZ_UINT64;
    attrs[1].rm_value.val_uint64 = uid;
    attrs[2] = tolmrm_test::u32(managed_node::AllowManageRequestId, allowManage);
    nimba::ErrorPtr err;
    qz_resource_handle_t* h = nodes->createResource(nullptr, attrs, 3, nimba::ErrorOut(err));
    EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err.get());
    qz_resource_handle_t out{};
    if (h) out = *h;
    std::free(h);
    return out;
}

std::string Stage::text(const char* host, int32_t id) {
    ManagedNodeRcp* rcp = nodes->getRcpByHostname(host);
    if (rcp == nullptr) return "<no node>";
    // The string belongs to the caller, so it stays usable after unreserve() and is freed here
    // once copied.
    char* s = rcp->getAttrValue(id).ptr_char;
    rcp->unreserve();
    std::string out = s ? s : "<unset>";
    std::free(s);
    return out;
}

// A missing node gives all ones rather than 0, so a test expecting 0 cannot pass by accident. id
// also indexes persResAttrs, whose type decides which member of the value is read, so it must be a
// valid attribute id.
uint64_t Stage::number(const char* host, int32_t id) {
    ManagedNodeRcp* rcp = nodes->getRcpByHostname(host);
    if (rcp == nullptr) return ~0ull;
    const qz_value_t v = rcp->getAttrValue(id);
    rcp->unreserve();
    return managed_node::persResAttrs[id].data_type == QZ_UINT32 ? v.val_uint32 : v.val_uint64;
}

bool Stage::exists(const char* host) {
    ManagedNodeRcp* rcp = nodes->getRcpByHostname(host);
    // The lookup reserves the node, so it is released at once; afterwards the pointer is only
    // compared with null.
    if (rcp) rcp->unreserve();
    return rcp != nullptr;
}

std::vector<ThlRecord> Stage::thl() {
    const std::string b = readWhole(nimba::rooted("/var/qz/cfg/qz_has.thl"));
    std::vector<ThlRecord> out;
    size_t off = 0;
    // A record starts with seven big-endian 32-bit fields, 28 bytes, followed by the name, one
    // separating byte and the key.
    while (off + 28 <= b.size()) {
        const uint32_t recsize = be32(b, off), length = be32(b, off + 4);
        // A size below 28 would stall the loop or step into the middle of a record, and one past
        // the end marks a cut-off file; either ends the reading with the records found so far.
        if (recsize < 28 || off + recsize > b.size()) break;
        // Records with length 0 are left out, but their size still moves off to the next one.
        if (length != 0) {
            const uint32_t active = be32(b, off + 12), type = be32(b, off + 16);
            const uint32_t keyLen = be32(b, off + 20), nameLen = be32(b, off + 24);
            ThlRecord r;
            r.name = b.substr(off + 28, nameLen);
            r.active = active == 2;
            // Back to network order, so that the token is the type's four bytes as they stand in
            // the file, followed by the key.
            uint32_t t = htonl(type);
            const auto* tp = reinterpret_cast<const unsigned char*>(&t);
            r.token.assign(tp, tp + 4);
            // For the name "node1" the key begins 28 + 5 + 1 = 34 bytes into the record.
            const size_t keyOff = off + 28 + nameLen + 1;
            r.token.insert(r.token.end(), b.begin() + keyOff, b.begin() + keyOff + keyLen);
            out.push_back(r);
        }
        off += recsize;
    }
    return out;
}

// Finds the first active record with exactly this name. The result points into records, so the
// caller must keep that vector alive and unchanged while using it.
const ThlRecord* Stage::trusted(const std::vector<ThlRecord>& records, const std::string& name) {
    for (const ThlRecord& r : records)
        if (r.active && r.name == name) return &r;
    return nullptr;
}

std::string Stage::aclText() { return readWhole(nimba::rooted("/var/qz/cfg/qzwbx.acls")); }

// The run file is not emptied by a new Stage, so runs from an earlier stage under the same root
// are still listed.
std::vector<std::string> Stage::shellRuns() {
    std::istringstream in(readWhole(nimba::rooted(kShellRuns)));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The program runs on a worker thread, so the file is polled: 3000 tries with 10 ms between them,
// about 30 seconds, before giving up. More than n runs also count as success.
bool Stage::waitForShellRuns(size_t n) {
    for (int i = 0; i < 3000; ++i) {
        if (shellRuns().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::pair<int, std::string>> auditEntries() {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : recording_jotl::entries()) out.emplace_back(e.messageId, e.text);
    return out;
}

}  // namespace na_test
