// The host base: thin forwarding to the owned provider, the shared Init... steps and the host's
// own thread.
#include "kvhost.h"

#include <new>

#include "kvbuffer.h"
#include "kvfail.h"
#include "kvlog.h"
#include "kvnetprovider.h"
#include "kvpacket.h"
#include "kvrudpprovider.h"
#include "kvtcpprovider.h"
#include "netlib.h"
#include "platform/platform.h"

CKvHost::CKvHost()
    : m_NetProvider(nullptr),
      m_NetType(0),
      m_Start(0),
      m_Init(0),
      m_Stop(0),
      m_EnableThread(0),
      m_ConnectTimeoutMs(CONNECT_TIMEOUT_DEFAULT_MS) {}

CKvHost::~CKvHost() {}

// Any type but NET_TYPE_RUDP yields a TCP provider, so InitHost checks the type before it calls
// this. The non-throwing new returns null when memory runs out, which lets InitHost try again.
CKvNetProvider* CKvHost::CreateProvider(int type) {
    if (type == NET_TYPE_RUDP) {
        return new (std::nothrow) CKvRudpProvider();
    }
    return new (std::nothrow) CKvTcpProvider();
}

int CKvHost::InitHost(int type, int allocationTries, unsigned pauseMs) {
    // A second call stops here, since a new provider would overwrite the pointer to the one
    // already owned.
    if (m_Init) {
        return 0;
    }
    NetLibInit();
    m_NetType = type;
    if (type == NET_TYPE_RUDP || type == NET_TYPE_TCP) {
        for (int attempt = 1; m_NetProvider == nullptr && attempt <= allocationTries; ++attempt) {
            // The pause comes only before a repeat: with 3 tries and 100 ms, the first is made at
            // once and total failure comes after two pauses, 200 ms.
            if (attempt > 1) {
                kvplat::SleepMs(pauseMs);
            }
            m_NetProvider = CreateProvider(type);
        }
    }
    if (m_NetProvider == nullptr) {
        return KvFail(KvError::NoMemory, 0);
    }
    // A limit set before this point was only stored in the host; here the new provider receives
    // it.
    m_NetProvider->SetConnectTimeout(m_ConnectTimeoutMs.load());
    // This has to follow the creation of the provider, because AddNetListener does nothing without
    // one.
    AddNetListener(this);
    m_Init = 1;
    return 1;
}

// Calling this without a provider is harmless, as deleting null does nothing. Clearing both
// members makes the forwarding calls give their "no provider" results again and lets InitHost run
// anew.
void CKvHost::DestroyProvider() {
    delete m_NetProvider;
    m_NetProvider = nullptr;
    m_Init = 0;
}

int CKvHost::StartHostThread() {
    // Cleared before the thread starts: a Run that polls the flag could otherwise see the 1 left
    // by an earlier StopHostThread and end at once.
    m_Stop = 0;
    return CKvThread::Start(0);
}

void CKvHost::StopHostThread() {
    // Set before the wait, since a Run that loops until it sees the flag would otherwise never
    // return and Wait would block for ever.
    m_Stop = 1;
    // Waits for any thread this host started, also when SetEnableThread(0) came after the start:
    // a thread left running would outlive the host it runs on.
    if (HasHostThread()) {
        Wait();
    }
}

bool CKvHost::RefuseStopFromCallback() {
    // Checked before the provider, because the host's own thread can be recognised without one.
    if (HasHostThread() && kvplat::ThreadIsCurrent(GetHandle())) {
        NetLibLog("stop from the host's thread refused");
        // KvFail records the reason and hands back the 1 given to it, so this expression is true.
        return KvFail(KvError::InCallback, 1) != 0;
    }
    if (m_NetProvider == nullptr || !m_NetProvider->IsCallbackThread()) {
        return false;
    }
    NetLibLog("stop from a callback refused");
    return KvFail(KvError::InCallback, 1) != 0;
}

int CKvHost::Disconnect(int id, int reason) {
    if (m_NetProvider == nullptr) {
        return KvFail(KvError::NotStarted, 0);
    }
    return m_NetProvider->Disconnect(id, reason);
}

int CKvHost::SendPacket(int id, CKvPacket& packet, int reserved, int channel) {
    if (m_NetProvider == nullptr) {
        return KvFail(KvError::NotStarted, -1);
    }
    if (packet.WriteFailed()) {
        // A value was dropped: the frame would reach the peer cut short or out of step.
        NetLibLog("send packet refused: a write into it failed, type %d", packet.GetType());
        return -1;
    }
    // The frame has to be finished before its bytes are cloned or viewed below.
    packet.EndWrite();
    // The provider gets a buffer of its own: a copy of the packet's buffer, or a view of the
    // packet's memory, which the provider copies if it keeps it beyond the call.
    CKvBuffer* buffer = packet.GetBuffer() != nullptr
                            ? packet.GetBuffer()->Clone()
                            : CKvBuffer::CreateBuffer(packet.GetData(), packet.GetLength(), 0);
    if (buffer == nullptr) {
        return KvFail(KvError::NoMemory, -1);
    }
    int result = m_NetProvider->SendBuffer(id, buffer, reserved, channel);
    // After a 0 the reference belongs to the provider, and releasing it here would give up one
    // this method no longer holds.
    if (result == -1) {
        buffer->Release();
    }
    return result;
}

