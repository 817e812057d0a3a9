// The example programs as a user runs them: --help and bad arguments, an echo of a message
// larger than the examples' usual packet over both transports, and a peer whose echo is wrong.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvnetlib/kvpacket.h"
#include "support/loadcheck.h"
#include "support/loopback.h"
#include "support/process.h"

// The programs' paths come from the build (tests/examples_test.cmake); without the examples there
// is nothing to test.
#ifndef KVNET_EXAMPLES_BUILT
#define KVNET_ECHO_SERVER ""
#define KVNET_ECHO_CLIENT ""
#define KVNET_CHAT_SERVER ""
#define KVNET_CHAT_CLIENT ""
#define KVNET_BLOCKING_CLIENT ""
#define KVNET_DEMO ""
#endif

namespace {

using kvtest::ProcessOutput;
using kvtest::RunProgram;

class ExamplesBuilt : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::string(KVNET_DEMO).empty()) {
            GTEST_SKIP() << "the examples are not built (KVNETLIB_BUILD_EXAMPLES is off)";
        }
    }
};
const ::testing::Environment* const s_ExamplesBuilt =
    ::testing::AddGlobalTestEnvironment(new ExamplesBuilt);

const std::string ECHO_SERVER = KVNET_ECHO_SERVER;
const std::string ECHO_CLIENT = KVNET_ECHO_CLIENT;
const std::string CHAT_SERVER = KVNET_CHAT_SERVER;
const std::string CHAT_CLIENT = KVNET_CHAT_CLIENT;
const std::string BLOCKING_CLIENT = KVNET_BLOCKING_CLIENT;
const std::string DEMO = KVNET_DEMO;

std::string Name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

struct BadArguments {
    std::string program;
    std::vector<std::string> args;
    std::string complaint;
};

void PrintTo(const BadArguments& c, std::ostream* os) {
    *os << Name(c.program);
    for (const std::string& arg : c.args) {
        *os << " " << arg;
    }
}

class ExampleBadArguments : public ::testing::TestWithParam<BadArguments> {};

