/*
 * Runs CKvSocket against real loopback sockets and checks descriptor ownership, connection set-up,
 * transfers, options, name lookup and the activity and rate accounting. Tests that need a live
 * connection build a ConnectedPair, act on one end and look at the other through raw socket calls.
 * ProbeSocket opens the time stamps and the counter base, so a test can move a stamp into the past
 * instead of sleeping. Send and Receive answer with a byte count or -1, while set-up calls and
 * setters answer 1 or 0. Descriptors that a CKvSocket has given up go to an Fd, which closes them
 * when the test ends.
 */
#include "kvnetlib/kvsocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "kvnetlib/platform/platform.h"
#include "support/loopback.h"

namespace {

using kvtest::Fd;
using kvtest::LoopbackListener;

// Reaches the measuring state the class keeps to itself.
class ProbeSocket : public CKvSocket {
public:
    using CKvSocket::CKvSocket;
    using CKvSocket::m_LastActiveTime;
    using CKvSocket::m_LastStatTime;
    using CKvSocket::m_StatBase;
};

// F_GETFD changes nothing and fails for a number that names no open descriptor. The answer holds
// only for this moment: the kernel hands out the lowest free number, so a descriptor opened in
// between could make a closed one look open again.
bool IsOpenDescriptor(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A connected pair: `client` is the object under test, `peer` the raw accepted end.
struct ConnectedPair {
    // The listener is declared first because the constructor needs its port, and members are
    // destroyed in reverse order, so it outlives both ends of the connection.
    LoopbackListener listener;
    ProbeSocket client;
    Fd peer;

    // EXPECT is used because gtest's ASSERT macros return from the function and cannot stand in a
    // constructor. A failed step is therefore recorded and the test body still runs.
    ConnectedPair() {
        EXPECT_TRUE(listener.Ok());
        // One thread can connect and then accept, because the kernel completes the handshake for a
        // listening socket and keeps the connection in its backlog.
        EXPECT_EQ(1, client.Connect("127.0.0.1", listener.Port()));
        peer = listener.Accept();
        EXPECT_TRUE(peer.Valid());
    }
};

TEST(KvSocketHandle, CloseWithoutSocketSucceedsAndShutdownFails) {
    CKvSocket socket;
    EXPECT_EQ(0, socket.IsSocketOpen());
    EXPECT_EQ(1, socket.CloseSocket());
    EXPECT_EQ(0, socket.ShutdownSocket(2));
    EXPECT_EQ(-1, socket.Send(reinterpret_cast<unsigned char*>(const_cast<char*>("x")), 1));
    unsigned char byte;
    EXPECT_EQ(-1, socket.Receive(&byte, 1));
}

TEST(KvSocketHandle, DestructorClosesButDetachHandsTheDescriptorOver) {
    // Kept outside the scope so the number survives the object. The check must follow the scope
    // directly, before anything else opens a descriptor and gets the same number.
    int closedFd;
    {
        CKvSocket socket;
        ASSERT_EQ(1, socket.OpenSocket());
        closedFd = socket.GetSocket();
    }
    EXPECT_FALSE(IsOpenDescriptor(closedFd));

    int keptFd;
    {
        CKvSocket socket;
        ASSERT_EQ(1, socket.OpenSocket());
        keptFd = socket.Detach();
        EXPECT_EQ(INVALID_SOCKET, socket.GetSocket());
    }
    EXPECT_TRUE(IsOpenDescriptor(keptFd));
    // After Detach the CKvSocket destructor no longer closes this descriptor, so the Fd has to, or
    // it would leak.
    Fd cleanup(keptFd);
}

TEST(KvSocketHandle, AttachReturnsThePreviousHandleUnclosedAndCopiesShareIt) {
    CKvSocket first;
    ASSERT_EQ(1, first.OpenSocket());
    const int firstFd = first.GetSocket();
    CKvSocket second;
    ASSERT_EQ(1, second.OpenSocket());
    const int secondFd = second.GetSocket();
    // The inner Detach runs first, so `first` has let go before `second` takes the handle and
    // there is one owner at a time. The return value is the only way to the handle that was
    // replaced, and the caller must close it.
    EXPECT_EQ(secondFd, second.AttchSocket(first.Detach()));
    EXPECT_TRUE(IsOpenDescriptor(secondFd));  // replaced, not closed
    Fd cleanup(secondFd);
    EXPECT_EQ(firstFd, second.GetSocket());

    CKvSocket original;
    ASSERT_EQ(1, original.OpenSocket());
    CKvSocket copy(original);
    EXPECT_EQ(original.GetSocket(), copy.GetSocket());
    // The copy holds the same number, not a duplicate descriptor. Without this Detach both
    // destructors would close it, and the second close could hit a descriptor opened since.
    copy.Detach();
    EXPECT_TRUE(IsOpenDescriptor(original.GetSocket()));
}

TEST(KvSocketHandle, DescriptorsAreCloseOnExec) {
    CKvSocket socket;
    ASSERT_EQ(1, socket.OpenSocket());
    EXPECT_TRUE(fcntl(socket.GetSocket(), F_GETFD) & FD_CLOEXEC);
}

TEST(KvSocketConnection, BindListenAcceptConnectAndAddresses) {
    CKvSocket server;
    ASSERT_EQ(1, server.OpenSocket());
    server.SetReuseAddr(1);
    // Port 0 lets the kernel choose a free port, which is why GetSockName has to be asked for the
    // real one before a client can connect.
    ASSERT_EQ(1, server.Bind(0));
    ASSERT_EQ(1, server.Listen(4));
    std::string localIp;
    unsigned int serverPort = 0;
    ASSERT_EQ(1, server.GetSockName(localIp, &serverPort));
    EXPECT_EQ("0.0.0.0", localIp);
    ASSERT_NE(0u, serverPort);

    CKvSocket client;
    ASSERT_EQ(1, client.Connect("127.0.0.1", static_cast<int>(serverPort)));
    CKvSocket accepted;
    EXPECT_EQ(1, server.Accept(&accepted));
    // The 1 returned by Accept does not prove that a connection was taken: it is also returned for
    // a listener without a socket. The state of the accepted object is what tells.
    ASSERT_EQ(1, accepted.IsSocketOpen());

    std::string peerIp;
    unsigned int peerPort = 0;
    ASSERT_EQ(1, accepted.GetPeerName(peerIp, &peerPort));
    std::string clientIp;
    unsigned int clientPort = 0;
    ASSERT_EQ(1, client.GetSockName(clientIp, &clientPort));
    EXPECT_EQ("127.0.0.1", peerIp);
    // The port the client was given locally must be the one the server sees as its peer, which
    // ties the two objects to the same connection.
    EXPECT_EQ(clientPort, peerPort);
    ASSERT_EQ(1, client.GetPeerName(peerIp, nullptr));
    EXPECT_EQ("127.0.0.1", peerIp);

    sockaddr_storage raw;
    int rawLength = 0;
    EXPECT_EQ(1, client.GetPeerName(reinterpret_cast<sockaddr*>(&raw), &rawLength));
    // 16 is the size of an IPv4 sockaddr_in: 2 bytes family, 2 port, 4 address and 8 padding. The
    // length went in as 0, so the call uses it as output only and the caller must supply a large
    // enough buffer.
    EXPECT_EQ(16, rawLength);
}

TEST(KvSocketConnection, AddressQueriesFailWithoutAPeerAndLeaveOutputsAlone) {
    CKvSocket socket;
    ASSERT_EQ(1, socket.OpenSocket());
    std::string ip = "untouched";
    unsigned int port = 77;
    // An open but unconnected socket has no peer to report. The preset values show that a failed
    // query writes neither output, so callers may keep defaults in them.
    EXPECT_EQ(0, socket.GetPeerName(ip, &port));
    EXPECT_EQ("untouched", ip);
    EXPECT_EQ(77u, port);
}

TEST(KvSocketConnection, ConnectByHostNameAndRefusals) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    CKvSocket byName;
    EXPECT_EQ(1, byName.Connect("localhost", listener.Port()));
    EXPECT_TRUE(listener.Accept().Valid());

    // The all-ones address is "no address" to the conversion: Connect refuses it, keeping
    // the socket it created.
    CKvSocket broadcast;
    EXPECT_EQ(0, broadcast.Connect("255.255.255.255", listener.Port()));
    EXPECT_EQ(1, broadcast.IsSocketOpen());

    CKvSocket unresolvable;
    EXPECT_EQ(0, unresolvable.Connect("", listener.Port()));
    EXPECT_EQ(1, unresolvable.IsSocketOpen());

    CKvSocket refused;
    kvtest::ReservedPort closed;
    ASSERT_TRUE(closed.Ok());
    EXPECT_EQ(0, refused.Connect("127.0.0.1", closed.Port()));
}

TEST(KvSocketConnection, NonBlockingConnectIsPendingAndStartsTheInactivityClock) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    ProbeSocket socket;
    ASSERT_EQ(1, socket.OpenSocket());
    ASSERT_EQ(1, socket.SetSocketBlock(0));
    // Puts the last activity 100 s back. The difference can only be within 1000 ms afterwards if
    // Connect itself renewed the stamp.
    socket.m_LastActiveTime = kvplat::TickCount() - 100000;
    // On a non-blocking socket the handshake may still be under way when Connect returns, so 1
    // means started or done and does not promise an established connection.
    EXPECT_EQ(1, socket.Connect("127.0.0.1", listener.Port()));
    EXPECT_LE(kvplat::TickCount() - socket.m_LastActiveTime, 1000u);
}

