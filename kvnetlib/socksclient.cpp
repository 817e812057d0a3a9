#include "socksclient.h"

#include <cstdlib>
#include <cstring>

#include "kvfail.h"
#include "platform/platform.h"

namespace {

constexpr unsigned char SOCKS_VERSION4 = 4;
constexpr unsigned char SOCKS_CMD_CONNECT = 1;
constexpr unsigned char SOCKS_GRANTED = 90;
constexpr unsigned char SOCKS_REJECTED = 91;
constexpr unsigned char SOCKS_NO_IDENTD = 92;
constexpr unsigned char SOCKS_IDENTD_MISMATCH = 93;
constexpr int DEFAULT_DELAY_MS = 1000;

// What is left until `deadline` (a TickCount value), 0 once it has passed.
int MillisecondsUntil(uint32_t deadline) {
    const int32_t left = static_cast<int32_t>(deadline - kvplat::TickCount());
    return left > 0 ? left : 0;
}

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

int SocksReplyOutcome(const unsigned char reply[SOCKS_REPLY_SIZE], int got, const char** message) {
    if (SocksDecodeReply(reply, message) != 1)
        return 0;
    if (got == SOCKS_REPLY_SIZE)
        return 1;
    const unsigned char noReply[SOCKS_REPLY_SIZE] = {0};
    return SocksDecodeReply(noReply, message);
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
        return KvFail(KvError::BadAddress, INVALID_SOCKET);
    }
    if (!kvplat::ResolveHost(m_ProxyHost, proxyIp)) {
        Fail("Error found resolving Socks host infor(socks)");
        return KvFail(KvError::NameNotFound, INVALID_SOCKET);
    }
    uint32_t destIp = 0;
    if (m_DestHostTooLong) {
        Fail("Destination host name too long(socks)");
        return KvFail(KvError::BadAddress, INVALID_SOCKET);
    }
    if (!kvplat::ResolveHost(m_DestHost, destIp)) {
        Fail("Error found resolving Destination host infor(socks)");
        return KvFail(KvError::NameNotFound, INVALID_SOCKET);
    }
    m_Socket = kvplat::SocketOpen();
    if (m_Socket == INVALID_SOCKET) {
        Fail("Error found Creation of Socket");
        return KvFail(KvErrorFromSystem(kvplat::LastError()), INVALID_SOCKET);
    }
    if (!RunVersion4Exchange(proxyIp, destIp)) {
        kvplat::SocketClose(m_Socket);
        m_Socket = INVALID_SOCKET;
        return INVALID_SOCKET;
    }
    return m_Socket;
}

bool CSocksClient::ConnectToProxy(uint32_t proxyIp, uint32_t deadline) {
    kvplat::Address proxy;
    proxy.ip = proxyIp;
    proxy.port = static_cast<uint16_t>(m_ProxyPort);
    if (kvplat::SocketConnect(m_Socket, proxy) == 0)
        return true;
    if (kvplat::LastError() != kvplat::ERR_INPROGRESS)
        return KvFail(KvErrorFromSystem(kvplat::LastError()), 0) != 0;
    // A proxy whose SYNs are dropped would otherwise hold the caller for the system's
    // retries, minutes.
    if (kvplat::SocketWaitWritable(m_Socket, MillisecondsUntil(deadline)) != 1)
        return KvFail(KvError::TimedOut, 0) != 0;
    const int pending = kvplat::SocketPendingError(m_Socket);
    if (pending != 0)
        return KvFail(pending > 0 ? KvErrorFromSystem(pending) : KvError::System, 0) != 0;
    return true;
}

int CSocksClient::ReceiveReply(unsigned char reply[SOCKS_REPLY_SIZE], uint32_t deadline) {
    int got = 0;
    while (got < SOCKS_REPLY_SIZE) {
        const int left = MillisecondsUntil(deadline);
        if (left == 0 || kvplat::SocketWaitReadable(m_Socket, left) != 1)
            break;
        const int n = kvplat::SocketRecv(m_Socket, reply + got, SOCKS_REPLY_SIZE - got);
        if (n == 0 || (n < 0 && !kvplat::IsWouldBlock(kvplat::LastError())))
            break;
        if (n > 0)
            got += n;
    }
    return got;
}

bool CSocksClient::RunVersion4Exchange(uint32_t proxyIp, uint32_t destIp) {
    // One deadline for the connect, the pause and the reply, so no proxy can hold the caller
    // longer, whether it drops the SYNs, stays silent or trickles.
    const unsigned pause = static_cast<unsigned>(m_Delay != 0 ? m_Delay : DEFAULT_DELAY_MS);
    uint32_t bound = pause + SOCKS_TIME_LIMIT_MS;
    if (m_TimeLimit > 0 && static_cast<uint32_t>(m_TimeLimit) < bound)
        bound = static_cast<uint32_t>(m_TimeLimit);
    const uint32_t deadline = kvplat::TickCount() + bound;
    kvplat::SocketSetBlocking(m_Socket, false);
    if (!ConnectToProxy(proxyIp, deadline))
        return false;

    unsigned char request[SOCKS_REQUEST_SIZE];
    SocksEncodeConnectRequest(kvplat::HostToNet16(static_cast<uint16_t>(m_DestPort)), destIp,
                              request);
    // The pause never outlasts the bound: what is left of it is for the reply.
    const int pauseLeft = MillisecondsUntil(deadline);
    kvplat::SleepMs(pause < static_cast<unsigned>(pauseLeft) ? pause
                                                             : static_cast<unsigned>(pauseLeft));
    // A fresh connection's send buffer always takes the 9 bytes at once.
    kvplat::SocketSend(m_Socket, request, SOCKS_REQUEST_SIZE);

    // The reply is read whole: a reply split over segments must neither pass for a refusal
    // nor leave its tail in the stream for the caller to take as data. Missing bytes read 0,
    // so a reply that does not come in time fails as one cut short by a close.
    unsigned char reply[SOCKS_REPLY_SIZE] = {0};
    const int got = ReceiveReply(reply, deadline);
    kvplat::SocketSetBlocking(m_Socket, true);

    const char* message = nullptr;
    if (SocksReplyOutcome(reply, got, &message))
        return true;
    if (message != nullptr)
        Fail(message);
    // A reply cut short by the bound timed out; any other ending is the proxy's refusal.
    KvFail(got < SOCKS_REPLY_SIZE && MillisecondsUntil(deadline) == 0 ? KvError::TimedOut
                                                                      : KvError::ProxyRefused,
           0);
    return false;
}
