// Baseline server on Asio, written for speed: one io_context on one thread; each session reads
// what is there into its own buffer, cuts the whole frames and writes them back in one call
// straight from that buffer, then reads again. `--threads N`: an io_context per thread, each
// with its own acceptor on the port (SO_REUSEPORT); 1 (the default) is one context and one
// plain acceptor.
#include <asio.hpp>
#include <memory>
#include <thread>

#include "common.h"

using namespace bench;
using asio::ip::tcp;

namespace {

// Free space offered to each read; a frame larger than the buffer grows it to the frame's size.
constexpr size_t READ_SPACE = 64 * 1024;

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : m_Socket(std::move(socket)), m_In(READ_SPACE) {}

    void Start() {
        m_Socket.set_option(tcp::no_delay(true));
        Read();
    }

private:
    void Read() {
        if (m_In.size() - m_Have < READ_SPACE / 2)
            m_In.resize(m_Have + READ_SPACE);
        auto self = shared_from_this();
        m_Socket.async_read_some(asio::buffer(m_In.data() + m_Have, m_In.size() - m_Have),
                                 [this, self](std::error_code ec, size_t n) {
                                     if (ec)
                                         return;
                                     m_Have += n;
                                     Cut();
                                 });
    }

    // Whole frames go back in one write; the partial rest waits for more bytes.
    void Cut() {
        size_t whole = 0;
        while (m_Have - whole >= 4) {
            int32_t len = Le32(m_In.data() + whole);
            if (!ValidFrameLength(len))
                return;
            if (m_Have - whole < static_cast<size_t>(len)) {
                if (m_In.size() < whole + static_cast<size_t>(len))
                    m_In.resize(whole + static_cast<size_t>(len));
                break;
            }
            whole += static_cast<size_t>(len);
        }
        if (whole == 0) {
            Read();
            return;
        }
        auto self = shared_from_this();
        asio::async_write(m_Socket, asio::buffer(m_In.data(), whole),
                          [this, self, whole](std::error_code ec, size_t) {
                              if (ec)
                                  return;
                              std::memmove(m_In.data(), m_In.data() + whole, m_Have - whole);
                              m_Have -= whole;
                              Read();
                          });
    }

    tcp::socket m_Socket;
    std::vector<char> m_In;
    size_t m_Have = 0;
};

using SharedPort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

class Server {
public:
    Server(asio::io_context& io, int port, bool sharedPort) : m_Acceptor(io) {
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
        m_Acceptor.open(endpoint.protocol());
        m_Acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (sharedPort)
            m_Acceptor.set_option(SharedPort(true));
        m_Acceptor.bind(endpoint);
        m_Acceptor.listen();
        Accept();
    }

private:
    void Accept() {
        m_Acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
            if (!ec)
                std::make_shared<Session>(std::move(socket))->Start();
            Accept();
        });
    }

    tcp::acceptor m_Acceptor;
};

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    RaiseFileLimit();
    const int threads = static_cast<int>(args.GetInt("threads", 1));
    const int port = static_cast<int>(args.GetInt("port"));
    try {
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        std::vector<std::unique_ptr<Server>> servers;
        for (int i = 0; i < threads; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            servers.push_back(std::make_unique<Server>(*contexts.back(), port, threads > 1));
        }
        Emit("READY");
        std::vector<std::thread> loops;
        for (int i = 1; i < threads; ++i)
            loops.emplace_back([&contexts, i] { contexts[static_cast<size_t>(i)]->run(); });
        contexts[0]->run();
    } catch (const std::exception& e) {
        Emit("ERROR %s", e.what());
        return 1;
    }
}