TEST(KvSocketConnection, AcceptOnClosedListenerReportsOneAndLeavesClientWithoutSocket) {
    CKvSocket listener;
    CKvSocket client;
    ASSERT_EQ(1, client.OpenSocket());
    const int previous = client.GetSocket();
    // The failed accept is stored in the client like a good one: the old handle is overwritten
    // with INVALID_SOCKET and 1 is returned. A caller that passes an object with an open socket
    // must save that handle first, as done here.
    EXPECT_EQ(1, listener.Accept(&client));
    EXPECT_EQ(INVALID_SOCKET, client.GetSocket());
    Fd cleanup(previous);  // replaced without being closed
    EXPECT_TRUE(IsOpenDescriptor(previous));
    EXPECT_EQ(INVALID_SOCKET, listener.Accept());
}

// Another thread's CloseSocket is how a blocked Accept or Receive is ended (the TCP provider
// ends its accept thread so), whatever the socket's time-outs.
TEST(KvSocketConnection, CloseFromAnotherThreadEndsABlockedAcceptOrReceive) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "a close while another thread waits on the descriptor is always a race here";
#endif
    CKvSocket listener;
    ASSERT_EQ(1, listener.OpenSocket());
    ASSERT_EQ(1, listener.Listen(4));
    int accepted = 0;
    EXPECT_GE(kvtest::MsUntilEndedByClose(
                  listener.GetSocket(), [&] { listener.CloseSocket(); },
                  [&] { accepted = listener.Accept(); }),
              0);
    EXPECT_EQ(INVALID_SOCKET, accepted);

    ConnectedPair pair;
    // Starts above 0, so the check below can only pass if Receive really came back and stored its
    // result.
    int received = 1;
    EXPECT_GE(kvtest::MsUntilEndedByClose(
                  pair.client.GetSocket(), [&] { pair.client.CloseSocket(); },
                  [&] {
                      unsigned char in[16];
                      received = pair.client.Receive(in, sizeof(in));
                  }),
              0);
    // Either 0 or -1 is accepted, because how the interrupted read ends is left open; what matters
    // is that no bytes are reported or counted.
    EXPECT_LE(received, 0);
    EXPECT_EQ(0, pair.client.GetNetStat().m_RecvBytes);
}

