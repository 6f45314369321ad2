// The bounds on accepted connections: TCP and unauthenticated TCP connections, and the
// descriptors that only privileged local peers may take.
#include "admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimba::wbxd {
namespace {

using Verdict = Admission::Verdict;

// Checks which connections Admission lets in as peers come and go. judge() gives the verdict, and
// the tests then report what was kept with add() and what closed with remove(), since later
// verdicts rest on those counts. Descriptor limits are made-up numbers passed to setDescriptors(),
// except in the last test, which measures the running process.
const Admission::Peer kTcpUnauth{true, false, false};
const Admission::Peer kTcpAuth{true, true, false};
const Admission::Peer kLocalUser{false, true, false};
const Admission::Peer kLocalRoot{false, true, true};

// Peers connecting one after another; each one admitted is kept.
TEST(Admission, BoundsPerPeerKindAndTheDescriptorReserve) {
    struct Case {
        const char* name;
        Admission::Limits limits;
        size_t fdLimit, fdBase;
        std::vector<Admission::Peer> peers;
        std::vector<Verdict> expected;
    };
    // Limits are, in order, the TCP bound, the unauthenticated TCP bound and the descriptor
    // reserve. In the second case one authenticated and one unauthenticated peer fill the TCP
    // bound of 2, so the next gets TcpFull although 5 unauthenticated ones would be allowed. In
    // the last, 32 - 10 leaves 22 descriptors, fewer than the 64 kept back, so ordinary peers are
    // refused from the start.
    const Case cases[] = {
        {"unauthenticated TCP bound",
         {8, 2, 4},
         1000,
         10,
         {kTcpUnauth, kTcpUnauth, kTcpUnauth, kTcpAuth, kLocalUser},
         {Verdict::Admit, Verdict::Admit, Verdict::TcpUnauthFull, Verdict::Admit, Verdict::Admit}},
        {"TCP bound counts authenticated ones too",
         {2, 5, 4},
         1000,
         10,
         {kTcpAuth, kTcpUnauth, kTcpUnauth, kTcpAuth, kLocalRoot},
         {Verdict::Admit, Verdict::Admit, Verdict::TcpFull, Verdict::TcpFull, Verdict::Admit}},
        // 20 descriptors, 10 wbxd's own, 4 kept back: six connections for anybody.
        {"the reserve is for root and the daemons",
         {100, 100, 4},
         20,
         10,
         {kTcpUnauth, kLocalUser, kTcpUnauth, kLocalUser, kTcpAuth, kLocalUser, kTcpUnauth,
          kLocalUser, kLocalRoot, kLocalRoot},
         {Verdict::Admit, Verdict::Admit, Verdict::Admit, Verdict::Admit, Verdict::Admit,
          Verdict::Admit, Verdict::NoDescriptors, Verdict::NoDescriptors, Verdict::Admit,
          Verdict::Admit}},
        {"a limit below the reserve leaves only privileged peers",
         {100, 100, 64},
         32,
         10,
         {kTcpAuth, kLocalUser, kLocalRoot},
         {Verdict::NoDescriptors, Verdict::NoDescriptors, Verdict::Admit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Admission a(c.limits);
        a.setDescriptors(c.fdLimit, c.fdBase);
        // Must stop the test on a mismatch, as the loop indexes expected by the position in peers.
        ASSERT_EQ(c.peers.size(), c.expected.size());
        for (size_t i = 0; i < c.peers.size(); ++i) {
            SCOPED_TRACE(i);
            Verdict v = a.judge(c.peers[i]);
            EXPECT_EQ(v, c.expected[i]);
            // Refused peers are not added, so they use up no room for those after them.
            if (v == Verdict::Admit) a.add(c.peers[i]);
        }
    }
}

TEST(Admission, AClosedConnectionMakesRoomAgain) {
    Admission a({3, 1, 4});
    a.setDescriptors(1000, 10);
    ASSERT_EQ(a.judge(kTcpUnauth), Verdict::Admit);
    a.add(kTcpUnauth);
    // The unauthenticated bound of 1 is reached while the TCP bound of 3 still has room.
    EXPECT_EQ(a.judge(kTcpUnauth), Verdict::TcpUnauthFull);
    a.remove(kTcpUnauth);
    // The removal has to lower the total TCP count too, not just the unauthenticated one.
    EXPECT_EQ(a.tcpConnections(), 0u);
    EXPECT_EQ(a.judge(kTcpUnauth), Verdict::Admit);

    Admission fds({100, 100, 2});
    // 13 - 10 - 2 leaves 1, which the local user takes; the authenticated TCP peer is then
    // refused, as both kinds draw on the same descriptors.
    fds.setDescriptors(13, 10);  // one connection for anybody
    ASSERT_EQ(fds.judge(kLocalUser), Verdict::Admit);
    fds.add(kLocalUser);
    EXPECT_EQ(fds.judge(kTcpAuth), Verdict::NoDescriptors);
    fds.remove(kLocalUser);
    EXPECT_EQ(fds.judge(kTcpAuth), Verdict::Admit);
}

TEST(Admission, MeasuresThisProcess) {
    Admission a({});
    a.measureDescriptors();
    EXPECT_GT(a.descriptorLimit(), 3u);
    // Holds only where the test process has descriptors to spare beyond the default reserve.
    EXPECT_EQ(a.judge(kLocalUser), Verdict::Admit);
}

}  // namespace
}  // namespace nimba::wbxd
