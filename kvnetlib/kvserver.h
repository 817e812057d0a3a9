// SPDX-License-Identifier: MIT
/// @file
/// @brief The server host: InitServer(type) with 0 reliable UDP, 1 TCP; StartServer(port).
#pragma once

#include <functional>

#include "kvexport.h"
#include "kvhost.h"

/// @brief A host that accepts connections on a port (and may open its own like a client).
///
/// Typical use: derive, override the callbacks, then InitServer, StartServer(port); StopServer
/// and ReleaseServer (or the destructor) at the end.
class KVNETLIB_API CKvServer : public CKvHost {
public:
    /// A server without a provider.
    CKvServer();
    /// Releases the server. A subclass whose callbacks or Run use its own members calls
    /// ReleaseServer in its own destructor, before those members are gone.
    virtual ~CKvServer();

    /// Creates the provider of transport `type` (NET_TYPE_RUDP or NET_TYPE_TCP), trying once, and
    /// becomes its listener. 1, or 0 when already initialised or for an unknown type. The
    /// controlling thread; not from a callback.
    int InitServer(int type);
    /// Stops the server and destroys its provider: 1, or 0 when it was not initialised or when
    /// called from a callback (refused, logged, nothing changed). The controlling thread.
    int ReleaseServer();
    /// Starts the host's thread if enabled, then the provider listening on `port` on every local
    /// address; port 0 starts it with no listening endpoint. 1 (also when already started), or
    /// 0: no provider, the thread or the provider failed to start (the thread is stopped again).
    /// The controlling thread; not from a callback.
    int StartServer(unsigned int port);
    /// Waits for the host's thread, then stops the provider: no callback runs after it returns.
    /// Returns what the provider's stop returns (1), or 1 when not started; 0 when called from
    /// a callback, which is refused (logged "stop from a callback refused") and changes
    /// nothing. The controlling thread.
    int StopServer();
    /// As StartServer, listening on one local address only: dotted IPv4 text, or "0.0.0.0" for
    /// every IPv4 address. TCP also takes IPv6 text (brackets optional): "::" listens on every
    /// address of both families (IPv4 peers then show as plain IPv4), "::1" or another IPv6
    /// address on IPv6 only; reliable UDP refuses IPv6 (KvError::FamilyNotSupported). Port 0
    /// lets the system choose; GetListenPort tells which. 1 started, 0 not (bad address, port in
    /// use). The controlling thread.
    int StartServerAt(const char* ip, int port);
    /// The port the server listens on while started, 0 otherwise. Any thread.
    int GetListenPort();

private:
    int StartWith(const std::function<int()>& startProvider);
};
