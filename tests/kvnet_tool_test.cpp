// The kvnet tool as its users run it: bad arguments give one line and a non-zero exit, and a
// serve/send exchange (and a lookup) works on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvversion.h"
#include "support/loopback.h"
#include "support/process.h"

// The tool's path comes from the build (tests/kvnet_tool.cmake); without the tools there is
// nothing to test.
#ifndef KVNET_TOOL
#define KVNET_TOOL ""
#endif

namespace {

// Registered as a global environment, so its SetUp runs once before the first test. GTEST_SKIP
// there skips the whole run instead of letting each test fail to start a program with an empty
// path.
class ToolBuilt : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::string(KVNET_TOOL).empty()) {
            GTEST_SKIP() << "kvnet is not built (KVNETLIB_BUILD_EXAMPLES is off)";
        }
    }
};
// The initialiser registers the environment before main starts the tests. googletest takes
// ownership of the object, so nothing here may delete it.
const ::testing::Environment* const s_ToolBuilt =
    ::testing::AddGlobalTestEnvironment(new ToolBuilt);

using Output = kvtest::ProcessOutput;

// A kvnet process with its standard output and error read through pipes.
class ToolProcess : public kvtest::ChildProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args) : ChildProcess(KVNET_TOOL, args) {}
};

// Runs a command that ends by itself and collects its exit status and both streams. Servers, which
// run until told to stop, are held as a ToolProcess and ended with Finish(true) instead. The check
// is EXPECT rather than ASSERT because the ASSERT macros can only be used in functions returning
// void.
Output RunTool(const std::vector<std::string>& args) {
    ToolProcess tool(args);
    EXPECT_TRUE(tool.Started());
    return tool.Finish(false);
}

