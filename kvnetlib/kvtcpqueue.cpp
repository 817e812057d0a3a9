/*
 * Carries messages from posting threads to the I/O thread through one deque under one lock. Each
 * post appends, takes the next sequence number and then signals the wake-up descriptor; the I/O
 * thread takes the whole batch by a swap. Cut-offs also enter a per-id map, which delivery
 * compares with a message's number to decide whether to drop it.
 */
#include "kvtcpqueue.h"

#include "kvsocketdata.h"
#include "platform/platform.h"

TcpMessage MakeTcpMessage(int type, int id, CKvSocketData* data, CKvBuffer* buffer) {
    TcpMessage message;
    message.type = type;
    message.id = id;
    message.data = data;
    message.buffer = buffer;
    return message;
}

CKvTcpQueue::CKvTcpQueue() : m_Wakeup(kvplat::WakeupOpen()), m_IoThread(std::thread::id()) {}

CKvTcpQueue::~CKvTcpQueue() {
    if (m_Wakeup >= 0) {
        kvplat::WakeupClose(m_Wakeup);
    }
}

void CKvTcpQueue::Post(const TcpMessage& message) {
    {
        CKvAutoLock lock(m_Lock);
        m_Messages.push_back(message);
        // Numbered under the same lock as the append, so deque order and number order agree, which
        // IsDisconnecting relies on.
        m_Messages.back().seq = ++m_Sequence;
    }
    Wake();
}

void CKvTcpQueue::PostFrames(int id, CKvBufferQueue& frames) {
    if (frames.empty()) {
        return;
    }
    {
        CKvAutoLock lock(m_Lock);
        for (CKvBuffer* frame : frames) {
            m_Messages.push_back(MakeTcpMessage(TCP_MSG_RECEIVED, id, nullptr, frame));
            m_Messages.back().seq = ++m_Sequence;
        }
    }
    frames.clear();
    Wake();
}

void CKvTcpQueue::Wake() {
    if (m_Wakeup >= 0 && !OnIoThread()) {
        kvplat::WakeupSignal(m_Wakeup);
    }
}

void CKvTcpQueue::DrainWake() {
    if (m_Wakeup >= 0) {
        kvplat::WakeupDrain(m_Wakeup);
    }
}

bool CKvTcpQueue::TakeAll(std::deque<TcpMessage>& into) {
    CKvAutoLock lock(m_Lock);
    if (m_Messages.empty()) {
        return false;
    }
    // Relies on `into` being empty: whatever it held would become the new queue and be delivered
    // again.
    into.swap(m_Messages);
    return true;
}

bool CKvTcpQueue::HasMessages() {
    CKvAutoLock lock(m_Lock);
    return !m_Messages.empty();
}

void CKvTcpQueue::PostCutOff(int id, int type) {
    {
        CKvAutoLock lock(m_Lock);
        m_Messages.push_back(MakeTcpMessage(type, id));
        m_Messages.back().seq = ++m_Sequence;
        Removals& removals = m_Disconnecting[id];
        ++removals.count;
        removals.lastSeq = m_Sequence;
        m_DisconnectingCount = m_Disconnecting.size();
    }
    Wake();
}

bool CKvTcpQueue::IsDisconnecting(const TcpMessage& message) {
    if (m_DisconnectingCount.load() == 0) {
        return false;
    }
    CKvAutoLock lock(m_Lock);
    auto it = m_Disconnecting.find(message.id);
    // With a frame numbered 5, a cut-off 6 and a frame 7, only 5 is dropped; the cut-off itself
    // passes, since 6 < 6 is false.
    return it != m_Disconnecting.end() && message.seq < it->second.lastSeq;
}

void CKvTcpQueue::ForgetDisconnect(int id) {
    CKvAutoLock lock(m_Lock);
    auto it = m_Disconnecting.find(id);
    if (it == m_Disconnecting.end()) {
        return;
    }
    // Two cut-offs queued for one id need two calls; the entry stays until the second.
    if (--it->second.count == 0) {
        m_Disconnecting.erase(it);
        m_DisconnectingCount = m_Disconnecting.size();
    }
}

void CKvTcpQueue::TakeEverything(std::deque<TcpMessage>& into) {
    CKvAutoLock lock(m_Lock);
    into.swap(m_Messages);
    m_Disconnecting.clear();
    m_DisconnectingCount = 0;
    // A signal left pending would end the next wait at once with nothing queued.
    if (m_Wakeup >= 0) {
        kvplat::WakeupDrain(m_Wakeup);
    }
}