TEST(KvSocketTransfer, SendAndReceiveCountBytesAndActivity) {
    ConnectedPair pair;
    // Cleared so that any value other than 0 afterwards must have been written by Send; the same
    // is done before Receive.
    pair.client.m_LastActiveTime = 0;
    unsigned char out[5] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(5, pair.client.Send(out, 5));
    EXPECT_EQ(5, pair.client.GetNetStat().m_SendBytes);
    EXPECT_NE(0u, pair.client.m_LastActiveTime);

    char echoed[5];
    ASSERT_TRUE(kvtest::RecvExact(pair.peer.Get(), echoed, 5));
    ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), "abc"));
    unsigned char in[16];
    pair.client.m_LastActiveTime = 0;
    // Receive returns what has arrived, 3 bytes, without waiting to fill the 16 it was offered.
    EXPECT_EQ(3, pair.client.Receive(in, sizeof(in)));
    EXPECT_EQ(3, pair.client.GetNetStat().m_RecvBytes);
    EXPECT_NE(0u, pair.client.m_LastActiveTime);
}

TEST(KvSocketTransfer, PeerCloseAndFailedSendChangeNoCountersAndRaiseNoSignal) {
    ConnectedPair pair;
    pair.peer.Reset();
    pair.client.m_LastActiveTime = 1234;
    unsigned char in[16];
    // An orderly close by the peer reads as 0 rather than -1, and it must not count as activity,
    // or a dead connection would look alive to IsOnline.
    EXPECT_EQ(0, pair.client.Receive(in, sizeof(in)));
    EXPECT_EQ(0, pair.client.GetNetStat().m_RecvBytes);
    EXPECT_EQ(1234u, pair.client.m_LastActiveTime);

    // The first send may still be taken; the reset it provokes fails a later one, which
    // must come back as -1 rather than a signal that ends the process.
    unsigned char out[64] = {0};
    int result = 0;
    // Up to 100 tries with 5 ms between them give the reset about half a second to arrive. The
    // stamp and the byte count are taken afresh in each round, because a send that succeeds
    // changes both.
    for (int i = 0; i < 100 && result >= 0; ++i) {
        pair.client.m_LastActiveTime = 1234;
        const int64_t before = pair.client.GetNetStat().m_SendBytes;
        result = pair.client.Send(out, sizeof(out));
        if (result < 0) {
            EXPECT_EQ(before, pair.client.GetNetStat().m_SendBytes);
            EXPECT_EQ(1234u, pair.client.m_LastActiveTime);
        } else {
            kvplat::SleepMs(5);
        }
    }
    EXPECT_EQ(-1, result);
}

