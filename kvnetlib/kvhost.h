// SPDX-License-Identifier: MIT
/// @file
/// @brief The host base: owns one provider, forwards every network operation to it, and is
/// itself the provider's listener and a thread whose body is Run.
#pragma once

#include <atomic>
#include <string>

#include "kverror.h"
#include "kvexport.h"
#include "kvnetlistener.h"
#include "kvnetoption.h"
#include "kvthread.h"

class CKvBuffer;
class CKvNetProvider;
class CKvPacket;

/// Transport type of InitClient and InitServer: reliable UDP over ENet.
constexpr int NET_TYPE_RUDP = 0;
/// Transport type of InitClient and InitServer: TCP with the library's own framing.
constexpr int NET_TYPE_TCP = 1;

/// Flags for the `reserved` argument of SendPacket, SendBuffer and Send. 0 (what every caller
/// passed before) sends reliable and ordered. Reliable UDP only; TCP ignores them, as every
/// TCP send is reliable.
/// KV_SEND_UNRELIABLE: may be lost; of those that arrive on a channel, an older one is
/// dropped once a newer one has been delivered.
constexpr int KV_SEND_UNRELIABLE = 1;
/// KV_SEND_UNSEQUENCED: may be lost, and arrives in any order (implies unreliable).
constexpr int KV_SEND_UNSEQUENCED = 2;

/// The connect time limit a host starts with, in milliseconds (SetConnectTimeout).
constexpr int CONNECT_TIMEOUT_DEFAULT_MS = 10000;

/// @brief What CKvClient and CKvServer share: one transport provider and the calls that reach it.
///
/// Threading: Init..., Start..., Stop... and Release... belong to one controlling thread and must
/// not be called from a listener callback or from Run; from a callback or from Run, Stop... and
/// Release... refuse with 0 and change nothing. Sends, Disconnect, ConnectServer and the
/// queries may be called from any thread while the host is started.
///
/// Results: every forwarding call returns exactly what the provider returns; without a provider
/// it returns 0, or -1 for the three sends. Sends return 0 when the bytes were taken and -1 when
/// they were refused; everything else returns 1 for success. A failing call (a refused send,
/// ConnectServer, Disconnect, Start...) also leaves its reason for NetLibGetLastError on the
/// calling thread (kverror.h); inside OnDisconnect that value says why the connection ended.
///
/// The host registers itself as its provider's listener, so an application derives from
/// CKvClient or CKvServer and overrides the CKvNetListener callbacks.
class KVNETLIB_API CKvHost : public CKvNetListener, public CKvThread {
public:
    /// A host without a provider: every call returns its "no provider" result until Init....
    CKvHost();
    /// Never touches the provider: the derived destructors release it.
    virtual ~CKvHost();
    /// Not copyable: a host owns its provider and its thread.
    CKvHost(const CKvHost&) = delete;
    /// Not copyable: a host owns its provider and its thread.
    CKvHost& operator=(const CKvHost&) = delete;

