// Chat room server on TCP: every line a member says is broadcast to everyone in the room.
//   kvnet_chat_server [-p port]      (default 7100). Stop it with Ctrl-C.
#include <kvnetlib/kvnetlib.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chat_protocol.h"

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
            Disconnect(id, 0);  // not a chat client
            return;
        }
        Broadcast(std::to_string(id) + ": " + said);
    }

private:
    // TCP takes a negative id as "every connection": one call, a copy per member.
    void Broadcast(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        CKvPacket packet(2048);
        packet.SetType(CHAT_LINE, true);
        packet << line;
        SendPacket(-1, packet, 0, 0);
    }
};

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one line at a time, also into a pipe or file
    int port = 7100;
    if (argc == 3 && std::strcmp(argv[1], "-p") == 0) {
        port = std::atoi(argv[2]);
    } else if (argc != 1) {
        port = 0;
    }
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "usage: kvnet_chat_server [-p port]\n");
        return 2;
    }

    sigset_t stopSignals;  // blocked before the library's threads start; they inherit it
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ChatServer server;
    if (server.InitServer(NET_TYPE_TCP) != 1 || server.StartServer(port) != 1) {
        std::fprintf(stderr, "cannot start the chat server on port %d\n", port);
        return 1;
    }
    std::printf("chat room open on TCP port %d; Ctrl-C closes it\n", port);
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    server.ReleaseServer();  // stops first, then destroys the transport
    return 0;
}
