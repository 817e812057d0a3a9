// Chat room server on TCP: every line a member says is broadcast to everyone in the room.
//   kvnet_chat_server [-p port]      (default 7100; 0: one the system picks, printed).
//   Stop it with Ctrl-C.
#include <kvnetlib/kvnetlib.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "chat_protocol.h"
#include "command_line.h"

class ChatServer : public CKvServer {
public:
    ~ChatServer() override { ReleaseServer(); }

    void OnConnected(int id, int) override {
        std::string ip;
        unsigned int port = 0;
        GetPeerIp(id, ip, port);
        Broadcast("* member " + std::to_string(id) + " joined from " + ip);
    }
    void OnDisconnect(int id, int) override {
        Broadcast("* member " + std::to_string(id) + " left");
    }
    void OnRecvPacket(int id, CKvPacket& packet, int) override {
        std::string said;
        if (packet.GetType() != CHAT_SAY || packet.Read(said) != 1) {
            // Not a chat client. A Disconnect raises no OnDisconnect, so the room is told here.
            Disconnect(id, 0);
            Broadcast("* member " + std::to_string(id) + " left");
            return;
        }
        Broadcast(std::to_string(id) + ": " + said);
    }

private:
    // TCP takes a negative id as "every connection": one call, a copy per member.
    void Broadcast(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        CKvPacket packet(1024);  // a string read back takes at most 1024 bytes
        packet.SetType(CHAT_LINE, true);
        // A string that does not fit (or is longer than a reader takes) is not written, and the
        // packet remembers it: a send would refuse it too.
        packet << line;
        if (packet.WriteFailed()) {
            std::fprintf(stderr, "a line too long for the room was not sent\n");
        } else if (SendPacket(-1, packet, 0, 0) != 0) {
            std::fprintf(stderr, "the line was refused\n");
        }
    }
};

const char USAGE[] =
    "usage: kvnet_chat_server [-p port]\n"
    "  -p  TCP port of the room, 1 to 65535, or 0 for one the system picks (default 7100)\n";

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one line at a time, also into a pipe or file
    int port = 7100;
    const int status = ParseCommandLine(
        argc, argv, "kvnet_chat_server", USAGE,
        "p:", [&](int, const char* value) { return ParseNumber(value, 0, 65535, port); });
    if (status >= 0) {
        return status;
    }

    sigset_t stopSignals;  // blocked before the library's threads start; they inherit it
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ChatServer server;
    // Every local address; with port 0 the system picks the port, and GetListenPort tells it.
    if (server.InitServer(NET_TYPE_TCP) != 1 || server.StartServerAt("0.0.0.0", port) != 1) {
        std::fprintf(stderr, "cannot start the chat server on port %d\n", port);
        return 1;
    }
    std::printf("chat room open on TCP port %d; Ctrl-C closes it\n", server.GetListenPort());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    server.ReleaseServer();  // stops first, then destroys the transport
    return 0;
}
