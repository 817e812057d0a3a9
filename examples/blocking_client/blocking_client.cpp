// Blocking client: talks to the echo server (TCP) with CKvSocketEx, one call at a time on this
// thread, with no callbacks: connect with a time limit, send a packet, wait for its echo.
//   kvnet_blocking_client [-h host] [-p port] [-m message]     (default 127.0.0.1 7000)
// Start `kvnet_echo_server -t 1` first. A host written "dns:name" is looked up through the
// name-lookup server named in Zevero.ini (section dnsserver, key ip).
#include <kvnetlib/kvnetlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_line.h"

constexpr int TYPE_ECHO_TEXT = 1;

const char USAGE[] =
    "usage: kvnet_blocking_client [-h host] [-p port] [-m message]\n"
    "  -h  echo server address, or dns:name (default 127.0.0.1)\n"
    "  -p  echo server port, 1 to 65535 (default 7000)\n"
    "  -m  text to send (default \"hello from a blocking socket\")\n";

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 7000;
    std::string message = "hello from a blocking socket";
    const int status = ParseCommandLine(argc, argv, "kvnet_blocking_client", USAGE,
                                        "h:p:m:", [&](int letter, const char* value) {
                                            if (letter == 'p') {
                                                return ParseNumber(value, 1, 65535, port);
                                            }
                                            (letter == 'h' ? host : message) = value;
                                            return true;
                                        });
    if (status >= 0) {
        return status;
    }

    CKvSocketEx socket;  // closes its socket when it goes out of scope
    if (socket.Connect(host.c_str(), port, 5) != 1) {
        std::fprintf(stderr, "cannot connect to %s:%d within 5 s\n", host.c_str(), port);
        return 1;
    }

    CKvPacket request(1024);
    request.SetType(TYPE_ECHO_TEXT, true);
    // A string that does not fit (or is longer than a reader takes) is not written, and the
    // packet remembers it: a send would refuse it too.
    request << message;
    if (request.WriteFailed()) {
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
