#include "kvrudpprovider.h"

#include <enet/enet.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "kvbuffer.h"
#include "kvfail.h"
#include "kvhost.h"
#include "kvlog.h"
#include "kvstat.h"
#include "platform/platform.h"

namespace {

// ENet 1.3 addresses are IPv4 only.
bool IsIpv6Literal(const char* text) {
    kvplat::Address address;
    return kvplat::ParseAddress(text, address) && address.v6;
}

// enet_initialize/enet_deinitialize are process-wide; every provider that holds a host counts
// once, so one provider stopping leaves the others working.
std::mutex s_EnetInitLock;
int s_EnetInitCount = 0;

struct PacketDestroyer {
    void operator()(ENetPacket* packet) const { enet_packet_destroy(packet); }
};
typedef std::unique_ptr<ENetPacket, PacketDestroyer> PacketOwner;

// The provider whose service thread runs here: ENet's intercept has no argument for it.
thread_local CKvRudpProvider* s_ServiceProvider = nullptr;

// The peer id of ENet's header in the datagram being read; ENET_PROTOCOL_MAXIMUM_PEER_ID (no
// peer yet) can only start an incoming connection.
size_t DatagramPeerId(const ENetHost* host) {
    enet_uint16 peerId;
    std::memcpy(&peerId, host->receivedData, sizeof(peerId));
    return ENET_NET_TO_HOST_16(peerId) &
           static_cast<enet_uint16>(
               ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK));
}

// Whether the datagram's first command is a connect request: addressed to no peer, ENet takes
// nothing else, and only such a request can take a slot. This host has no checksum.
bool IsConnectRequest(const ENetHost* host) {
    enet_uint16 header;
    std::memcpy(&header, host->receivedData, sizeof(header));
    const enet_uint16 flags = ENET_NET_TO_HOST_16(header) & ENET_PROTOCOL_HEADER_FLAG_MASK;
    const size_t at = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0
                          ? sizeof(ENetProtocolHeader)
                          : offsetof(ENetProtocolHeader, sentTime);
    return host->receivedDataLength > at &&
           (host->receivedData[at] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_CONNECT;
}

// Growth of the peers' waiting bytes after which BoundWaitingData looks again. A peer's count
// can only overstate what it holds by what grew since the last look (ENet 1.3.17 does not
// lower it when it drops unfinished unreliable packets), so no peer reaches ENet's per-peer
// bound on bytes it does not hold.
constexpr size_t WAITING_LOOK_BYTES = 1024 * 1024;

// How often ExpireHandshakes looks at the half-open connections.
constexpr uint32_t HANDSHAKE_CHECK_MS = 100;

// Bytes of the packets in `list` (ENet's incoming commands); those still missing fragments are
// added to `unfinished` too.
size_t AddPacketBytes(ENetList* list, size_t& unfinished) {
    size_t bytes = 0;
    for (ENetListIterator it = enet_list_begin(list); it != enet_list_end(list);
         it = enet_list_next(it)) {
        const ENetIncomingCommand* command = reinterpret_cast<const ENetIncomingCommand*>(it);
        if (command->packet == nullptr) {
            continue;
        }
        bytes += command->packet->dataLength;
        if (command->fragmentsRemaining > 0) {
            unfinished += command->packet->dataLength;
        }
    }
    return bytes;
}

// What ENet holds for `peer` waiting for delivery: the count its totalWaitingData should be.
size_t WaitingBytes(ENetPeer* peer, size_t& unfinished) {
    size_t bytes = AddPacketBytes(&peer->dispatchedCommands, unfinished);
    for (size_t i = 0; i < peer->channelCount; ++i) {
        bytes += AddPacketBytes(&peer->channels[i].incomingReliableCommands, unfinished);
        bytes += AddPacketBytes(&peer->channels[i].incomingUnreliableCommands, unfinished);
    }
    return bytes;
}

// Drops the unreliable packets ENet holds for `peer` (behind a reliable one not yet delivered,
// or still missing fragments) as ENet drops them itself; returns their bytes.
size_t DropHeldUnreliable(ENetPeer* peer) {
    size_t bytes = 0;
    for (size_t i = 0; i < peer->channelCount; ++i) {
        ENetList* list = &peer->channels[i].incomingUnreliableCommands;
        while (!enet_list_empty(list)) {
            ENetIncomingCommand* command =
                reinterpret_cast<ENetIncomingCommand*>(enet_list_front(list));
            enet_list_remove(&command->incomingCommandList);
            if (command->packet != nullptr) {
                bytes += command->packet->dataLength;
                if (--command->packet->referenceCount == 0) {
                    enet_packet_destroy(command->packet);
                }
            }
            enet_free(command->fragments);
            enet_free(command);
        }
    }
    return bytes;
}

// ENet ends a connect it started when no answer came in time, or at the other side's notice;
// it gives up no sooner than the connect's limit (ENet's own shortest time-out without one).
// The slack covers the two clocks' ticks.
bool ConnectMayHaveTimedOut(const RudpPeerRecord& record) {
    constexpr uint32_t TICK_SLACK_MS = 10;
    const uint32_t earliest = record.connectLimitMs > 0
                                  ? static_cast<uint32_t>(record.connectLimitMs)
                                  : static_cast<uint32_t>(ENET_PEER_TIMEOUT_MINIMUM);
    return kvplat::TickCount() - record.connectSince + TICK_SLACK_MS >= earliest;
}

// What Disconnect leaves in m_CallbackDue for a callback it called off; ids are positive.
constexpr int CALLBACK_CANCELLED = -1;

// Failed ENet calls in a row, with no datagram waiting, after which each pass pauses 1 ms.
constexpr int FAILURES_BEFORE_PAUSE = 2;

// The longest wait for traffic in one pass. It also paces ENet's own timers (retransmission,
// ping, time-out), which run only inside enet_host_service.
constexpr int SERVICE_WAIT_MS = 1;

// Bytes received after which DropHoardingPeers looks again. Held packets grow only with what
// arrives, some 25 bytes of heap for each byte of empty packets, so between two looks one peer
// adds at most about 1.6 MiB; and a host with thousands of peers exchanging pings looks a few
// times a second, not at every pass.
constexpr uint32_t HOARD_CHECK_BYTES = 64 * 1024;

// Counts the entries of `list` onto `count`, stopping once it passes `limit`.
size_t CountUpTo(ENetList* list, size_t count, size_t limit) {
    for (ENetListIterator it = enet_list_begin(list); it != enet_list_end(list) && count <= limit;
         it = enet_list_next(it)) {
        ++count;
    }
    return count;
}

// Packets of a peer that ENet holds until a reliable one before them arrives.
bool HoldsMoreThan(ENetPeer* peer, size_t limit) {
    size_t count = 0;
    for (size_t i = 0; i < peer->channelCount && count <= limit; ++i) {
        count = CountUpTo(&peer->channels[i].incomingReliableCommands, count, limit);
        count = CountUpTo(&peer->channels[i].incomingUnreliableCommands, count, limit);
    }
    return count > limit;
}

// Reliable packets ENet must have sent in its current loss window before the window's own
// share stands for the recent loss.
constexpr enet_uint32 RUDP_LOSS_MIN_SAMPLE = 32;

enet_uint32 PacketFlags(int reserved) {
    // Large unreliable packets go in unreliable fragments; without the flag ENet would send
    // their fragments reliably.
    if ((reserved & KV_SEND_UNSEQUENCED) != 0) {
        return ENET_PACKET_FLAG_UNSEQUENCED | ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
    }
    if ((reserved & KV_SEND_UNRELIABLE) != 0) {
        return ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
    }
    return ENET_PACKET_FLAG_RELIABLE;
}

// A peer's bytes and packets still in ENet: queued, or sent reliably and not yet acknowledged.
void AddWaitingCommands(ENetList* list, CKvNetStat& stat) {
    for (ENetListIterator it = enet_list_begin(list); it != enet_list_end(list);
         it = enet_list_next(it)) {
        const ENetOutgoingCommand* command = reinterpret_cast<const ENetOutgoingCommand*>(it);
        if (command->packet == nullptr) {
            continue;  // a control command, not application data
        }
        stat.m_SendBufferSize += command->fragmentLength;
        if (command->fragmentOffset == 0) {
            ++stat.m_SendBufferPacket;
        }
    }
}

}  // namespace

