// Blocking client: talks to the echo server (TCP) with CKvSocketEx, one call at a time on this
// thread, with no callbacks: connect with a time limit, send a packet, wait for its echo.
//   kvnet_blocking_client [-h host] [-p port] [-m message]     (default 127.0.0.1 7000)
// Start `kvnet_echo_server -t 1` first. A host written "dns:name" is looked up through the
// name-lookup server named in Zevero.ini (section dnsserver, key ip).
#include <getopt.h>
#include <kvnetlib/kvnetlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

constexpr int TYPE_ECHO_TEXT = 1;

const char PROGRAM[] = "kvnet_blocking_client";
const char USAGE[] =
    "usage: kvnet_blocking_client [-h host] [-p port] [-m message]\n"
    "  -h  echo server address, or dns:name (default 127.0.0.1)\n"
    "  -p  echo server port, 1 to 65535 (default 7000)\n"
    "  -m  text to send (default \"hello from a blocking socket\")\n";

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
    std::string host = "127.0.0.1";
    int port = 7000;
    std::string message = "hello from a blocking socket";
    constexpr int HELP = 256;
    const option longOptions[] = {{"help", no_argument, nullptr, HELP}, {}};
    opterr = 0;  // the complaints below name the program and show the usage
    for (int flag; (flag = getopt_long(argc, argv, ":h:p:m:", longOptions, nullptr)) != -1;) {
        bool valid = true;
        switch (flag) {
            case HELP:
                std::fputs(USAGE, stdout);
                return 0;
            case 'h':
                host = optarg;
                break;
            case 'p':
                valid = ParseNumber(optarg, 1, 65535, port);
                break;
            case 'm':
                message = optarg;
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

    CKvSocketEx socket;  // closes its socket when it goes out of scope
    if (socket.Connect(host.c_str(), port, 5) != 1) {
        std::fprintf(stderr, "cannot connect to %s:%d within 5 s\n", host.c_str(), port);
        return 1;
    }

    CKvPacket request(1024);
    request.SetType(TYPE_ECHO_TEXT, true);
    // A string takes its count, its characters and a terminator. One that does not fit is not
    // written whole, so the write offset tells whether it went in.
    const int before = request.GetWriteOffset();
    request << message;
    if (request.GetWriteOffset() != before + 4 + static_cast<int>(message.size()) + 1) {
        std::fprintf(stderr, "the message does not fit in a 1024-byte packet\n");
        return 1;
    }
    if (socket.SendPacket(request) != 1) {  // finishes the head, sends the whole frame
        std::fprintf(stderr, "send failed\n");
        return 1;
    }

    // RecvPacket reads one whole frame into the packet's buffer and positions it after the head.
    CKvPacket reply(1024);
    std::string text;
    if (socket.RecvPacket(reply) != 1 || reply.Read(text) != 1) {
        std::fprintf(stderr, "no echo\n");
        return 1;
    }
    if (text != message) {
        std::fprintf(stderr, "the echo differs from what was sent\n");
        return 1;
    }
    std::printf("echo  type %d  \"%s\"\n", reply.GetType(), text.c_str());

    std::string ip;
    unsigned int local = 0;
    socket.GetSockName(ip, &local);
    CKvNetStat& stat = socket.GetNetStat();
    std::printf("from %s:%u, %lld bytes sent, %lld received\n", ip.c_str(), local,
                static_cast<long long>(stat.m_SendBytes), static_cast<long long>(stat.m_RecvBytes));
    return 0;
}