TEST(KvSocketTransfer, NonBlockingReceiveWithoutDataFailsWithWouldBlock) {
    ConnectedPair pair;
    ASSERT_EQ(1, pair.client.SetSocketBlock(0));
    unsigned char in[4];
    EXPECT_EQ(-1, pair.client.Receive(in, sizeof(in)));
    EXPECT_TRUE(kvplat::IsWouldBlock(kvplat::LastError()));
    // Back to blocking mode so the next Receive waits for the byte; otherwise it could run before
    // the byte arrives and fail again.
    ASSERT_EQ(1, pair.client.SetSocketBlock(1));
    ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), "z"));
    EXPECT_EQ(1, pair.client.Receive(in, sizeof(in)));
}

// One on/off option with its setter and getter as member pointers, so a single loop can test them
// all. The name appears in the failure trace.
struct FlagOption {
    const char* name;
    int (CKvSocket::*set)(int);
    int (CKvSocket::*get)();
};

TEST(KvSocketOptions, FlagOptionsReadBackWhatWasSet) {
    const FlagOption options[] = {
        {"reuseaddr", &CKvSocket::SetReuseAddr, &CKvSocket::GetReuseAddr},
        {"keepalive", &CKvSocket::SetKeepAlive, &CKvSocket::GetKeepAlive},
    };
    CKvSocket socket;
    ASSERT_EQ(1, socket.OpenSocket());
    for (const FlagOption& option : options) {
        SCOPED_TRACE(option.name);
        EXPECT_EQ(1, (socket.*option.set)(1));
        EXPECT_EQ(1, (socket.*option.get)());
        EXPECT_EQ(1, (socket.*option.set)(0));
        EXPECT_EQ(0, (socket.*option.get)());
    }
    EXPECT_EQ(1, socket.SetSendBufSize(65536));
    // At least, not equal: Linux doubles the requested size for its own bookkeeping and reports
    // the doubled value, so 65536 may read back as 131072.
    EXPECT_GE(socket.GetSendBufSize(), 65536);
    EXPECT_EQ(1, socket.SetReceiveBufSize(65536));
    EXPECT_GE(socket.GetReceiveBufSize(), 65536);
}

