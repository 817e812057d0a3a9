/*
 * Checks the name lookup service at three levels: its request and reply bytes and names file, a
 * CLookupServer serving on a thread inside the test, and the kvlookupd program run as a child
 * process. Raw requests are built by Request and sent by Ask, which returns what the server wrote
 * before closing. The end-to-end tests instead let CKvSocketEx resolve a "dns:" name through the
 * configured server and then connect to a local target. Address and port of that server are
 * process-wide settings, so a test that changes them must put them back. The program tests are
 * compiled only when KVLOOKUPD_PATH is defined.
 */
#include "lookup_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvlookup.h"
#include "kvnetlib/kvsocketex.h"
#include "kvnetlib/kvversion.h"
#include "kvnetlib/netlib.h"
#include "support/exhaustion.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

using kvtest::Fd;
using kvtest::LoopbackListener;
using kvtest::ScriptedPeer;

// Writes the low byte first whatever the byte order of the machine: 24 becomes 18 00 00 00 in hex,
// and -5 becomes FB FF FF FF.
void AppendLe32(std::string& out, int32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads in the machine's own byte order, so it matches AppendLe32 on little-endian machines.
// memcpy is used because the position in the string need not be aligned for an int; four bytes
// must exist from `at` on.
int32_t ReadLe32(const std::string& bytes, size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Stands for "work out the count from the text". It is a value no case needs to send, so that 0
// and negative counts can still be passed as deliberate errors.
constexpr int RIGHT_COUNT = INT32_MIN;

// A request frame as CKvSocketEx sends it, or with another type or count.
std::string Request(const std::string& text, int type = DNS_QUERY_TYPE, int count = RIGHT_COUNT) {
    // The body is type, subtype, count, text and a zero byte, and the length word goes before it.
    // For "dns:svc" the count is 8 with the zero byte, the body is 12 + 8 = 20 bytes and the
    // length word is 24, since it counts its own four bytes too.
    std::string body;
    AppendLe32(body, type);
    AppendLe32(body, DEFAULT_SUBTYPE);
    AppendLe32(body, count == RIGHT_COUNT ? static_cast<int32_t>(text.size() + 1) : count);
    body += text;
    body.push_back('\0');
    std::string frame;
    AppendLe32(frame, static_cast<int32_t>(body.size() + 4));
    return frame + body;
}

// A names file in a temporary folder, removed with the object.
class NamesFile {
public:
    explicit NamesFile(const std::string& contents) {
        // A writable array, because mkdtemp puts the chosen name in place of the X characters.
        char dir[] = "/tmp/kvnet-names-XXXXXX";
        if (mkdtemp(dir) != nullptr)
            m_Dir = dir;
        // The stream is a temporary that is closed at the end of this statement, so the contents
        // are in the file before anyone opens it.
        std::ofstream(Path()) << contents;
    }
    ~NamesFile() {
        // The file goes first, as rmdir removes only an empty folder.
        std::remove(Path().c_str());
        rmdir(m_Dir.c_str());
    }
    std::string Path() const { return m_Dir + "/names.txt"; }

private:
    std::string m_Dir;
};

// A server serving on a thread of its own until the object goes.
class RunningServer {
public:
    // The names are added and Listen is called on the constructing thread, before Serve starts on
    // the other. So Ok() and the port are settled when the constructor returns.
    RunningServer(const std::string& address, int port) {
        m_Server.AddName("svc", "127.0.0.1");
        m_Server.AddName("other", "localhost");
        m_Ok = m_Server.Listen(address, port, m_Error);
        if (m_Ok)
            m_Thread = std::thread([this] { m_Server.Serve(); });
    }
    // Stop makes Serve return and join waits for that, so the thread is gone before m_Server is
    // destroyed. After a failed Listen there is no thread, hence the joinable check.
    ~RunningServer() {
        m_Server.Stop();
        if (m_Thread.joinable())
            m_Thread.join();
    }
    bool Ok() const { return m_Ok; }
    CLookupServer& Server() { return m_Server; }

private:
    CLookupServer m_Server;
    bool m_Ok = false;
    std::string m_Error;
    std::thread m_Thread;
};

// The reply to one raw request, or what came before the server closed. The request is
// followed by end of stream, so an incomplete one is seen as such at once.
std::string Ask(int port, const std::string& request) {
    Fd fd = kvtest::ConnectTo("127.0.0.1", port);
    // This text differs from the empty string, which means the server closed without a reply. A
    // test that expects "" therefore does not pass just because nothing was listening.
    if (!fd.Valid() || !kvtest::SendAll(fd.Get(), request))
        return "connect failed";
    // Closes the sending direction only; the reply can still come back on the same socket.
    shutdown(fd.Get(), SHUT_WR);
    return kvtest::RecvUntilClosed(fd.Get());
}

TEST(LookupServerCodec, DecodeRequestTakesTheTextAfterTheMarker) {
    struct Case {
        const char* name;
        std::string frame;
        bool ok;
        const char* asked;
    };
    std::string wrongLength = Request("dns:svc");
    // Changes the low byte of the length word from 24 to 30, while the frame still has 24 bytes.
    wrongLength[0] = 30;
    std::string noTerminator = Request("dns:svc");
    noTerminator.back() = 'x';
    // The right count for "dns:svc" is 8, so 3 falls short of the frame and 200 runs past it. The
    // last case keeps 12 bytes, which are length, type and subtype without the count. What comes
    // before the marker is dropped with it, so "game.dns:eu" asks for "eu".
    const Case cases[] = {
        {"marker first", Request("dns:svc"), true, "svc"},
        {"marker inside", Request("game.dns:eu"), true, "eu"},
        {"no marker", Request("svc"), true, "svc"},
        {"empty name", Request("dns:"), true, ""},
        {"other type", Request("dns:svc", 1002), false, ""},
        {"count short of the frame", Request("dns:svc", DNS_QUERY_TYPE, 3), false, ""},
        {"count past the frame", Request("dns:svc", DNS_QUERY_TYPE, 200), false, ""},
        {"negative count", Request("dns:svc", DNS_QUERY_TYPE, -5), false, ""},
        {"length word differs", wrongLength, false, ""},
        {"no terminator", noTerminator, false, ""},
        {"head only", Request("dns:svc").substr(0, 12), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "";
        EXPECT_EQ(c.ok, CLookupServer::DecodeRequest(c.frame.data(),
                                                     static_cast<int>(c.frame.size()), name));
        if (c.ok) {
            EXPECT_EQ(c.asked, name);
        }
    }
}

TEST(LookupServerCodec, RepliesDecodeWithTheClientsDecoder) {
    std::string found = CLookupServer::EncodeReply(true, "10.0.0.5");
    std::string address = "dns:svc";
    EXPECT_EQ(1, KvDecodeLookupReply(found.data(), static_cast<int>(found.size()), address));
    EXPECT_EQ("10.0.0.5", address);
    EXPECT_EQ(static_cast<int32_t>(found.size()), ReadLe32(found, 0));

    std::string missing = CLookupServer::EncodeReply(false, "");
    address = "dns:svc";
    EXPECT_EQ(0, KvDecodeLookupReply(missing.data(), static_cast<int>(missing.size()), address));
    // Offset 12 is the fourth word, where a request has its count. A reply for an unknown name
    // carries -1 there.
    EXPECT_EQ(-1, ReadLe32(missing, 12));
}

TEST(LookupServerNames, LoadFileReadsPairsAndNamesTheBadLine) {
    // Covers what the format allows: a comment, an empty line, a tab as separator and blanks
    // around a pair. Two names remain.
    NamesFile good("# comment\n\nsvc 127.0.0.1\n  other\tlocalhost  \n");
    CLookupServer server;
    std::string error;
    ASSERT_TRUE(server.LoadFile(good.Path(), error)) << error;
    EXPECT_EQ(2u, server.NameCount());

    struct Case {
        const char* contents;
        const char* error;
    };
    // Lines are counted from 1. In the first and third case a good line comes before the bad one,
    // and the count of 0 below shows that a failed load does not keep the names it had already
    // read.
    const Case cases[] = {
        {"a 1.2.3.4\nlonely\n", ":2: expected 'name address'"},
        {"a 1.2.3.4 extra\n", ":1: expected 'name address'"},
        {"a 1.2.3.4\na 5.6.7.8\n", ":2: duplicate name 'a'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        NamesFile bad(c.contents);
        CLookupServer other;
        std::string message;
        EXPECT_FALSE(other.LoadFile(bad.Path(), message));
        // Searched for rather than compared whole, because the message begins with the path of a
        // temporary folder that differs on each run.
        EXPECT_NE(std::string::npos, message.find(c.error)) << message;
        EXPECT_EQ(0u, other.NameCount());
    }
    std::string message;
    EXPECT_FALSE(server.LoadFile("/nonexistent/names.txt", message));
    EXPECT_EQ("cannot read /nonexistent/names.txt", message);

    // A path that opens but is no names file: a folder cannot be read, and /dev/zero is one
    // endless line, refused at its bound instead of read into memory whole.
    const std::string folder = ::testing::TempDir();
    EXPECT_FALSE(server.LoadFile(folder, message));
    EXPECT_EQ("cannot read " + folder, message);
    EXPECT_FALSE(server.LoadFile("/dev/zero", message));
    EXPECT_EQ("/dev/zero:1: line longer than 4096 characters", message);
    NamesFile longLine("a 1.2.3.4\nb " + std::string(5000, '1') + "\n");
    EXPECT_FALSE(server.LoadFile(longLine.Path(), message));
    EXPECT_NE(std::string::npos, message.find(":2: line longer than 4096 characters")) << message;
    // The four failed loads since the good one, a missing file, a folder, /dev/zero and the long
    // line, have left its two names in place.
    EXPECT_EQ(2u, server.NameCount());
}

TEST(LookupServerServe, AnswersKnownAndUnknownNames) {
    RunningServer running("127.0.0.1", 0);
    ASSERT_TRUE(running.Ok());
    const int port = running.Server().Port();
    EXPECT_EQ(CLookupServer::EncodeReply(true, "127.0.0.1"), Ask(port, Request("dns:svc")));
    EXPECT_EQ(CLookupServer::EncodeReply(false, ""), Ask(port, Request("dns:nobody")));
    // A reply that says the name is unknown counts as answered too.
    EXPECT_EQ(2, running.Server().Answered());
}

TEST(LookupServerServe, MalformedRequestsGetAClosedConnection) {
    RunningServer running("127.0.0.1", 0);
    ASSERT_TRUE(running.Ok());
    const int port = running.Server().Port();
    // Only a length word: one announces 2147483647 bytes, the other 3, less than the word itself
    // takes. The single byte in the list below is not even a whole length word.
    std::string huge;
    AppendLe32(huge, 0x7FFFFFFF);
    std::string tiny;
    AppendLe32(tiny, 3);
    const std::string requests[] = {Request("dns:svc", 1003), Request("dns:svc", 1001, 99), huge,
                                    tiny, "\x10"};
    for (const std::string& request : requests) {
        EXPECT_EQ("", Ask(port, request));
    }
    // A connection closed without a reply does not count as answered, however many bytes it sent.
    EXPECT_EQ(0, running.Server().Answered());
    // Still serving afterwards.
    EXPECT_EQ(CLookupServer::EncodeReply(true, "127.0.0.1"), Ask(port, Request("dns:svc")));
}

TEST(LookupServerServe, SilentAndSlowClientsDoNotHoldUpOthers) {
    RunningServer running("127.0.0.1", 0);
    ASSERT_TRUE(running.Ok());
    const int port = running.Server().Port();
    Fd silent = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(silent.Valid());
    Fd slow = kvtest::ConnectTo("127.0.0.1", port);
    const std::string request = Request("dns:other");
    // Six bytes are the length word and half of the type, so the server has to keep a partly read
    // request while it answers the others.
    ASSERT_TRUE(kvtest::SendAll(slow.Get(), request.substr(0, 6)));

    std::vector<std::thread> clients;
    // Given its full size before the threads start, so each writes its own element and nothing
    // moves. The replies are read after the joins.
    std::vector<std::string> replies(32);
    for (size_t i = 0; i < replies.size(); ++i) {
        clients.emplace_back([&, i] { replies[i] = Ask(port, Request("dns:svc")); });
    }
    for (std::thread& t : clients)
        t.join();
    for (const std::string& reply : replies) {
        EXPECT_EQ(CLookupServer::EncodeReply(true, "127.0.0.1"), reply);
    }
    // The rest arrives after 32 other clients were served and must still complete the first six
    // bytes. The reply is "localhost" as it was added, not an address resolved from it.
    ASSERT_TRUE(kvtest::SendAll(slow.Get(), request.substr(6)));
    EXPECT_EQ(CLookupServer::EncodeReply(true, "localhost"), kvtest::RecvUntilClosed(slow.Get()));
}

// Out of descriptors, accept fails while the backlog stays readable: the server must not spin
// on it, and takes the waiting connections once descriptors are back.
TEST(LookupServerServe, NoSpinWhileDescriptorsRunOutAndServingResumesAfter) {
    RunningServer running("127.0.0.1", 0);
    ASSERT_TRUE(running.Ok());
    const int port = running.Server().Port();
    ASSERT_EQ(CLookupServer::EncodeReply(true, "127.0.0.1"), Ask(port, Request("dns:svc")));
    kvtest::Activity exhausted;
    pid_t child = -1;
    {
        // Holds the process out of descriptors until the end of this block, where they come back.
        // The connection has to come from a child, since this process cannot open a socket
        // meanwhile, and the activity is measured over two seconds of that state.
        kvtest::DescriptorExhaustion exhaustion;
        ASSERT_TRUE(exhaustion.Exhausted());
        child = kvtest::StartConnectingChild(port, exhaustion);
        exhausted = kvtest::MeasureActivity(2000);
    }
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    // Reaps the killed child, so that no zombie stays behind for the rest of the test run.
    waitpid(child, nullptr, 0);
    // A loop that polls the readable listener and fails in accept without a pause would use most
    // of a core and wake far more often than this.
    EXPECT_LT(exhausted.cpuShare, 0.25);
    EXPECT_LT(exhausted.wakeupsPerSecond, 2000);
    EXPECT_EQ(CLookupServer::EncodeReply(true, "127.0.0.1"), Ask(port, Request("dns:svc")));
    std::printf("exhausted_cpu_share=%.3f exhausted_wakeups_per_s=%.0f\n", exhausted.cpuShare,
                exhausted.wakeupsPerSecond);
}

TEST(LookupServerServe, ListenFailuresAreOneLine) {
    CLookupServer server;
    std::string error;
    EXPECT_FALSE(server.Listen("not-an-address", 1928, error));
    EXPECT_EQ("not an IPv4 address and port: not-an-address:1928", error);
    LoopbackListener taken;
    ASSERT_TRUE(taken.Ok());
    EXPECT_FALSE(server.Listen("127.0.0.1", taken.Port(), error));
    // Compares the start of the message only, leaving open what follows the address.
    EXPECT_EQ(0u, error.find("cannot listen on 127.0.0.1:" + std::to_string(taken.Port())))
        << error;
    // Neither Listen above succeeded, so there is nothing to serve and Serve must return instead
    // of blocking.
    EXPECT_FALSE(server.Serve());
}

// ---- end to end with CKvSocketEx through Zevero.ini -----------------------------------

// A free loopback address whose port 1928 can be bound, for the server under test.
std::string FreeLookupAddress() {
    // The probe is destroyed on return, which frees the port for the server under test. An empty
    // string means that no address was found.
    std::unique_ptr<LoopbackListener> probe = kvtest::ListenOnFixedPort(DNS_SERVER_PORT);
    return probe ? probe->Address() : std::string();
}

// The lookup yields only an address; the port of the real connection is the one given to Connect.
// The echoed bytes prove that the socket reached the target and not the lookup server.
TEST(LookupServerEndToEnd, BlockingSocketConnectsToTheNameTheServerGives) {
    std::string address = FreeLookupAddress();
    ASSERT_FALSE(address.empty());
    RunningServer running(address, DNS_SERVER_PORT);
    ASSERT_TRUE(running.Ok());
    kvtest::ScopedModuleIni ini("[dnsserver]\nip=" + address + "\n");

    LoopbackListener target;
    ASSERT_TRUE(target.Ok());
    ScriptedPeer echo(target, kvtest::EchoScript);
    CKvSocketEx socket;
    ASSERT_EQ(1, socket.Connect("dns:svc", target.Port(), 2));
    char ping[4] = {'p', 'i', 'n', 'g'};
    ASSERT_EQ(1, socket.SendBuffer(ping, 4));
    char back[4];
    ASSERT_EQ(1, socket.RecvBuffer(back, 4));
    EXPECT_EQ(0, std::memcmp(ping, back, 4));

    CKvSocketEx unknown;
    EXPECT_EQ(0, unknown.Connect("dns:nobody", target.Port(), 2));
    // Two answers show that the second Connect failed because the server said the name is unknown,
    // not because the server was out of reach.
    EXPECT_EQ(2, running.Server().Answered());
}

// The lookup server's port from the configuration file, or from the call, which wins; the file
// itself where NetLibSetConfigFile or KVNETLIB_CONFIG puts it.
TEST(LookupServerEndToEnd, ThePortComesFromTheFileOrTheCall) {
    RunningServer running("127.0.0.1", 0);
    ASSERT_TRUE(running.Ok());
    const int live = running.Server().Port();
    kvtest::ReservedPort dead;  // refuses connects
    ASSERT_TRUE(dead.Ok());
    LoopbackListener target;
    ASSERT_TRUE(target.Ok());
    // The script does nothing, since these cases only ask whether Connect succeeds.
    ScriptedPeer accepting(
        target, [](int) {}, 100);

    struct Case {
        const char* name;
        std::string filePort;  // the `port` line of dnsserver; empty: none
        int callPort;          // NetLibSetLookupPort's, 0: none
        int usedPort;          // 0: none, the lookup fails at once
        int connected;         // -1: not tried, another test's server may hold 1928
    };
    const std::string livePort = "port=" + std::to_string(live) + "\n";
    const std::string deadPort = "port=" + std::to_string(dead.Port()) + "\n";
    const Case cases[] = {
        {"file names the server's port", livePort, 0, live, 1},
        {"file names a port nobody serves", deadPort, 0, dead.Port(), 0},
        {"the call wins over the file", deadPort, live, live, 1},
        {"the call's port can be wrong too", livePort, dead.Port(), dead.Port(), 0},
        {"no port in the file", "", 0, DNS_SERVER_PORT, -1},
        {"the file's port is not a port", "port=70000\n", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a settings file of its own, which lasts until the end of the loop body,
        // past the Connect that needs it.
        NamesFile settings("[dnsserver]\nip=127.0.0.1\n" + c.filePort);
        NetLibSetConfigFile(settings.Path().c_str());
        // The port set by the call outlives a case, so it is set each time; 0 takes back the one
        // from the case before and lets the file decide.
        ASSERT_EQ(1, NetLibSetLookupPort(c.callPort));
        EXPECT_EQ(c.usedPort, NetLibGetLookupPort());
        if (c.connected >= 0) {
            CKvSocketEx socket;
            EXPECT_EQ(c.connected, socket.Connect("dns:svc", target.Port(), 2));
        }
    }
    ASSERT_EQ(1, NetLibSetLookupPort(0));

    NamesFile named("[dnsserver]\nip=127.0.0.1\nport=" + std::to_string(live) + "\n");
    // Drops the path set in the loop, so that the environment variable decides where the settings
    // are read.
    NetLibSetConfigFile(nullptr);
    setenv("KVNETLIB_CONFIG", named.Path().c_str(), 1);
    CKvSocketEx socket;
    EXPECT_EQ(1, socket.Connect("dns:svc", target.Port(), 2)) << "KVNETLIB_CONFIG";
    unsetenv("KVNETLIB_CONFIG");
    // The answers are the first and third case and the connect through KVNETLIB_CONFIG. The others
    // went to the dead port, were not tried, or had no usable port.
    EXPECT_EQ(3, running.Server().Answered());
}

#ifdef KVLOOKUPD_PATH

// Everything a pipe carries until its writer ends.
std::string ReadAll(int fd) {
    std::string out;
    char chunk[512];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        // A signal that interrupts read is not the end of the output, so the read is repeated. Any
        // other error ends it like end of file and returns what came so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(chunk, static_cast<size_t>(n));
    }
}

struct ProgramResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs kvlookupd with `args` and waits for it to end.
ProgramResult RunProgram(const std::vector<std::string>& args) {
    // The output is read to its end before waitpid. The other way round, a child that fills the
    // pipe would wait for a reader while the parent waits for the child.
    int pipeFds[2];
    ProgramResult result;
    if (pipe(pipeFds) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KVLOOKUPD_PATH));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KVLOOKUPD_PATH, argv.data());
        // _exit skips the exit handlers and buffered output copied from the test process by fork.
        // It is reached only if execv fails, and 127 is the code shells use for a command that was
        // not found.
        _exit(127);
    }
    // The parent's copy of the write end must be closed, or ReadAll would never see the end of the
    // pipe.
    close(pipeFds[1]);
    Fd out(pipeFds[0]);
    result.output = ReadAll(out.Get());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, which matches none of the expected
    // results.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(LookupProgram, ArgumentErrorsAreOneLineWithAnExitCode) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* output;
    };
    // Exit code 2 is for arguments that are wrong in themselves, 1 for a names file that cannot be
    // read. "12ab" must be refused as a whole instead of being read as 12.
    const Case cases[] = {
        {{"--file"}, 2, "kvlookupd: --file needs a value (see --help)\n"},
        {{"--port", "70000", "--file", "x"},
         2,
         "kvlookupd: --port must be a number from 0 to 65535, not '70000' (see --help)\n"},
        {{"--port", "12ab", "--file", "x"},
         2,
         "kvlookupd: --port must be a number from 0 to 65535, not '12ab' (see --help)\n"},
        {{"--verbose"}, 2, "kvlookupd: unknown argument '--verbose' (see --help)\n"},
        {{}, 2, "kvlookupd: --file is required (see --help)\n"},
        {{"--file", "/nonexistent/names"}, 1, "kvlookupd: cannot read /nonexistent/names\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ProgramResult result = RunProgram(c.args);
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_EQ(c.output, result.output);
    }
    ProgramResult help = RunProgram({"--help"});
    EXPECT_EQ(0, help.exitCode);
    // Only the first words are fixed, so the rest of the help text can change without touching
    // this test.
    EXPECT_EQ(0u, help.output.find("usage: kvlookupd --file PATH"));
    ProgramResult version = RunProgram({"--version"});
    EXPECT_EQ(0, version.exitCode);
    EXPECT_EQ(std::string("kvlookupd (KvNetLib) ") + KVNETLIB_VERSION_STRING + "\n",
              version.output);
}

TEST(LookupProgram, ServesLookupsUntilTerminated) {
    std::string address = FreeLookupAddress();
    ASSERT_FALSE(address.empty());
    NamesFile names("svc 127.0.0.1\n");
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        // execl takes a variable argument list, so the closing null must be cast to a pointer
        // type. Only standard output goes to the pipe here; errors still reach the terminal.
        execl(KVLOOKUPD_PATH, KVLOOKUPD_PATH, "--bind", address.c_str(), "--file",
              names.Path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    Fd out(pipeFds[0]);
    // Readiness is found by connecting until it works. These probes send no request and close
    // again, which the program has to put up with.
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return kvtest::ConnectTo(address, DNS_SERVER_PORT).Valid(); }, 10000));

    {
        kvtest::ScopedModuleIni ini("[dnsserver]\nip=" + address + "\n");
        LoopbackListener target;
        ASSERT_TRUE(target.Ok());
        CKvSocketEx socket;
        EXPECT_EQ(1, socket.Connect("dns:svc", target.Port(), 2));
        // Accepting after Connect has returned works because the kernel keeps the finished
        // connection in the backlog.
        EXPECT_TRUE(target.Accept().Valid());
    }

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // SIGTERM must lead to a normal exit with code 0. The output is compared whole, so the start
    // line has to be the one thing printed; being that short, it fits in the pipe unread until
    // now.
    EXPECT_EQ("kvlookupd: 1 names, listening on " + address + ":1928\n", ReadAll(out.Get()));
}

