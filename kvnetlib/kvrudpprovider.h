// SPDX-License-Identifier: MIT
// Internal header: the reliable-UDP provider (transport type 0), one ENet host per start.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "kverror.h"
#include "kvframe.h"
#include "kvlock.h"
#include "kvnetoption.h"
#include "kvnetprovider.h"
#include "kvthread.h"

typedef struct _ENetHost ENetHost;
typedef struct _ENetPeer ENetPeer;
typedef struct _ENetEvent ENetEvent;
typedef struct _ENetAddress ENetAddress;

enum {
    RUDP_MSG_CONNECT = 0,  // a connection was started by Connect; carried for order only
};

// What the provider keeps for one peer slot beside ENet's own peer; reset when a connection
// takes the slot. Guarded by m_HostLock.
struct RudpPeerRecord {
    CKvNetOption option;
    CKvNetStat stat;
    CKvStatBase statBase;
    uint32_t statTick = 0;
    // ENet counts lost reliable packets per loss window and starts again at each window; the
    // counts are folded into a total when a new window is seen.
    uint32_t lossEpoch = 0;
    uint32_t lossSeen = 0;
    int64_t retransmits = 0;
    bool closingQuietly = false;  // DisconnectLater: no events, receipts dropped
    // The connection the slot's current id names holds the slot: cleared when the application
    // ends it or learns of its end, so that no event of it reaches the listener afterwards.
    bool named = false;
    // Set when this side ended the slot's connection: until holdUntil (TickCount) no connect
    // to the same address takes the slot, since that address may still send to it.
    bool held = false;
    uint32_t holdHost = 0;
    uint16_t holdPort = 0;
    uint32_t holdUntil = 0;
    // Set by Connect for the connection it started (ENet's connectID): what the application
    // sets before OnConnected is kept when that connection completes.
    bool connectPending = false;
    uint32_t connection = 0;
    // The connect's time limit (0: none) from connectSince, when Connect began; ENet's peer
    // time-out is narrowed to it until the connection is established.
    int connectLimitMs = 0;
    uint32_t connectSince = 0;
    // ENet's count of the peer's incoming bytes when DropHoardingPeers last looked at it; a
    // peer that sent nothing since holds nothing new.
    uint32_t checkedIncoming = 0;
    // An incoming connection whose handshake is unfinished (ENet's connectID, and when it was
    // first seen so): ExpireHandshakes frees its slot RUDP_HANDSHAKE_TIMEOUT_MS later.
    bool halfOpen = false;
    uint32_t halfOpenConnection = 0;
    uint32_t halfOpenSince = 0;
    // The peer's count of waiting bytes when MakeRoomForReliable last counted them.
    size_t waitingAtRecount = 0;
};

struct RudpMessage {
    int type;
    int id;
    int param;
};

// A connection id is the peer slot index + 1 in the low RUDP_SLOT_BITS bits and the slot's
// count of connections above them (modulo 2^19): positive, within an int, and an id whose
// connection has ended names nothing until its slot has served 2^19 more connections, across
// Stop and Start too.
//
// Threading: Start, Stop and the destructor belong to the controlling thread and must not be
// called from a callback. Connect, Disconnect, SendBuffer and SendData may be called from any
// thread, callbacks included. Every callback arrives on the service thread with no provider
// lock held. Lock order: m_MessageLock before m_HostLock. The service thread waits for traffic
// with no lock held, so a sender never waits for more than one short ENet call.
class CKvRudpProvider : public CKvNetProvider, public CKvThread {
public:
    static constexpr int RUDP_PEER_COUNT = 255;   // the default; SetMaxConnections changes it
    static constexpr int RUDP_PEER_LIMIT = 4095;  // ENet's largest peer id
    static constexpr int RUDP_SLOT_BITS = 12;     // the slot part of an id holds RUDP_PEER_LIMIT
    static constexpr int RUDP_CONNECT_CHANNELS = 128;
    // Largest frame sent or accepted, as on TCP; a larger send is refused with -1.
    static constexpr int RUDP_MAX_PACKET_SIZE = FRAME_SIZE_LIMIT;
    // Bytes a peer may have waiting for delivery before ENet drops its connection.
    static constexpr int RUDP_MAX_WAITING_DATA = 4 * 1024 * 1024;
    // Packets ENet may hold for a peer because they came out of order (a reliable one before
    // them is missing): beyond it the connection ends, as for a receipt above the peer's limit.
    // ENet bounds their bytes only, so empty packets would cost some 170 bytes each unbounded.
    static constexpr int RUDP_MAX_HELD_PACKETS = 16384;
    // Bytes all peers of one host may have waiting for delivery together. At the bound ENet
    // takes no new packet from any peer, and the peers holding the most bytes of unfinished
    // packets are disconnected until the host is below it again.
    static constexpr int RUDP_MAX_HOST_WAITING_DATA = 64 * 1024 * 1024;
    // An incoming connection that has not finished its handshake by then loses its slot.
    static constexpr int RUDP_HANDSHAKE_TIMEOUT_MS = 5000;
    // How long a slot whose connection this side ended is kept from connects to the same
    // address: longer than a remote ENet with default time-outs, that missed the notice, keeps
    // sending to a peer gone silent (30 s after its first unanswered packet, which follows
    // within its 500 ms ping interval).
    static constexpr int RUDP_CLOSE_HOLD_MS = 32000;