TEST(KvSocketOptions, LingerTimeKeepsLowSixteenBitsAndOnOffKeepsTheTime) {
    CKvSocket socket;
    ASSERT_EQ(1, socket.OpenSocket());
    EXPECT_EQ(1, socket.SetLingerSeconds(70000));
    // 70000 does not fit into 16 bits: 70000 - 65536 = 4464. Setting a time also switches
    // lingering on, without a separate call.
    EXPECT_EQ(4464, socket.GetLingerSeconds());
    EXPECT_EQ(1, socket.GetLingerOnOff());

    EXPECT_EQ(1, socket.SetLingerOnOff(0));
    EXPECT_EQ(0, socket.GetLingerOnOff());
    EXPECT_EQ(4464, socket.GetLingerSeconds());
    EXPECT_EQ(1, socket.SetLingerOnOff(1));
    EXPECT_EQ(1, socket.GetLingerOnOff());
    EXPECT_EQ(4464, socket.GetLingerSeconds());

    // A negative time is not stored as a large 16-bit value; it switches lingering off.
    EXPECT_EQ(1, socket.SetLingerSeconds(-5));
    EXPECT_EQ(0, socket.GetLingerOnOff());
}

TEST(KvSocketOptions, QueriesOnAClosedHandleReturnZeroAndSettersFail) {
    CKvSocket socket;
    ASSERT_EQ(1, socket.OpenSocket());
    ASSERT_EQ(1, socket.SetReuseAddr(1));
    // Moves the descriptor to an Fd and closes it there, because CloseSocket on the object itself
    // would also clear its handle and the stale number would be lost.
    Fd closer(socket.Detach());
    const int stale = closer.Get();
    closer.Reset();
    socket.AttchSocket(stale);  // a handle that no longer names a descriptor
    EXPECT_EQ(0, socket.GetReuseAddr());
    EXPECT_EQ(0, socket.GetLingerSeconds());
    EXPECT_EQ(0, socket.SetKeepAlive(1));
    EXPECT_EQ(0, socket.SetSocketBlock(0));
    EXPECT_EQ(0, socket.Bind(0));
    EXPECT_EQ(0, socket.Listen(1));
    // Drops the stale number before the destructor runs, which would otherwise close whatever
    // descriptor has received that number meanwhile.
    socket.Detach();
}

TEST(KvSocketNames, GetIPbyNameKeepsAddressTextAndResolvesNames) {
    struct Case {
        const char* name;
        int result;
        const char* ip;
    };
    // The preset text "unchanged" shows that a failed lookup leaves the output alone. The all-ones
    // text equals the error value of the classic address conversion, so it cannot be told from a
    // failure there and needs the resolver.
    const Case cases[] = {
        {"127.0.0.1", 1, "127.0.0.1"},
        {"127.1", 1, "127.1"},  // accepted as an address, so returned as given
        {"localhost", 1, "127.0.0.1"},
        {"255.255.255.255", 1, "255.255.255.255"},  // through the resolver
        {"", 0, "unchanged"},
    };
    CKvSocket socket;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        std::string ip = "unchanged";
        EXPECT_EQ(c.result, socket.GetIPbyName(name, ip));
        EXPECT_EQ(c.ip, ip);
    }
}