CKvRudpProvider::CKvRudpProvider()
    : m_Host(nullptr),
      m_Bind(0),
      m_PeerCount(RUDP_PEER_COUNT),
      m_Stop(1),
      m_HoldsEnet(false),
      m_Wakeup(kvplat::WakeupOpen()),
      m_ServiceThreadId(std::thread::id()),
      m_ServiceAway(false),
      m_SendsPending(false),
      m_CallbackSent(false),
      m_FailuresWithoutTraffic(0),
      m_HoardCheckReceived(0),
      m_WaitingAtLook(0),
      m_WaitingGrowth(0),
      m_WaitingLookDue(false),
      m_DatagramPeer(nullptr),
      m_DatagramPeerWaiting(0),
      m_HandshakeCheckTick(0),
      m_CallbackDue(0) {}

CKvRudpProvider::~CKvRudpProvider() {
    if (m_Host != nullptr) {
        Stop();
    }
    ReleaseEnet();
    kvplat::WakeupClose(m_Wakeup);
}

void CKvRudpProvider::AcquireEnet() {
    if (m_HoldsEnet) {
        return;
    }
    std::lock_guard<std::mutex> guard(s_EnetInitLock);
    if (s_EnetInitCount++ == 0) {
        enet_initialize();  // its result is not consulted: a failure shows as no host
    }
    m_HoldsEnet = true;
}

void CKvRudpProvider::ReleaseEnet() {
    if (!m_HoldsEnet) {
        return;
    }
    std::lock_guard<std::mutex> guard(s_EnetInitLock);
    if (--s_EnetInitCount == 0) {
        enet_deinitialize();
    }
    m_HoldsEnet = false;
}

int CKvRudpProvider::Start(int port) {
    return StartHost(port != 0, ENET_HOST_ANY, port);
}

int CKvRudpProvider::StartAt(const char* ip, int port) {
    if (ip == nullptr || port < 0 || port > 65535) {
        return KvFail(KvError::BadAddress, 0);
    }
    if (IsIpv6Literal(ip)) {
        NetLibLog("reliable UDP listen on %s refused: reliable UDP takes IPv4 addresses only", ip);
        return KvFail(KvError::FamilyNotSupported, 0);
    }
    const uint32_t address = kvplat::InetAddr(ip);
    if (address == kvplat::KVP_INADDR_NONE) {
        return KvFail(KvError::BadAddress, 0);
    }
    return StartHost(true, address, port);
}

int CKvRudpProvider::GetListenPort() {
    CKvAutoLock hostGuard(m_HostLock);
    ENetAddress address;
    if (m_Host == nullptr || !m_Bind || enet_socket_get_address(m_Host->socket, &address) != 0) {
        return 0;
    }
    return address.port;
}

int CKvRudpProvider::SetMaxConnections(int count) {
    CKvAutoLock hostGuard(m_HostLock);
    if (m_Host != nullptr || count < 1 || count > RUDP_PEER_LIMIT) {
        return 0;
    }
    m_PeerCount = count;
    return 1;
}