    CKvRudpProvider();
    ~CKvRudpProvider() override;

    // The net listener, not the thread body: the service thread always runs this object's Run.
    using CKvNetProvider::GetListener;
    using CKvNetProvider::SetListener;

    // 1 when the host and the service thread run. Port 0 gives no listening endpoint: the host
    // drops every incoming connect request, unanswered, and takes only the connects it starts.
    int Start(int port) override;
    // Waits for the service thread and sends every remaining peer a disconnect notice; raises
    // no event. On the service thread (a callback) it refuses
    // with 0 and the log line "stop from a callback refused".
    int Stop() override;
    int Connect(const char* host, int port, int& id, int block) override;  // block is ignored
    // Ends the connection at once for this side: no callback for `id` begins after the return
    // (one the service thread has already taken up may run) and none is raised for the end.
    // ENet's notice goes out once; for RUDP_CLOSE_HOLD_MS no connect to the same address takes
    // the slot. 1 done, 0 `id` names no connection (1 when the provider is not started).
    int Disconnect(int id, int reason) override;
    // `reserved` 0 sends reliable; KV_SEND_UNRELIABLE and KV_SEND_UNSEQUENCED send otherwise.
    int SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel) override;
    // Copies the bytes into one reliable packet on `channel` taken as 8 bits. 0 queued, -1 not.
    virtual int SendData(int id, unsigned char* data, int length, int channel);

    // Queries of a live peer (any thread); ids naming none give TCP's failure results.
    int GetPeerIp(int id, std::string& ip, unsigned int& port) override;   // -1 no peer
    int GetLocalIp(int id, std::string& ip, unsigned int& port) override;  // -1 no peer
    int SetNetOption(int id, CKvNetOption& option) override;
    int GetNetOption(int id, CKvNetOption& option) override;
    int GetNetStat(int id, CKvNetStat& stat) override;
    int GetNetQuality(int id, CKvNetQuality& quality) override;
    int DisconnectLater(int id) override;
    int StartAt(const char* ip, int port) override;  // the controlling thread
    int GetListenPort() override;
    int SetMaxConnections(int count) override;  // the controlling thread, before Start

    int Run(int param) override;  // the service loop; the service thread only
    bool IsCallbackThread() const override { return OnServiceThread(); }

