// The wire messages: every record survives a round trip, and a damaged body (cut short at any
// length, or with bytes changed) is refused with DecodeError, never read past its end. The
// buffered frame reader gives back exactly the frames written, however the bytes arrive.
#include "wbx/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <thread>

#include "qz/values.h"
#include "whole_memory.h"

namespace nimba::wbx {
namespace {

using nimba::testing::WholeMemory;

OwnedValue str(const char* s) {
    qz_value_t v;
    v.ptr_char = const_cast<char*>(s);
    return OwnedValue::copyOf(QZ_CHAR_PTR, v);
}

OwnedValue u32(uint32_t x) {
    qz_value_t v;
    v.val_uint32 = x;
    return OwnedValue::adopt(QZ_UINT32, v);
}

qz_resource_handle_t handle(uint8_t seed) {
    qz_resource_handle_t h{};
    h.header = 1;
    for (int i = 0; i < 16; ++i) h.id[i] = static_cast<unsigned char>(seed + i);
    return h;
}

std::string requestBody() {
    Request q;
    q.op = Op::RegEvent;
    q.identity = "root@LOCALHOST";
    q.className = "XELO.ManagedNode";
    q.hasHandle = true;
    q.handle = handle(7);
    q.select = "Hostname == \"n1\"";
    q.names = {"Hostname", "PowerStatus"};
    Attr a;
    a.name = "Name";
    a.id = 0;
    a.value = str("JOTL");
    q.attrs.push_back(std::move(a));
    q.expression = "PowerStatus!=PowerStatus@P";
    q.options = 1;
    q.regId = 42;
    q.subsystem = "qzwbx";
    q.object = 17;
    q.subAction = 5;
    q.handles = {handle(1), handle(2), handle(3)};
    return frame(Kind::Request, 9, [&](codec::Writer& w) { encodeRequest(w, q); }).substr(4);
}

std::string elementBody() {
    Element e;
    e.op = ElementOp::Values;
    e.id = 3;
    e.hasHandle = true;
    e.handle = handle(1);
    Attr a;
    a.name = "Hostname";
    a.id = 2;
    a.value = str("node1");
    e.attrs.push_back(std::move(a));
    e.data = u32(5);
    ErrorInfo err;
    err.errnum = 65542;
    err.ffdc = "ffdc";
    err.msg = "no such attribute";
    ErrorArg arg;
    arg.type = 6;
    arg.text = "Hostname";
    err.args.push_back(arg);
    e.error = err;
    e.text = "XELO.X";
    e.blob = std::string("\x01\x02", 2);
    return frame(Kind::Element, 4, [&](codec::Writer& w) { encodeElement(w, e); }).substr(4);
}

std::string eventBody() {
    EventMsg ev;
    ev.error.errnum = 0x40002;
    ev.flags = 96;
    ev.seconds = 1700000000;
    ev.microseconds = 12;
    ev.hasHandle = true;
    ev.handle = handle(9);
    Attr a;
    a.name = "PowerStatus";
    a.id = 2;
    a.value = u32(1);
    ev.attrs.push_back(std::move(a));
    ev.node = "host";
    return frame(Kind::Event, 5, [&](codec::Writer& w) { encodeEvent(w, ev); }).substr(4);
}

std::string classDefBody() {
    ClassDef c;
    c.name = "XELO.Test";
    AttrDef p;
    p.name = "Name";
    p.type = QZ_CHAR_PTR;
    p.properties = 0x04;
    p.variety = 2;
    p.hasDefault = true;
    p.defaultValue = str("x");
    c.persRes.push_back(std::move(p));
    AttrDef d;
    d.name = "PowerStatus";
    d.type = QZ_UINT32;
    d.level = 2;
    d.sd.present = true;
    d.sd.elements.emplace_back(QZ_UINT32, "a");
    c.dynRes.push_back(std::move(d));
    ActionDef act;
    act.name = "Echo";
    act.input.present = true;
    act.input.elements.emplace_back(QZ_CHAR_PTR, "text");
    c.resActions.push_back(std::move(act));
    codec::Writer w;
    encodeClassDef(w, c);
    return w.release();
}

// Three rows: values of two types, a row with an error and one value, a row with nothing.
std::vector<Row> sampleRows() {
    std::vector<Row> rows(3);
    for (uint8_t i = 0; i < 3; ++i) rows[i].handle = handle(10 * i);
    Attr host;
    host.name = "Hostname";
    host.id = 1;
    host.value = str("n1");
    Attr power;
    power.name = "PowerStatus";
    power.id = 0;
    power.value = u32(1);
    rows[0].attrs.push_back(std::move(host));
    rows[0].attrs.push_back(std::move(power));
    ErrorInfo err;
    err.errnum = 65542;
    err.msg = "no such attribute";
    rows[1].error = err;
    Attr p2;
    p2.name = "PowerStatus";
    p2.value = u32(127);
    rows[1].attrs.push_back(std::move(p2));
    return rows;
}

TEST(Wire, RoundTrips) {
    {
        std::string b = requestBody();
        codec::Reader r(b);
        Header h = decodeHeader(r);
        EXPECT_EQ(h.kind, Kind::Request);
        EXPECT_EQ(h.id, 9u);
        Request q = decodeRequest(r);
        r.expectEnd();
        EXPECT_EQ(q.op, Op::RegEvent);
        EXPECT_EQ(q.identity, "root@LOCALHOST");
        EXPECT_EQ(q.className, "XELO.ManagedNode");
        EXPECT_TRUE(q.hasHandle);
        qz_resource_handle_t want = handle(7);
        EXPECT_EQ(0, std::memcmp(&q.handle, &want, sizeof want));
        EXPECT_EQ(*q.select, "Hostname == \"n1\"");
        EXPECT_EQ(q.names, (std::vector<std::string>{"Hostname", "PowerStatus"}));
        ASSERT_EQ(q.attrs.size(), 1u);
        EXPECT_STREQ(q.attrs[0].value.value().ptr_char, "JOTL");
        EXPECT_EQ(q.expression, "PowerStatus!=PowerStatus@P");
        EXPECT_FALSE(q.rearm.has_value());
        EXPECT_EQ(q.regId, 42u);
        EXPECT_EQ(q.subAction, 5);
        ASSERT_EQ(q.handles.size(), 3u);
        for (uint8_t i = 0; i < 3; ++i) {
            qz_resource_handle_t one = handle(i + 1);
            EXPECT_EQ(0, std::memcmp(&q.handles[i], &one, sizeof one));
        }
    }
    {
        std::string b = elementBody();
        codec::Reader r(b);
        decodeHeader(r);
        Element e = decodeElement(r);
        r.expectEnd();
        EXPECT_EQ(e.op, ElementOp::Values);
        ASSERT_EQ(e.attrs.size(), 1u);
        EXPECT_EQ(e.attrs[0].name, "Hostname");
        EXPECT_EQ(e.data.value().val_uint32, 5u);
        ASSERT_TRUE(e.error);
        EXPECT_EQ(e.error->errnum, 65542);
        EXPECT_EQ(*e.error->args[0].text, "Hostname");
        EXPECT_EQ(e.blob.size(), 2u);
    }
    {
        std::string b = eventBody();
        codec::Reader r(b);
        decodeHeader(r);
        EventMsg ev = decodeEvent(r);
        EXPECT_EQ(ev.flags, 96u);
        EXPECT_EQ(ev.error.errnum, 0x40002);
        EXPECT_EQ(ev.node, "host");
    }
    {
        std::string b = classDefBody();
        codec::Reader r(b);
        ClassDef c = decodeClassDef(r);
        r.expectEnd();
        ASSERT_EQ(c.persRes.size(), 1u);
        EXPECT_STREQ(c.persRes[0].defaultValue.value().ptr_char, "x");
        ASSERT_EQ(c.dynRes.size(), 1u);
        EXPECT_EQ(c.dynRes[0].sd.elements.size(), 1u);
        EXPECT_EQ(c.resActions[0].input.elements[0].second, "text");
    }
}

// An element read in place says what its full reading says, with its strings and blob as views
// of the input and its data in the caller's memory; one with attributes is left to the full
// reading, the input untouched; a cut-short element is refused either way.
TEST(Wire, ElementsReadInPlaceAsTheyReadInFull) {
    auto sd = [] {
        qz_structured_data_t* d = qz_sd_new(3);
        d->elements[0].data_type = QZ_CHAR_PTR;
        d->elements[0].value.ptr_char = strdup("n1");
        d->elements[1].data_type = QZ_INT32;
        d->elements[1].value.val_int32 = -4;
        d->elements[2].data_type = QZ_UINT32_ARRAY;
        d->elements[2].value.ptr_array = qz_array_new(2);
        d->elements[2].value.ptr_array->elements[1].val_uint32 = 9;
        qz_value_t v;
        v.ptr_sd = d;
        return OwnedValue::adopt(QZ_SD_PTR, v);
    };
    std::vector<Element> cases;
    {
        Element e;
        e.op = ElementOp::ActionResult;
        e.id = 1;
        e.data = sd();
        cases.push_back(std::move(e));
    }
    {
        Element e;
        e.op = ElementOp::ActionError;
        e.hasHandle = true;
        e.handle = handle(3);
        ErrorInfo err;
        err.errnum = 0x40004;
        err.msg = "not there";
        e.error = err;
        cases.push_back(std::move(e));
    }
    {
        Element e;
        e.op = ElementOp::Rows;
        e.text = "a";
        e.text2 = "bc";
        e.blob = std::string("\0\1\2", 3);
        cases.push_back(std::move(e));
    }
    cases.push_back(Element{});  // Done, nothing else
    for (const Element& in : cases) {
        SCOPED_TRACE(static_cast<int>(in.op));
        codec::Writer w;
        encodeElement(w, in);
        const std::string bytes = w.release();
        WholeMemory memory;
        codec::Reader r(bytes);
        ElementView v;
        ASSERT_TRUE(decodeElementView(r, memory, &v));
        EXPECT_TRUE(r.atEnd());
        codec::Reader full(bytes);
        Element e = decodeElement(full);
        EXPECT_EQ(v.op, e.op);
        EXPECT_EQ(v.id, e.id);
        EXPECT_EQ(v.hasHandle, e.hasHandle);
        EXPECT_EQ(0, std::memcmp(&v.handle, &e.handle, sizeof e.handle));
        EXPECT_EQ(v.dataType, e.data.type());
        EXPECT_TRUE(qz_value_equal(v.dataType, v.data, e.data.value()));
        ASSERT_EQ(v.error.has_value(), e.error.has_value());
        if (e.error) {
            EXPECT_EQ(v.error->errnum, e.error->errnum);
            EXPECT_EQ(v.error->msg, e.error->msg);
        }
        EXPECT_EQ(v.text, e.text);
        EXPECT_EQ(v.text2, e.text2);
        EXPECT_EQ(v.blob, e.blob);
        if (!v.blob.empty()) {
            EXPECT_GE(v.blob.data(), bytes.data());
            EXPECT_LE(v.blob.data() + v.blob.size(), bytes.data() + bytes.size());
        }
        for (size_t n = 0; n < bytes.size(); ++n) {
            codec::Reader cut(std::string_view(bytes).substr(0, n));
            EXPECT_THROW(decodeElementView(cut, memory, &v), codec::DecodeError) << n;
        }
    }
    // With attributes: not read in place, and the reader stands where it stood.
    std::string withAttrs = elementBody();
    codec::Reader r(withAttrs);
    decodeHeader(r);
    const size_t at = r.offset();
    WholeMemory memory;
    ElementView v;
    EXPECT_FALSE(decodeElementView(r, memory, &v));
    EXPECT_EQ(r.offset(), at);
    EXPECT_EQ(decodeElement(r).attrs.size(), 1u);
}

// Decodes one body of the given kind completely; throws DecodeError when it is malformed.
void decodeAll(const std::string& which, std::string_view body) {
    codec::Reader r(body);
    if (which == "classdef") {
        decodeClassDef(r);
        r.expectEnd();
        return;
    }
    if (which == "rows") {
        std::vector<Row> rows;
        decodeRows(body, &rows);
        return;
    }
    Header h = decodeHeader(r);
    switch (h.kind) {
        case Kind::Request:
            decodeRequest(r);
            break;
        case Kind::Element:
            decodeElement(r);
            break;
        case Kind::Event:
            decodeEvent(r);
            break;
        default:
            decodeError(r);
            break;
    }
    r.expectEnd();
}

TEST(Wire, DamagedBodiesAreRefused) {
    struct Case {
        const char* name;
        std::string body;
    };
    Case cases[] = {{"request", requestBody()},
                    {"element", elementBody()},
                    {"event", eventBody()},
                    {"classdef", classDefBody()},
                    {"rows", encodeRows(sampleRows())}};
    std::mt19937 rng(1234);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every shorter prefix is refused.
        for (size_t n = 0; n < c.body.size(); ++n) {
            EXPECT_THROW(decodeAll(c.name, std::string_view(c.body).substr(0, n)),
                         codec::DecodeError)
                << "prefix " << n;
        }
        // Changed bytes either decode or are refused; nothing else happens.
        for (int i = 0; i < 3000; ++i) {
            std::string b = c.body;
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<char>(rng());
            try {
                decodeAll(c.name, b);
            } catch (const codec::DecodeError&) {
            }
        }
    }
}

TEST(Wire, HandleListsRoundTripAndDamagedListsAreRefused) {
    for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(2048)}) {
        std::vector<qz_resource_handle_t> in;
        for (size_t i = 0; i < n; ++i) in.push_back(handle(static_cast<uint8_t>(i)));
        std::vector<qz_resource_handle_t> out = {handle(200)};  // decoding appends
        decodeHandles(encodeHandles(in), &out);
        ASSERT_EQ(out.size(), n + 1);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(std::memcmp(&out[i + 1], &in[i], sizeof(in[i])), 0) << i;
        }
    }
    std::string two = encodeHandles({handle(1), handle(2)});
    std::string nullHandle = two;
    nullHandle[4] = 0;  // the first handle's flag: NULL
    std::string overCount = two;
    overCount[3] = 0x7F;  // a count far beyond what the blob holds
    struct Case {
        const char* name;
        std::string blob;
    };
    Case cases[] = {{"cut short", two.substr(0, two.size() - 1)},
                    {"trailing byte", two + "x"},
                    {"NULL handle", nullHandle},
                    {"count over the blob", overCount},
                    {"empty", ""}};
    for (const auto& c : cases) {
        std::vector<qz_resource_handle_t> out;
        EXPECT_THROW(decodeHandles(c.blob, &out), codec::DecodeError) << c.name;
    }
}

