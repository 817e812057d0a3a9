// Echo client: sends a few text packets to an echo server and prints what comes back, with the
// round-trip time of each.
//   kvnet_echo_client [-t 0|1] [-h host] [-p port] [-n count] [-m message]
#include <kvnetlib/kvnetlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // The default OnRecvice wraps the frame in a packet positioned after its head.
    void OnRecvPacket(int, CKvPacket& packet, int) override {
        std::string text;
        packet >> text;
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Replies.push_back(text);
        m_Changed.notify_all();
    }

    // Waits until `ready` holds (or the connection is lost), at most `seconds`.
    template <class Ready>
    bool WaitUntil(Ready ready, int seconds) {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
            return m_Lost || ready();
        }) && !m_Lost;
    }
    bool Connected() const { return m_Connected; }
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

int main(int argc, char** argv) {
    int transport = NET_TYPE_TCP;
    std::string host = "127.0.0.1";
    int port = 7000;
    int count = 3;
    std::string message = "hello, echo";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "-t") {
            transport = std::atoi(argv[i + 1]);
        } else if (flag == "-h") {
            host = argv[i + 1];
        } else if (flag == "-p") {
            port = std::atoi(argv[i + 1]);
        } else if (flag == "-n") {
            count = std::atoi(argv[i + 1]);
        } else if (flag == "-m") {
            message = argv[i + 1];
        }
    }
    if ((transport != NET_TYPE_RUDP && transport != NET_TYPE_TCP) || port < 1 || port > 65535 ||
        count < 1) {
        std::fprintf(stderr,
                     "usage: kvnet_echo_client [-t 0|1] [-h host] [-p port] [-n count] "
                     "[-m message]\n");
        return 2;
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
        CKvPacket packet(1024);  // a small packet keeps its buffer in the pools
        packet.SetType(TYPE_ECHO_TEXT, true);
        packet << message + " #" + std::to_string(i + 1);
        auto sent = std::chrono::steady_clock::now();
        if (client.SendPacket(id, packet, 0, 0) != 0) {
            std::fprintf(stderr, "send refused\n");
            return 1;
        }
        if (!client.WaitUntil([&] { return client.Replies() > static_cast<size_t>(i); }, 5)) {
            std::fprintf(stderr, "no echo within 5 s\n");
            return 1;
        }
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - sent)
                          .count();
        std::printf("echo  \"%s\"  in %lld us\n", client.Reply(i).c_str(),
                    static_cast<long long>(micros));
    }
    client.Disconnect(id, 0);
    // Disconnect is carried out on the library's thread; give it a moment before stopping, or
    // a reliable-UDP server learns of the end only by its time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.StopClient();
    return 0;
}
