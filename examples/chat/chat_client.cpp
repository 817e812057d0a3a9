// Chat room client: sends each line typed on standard input, prints every line of the room.
//   kvnet_chat_client [-h host] [-p port]      (default 127.0.0.1 7100). End input to leave.
#include <kvnetlib/kvnetlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "chat_protocol.h"

class ChatClient : public CKvClient {
public:
    ~ChatClient() override { ReleaseClient(); }

    void OnRecvPacket(int, CKvPacket& packet, int) override {
        std::string line;
        if (packet.GetType() == CHAT_LINE && packet.Read(line) == 1) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    void OnDisconnect(int, int) override {
        std::printf("* the server closed the room\n");
        std::fflush(stdout);
        m_Closed = true;
    }

    std::atomic<bool> m_Closed{false};  // set on the library's thread
};

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 7100;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "-h") {
            host = argv[i + 1];
        } else if (flag == "-p") {
            port = std::atoi(argv[i + 1]);
        }
    }
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "usage: kvnet_chat_client [-h host] [-p port]\n");
        return 2;
    }

    ChatClient client;
    int id = 0;
    // A blocking connect: established when ConnectServer returns 1, and no OnConnected follows.
    if (client.InitClient(NET_TYPE_TCP) != 1 || client.StartClient() != 1 ||
        client.ConnectServer(&host[0], port, id, 1) != 1) {
        std::fprintf(stderr, "cannot join the room at %s:%d\n", host.c_str(), port);
        return 1;
    }
    std::string line;
    while (!client.m_Closed && std::getline(std::cin, line)) {
        CKvPacket packet(2048);
        packet.SetType(CHAT_SAY, true);
        packet << line;
        client.SendPacket(id, packet, 0, 0);
    }
    client.Disconnect(id, 0);
    client.StopClient();
    return 0;
}