private:
    int StartHost(bool bind, uint32_t ip, int port);
    // ENet's intercept: called for each datagram before ENet reads it, on the service thread
    // inside enet_host_service. 1 drops the datagram.
    static int InterceptDatagram(ENetHost* host, ENetEvent* event);
    int OnDatagram();  // the service thread, m_HostLock held
    // Whether a connect request may take a slot: half-open connections are bounded in all and
    // per source address. m_HostLock held.
    bool AdmitConnect();
    size_t HalfOpenLimit() const;                  // half the slots (127 of 255), at least 1
    size_t HalfOpenPerSourceLimit() const;         // a quarter (63 of 255), at least 1
    void NoteHalfOpen(size_t slot, uint32_t now);  // m_HostLock held
    // For a datagram of a peer at ENet's per-peer bound: counts what the peer holds again and,
    // still at the bound, drops its held unreliable packets. m_HostLock held.
    void MakeRoomForReliable(size_t slot);
    // Adds what ENet took for the last datagram's peer to m_WaitingGrowth. m_HostLock held.
    void NoteDatagramPeerGrowth();
    void EndDatagramAccounting();  // after enet_host_service; m_HostLock held
    // Makes every peer's count of waiting bytes true again and keeps the host's total below
    // RUDP_MAX_HOST_WAITING_DATA, once a look is due. The service thread.
    void BoundWaitingData();
    // Frees the slots of incoming handshakes older than RUDP_HANDSHAKE_TIMEOUT_MS, raising
    // nothing (they raised nothing yet). The service thread.
    void ExpireHandshakes();
    // SendData with the ENet packet flags chosen by `reserved`.
    int SendWithFlags(int id, const unsigned char* data, int length, int channel, int reserved);
    // The ENet peer of `id` while a connection holds its slot; m_HostLock held.
    ENetPeer* LivePeerFromId(int id) const;
    void ResetPeerRecord(int id);                          // m_HostLock held
    void SampleRetransmits(int id);                        // m_HostLock held, the peer live
    void FillQueueLevels(int id, CKvNetStat& stat) const;  // m_HostLock held, the peer live

    // Gives the connect just started on `peer` the host's limit, counted from `since`;
    // m_HostLock held.
    void LimitConnect(ENetPeer* peer, int id, uint32_t since);
    // A receive event that the listener must not see (its size is above the peer's limit, or
    // the peer closes quietly); m_HostLock held. Sets `disconnected` when the peer was dropped.
    bool IsReceiptRefused(int id, size_t length, bool& disconnected);
    // Ends `peer`'s connection at once, its notice sent, and frees its slot, held from connects
    // to the same address for RUDP_CLOSE_HOLD_MS; raises nothing. m_HostLock held.
    void DropPeerNow(ENetPeer* peer);
    // enet_host_connect on a slot not held towards `address`; m_HostLock held.
    ENetPeer* ConnectAvoidingHeldSlots(const ENetAddress& address);
    // Gives the connection that now holds `peer`'s slot a new id; m_HostLock held.
    void NameConnection(const ENetPeer* peer);
    void RunMessagePhase();
    // Ends the connections whose peers make ENet hold more than RUDP_MAX_HELD_PACKETS; looks at
    // the peers that sent since, once 64 KiB arrived after the last look, and raises their
    // OnDisconnect. The service thread.
    void DropHoardingPeers();
    void DisconnectEveryPeer();  // m_HostLock held; sends each notice at once
    // Ends the connects past their limit, with OnDisconnect and KvError::TimedOut. ENet finds
    // them only at a retransmission (0.5, 1.5, 3.5, 7.5, 15.5 s...), so each is looked at here
    // at its own limit. The service thread.
    void DropOverdueConnects();
    // Raises OnDisconnect with `reason` for each of `ids` a look ended, unless Disconnect has
    // called it off meanwhile. The service thread, no lock held.
    void NotifyEndsDue(const std::vector<int>& ids, KvError reason);
    void WaitForTraffic(int socket);
    bool RunEventPhase(int socket);  // whether the next pass must call ENet without waiting
    void PaceFailures(int socket);   // after a failed ENet call
    void FlushIfServiceAway();       // m_HostLock held, a packet was just queued by another thread
    void WakeServiceThread();
    bool OnServiceThread() const;
    // m_HostLock held; null unless `id` names the connection that holds its slot.
    ENetPeer* PeerFromId(int id) const;
    int IdFromPeer(const ENetPeer* peer) const;  // the id of the slot's latest connection
    static int SlotOfId(int id) { return (id & ((1 << RUDP_SLOT_BITS) - 1)) - 1; }
    void AcquireEnet();
    void ReleaseEnet();

    ENetHost* m_Host;  // written by Start and Stop under m_HostLock, read under it elsewhere
    int m_Bind;
    int m_PeerCount;                      // peer slots of the next host; set only while stopped
    std::vector<RudpPeerRecord> m_Peers;  // one a slot of m_Host; m_HostLock
    std::vector<int> m_TimedConnects;     // ids whose connect has a limit; m_HostLock
    std::atomic<size_t> m_TimedConnectCount{0};  // its size, written under m_HostLock
    // Connections each slot has served, kept across Stop and Start so that no id repeats
    // soon; m_HostLock.
    std::vector<uint32_t> m_SlotConnections;
    std::atomic<int> m_Stop;
    CKvLock m_HostLock;  // one thread inside ENet for this host at a time
    std::deque<RudpMessage> m_MessageList;
    CKvLock m_MessageLock;
    bool m_HoldsEnet;  // this provider counts in the process-wide ENet initialisation
    int m_Wakeup;      // eventfd that ends the service thread's wait; -1 when none could be made
    std::atomic<std::thread::id> m_ServiceThreadId;
    std::atomic<bool> m_ServiceAway;   // the service thread waits for traffic or runs a callback
    std::atomic<bool> m_SendsPending;  // another thread queued a packet it did not flush
    bool m_CallbackSent;               // the service thread only: a callback queued a packet
    int m_FailuresWithoutTraffic;      // the service thread only: failed ENet calls in a row
    uint32_t m_HoardCheckReceived;     // the service thread only: the host's received bytes at the
                                       // last look of DropHoardingPeers
    // The service thread only, under m_HostLock: the peers' waiting bytes at the last look of
    // BoundWaitingData, and what ENet took for them since, datagram by datagram (decreases are
    // not seen, so the sum is an upper bound).
    size_t m_WaitingAtLook;
    size_t m_WaitingGrowth;
    bool m_WaitingLookDue;
    ENetPeer* m_DatagramPeer;       // the peer the datagram ENet reads is addressed to, or null
    size_t m_DatagramPeerWaiting;   // its waiting bytes before that datagram
    uint32_t m_HandshakeCheckTick;  // the service thread only: the last look of ExpireHandshakes
    // The id whose callback the event phase decided on and has not begun yet, else 0; set by
    // the service thread, taken back by Disconnect to call the callback off.
    std::atomic<int> m_CallbackDue;
    // Ids whose end a look decided on and has not raised yet; m_HostLock. Disconnect takes an
    // id back to call its OnDisconnect off, as m_CallbackDue is for the event phase's.
    std::vector<int> m_EndsDue;
};