int CKvRudpProvider::StartHost(bool bind, uint32_t ip, int port) {
    if (m_Host != nullptr) {
        return 0;  // already running: a second host would leak the first
    }
    if (m_Wakeup < 0) {
        // Without it the provider still works, only requests wait for the end of a pass.
        m_Wakeup = kvplat::WakeupOpen();
    }
    m_Bind = bind ? 1 : 0;
    AcquireEnet();

    ENetAddress address;
    address.host = ip;
    address.port = static_cast<enet_uint16>(port);
    // The channel limit is the protocol's maximum so that a remote side may open as many as it
    // likes; bandwidth 0 is unlimited.
    ENetHost* host = enet_host_create(m_Bind ? &address : nullptr, static_cast<size_t>(m_PeerCount),
                                      ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
    if (host == nullptr) {
        KvFail(KvErrorFromSystem(kvplat::LastError()), 0);
        ReleaseEnet();
        return 0;
    }
    // ENet's own bounds (32 MiB a packet, 32 MiB waiting per peer) let one remote peer grow
    // this process by tens of MiB, and 255 of them by gigabytes; frames are bounded as on TCP.
    host->maximumPacketSize = RUDP_MAX_PACKET_SIZE;
    host->maximumWaitingData = RUDP_MAX_WAITING_DATA;
    host->intercept = InterceptDatagram;
    m_WaitingAtLook = 0;
    m_WaitingGrowth = 0;
    m_WaitingLookDue = false;
    m_DatagramPeer = nullptr;
    {
        CKvAutoLock hostGuard(m_HostLock);
        m_Host = host;
        m_Peers.assign(host->peerCount, RudpPeerRecord());
        m_TimedConnects.clear();
        m_TimedConnectCount.store(0);
        m_EndsDue.clear();
        if (m_SlotConnections.size() < host->peerCount) {
            m_SlotConnections.resize(host->peerCount, 0);
        }
    }
    m_Stop.store(0);
    if (!CKvThread::Start(0)) {
        return 0;  // the host stays until Stop or the destructor
    }
    return 1;
}

int CKvRudpProvider::Stop() {
    // Stop waits for the service thread, so from a callback it would wait for ever.
    if (OnServiceThread()) {
        NetLibLog("stop from a callback refused");
        return 0;
    }
    m_Stop.store(1);
    WakeServiceThread();
    CKvThread::Wait();
    // The service thread has ended, so nothing below raises an event. Every peer is told: its
    // remote side learns of the end at once rather than by ENet's time-out.
    RunMessagePhase();
    {
        CKvAutoLock hostGuard(m_HostLock);
        if (m_Host != nullptr) {
            DisconnectEveryPeer();
            enet_host_destroy(m_Host);
            m_Host = nullptr;
        }
    }
    {
        CKvAutoLock messageGuard(m_MessageLock);
        m_MessageList.clear();
    }
    ReleaseEnet();
    // ENet's packets and peers came from the C heap, which keeps what a busy spell freed.
    kvplat::ReturnFreeHeap();
    return 1;
}

int CKvRudpProvider::Connect(const char* host, int port, int& id, int /*block*/) {
    {
        CKvAutoLock hostGuard(m_HostLock);
        if (m_Host == nullptr) {
            return KvFail(KvError::NotStarted, 0);
        }
    }
    if (host == nullptr) {
        return KvFail(KvError::BadAddress, 0);
    }
    if (IsIpv6Literal(host)) {
        NetLibLog("reliable UDP connect to %s refused: reliable UDP takes IPv4 addresses only",
                  host);
        return KvFail(KvError::FamilyNotSupported, 0);
    }
    // Resolution may wait for a name server, so it runs outside the host lock.
    ENetAddress address;
    if (enet_address_set_host(&address, host) != 0) {
        return KvFail(KvError::NameNotFound, 0);
    }
    const uint32_t since = kvplat::TickCount();
    address.port = static_cast<enet_uint16>(port);

    int newId = 0;
    {
        CKvAutoLock hostGuard(m_HostLock);
        if (m_Host == nullptr) {
            return KvFail(KvError::NotStarted, 0);
        }
        ENetPeer* peer = ConnectAvoidingHeldSlots(address);
        newId = peer != nullptr ? IdFromPeer(peer) : 0;
        if (newId != 0) {
            NameConnection(peer);
            newId = IdFromPeer(peer);
            m_Peers[SlotOfId(newId)].connectPending = true;
            m_Peers[SlotOfId(newId)].connection = peer->connectID;
            m_Peers[SlotOfId(newId)].connectSince = since;
            LimitConnect(peer, newId, since);
        }
    }
    if (newId == 0) {
        // Logged outside the host lock: a slow log target must not stall the service loop.
        NetLibLog("No available peers for initiating an ENet connection.");
        return KvFail(KvError::LimitReached, 0);
    }
    id = newId;
    {
        CKvAutoLock messageGuard(m_MessageLock);
        m_MessageList.push_back(RudpMessage{RUDP_MSG_CONNECT, newId, 0});
    }
    WakeServiceThread();  // the connect request leaves at the service thread's next ENet call
    return 1;
}

int CKvRudpProvider::Disconnect(int id, int /*reason*/) {
    // Carried out here rather than by the service thread: the event phase decides under this
    // lock whether the listener sees an event, so none is decided for `id` after the drop; one
    // decided before that has not begun is called off. Its end, if that was the event, counts
    // as this side's: no OnDisconnect.
    CKvAutoLock hostGuard(m_HostLock);
    if (m_Host == nullptr) {
        return 1;
    }
    ENetPeer* peer = LivePeerFromId(id);
    if (peer != nullptr) {
        DropPeerNow(peer);
    }
    int due = id;
    bool calledOff = id > 0 && m_CallbackDue.compare_exchange_strong(due, CALLBACK_CANCELLED);
    const auto endDue = std::find(m_EndsDue.begin(), m_EndsDue.end(), id);
    if (id > 0 && endDue != m_EndsDue.end()) {
        m_EndsDue.erase(endDue);
        calledOff = true;
    }
    return peer != nullptr || calledOff ? 1 : 0;
}

int CKvRudpProvider::SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel) {
    if (buffer == nullptr) {
        return -1;
    }
    unsigned char* data = reinterpret_cast<unsigned char*>(buffer->GetData());
    int result = reserved == 0 ? SendData(id, data, buffer->GetLength(), channel)
                               : SendWithFlags(id, data, buffer->GetLength(), channel, reserved);
    if (result == 0) {
        buffer
            ->Release();  // the bytes live in the ENet packet now; this was the caller's reference
    }
    return result;
}

int CKvRudpProvider::SendData(int id, unsigned char* data, int length, int channel) {
    return SendWithFlags(id, data, length, channel, 0);
}

