// SPDX-License-Identifier: MIT
// Internal header: SOCKS 4 CONNECT client that hands over a socket connected through a proxy.
#pragma once

#include <cstdint>

#include "kvtypes.h"

constexpr int SOCKS_REQUEST_SIZE = 9;
constexpr int SOCKS_REPLY_SIZE = 8;
// The connect to the proxy, the pause before the request and the reply together end within
// the pause plus this (5 seconds with the default pause); then Connect fails.
constexpr unsigned SOCKS_TIME_LIMIT_MS = 4000;

// CONNECT request with an empty user id; port and address in network order:
//   | VN 4 | CD 1 | DSTPORT (2) | DSTIP (4) | 0 |
void SocksEncodeConnectRequest(uint16_t destPortNetworkOrder, uint32_t destIpNetworkOrder,
                               unsigned char request[SOCKS_REQUEST_SIZE]);

// Reply: | VN 0 | CD | DSTPORT (2) | DSTIP (4) |; only VN and CD are examined.
// 1 when CD is 90 (granted). Otherwise 0, with `message` set to the refusal text, or to null
// for a wrong version byte (which stores no text).
int SocksDecodeReply(const unsigned char reply[SOCKS_REPLY_SIZE], const char** message);

// The outcome of a reply of which `got` bytes came (the rest of `reply` zero): as
// SocksDecodeReply, except that a grant cut short fails as a close before any reply does, so
// that its tail is never left for the caller to read as data.
int SocksReplyOutcome(const unsigned char reply[SOCKS_REPLY_SIZE], int got, const char** message);

// One outgoing connection through a SOCKS 4 proxy: construct, configure, Connect, destroy.
// Threading: none; the calling thread blocks in resolution, connect, the pause and the exchange,
// the last three bounded together by the pause plus SOCKS_TIME_LIMIT_MS.
// A host text that does not fit its field (24 and 224 characters) is not cut: Connect then
// fails with a text saying so.
class CSocksClient {
public:
    CSocksClient();
    ~CSocksClient() {}
    CSocksClient(const CSocksClient&) = delete;
    CSocksClient& operator=(const CSocksClient&) = delete;

    void SetVersion(int version) { m_Version = version; }
    int GetVersion() { return m_Version; }
    void SetDelay(int milliseconds);      // pause before the request; 0 means 1000 ms
    void SetProxyHost(const char* host);  // dotted or a name, optionally followed by ":port"
    void SetDestHost(const char* host);
    void SetProxyPort(int port);  // values <= 0 are ignored
    void SetDestPort(int port);   // values <= 0 are ignored
    // Bounds the connect, the pause and the reply together by `ms` as well (<= 0: only by
    // the pause plus SOCKS_TIME_LIMIT_MS).
    void SetTimeLimit(int ms) { m_TimeLimit = ms; }

    // The socket connected through the proxy (the caller owns it), or INVALID_SOCKET with the
    // reason recorded (kverror.h): NameNotFound, TimedOut, ProxyRefused or the system's.
    SOCKET Connect();

    int GetError() const { return m_Error; }
    const char* GetMessage() const { return m_Message; }

private:
    void Fail(const char* message);
    bool RunVersion4Exchange(uint32_t proxyIp, uint32_t destIp);
    // m_Socket non-blocking; `deadline` is a TickCount value.
    bool ConnectToProxy(uint32_t proxyIp, uint32_t deadline);
    int ReceiveReply(unsigned char reply[SOCKS_REPLY_SIZE], uint32_t deadline);

    int m_Delay;
    int m_TimeLimit = 0;
    int m_Error;
    int m_Version;
    SOCKET m_Socket;
    int m_ProxyPort;
    int m_DestPort;
    char m_ProxyHost[25];
    char m_DestHost[225];
    char m_Message[256];
    bool m_ProxyHostTooLong;
    bool m_DestHostTooLong;
};