TEST(KvSocketAccounting, IsOnlineFollowsTheInactivityTimeOut) {
    ProbeSocket socket;
    socket.m_LastActiveTime = kvplat::TickCount() - 5000;
    EXPECT_EQ(1, socket.IsOnline());  // 0 means never
    // With a limit of 1000 ms, 5000 ms of silence is offline. The later values 800 and 1200 lie
    // 200 ms to either side of the limit, leaving room for a slow test run.
    socket.GetNetOption().m_OfflineTimeOut = 1000;
    EXPECT_EQ(0, socket.IsOnline());
    socket.m_LastActiveTime = kvplat::TickCount() - 800;
    EXPECT_EQ(1, socket.IsOnline());
    socket.m_LastActiveTime = kvplat::TickCount() - 1200;
    EXPECT_EQ(0, socket.IsOnline());
}

TEST(KvSocketAccounting, ReceiveBandwidthCutsReadsToTheWindowBudget) {
    ProbeSocket socket;
    int size = 4096;
    EXPECT_EQ(0, socket.IsBandWidthRecvFull(size));  // no limit
    EXPECT_EQ(4096, size);

    socket.StartStat();
    socket.GetNetOption().m_RecvBandWidth = 10000;
    // Must follow StartStat, which opens the window, and ages it to 500 ms. At 10000 bytes a
    // second that allows 5000 bytes; 3000 are used, so about 2000 remain of the 4096 asked for.
    // The upper bound of 2200 covers 20 ms of delay.
    socket.m_LastStatTime = kvplat::TickCount() - 500;
    socket.GetNetStat().m_RecvBytes = 3000;
    size = 4096;
    EXPECT_EQ(0, socket.IsBandWidthRecvFull(size));
    EXPECT_GE(size, 2000);
    EXPECT_LE(size, 2200);  // the window is a few ms older by now

    // Now the whole allowance of 5000 is used, so the size is cut to 0. The call also takes at
    // least a millisecond, which keeps a caller that retries from spinning.
    socket.GetNetStat().m_RecvBytes = 5000;
    size = 4096;
    const long long before = kvtest::NowMs();
    EXPECT_EQ(1, socket.IsBandWidthRecvFull(size));
    EXPECT_EQ(0, size);
    EXPECT_GE(kvtest::NowMs() - before, 1);

    size = 777;
    // Sending has a limit of its own, which is not set here, so a spent receive allowance leaves
    // the size alone.
    EXPECT_EQ(0, socket.IsBandWidthSendFull(size));
    EXPECT_EQ(777, size);
}

TEST(KvSocketAccounting, StatWindowComputesRatesFromCountedBytes) {
    ConnectedPair pair;
    pair.client.StartStat();
    unsigned char out[1000] = {0};
    ASSERT_EQ(1000, pair.client.Send(out, sizeof(out)));
    pair.client.UpdateStat();  // within 200 ms: no effect
    EXPECT_EQ(0, pair.client.GetNetStat().m_SendSpeed);

    pair.client.m_LastStatTime = kvplat::TickCount() - 500;
    pair.client.UpdateStat();
    // 1000 bytes in 500 ms make 2000 a second. Any delay lengthens the window and lowers the rate;
    // 1900 still allows a window of about 526 ms.
    EXPECT_GE(pair.client.GetNetStat().m_SendSpeed, 1900);
    EXPECT_LE(pair.client.GetNetStat().m_SendSpeed, 2000);
    // The update makes the current count the base of the next window, so the following rate covers
    // new bytes only.
    EXPECT_EQ(1000, pair.client.m_StatBase.m_SendBytes);

    pair.client.StopStat();
    EXPECT_EQ(0, pair.client.GetNetStat().m_SendBytes);
    EXPECT_EQ(0, pair.client.m_StatBase.m_SendBytes);
}

}  // namespace