int CKvRudpProvider::SendWithFlags(int id, const unsigned char* data, int length, int channel,
                                   int reserved) {
    if (id < 1 || (data == nullptr && length > 0)) {
        return KvFail(id < 1 ? KvError::UnknownId : KvError::OutOfRange, -1);
    }
    bool packetFailed = false;
    bool noConnection = false;
    int tooLargeFor = 0;
    int result = -1;
    {
        CKvAutoLock hostGuard(m_HostLock);
        if (m_Host == nullptr) {
            return KvFail(KvError::NotStarted, -1);
        }
        ENetPeer* peer = PeerFromId(id);
        RudpPeerRecord* record = peer != nullptr ? &m_Peers[SlotOfId(id)] : nullptr;
        if (peer == nullptr || peer->state == ENET_PEER_STATE_DISCONNECTED) {
            noConnection = true;  // a stale or free id: no slot's limits say anything about it
        } else if (length > record->option.m_MaxPacketSize) {
            tooLargeFor = record->option.m_MaxPacketSize;
        } else {
            ENetPacket* packet = length < 0 ? nullptr
                                            : enet_packet_create(data, static_cast<size_t>(length),
                                                                 PacketFlags(reserved));
            if (packet == nullptr) {
                packetFailed = true;
            } else {
                result = enet_peer_send(peer, static_cast<enet_uint8>(channel), packet);
                if (result != 0) {
                    enet_packet_destroy(packet);  // refused: ENet did not take it
                    result = -1;
                    NetLibSetLastError(
                        peer->state == ENET_PEER_STATE_DISCONNECTED ? KvError::UnknownId
                        : peer->state != ENET_PEER_STATE_CONNECTED  ? KvError::NotConnected
                                                                    : KvError::System);
                } else {
                    record->stat.m_SendBytes += length;
                    ++record->stat.m_SendPackets;
                    SampleRetransmits(id);
                    if (OnServiceThread()) {
                        m_CallbackSent = true;  // the service thread's next ENet call sends it
                    } else {
                        FlushIfServiceAway();
                    }
                }
            }
        }
    }
    if (noConnection) {
        NetLibLog("send refused: no connection has id %d", id);
        NetLibSetLastError(KvError::UnknownId);
    }
    if (tooLargeFor != 0) {
        NetLibLog("send packet too large! size %d,maxsize %d", length, tooLargeFor);
        NetLibSetLastError(KvError::TooLarge);
    }
    if (packetFailed) {
        NetLibLog("rUDP packet_create fail!");
        NetLibSetLastError(length < 0 ? KvError::OutOfRange : KvError::NoMemory);
    }
    return result;
}

int CKvRudpProvider::Run(int /*param*/) {
    m_ServiceThreadId.store(std::this_thread::get_id());
    s_ServiceProvider = this;
    m_FailuresWithoutTraffic = 0;
    int socket;
    {
        // The host outlives this thread: Stop destroys it only after the thread has ended.
        CKvAutoLock hostGuard(m_HostLock);
        socket = m_Host->socket;
    }
    bool callAgainAtOnce = false;
    while (m_Stop.load() == 0) {
        RunMessagePhase();
        if (!callAgainAtOnce) {
            m_ServiceAway.store(true);
            if (!m_SendsPending.exchange(false)) {
                WaitForTraffic(socket);
            }
            m_ServiceAway.store(false);
        }
        callAgainAtOnce = RunEventPhase(socket);
        DropHoardingPeers();
        DropOverdueConnects();
        BoundWaitingData();
        ExpireHandshakes();
    }
    s_ServiceProvider = nullptr;
    m_ServiceThreadId.store(std::thread::id());
    return 0;
}

// Waits with no lock held, so that other threads reach ENet at once meanwhile. A datagram, a
// request from another thread or the time bound ends the wait.
void CKvRudpProvider::WaitForTraffic(int socket) {
    kvplat::PollEntry entries[2] = {{socket, kvplat::POLL_IN, 0}, {m_Wakeup, kvplat::POLL_IN, 0}};
    int count = m_Wakeup >= 0 ? 2 : 1;
    if (kvplat::Poll(entries, count, SERVICE_WAIT_MS) > 0 && count == 2 &&
        (entries[1].revents & kvplat::POLL_IN) != 0) {
        kvplat::WakeupDrain(m_Wakeup);
    }
}

// A packet queued by another thread must not sit in ENet while the service thread waits or runs
// a callback. Either this thread sees the service thread away and flushes, or the service thread
// calls ENet before it next waits: a callback runs with m_ServiceAway set (under m_HostLock),
// and before a wait the service thread sets m_ServiceAway and then reads m_SendsPending. A
// service thread busy in ENet is left to send, so that bulk senders do not fight it for the host.
void CKvRudpProvider::FlushIfServiceAway() {
    m_SendsPending.store(true);
    if (m_ServiceAway.load()) {
        enet_host_flush(m_Host);  // m_HostLock is held, so everything queued leaves
        m_SendsPending.store(false);
    }
}

void CKvRudpProvider::WakeServiceThread() {
    if (m_Wakeup >= 0) {
        kvplat::WakeupSignal(m_Wakeup);
    }
}

bool CKvRudpProvider::OnServiceThread() const {
    return m_ServiceThreadId.load() == std::this_thread::get_id();
}

void CKvRudpProvider::RunMessagePhase() {
    CKvAutoLock messageGuard(m_MessageLock);
    while (!m_MessageList.empty()) {
        m_MessageList.pop_front();
    }
}

void CKvRudpProvider::DropHoardingPeers() {
    // Only this thread receives (in enet_host_service), so the count is read without the lock,
    // which a pass then takes only when a look is due.
    if (m_Host->totalReceivedData - m_HoardCheckReceived < HOARD_CHECK_BYTES) {
        return;  // too little arrived since the last look to hold much more
    }
    m_HoardCheckReceived = m_Host->totalReceivedData;
    std::vector<int> dropped;
    {
        CKvAutoLock hostGuard(m_HostLock);
        for (size_t i = 0; i < m_Host->peerCount; ++i) {
            ENetPeer* peer = &m_Host->peers[i];
            if (peer->state == ENET_PEER_STATE_DISCONNECTED ||
                peer->incomingDataTotal == m_Peers[i].checkedIncoming) {
                continue;
            }
            m_Peers[i].checkedIncoming = peer->incomingDataTotal;
            if (!HoldsMoreThan(peer, RUDP_MAX_HELD_PACKETS)) {
                continue;
            }
            const int id = IdFromPeer(peer);
            NetLibLog("rUDP peer %d holds more than %d packets out of order, disconnected", id,
                      RUDP_MAX_HELD_PACKETS);
            const bool told = m_Peers[i].named && !m_Peers[i].closingQuietly;
            DropPeerNow(peer);
            if (told) {
                dropped.push_back(id);
                m_EndsDue.push_back(id);
            }
        }
    }
    NotifyEndsDue(dropped, KvError::LimitReached);
}

