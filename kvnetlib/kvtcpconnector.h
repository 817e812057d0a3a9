// SPDX-License-Identifier: MIT
// Internal header: the TCP provider's connector: a direct connect (blocking or in progress), or
// one through the SOCKS 4 proxy named in Zevero.ini.
#pragma once

class CKvSocketData;

// Only connects to this destination port go through the proxy of Zevero.ini.
constexpr int TCP_PROXY_DEST_PORT = 20987;
constexpr int TCP_DEFAULT_PROXY_PORT = 1080;

enum class TcpConnectResult {
    Failed,       // no record
    Proxied,      // through the proxy: connected, the I/O thread reports it
    Established,  // a blocking direct connect that has completed: connected, nothing reported
    InProgress,   // a non-blocking direct connect: the I/O thread finishes it
};

struct TcpConnection {
    TcpConnectResult result = TcpConnectResult::Failed;
    CKvSocketData* data = nullptr;  // a record (Init done), its socket non-blocking, not in a table
};

// Any thread. `block`: wait for a direct connect to complete. A proxied connect always waits.
// `limitMs` (0: none) bounds the wait of a blocking or proxied connect; a failure leaves its
// reason for the caller (kverror.h).
TcpConnection KvTcpConnect(const char* host, int port, int block, int limitMs);
