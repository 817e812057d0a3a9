#include "kvtcpconnector.h"

#include <string>

#include "kvlog.h"
#include "kvsocket.h"
#include "kvsocketdata.h"
#include "netlib.h"
#include "platform/platform.h"
#include "socksclient.h"

namespace {

TcpConnection ConnectThroughProxy(const std::string& proxyHost, int proxyPort, const char* host,
                                  int port) {
    SOCKET s;
    {
        CSocksClient socks;
        socks.SetVersion(4);
        socks.SetProxyHost(proxyHost.c_str());
        socks.SetProxyPort(proxyPort);
        socks.SetDestPort(port);
        socks.SetDestHost(host);
        s = socks.Connect();
    }
    if (s == INVALID_SOCKET) {
        return {};
    }
    CKvSocketData* data = new CKvSocketData;
    if (data == nullptr) {
        kvplat::SocketClose(s);
        return {};
    }
    // Non-blocking before the I/O thread or a sender can reach it.
    kvplat::SocketSetBlocking(s, false);
    data->Init();
    data->m_Socket = s;
    data->OnConnect();
    return {TcpConnectResult::Proxied, data};
}

TcpConnection ConnectDirect(const char* host, int port, int block) {
    CKvSocket socket;
    if (!socket.OpenSocket()) {
        return {};
    }
    socket.SetSocketBlock(block);
    if (!socket.Connect(host, port)) {
        return {};
    }
    CKvSocketData* data = new CKvSocketData;
    if (data == nullptr) {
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

TcpConnection KvTcpConnect(const char* host, int port, int block) {
    const std::string ini = NetLibGetConfigFile();
    const std::string proxyHost = kvplat::IniReadString(ini, "proxy", "ip", "");
    const int proxyPort = kvplat::IniReadInt(ini, "proxy", "port", TCP_DEFAULT_PROXY_PORT);
    if (!proxyHost.empty() && port == TCP_PROXY_DEST_PORT) {
        return ConnectThroughProxy(proxyHost, proxyPort, host, port);
    }
    return ConnectDirect(host, port, block);
}