void CKvRudpProvider::LimitConnect(ENetPeer* peer, int id, uint32_t since) {
    const int limitMs = ConnectTimeout();
    if (limitMs <= 0) {
        return;
    }
    RudpPeerRecord& record = m_Peers[SlotOfId(id)];
    record.connectLimitMs = limitMs;
    record.connectSince = since;
    // ENet gives up at its first retransmission past the limit, should this thread be late.
    const enet_uint32 limit = static_cast<enet_uint32>(limitMs);
    enet_peer_timeout(peer, 0, limit, limit);
    m_TimedConnects.push_back(id);
    m_TimedConnectCount.store(m_TimedConnects.size());
}

void CKvRudpProvider::DropOverdueConnects() {
    // Read without the lock, so that a pass with no limited connect takes no lock for it.
    if (m_TimedConnectCount.load() == 0) {
        return;
    }
    std::vector<int> overdue;
    {
        CKvAutoLock hostGuard(m_HostLock);
        const uint32_t now = kvplat::TickCount();
        size_t kept = 0;
        for (int id : m_TimedConnects) {
            RudpPeerRecord& record = m_Peers[SlotOfId(id)];
            ENetPeer* peer = &m_Host->peers[SlotOfId(id)];
            // Established (its OnConnected may be on its way), ended otherwise, or its slot
            // already another connection's.
            if (!record.connectPending || PeerFromId(id) != peer ||
                peer->state == ENET_PEER_STATE_DISCONNECTED ||
                peer->state == ENET_PEER_STATE_CONNECTION_SUCCEEDED ||
                peer->state == ENET_PEER_STATE_CONNECTED) {
                continue;
            }
            if (now - record.connectSince < static_cast<uint32_t>(record.connectLimitMs)) {
                m_TimedConnects[kept++] = id;
                continue;
            }
            NetLibLog("rUDP connect %d timed out after %d ms", id, record.connectLimitMs);
            // Held like a slot this side closed: the remote's late answer to this connect
            // would otherwise end the next connect to it in the same slot.
            DropPeerNow(peer);
            if (!record.closingQuietly) {
                overdue.push_back(id);
                m_EndsDue.push_back(id);
            }
        }
        m_TimedConnects.resize(kept);
        m_TimedConnectCount.store(kept);
    }
    NotifyEndsDue(overdue, KvError::TimedOut);
}

void CKvRudpProvider::NotifyEndsDue(const std::vector<int>& ids, KvError reason) {
    for (int id : ids) {
        {
            CKvAutoLock hostGuard(m_HostLock);
            const auto due = std::find(m_EndsDue.begin(), m_EndsDue.end(), id);
            if (due == m_EndsDue.end()) {
                continue;  // called off by Disconnect, maybe from the callback before
            }
            m_EndsDue.erase(due);
        }
        NetLibSetLastError(reason);
        NotifyDisconnect(id, 0);
    }
}

int CKvRudpProvider::InterceptDatagram(ENetHost* host, ENetEvent* /*event*/) {
    CKvRudpProvider* provider = s_ServiceProvider;
    return provider != nullptr && provider->m_Host == host ? provider->OnDatagram() : 0;
}

int CKvRudpProvider::OnDatagram() {
    NoteDatagramPeerGrowth();
    if (m_Host->receivedDataLength < sizeof(enet_uint16)) {
        return 0;  // ENet discards it
    }
    const size_t peerId = DatagramPeerId(m_Host);
    if (peerId == ENET_PROTOCOL_MAXIMUM_PEER_ID) {
        // A host started without a port takes only the connects it starts; their replies carry
        // the peer id it chose.
        if (!m_Bind) {
            return 1;  // 1 with no event: dropped
        }
        // Anything else addressed to no peer ENet drops at once; only requests cost a look.
        return IsConnectRequest(m_Host) && !AdmitConnect() ? 1 : 0;
    }
    if (peerId < m_Host->peerCount) {
        m_DatagramPeer = &m_Host->peers[peerId];
        if (m_DatagramPeer->totalWaitingData >= RUDP_MAX_WAITING_DATA) {
            MakeRoomForReliable(peerId);
        }
        m_DatagramPeerWaiting = m_DatagramPeer->totalWaitingData;
        // With the host's share taken, ENet takes no new packet (it leaves them unacknowledged,
        // to be sent again) until a look has made room; fragments of packets begun still land.
        const bool full = m_WaitingAtLook + m_WaitingGrowth >= RUDP_MAX_HOST_WAITING_DATA;
        m_Host->maximumWaitingData = full ? 0 : RUDP_MAX_WAITING_DATA;
        m_WaitingLookDue = m_WaitingLookDue || full;
    }
    return 0;
}

void CKvRudpProvider::MakeRoomForReliable(size_t slot) {
    ENetPeer* peer = &m_Host->peers[slot];
    RudpPeerRecord& record = m_Peers[slot];
    if (peer->totalWaitingData == record.waitingAtRecount) {
        return;  // nothing came or went since it was counted
    }
    size_t unfinished = 0;
    peer->totalWaitingData = WaitingBytes(peer, unfinished);
    // Unreliable packets may be lost; left in, they would make ENet refuse the reliable packet
    // they wait for, and no packet of the peer would be taken again.
    if (peer->totalWaitingData >= RUDP_MAX_WAITING_DATA) {
        peer->totalWaitingData -= DropHeldUnreliable(peer);
    }
    record.waitingAtRecount = peer->totalWaitingData;
}

size_t CKvRudpProvider::HalfOpenLimit() const {
    return m_Host->peerCount > 1 ? m_Host->peerCount / 2 : 1;
}

size_t CKvRudpProvider::HalfOpenPerSourceLimit() const {
    return m_Host->peerCount > 3 ? m_Host->peerCount / 4 : 1;
}

