// SPDX-License-Identifier: MIT
/// @file
/// @brief Owner of one IPv4 TCP socket handle, with option setters, addresses and byte
/// accounting.
#pragma once

#include <cstdint>
#include <string>

#include "kvexport.h"
#include "kvnetoption.h"
#include "kvtypes.h"

struct sockaddr;

/// @brief One IPv4 TCP socket handle, closed by the destructor unless detached.
///
/// Results: 1 success and 0 failure, except where a call says otherwise; Send and Receive return
/// the system's byte count (0: peer closed, -1: error).
///
/// Threading: no lock; one thread uses an object at a time, except that one thread may block in
/// Receive or Accept while another calls Send, CloseSocket or ShutdownSocket.
///
/// Copying is deliberate: a copy holds the same handle, and the caller detaches one of the two
/// before either is destroyed.
class KVNETLIB_API CKvSocket {
public:
    /// Holds no socket.
    CKvSocket();
    /// Takes ownership of `socket`.
    explicit CKvSocket(SOCKET socket);
    /// Holds the same handle as `other` (see the class note on copying).
    CKvSocket(const CKvSocket& other);
    /// Holds the same handle as `other`; the handle held before is not closed.
    CKvSocket& operator=(const CKvSocket& other);
    /// Closes a held socket.
    virtual ~CKvSocket();

    /// Opens a new TCP socket (the handle held before is not closed).
    int OpenSocket();
    /// Closes the held socket, if any, ending a Receive or Accept another thread is blocked in
    /// (its receive side is shut down first; nothing is sent for that). Returns 1.
    int CloseSocket();
    /// shutdown(2) with `how` (0 receive, 1 send, 2 both); 0 without a socket.
    int ShutdownSocket(int how);
    /// 1 while a socket is held.
    int IsSocketOpen() { return m_Socket != INVALID_SOCKET ? 1 : 0; }
    /// Takes ownership of `socket` and returns the handle held before, which is not closed.
    SOCKET AttchSocket(SOCKET socket);
    /// Gives up the handle without closing it and returns it (INVALID_SOCKET if none).
    SOCKET Detach();
    /// The held handle, or INVALID_SOCKET.
    SOCKET GetSocket() { return m_Socket; }

    /// Binds to `port` on every local address.
    int Bind(int port);
    /// Connects to `pcAddress` (dotted address, IPv6 address with or without brackets, or host
    /// name) and `port`; on a non-blocking socket a connect under way counts as success. One
    /// address is tried: an open socket takes the name's first address of its own family;
    /// without a socket an IPv4 one is opened as before (an IPv6 one for IPv6 text) and the
    /// first IPv4 address taken, or the first IPv6 one, on a socket of that family, when the
    /// name has no IPv4. A failure leaves its reason for NetLibGetLastError (kverror.h).
    int Connect(const char* pcAddress, int port);
    /// listen(2) with `backlog`.
    int Listen(int backlog);
    /// Blocks for one incoming connection: the new handle, or INVALID_SOCKET.
    int Accept();
    /// As Accept, handing the new handle to `client` (INVALID_SOCKET on failure). Returns 1.
    int Accept(CKvSocket* client);

    /// setsockopt(2).
    int SetSocketOpt(int level, int optname, const char* optval, int optlen);
    /// getsockopt(2); `optlen` is in-out.
    int GetSocketOpt(int level, int optname, char* optval, int* optlen);
    /** @name Socket options */
    ///@{
    /// Each Set... sets one SOL_SOCKET option (1 success, 0 failure); each Get... returns the
    /// option's value (0 when it cannot be read).
    int SetDebug(int on);
    int GetDebug();
    int SetReuseAddr(int on);
    int GetReuseAddr();
    int SetKeepAlive(int on);
    int GetKeepAlive();
    int SetSendBufSize(int bytes);
    int GetSendBufSize();
    int SetReceiveBufSize(int bytes);
    int GetReceiveBufSize();
    int SetLingerSeconds(int seconds);
    int SetLingerOnOff(int on);
    int GetLingerSeconds();
    int GetLingerOnOff();
    ///@}
    /// Blocking (1) or non-blocking (0) mode.
    int SetSocketBlock(int block);

    /// send(2) once: the bytes taken, 0, or -1 on error or without a socket. Counts into the
    /// statistics.
    int Send(unsigned char* lpBuffer, int length);
    /// recv(2) once: the bytes read, 0 when the peer closed, -1 on error or without a socket.
    /// Counts into the statistics.
    int Receive(unsigned char* lpBuffer, int length);

    /// The remote address (dotted IPv4, or IPv6 text; an IPv4 peer of a dual-stack socket as
    /// plain IPv4) and port (`port` may be null).
    int GetPeerName(std::string& ip, unsigned int* port);
    /// The local address, written as GetPeerName's, and port (`port` may be null).
    int GetSockName(std::string& ip, unsigned int* port);
    /// getpeername(2); `addrlen` is in-out.
    int GetPeerName(sockaddr* addr, int* addrlen);
    /// getsockname(2); `addrlen` is in-out.
    int GetSockName(sockaddr* addr, int* addrlen);
    /// Resolves `name` to a dotted IPv4 address in `ip`; text that already is an address
    /// (IPv4 or IPv6) is returned as given.
    int GetIPbyName(std::string& name, std::string& ip);
    /// As above, for a name given as a literal or a constant string.
    int GetIPbyName(const std::string& name, std::string& ip);

    /// Clears the statistics and starts a rate interval.
    void StartStat();
    /// Ends measuring: clears the statistics.
    void StopStat();
    /// Brings the rates up to date.
    void UpdateStat();
    /// 1 unless m_OfflineTimeOut is set and nothing was sent or received for longer.
    int IsOnline();
    /// 1 when m_RecvBandWidth allows no more bytes now (after a 1 ms pause), else 0 with the
    /// bytes still allowed in `size`. 0 without a limit.
    int IsBandWidthRecvFull(int& size);
    /// Returns 0: sending has no bandwidth limit.
    int IsBandWidthSendFull(int& size);

    /// The statistics record, by reference: read counters.
    CKvNetStat& GetNetStat() { return m_NetStat; }
    /// The limits record, by reference: set limits.
    CKvNetOption& GetNetOption() { return m_NetOption; }

protected:
    CKvNetStat m_NetStat;       ///< Counters and rates.
    CKvNetOption m_NetOption;   ///< Limits.
    SOCKET m_Socket;            ///< The held handle, or INVALID_SOCKET.
    CKvStatBase m_StatBase;     ///< Totals at the start of the rate interval.
    uint32_t m_LastActiveTime;  ///< Tick of the last successful send or receive.
    uint32_t m_LastStatTime;    ///< Tick at the start of the rate interval.
};
