// The wire messages: every record survives a round trip, and a damaged body (cut short at any
// length, or with bytes changed) is refused with DecodeError, never read past its end.
#include "wbx/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "qz/values.h"

namespace nimba::wbx {
namespace {

// The const_cast only fits the literal to the union's non-const pointer. It goes through copyOf
// rather than adopt because a string literal must never be handed to an owner that may free it.
OwnedValue str(const char* s) {
    qz_value_t v;
    v.ptr_char = const_cast<char*>(s);
    return OwnedValue::copyOf(QZ_CHAR_PTR, v);
}

// A number has no storage behind it, so it can be adopted as it is.
OwnedValue u32(uint32_t x) {
    qz_value_t v;
    v.val_uint32 = x;
    return OwnedValue::adopt(QZ_UINT32, v);
}

// Starts from a zeroed handle and numbers the id bytes upwards from seed: handle(7) holds 7 to 22.
// Different seeds give different handles, and the same seed rebuilds the expected one for a
// comparison.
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
    // One optional text is set here while rearm is left unset, so that the round trip covers an
    // optional field both present and absent.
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
    // Cuts off the first four bytes of the framed message, so that the body starts at the header,
    // which decodeHeader must read before the request itself.
    return frame(Kind::Request, 9, [&](codec::Writer& w) { encodeRequest(w, q); }).substr(4);
}

// Fills attributes, data, an error with an argument, text and a blob, so that the shortened
// prefixes end inside many different fields.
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

// Encodes straight into a Writer, without frame: this body has no header, and a reader of it must
// start with decodeClassDef.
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
    // The second attribute carries a structured-data description where the first carries a default
    // value, which exercises both of these parts.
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

TEST(Wire, RoundTrips) {
    {
        std::string b = requestBody();
        codec::Reader r(b);
        Header h = decodeHeader(r);
        EXPECT_EQ(h.kind, Kind::Request);
        EXPECT_EQ(h.id, 9u);
        Request q = decodeRequest(r);
        // Catches a decoder that stops early: bytes left unread would mean that encoder and
        // decoder disagree, even if the fields checked below came out right.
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
        // A field that was never set must come back as absent, not as an empty text.
        EXPECT_FALSE(q.rearm.has_value());
        EXPECT_EQ(q.regId, 42u);
        EXPECT_EQ(q.subAction, 5);
    }
    {
        std::string b = elementBody();
        codec::Reader r(b);
        // The header's values are not needed here, but reading it moves the reader on to the start
        // of the element.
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

// Decodes one body of the given kind completely; throws DecodeError when it is malformed.
void decodeAll(const std::string& which, std::string_view body) {
    codec::Reader r(body);
    // A class definition has no header to tell its kind, so it has to be picked by name before
    // decodeHeader runs.
    if (which == "classdef") {
        decodeClassDef(r);
        r.expectEnd();
        return;
    }
    // From here the kind in the body decides, not the name passed in. A changed header byte can
    // therefore send a request's bytes to another decoder, which has to cope with them too.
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
        // None of the bodies built above has another kind, so only a changed header can lead here.
        default:
            decodeError(r);
            break;
    }
    // Bytes left over after a complete message count as damage too.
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
                    {"classdef", classDefBody()}};
    // The fixed seed makes a failure repeatable. The cases share one generator, so a case added
    // ahead of others changes the damage those get.
    std::mt19937 rng(1234);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every shorter prefix is refused.
        for (size_t n = 0; n < c.body.size(); ++n) {
            // The loop starts with the empty body and stops one byte short of the full one, which
            // is valid and would not throw.
            EXPECT_THROW(decodeAll(c.name, std::string_view(c.body).substr(0, n)),
                         codec::DecodeError)
                << "prefix " << n;
        }
        // Changed bytes either decode or are refused; nothing else happens.
        for (int i = 0; i < 3000; ++i) {
            std::string b = c.body;
            // Gives 1 to 4 changes: a remainder of 3 makes 4. A position may be drawn twice or a
            // byte replaced by its own value, so a copy can even end up unchanged; this is why no
            // exception is demanded below.
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<char>(rng());
            // Only DecodeError is swallowed. Another exception, such as a failed allocation for an
            // absurd count, leaves the loop and fails the test.
            try {
                decodeAll(c.name, b);
            } catch (const codec::DecodeError&) {
            }
        }
    }
}

}  // namespace
}  // namespace nimba::wbx