int CKvHost::SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel) {
    if (m_NetProvider == nullptr) {
        return KvFail(KvError::NotStarted, -1);
    }
    // Unlike SendPacket and Send, which made their buffers themselves, this leaves a refused
    // buffer unreleased: the reference is still the caller's.
    return m_NetProvider->SendBuffer(id, buffer, reserved, channel);
}

int CKvHost::Send(int id, unsigned char* data, int length, int reserved, int channel) {
    if (m_NetProvider == nullptr) {
        return KvFail(KvError::NotStarted, -1);
    }
    // The buffer is only a view of `data`, so the bytes must stay valid until this call returns,
    // but no longer.
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(reinterpret_cast<char*>(data), length, 0);
    if (buffer == nullptr) {
        return KvFail(KvError::NoMemory, -1);
    }
    int result = m_NetProvider->SendBuffer(id, buffer, reserved, channel);
    if (result == -1) {
        buffer->Release();
    }
    return result;
}

// Without a provider `ip` and `port` stay untouched, and the 0 differs from the -1 for an unknown
// id. The option and statistics queries below likewise leave their arguments alone in that case.
int CKvHost::GetPeerIp(int id, std::string& ip, unsigned int& port) {
    return m_NetProvider != nullptr ? m_NetProvider->GetPeerIp(id, ip, port) : 0;
}

int CKvHost::GetLocalIp(int id, std::string& ip, unsigned int& port) {
    return m_NetProvider != nullptr ? m_NetProvider->GetLocalIp(id, ip, port) : 0;
}

int CKvHost::SetNetOption(CKvNetOption& option) {
    return m_NetProvider != nullptr ? m_NetProvider->SetNetOption(option) : 0;
}

int CKvHost::SetNetOption(int id, CKvNetOption& option) {
    return m_NetProvider != nullptr ? m_NetProvider->SetNetOption(id, option) : 0;
}

int CKvHost::GetNetOption(CKvNetOption& option) {
    return m_NetProvider != nullptr ? m_NetProvider->GetNetOption(option) : 0;
}

int CKvHost::GetNetOption(int id, CKvNetOption& option) {
    return m_NetProvider != nullptr ? m_NetProvider->GetNetOption(id, option) : 0;
}

int CKvHost::GetNetStat(CKvNetStat& stat) {
    return m_NetProvider != nullptr ? m_NetProvider->GetNetStat(stat) : 0;
}

int CKvHost::GetNetStat(int id, CKvNetStat& stat) {
    return m_NetProvider != nullptr ? m_NetProvider->GetNetStat(id, stat) : 0;
}

int CKvHost::GetBufferRate(int id, int which, int& value) {
    return m_NetProvider != nullptr ? m_NetProvider->GetBufferRate(id, which, value) : 0;
}

// The provider holds a single listener, so a call after InitHost replaces the host itself, whose
// own callbacks then no longer receive events.
int CKvHost::AddNetListener(CKvNetListener* listener) {
    if (m_NetProvider != nullptr) {
        m_NetProvider->SetListener(listener);
    }
    return 1;
}

// The argument is not compared with the current listener: whichever one is set is cleared, the
// host included.
int CKvHost::RemoveNetListener(CKvNetListener*) {
    if (m_NetProvider != nullptr) {
        m_NetProvider->SetListener(nullptr);
    }
    return 1;
}

int CKvHost::SetEnableThread(int enable) {
    m_EnableThread = enable;
    return 1;
}

int CKvHost::DisconnectLater(int id) {
    return m_NetProvider != nullptr ? m_NetProvider->DisconnectLater(id)
                                    : KvFail(KvError::NotStarted, 0);
}

int CKvHost::SetConnectTimeout(int ms) {
    if (ms < 0) {
        return KvFail(KvError::OutOfRange, 0);
    }
    // Stored whether or not a provider exists: 5000 set before InitHost is handed over there,
    // while 5000 set later also reaches the current provider through the call below.
    m_ConnectTimeoutMs.store(ms);
    if (m_NetProvider != nullptr) {
        m_NetProvider->SetConnectTimeout(ms);
    }
    return 1;
}

int CKvHost::GetNetQuality(int id, CKvNetQuality& quality) {
    return m_NetProvider != nullptr ? m_NetProvider->GetNetQuality(id, quality) : 0;
}

// Unlike the connect limit, the count is not kept in the host, so it cannot be set before InitHost
// and is not passed on to a provider made later.
int CKvHost::SetMaxConnections(int count) {
    if (m_NetProvider == nullptr || m_Start) {
        return 0;
    }
    return m_NetProvider->SetMaxConnections(count);
}
