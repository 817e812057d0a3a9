// SPDX-License-Identifier: MIT
/// @file
/// @brief Why a call failed or a connection ended: one list of reasons, their texts, and the
/// calling thread's last reason.
#pragma once

#include "kvexport.h"

/// @brief The reasons the library gives. Results stay as the calls document them (0, -1); the
/// reason comes beside them, from NetLibGetLastError on the thread that made the call.
enum class KvError : int {
    None = 0,      ///< "no failure"
    Refused,       ///< "connection refused by the peer": nothing listens on that port
    TimedOut,      ///< "timed out": a connect past its limit, or a connection idle past its own
    Reset,         ///< "connection reset by the peer"
    Closed,        ///< "connection closed by the peer" (reliable UDP: closed or lost)
    Unreachable,   ///< "host or network unreachable"
    NameNotFound,  ///< "name not found": a host name, or a `dns:` name, that resolves to nothing
    BadAddress,    ///< "not a valid address or port"
    OutOfRange,    ///< "value out of range": an argument the call does not take
    ProxyRefused,  ///< "refused by the proxy": the SOCKS proxy failed or refused the request
    LimitReached,  ///< "limit reached": the host's connections, or a connection's send queue
    UnknownId,     ///< "no connection has that id"
    TooLarge,      ///< "frame too large": above the connection's largest frame
    BadFrame,      ///< "malformed frame": a length word no frame can have
    NotStarted,    ///< "host not initialised or not started"
    NotConnected,  ///< "connection not established yet"
    Closing,       ///< "connection is closing": after DisconnectLater, or already ended
    InCallback,    ///< "not allowed on the library's own thread": a stop from a callback or Run
    AddressInUse,  ///< "address already in use"
    NoMemory,      ///< "out of memory"
    System,        ///< "system error": another failure of a system call
    /// "address family not supported": an IPv6 address where only IPv4 is taken (reliable
    /// UDP, a SOCKS 4 proxy's destination)
    FamilyNotSupported,
};

/// A constant English text for `reason` (the texts quoted above); "unknown reason" for a value
/// outside the list. Any thread.
KVNETLIB_API const char* NetLibErrorText(KvError reason);

/// The reason the calling thread's last failing library call left, KvError::None when none has
/// failed on it. Like errno it is not cleared by calls that succeed. Inside OnDisconnect it
/// holds why that connection ended, until the callback calls something that fails. Any thread.
KVNETLIB_API KvError NetLibGetLastError();

/// Sets the calling thread's reason, KvError::None to clear it before a call. Any thread.
KVNETLIB_API void NetLibSetLastError(KvError reason);
