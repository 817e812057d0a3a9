#include "kvrudpprovider.h"

#include <enet/enet.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "kvbuffer.h"
#include "kvlog.h"
#include "platform/platform.h"

namespace {

// enet_initialize/enet_deinitialize are process-wide; every provider that holds a host counts
// once, so one provider stopping leaves the others working.
std::mutex s_EnetInitLock;
int s_EnetInitCount = 0;

struct PacketDestroyer {
    void operator()(ENetPacket* packet) const { enet_packet_destroy(packet); }
};
typedef std::unique_ptr<ENetPacket, PacketDestroyer> PacketOwner;

// Bounds the service thread's hand-over wait, so that threads sending without pause cannot
// stall the loop.
constexpr int HANDOVER_YIELDS = 1000;

}  // namespace

// m_HostLock for an application thread. The service thread holds that lock for up to 1 ms per
// pass and, left alone, takes it back before a woken waiter gets to run; the count tells it to
// let the waiters in first.
class CKvRudpProvider::HostLockGuard {
public:
    explicit HostLockGuard(CKvRudpProvider& provider) : m_Provider(provider) {
        m_Provider.m_HostWaiters.fetch_add(1);
        m_Provider.m_HostLock.Lock();
        m_Provider.m_HostWaiters.fetch_sub(1);
    }
    ~HostLockGuard() { m_Provider.m_HostLock.UnLock(); }
    HostLockGuard(const HostLockGuard&) = delete;
    HostLockGuard& operator=(const HostLockGuard&) = delete;

private:
    CKvRudpProvider& m_Provider;
};

CKvRudpProvider::CKvRudpProvider()
    : m_Host(nullptr), m_Bind(0), m_Stop(1), m_HostWaiters(0), m_HoldsEnet(false) {}

