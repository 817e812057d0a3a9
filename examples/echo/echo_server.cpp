// Echo server: sends every frame it receives back to its sender, over either transport.
//   kvnet_echo_server [-t 0|1] [-p port]      (0 reliable UDP, 1 TCP; default TCP on 7000;
//                                             port 0: one the system picks, printed)
// Stop it with Ctrl-C.
#include <kvnetlib/kvnetlib.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_line.h"

// A server is its own listener: override the callbacks you need. They run on the library's
// threads, and may send, disconnect and query from there.
class EchoServer : public CKvServer {
public:
    // Release before this object's members go away: events stop arriving after it.
    ~EchoServer() override { ReleaseServer(); }

    void OnConnected(int id, int) override { std::printf("connected     id %d\n", id); }
    void OnDisconnect(int id, int) override { std::printf("disconnected  id %d\n", id); }

    // OnRecvice gets the raw frame, head included. Send does not copy the bytes; the
    // transport copies them if it must keep them after the call, so `data` may go away after.
    void OnRecvice(int id, unsigned char* data, int length, int) override {
        if (Send(id, data, length, 0, 0) != 0) {
            std::printf("refused       id %d, %d bytes\n", id, length);
        }
    }
};

const char USAGE[] =
    "usage: kvnet_echo_server [-t 0|1] [-p port]\n"
    "  -t  transport: 0 reliable UDP, 1 TCP (default 1)\n"
    "  -p  port to serve, 1 to 65535, or 0 for one the system picks (default 7000)\n";

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one line at a time, also into a pipe or file
    int transport = NET_TYPE_TCP;
    int port = 7000;
    const int status = ParseCommandLine(
        argc, argv, "kvnet_echo_server", USAGE, "t:p:", [&](int letter, const char* value) {
            return letter == 't' ? ParseNumber(value, NET_TYPE_RUDP, NET_TYPE_TCP, transport)
                                 : ParseNumber(value, 0, 65535, port);
        });
    if (status >= 0) {
        return status;
    }

    // Block the stop signals before the library starts its threads, so that they inherit the
    // mask and the main thread alone takes the signal in sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Every local address; with port 0 the system picks the port, and GetListenPort tells it.
    EchoServer server;
    if (server.InitServer(transport) != 1 || server.StartServerAt("0.0.0.0", port) != 1) {
        std::fprintf(stderr, "cannot start the server on port %d\n", port);
        return 1;
    }
    std::printf("echo server on %s port %d; Ctrl-C stops it\n",
                transport == NET_TYPE_TCP ? "TCP" : "reliable UDP", server.GetListenPort());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    server.StopServer();  // waits for the library's threads: no callback runs after it
    server.ReleaseServer();
    return 0;
}
