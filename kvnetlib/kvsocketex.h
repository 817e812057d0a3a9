// SPDX-License-Identifier: MIT
/// @file
/// @brief Blocking framed socket: connect with a time limit (and `dns:` lookup), whole frames in
/// and out.
#pragma once

#include "kvexport.h"
#include "kvsocket.h"

class CKvBuffer;
class CKvPacket;

/// TCP port of the name-lookup server that answers `dns:` addresses, unless the configuration
/// file (`port` of `dnsserver`) or NetLibSetLookupPort says otherwise.
constexpr int DNS_SERVER_PORT = 1928;
/// Seconds allowed for connecting to the name-lookup server.
constexpr int DNS_CONNECT_TIMEOUT = 6;
/// Frame type of a name-lookup request.
constexpr int DNS_QUERY_TYPE = 1001;
/// Frame type of a name-lookup reply.
constexpr int DNS_REPLY_TYPE = 1002;
/// Milliseconds a connected socket waits in one send or receive.
constexpr int SOCKET_IO_TIMEOUT = 20000;
/// Largest frame RecvBuffer() accepts, head included.
constexpr int MAX_FRAME_SIZE = 512000;

/// @brief A client socket that connects with a time limit and moves whole frames, blocking.
///
/// An address containing `dns:` is first resolved by the name-lookup server named in the
/// `dnsserver` section of the configuration file (Zevero.ini beside the program unless
/// NetLibSetConfigFile or KVNETLIB_CONFIG names another), on its `port` (1928 unless the file
/// or NetLibSetLookupPort says otherwise). Results: 1 success, 0 failure (logged where the cause is
/// a socket error).
///
/// Threading: none; every call blocks its thread. Another thread may close the socket to end a
/// blocked receive at once; a send blocked on a peer that reads nothing ends at its time-out,
/// or at once after ShutdownSocket(1) from another thread.
class KVNETLIB_API CKvSocketEx : public CKvSocket {
public:
    /// Holds no socket.
    CKvSocketEx() {}
    /// Holds the same handle as `other` (see CKvSocket on copying).
    CKvSocketEx(const CKvSocketEx& other) : CKvSocket(other) {}
    /// Holds the same handle as `other`.
    CKvSocketEx& operator=(const CKvSocketEx& other) {
        CKvSocket::operator=(other);
        return *this;
    }
    /// Closes a held socket.
    virtual ~CKvSocketEx() {}

    /// Connects to `pcAddress` (dotted address, IPv6 address with or without brackets, host name,
    /// or a `dns:` name) and `port`, trying the name's addresses in order (IPv6 and IPv4, as the
    /// resolver gives them), all within `timeoutSec` seconds (above INT_MAX / 1000 s: INT_MAX
    /// milliseconds; negative: the connect fails); on success the socket is blocking with
    /// SOCKET_IO_TIMEOUT on each transfer. A `dns:` name is first looked up: DNS_CONNECT_TIMEOUT
    /// seconds for the connect to the lookup server, then SOCKET_IO_TIMEOUT for the whole exchange
    /// with it. A failure leaves its reason for NetLibGetLastError: TimedOut, Refused, NameNotFound
    /// (also a `dns:` name without a lookup server in Zevero.ini), and the like.
    int Connect(const char* pcAddress, int port, int timeoutSec);
    /// Sends all `length` bytes.
    int SendBuffer(char* data, int length);
    /// Receives exactly `length` bytes; 0 when the peer closed first or on error.
    int RecvBuffer(char* data, int length);
    /// Sends the buffer's valid bytes; the caller keeps its reference.
    int SendBuffer(CKvBuffer* buffer);
    /// Receives one whole frame (length word first, at most MAX_FRAME_SIZE) into a new buffer;
    /// the caller owns the returned reference. Null on failure.
    CKvBuffer* RecvBuffer();
    /// Finishes and sends the packet's frame: 1 sent, 0 failed. A packet whose writing failed
    /// (WriteFailed()) is refused with 0 and a log line, and nothing is sent.
    int SendPacket(CKvPacket& packet);
    /// Receives one whole frame into the packet's own buffer, read position after the head; 0
    /// when it does not fit the buffer or on failure.
    int RecvPacket(CKvPacket& packet);
};