// A Rows blob gives back every row (handle, error, values in order); its handles alone can be
// read without the rest.
TEST(Wire, RowsRoundTripAndTheirHandlesReadAlone) {
    std::vector<Row> in = sampleRows();
    std::string blob = encodeRows(in);
    std::vector<Row> out(1);  // decoding appends
    decodeRows(blob, &out);
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        const Row& r = out[i + 1];
        EXPECT_EQ(std::memcmp(&r.handle, &in[i].handle, sizeof r.handle), 0);
        EXPECT_EQ(r.error.has_value(), in[i].error.has_value());
        ASSERT_EQ(r.attrs.size(), in[i].attrs.size());
        for (size_t j = 0; j < r.attrs.size(); ++j) {
            EXPECT_EQ(r.attrs[j].name, in[i].attrs[j].name);
            EXPECT_EQ(r.attrs[j].value.type(), in[i].attrs[j].value.type());
        }
    }
    EXPECT_STREQ(out[1].attrs[0].value.value().ptr_char, "n1");
    EXPECT_EQ(out[1].attrs[1].value.value().val_uint32, 1u);
    EXPECT_EQ(out[2].error->errnum, 65542);
    EXPECT_EQ(out[2].attrs[0].value.value().val_uint32, 127u);
    std::vector<qz_resource_handle_t> handles;
    decodeRowHandles(blob, &handles);
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_EQ(std::memcmp(&handles[2], &in[2].handle, sizeof handles[2]), 0);
    std::vector<Row> none;
    decodeRows(encodeRows({}), &none);
    EXPECT_TRUE(none.empty());

    // The same rows written one by one, values encoded beforehand or not, make the same blob,
    // also after the writer was released once.
    RowsWriter w;
    w.beginRow(in[2].handle, nullptr, 0);
    w.release();
    for (const Row& r : in) {
        w.beginRow(r.handle, r.error ? &*r.error : nullptr, static_cast<uint32_t>(r.attrs.size()));
        for (size_t j = 0; j < r.attrs.size(); ++j) {
            const Attr& a = r.attrs[j];
            if (j % 2 == 0) {
                codec::Writer v;
                v.value(a.value.type(), a.value.value());
                w.encodedAttr(a.name, a.id, v.buffer());
            } else {
                w.attr(a.name, a.id, a.value.type(), a.value.value());
            }
        }
    }
    EXPECT_EQ(w.rows(), 3u);
    EXPECT_EQ(w.size(), blob.size());
    const RowsWriter::Mark all = w.mark();

    // Rows moved from one writer into another, a few at a time between marks, make the same
    // blob as written there.
    RowsWriter from;
    std::vector<RowsWriter::Mark> ends{from.mark()};
    for (const Row& r : in) {
        from.beginRow(r.handle, r.error ? &*r.error : nullptr,
                      static_cast<uint32_t>(r.attrs.size()));
        for (const Attr& a : r.attrs) from.attr(a.name, a.id, a.value.type(), a.value.value());
        ends.push_back(from.mark());
    }
    EXPECT_EQ(ends.back().rows, all.rows);
    RowsWriter to;
    to.appendRows(from, ends[0], ends[2]);
    to.appendRows(from, ends[2], ends[2]);
    to.appendRows(from, ends[2], ends[3]);
    EXPECT_EQ(to.rows(), 3u);
    EXPECT_EQ(to.release(), blob);
    EXPECT_EQ(w.release(), blob);

    // The handles' bytes of a Rows blob are the same for the same handles whatever the values,
    // and differ for other handles.
    std::vector<Row> other(3);
    for (size_t i = 0; i < 3; ++i) other[i].handle = in[i].handle;
    EXPECT_EQ(rowHandleBytes(encodeRows(other)), rowHandleBytes(blob));
    EXPECT_EQ(rowHandleBytes(blob).size(), 3u * 21);
    other[1].handle.id[3] ^= 1;
    EXPECT_NE(rowHandleBytes(encodeRows(other)), rowHandleBytes(blob));
    std::string cut = blob.substr(0, 30);
    EXPECT_THROW(rowHandleBytes(cut), codec::DecodeError);
}

