#include "kvtcpconnector.h"

#include <string>

#include "kvfail.h"
#include "kvlog.h"
#include "kvsocketdata.h"
#include "netlib.h"
#include "platform/platform.h"
#include "socksclient.h"

namespace {

// SOCKS 4 carries a 4-byte destination address.
bool HasIpv4Address(const char* host) {
    kvplat::Address addresses[kvplat::RESOLVE_MAX];
    const int count = kvplat::ResolveAll(host, addresses, kvplat::RESOLVE_MAX);
    for (int i = 0; i < count; ++i) {
        if (!addresses[i].v6) {
            return true;
        }
    }
    return count == 0;  // a name that resolves to nothing fails in the proxy's client
}

TcpConnection ConnectThroughProxy(const std::string& proxyHost, int proxyPort, const char* host,
                                  int port, int limitMs) {
    if (!HasIpv4Address(host)) {
        NetLibLog(
            "connect to %s through the SOCKS 4 proxy refused: SOCKS 4 takes IPv4 "
            "destinations only",
            host);
        KvFail(KvError::FamilyNotSupported, 0);
        return {};
    }
    SOCKET s;
    {
        CSocksClient socks;
        socks.SetVersion(4);
        socks.SetProxyHost(proxyHost.c_str());
        socks.SetProxyPort(proxyPort);
        socks.SetDestPort(port);
        socks.SetDestHost(host);
        socks.SetTimeLimit(limitMs);
        s = socks.Connect();
    }
    if (s == INVALID_SOCKET) {
        return {};
    }
    CKvSocketData* data = new CKvSocketData;
    if (data == nullptr) {
        kvplat::SocketClose(s);
        KvFail(KvError::NoMemory, 0);
        return {};
    }
    // Non-blocking before the I/O thread or a sender can reach it.
    kvplat::SocketSetBlocking(s, false);
    data->Init();
    data->m_Socket = s;
    data->OnConnect();
    return {TcpConnectResult::Proxied, data};
}

// One attempt on a fresh socket: blocking (within `limitMs` when it is above 0) or started
// without waiting. The socket on success, else KVP_INVALID_SOCKET with the reason set.
kvplat::socket_t Attempt(const kvplat::Address& address, int block, int limitMs) {
    const kvplat::socket_t s = kvplat::SocketOpenFor(address);
    if (s == kvplat::KVP_INVALID_SOCKET) {
        KvFail(KvErrorFromSystem(kvplat::LastError()), 0);
        return s;
    }
    kvplat::SocketSetBlocking(s, block != 0);
    const int result = block && limitMs > 0 ? kvplat::SocketConnectWithin(s, address, limitMs)
                                            : kvplat::SocketConnect(s, address);
    if (result != 0 && (block || kvplat::LastError() != kvplat::ERR_INPROGRESS)) {
        const int reason = kvplat::LastError();
        kvplat::SocketClose(s);
        kvplat::SetLastError(reason);
        KvFail(KvErrorFromSystem(reason), 0);
        return kvplat::KVP_INVALID_SOCKET;
    }
    return s;
}

// Tries the addresses in order until one connects (blocking) or its connect is under way (not
// blocking). A blocking connect with a limit shares it among the attempts, so that addresses
// whose handshakes are dropped cannot hold the caller past it. `next` is the first address not
// tried.
kvplat::socket_t ConnectFirst(const kvplat::Address* addresses, int count, int block, int limitMs,
                              int& next) {
    const uint32_t start = kvplat::TickCount();
    for (next = 0; next < count;) {
        int left = limitMs;
        if (block && limitMs > 0) {
            const uint32_t spent = kvplat::TickCount() - start;
            if (spent >= static_cast<uint32_t>(limitMs)) {
                KvFail(KvError::TimedOut, 0);
                break;
            }
            left = limitMs - static_cast<int>(spent);
        }
        const kvplat::Address& address = addresses[next++];
        const kvplat::socket_t s = Attempt(address, block, left);
        if (s != kvplat::KVP_INVALID_SOCKET) {
            return s;
        }
        if (next < count) {
            NetLibLog("connect to %s port %d failed (%s), trying the next address",
                      kvplat::AddressText(address).c_str(), static_cast<int>(address.port),
                      NetLibErrorText(NetLibGetLastError()));
        }
    }
    return kvplat::KVP_INVALID_SOCKET;
}

TcpConnection ConnectDirect(const char* host, int port, int block, int limitMs) {
    kvplat::Address addresses[kvplat::RESOLVE_MAX];
    const int count = kvplat::ResolveAll(host, addresses, kvplat::RESOLVE_MAX);
    if (count == 0) {
        KvFail(KvResolveFailure(), 0);
        return {};
    }
    for (int i = 0; i < count; ++i) {
        addresses[i].port = static_cast<uint16_t>(port);
    }
    int next = 0;
    const kvplat::socket_t s = ConnectFirst(addresses, count, block, limitMs, next);
    if (s == kvplat::KVP_INVALID_SOCKET) {
        return {};
    }
    CKvSocketData* data = new CKvSocketData;
    if (data == nullptr) {
        kvplat::SocketClose(s);
        KvFail(KvError::NoMemory, 0);
        return {};
    }
    data->Init();
    data->m_Socket = s;
    if (!block) {
        data->m_ConnectAddresses.assign(addresses + next - 1, addresses + count);
        data->m_State = SOCKETDATA_CONNECTING;
        return {TcpConnectResult::InProgress, data};
    }
    // The wait for the connect is over; from here on no socket may hold anyone up.
    kvplat::SocketSetBlocking(data->m_Socket, false);
    data->m_State = SOCKETDATA_CONNECTED;
    data->OnConnect();
    return {TcpConnectResult::Established, data};
}

}  // namespace

TcpConnection KvTcpConnect(const char* host, int port, int block, int limitMs) {
    const std::string ini = NetLibGetConfigFile();
    const std::string proxyHost = kvplat::IniReadString(ini, "proxy", "ip", "");
    const int proxyPort = kvplat::IniReadInt(ini, "proxy", "port", TCP_DEFAULT_PROXY_PORT);
    if (!proxyHost.empty() && port == TCP_PROXY_DEST_PORT) {
        return ConnectThroughProxy(proxyHost, proxyPort, host, port, limitMs);
    }
    return ConnectDirect(host, port, block, limitMs);
}
