// Echo server: sends every frame it receives back to its sender, over either transport.
//   kvnet_echo_server [-t 0|1] [-p port]      (0 reliable UDP, 1 TCP; default TCP on 7000)
// Stop it with Ctrl-C.
#include <kvnetlib/kvnetlib.h>

#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

const char PROGRAM[] = "kvnet_echo_server";
const char USAGE[] =
    "usage: kvnet_echo_server [-t 0|1] [-p port]\n"
    "  -t  transport: 0 reliable UDP, 1 TCP (default 1)\n"
    "  -p  port to serve, 1 to 65535 (default 7000)\n";

// The whole of `text` as a decimal number in [low, high].
bool ParseNumber(const char* text, long low, long high, int& value) {
    char* end = nullptr;
    long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || number < low || number > high) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

// The complaint and the usage on the standard error; returns the exit status for bad arguments.
int BadArguments(const std::string& problem) {
    std::fprintf(stderr, "%s: %s\n%s", PROGRAM, problem.c_str(), USAGE);
    return 2;
}

// The option getopt could not take, as typed.
std::string Offending(char** argv) {
    return optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one line at a time, also into a pipe or file
    int transport = NET_TYPE_TCP;
    int port = 7000;
    constexpr int HELP = 256;
    const option longOptions[] = {{"help", no_argument, nullptr, HELP}, {}};
    opterr = 0;  // the complaints below name the program and show the usage
    for (int flag; (flag = getopt_long(argc, argv, ":t:p:", longOptions, nullptr)) != -1;) {
        bool valid = true;
        switch (flag) {
            case HELP:
                std::fputs(USAGE, stdout);
                return 0;
            case 't':
                valid = ParseNumber(optarg, NET_TYPE_RUDP, NET_TYPE_TCP, transport);
                break;
            case 'p':
                valid = ParseNumber(optarg, 1, 65535, port);
                break;
            case ':':
                return BadArguments(Offending(argv) + " needs a value");
            default:
                return BadArguments("unknown option " + Offending(argv));
        }
        if (!valid) {
            return BadArguments(std::string("bad value for -") + static_cast<char>(flag) + ": " +
                                optarg);
        }
    }
    if (optind < argc) {
        return BadArguments(std::string("unexpected argument ") + argv[optind]);
    }

    // Block the stop signals before the library starts its threads, so that they inherit the
    // mask and the main thread alone takes the signal in sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    EchoServer server;
    if (server.InitServer(transport) != 1 || server.StartServer(port) != 1) {
        std::fprintf(stderr, "cannot start the server on port %d\n", port);
        return 1;
    }
    std::printf("echo server on %s port %d; Ctrl-C stops it\n",
                transport == NET_TYPE_TCP ? "TCP" : "reliable UDP", port);
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    server.StopServer();  // waits for the library's threads: no callback runs after it
    server.ReleaseServer();
    return 0;
}
