// The host-name helpers against scripted look-ups: this test program defines the platform's
// look-up calls itself, so each case says what every look-up answers and counts the calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <string>

#include "cu/cu.h"
#include "host_names.h"

using namespace NIMBA_COMMON;

namespace {

// Tests the host-name functions without a real name service. The two look-up functions defined
// here answer from one global script, and each case resets it, fills in its answers, calls the
// function under test and compares the return code, the text and the number of look-ups. Replies
// are built in shared static storage, so one is overwritten by the next. A successful result is a
// single block that the test releases with free; on failure the caller's pointer must stay as it
// was.
enum class Answer { Entry, NoEntry, NoAddress, Error };

// A case that reaches a forward look-up must fill forward first: it starts out empty, and the
// look-up reads its front element unconditionally.
struct Script {
    std::deque<Answer> forward;  // one per call; the last one repeats
    std::string officialName = "mgmt.cluster";
    Answer reverse = Answer::Entry;
    std::string reverseName = "localhost";
    int forwardCalls = 0;
    int reverseCalls = 0;
    std::string lastForwardName;
};
Script script;

hostent entry;
char* noAliases[] = {nullptr};
in_addr loopback;
char* addresses[] = {reinterpret_cast<char*>(&loopback), nullptr};
char* noAddresses[] = {nullptr};

// Separates the ways a look-up can come to nothing: Error returns a failure code, NoEntry returns
// success with a null entry, and NoAddress returns an entry whose address list is empty.
int answer(Answer a, const std::string& name, hostent** out) {
    *out = nullptr;
    switch (a) {
        case Answer::Error:
            return CU_EINTERNAL;
        case Answer::NoEntry:
            return 0;
        case Answer::Entry:
        case Answer::NoAddress:
            // The name is not copied. It points into the script's string and is valid until the
            // script is next reset or changed.
            entry.h_name = const_cast<char*>(name.c_str());
            entry.h_aliases = noAliases;
            entry.h_addrtype = AF_INET;
            entry.h_length = 4;
            // Look-up results carry addresses in network byte order, so the bytes in memory are 7f
            // 00 00 01 on any machine.
            loopback.s_addr = htonl(INADDR_LOOPBACK);
            entry.h_addr_list = a == Answer::Entry ? addresses : noAddresses;
            *out = &entry;
            return 0;
    }
    return CU_EINTERNAL;
}

}  // namespace

// Stands outside the unnamed namespace and has C linkage, so that the helpers' calls to this name
// are linked to it.
extern "C" int cu_gethostbyname_1(const char* name, struct hostent** out) {
    ++script.forwardCalls;
    script.lastForwardName = name;
    Answer a = script.forward.front();
    // The last answer is kept for further calls: a list with just NoEntry serves all ten look-ups
    // of the "ghost" case.
    if (script.forward.size() > 1) script.forward.pop_front();
    return answer(a, script.officialName, out);
}

extern "C" int cu_gethostbyaddr_1(const void* addr, int len, int type, struct hostent** out) {
    ++script.reverseCalls;
    // Failures here point at the caller: it must ask about a 4-byte IPv4 address, and in these
    // cases that address is the loopback one.
    EXPECT_EQ(4, len);
    EXPECT_EQ(AF_INET, type);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), static_cast<const in_addr*>(addr)->s_addr);
    return answer(script.reverse, script.reverseName, out);
}