// A program that took these would start with a value it was not given, or not at all; each
// must stop at once with its complaint and the usage, and do nothing else.
TEST_P(ExampleBadArguments, ExitTwoWithTheComplaintAndTheUsage) {
    const BadArguments& c = GetParam();
    ProcessOutput result = RunProgram(c.program, c.args, 10000);
    EXPECT_EQ(2, result.status);
    EXPECT_NE(std::string::npos, result.err.find(Name(c.program) + ": " + c.complaint))
        << result.err;
    EXPECT_NE(std::string::npos, result.err.find("usage: " + Name(c.program))) << result.err;
    EXPECT_EQ("", result.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExampleBadArguments,
    ::testing::Values(BadArguments{ECHO_SERVER, {"-t", "tcp"}, "bad value for -t: tcp"},
                      BadArguments{ECHO_SERVER, {"-t", "2"}, "bad value for -t: 2"},
                      BadArguments{ECHO_SERVER, {"--colour", "red"}, "unknown option --colour"},
                      BadArguments{ECHO_SERVER, {"-p"}, "-p needs a value"},
                      BadArguments{ECHO_SERVER, {"-p", "7000x"}, "bad value for -p: 7000x"},
                      BadArguments{
                          ECHO_SERVER, {"-p", "7000", "extra"}, "unexpected argument extra"},
                      BadArguments{ECHO_CLIENT, {"-t", "rudp"}, "bad value for -t: rudp"},
                      BadArguments{ECHO_CLIENT, {"-n", "0"}, "bad value for -n: 0"},
                      BadArguments{ECHO_CLIENT, {"-p", "65536"}, "bad value for -p: 65536"},
                      BadArguments{ECHO_CLIENT, {"-x"}, "unknown option -x"},
                      BadArguments{CHAT_SERVER, {"-p", ""}, "bad value for -p: "},
                      BadArguments{CHAT_SERVER, {"-t", "1"}, "unknown option -t"},
                      BadArguments{CHAT_CLIENT, {"-p", "-1"}, "bad value for -p: -1"},
                      BadArguments{BLOCKING_CLIENT, {"-m"}, "-m needs a value"},
                      BadArguments{DEMO, {"--quick"}, "unknown option --quick"},
                      BadArguments{DEMO, {"now"}, "unexpected argument now"}));

TEST(Examples, EveryProgramAnswersHelpWithItsUsage) {
    for (const std::string& program :
         {ECHO_SERVER, ECHO_CLIENT, CHAT_SERVER, CHAT_CLIENT, BLOCKING_CLIENT, DEMO}) {
        ProcessOutput result = RunProgram(program, {"--help"}, 10000);
        EXPECT_EQ(0, result.status) << Name(program);
        EXPECT_EQ(0u, result.out.find("usage: " + Name(program))) << result.out;
        EXPECT_EQ("", result.err) << Name(program);
    }
}

// The examples send text as one string in a 1024-byte packet: 900 characters fit, 2,000 do not.
const std::string FITTING(900, 'k');
const std::string TOO_LONG(2000, 'k');

// The port a server announced with "... port N; ...", or 0.
int AnnouncedPort(const std::string& out) {
    const size_t at = out.find(" port ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
}

class EchoExample : public ::testing::TestWithParam<int> {};

TEST_P(EchoExample, TextComesBackWholeAndTextTooLongFailsOverEachTransport) {
    const int transport = GetParam();
    kvtest::ChildProcess server(ECHO_SERVER, {"-t", std::to_string(transport), "-p", "0"});
    ASSERT_TRUE(server.WaitForOutput("; Ctrl-C stops it")) << server.Finish(true).err;
    const int port = AnnouncedPort(server.Out());
    ASSERT_GT(port, 0) << server.Out();
    const std::vector<std::string> to = {"-t", std::to_string(transport), "-p",
                                         std::to_string(port)};
    const auto withText = [&](const std::string& text) {
        std::vector<std::string> args = to;
        args.insert(args.end(), {"-n", "2", "-m", text});
        return args;
    };

    ProcessOutput fits = RunProgram(ECHO_CLIENT, withText(FITTING));
    EXPECT_EQ(0, fits.status) << fits.err;
    for (const char* number : {" #1\"", " #2\""}) {
        EXPECT_NE(std::string::npos, fits.out.find("echo  \"" + FITTING + number))
            << fits.out.substr(0, 200);
    }
    ProcessOutput tooLong = RunProgram(ECHO_CLIENT, withText(TOO_LONG));
    EXPECT_EQ(1, tooLong.status);
    EXPECT_NE(std::string::npos, tooLong.err.find("does not fit")) << tooLong.err;
    EXPECT_EQ(std::string::npos, tooLong.out.find("echo")) << tooLong.out.substr(0, 200);

    if (transport == NET_TYPE_TCP) {
        ProcessOutput blocking = RunProgram(BLOCKING_CLIENT, {"-p", to[3], "-m", FITTING});
        EXPECT_EQ(0, blocking.status) << blocking.err;
        EXPECT_NE(std::string::npos, blocking.out.find("\"" + FITTING + "\""))
            << blocking.out.substr(0, 200);
        blocking = RunProgram(BLOCKING_CLIENT, {"-p", to[3], "-m", TOO_LONG});
        EXPECT_EQ(1, blocking.status);
        EXPECT_NE(std::string::npos, blocking.err.find("does not fit")) << blocking.err;
    }
    ProcessOutput served = server.Finish(true);
    EXPECT_EQ(0, served.status) << served.err;
}

INSTANTIATE_TEST_SUITE_P(Transports, EchoExample, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Rudp") : std::string("Tcp");
                         });

// A TCP peer that answers every frame with a frame of the same type and a different text.
void WrongEchoScript(int fd) {
    for (;;) {
        int32_t length = 0;
        if (!kvtest::RecvExact(fd, &length, 4) || length < 12 || length > 65536) {
            return;
        }
        std::string rest(static_cast<size_t>(length - 4), '\0');
        if (!kvtest::RecvExact(fd, &rest[0], rest.size())) {
            return;
        }
        CKvPacket reply(1024);
        int32_t type = 0;
        std::memcpy(&type, rest.data(), 4);
        reply.SetType(type, true);
        reply << std::string("not what you said");
        reply.EndWrite();
        if (!kvtest::SendAll(fd, reply.GetData(), static_cast<size_t>(reply.GetLength()))) {
            return;
        }
    }
}

TEST(Examples, ClientsFailWhenTheEchoDiffers) {
    kvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    kvtest::ScriptedPeer peer(listener, WrongEchoScript, 2);
    const std::string port = std::to_string(listener.Port());
    ProcessOutput echo = RunProgram(ECHO_CLIENT, {"-p", port, "-n", "1"});
    EXPECT_EQ(1, echo.status);
    EXPECT_NE(std::string::npos, echo.err.find("the echo differs")) << echo.err;
    ProcessOutput blocking = RunProgram(BLOCKING_CLIENT, {"-p", port});
    EXPECT_EQ(1, blocking.status);
    EXPECT_NE(std::string::npos, blocking.err.find("the echo differs")) << blocking.err;
}

// A server that reads the first frame and closes: the echo client says the server closed,
// not that it waited for an echo in vain.
TEST(Examples, EchoClientSaysTheServerClosed) {
    kvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    kvtest::ScriptedPeer peer(listener, [](int fd) {
        int32_t length = 0;
        kvtest::RecvExact(fd, &length, 4);
    });
    const long long start = kvtest::NowMs();
    ProcessOutput echo = RunProgram(ECHO_CLIENT, {"-p", std::to_string(listener.Port())});
    EXPECT_EQ(1, echo.status);
    EXPECT_EQ("the server closed the connection before the echo of #1\n", echo.err);
    EXPECT_LT(kvtest::NowMs() - start, 4000);
}

// A server that echoes one frame and closes in the same segment: the echo came, so the client
// succeeds, however soon after it the end of the connection is seen.
TEST(Examples, EchoClientTakesAnEchoThatTheCloseFollows) {
    kvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    const int runs = 40;  // the close is seen before the echo only now and then
    kvtest::ScriptedPeer peer(
        listener,
        [](int fd) {
            int32_t length = 0;
            if (!kvtest::RecvExact(fd, &length, 4) || length < 4 || length > 4096) {
                return;
            }
            std::string frame(static_cast<size_t>(length), '\0');
            std::memcpy(&frame[0], &length, 4);
            if (kvtest::RecvExact(fd, &frame[4], frame.size() - 4)) {
                kvtest::SendAll(fd, frame);
                shutdown(fd, SHUT_WR);
            }
        },
        runs);
    for (int run = 0; run < runs; ++run) {
        ProcessOutput echo =
            RunProgram(ECHO_CLIENT, {"-p", std::to_string(listener.Port()), "-n", "1"});
        EXPECT_EQ(0, echo.status) << "run " << run << ": " << echo.err;
    }
}

// The next line the chat room sends on `fd`, or "" when none comes within 5 s.
std::string NextChatLine(int fd) {
    int32_t length = 0;
    if (!kvtest::RecvExact(fd, &length, 4) || length < 12 || length > 65536) {
        return "";
    }
    std::vector<unsigned char> frame(static_cast<size_t>(length));
    std::memcpy(frame.data(), &length, 4);
    if (!kvtest::RecvExact(fd, frame.data() + 4, frame.size() - 4)) {
        return "";
    }
    CKvPacket packet(frame.data(), length);
    packet.BeginRead();
    std::string line;
    return packet.Read(line) == 1 ? line : "";
}

// A member the room puts out for sending what is not a chat line is seen to leave, as one
// that closes is.
TEST(Examples, ChatRoomAnnouncesAMemberItPutsOut) {
    kvtest::ChildProcess server(CHAT_SERVER, {"-p", "0"});
    ASSERT_TRUE(server.WaitForOutput("Ctrl-C closes it")) << server.Finish(true).err;
    const int port = AnnouncedPort(server.Out());
    kvtest::Fd stays = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(stays.Valid());
    EXPECT_NE(std::string::npos, NextChatLine(stays.Get()).find("joined"));
    kvtest::Fd intruder = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(intruder.Valid());
    const std::string joined = NextChatLine(stays.Get());
    ASSERT_NE(std::string::npos, joined.find("joined")) << joined;
    const std::string member = joined.substr(0, joined.find(" joined"));  // "* member N"

    CKvPacket notChat(64);
    notChat.SetType(99, true);
    notChat << 7;
    notChat.EndWrite();
    ASSERT_TRUE(kvtest::SendAll(intruder.Get(), notChat.GetData(), notChat.GetLength()));
    EXPECT_TRUE(kvtest::WaitPeerClosed(intruder.Get()));
    EXPECT_EQ(member + " left", NextChatLine(stays.Get()));
    ProcessOutput served = server.Finish(true);
    EXPECT_NE(std::string::npos, served.out.find(member + " left")) << served.out;
}

}  // namespace
