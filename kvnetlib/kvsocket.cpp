#include "kvsocket.h"

#include "kvassert.h"
#include "kvfail.h"
#include "kvstat.h"
#include "platform/platform.h"

namespace {

// Ports are taken modulo 2^16, as the 16-bit field of the address holds them.
kvplat::Address MakeAddress(uint32_t ipNetworkOrder, int port) {
    kvplat::Address address;
    address.ip = ipNetworkOrder;
    address.port = static_cast<uint16_t>(port);
    return address;
}

int ReadIntOption(CKvSocket& socket, int optname) {
    int value = 0;
    int length = sizeof(value);
    socket.GetSocketOpt(kvplat::OPT_LEVEL_SOCKET, optname, reinterpret_cast<char*>(&value),
                        &length);
    return value;
}

int WriteIntOption(CKvSocket& socket, int optname, int value) {
    return socket.SetSocketOpt(kvplat::OPT_LEVEL_SOCKET, optname,
                               reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

CKvSocket::CKvSocket() : CKvSocket(INVALID_SOCKET) {}

CKvSocket::CKvSocket(SOCKET socket)
    : m_Socket(socket), m_StatBase(), m_LastActiveTime(0), m_LastStatTime(0) {}

CKvSocket::CKvSocket(const CKvSocket& other) = default;

CKvSocket& CKvSocket::operator=(const CKvSocket& other) = default;

CKvSocket::~CKvSocket() {
    CloseSocket();
}

int CKvSocket::OpenSocket() {
    m_Socket = kvplat::SocketOpen();
    return m_Socket != INVALID_SOCKET ? 1 : 0;
}

// Closing alone does not end a Receive or Accept that another thread is blocked in: that call
// keeps the socket and waits on. Shutting the receive side first ends it, and sends nothing,
// so the peer sees the close as before (a FIN, or a reset for unread data or an abortive
// linger). The handle is given up before it is closed, so that a call starting meanwhile finds
// none rather than a number the system may already have handed out again.
int CKvSocket::CloseSocket() {
    const SOCKET s = m_Socket;
    m_Socket = INVALID_SOCKET;
    if (s != INVALID_SOCKET) {
        kvplat::SocketShutdown(s, 0);
        kvplat::SocketClose(s);
    }
    return 1;
}

int CKvSocket::ShutdownSocket(int how) {
    if (m_Socket == INVALID_SOCKET)
        return 0;
    return kvplat::SocketShutdown(m_Socket, how) == 0 ? 1 : 0;
}

SOCKET CKvSocket::AttchSocket(SOCKET socket) {
    SOCKET previous = m_Socket;
    m_Socket = socket;
    return previous;
}

SOCKET CKvSocket::Detach() {
    SOCKET previous = m_Socket;
    m_Socket = INVALID_SOCKET;
    return previous;
}

int CKvSocket::Bind(int port) {
    KV_ASSERT(m_Socket != INVALID_SOCKET, "m_Socket!=INVALID_SOCKET");
    kvplat::Address address = MakeAddress(kvplat::InetAddr("0.0.0.0"), port);
    return kvplat::SocketBind(m_Socket, address) == 0 ? 1 : 0;
}

int CKvSocket::Connect(const char* pcAddress, int port) {
    KV_ASSERT(pcAddress != nullptr, "pcAddress");
    if (pcAddress == nullptr)
        return 0;
    bool openedHere = false;
    if (m_Socket == INVALID_SOCKET) {
        kvplat::Address literal;
        if (!kvplat::ParseAddress(pcAddress, literal) || !literal.v6) {
            // As before: an IPv4 socket, kept open whatever the name turns out to be.
            m_Socket = kvplat::SocketOpen();
            if (m_Socket == INVALID_SOCKET)
                return KvFail(KvErrorFromSystem(kvplat::LastError()), 0);
            openedHere = true;
        }
    }
    kvplat::Address addresses[kvplat::RESOLVE_MAX];
    const int count = kvplat::ResolveAll(pcAddress, addresses, kvplat::RESOLVE_MAX);
    if (count == 0)
        return KvFail(KvResolveFailure(), 0);
    // One address only: the first of the socket's family (IPv4 for one opened here, as
    // before), else, for a socket opened here, the first IPv6 one. ConnectServer tries them all.
    const bool v6 = m_Socket != INVALID_SOCKET && kvplat::SocketIsV6(m_Socket);
    const kvplat::Address* chosen = nullptr;
    for (int i = 0; i < count && chosen == nullptr; ++i)
        if (m_Socket != INVALID_SOCKET && addresses[i].v6 == v6)
            chosen = &addresses[i];
    if (chosen == nullptr && (openedHere || m_Socket == INVALID_SOCKET)) {
        CloseSocket();
        chosen = &addresses[0];
        m_Socket = kvplat::SocketOpenFor(*chosen);
        if (m_Socket == INVALID_SOCKET)
            return KvFail(KvErrorFromSystem(kvplat::LastError()), 0);
    }
    if (chosen == nullptr)
        return KvFail(KvError::FamilyNotSupported, 0);
    kvplat::Address destination = *chosen;
    destination.port = static_cast<uint16_t>(port);
    if (kvplat::SocketConnect(m_Socket, destination) != 0) {
        // A pending non-blocking connect starts the inactivity clock at the attempt.
        m_LastActiveTime = kvplat::TickCount();
        if (kvplat::LastError() != kvplat::ERR_INPROGRESS)
            return KvFail(KvErrorFromSystem(kvplat::LastError()), 0);
    }
    return 1;
}

int CKvSocket::Listen(int backlog) {
    KV_ASSERT(m_Socket != INVALID_SOCKET, "m_Socket!=INVALID_SOCKET");
    return kvplat::SocketListen(m_Socket, backlog) == 0 ? 1 : 0;
}

int CKvSocket::Accept() {
    return kvplat::SocketAccept(m_Socket);
}

int CKvSocket::Accept(CKvSocket* client) {
    client->AttchSocket(Accept());
    return 1;
}

int CKvSocket::SetSocketOpt(int level, int optname, const char* optval, int optlen) {
    KV_ASSERT(m_Socket != INVALID_SOCKET, "m_Socket!=INVALID_SOCKET");
    KV_ASSERT(optval != nullptr, "optval");
    return kvplat::SocketSetOption(m_Socket, level, optname, optval, optlen) == 0 ? 1 : 0;
}

int CKvSocket::GetSocketOpt(int level, int optname, char* optval, int* optlen) {
    KV_ASSERT(m_Socket != INVALID_SOCKET, "m_Socket!=INVALID_SOCKET");
    KV_ASSERT(optval != nullptr, "optval");
    KV_ASSERT(optlen != nullptr, "optlen");
    return kvplat::SocketGetOption(m_Socket, level, optname, optval, optlen) == 0 ? 1 : 0;
}

int CKvSocket::SetDebug(int on) {
    return WriteIntOption(*this, kvplat::OPT_DEBUG, on);
}
int CKvSocket::GetDebug() {
    return ReadIntOption(*this, kvplat::OPT_DEBUG);
}
int CKvSocket::SetReuseAddr(int on) {
    return WriteIntOption(*this, kvplat::OPT_REUSEADDR, on);
}
int CKvSocket::GetReuseAddr() {
    return ReadIntOption(*this, kvplat::OPT_REUSEADDR);
}
int CKvSocket::SetKeepAlive(int on) {
    return WriteIntOption(*this, kvplat::OPT_KEEPALIVE, on);
}
int CKvSocket::GetKeepAlive() {
    return ReadIntOption(*this, kvplat::OPT_KEEPALIVE);
}
int CKvSocket::SetSendBufSize(int bytes) {
    return WriteIntOption(*this, kvplat::OPT_SNDBUF, bytes);
}
int CKvSocket::GetSendBufSize() {
    return ReadIntOption(*this, kvplat::OPT_SNDBUF);
}
int CKvSocket::SetReceiveBufSize(int bytes) {
    return WriteIntOption(*this, kvplat::OPT_RCVBUF, bytes);
}
int CKvSocket::GetReceiveBufSize() {
    return ReadIntOption(*this, kvplat::OPT_RCVBUF);
}

// The linger time travels in a 16-bit field: only the low 16 bits of `seconds` are kept.
int CKvSocket::SetLingerSeconds(int seconds) {
    KV_ASSERT(m_Socket != INVALID_SOCKET, "m_Socket!=INVALID_SOCKET");
    kvplat::Linger linger;
    linger.onoff = seconds > 0 ? 1 : 0;
    linger.seconds = seconds > 0 ? (seconds & 0xFFFF) : 0;
    return kvplat::SocketSetLinger(m_Socket, linger) == 0 ? 1 : 0;
}

// Keeps the socket's current linger time: switching linger on with a time of 0 would turn
// every close into an abortive reset.
int CKvSocket::SetLingerOnOff(int on) {
    KV_ASSERT(m_Socket != INVALID_SOCKET, "m_Socket!=INVALID_SOCKET");
    kvplat::Linger linger = {0, 0};
    kvplat::SocketGetLinger(m_Socket, linger);
    linger.onoff = on != 0 ? 1 : 0;
    return kvplat::SocketSetLinger(m_Socket, linger) == 0 ? 1 : 0;
}

int CKvSocket::GetLingerSeconds() {
    kvplat::Linger linger = {0, 0};
    kvplat::SocketGetLinger(m_Socket, linger);
    return linger.seconds;
}

int CKvSocket::GetLingerOnOff() {
    kvplat::Linger linger = {0, 0};
    kvplat::SocketGetLinger(m_Socket, linger);
    return linger.onoff == 1 ? 1 : 0;
}

int CKvSocket::SetSocketBlock(int block) {
    KV_ASSERT(m_Socket != INVALID_SOCKET, "m_Socket!=INVALID_SOCKET");
    return kvplat::SocketSetBlocking(m_Socket, block != 0) == 0 ? 1 : 0;
}

int CKvSocket::Send(unsigned char* lpBuffer, int length) {
    if (m_Socket == INVALID_SOCKET)
        return -1;
    KV_ASSERT(lpBuffer != nullptr, "lpBuffer");
    int n = kvplat::SocketSend(m_Socket, lpBuffer, length);
    if (n > 0) {
        m_LastActiveTime = kvplat::TickCount();
        m_NetStat.m_SendBytes += n;
    }
    return n;
}

int CKvSocket::Receive(unsigned char* lpBuffer, int length) {
    if (m_Socket == INVALID_SOCKET)
        return -1;
    KV_ASSERT(lpBuffer != nullptr, "lpBuffer");
    int n = kvplat::SocketRecv(m_Socket, lpBuffer, length);
    if (n > 0) {
        m_NetStat.m_RecvBytes += n;
        m_LastActiveTime = kvplat::TickCount();
    }
    return n;
}

int CKvSocket::GetPeerName(std::string& ip, unsigned int* port) {
    kvplat::Address address;
    if (kvplat::SocketPeerAddress(m_Socket, address) != 0)
        return 0;
    ip = kvplat::AddressText(address);
    if (port != nullptr)
        *port = address.port;
    return 1;
}

int CKvSocket::GetSockName(std::string& ip, unsigned int* port) {
    kvplat::Address address;
    if (kvplat::SocketLocalAddress(m_Socket, address) != 0)
        return 0;
    ip = kvplat::AddressText(address);
    if (port != nullptr)
        *port = address.port;
    return 1;
}

int CKvSocket::GetPeerName(sockaddr* addr, int* addrlen) {
    *addrlen = 16;
    return kvplat::SocketPeerName(m_Socket, addr, addrlen) == 0 ? 1 : 0;
}

int CKvSocket::GetSockName(sockaddr* addr, int* addrlen) {
    *addrlen = 16;
    return kvplat::SocketLocalName(m_Socket, addr, addrlen) == 0 ? 1 : 0;
}

// Text that already is an address is returned as it was given (short forms included); the
// all-ones address cannot be told from "no address" and goes to the resolver.
int CKvSocket::GetIPbyName(std::string& name, std::string& ip) {
    return GetIPbyName(static_cast<const std::string&>(name), ip);
}

int CKvSocket::GetIPbyName(const std::string& name, std::string& ip) {
    kvplat::Address literal;
    if (kvplat::InetAddr(name.c_str()) != kvplat::KVP_INADDR_NONE ||
        (kvplat::ParseAddress(name.c_str(), literal) && literal.v6)) {
        ip = name;
        return 1;
    }
    uint32_t resolved = 0;
    if (!kvplat::ResolveHost(name.c_str(), resolved))
        return 0;
    std::string text = kvplat::InetNtoa(resolved);
    if (text.empty())
        return 0;
    ip = text;
    return 1;
}

void CKvSocket::StartStat() {
    KvStatStart(m_NetStat, m_StatBase, m_LastStatTime, kvplat::TickCount());
}

void CKvSocket::StopStat() {
    KvStatStop(m_NetStat, m_StatBase);
}

void CKvSocket::UpdateStat() {
    KvStatUpdate(m_NetStat, m_StatBase, m_LastStatTime, kvplat::TickCount());
}

int CKvSocket::IsOnline() {
    if (m_NetOption.m_OfflineTimeOut == 0)
        return 1;
    uint32_t idle = kvplat::TickCount() - m_LastActiveTime;
    return idle <= static_cast<uint32_t>(m_NetOption.m_OfflineTimeOut) ? 1 : 0;
}

int CKvSocket::IsBandWidthRecvFull(int& size) {
    if (m_NetOption.m_RecvBandWidth <= 0)
        return 0;
    int full = KvRecvAllowance(m_NetStat, m_StatBase, m_LastStatTime, m_NetOption.m_RecvBandWidth,
                               kvplat::TickCount(), size);
    if (full)
        kvplat::SleepMs(1);
    return full;
}

int CKvSocket::IsBandWidthSendFull(int& size) {
    (void)size;
    return 0;
}