namespace {

// The single string of a result, after checking the block's layout.
std::string textOf(qz_array* result) {
    EXPECT_EQ(1u, result->element_count);
    // The text lies in the same block as the array, at a fixed offset, which is why one free of
    // the result releases both.
    EXPECT_EQ(reinterpret_cast<char*>(result) + HOSTNAME_TEXT_OFFSET, result->elements[0].ptr_char);
    return result->elements[0].ptr_char;
}

// A made-up address that is only compared and never dereferenced. Being non-null, it tells a
// pointer left alone from one set to null.
qz_array* const kUntouched = reinterpret_cast<qz_array*>(0x1234);

TEST(HostNamesLookup, ConnectivityNames) {
    // Longer than the 100 characters a result may hold, to show where the name is cut.
    const std::string longName(150, 'n');
    struct Case {
        const char* what;
        const char* target;
        uint64_t flags;
        std::deque<Answer> forward;
        Answer reverse;
        std::string reverseName;
        int rc;
        std::string text;
        int forwardCalls;
        int reverseCalls;
    };
    // Only the lowest flag bit has an effect: 14 is 8+4+2 and still gives the address, 15 includes
    // 1 and gives the name, and 16 is refused with 1. A name is looked up at most ten times,
    // stopping at the first usable entry. After ten misses the last answer decides: an error gives
    // 2, a missing entry or address gives 3. A failed reverse look-up is no error and yields an
    // empty text, while an address that cannot be connected gives 5.
    const Case cases[] = {
        {"dotted target needs no look-up",
         "127.0.0.1",
         0,
         {Answer::Error},
         Answer::Entry,
         "",
         0,
         "127.0.0.1",
         0,
         0},
        {"flags above 15", "127.0.0.1", 16, {Answer::Entry}, Answer::Entry, "", 1, "", 0, 0},
        {"flags 14 have no effect",
         "127.0.0.1",
         14,
         {Answer::Entry},
         Answer::Entry,
         "",
         0,
         "127.0.0.1",
         0,
         0},
        {"name found at once",
         "node1",
         0,
         {Answer::Entry},
         Answer::Entry,
         "",
         0,
         "127.0.0.1",
         1,
         0},
        {"name found on the fourth look-up",
         "node1",
         0,
         {Answer::NoEntry, Answer::Error, Answer::NoEntry, Answer::Entry},
         Answer::Entry,
         "",
         0,
         "127.0.0.1",
         4,
         0},
        {"no host after 10 look-ups",
         "ghost",
         0,
         {Answer::NoEntry},
         Answer::Entry,
         "",
         3,
         "",
         10,
         0},
        {"last look-up failed",
         "ghost",
         0,
         {Answer::NoEntry, Answer::NoEntry, Answer::NoEntry, Answer::NoEntry, Answer::NoEntry,
          Answer::NoEntry, Answer::NoEntry, Answer::NoEntry, Answer::NoEntry, Answer::Error},
         Answer::Entry,
         "",
         2,
         "",
         10,
         0},
        {"errors, then no entry last",
         "ghost",
         0,
         {Answer::Error, Answer::Error, Answer::Error, Answer::Error, Answer::Error, Answer::Error,
          Answer::Error, Answer::Error, Answer::Error, Answer::NoEntry},
         Answer::Entry,
         "",
         3,
         "",
         10,
         0},
        {"entries without an address are no host",
         "ghost",
         0,
         {Answer::NoAddress},
         Answer::Entry,
         "",
         3,
         "",
         10,
         0},
        {"host name of the local address",
         "127.0.0.1",
         1,
         {Answer::Entry},
         Answer::Entry,
         "localhost",
         0,
         "localhost",
         0,
         1},
        {"flags 15 as flag 1",
         "node1",
         15,
         {Answer::Entry},
         Answer::Entry,
         "lo.cluster",
         0,
         "lo.cluster",
         1,
         1},
        {"reverse name cut to 100 characters",
         "127.0.0.1",
         1,
         {Answer::Entry},
         Answer::Entry,
         longName,
         0,
         longName.substr(0, 100),
         0,
         1},
        {"no reverse name is an empty text",
         "127.0.0.1",
         1,
         {Answer::Entry},
         Answer::NoEntry,
         "",
         0,
         "",
         0,
         1},
        {"failed reverse look-up is an empty text",
         "127.0.0.1",
         1,
         {Answer::Entry},
         Answer::Error,
         "",
         0,
         "",
         0,
         1},
        {"broadcast address cannot be connected",
         "255.255.255.255",
         0,
         {Answer::Entry},
         Answer::Entry,
         "",
         5,
         "",
         0,
         0},
        {"NULL target", nullptr, 0, {Answer::Entry}, Answer::Entry, "", 3, "", 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh script sets both call counters back to zero; otherwise the counts of earlier
        // cases would add up.
        script = Script{};
        script.forward = c.forward;
        script.reverse = c.reverse;
        script.reverseName = c.reverseName;
        qz_array* out = kUntouched;
        // Must stop the test on a mismatch: if the call failed where success was expected, textOf
        // would dereference the made-up address.
        ASSERT_EQ(c.rc, fetchConnectivityNames(c.target, &out, c.flags)) << c.what;
        EXPECT_EQ(c.forwardCalls, script.forwardCalls) << c.what;
        EXPECT_EQ(c.reverseCalls, script.reverseCalls) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(c.text, textOf(out)) << c.what;
            free(out);
        } else {
            EXPECT_EQ(kUntouched, out) << c.what;
        }
    }
    // A null result pointer is refused with 1, the code also used for flags out of range.
    EXPECT_EQ(1, fetchConnectivityNames("127.0.0.1", nullptr, 0));
}

TEST(HostNamesLookup, LocalHostPrimaryHostnames) {
    // The call may fill 100 bytes without a terminator if the name is cut; the zeroed extra byte
    // then ends the string.
    char local[101] = {0};
    ASSERT_EQ(0, gethostname(local, 100));
    const std::string longName(150, 'm');
    struct Case {
        const char* what;
        uint64_t flags;
        Answer forward;
        std::string official;
        int rc;
        std::string text;
        int forwardCalls;
    };
    // Flag bit 2 gives 666 before any look-up, also within 7, which is 4+2+1. Otherwise there is
    // exactly one look-up and no retry. A missing entry and a failed look-up both give 2 here,
    // whereas fetchConnectivityNames tells them apart.
    const Case cases[] = {
        {"official name", 0, Answer::Entry, "mgmt.cluster", 0, "mgmt.cluster", 1},
        {"flag 1 changes nothing", 1, Answer::Entry, "mgmt.cluster", 0, "mgmt.cluster", 1},
        {"flag 2 does nothing", 2, Answer::Entry, "mgmt.cluster", 666, "", 0},
        {"flag 2 among others", 7, Answer::Entry, "mgmt.cluster", 666, "", 0},
        {"name cut to 100 characters", 0, Answer::Entry, longName, 0, longName.substr(0, 100), 1},
        {"look-up error", 0, Answer::Error, "", 2, "", 1},
        {"local name without an entry", 0, Answer::NoEntry, "", 2, "", 1},
    };
    for (const Case& c : cases) {
        script = Script{};
        script.forward = {c.forward};
        script.officialName = c.official;
        qz_array* out = kUntouched;
        ASSERT_EQ(c.rc, fetchLocalHostPrimaryHostnames(&out, c.flags)) << c.what;
        EXPECT_EQ(c.forwardCalls, script.forwardCalls) << c.what;
        // Without a look-up the recorded name is still empty, so it can be compared with the
        // machine's own name only if a call was made.
        if (c.forwardCalls > 0) {
            EXPECT_EQ(local, script.lastForwardName) << c.what;
        }
        if (c.rc == 0) {
            EXPECT_EQ(c.text, textOf(out)) << c.what;
            free(out);
        } else {
            EXPECT_EQ(kUntouched, out) << c.what;
        }
    }
}

}  // namespace