CKvRudpProvider::~CKvRudpProvider() {
    if (m_Host != nullptr) {
        Stop();
    }
    ReleaseEnet();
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
    if (m_Host != nullptr) {
        return 0;  // already running: a second host would leak the first
    }
    m_Bind = port != 0 ? 1 : 0;
    AcquireEnet();

    ENetAddress address;
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(port);
    // The channel limit is the protocol's maximum so that a remote side may open as many as it
    // likes; bandwidth 0 is unlimited.
    ENetHost* host = enet_host_create(m_Bind ? &address : nullptr, RUDP_PEER_COUNT,
                                      ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
    if (host == nullptr) {
        ReleaseEnet();
        return 0;
    }
    {
        CKvAutoLock hostGuard(m_HostLock);
        m_Host = host;
    }
    m_Stop.store(0);
    if (!CKvThread::Start(0)) {
        return 0;  // the host stays until Stop or the destructor
    }
    return 1;
}

int CKvRudpProvider::Stop() {
    m_Stop.store(1);
    CKvThread::Wait();
    {
        // Connections vanish without events and without notice to the peers.
        CKvAutoLock hostGuard(m_HostLock);
        if (m_Host != nullptr) {
            enet_host_destroy(m_Host);
            m_Host = nullptr;
        }
    }
    {
        CKvAutoLock messageGuard(m_MessageLock);
        m_MessageList.clear();
    }
    ReleaseEnet();
    return 1;
}

int CKvRudpProvider::Connect(char* host, int port, int& id, int /*block*/) {
    {
        HostLockGuard hostGuard(*this);
        if (m_Host == nullptr) {
            return 0;
        }
    }
    if (host == nullptr) {
        return 0;
    }
    // Resolution may wait for a name server, so it runs outside the host lock.
    ENetAddress address;
    if (enet_address_set_host(&address, host) != 0) {
        return 0;
    }
    address.port = static_cast<enet_uint16>(port);

    int newId = 0;
    {
        HostLockGuard hostGuard(*this);
        if (m_Host == nullptr) {
            return 0;
        }
        ENetPeer* peer = enet_host_connect(m_Host, &address, RUDP_CONNECT_CHANNELS, 0);
        newId = peer != nullptr ? IdFromPeer(peer) : 0;
    }
    if (newId == 0) {
        // Printed outside the host lock: a slow standard output must not stall the service loop.
        std::fputs("No available peers for initiating an ENet connection.\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    id = newId;
    CKvAutoLock messageGuard(m_MessageLock);
    m_MessageList.push_back(RudpMessage{RUDP_MSG_CONNECT, newId, 0});
    return 1;
}

int CKvRudpProvider::Disconnect(int id, int reason) {
    // The running check and the append share the message lock with Stop's discard, so no
    // request can outlive the host it was meant for.
    CKvAutoLock messageGuard(m_MessageLock);
    if (m_Stop.load() == 0) {
        m_MessageList.push_back(RudpMessage{RUDP_MSG_DISCONNECT, id, reason});
    }
    return 1;
}

int CKvRudpProvider::SendBuffer(int id, CKvBuffer* buffer, int /*reserved*/, int channel) {
    if (buffer == nullptr) {
        return -1;
    }
    int result = SendData(id, reinterpret_cast<unsigned char*>(buffer->GetData()),
                          buffer->GetLength(), channel);
    if (result == 0) {
        buffer
            ->Release();  // the bytes live in the ENet packet now; this was the caller's reference
    }
    return result;
}

int CKvRudpProvider::SendData(int id, unsigned char* data, int length, int channel) {
    if (id < 1 || id > RUDP_PEER_COUNT || (data == nullptr && length > 0)) {
        return -1;
    }
    bool packetFailed = false;
    int result = -1;
    {
        HostLockGuard hostGuard(*this);
        ENetPeer* peer = PeerFromId(id);
        if (peer == nullptr) {
            return -1;
        }
        ENetPacket* packet = length < 0 ? nullptr
                                        : enet_packet_create(data, static_cast<size_t>(length),
                                                             ENET_PACKET_FLAG_RELIABLE);
        if (packet == nullptr) {
            packetFailed = true;
        } else {
            result = enet_peer_send(peer, static_cast<enet_uint8>(channel), packet);
            if (result != 0) {
                enet_packet_destroy(packet);  // refused: ENet did not take it
                result = -1;
            }
        }
    }
    if (packetFailed) {
        NetLibLog("rUDP packet_create fail!");
    }
    return result;
}

int CKvRudpProvider::Run(int /*param*/) {
    while (m_Stop.load() == 0) {
        RunMessagePhase();
        RunEventPhase();
        LetHostWaitersIn();
    }
    return 0;
}

void CKvRudpProvider::LetHostWaitersIn() {
    for (int round = 0; round < HANDOVER_YIELDS && m_HostWaiters.load() > 0; ++round) {
        kvplat::ThreadYield();
    }
}

void CKvRudpProvider::RunMessagePhase() {
    CKvAutoLock messageGuard(m_MessageLock);
    while (!m_MessageList.empty()) {
        RudpMessage message = m_MessageList.front();
        m_MessageList.pop_front();
        if (message.type != RUDP_MSG_DISCONNECT) {
            continue;
        }
        CKvAutoLock hostGuard(m_HostLock);
        ENetPeer* peer = PeerFromId(message.id);
        if (peer != nullptr) {
            // Sends the notice unsequenced and flushes it; the local side raises nothing.
            enet_peer_disconnect_now(peer, 0);
            enet_peer_reset(peer);
        }
    }
}

void CKvRudpProvider::RunEventPhase() {
    ENetEvent event;
    int result;
    int id = 0;
    {
        CKvAutoLock hostGuard(m_HostLock);
        result = enet_host_service(m_Host, &event, 1);
        if (result > 0) {
            id = IdFromPeer(event.peer);
            if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                // Reset before the lock goes, so that a Connect on another thread cannot have
                // taken the freed slot already.
                enet_peer_reset(event.peer);
            }
        }
    }
    if (result < 0) {
        kvplat::SleepMs(1);  // a failing socket returns at once; keep the pass rate bounded
        return;
    }
    if (result == 0) {
        return;
    }
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            NotifyConnected(id, 0);
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            PacketOwner packet(event.packet);  // handed over without a copy, freed after the call
            NotifyRecvice(id, packet->data, static_cast<int>(packet->dataLength), 0);
            break;
        }
        case ENET_EVENT_TYPE_DISCONNECT:
            NotifyDisconnect(id, 0);
            break;
        default:
            break;
    }
}

ENetPeer* CKvRudpProvider::PeerFromId(int id) const {
    if (m_Host == nullptr || id < 1 || static_cast<size_t>(id) > m_Host->peerCount) {
        return nullptr;
    }
    return &m_Host->peers[id - 1];
}

int CKvRudpProvider::IdFromPeer(const ENetPeer* peer) const {
    return static_cast<int>(peer - m_Host->peers) + 1;
}
