#include "socksclient.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr unsigned char SOCKS_VERSION4 = 4;
constexpr unsigned char SOCKS_CMD_CONNECT = 1;
constexpr unsigned char SOCKS_GRANTED = 90;
constexpr unsigned char SOCKS_REJECTED = 91;
constexpr unsigned char SOCKS_NO_IDENTD = 92;
constexpr unsigned char SOCKS_IDENTD_MISMATCH = 93;
constexpr int DEFAULT_DELAY_MS = 1000;

// Copies `host` into a field of `size` bytes; false (field emptied) when it does not fit.
bool CopyHost(char* field, size_t size, const char* host) {
    field[0] = '\0';
    if (host == nullptr)
        return true;
    size_t length = std::strlen(host);
    if (length >= size)
        return false;
    std::memcpy(field, host, length + 1);
    return true;
}

}  // namespace

void SocksEncodeConnectRequest(uint16_t destPortNetworkOrder, uint32_t destIpNetworkOrder,
                               unsigned char request[SOCKS_REQUEST_SIZE]) {
    request[0] = SOCKS_VERSION4;
    request[1] = SOCKS_CMD_CONNECT;
    std::memcpy(request + 2, &destPortNetworkOrder, 2);
    std::memcpy(request + 4, &destIpNetworkOrder, 4);
    request[8] = 0;
}

int SocksDecodeReply(const unsigned char reply[SOCKS_REPLY_SIZE], const char** message) {
    *message = nullptr;
    if (reply[0] != 0)
        return 0;
    switch (reply[1]) {
        case SOCKS_GRANTED:
            return 1;
        case SOCKS_REJECTED:
            *message = "SOCKS: request rejected or failed";
            break;
        case SOCKS_NO_IDENTD:
            *message =
                "SOCKS: request rejected because SOCKS server cannot connect to identd on the "
                "client";
            break;
        case SOCKS_IDENTD_MISMATCH:
            *message =
                "SOCKS: request rejected because the client program and identd report "
                "different user-ids";
            break;
        default:
            *message = "SOCKS: General Failure or Failed to connect destination server..";
            break;
    }
    return 0;
}

CSocksClient::CSocksClient()
    : m_Delay(0),
      m_Error(0),
      m_Version(4),
      m_Socket(INVALID_SOCKET),
      m_ProxyPort(0),
      m_DestPort(0),
      m_ProxyHostTooLong(false),
      m_DestHostTooLong(false) {
    m_ProxyHost[0] = '\0';
    m_DestHost[0] = '\0';
    std::strcpy(m_Message, "No Message Stored.. ");
}

void CSocksClient::SetDelay(int milliseconds) {
    if (milliseconds >= 0)
        m_Delay = milliseconds;
}

void CSocksClient::SetProxyHost(const char* host) {
    m_ProxyHostTooLong = !CopyHost(m_ProxyHost, sizeof(m_ProxyHost), host);
}

void CSocksClient::SetDestHost(const char* host) {
    m_DestHostTooLong = !CopyHost(m_DestHost, sizeof(m_DestHost), host);
}

void CSocksClient::SetProxyPort(int port) {
    if (port > 0)
        m_ProxyPort = port;
}

void CSocksClient::SetDestPort(int port) {
    if (port > 0)
        m_DestPort = port;
}

void CSocksClient::Fail(const char* message) {
    m_Error = 1;
    std::strncpy(m_Message, message, sizeof(m_Message) - 1);
    m_Message[sizeof(m_Message) - 1] = '\0';
}

SOCKET CSocksClient::Connect() {
    // "host:port" names the proxy's port; the cut stays in the field.
    char* colon = std::strchr(m_ProxyHost, ':');
    if (colon != nullptr) {
        *colon = '\0';
        m_ProxyPort = std::atoi(colon + 1);
    }
    uint32_t proxyIp = 0;
    if (m_ProxyHostTooLong) {
        Fail("Socks host name too long(socks)");
        return INVALID_SOCKET;
    }
    if (!kvplat::ResolveHost(m_ProxyHost, proxyIp)) {
        Fail("Error found resolving Socks host infor(socks)");
        return INVALID_SOCKET;
    }
    uint32_t destIp = 0;
    if (m_DestHostTooLong) {
        Fail("Destination host name too long(socks)");
        return INVALID_SOCKET;
    }
    if (!kvplat::ResolveHost(m_DestHost, destIp)) {
        Fail("Error found resolving Destination host infor(socks)");
        return INVALID_SOCKET;
    }
    m_Socket = kvplat::SocketOpen();
    if (m_Socket == INVALID_SOCKET) {
        Fail("Error found Creation of Socket");
        return INVALID_SOCKET;
    }
    if (!RunVersion4Exchange(proxyIp, destIp)) {
        kvplat::SocketClose(m_Socket);
        m_Socket = INVALID_SOCKET;
        return INVALID_SOCKET;
    }
    return m_Socket;
}

bool CSocksClient::RunVersion4Exchange(uint32_t proxyIp, uint32_t destIp) {
    kvplat::Address proxy;
    proxy.ip = proxyIp;
    proxy.port = static_cast<uint16_t>(m_ProxyPort);
    if (kvplat::SocketConnect(m_Socket, proxy) != 0)
        return false;

    unsigned char request[SOCKS_REQUEST_SIZE];
    SocksEncodeConnectRequest(kvplat::HostToNet16(static_cast<uint16_t>(m_DestPort)), destIp,
                              request);
    kvplat::SleepMs(static_cast<unsigned>(m_Delay != 0 ? m_Delay : DEFAULT_DELAY_MS));
    kvplat::SocketSend(m_Socket, request, SOCKS_REQUEST_SIZE);

    // The reply is read whole: a reply split over segments must neither pass for a refusal
    // nor leave its tail in the stream for the caller to take as data. Missing bytes read 0.
    unsigned char reply[SOCKS_REPLY_SIZE] = {0};
    int got = 0;
    while (got < SOCKS_REPLY_SIZE) {
        int n = kvplat::SocketRecv(m_Socket, reply + got, SOCKS_REPLY_SIZE - got);
        if (n <= 0)
            break;
        got += n;
    }

    const char* message = nullptr;
    if (SocksDecodeReply(reply, &message))
        return true;
    if (message != nullptr)
        Fail(message);
    return false;
}
