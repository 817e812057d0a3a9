// kvnet lookupd: the name-lookup server that answers CKvSocketEx "dns:" addresses.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "lookup_server.h"
#include "options.h"

const char* const LOOKUPD_HELP =
    "usage: kvnet lookupd --file NAMES [options]\n"
    "  --file NAMES           text file of \"name address\" lines ('#' starts a comment)\n"
    "  --port N               port to listen on, 0-65535 (0 picks a free one); default 1928\n"
    "  --bind ADDRESS         dotted IPv4 address to listen on; default 127.0.0.1\n"
    "Answers each request \"dns:name\" with the address of the file, or status -1. Runs until\n"
    "SIGINT or SIGTERM. The first line names the port: \"lookupd listening on <address> port "
    "<N>\".\n";

namespace {

CLookupServer* s_Server = nullptr;  // for the signal handler only

void OnStopSignal(int) {
    if (s_Server != nullptr) {
        s_Server->Stop();
    }
}

}  // namespace

int LookupdCommand(const std::vector<std::string>& args) {
    Options options(args, {"file", "port", "bind"}, {});
    if (!options.Has("file")) {
        throw UsageError{"--file is required"};
    }
    int port = ParsePort(options, CLookupServer::DEFAULT_PORT);
    std::string bind = options.Text("bind", "127.0.0.1");

    CLookupServer server;
    std::string error;
    // The names are loaded before the port is opened, so a bad file ends the command without
    // listening.
    if (!server.LoadFile(options.Text("file", ""), error)) {
        PrintError("lookupd", error);
        return 1;
    }
    if (!server.Listen(bind, port, error)) {
        PrintError("lookupd", error);
        return 1;
    }
    // Port() gives the port in use, which differs from `port` when that is 0.
    std::printf("lookupd listening on %s port %d, %zu names\n", bind.c_str(), server.Port(),
                server.NameCount());

    // Set before the handlers are installed, so that a signal arriving at once finds the server.
    s_Server = &server;
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Holds the command here while requests are answered; on a signal, the handler's Stop is what
    // ends it.
    server.Serve();
    // The handlers stay installed and `server` is a local, so the pointer is cleared before the
    // object goes away.
    s_Server = nullptr;
    std::printf("lookupd stopped after %ld answers\n", server.Answered());
    return 0;
}