bool CKvRudpProvider::AdmitConnect() {
    // ENet looks at every slot for each connect request too, so this adds no order of cost.
    const uint32_t now = kvplat::TickCount();
    size_t halfOpen = 0;
    size_t fromSource = 0;
    for (size_t i = 0; i < m_Host->peerCount; ++i) {
        const ENetPeer& peer = m_Host->peers[i];
        if (peer.state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
            continue;
        }
        NoteHalfOpen(i, now);
        ++halfOpen;
        if (peer.address.host == m_Host->receivedAddress.host) {
            ++fromSource;
        }
    }
    // Dropped, the request is sent again by an ENet client until its own connect time-out.
    return halfOpen < HalfOpenLimit() && fromSource < HalfOpenPerSourceLimit();
}

void CKvRudpProvider::NoteHalfOpen(size_t slot, uint32_t now) {
    RudpPeerRecord& record = m_Peers[slot];
    const enet_uint32 connection = m_Host->peers[slot].connectID;
    if (!record.halfOpen || record.halfOpenConnection != connection) {
        record.halfOpen = true;
        record.halfOpenConnection = connection;
        record.halfOpenSince = now;
    }
}

void CKvRudpProvider::ExpireHandshakes() {
    const uint32_t now = kvplat::TickCount();
    if (now - m_HandshakeCheckTick < HANDSHAKE_CHECK_MS) {
        return;
    }
    m_HandshakeCheckTick = now;
    CKvAutoLock hostGuard(m_HostLock);
    for (size_t i = 0; i < m_Host->peerCount; ++i) {
        ENetPeer* peer = &m_Host->peers[i];
        if (peer->state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
            continue;
        }
        NoteHalfOpen(i, now);
        if (now - m_Peers[i].halfOpenSince >= static_cast<uint32_t>(RUDP_HANDSHAKE_TIMEOUT_MS)) {
            enet_peer_reset(peer);  // no notice: the other side may not be who it says
        }
    }
}

void CKvRudpProvider::NoteDatagramPeerGrowth() {
    if (m_DatagramPeer != nullptr && m_DatagramPeer->totalWaitingData > m_DatagramPeerWaiting) {
        m_WaitingGrowth += m_DatagramPeer->totalWaitingData - m_DatagramPeerWaiting;
    }
    m_DatagramPeer = nullptr;
}

void CKvRudpProvider::EndDatagramAccounting() {
    NoteDatagramPeerGrowth();
    m_Host->maximumWaitingData = RUDP_MAX_WAITING_DATA;
}

void CKvRudpProvider::BoundWaitingData() {
    if (!m_WaitingLookDue && m_WaitingGrowth < WAITING_LOOK_BYTES) {
        return;
    }
    m_WaitingLookDue = false;
    std::vector<int> dropped;
    {
        CKvAutoLock hostGuard(m_HostLock);
        std::vector<size_t> unfinished(m_Host->peerCount, 0);
        size_t total = 0;
        for (size_t i = 0; i < m_Host->peerCount; ++i) {
            ENetPeer* peer = &m_Host->peers[i];
            if (peer->state != ENET_PEER_STATE_DISCONNECTED) {
                peer->totalWaitingData = WaitingBytes(peer, unfinished[i]);
                total += peer->totalWaitingData;
            }
        }
        // Packets that never complete are what a peer can hold without end; whole packets wait
        // only for the application, which is left to catch up.
        while (total >= static_cast<size_t>(RUDP_MAX_HOST_WAITING_DATA)) {
            size_t worst = 0;
            for (size_t i = 1; i < unfinished.size(); ++i) {
                worst = unfinished[i] > unfinished[worst] ? i : worst;
            }
            if (unfinished[worst] == 0) {
                break;
            }
            ENetPeer* peer = &m_Host->peers[worst];
            const int id = IdFromPeer(peer);
            NetLibLog(
                "rUDP peer %d holds %d bytes of unfinished packets while the host holds its "
                "%d, disconnected",
                id, static_cast<int>(unfinished[worst]), RUDP_MAX_HOST_WAITING_DATA);
            total -= peer->totalWaitingData;
            unfinished[worst] = 0;
            const bool told = m_Peers[worst].named && !m_Peers[worst].closingQuietly;
            DropPeerNow(peer);
            if (told) {
                dropped.push_back(id);
                m_EndsDue.push_back(id);
            }
        }
        m_WaitingAtLook = total;
        m_WaitingGrowth = 0;
    }
    NotifyEndsDue(dropped, KvError::LimitReached);
}

// enet_peer_disconnect drops what a connected peer still had queued and queues its notice; one
// flush then sends them all, where enet_peer_disconnect_now would flush the host once per peer.
void CKvRudpProvider::DisconnectEveryPeer() {
    for (size_t i = 0; i < m_Host->peerCount; ++i) {
        ENetPeer* peer = &m_Host->peers[i];
        if (peer->state != ENET_PEER_STATE_DISCONNECTED) {
            enet_peer_disconnect(peer, 0);
        }
    }
    enet_host_flush(m_Host);
}

