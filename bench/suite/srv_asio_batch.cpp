// Baseline server on Asio, written for speed: one io_context on one thread; each session reads
// what is there into its own buffer, cuts the whole frames and writes them back in one call
// straight from that buffer, then reads again.
#include <asio.hpp>
#include <memory>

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

class Server {
public:
    Server(asio::io_context& io, int port)
        : m_Acceptor(io,
                     tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port))) {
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
    try {
        asio::io_context io(1);
        Server server(io, static_cast<int>(args.GetInt("port")));
        Emit("READY");
        io.run();
    } catch (const std::exception& e) {
        Emit("ERROR %s", e.what());
        return 1;
    }
}
