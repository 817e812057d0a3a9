// Chat room client: sends each line typed on standard input, prints every line of the room.
//   kvnet_chat_client [-h host] [-p port]      (default 127.0.0.1 7100). End input to leave.
#include <kvnetlib/kvnetlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "chat_protocol.h"
#include "command_line.h"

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

const char USAGE[] =
    "usage: kvnet_chat_client [-h host] [-p port]\n"
    "  -h  chat server address (default 127.0.0.1)\n"
    "  -p  chat server port, 1 to 65535 (default 7100)\n"
    "Each line typed is said to the room; end the input to leave.\n";

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 7100;
    const int parsed = ParseCommandLine(argc, argv, "kvnet_chat_client", USAGE,
                                        "h:p:", [&](int letter, const char* value) {
                                            if (letter == 'p') {
                                                return ParseNumber(value, 1, 65535, port);
                                            }
                                            host = value;
                                            return true;
                                        });
    if (parsed >= 0) {
        return parsed;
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
    int status = 0;
    while (status == 0 && !client.m_Closed && std::getline(std::cin, line)) {
        CKvPacket packet(1024);  // a string read back takes at most 1024 bytes
        packet.SetType(CHAT_SAY, true);
        // A string that does not fit (or is longer than a reader takes) is not written, and the
        // packet remembers it: a send would refuse it too.
        packet << line;
        if (packet.WriteFailed()) {
            std::fprintf(stderr, "the line does not fit in a 1024-byte packet\n");
            status = 1;
        } else if (client.SendPacket(id, packet, 0, 0) != 0) {
            std::fprintf(stderr, "the line was refused (%d bytes)\n", packet.GetLength());
            status = 1;
        }
    }
    client.Disconnect(id, 0);
    client.StopClient();
    return status;
}