TEST(Wire, FrameReaderGivesBackEveryFrameHoweverItArrives) {
    // Frames of several sizes (one over the reader's chunk) in one byte stream, written in
    // pieces of each of these sizes.
    std::vector<std::string> bodies;
    for (size_t len : {5, 6, 300, 70000, 5, 200000, 9}) {
        std::string b(len, '\0');
        for (size_t i = 0; i < len; ++i) b[i] = static_cast<char>((i * 7 + len) & 0xFF);
        bodies.push_back(b);
    }
    std::string stream;
    for (const auto& b : bodies) {
        uint32_t n = static_cast<uint32_t>(b.size());
        for (int i = 0; i < 4; ++i) stream.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        stream += b;
    }
    for (size_t piece : {size_t(1), size_t(3), size_t(4096), stream.size()}) {
        SCOPED_TRACE(piece);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread writer([&] {
            for (size_t at = 0; at < stream.size(); at += piece) {
                ASSERT_TRUE(writeFrame(sv[1], std::string_view(stream).substr(at, piece)));
            }
            ::shutdown(sv[1], SHUT_WR);
        });
        FrameReader reader(sv[0]);
        std::string body;
        for (size_t i = 0; i < bodies.size(); ++i) {
            // Copied out and read in place by turns.
            if (i % 2 == 0) {
                ASSERT_TRUE(reader.read(&body, std::chrono::seconds(30))) << i;
                EXPECT_EQ(body, bodies[i]) << i;
            } else {
                std::string_view view;
                ASSERT_TRUE(reader.next(&view, std::chrono::seconds(30))) << i;
                EXPECT_EQ(view, bodies[i]) << i;
            }
        }
        EXPECT_FALSE(reader.ready());
        EXPECT_FALSE(reader.read(&body, std::chrono::seconds(30)));  // end of stream
        writer.join();
        ::close(sv[0]);
        ::close(sv[1]);
    }
    // A frame larger than the buffer a reader keeps, then small ones behind it in the same
    // write: each is read whole, in place.
    {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string big(3 * 1024 * 1024, 'b');
        std::string all =
            frame(Kind::Element, 1, [&](codec::Writer& w) { w.raw(big.data(), big.size()); }) +
            frame(Kind::End, 2, [](codec::Writer& w) { w.u8(7); }) +
            frame(Kind::End, 3, [](codec::Writer& w) { w.u8(8); });
        std::thread writer([&] {
            ASSERT_TRUE(writeFrame(sv[1], all));
            ::shutdown(sv[1], SHUT_WR);
        });
        FrameReader reader(sv[0]);
        std::string_view view;
        ASSERT_TRUE(reader.next(&view, std::chrono::seconds(30)));
        EXPECT_EQ(view.size(), 5 + big.size());
        EXPECT_EQ(view.substr(5), big);
        for (uint8_t last : {7, 8}) {
            ASSERT_TRUE(reader.next(&view, std::chrono::seconds(30)));
            ASSERT_EQ(view.size(), 6u);
            EXPECT_EQ(static_cast<uint8_t>(view[5]), last);
        }
        EXPECT_FALSE(reader.next(&view, std::chrono::seconds(30)));
        writer.join();
        ::close(sv[0]);
        ::close(sv[1]);
    }
    // A length under the minimum or over the maximum is refused, and says so at once.
    for (uint32_t bad : {uint32_t(4), kMaxFrame + 1}) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        char len[4];
        for (int i = 0; i < 4; ++i) len[i] = static_cast<char>((bad >> (8 * i)) & 0xFF);
        ASSERT_TRUE(writeFrame(sv[1], std::string_view(len, 4)));
        FrameReader reader(sv[0]);
        std::string body;
        EXPECT_FALSE(reader.read(&body, std::chrono::seconds(30))) << bad;
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

// Frames appended to a buffer that holds frames already are the frames frame() makes, one after
// the other; a payload that cannot be encoded leaves the buffer as it was.
TEST(Wire, FramesAppendToWhatTheBufferHolds) {
    ErrorInfo e;
    e.errnum = 7;
    e.msg = "seven";
    std::string out = endFrame(1, e);
    const std::string first = out;
    appendFrame(&out, Kind::End, 2, [&](codec::Writer& w) { encodeError(w, e); });
    EXPECT_EQ(out, first + endFrame(2, e));
    EXPECT_THROW(appendFrame(&out, Kind::Element, 3,
                             [](codec::Writer& w) {
                                 w.u32(9);
                                 qz_value_t v{};
                                 w.value(static_cast<qz_data_type_t>(999), v);
                             }),
                 codec::EncodeError);
    EXPECT_EQ(out, first + endFrame(2, e));
}

// takeArrived reads what has come without waiting: nothing yet, then a frame (read after it
// without the socket), then the end of the stream, which the next read that needs more reports.
TEST(Wire, FrameReaderTakesWhatHasArrivedWithoutWaiting) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FrameReader reader(sv[0]);
    EXPECT_FALSE(reader.takeArrived());
    ASSERT_TRUE(writeFrame(sv[1], endFrame(5, 0, "five")));
    ASSERT_TRUE(reader.takeArrived());
    EXPECT_TRUE(reader.ready());
    ::close(sv[1]);  // gone, with nothing more sent
    std::string body;
    ASSERT_TRUE(reader.read(&body, std::chrono::seconds(30)));
    codec::Reader r(body);
    EXPECT_EQ(decodeHeader(r).id, 5u);
    EXPECT_EQ(decodeError(r).msg, "five");
    EXPECT_TRUE(reader.takeArrived());  // the end
    EXPECT_FALSE(reader.read(&body, std::chrono::seconds(30)));
    EXPECT_FALSE(reader.timedOut());
    ::close(sv[0]);
}

}  // namespace
}  // namespace nimba::wbx
