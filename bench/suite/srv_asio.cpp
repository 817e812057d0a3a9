// Baseline server on Asio: one io_context on one thread, the idiomatic framed session (length
// word, rest of the frame, write back).
#include <asio.hpp>
#include <memory>

#include "common.h"

using namespace bench;
using asio::ip::tcp;

namespace {

// Frames above this size get a buffer of their own that is released once echoed, so that an idle
// connection keeps no large buffer.
constexpr size_t KEEP_CAPACITY = 4096;

// The idiomatic framed session: read the length word, read the rest, write the frame back.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : m_Socket(std::move(socket)) {}

    void Start() {
        m_Socket.set_option(tcp::no_delay(true));
        ReadHead();
    }

private:
    void ReadHead() {
        auto self = shared_from_this();
        asio::async_read(m_Socket, asio::buffer(m_Head, 4),
                         [this, self](std::error_code ec, size_t) {
                             if (ec)
                                 return;
                             int32_t len = Le32(m_Head);
                             if (!ValidFrameLength(len))
                                 return;
                             m_Frame.resize(static_cast<size_t>(len));
                             std::memcpy(m_Frame.data(), m_Head, 4);
                             ReadBody();
                         });
    }

    void ReadBody() {
        auto self = shared_from_this();
        asio::async_read(m_Socket, asio::buffer(m_Frame.data() + 4, m_Frame.size() - 4),
                         [this, self](std::error_code ec, size_t) {
                             if (!ec)
                                 Write();
                         });
    }

    void Write() {
        auto self = shared_from_this();
        asio::async_write(m_Socket, asio::buffer(m_Frame),
                          [this, self](std::error_code ec, size_t) {
                              if (ec)
                                  return;
                              if (m_Frame.capacity() > KEEP_CAPACITY)
                                  std::vector<char>().swap(m_Frame);
                              ReadHead();
                          });
    }

    tcp::socket m_Socket;
    char m_Head[4];
    std::vector<char> m_Frame;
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