bool CKvRudpProvider::RunEventPhase(int socket) {
    ENetEvent event;
    int result;
    int id = 0;
    bool moreEvents = false;
    bool quiet = false;    // the listener does not see this event
    bool dropped = false;  // a receipt above the peer's limit ended its connection
    KvError endReason = KvError::Closed;
    {
        // The wait happened before, outside this lock; this call only sends, receives and
        // hands out what is there.
        CKvAutoLock hostGuard(m_HostLock);
        result = enet_host_service(m_Host, &event, 0);
        EndDatagramAccounting();
        if (result > 0) {
            RudpPeerRecord& record = m_Peers[event.peer - m_Host->peers];
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                if (!record.connectPending || record.connection != event.peer->connectID) {
                    NameConnection(event.peer);  // an incoming connection
                } else if (record.connectLimitMs > 0) {
                    enet_peer_timeout(event.peer, 0, 0, 0);  // ENet's own from now on
                }
                record.connectPending = false;
            }
            id = IdFromPeer(event.peer);
            if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                // Not for a connection the application ended or is ending quietly.
                quiet = !record.named || record.closingQuietly;
                endReason = record.connectPending && ConnectMayHaveTimedOut(record)
                                ? KvError::TimedOut
                                : KvError::Closed;
                record.named = false;
                record.connectPending = false;
                // Reset before the lock goes, so that a Connect on another thread cannot have
                // taken the freed slot already.
                enet_peer_reset(event.peer);
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                quiet = IsReceiptRefused(id, event.packet->dataLength, dropped);
            }
            moreEvents = !enet_list_empty(&m_Host->dispatchQueue);
            m_ServiceAway.store(true);  // set under the lock: a sender that missed it came first
            m_CallbackDue.store(quiet && !dropped ? 0 : id);
        }
    }
    if (result < 0) {
        // The failed call may have left received events undelivered and replies unsent.
        PaceFailures(socket);
        return true;
    }
    m_FailuresWithoutTraffic = 0;
    if (result == 0) {
        return false;
    }
    m_CallbackSent = false;
    if (m_CallbackDue.exchange(0) == CALLBACK_CANCELLED) {
        quiet = true;  // Disconnect came between the decision and here
        dropped = false;
    }
    if (quiet) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            PacketOwner packet(event.packet);
        }
        if (dropped) {
            NetLibSetLastError(KvError::TooLarge);
            NotifyDisconnect(id, 0);
        }
        m_ServiceAway.store(false);
        return true;
    }
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            NotifyConnected(id, 0);
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            PacketOwner packet(event.packet);  // handed over without a copy, freed after the call
            NotifyRecvice(id, packet->data, static_cast<int>(packet->dataLength),
                          event.channelID);  // the flag carries the channel
            break;
        }
        case ENET_EVENT_TYPE_DISCONNECT:
            NetLibSetLastError(endReason);
            NotifyDisconnect(id, 0);
            break;
        default:
            break;
    }
    m_ServiceAway.store(false);
    // ENet sends what receiving queued (acknowledgements) before it hands out a received packet,
    // so after one whose callback sent nothing the pass may wait. Other events can leave a
    // receive early, with datagrams unread and replies unsent.
    return moreEvents || m_CallbackSent || event.type != ENET_EVENT_TYPE_RECEIVE;
}

// Each datagram larger than ENet's receive buffer fails the call that reads it, and anyone can
// send them, so a failure is followed by the next call at once. Only failures that repeat with
// no datagram waiting (a broken socket) pause the loop, so that it cannot spin; a flood never
// does.
void CKvRudpProvider::PaceFailures(int socket) {
    kvplat::PollEntry entry = {socket, kvplat::POLL_IN, 0};
    if (kvplat::Poll(&entry, 1, 0) > 0 && (entry.revents & kvplat::POLL_IN) != 0) {
        m_FailuresWithoutTraffic = 0;
    } else if (++m_FailuresWithoutTraffic >= FAILURES_BEFORE_PAUSE) {
        kvplat::SleepMs(1);
    }
}

ENetPeer* CKvRudpProvider::PeerFromId(int id) const {
    const int slot = SlotOfId(id);
    if (m_Host == nullptr || id < 1 || slot < 0 || static_cast<size_t>(slot) >= m_Host->peerCount) {
        return nullptr;
    }
    ENetPeer* peer = &m_Host->peers[slot];
    return m_Peers[slot].named && IdFromPeer(peer) == id ? peer : nullptr;
}

int CKvRudpProvider::IdFromPeer(const ENetPeer* peer) const {
    const size_t slot = static_cast<size_t>(peer - m_Host->peers);
    // The slot's first connection has the slot's number alone; 19 bits of the count above it
    // keep the id positive.
    const uint32_t count = (m_SlotConnections[slot] - 1) & ((1u << (31 - RUDP_SLOT_BITS)) - 1);
    return static_cast<int>(count << RUDP_SLOT_BITS) | static_cast<int>(slot + 1);
}

void CKvRudpProvider::NameConnection(const ENetPeer* peer) {
    const size_t slot = static_cast<size_t>(peer - m_Host->peers);
    ++m_SlotConnections[slot];
    ResetPeerRecord(IdFromPeer(peer));
    m_Peers[slot].named = true;
}

ENetPeer* CKvRudpProvider::LivePeerFromId(int id) const {
    ENetPeer* peer = PeerFromId(id);
    return peer != nullptr && peer->state != ENET_PEER_STATE_DISCONNECTED ? peer : nullptr;
}

void CKvRudpProvider::ResetPeerRecord(int id) {
    RudpPeerRecord& record = m_Peers[SlotOfId(id)];
    record = RudpPeerRecord();
    // Frames are bounded as the host bounds them; the other limits are kept, not applied.
    record.option.m_MaxPacketSize = RUDP_MAX_PACKET_SIZE;
    KvStatStart(record.stat, record.statBase, record.statTick, kvplat::TickCount());
    record.lossEpoch = m_Host->peers[SlotOfId(id)].packetLossEpoch;
}

void CKvRudpProvider::SampleRetransmits(int id) {
    RudpPeerRecord& record = m_Peers[SlotOfId(id)];
    const ENetPeer& peer = m_Host->peers[SlotOfId(id)];
    if (peer.packetLossEpoch != record.lossEpoch) {
        record.retransmits += record.lossSeen;
        record.lossEpoch = peer.packetLossEpoch;
        record.lossSeen = 0;
    }
    if (peer.packetsLost > record.lossSeen) {
        record.lossSeen = peer.packetsLost;
    }
}

void CKvRudpProvider::FillQueueLevels(int id, CKvNetStat& stat) const {
    ENetPeer& peer = m_Host->peers[SlotOfId(id)];
    stat.m_SendBufferSize = 0;
    stat.m_SendBufferPacket = 0;
    AddWaitingCommands(&peer.outgoingCommands, stat);
    AddWaitingCommands(&peer.sentReliableCommands, stat);
}

void CKvRudpProvider::DropPeerNow(ENetPeer* peer) {
    // The notice goes once, unacknowledged: a notice sent again could reach the remote slot
    // after the remote has given it to this host's next connection, and end that one.
    RudpPeerRecord& record = m_Peers[peer - m_Host->peers];
    record.named = false;
    record.connectPending = false;
    if (peer->state != ENET_PEER_STATE_DISCONNECTED) {
        record.holdHost = peer->address.host;
        record.holdPort = peer->address.port;
        record.holdUntil = kvplat::TickCount() + RUDP_CLOSE_HOLD_MS;
        record.held = true;
    }
    enet_peer_disconnect_now(peer, 0);
}

