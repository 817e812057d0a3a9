/*
 * Exercises the address, polling and socket calls of the kvplat layer, the latter two on real
 * descriptors and loopback connections. The address tests run mostly from tables of input text and
 * expected result, where a null expectation means that the text must be refused. Where a call is
 * meant to block, a second thread supplies the event or drains the data that lets it finish. Error
 * codes are read through LastError straight after the failing call, before another call can
 * replace them.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <thread>

#include "kvnetlib/platform/platform.h"
#include "support/loopback.h"

namespace {

using kvtest::Fd;
using kvtest::LoopbackListener;

TEST(PlatformAddresses, InetAddrFollowsDottedTextRules) {
    struct Case {
        const char* text;
        const char* dotted;  // null: not an address
    };
    // In the short forms the last number fills all the bytes that are left: in "127.1" the 1
    // covers three bytes and gives 127.0.0.1. A part may also be hexadecimal, so 0x7f is 127. The
    // broadcast address yields the same value as a refusal, so a caller cannot tell the two apart.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"10.1.2.3", "10.1.2.3"},
        {"0x7f.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", nullptr},
        {"", nullptr},
        {"localhost", nullptr},
        {"1.2.3.256", nullptr},
        {"dns:svc", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const uint32_t ip = kvplat::InetAddr(c.text);
        if (c.dotted == nullptr) {
            EXPECT_EQ(kvplat::KVP_INADDR_NONE, ip);
        } else {
            EXPECT_EQ(c.dotted, kvplat::InetNtoa(ip));
        }
    }
    EXPECT_EQ(kvplat::KVP_INADDR_NONE, kvplat::InetAddr(nullptr));
    EXPECT_EQ(0x1234, kvplat::NetToHost16(kvplat::HostToNet16(0x1234)));
}

TEST(PlatformAddresses, ResolveHostFindsLocalNamesAndRefusesEmptyOnes) {
    uint32_t ip = 0;
    ASSERT_EQ(1, kvplat::ResolveHost("localhost", ip));
    EXPECT_EQ("127.0.0.1", kvplat::InetNtoa(ip));
    // A different loopback address from the one just found, so an answer left over in ip from the
    // first call would be noticed.
    ASSERT_EQ(1, kvplat::ResolveHost("127.0.0.9", ip));
    EXPECT_EQ("127.0.0.9", kvplat::InetNtoa(ip));
    EXPECT_EQ(0, kvplat::ResolveHost("", ip));
    EXPECT_EQ(0, kvplat::ResolveHost(nullptr, ip));
}

TEST(PlatformAddresses, EitherFamilysTextParsesAndIsWrittenBackInShortForm) {
    struct Case {
        const char* text;
        const char* written;  // null: not an address
        bool v6;
    };
    // Brackets must come as a pair and may enclose IPv6 text but not IPv4. A zone after the
    // percent sign may be a number or the name of an existing interface; it is accepted but not
    // written back. A mapped address still counts as v6 although its text comes out as IPv4.
    const Case cases[] = {
        {"127.1", "127.0.0.1", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"::", "::", true},
        {"[::]", "::", true},
        {"FD00:0:0:0:0:0:0:0001", "fd00::1", true},
        {"2001:db8::a:b", "2001:db8::a:b", true},
        {"::ffff:127.0.0.5", "127.0.0.5", true},  // mapped: written as the IPv4 it is
        {"fe80::1%1", "fe80::1", true},
        {"fe80::1%lo", "fe80::1", true},
        {"fe80::1%", nullptr, false},
        {"fe80::1%no-such-interface", nullptr, false},
        {"[::1", nullptr, false},
        {"::1]", nullptr, false},
        {"1::2::3", nullptr, false},
        {"12345::", nullptr, false},
        {"[127.0.0.1]", nullptr, false},
        {"localhost", nullptr, false},
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kvplat::Address address;
        // Set before parsing to show that ParseAddress fills in the address and leaves the
        // caller's port alone.
        address.port = 77;
        if (c.written == nullptr) {
            EXPECT_EQ(0, kvplat::ParseAddress(c.text, address));
            continue;
        }
        ASSERT_EQ(1, kvplat::ParseAddress(c.text, address));
        EXPECT_EQ(c.v6, address.v6);
        EXPECT_EQ(77, address.port);
        EXPECT_EQ(c.written, kvplat::AddressText(address));
    }
    // AddressText drops the zone, so the table cannot show that it was kept; the scope field is
    // read directly here.
    kvplat::Address zoned;
    ASSERT_EQ(1, kvplat::ParseAddress("fe80::1%7", zoned));
    EXPECT_EQ(7u, zoned.scope);
    kvplat::Address any;
    ASSERT_EQ(1, kvplat::ParseAddress("::", any));
    EXPECT_TRUE(kvplat::IsUnspecified(any));
    ASSERT_EQ(1, kvplat::ParseAddress("::1", any));
    EXPECT_FALSE(kvplat::IsUnspecified(any));
    EXPECT_EQ(0, kvplat::ParseAddress(nullptr, any));
}

TEST(PlatformAddresses, ResolveAllGivesLiteralsAsTheyAreAndNamesWithoutDuplicates) {
    kvplat::Address found[kvplat::RESOLVE_MAX];
    ASSERT_EQ(1, kvplat::ResolveAll("[::1]", found, kvplat::RESOLVE_MAX));
    EXPECT_TRUE(found[0].v6);
    ASSERT_EQ(1, kvplat::ResolveAll("127.0.0.3", found, kvplat::RESOLVE_MAX));
    EXPECT_EQ("127.0.0.3", kvplat::AddressText(found[0]));
    // Three socket types of each address come back from the resolver; one of each is kept.
    const int count = kvplat::ResolveAll("localhost", found, kvplat::RESOLVE_MAX);
    // How many addresses localhost has depends on the machine's configuration, so just the lower
    // bound is fixed.
    ASSERT_GE(count, 1);
    // Compares each pair once, by text. An IPv4 address and its mapped IPv6 form have the same
    // text, so they would count as duplicates too.
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
            EXPECT_NE(kvplat::AddressText(found[i]), kvplat::AddressText(found[j]));
    EXPECT_EQ(0, kvplat::ResolveAll("", found, kvplat::RESOLVE_MAX));
}

TEST(PlatformPoll, WakeupEndsAWaitAndDrainResetsIt) {
    const int wakeup = kvplat::WakeupOpen();
    ASSERT_GE(wakeup, 0);
    kvplat::PollEntry entry = {wakeup, kvplat::POLL_IN, 0};
    EXPECT_EQ(0, kvplat::Poll(&entry, 1, 10));

    // The delay lets the main thread settle into Poll first. If the signal came earlier the test
    // would still hold, because the wakeup stays readable until it is drained. Two signals are
    // sent so that one drain has to absorb both.
    std::thread signaller([wakeup] {
        kvplat::SleepMs(50);
        kvplat::WakeupSignal(wakeup);
        kvplat::WakeupSignal(wakeup);
    });
    entry.revents = 0;
    EXPECT_EQ(1, kvplat::Poll(&entry, 1, 5000));
    EXPECT_TRUE(entry.revents & kvplat::POLL_IN);
    // The join must come before the drain: otherwise the second signal could land after it, leave
    // the wakeup readable and make the last Poll return 1.
    signaller.join();
    kvplat::WakeupDrain(wakeup);
    entry.revents = 0;
    EXPECT_EQ(0, kvplat::Poll(&entry, 1, 10));
    kvplat::WakeupClose(wakeup);
}

TEST(PlatformPoll, ManyEntriesReportReadinessAndHangUp) {
    LoopbackListener listener(128);
    ASSERT_TRUE(listener.Ok());
    constexpr int COUNT = 80;  // more than fit on the stack path
    std::vector<Fd> clients;
    std::vector<Fd> peers;
    // Each connection is accepted before the next is made, so clients[i] and peers[i] are the two
    // ends of one connection.
    for (int i = 0; i < COUNT; ++i) {
        clients.push_back(kvtest::ConnectTo("127.0.0.1", listener.Port()));
        peers.push_back(listener.Accept());
        ASSERT_TRUE(peers.back().Valid());
    }
    ASSERT_TRUE(kvtest::SendAll(peers[COUNT - 1].Get(), "x"));
    peers[3].Reset();
    std::vector<kvplat::PollEntry> entries;
    for (const Fd& fd : clients)
        entries.push_back({fd.Get(), kvplat::POLL_IN, 0});
    // The byte and the close take a moment to arrive. Each Poll with a zero timeout is a snapshot,
    // repeated until both show, and the entries then hold the results of that last call.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return kvplat::Poll(entries.data(), COUNT, 0) == 2; }));
    EXPECT_TRUE(entries[COUNT - 1].revents & kvplat::POLL_IN);
    EXPECT_TRUE(entries[3].revents & kvplat::POLL_IN);  // end of stream reads as readable
    EXPECT_EQ(0, entries[0].revents);
}

TEST(PlatformSockets, WaitWritableSeesARefusalThatSoErrorNames) {
    const int s = kvplat::SocketOpen();
    ASSERT_GE(s, 0);
    // Non-blocking, so that the connect returns at once with "in progress" and the refusal has to
    // be learned afterwards.
    ASSERT_EQ(0, kvplat::SocketSetBlocking(s, false));
    kvtest::ReservedPort closed;
    ASSERT_TRUE(closed.Ok());
    kvplat::Address address;
    address.ip = kvplat::InetAddr("127.0.0.1");
    address.port = static_cast<uint16_t>(closed.Port());
    ASSERT_EQ(-1, kvplat::SocketConnect(s, address));
    EXPECT_EQ(kvplat::ERR_INPROGRESS, kvplat::LastError());
    // Writable means that the connect attempt has ended, not that it succeeded; the pending error
    // tells which.
    EXPECT_EQ(1, kvplat::SocketWaitWritable(s, 2000));
    EXPECT_EQ(ECONNREFUSED, kvplat::SocketPendingError(s));
    kvplat::SocketClose(s);
}

// A negative int converted to size_t would become a huge length, so it has to be refused before it
// reaches the system call.
TEST(PlatformSockets, NegativeLengthsAreRefused) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    Fd client = kvtest::ConnectTo("127.0.0.1", listener.Port());
    char byte = 0;
    EXPECT_EQ(-1, kvplat::SocketSend(client.Get(), &byte, -1));
    EXPECT_EQ(EINVAL, kvplat::LastError());
    EXPECT_EQ(-1, kvplat::SocketRecv(client.Get(), &byte, -1));
    EXPECT_EQ(EINVAL, kvplat::LastError());
}

TEST(PlatformSockets, GatheringWriteSendsThePiecesInOrderAndRefusesBadCounts) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    Fd client = kvtest::ConnectTo("127.0.0.1", listener.Port());
    Fd server = listener.Accept();
    const std::string parts[3] = {"first,", std::string(70000, 'm'), ",last"};
    const kvplat::SendPiece pieces[3] = {{parts[0].data(), static_cast<int>(parts[0].size())},
                                         {parts[1].data(), static_cast<int>(parts[1].size())},
                                         {parts[2].data(), static_cast<int>(parts[2].size())}};
    const std::string whole = parts[0] + parts[1] + parts[2];
    std::string received(whole.size(), '\0');
    // The reader runs alongside the sends, because a blocking send may wait for room that appears
    // once the other end reads.
    std::thread reader(
        [&] { EXPECT_TRUE(kvtest::RecvExact(server.Get(), &received[0], received.size())); });
    size_t sent = 0;
    while (sent < whole.size()) {  // a blocking socket may still take less than everything
        // After a partial send the remainder goes as one piece cut from the joined text. The total
        // is 6 + 70000 + 5 = 70011 bytes, so if the first call took 40000, this piece covers the
        // last 30011.
        const kvplat::SendPiece rest = {whole.data() + sent, static_cast<int>(whole.size() - sent)};
        const int n = sent == 0 ? kvplat::SocketSendPieces(client.Get(), pieces, 3)
                                : kvplat::SocketSendPieces(client.Get(), &rest, 1);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    reader.join();
    EXPECT_EQ(whole, received);
    // The second count is one past the limit, while the array holds three pieces: the count must
    // be rejected before the pieces are read.
    for (int count : {-1, kvplat::SEND_PIECES_MAX + 1}) {
        EXPECT_EQ(-1, kvplat::SocketSendPieces(client.Get(), pieces, count));
        EXPECT_EQ(EINVAL, kvplat::LastError());
    }
}

// A signal handler installed without SA_RESTART makes blocking calls fail with EINTR; the
// layer must retry them rather than report a failure.
class Interrupter {
public:
    Interrupter() {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        // The handler does nothing, but it has to exist: the default action of SIGALRM ends the
        // process.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &m_Previous);
        // The first pair is the repeat interval and the second the initial delay, in seconds and
        // microseconds: a signal after 10 ms and every 10 ms from then on.
        itimerval timer = {{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    // The timer stops before the old handler returns; in the other order a late signal could meet
    // the default action and end the process.
    ~Interrupter() {
        itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &m_Previous, nullptr);
    }

private:
    struct sigaction m_Previous;
};

TEST(PlatformSockets, InterruptedCallsAreRetried) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    const int s = kvplat::SocketOpen();
    kvplat::Address address;
    address.ip = kvplat::InetAddr("127.0.0.1");
    address.port = static_cast<uint16_t>(listener.Port());
    ASSERT_EQ(0, kvplat::SocketConnect(s, address));
    Fd peer = listener.Accept();
    ASSERT_TRUE(peer.Valid());
    std::thread sender([&peer] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the signals go to the test's thread
        kvplat::SleepMs(200);
        kvtest::SendAll(peer.Get(), "late");
    });
    // Results are stored outside the block and checked after it, when the timer is off and the
    // signals no longer disturb the test.
    char got[4] = {0};
    int received;
    int polled;
    long long pollTook;
    {
        Interrupter interrupter;
        // Nothing arrives for about 200 ms, so some twenty signals hit this blocking call before
        // the data does.
        received = kvplat::SocketRecv(s, got, sizeof(got));
        kvplat::PollEntry entry = {s, kvplat::POLL_IN, 0};
        const long long start = kvtest::NowMs();
        // The four bytes have been read, so this wait must run to its timeout. A retry has to use
        // the time that remains: starting again with the full 300 ms at each signal, 10 ms apart,
        // would never end.
        polled = kvplat::Poll(&entry, 1, 300);
        pollTook = kvtest::NowMs() - start;
    }
    sender.join();
    EXPECT_EQ(4, received);
    EXPECT_EQ(0, std::memcmp("late", got, 4));
    EXPECT_EQ(0, polled);
    // Leaves 20 ms of slack under the 300 ms timeout for timer and clock rounding.
    EXPECT_GE(pollTook, 280);
    kvplat::SocketClose(s);
}

}  // namespace
