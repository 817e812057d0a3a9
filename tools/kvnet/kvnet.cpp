// kvnet: a command-line tool for people who run servers built on KvNetLib.
//   kvnet [--log PATH|off] serve | send | lookupd [options]      kvnet <command> --help for each
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <kvnetlib/kvnetlib.h>

#include "commands.h"
#include "options.h"

namespace {

const char* const MAIN_HELP =
    "usage: kvnet <command> [options]\n"
    "\n"
    "commands:\n"
    "  serve     run an echo or sink server on a transport and port, printing events and\n"
    "            per-connection statistics\n"
    "  send      connect, send frames of bytes or typed values, print what comes back (frame\n"
    "            head, and the payload in hex or as typed values)\n"
    "  lookupd   run the name-lookup server that answers CKvSocketEx \"dns:\" addresses\n"
    "\n"
    "options before the command:\n"
    "  --log PATH|stderr|off\n"
    "                   where the library's log lines go: by default (stderr) on standard\n"
    "                   error only; PATH: appended to PATH as well; off: nowhere. Without\n"
    "                   --log, KVNETLIB_LOG names the file (or off); never standard output\n"
    "  --version        show the version\n"
    "\n"
    "kvnet <command> --help describes the options of each command.\n";

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* help;
};

// main finds the command by name in this table, so a new command needs a row here. The help
// pointers are read from variables defined in other source files, which works at start-up as long
// as those are initialised from literals, as LOOKUPD_HELP is.
const Command COMMANDS[] = {
    {"serve", ServeCommand, SERVE_HELP},
    {"send", SendCommand, SEND_HELP},
    {"lookupd", LookupdCommand, LOOKUPD_HELP},
};

}  // namespace

void PrintError(const char* command, const std::string& message) {
    std::fprintf(stderr, "kvnet %s: %s\n", command, message.c_str());
}

namespace {

// A tool's standard output is what scripts read: the library's lines go to standard error, and
// into a file only when asked (--log PATH or KVNETLIB_LOG), never beside the installed program.
void LogToStderr() {
    NetLibSetLogFile(nullptr);
    NetLibSetLogEcho(NETLIB_LOG_ECHO_STDERR);
}

// Sets the default before --log is looked at. With the variable unset there is no file, only
// stderr; with "off" nothing is changed here; with a path the echo to stderr is added.
void LogToStderrUnlessTold() {
    const char* told = std::getenv("KVNETLIB_LOG");
    if (told == nullptr) {
        LogToStderr();
    } else if (std::string(told) != "off") {
        NetLibSetLogEcho(NETLIB_LOG_ECHO_STDERR);  // the file stays KVNETLIB_LOG's
    }
}

// Takes the options that come before the command off the front of `args`. Returns -1 to go on,
// or the exit status.
int TakeGeneralOptions(std::vector<std::string>& args) {
    // Stops at the first word without "--", which main takes as the command. Options are applied
    // as they are read, so of two --log options the later wins.
    while (!args.empty() && args[0].compare(0, 2, "--") == 0) {
        const std::string& arg = args[0];
        std::string path;
        if (arg == "--log" || arg.compare(0, 6, "--log=") == 0) {
            // "--log=x" carries its value, while "--log" takes the next word. Exactly "--log=",
            // six characters, has nothing after the sign and is refused, like a "--log" that is
            // the last word.
            const bool joined = arg.size() > 5;
            if (joined ? arg.size() == 6 : args.size() < 2) {
                std::fprintf(stderr, "kvnet: --log needs a value (see kvnet --help)\n");
                return 2;
            }
            // `arg` refers to args[0], which the erase below changes, so the path is copied first.
            path = joined ? arg.substr(6) : args[1];
            args.erase(args.begin(), args.begin() + (joined ? 1 : 2));
        } else if (arg == "--help" || arg == "--version") {
            // Left at the front of `args` for main to answer.
            return -1;
        } else {
            std::fprintf(stderr, "kvnet: unknown option %s (see kvnet --help)\n", arg.c_str());
            return 2;
        }
        if (path == "off") {
            NetLibSetLogFile(nullptr);
            NetLibSetLogEcho(NETLIB_LOG_ECHO_OFF);
        } else if (path == "stderr") {
            LogToStderr();
        } else {
            NetLibSetLogFile(path.c_str());
            NetLibSetLogEcho(NETLIB_LOG_ECHO_STDERR);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // line by line, also into a pipe
    std::vector<std::string> args(argv + 1, argv + argc);
    LogToStderrUnlessTold();
    const int status = TakeGeneralOptions(args);
    if (status >= 0) {
        return status;
    }
    // Help that was asked for goes to stdout with status 0; a missing command gets the same text
    // on stderr with status 2, so scripts see an error.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(MAIN_HELP, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        std::printf("kvnet (KvNetLib) %s\n", KVNETLIB_VERSION_STRING);
        return 0;
    }
    for (const Command& command : COMMANDS) {
        if (args[0] != command.name) {
            continue;
        }
        std::vector<std::string> rest(args.begin() + 1, args.end());
        // Looks through all the arguments before the command parses them, so --help works beside
        // bad options and even where it would stand as an option's value.
        for (const std::string& arg : rest) {
            if (arg == "--help" || arg == "-h") {
                std::fputs(command.help, stdout);
                return 0;
            }
        }
        // UsageError does not derive from std::exception, so it needs its own handler, which also
        // keeps status 2 for bad arguments apart from status 1 for other failures.
        try {
            return command.run(rest);
        } catch (const UsageError& error) {
            PrintError(command.name, error.message);
            return 2;
        } catch (const std::exception& error) {
            PrintError(command.name, error.what());
            return 1;
        }
    }
    std::fprintf(stderr, "kvnet: unknown command '%s' (use serve, send or lookupd)\n",
                 args[0].c_str());
    return 2;
}

std::string EndpointText(const std::string& ip, unsigned port) {
    const bool bare6 = ip.find(':') != std::string::npos && ip.front() != '[';
    return (bare6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}
