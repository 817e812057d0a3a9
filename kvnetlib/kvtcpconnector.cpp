#include "kvtcpconnector.h"

#include <string>

#include "kvfail.h"
#include "kvlog.h"
#include "kvsocket.h"
#include "kvsocketdata.h"
#include "netlib.h"
#include "platform/platform.h"
#include "socksclient.h"

namespace {

TcpConnection ConnectThroughProxy(const std::string& proxyHost, int proxyPort, const char* host,
                                  int port, int limitMs) {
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

// A blocking connect with a limit waits in the platform's connect with a time limit, so that
// an address whose handshakes are dropped cannot hold the caller for the system's retries.
bool ConnectWithin(CKvSocket& socket, const char* host, int port, int limitMs) {
    std::string name = host;
    std::string address;
    if (!socket.GetIPbyName(name, address)) {
        return KvFail(KvError::NameNotFound, 0) != 0;
    }
    kvplat::Address destination;
    destination.ip = kvplat::InetAddr(address.c_str());
    destination.port = static_cast<uint16_t>(port);
    if (destination.ip == kvplat::KVP_INADDR_NONE) {
        return KvFail(KvError::BadAddress, 0) != 0;
    }
    if (kvplat::SocketConnectWithin(socket.GetSocket(), destination, limitMs) != 0) {
        return KvFail(KvErrorFromSystem(kvplat::LastError()), 0) != 0;
    }
    return true;
}

TcpConnection ConnectDirect(const char* host, int port, int block, int limitMs) {
    CKvSocket socket;
    if (!socket.OpenSocket()) {
        KvFail(KvErrorFromSystem(kvplat::LastError()), 0);
        return {};
    }
    socket.SetSocketBlock(block);
    const bool started = block && limitMs > 0 ? ConnectWithin(socket, host, port, limitMs)
                                              : socket.Connect(host, port) != 0;
    if (!started) {
        return {};
    }
    CKvSocketData* data = new CKvSocketData;
    if (data == nullptr) {
        KvFail(KvError::NoMemory, 0);
        return {};
    }
    data->Init();
    data->m_Socket = socket.Detach();
    if (!block) {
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
