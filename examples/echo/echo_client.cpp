// Echo client: sends a few text packets to an echo server and prints what comes back, with the
// round-trip time of each. Exits 0 only when every echo came back as sent.
//   kvnet_echo_client [-t 0|1] [-h host] [-p port] [-n count] [-m message]
#include <getopt.h>
#include <kvnetlib/kvnetlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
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

const char PROGRAM[] = "kvnet_echo_client";
const char USAGE[] =
    "usage: kvnet_echo_client [-t 0|1] [-h host] [-p port] [-n count] [-m message]\n"
    "  -t  transport: 0 reliable UDP, 1 TCP (default 1)\n"
    "  -h  server address (default 127.0.0.1)\n"
    "  -p  server port, 1 to 65535 (default 7000)\n"
    "  -n  packets to send, 1 or more (default 3)\n"
    "  -m  text to send (default \"hello, echo\")\n";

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
    int transport = NET_TYPE_TCP;
    std::string host = "127.0.0.1";
    int port = 7000;
    int count = 3;
    std::string message = "hello, echo";
    constexpr int HELP = 256;
    const option longOptions[] = {{"help", no_argument, nullptr, HELP}, {}};
    opterr = 0;  // the complaints below name the program and show the usage
    for (int flag; (flag = getopt_long(argc, argv, ":t:h:p:n:m:", longOptions, nullptr)) != -1;) {
        bool valid = true;
        switch (flag) {
            case HELP:
                std::fputs(USAGE, stdout);
                return 0;
            case 't':
                valid = ParseNumber(optarg, NET_TYPE_RUDP, NET_TYPE_TCP, transport);
                break;
            case 'h':
                host = optarg;
                break;
            case 'p':
                valid = ParseNumber(optarg, 1, 65535, port);
                break;
            case 'n':
                valid = ParseNumber(optarg, 1, 1000000, count);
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
        // A string takes its count, its characters and a terminator. One that does not fit is
        // not written whole, so the write offset tells whether it went in.
        const int before = packet.GetWriteOffset();
        packet << text;
        if (packet.GetWriteOffset() != before + 4 + static_cast<int>(text.size()) + 1) {
            std::fprintf(stderr, "the message does not fit in a 1024-byte packet\n");
            return 1;
        }
        auto sent = std::chrono::steady_clock::now();
        if (client.SendPacket(id, packet, 0, 0) != 0) {
            std::fprintf(stderr, "send refused (%d bytes)\n", packet.GetLength());
            return 1;
        }
        if (!client.WaitUntil([&] { return client.Replies() > static_cast<size_t>(i); }, 5)) {
            std::fprintf(stderr, "no echo within 5 s\n");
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
