// kvlookupd: answers the `dns:` lookups of CKvSocketEx from a file of `name address` lines.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvnetlib/kvlog.h"
#include "kvnetlib/kvversion.h"
#include "lookup_server.h"

namespace {

// A signal handler receives no pointer of its own, so it finds the server here. Null outside the
// stretch of main that runs Serve, and OnSignal then does nothing.
CLookupServer* s_server = nullptr;

void OnSignal(int) {
    if (s_server != nullptr)
        s_server->Stop();
}

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: kvlookupd --file PATH [--port N] [--bind ADDRESS]\n"
                 "Answers name lookups (request type 1001, reply type 1002) from a file of\n"
                 "'name address' lines; '#' starts a comment line.\n"
                 "  --file PATH      the names file (required)\n"
                 "  --port N         TCP port to listen on, 0-65535 (0 picks a free one;\n"
                 "                   the first line names it); default %d\n"
                 "  --bind ADDRESS   IPv4 address to listen on (default 127.0.0.1)\n"
                 "  --help           show this text\n"
                 "  --version        show the version\n",
                 CLookupServer::DEFAULT_PORT);
}

// Exit status 1 stands for a failure while running: the names file, the listening socket or the
// serving loop. UsageError gives 2 for a command line that cannot be used.
int Fail(const std::string& message) {
    std::fprintf(stderr, "kvlookupd: %s\n", message.c_str());
    return 1;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "kvlookupd: %s (see --help)\n", message.c_str());
    return 2;
}

// Leaves `port` untouched on failure. strtol stops at the first character it cannot use, so ""
// fails with end == text and "80x" fails because end points at the 'x'.
bool ParsePort(const char* text, int& port) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // What the library logs goes to standard error, not into a file beside the program; the
    // file KVNETLIB_LOG names, when it names one, is kept.
    const char* told = std::getenv("KVNETLIB_LOG");
    if (told == nullptr) {
        NetLibSetLogFile(nullptr);
    }
    // With KVNETLIB_LOG naming a file, the echo is switched on as well; the value "off" is the one
    // case that leaves it alone.
    if (told == nullptr || std::strcmp(told, "off") != 0) {
        NetLibSetLogEcho(NETLIB_LOG_ECHO_STDERR);
    }
    std::string file;
    std::string bind = "127.0.0.1";
    int port = CLookupServer::DEFAULT_PORT;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("kvlookupd (KvNetLib) %s\n", KVNETLIB_VERSION_STRING);
            return 0;
        }
        // Past this test the argument is one of the three options that take a value, so the value
        // is fetched in one place below.
        if (arg != "--file" && arg != "--port" && arg != "--bind") {
            return UsageError("unknown argument '" + arg + "'");
        }
        if (i + 1 >= argc)
            return UsageError(arg + " needs a value");
        const char* value = argv[++i];
        if (arg == "--file") {
            file = value;
        } else if (arg == "--bind") {
            bind = value;
        } else if (!ParsePort(value, port)) {
            return UsageError("--port must be a number from 0 to 65535, not '" +
                              std::string(value) + "'");
        }
    }
    if (file.empty())
        return UsageError("--file is required");

    CLookupServer server;
    std::string error;
    if (!server.LoadFile(file, error))
        return Fail(error);
    if (!server.Listen(bind, port, error))
        return Fail(error);

    // Set before the handlers are installed, so that a signal arriving right after finds the
    // server.
    s_server = &server;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Prints server.Port(), not `port`: with --port 0 this is the number the system picked.
    std::printf("kvlookupd: %zu names, listening on %s:%d\n", server.NameCount(), bind.c_str(),
                server.Port());
    // Output to a pipe is buffered, and Serve blocks: without the flush a program waiting for this
    // line to learn the port would not see it.
    std::fflush(stdout);
    const bool served = server.Serve();
    // `server` is destroyed when main returns; a later signal must not reach it.
    s_server = nullptr;
    if (!served)
        return Fail("waiting for connections failed");
    return 0;
}