    /// Asks for connection `id` to be closed; the close happens later on the provider's thread
    /// (reliable UDP: at once) and raises no OnDisconnect. Frames still queued for `id` are
    /// dropped: DisconnectLater keeps them. `reason` has no effect. 1, or 0 without a provider;
    /// reliable UDP also 0 for an id naming no connection of the started host. Any thread.
    int Disconnect(int id, int reason);
    /// Everything already accepted for `id` is delivered, then the connection closes; nothing
    /// is raised locally, the remote side gets OnDisconnect after the last frame. Later sends
    /// to `id` are refused and frames that still arrive are dropped. 1 arranged, 0 no such
    /// connection (on TCP also 0 for one whose end has already come, which is then cut off as
    /// by Disconnect: its end is not raised). Any thread while started, callbacks included.
    int DisconnectLater(int id);
    /// Finishes the packet (EndWrite) and sends a copy of its frame (or a view of its memory when
    /// it has no buffer); the packet itself is never handed over and may be reused at once.
    /// A packet whose writing failed (WriteFailed()) is refused with a log line and not
    /// finished: its frame would be incomplete.
    /// @return 0 taken, -1 refused (no provider, unknown id, a limit reached, a failed write).
    /// Any thread, callbacks included.
    int SendPacket(int id, CKvPacket& packet, int reserved, int channel);
    /// Sends one whole frame held in `buffer`. On 0 the provider owns the caller's reference; on
    /// -1 the caller still does. TCP takes a negative id for every connection; `channel` is the
    /// ENet channel on reliable UDP. Any thread.
    int SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel);
    /// Sends the caller's bytes (one whole frame) without copying them first; the provider keeps
    /// a copy only if it queues them. 0 taken, -1 refused. Any thread.
    int Send(int id, unsigned char* data, int length, int reserved, int channel);
    /// The remote address and port of connection `id` (dotted IPv4, or IPv6 text such as "::1";
    /// an IPv4 peer of a "::" listener as plain IPv4): 1 found, -1 an id that names no
    /// connection, 0 without a provider. Any thread.
    int GetPeerIp(int id, std::string& ip, unsigned int& port);
    /// The local address and port of connection `id`; results as GetPeerIp. Any thread.
    int GetLocalIp(int id, std::string& ip, unsigned int& port);
    /// Provider-wide limits: TCP keeps none and returns 1 without change; reliable UDP returns 0.
    int SetNetOption(CKvNetOption& option);
    /// Copies `option` into connection `id`: 1, or 0 when no connection has that id. Any thread.
    int SetNetOption(int id, CKvNetOption& option);
    /// Provider-wide limits: TCP returns 1 and leaves `option` as it is; reliable UDP returns 0.
    int GetNetOption(CKvNetOption& option);
    /// Copies connection `id`'s limits into `option`: 1, or 0 for an unknown id. Any thread.
    int GetNetOption(int id, CKvNetOption& option);
    /// Provider-wide statistics: TCP returns 1 and leaves `stat` as it is; reliable UDP returns 0.
    int GetNetStat(CKvNetStat& stat);
    /// Brings connection `id`'s rates up to date and copies its statistics into `stat`: 1, or 0
    /// for an unknown id. Any thread.
    int GetNetStat(int id, CKvNetStat& stat);
    /// Defined by neither provider: returns 0.
    int GetBufferRate(int id, int which, int& value);
    /// Round trip, its variation, recent loss and retransmissions of `id`: TCP from the kernel,
    /// reliable UDP from ENet. 1 filled in, 0 no such connection. Any thread while started.
    int GetNetQuality(int id, CKvNetQuality& quality);
    /// Most connections at once: TCP 1 to 65535 (default 512), reliable UDP 1 to 4095 (default
    /// 255). 1 accepted, 0 refused (out of range, not initialised, or started). Takes effect
    /// at the next Start...; the controlling thread.
    int SetMaxConnections(int count);

    /// Time limit of the connects this host starts from now on, in milliseconds: one not
    /// established within it fails with KvError::TimedOut (a blocking ConnectServer returns 0,
    /// any other connect raises OnDisconnect). Default CONNECT_TIMEOUT_DEFAULT_MS; 0 sets no
    /// limit of the library's own (the system's retries, over two minutes on TCP; ENet's
    /// 31.5 s on reliable UDP). The limit counts from the start of the connect, once a host
    /// name is resolved; resolution is not bounded by it. 1 accepted, 0 for a negative value
    /// (nothing changed). Before or after Init... and Start...; any thread.
    int SetConnectTimeout(int ms);
    /// The connect time limit in milliseconds (0: none). Any thread.
    int GetConnectTimeout() const { return m_ConnectTimeoutMs.load(); }

    /// 1 between a successful Start... and its Stop..., else 0.
    int GetStart() { return m_Start; }
    /// Makes `listener` the provider's one listener (the host itself after Init...); the
    /// listener is not owned and must outlive the started host. Without a provider it does
    /// nothing. Returns 1.
    int AddNetListener(CKvNetListener* listener);
    /// Clears the provider's listener: events are dropped from then on. Returns 1.
    int RemoveNetListener(CKvNetListener* listener);
    /// Whether Start... also starts the host's own thread running Run; takes effect at the next
    /// Start... and Stop.... Returns 1. The controlling thread.
    int SetEnableThread(int enable);

protected:
    /// The host's own thread, when enabled; an override that loops polls m_Stop.
    int Run(int) override { return 0; }

    /// Makes the provider of a transport type; null when memory ran out. Only called for
    /// NET_TYPE_RUDP and NET_TYPE_TCP. A test double overrides it to inject a provider.
    virtual CKvNetProvider* CreateProvider(int type);

    /// Init... steps shared by both hosts: a failed provider allocation is tried again up to
    /// `allocationTries` times in all, `pauseMs` apart. 1, or 0 when already initialised or
    /// when no provider could be made.
    int InitHost(int type, int allocationTries, unsigned pauseMs);
    /// Destroys the provider; the host must be stopped first.
    void DestroyProvider();
    /// Sets m_Stop to 0 and starts Run(0) on the host's thread; 0 when the thread cannot start.
    int StartHostThread();
    /// Sets m_Stop to 1 and waits for the host's thread, if one was started.
    void StopHostThread();
    /// Stop... and Release... wait for the provider's threads and for the host's own: on one of
    /// them (in a callback, or in Run) they would wait for ever, so they refuse there. True, with
    /// the log line "stop from a callback refused" or "stop from the host's thread refused",
    /// when the caller is such a thread.
    bool RefuseStopFromCallback();
    /// Whether the host's thread was started and not yet waited for.
    bool HasHostThread() const { return GetHandle() != INVALID_HANDLE_VALUE; }

    CKvNetProvider* m_NetProvider;  ///< Owned from Init... to Release...; null outside.
    int m_NetType;                  ///< The transport type given to Init....
    std::atomic<int> m_Start;       ///< 1 while started; GetListenPort reads it on any thread.
    int m_Init;                     ///< 1 while a provider is held.
    std::atomic<int> m_Stop;        ///< Written by the controlling thread, polled by Run.
    int m_EnableThread;             ///< Set by SetEnableThread.
    /// Set by SetConnectTimeout; handed to each provider this host makes.
    std::atomic<int> m_ConnectTimeoutMs;
};
