// Echo client: sends a few text packets to an echo server and prints what comes back, with the
// round-trip time of each. Exits 0 only when every echo came back as sent.
//   kvnet_echo_client [-t 0|1] [-h host] [-p port] [-n count] [-m message]
#include <kvnetlib/kvnetlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"

constexpr int TYPE_ECHO_TEXT = 1;

class EchoClient : public CKvClient {
public:
    ~EchoClient() override { ReleaseClient(); }

    void OnConnected(int, int) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Connected = true;
        m_Changed.notify_all();
    }
    void OnDisconnect(int, int) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Lost = true;
        m_Changed.notify_all();
    }
    // The default OnRecvice wraps the frame in a packet positioned after its head. A reply that
    // does not hold a whole string is kept as a marker that cannot match what was sent.
    void OnRecvPacket(int, CKvPacket& packet, int) override {
        std::string text;
        if (packet.Read(text) != 1) {
            text = "(unreadable reply)";
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Replies.push_back(text);
        m_Changed.notify_all();
    }

    // Waits until `ready` holds, the connection is lost, or `seconds` pass; whether `ready`
    // holds (an echo that came just before the end of the connection counts).
    template <class Ready>
    bool WaitUntil(Ready ready, int seconds) {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_Lost || ready(); });
        return ready();
    }
    bool Connected() const { return m_Connected; }
    bool Lost() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Lost;
    }
    size_t Replies() const { return m_Replies.size(); }
    std::string Reply(size_t i) {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Replies[i];
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Connected = false;
    bool m_Lost = false;
    std::vector<std::string> m_Replies;
};

const char USAGE[] =
    "usage: kvnet_echo_client [-t 0|1] [-h host] [-p port] [-n count] [-m message]\n"
    "  -t  transport: 0 reliable UDP, 1 TCP (default 1)\n"
    "  -h  server address (default 127.0.0.1)\n"
    "  -p  server port, 1 to 65535 (default 7000)\n"
    "  -n  packets to send, 1 to 1000000 (default 3)\n"
    "  -m  text to send (default \"hello, echo\")\n";

int main(int argc, char** argv) {
    int transport = NET_TYPE_TCP;
    std::string host = "127.0.0.1";
    int port = 7000;
    int count = 3;
    std::string message = "hello, echo";
    const int status = ParseCommandLine(
        argc, argv, "kvnet_echo_client", USAGE, "t:h:p:n:m:", [&](int letter, const char* value) {
            switch (letter) {
                case 't':
                    return ParseNumber(value, NET_TYPE_RUDP, NET_TYPE_TCP, transport);
                case 'p':
                    return ParseNumber(value, 1, 65535, port);
                case 'n':
                    return ParseNumber(value, 1, 1000000, count);
                case 'h':
                    host = value;
                    return true;
                default:
                    message = value;
                    return true;
            }
        });
    if (status >= 0) {
        return status;
    }

    EchoClient client;
    if (client.InitClient(transport) != 1 || client.StartClient() != 1) {
        std::fprintf(stderr, "cannot start the client\n");
        return 1;
    }
    // A non-blocking connect: OnConnected reports when it is established. Reliable UDP
    // always works this way.
    int id = 0;
    if (client.ConnectServer(&host[0], port, id, 0) != 1 ||
        !client.WaitUntil([&] { return client.Connected(); }, 5)) {
        std::fprintf(stderr, "cannot connect to %s:%d\n", host.c_str(), port);
        return 1;
    }

    for (int i = 0; i < count; ++i) {
        const std::string text = message + " #" + std::to_string(i + 1);
        CKvPacket packet(1024);  // a small packet keeps its buffer in the pools
        packet.SetType(TYPE_ECHO_TEXT, true);
        // A string that does not fit (or is longer than a reader takes) is not written, and the
        // packet remembers it: a send would refuse it too.
        packet << text;
        if (packet.WriteFailed()) {
            std::fprintf(stderr, "the message does not fit in a 1024-byte packet\n");
            return 1;
        }
        auto sent = std::chrono::steady_clock::now();
        if (client.SendPacket(id, packet, 0, 0) != 0) {
            std::fprintf(stderr, "send refused (%d bytes)\n", packet.GetLength());
            return 1;
        }
        if (!client.WaitUntil([&] { return client.Replies() > static_cast<size_t>(i); }, 5)) {
            if (client.Lost()) {
                std::fprintf(stderr, "the server closed the connection before the echo of #%d\n",
                             i + 1);
            } else {
                std::fprintf(stderr, "no echo within 5 s\n");
            }
            return 1;
        }
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - sent)
                          .count();
        if (client.Reply(i) != text) {
            std::fprintf(stderr, "the echo differs from what was sent\n");
            return 1;
        }
        std::printf("echo  \"%s\"  in %lld us\n", client.Reply(i).c_str(),
                    static_cast<long long>(micros));
    }
    client.Disconnect(id, 0);
    client.StopClient();  // carries out the disconnect before the transport goes
    return 0;
}