// A file that doesn't exist reads as an empty string, with no error. KvnetLogOption relies on this
// when it counts log lines in a file that may never have been created.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each search resumes one character after the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa". Counting "\n" gives the number of complete lines, which is how the tests
// check for one-line errors.
int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The port a server announced on its first line ("... port N ...").
int AnnouncedPort(const std::string& out) {
    // The marker " port " is 6 characters long, so atoi starts at the first digit and stops at the
    // space after the number: "listening on tcp port 40123 (echo)" gives 40123. A result of 0
    // means no port was announced, so callers must not connect to it.
    size_t at = out.find(" port ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
}

// One rejected command line. The message needs to be only a part of what the tool prints on
// standard error, so a case can leave out the prefix and any trailing text.
struct BadArguments {
    std::vector<std::string> args;
    const char* message;
};

class KvnetBadArguments : public ::testing::TestWithParam<BadArguments> {};

// Status 2 stands for arguments the tool refuses, while the tests below expect 1 when the
// arguments are fine but the work fails. Standard output has to stay empty, so a script reading it
// never takes an error for a result.
TEST_P(KvnetBadArguments, PrintOneLineAndExitTwo) {
    Output result = RunTool(GetParam().args);
    EXPECT_EQ(2, result.status);
    EXPECT_NE(std::string::npos, result.err.find(GetParam().message)) << result.err;
    EXPECT_EQ(1, CountOf(result.err, "\n")) << result.err;
    EXPECT_EQ("", result.out);
}

// Many cases sit one step past a limit: 65536 is one above the highest port, 2147483648 is 2^31,
// 18446744073709551616 is 2^64, and a str of 1024 bytes is one more than a reader takes. Port 0 is
// refused for send, which needs a real target, though serve accepts it and lets the system choose.
// Both "--port -1" style values and the joined "--port=-1" form have to reach the same checks, and
// "--log=" with nothing behind it counts as a missing value.
INSTANTIATE_TEST_SUITE_P(
    Cases, KvnetBadArguments,
    ::testing::Values(
        BadArguments{{"bogus"}, "unknown command 'bogus'"},
        BadArguments{{"serve", "--transport", "sctp"}, "unknown transport 'sctp'"},
        BadArguments{{"send", "--port", "80", "--transport", "2"}, "unknown transport '2'"},
        BadArguments{{"serve", "--port", "65536"}, "port 65536 out of range"},
        BadArguments{{"serve", "--port=-1"}, "port -1 out of range"},
        BadArguments{{"send", "--port", "0"}, "port 0 out of range"},
        BadArguments{{"send", "--port", "12ab"}, "port '12ab' is not a number"},
        BadArguments{{"send"}, "--port is required"},
        BadArguments{{"send", "--port"}, "--port needs a value"},
        BadArguments{{"serve", "--mode", "mirror"}, "unknown mode 'mirror'"},
        BadArguments{{"serve", "--colour", "red"}, "unknown option --colour"},
        BadArguments{{"send", "--port", "80", "--hex", "0g"}, "'g' is not a hex digit"},
        BadArguments{{"send", "--port", "80", "--hex", "abc"}, "odd number of hex digits"},
        BadArguments{{"send", "--port", "80", "--size", "300000"}, "--size 300000 out of range"},
        BadArguments{{"send", "--port", "80", "--size", "4", "--text", "x"}, "only one of"},
        BadArguments{{"send", "--port", "80", "--values", "int:1", "--hex", "01"}, "only one of"},
        BadArguments{{"send", "--port", "80", "--values", "int:2147483648"},
                     "int:2147483648 out of range (-2147483648 to 2147483647)"},
        BadArguments{{"send", "--port", "80", "--values", "byte:-1"},
                     "byte:-1 out of range (0 to 255)"},
        BadArguments{{"send", "--port", "80", "--values", "u64:18446744073709551616"},
                     "u64:18446744073709551616 out of range"},
        BadArguments{{"send", "--port", "80", "--values", "int:5 long:7"}, "unknown kind 'long'"},
        BadArguments{{"send", "--port", "80", "--values", "int"}, "'int' needs a value"},
        BadArguments{{"send", "--port", "80", "--values", "str:\"open"}, "no closing quote"},
        BadArguments{{"send", "--port", "80", "--values", "str:\"a\\x00b\""}, "zero byte"},
        BadArguments{{"send", "--port", "80", "--values", "str:" + std::string(1024, 'x')},
                     "str of 1024 bytes; a reader takes at most 1023"},
        BadArguments{{"send", "--port", "80", "--values", "bytes:abc"}, "bytes:abc is not an even"},
        BadArguments{{"send", "--port", "80", "--reply", "int strr"}, "unknown kind 'strr'"},
        BadArguments{{"lookupd", "--port", "1928"}, "--file is required"},
        BadArguments{{"--log"}, "kvnet: --log needs a value"},
        BadArguments{{"--log=", "serve"}, "kvnet: --log needs a value"}));

TEST(Kvnet, HelpForEveryCommandAndVersionExitZero) {
    for (std::string command : {"serve", "send", "lookupd"}) {
        Output result = RunTool({command, "--help"});
        EXPECT_EQ(0, result.status) << command;
        // Comparing the position with 0 demands that the usage text opens the output, not merely
        // that it appears somewhere.
        EXPECT_EQ(0u, result.out.find("usage: kvnet " + command)) << result.out;
    }
    Output result = RunTool({"--help"});
    EXPECT_EQ(0, result.status);
    EXPECT_NE(std::string::npos, result.out.find("serve"));
    // Running with no command at all is an error with status 2, unlike asking for --help, which
    // succeeds.
    EXPECT_EQ(2, RunTool({}).status);
    Output version = RunTool({"--version"});
    EXPECT_EQ(0, version.status);
    // The expected text uses the version macro from the library header this test is compiled with,
    // so the tool and the test have to be built from the same version.
    EXPECT_EQ(std::string("kvnet (KvNetLib) ") + KVNETLIB_VERSION_STRING + "\n", version.out);
}

TEST(Kvnet, UnreachableServerAndTakenPortFailWithOneLine) {
    kvtest::ReservedPort closed;  // nothing listens there
    ASSERT_TRUE(closed.Ok());
    const int closedPort = closed.Port();
    // The short --timeout bounds the attempt, so the test doesn't hang if the connection is
    // neither accepted nor refused.
    Output unreachable = RunTool({"send", "--port", std::to_string(closedPort), "--timeout", "2"});
    EXPECT_EQ(1, unreachable.status);
    EXPECT_NE(std::string::npos,
              unreachable.err.find("cannot reach 127.0.0.1:" + std::to_string(closedPort)))
        << unreachable.err;
    EXPECT_EQ(1, CountOf(unreachable.err, "\n"));

    // The listener stays in scope until the end of the test, so its port is still occupied when
    // serve tries to bind it.
    kvtest::LoopbackListener taken;
    ASSERT_TRUE(taken.Ok());
    Output inUse = RunTool({"serve", "--port", std::to_string(taken.Port())});
    EXPECT_EQ(1, inUse.status);
    EXPECT_NE(std::string::npos,
              inUse.err.find("cannot listen on port " + std::to_string(taken.Port())))
        << inUse.err;
}

// The parameter is the transport name, passed unchanged to --transport and expected again in the
// line serve announces.
class KvnetExchange : public ::testing::TestWithParam<std::string> {};

TEST_P(KvnetExchange, SendGetsItsFramesEchoedAndServePrintsThem) {
    // With port 0 the system picks a free port, so tests running side by side don't collide. The
    // real number is known only from the announcement, which is why the test waits for that line
    // before starting a client.
    ToolProcess serve({"serve", "--transport", GetParam(), "--port", "0"});
    ASSERT_TRUE(serve.WaitForOutput("listening on")) << serve.Out();
    int port = AnnouncedPort(serve.Out());
    ASSERT_NE(0, port) << serve.Out();
    // The first line in the form --help promises, which scripts parse.
    const std::regex announced("^listening on " + GetParam() + " port " + std::to_string(port) +
                               " \\(echo\\)\n");
    EXPECT_TRUE(std::regex_search(serve.Out(), announced)) << serve.Out();
    // The help text documents the same line format, so changing the announcement means changing
    // the help and the pattern above together.
    EXPECT_NE(
        std::string::npos,
        RunTool({"serve", "--help"}).out.find("\"listening on <transport> port <N> (<mode>)\""));

    // A frame is a 12-byte head plus its payload, so 4 bytes of hex make a frame of length 16, and
    // three of them make the 48 bytes checked below.
    Output send = RunTool({"send", "--transport", GetParam(), "--port", std::to_string(port),
                           "--count", "3", "--type", "7", "--hex", "de ad be ef"});
    EXPECT_EQ(0, send.status) << send.err;
    EXPECT_EQ(3, CountOf(send.out, "recv  length 16  type 7  subtype")) << send.out;
    EXPECT_EQ(3, CountOf(send.out, "payload 4: de ad be ef")) << send.out;
    EXPECT_NE(std::string::npos, send.out.find("sent 3 frames (48 bytes)")) << send.out;
    EXPECT_NE(std::string::npos, send.out.find("3 frames back")) << send.out;

    // The per-connection summary is expected once the client has gone, so the server is stopped
    // only after it has reported the disconnect. Stopping it earlier could end it before the last
    // frames and the totals are printed.
    ASSERT_TRUE(serve.WaitForOutput("disconnected")) << serve.Out();
    Output served = serve.Finish(true);
    EXPECT_EQ(0, served.status) << served.err;
    EXPECT_EQ(1, CountOf(served.out, "connected     id"));
    EXPECT_EQ(3, CountOf(served.out, "length 16  type 7")) << served.out;
    EXPECT_NE(std::string::npos, served.out.find("after 3 frames, 48 bytes")) << served.out;
    EXPECT_NE(std::string::npos, served.out.find("stopped"));
}

INSTANTIATE_TEST_SUITE_P(Transports, KvnetExchange, ::testing::Values("tcp", "rudp"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // The returned text becomes part of the test name, where googletest
                             // allows only letters, digits and underscores. A new parameter value
                             // with other characters would need converting here.
                             return info.param;
                         });

// What send reports as sent has reached the server when it exits, however slowly the server
// reads: closing the connection must not drop what was still queued.
constexpr int SLOW_FRAME_LENGTH = 12 + 10000;

// A listener whose connections take little into their receive buffer, so that most of what a
// sender writes waits on the sender's side.
void ShrinkReceiveBuffer(const kvtest::LoopbackListener& listener) {
    // Accepted sockets take over the listener's buffer size, so this has to be called before a
    // client connects. A failed ASSERT here returns only from this helper, and the caller carries
    // on with the failure recorded.
    int small = 4096;
    ASSERT_EQ(0, setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
}

// Whole frames of `length` bytes each, with the length word of each in place.
int WholeFrames(const std::string& bytes, int length) {
    // Walks the stream by the fixed length, which must be positive for the walk to advance. With a
    // length of 10012, 20024 bytes give offsets 0, 10012 and 20024, which is the end, so the
    // result is 2. With 20020 bytes the second frame would run past the end, the loop stops at
    // 10012 and the result is -1. Empty input gives 0.
    int frames = 0;
    size_t at = 0;
    for (; at + 4 <= bytes.size(); at += static_cast<size_t>(length), ++frames) {
        int word = 0;
        // Copied out with memcpy because an offset into a string needn't be aligned for an int.
        // The word is read in the host's byte order.
        std::memcpy(&word, bytes.data() + at, 4);
        if (word != length || at + static_cast<size_t>(length) > bytes.size()) {
            break;
        }
    }
    return at == bytes.size() ? frames : -1;
}

// What the system's buffers of one loopback connection take from a sender before its peer has
// read anything: a sender's frames beyond it wait in the library's queue.
size_t BytesTheSystemHolds() {
    // The listener is prepared exactly as in the tests that use the figure; a different receive
    // buffer would make the measurement meaningless for them. The accepted end is kept open and
    // unread, so the total covers the sender's and the receiver's buffers together.
    kvtest::LoopbackListener listener;
    ShrinkReceiveBuffer(listener);
    kvtest::Fd client = kvtest::ConnectTo("127.0.0.1", listener.Port());
    kvtest::Fd server = listener.Accept();
    if (!client.Valid() || !server.Valid()) {
        return 0;
    }
    const std::string chunk(65536, 'x');
    size_t taken = 0;
    for (int round = 0; round < 3; ++round) {  // the system grows the buffer as it fills
        ssize_t n;
        // MSG_DONTWAIT makes send return -1 once the buffers are full instead of blocking, which
        // ends the round. A partial write adds only the bytes actually taken.
        while ((n = send(client.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0) {
            taken += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return taken;
}

// Enough frames of SLOW_FRAME_LENGTH that some wait in the library's queue, fewer than the
// queue's 524288 bytes refuses; 0 when the system's share could not be measured.
int FramesSomeOfWhichWait() {
    // Aims at half the queue's 524288 bytes beyond what the system holds, leaving room for error
    // both ways. If the system took 2500000 bytes, (2500000 + 262144) / 12 + 10000 bytes per
    // frame, that is 2762144 / 10012, gives 275 frames, or 2753300 bytes, of which 253300 have to
    // wait in the queue.
    const size_t held = BytesTheSystemHolds();
    return held > 0 ? static_cast<int>((held + 262144) / SLOW_FRAME_LENGTH) : 0;
}

// The server's peer and the client's target in either family's text.
TEST(Kvnet, ServeBindsAnIpv6AddressAndSendReachesIt) {
    ToolProcess serve({"serve", "--bind", "::1", "--port", "0"});
    // A machine without IPv6 loopback can't run this test, so a server that reports it cannot
    // listen leads to a skip. Any other reason for the missing announcement is a real failure, and
    // its output is shown.
    if (!serve.WaitForOutput("listening on", 5000)) {
        const Output failed = serve.Finish(false);
        if (failed.err.find("cannot listen on") != std::string::npos)
            GTEST_SKIP() << "no IPv6 loopback here: " << failed.err;
        FAIL() << failed.out << failed.err;
    }
    const int port = AnnouncedPort(serve.Out());
    ASSERT_NE(0, port) << serve.Out();
    // The host is accepted both bare and in the brackets that set an IPv6 address apart from a
    // port.
    for (const char* host : {"::1", "[::1]"}) {
        Output send =
            RunTool({"send", "--host", host, "--port", std::to_string(port), "--hex", "01 02"});
        EXPECT_EQ(0, send.status) << host << send.err;
        EXPECT_NE(std::string::npos, send.out.find("1 frames back")) << send.out;
    }
    // Bound to ::1, it takes no IPv4 client.
    Output v4 = RunTool({"send", "--host", "127.0.0.1", "--port", std::to_string(port)});
    EXPECT_NE(0, v4.status);
    EXPECT_NE(std::string::npos, v4.err.find("127.0.0.1:" + std::to_string(port))) << v4.err;
    // The peer is printed with brackets, so the colon before the port can't be mistaken for part
    // of the address.
    ASSERT_TRUE(serve.WaitForOutput("peer [::1]:")) << serve.Out();
    serve.Finish(true);

    // An IPv6 address may contain "::" only once, so this text is no address. It is reported as a
    // failure to listen, with status 1, rather than as a bad argument with status 2.
    Output badBind = RunTool({"serve", "--bind", "::1::2", "--port", "0"});
    EXPECT_EQ(1, badBind.status);
    EXPECT_NE(std::string::npos, badBind.err.find("cannot listen on ::1::2")) << badBind.err;
    EXPECT_NE(std::string::npos, RunTool({"serve", "--help"}).out.find("--bind ADDRESS"));
    EXPECT_NE(std::string::npos, RunTool({"send", "--help"}).out.find("IPv6"));
}

TEST(Kvnet, SendDeliversEveryFrameToAServerThatReadsLate) {
    const int frames = FramesSomeOfWhichWait();
    ASSERT_GT(frames, 0);
    kvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    ShrinkReceiveBuffer(listener);
    std::string received;
    // The lambda writes to received on the peer's thread, so the test may look at that string only
    // after Join.
    kvtest::ScriptedPeer peer(listener, [&](int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // reads nothing yet
        received = kvtest::RecvUntilClosed(fd, 15000);
    });

    // With --wait 0 the tool doesn't stay for replies and goes straight to closing, at a moment
    // when the peer hasn't started reading and frames are still queued.
    Output send = RunTool({"send", "--port", std::to_string(listener.Port()), "--count",
                           std::to_string(frames), "--size", "10000", "--wait", "0"});
    peer.Join();
    EXPECT_EQ(0, send.status) << send.err;
    EXPECT_NE(std::string::npos, send.out.find("sent " + std::to_string(frames) + " frames"))
        << send.out;
    // The byte total shows that nothing was lost, and the frame walk below shows that the bytes
    // also arrived in order and on frame boundaries.
    EXPECT_EQ(static_cast<size_t>(frames) * SLOW_FRAME_LENGTH, received.size());
    EXPECT_EQ(frames, WholeFrames(received, SLOW_FRAME_LENGTH));
}

TEST(Kvnet, SendFailsWhenTheServerStopsTakingItsFrames) {
    const int frames = FramesSomeOfWhichWait();
    ASSERT_GT(frames, 0);
    kvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    ShrinkReceiveBuffer(listener);
    // Atomic because the test sets it while the peer's thread polls it.
    std::atomic<bool> done{false};
    kvtest::ScriptedPeer peer(listener, [&](int) {
        kvtest::WaitUntil([&] { return done.load(); }, 20000);  // never reads, never closes
    });

    const long long start = kvtest::NowMs();
    Output send =
        RunTool({"send", "--port", std::to_string(listener.Port()), "--count",
                 std::to_string(frames), "--size", "10000", "--wait", "0", "--timeout", "1"});
    // Taken before the peer is released and joined, so the figure covers only the run of send.
    const long long took = kvtest::NowMs() - start;
    // Has to come before Join, which would otherwise wait until the peer's own limit of 20000 ms
    // runs out.
    done = true;
    peer.Join();
    EXPECT_EQ(1, send.status) << send.out << send.err;
    EXPECT_NE(std::string::npos, send.err.find("not delivered")) << send.err;
    EXPECT_EQ(1, CountOf(send.err, "\n")) << send.err;
    // Far below the 20000 ms for which the peer holds the connection, so send must have given up
    // by its own timeout and not because the peer closed.
    EXPECT_LT(took, 8000);
}

// Sends 500 frames of 12 + 10000 bytes, 5006000 in all, and again closes without waiting for
// replies. The server's totals are the proof of delivery, so they are read only after it has
// reported the disconnect.
TEST(Kvnet, SendOverReliableUdpDeliversEveryFrameBeforeItCloses) {
    ToolProcess serve({"serve", "--transport", "rudp", "--port", "0", "--mode", "sink", "--quiet"});
    ASSERT_TRUE(serve.WaitForOutput("listening on")) << serve.Out();
    Output send = RunTool({"send", "--transport", "rudp", "--port",
                           std::to_string(AnnouncedPort(serve.Out())), "--count", "500", "--size",
                           "10000", "--wait", "0"});
    EXPECT_EQ(0, send.status) << send.err;
    ASSERT_TRUE(serve.WaitForOutput("disconnected")) << serve.Out();
    Output served = serve.Finish(true);
    EXPECT_NE(std::string::npos, served.out.find("after 500 frames, 5006000 bytes")) << served.out;
}

TEST(Kvnet, SinkServerPrintsStatisticsOfOpenConnections) {
    ToolProcess serve({"serve", "--port", "0", "--mode", "sink", "--stat", "1", "--quiet"});
    ASSERT_TRUE(serve.WaitForOutput("listening on")) << serve.Out();
    int port = AnnouncedPort(serve.Out());

    // A sink sends nothing back, so the sender keeps its connection open for all of --wait.
    Output send = RunTool({"send", "--port", std::to_string(port), "--count", "5", "--size", "100",
                           "--wait", "1600"});
    EXPECT_EQ(0, send.status) << send.err;
    EXPECT_NE(std::string::npos, send.out.find("0 frames back")) << send.out;

    Output served = serve.Finish(true);
    EXPECT_EQ(0, served.status);
    EXPECT_NE(std::string::npos, served.out.find("1 connections")) << served.out;
    EXPECT_NE(std::string::npos, served.out.find("frames in")) << served.out;
    EXPECT_EQ(0, CountOf(served.out, "frame         id")) << "--quiet prints no frame lines";
    // The row of the connection: 5 frames of 112 bytes in.
    EXPECT_NE(std::string::npos, served.out.find("       5        560")) << served.out;
}

class KvnetStat : public ::testing::TestWithParam<std::string> {};

TEST_P(KvnetStat, RowsShowBothAddressesAndTheLinkQuality) {
    ToolProcess serve({"serve", "--transport", GetParam(), "--port", "0", "--mode", "sink",
                       "--stat", "1", "--quiet"});
    ASSERT_TRUE(serve.WaitForOutput("listening on")) << serve.Out();
    Output send = RunTool({"send", "--transport", GetParam(), "--port",
                           std::to_string(AnnouncedPort(serve.Out())), "--count", "5", "--size",
                           "100", "--wait", "1600"});
    EXPECT_EQ(0, send.status) << send.err;
    Output served = serve.Finish(true);
    EXPECT_NE(std::string::npos, served.out.find("rtt ms")) << served.out;
    // id, peer, local, the counters, then round trip, loss and retransmissions as numbers.
    const std::regex row(
        R"(\n +\d+ +127\.0\.0\.1:\d+ +127\.0\.0\.1:\d+ +5 +560 [ \d]+ +\d+\.\d +\d+\.\d\d +\d+\n)");
    EXPECT_TRUE(std::regex_search(served.out, row)) << served.out;
}

INSTANTIATE_TEST_SUITE_P(Transports, KvnetStat, ::testing::Values("tcp", "rudp"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

TEST(Kvnet, LookupdAnswersFromItsFile) {
    std::string names = ::testing::TempDir() + "kvnet_tool_test_names.txt";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before lookupd opens it. The first line checks that lines starting with # are passed over.
    std::ofstream(names) << "# test names\nalpha 10.1.2.3\n";
    ToolProcess lookupd({"lookupd", "--file", names, "--port", "0"});
    ASSERT_TRUE(lookupd.WaitForOutput("listening on")) << lookupd.Out();
    int port = AnnouncedPort(lookupd.Out());

    kvtest::Fd socket = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(socket.Valid());
    // The request is built with the library's packet class but sent over a plain socket, so the
    // reply can be checked byte for byte without the library's connection handling.
    CKvPacket request(256);
    request.SetType(1001, true);
    request << "dns:alpha";
    request.EndWrite();
    ASSERT_TRUE(kvtest::SendAll(socket.Get(), request.GetData(), request.GetLength()));
    // The length word counts itself and the rest of the head. It is read first and checked against
    // both bounds before it sizes the buffer, then put back in front of the remaining length - 4
    // bytes so that the packet is whole.
    int length = 0;
    ASSERT_TRUE(kvtest::RecvExact(socket.Get(), &length, 4));
    ASSERT_GT(length, 12);
    ASSERT_LT(length, 256);
    std::vector<unsigned char> reply(length);
    std::memcpy(reply.data(), &length, 4);
    ASSERT_TRUE(kvtest::RecvExact(socket.Get(), reply.data() + 4, length - 4));
    CKvPacket answer(reply.data(), length);
    answer.BeginRead();
    // Starts at a value other than the expected 0, so a read that leaves it untouched can't pass
    // the check.
    int status = -2;
    std::string address;
    EXPECT_EQ(1002, answer.GetType());
    // Values come out in the order they were written, so the status has to be read before the
    // address.
    EXPECT_EQ(1, answer.Read(status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(1, answer.Read(address));
    EXPECT_EQ("10.1.2.3", address);

    Output done = lookupd.Finish(true);
    EXPECT_EQ(0, done.status);
    EXPECT_NE(std::string::npos, done.out.find("stopped after 1 answers")) << done.out;
    std::remove(names.c_str());
}

// Expects pairs separated by white space; any amount of it will do, so the double spaces in the
// test data only group the fields. "05 00" gives two bytes, but "0500" would be parsed as one
// number and yield a single byte. Text that isn't hex makes stoi throw.
std::string BytesOfHex(const std::string& hex) {
    std::string bytes;
    std::istringstream digits(hex);
    for (std::string pair; digits >> pair;) {
        bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
    return bytes;
}

// Puts the length, the type and a subtype of 0 in front of the payload, as three ints in the
// host's byte order. The length includes the head: a 6-byte payload of type 9 starts with 18, 9,
// 0.
std::string FrameOf(int type, const std::string& payload) {
    const int head[3] = {static_cast<int>(12 + payload.size()), type, 0};
    return std::string(reinterpret_cast<const char*>(head), sizeof(head)) + payload;
}

// --values writes each kind as the byte stream does; --reply prints a frame back kind by kind,
// and one too short for its kinds up to where it stops, with the bytes left.
TEST(Kvnet, SendWritesTypedValuesAndPrintsRepliesByKind) {
    const std::string values =
        "int:5 str:\"a b\" i64:-5000000000 u64:18446744073709551615 short:-2 ushort:65535 "
        "byte:255 char:-1 bool:true float:-0.25 double:0.5 bytes:01ff old:7 hex:aa";
    // The 62 bytes follow the order of the values above, lowest byte first. The str has a length
    // word of 4 because its closing zero is counted: 61 20 62 00. The bytes and old kinds also
    // carry a length word, 2 and 4 here, while hex puts its byte in with nothing before it.
    const std::string payload = BytesOfHex(
        "05 00 00 00  04 00 00 00 61 20 62 00  00 0e fa d5 fe ff ff ff  ff ff ff ff ff ff ff ff"
        "  fe ff  ff ff  ff  ff  01  00 00 80 be  00 00 00 00 00 00 e0 3f  02 00 00 00 01 ff"
        "  04 00 00 00 07 00 00 00  aa");
    kvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    std::vector<std::string> frames(2);
    kvtest::ScriptedPeer peer(listener, [&](int fd) {
        for (std::string& frame : frames) {
            frame.resize(12 + payload.size());
            if (!kvtest::RecvExact(fd, &frame[0], frame.size())) {
                return;
            }
        }
        // The first reply holds every kind. The second has only 6 bytes: the int takes four, and
        // the two left are too few for the length word of the str, so the tool prints "str:?" and
        // the remaining 03 00.
        kvtest::SendAll(fd, FrameOf(8, payload) + FrameOf(9, BytesOfHex("05 00 00 00 03 00")));
        // Keeps the connection open until send closes it, so the tool has time to read both
        // replies.
        kvtest::WaitPeerClosed(fd, 10000);
    });

    Output send = RunTool({"send", "--port", std::to_string(listener.Port()), "--type", "7",
                           "--count", "2", "--values", values, "--reply",
                           "int str i64 u64 short ushort byte char bool float double bytes old hex",
                           "--wait", "5000"});
    peer.Join();
    EXPECT_EQ(0, send.status) << send.err;
    for (const std::string& frame : frames) {
        // The payload and the first 8 bytes, length and type, are compared separately. Bytes 8 to
        // 11, the subtype, are left out of the comparison.
        EXPECT_EQ(FrameOf(7, payload).substr(12), frame.substr(12));
        EXPECT_EQ(FrameOf(7, payload).substr(0, 8), frame.substr(0, 8));
    }
    EXPECT_NE(std::string::npos,
              send.out.find("type 8  subtype 0  payload 62: int:5 str:\"a b\" i64:-5000000000 "
                            "u64:18446744073709551615 short:-2 ushort:65535 byte:255 char:-1 "
                            "bool:true float:-0.25 double:0.5 bytes:01ff old:7 hex:aa\n"))
        << send.out;
    EXPECT_NE(std::string::npos, send.out.find("type 9  subtype 0  payload 6: int:5 str:? +2 "
                                               "bytes: 03 00\n"))
        << send.out;
}

// A frame shorter than its head reaches the application as it came; serve says it has no
// payload rather than a negative one.
TEST(Kvnet, ServePrintsAFrameShorterThanItsHead) {
    ToolProcess serve({"serve", "--port", "0", "--mode", "sink"});
    ASSERT_TRUE(serve.WaitForOutput("listening on")) << serve.Out();
    kvtest::Fd socket = kvtest::ConnectTo("127.0.0.1", AnnouncedPort(serve.Out()));
    ASSERT_TRUE(socket.Valid());
    // The length word says 5, itself included, so one byte follows it and the head breaks off
    // inside the type. That is why type and subtype are expected as -1 and the payload as 0, where
    // 5 - 12 would give -7.
    const unsigned char shortFrame[] = {5, 0, 0, 0, 0x2a};
    ASSERT_TRUE(kvtest::SendAll(socket.Get(), shortFrame, sizeof(shortFrame)));
    ASSERT_TRUE(serve.WaitForOutput("frame ")) << serve.Out();
    Output served = serve.Finish(true);
    EXPECT_NE(std::string::npos, served.out.find("length 5  type -1  subtype -1  payload 0:"))
        << served.out;
}

// A frame head announcing an impossible length makes the server log one line; --log decides
// where it goes, and without it the line goes to standard error only: never among the lines on
// standard output that scripts read, nor into a file beside the program.
struct LogCase {
    // Used in the test name and in the log file's name, so it has to be unique among the cases and
    // made of letters, digits or underscores.
    const char* name;
    // The word PATH, here and in environment, is replaced by the test's own log file when the test
    // runs, because the cases are built before that path is known.
    std::vector<std::string> log;  // the options before the command
    const char* environment;       // KVNETLIB_LOG; null: not set
    bool toStderr;
    bool toFile;
};

// googletest finds this function through the namespace of LogCase, so it has to stay next to the
// struct. Without it, a failing case would be shown as raw bytes.
void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.name;
}

class KvnetLogOption : public ::testing::TestWithParam<LogCase> {};

TEST_P(KvnetLogOption, KeepsTheLibraryLogOffStandardOutput) {
    const LogCase& c = GetParam();
    // The process id and the case name keep runs at the same time from sharing a log file. Any
    // leftover is removed first, since an old line would spoil the count below.
    const std::string path = ::testing::TempDir() + "kvnet_tool_test_" + std::to_string(getpid()) +
                             "_" + c.name + ".log";
    std::remove(path.c_str());
    // The file beside the program may already exist from other uses, so its contents are compared
    // before and after instead of requiring that it be absent.
    const std::string beside =
        std::string(KVNET_TOOL).substr(0, std::string(KVNET_TOOL).rfind('/')) + "/kvnetlib.log";
    const std::string besideBefore = ReadWhole(beside);
    std::vector<std::string> args;
    for (const std::string& option : c.log) {
        args.push_back(option == "PATH" ? path : option);
    }
    // Added after the log options because --log belongs to the tool itself and goes before the
    // command.
    for (const char* arg : {"serve", "--port", "0", "--quiet"}) {
        args.push_back(arg);
    }
    if (c.environment != nullptr) {
        // The child inherits the variable from this process, so it has to be set before the child
        // is created. It is removed right afterwards so that later tests don't start with it.
        setenv("KVNETLIB_LOG", std::string(c.environment) == "PATH" ? path.c_str() : c.environment,
               1);
    }
    ToolProcess serve(args);
    unsetenv("KVNETLIB_LOG");
    ASSERT_TRUE(serve.WaitForOutput("listening on")) << serve.Out();
    kvtest::Fd socket = kvtest::ConnectTo("127.0.0.1", AnnouncedPort(serve.Out()));
    ASSERT_TRUE(socket.Valid());
    // A length of 3 is less than the 4 bytes of the length word itself, so no frame can have it.
    // The server is expected to log the line and drop the connection.
    const int badLength = 3;
    ASSERT_TRUE(kvtest::SendAll(socket.Get(), &badLength, sizeof(badLength)));
    ASSERT_TRUE(serve.WaitForOutput("disconnected")) << serve.Out();

    Output served = serve.Finish(true);
    EXPECT_EQ(0, served.status) << served.err;
    // The text has to match the library's message letter for letter, spelling included.
    EXPECT_EQ(0, CountOf(served.out, "recvice packet too larger")) << served.out;
    EXPECT_EQ(c.toStderr ? 1 : 0, CountOf(served.err, "recvice packet too larger")) << served.err;
    // When no file is expected, the path normally doesn't exist and reads as empty, which gives
    // the required count of 0.
    EXPECT_EQ(c.toFile ? 1 : 0, CountOf(ReadWhole(path), "recvice packet too larger or error"));
    EXPECT_EQ(besideBefore, ReadWhole(beside));
    std::remove(path.c_str());
}

// Naming a file adds to standard error rather than replacing it, so those cases expect the line in
// both places, whether the file comes from --log or from KVNETLIB_LOG. The last case sets both and
// expects the option to win: with --log off, nothing reaches the file named by the variable.
INSTANTIATE_TEST_SUITE_P(
    Targets, KvnetLogOption,
    ::testing::Values(LogCase{"default", {}, nullptr, true, false},
                      LogCase{"stderr", {"--log", "stderr"}, nullptr, true, false},
                      LogCase{"file", {"--log", "PATH"}, nullptr, true, true},
                      LogCase{"off", {"--log", "off"}, nullptr, false, false},
                      LogCase{"environmentFile", {}, "PATH", true, true},
                      LogCase{"environmentOff", {}, "off", false, false},
                      LogCase{"optionOverEnvironment", {"--log", "off"}, "PATH", false, false}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

}  // namespace