// --port 0 as kvnet lookupd has it: a port the system picks, named on the first line, which
// a client reaches through the lookup port of its configuration.
TEST(LookupProgram, PortZeroServesOnThePortItNames) {
    NamesFile names("svc 127.0.0.1\n");
    kvtest::ChildProcess program(KVLOOKUPD_PATH,
                                 {"--port", "0", "--bind", "127.0.0.1", "--file", names.Path()});
    // Waiting for the line end makes sure that the whole port number has arrived before it is
    // parsed; atoi then stops at that line end.
    ASSERT_TRUE(program.WaitForOutput("\n")) << program.Out();
    const std::string prefix = "kvlookupd: 1 names, listening on 127.0.0.1:";
    ASSERT_EQ(0u, program.Out().find(prefix)) << program.Out();
    const int port = std::atoi(program.Out().c_str() + prefix.size());
    ASSERT_GT(port, 0);

    NamesFile settings("[dnsserver]\nip=127.0.0.1\n");
    NetLibSetConfigFile(settings.Path().c_str());
    // The settings file gives only the address, so the port has to come from this call; without it
    // the lookup would go to the default port.
    ASSERT_EQ(1, NetLibSetLookupPort(port));
    LoopbackListener target;
    ASSERT_TRUE(target.Ok());
    CKvSocketEx socket;
    EXPECT_EQ(1, socket.Connect("dns:svc", target.Port(), 2));
    // Both settings are process-wide and the file goes away with this test, so they are cleared
    // for the tests that follow.
    NetLibSetLookupPort(0);
    NetLibSetConfigFile(nullptr);
    EXPECT_EQ(0, program.Finish(true).status);
}

#endif  // KVLOOKUPD_PATH

}  // namespace