ENetPeer* CKvRudpProvider::ConnectAvoidingHeldSlots(const ENetAddress& address) {
    // A freed slot drops whatever still arrives for it. ENet gives a connect the first free
    // slot, so the slots held towards this address are hidden from it for the call.
    const uint32_t now = kvplat::TickCount();
    std::vector<size_t> hidden;
    for (size_t i = 0; i < m_Host->peerCount; ++i) {
        RudpPeerRecord& record = m_Peers[i];
        if (!record.held || m_Host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) {
            continue;
        }
        if (static_cast<int32_t>(record.holdUntil - now) <= 0) {
            record.held = false;
        } else if (record.holdHost == address.host && record.holdPort == address.port) {
            m_Host->peers[i].state = ENET_PEER_STATE_ZOMBIE;  // skipped by ENet's slot search
            hidden.push_back(i);
        }
    }
    ENetPeer* peer = enet_host_connect(m_Host, &address, RUDP_CONNECT_CHANNELS, 0);
    for (size_t i : hidden) {
        m_Host->peers[i].state = ENET_PEER_STATE_DISCONNECTED;
    }
    return peer;
}

bool CKvRudpProvider::IsReceiptRefused(int id, size_t length, bool& disconnected) {
    RudpPeerRecord& record = m_Peers[SlotOfId(id)];
    if (record.closingQuietly || !record.named) {
        return true;
    }
    if (length > static_cast<size_t>(record.option.m_MaxPacketSize)) {
        NetLibLog("recvice packet too larger or error,limit size %d,current size %d",
                  record.option.m_MaxPacketSize, static_cast<int>(length));
        DropPeerNow(&m_Host->peers[SlotOfId(id)]);
        disconnected = true;
        return true;
    }
    record.stat.m_RecvBytes += static_cast<int64_t>(length);
    ++record.stat.m_RecvPackets;
    SampleRetransmits(id);
    return false;
}

// ---- queries ---------------------------------------------------------------------------------

int CKvRudpProvider::GetPeerIp(int id, std::string& ip, unsigned int& port) {
    CKvAutoLock hostGuard(m_HostLock);
    const ENetPeer* peer = LivePeerFromId(id);
    if (peer == nullptr) {
        return -1;
    }
    ip = kvplat::InetNtoa(peer->address.host);
    port = peer->address.port;
    return 1;
}

int CKvRudpProvider::GetLocalIp(int id, std::string& ip, unsigned int& port) {
    ENetAddress bound;
    kvplat::Address remote;
    {
        CKvAutoLock hostGuard(m_HostLock);
        const ENetPeer* peer = LivePeerFromId(id);
        if (peer == nullptr) {
            return -1;
        }
        if (enet_socket_get_address(m_Host->socket, &bound) != 0) {
            return 0;
        }
        remote.ip = peer->address.host;
        remote.port = peer->address.port;
    }
    // A host bound to every address sends from the one the route to the peer chooses.
    kvplat::Address local;
    local.ip = bound.host;
    if (bound.host == ENET_HOST_ANY && kvplat::SourceAddressToward(remote, local) != 0) {
        return 0;
    }
    ip = kvplat::InetNtoa(local.ip);
    port = bound.port;
    return 1;
}

int CKvRudpProvider::SetNetOption(int id, CKvNetOption& option) {
    CKvAutoLock hostGuard(m_HostLock);
    if (LivePeerFromId(id) == nullptr) {
        return 0;
    }
    m_Peers[SlotOfId(id)].option = option;
    return 1;
}

int CKvRudpProvider::GetNetOption(int id, CKvNetOption& option) {
    CKvAutoLock hostGuard(m_HostLock);
    if (LivePeerFromId(id) == nullptr) {
        return 0;
    }
    option = m_Peers[SlotOfId(id)].option;
    return 1;
}

int CKvRudpProvider::GetNetStat(int id, CKvNetStat& stat) {
    CKvAutoLock hostGuard(m_HostLock);
    if (LivePeerFromId(id) == nullptr) {
        return 0;
    }
    RudpPeerRecord& record = m_Peers[SlotOfId(id)];
    KvStatUpdate(record.stat, record.statBase, record.statTick, kvplat::TickCount());
    FillQueueLevels(id, record.stat);
    stat = record.stat;
    return 1;
}

int CKvRudpProvider::GetNetQuality(int id, CKvNetQuality& quality) {
    CKvAutoLock hostGuard(m_HostLock);
    const ENetPeer* peer = LivePeerFromId(id);
    if (peer == nullptr) {
        return 0;
    }
    SampleRetransmits(id);
    const RudpPeerRecord& record = m_Peers[SlotOfId(id)];
    quality.m_RoundTripUs = static_cast<int64_t>(peer->roundTripTime) * 1000;
    quality.m_RoundTripVarUs = static_cast<int64_t>(peer->roundTripTimeVariance) * 1000;
    // Recent loss: the current window's share once it has seen enough packets, before that
    // ENet's smoothed figure of the windows before.
    quality.m_LossPer65536 = peer->packetsSent >= RUDP_LOSS_MIN_SAMPLE
                                 ? static_cast<int64_t>(peer->packetsLost) *
                                       ENET_PEER_PACKET_LOSS_SCALE / peer->packetsSent
                                 : static_cast<int64_t>(peer->packetLoss);
    quality.m_Retransmits = record.retransmits + peer->packetsLost;
    return 1;
}

int CKvRudpProvider::DisconnectLater(int id) {
    {
        CKvAutoLock hostGuard(m_HostLock);
        ENetPeer* peer = LivePeerFromId(id);
        if (peer == nullptr || m_Peers[SlotOfId(id)].closingQuietly) {
            return KvFail(peer == nullptr ? KvError::UnknownId : KvError::Closing, 0);
        }
        if (peer->state != ENET_PEER_STATE_CONNECTED) {
            // ENet ends a connection not yet established at once: the slot is held as for
            // Disconnect, since the other side's answer to the connect may still come.
            DropPeerNow(peer);
            return 1;
        }
        m_Peers[SlotOfId(id)].closingQuietly = true;
        // ENet sends the notice once everything queued has been acknowledged; sends are
        // refused from now on, as the peer has left the connected state.
        enet_peer_disconnect_later(peer, 0);
        FlushIfServiceAway();
    }
    WakeServiceThread();
    return 1;
}
