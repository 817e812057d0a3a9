// kvnet: a command-line tool for people who run servers built on KvNetLib.
//   kvnet serve | send | lookupd [options]      kvnet <command> --help for each
#include <cstdio>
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
    "  send      connect, send frames, print what comes back (frame head and payload hex)\n"
    "  lookupd   run the name-lookup server that answers CKvSocketEx \"dns:\" addresses\n"
    "\n"
    "kvnet <command> --help describes the options of each command;\n"
    "kvnet --version shows the version.\n";

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* help;
};

const Command COMMANDS[] = {
    {"serve", ServeCommand, SERVE_HELP},
    {"send", SendCommand, SEND_HELP},
    {"lookupd", LookupdCommand, LOOKUPD_HELP},
};

}  // namespace

void PrintError(const char* command, const std::string& message) {
    std::fprintf(stderr, "kvnet %s: %s\n", command, message.c_str());
}

int FreeTcpPort() {
    CKvSocket probe;
    std::string ip;
    unsigned int port = 0;
    if (probe.OpenSocket() != 1 || probe.Bind(0) != 1 || probe.GetSockName(ip, &port) != 1) {
        return 0;
    }
    return static_cast<int>(port);
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // line by line, also into a pipe
    std::vector<std::string> args(argv + 1, argv + argc);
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
        for (const std::string& arg : rest) {
            if (arg == "--help" || arg == "-h") {
                std::fputs(command.help, stdout);
                return 0;
            }
        }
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
