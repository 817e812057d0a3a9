// SPDX-License-Identifier: MIT
/// @file
/// @brief The client host: InitClient(type) with 0 reliable UDP, 1 TCP; StartClient;
/// ConnectServer.
#pragma once

#include "kvexport.h"
#include "kvhost.h"

/// A failed provider allocation in InitClient is tried this many times in all...
constexpr int CLIENT_ALLOC_TRIES = 50;
/// ...this many milliseconds apart.
constexpr unsigned CLIENT_ALLOC_PAUSE_MS = 20;

/// @brief A host that opens connections: its provider has no listening endpoint.
///
/// Typical use: derive, override the callbacks, then InitClient, StartClient, ConnectServer,
/// send; StopClient and ReleaseClient (or the destructor) at the end.
class KVNETLIB_API CKvClient : public CKvHost {
public:
    /// A client without a provider.
    CKvClient();
    /// Releases the client. A subclass whose callbacks or Run use its own members calls
    /// ReleaseClient in its own destructor, before those members are gone.
    virtual ~CKvClient();

    /// Creates the provider of transport `type` (NET_TYPE_RUDP or NET_TYPE_TCP) and becomes its
    /// listener. 1, or 0 when already initialised, for an unknown type, or when memory ran out.
    /// The controlling thread; not from a callback.
    int InitClient(int type);
    /// Stops the client and destroys its provider: 1, or 0 when it was not initialised or when
    /// called from a callback (refused, logged, nothing changed). The controlling thread.
    int ReleaseClient();
    /// Starts the provider without a listening port, then the host's thread if enabled: 1 (also
    /// when already started), 0 without a provider or when the host's thread cannot start. A
    /// provider that fails to start shows in its later calls. The controlling thread.
    int StartClient();
    /// Waits for the host's thread, then stops the provider: no callback runs after it returns,
    /// and the connections it closes raise no OnDisconnect. 1; 0 when called from a callback,
    /// which is refused (logged "stop from a callback refused") and changes nothing. The
    /// controlling thread.
    int StopClient();
    /// Connects to `host` (dotted IPv4 address or name) and `port`. TCP also takes IPv6 text,
    /// with or without brackets ("::1", "[::1]"), and tries a name's addresses (IPv6 and IPv4)
    /// in the resolver's order, all within the connect time limit; reliable UDP and the SOCKS 4
    /// proxy refuse IPv6 with KvError::FamilyNotSupported. On 1 the new connection's id
    /// is in `id`; 0 when the attempt could not start, with its reason for NetLibGetLastError
    /// (refused, timed out, name not found, not started, ...). With `block` 1, TCP waits for the
    /// connection, at most the connect time limit (SetConnectTimeout), and raises no OnConnected
    /// for it; a non-blocking, proxied or reliable-UDP connect reports success later with
    /// OnConnected (or failure with OnDisconnect, within the limit). Any thread while started.
    /// A blocking connect made from a callback holds every other connection of this host while
    /// it waits (up to the limit); a non-blocking one does not.
    int ConnectServer(const char* host, int port, int& id, int block);
    /// As above; kept for callers built against the form that took a modifiable string.
    int ConnectServer(char* host, int port, int& id, int block);
};
