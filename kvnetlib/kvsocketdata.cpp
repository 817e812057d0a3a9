#include "kvsocketdata.h"

#include <cstdio>
#include <cstring>

#include "kvassert.h"
#include "kvbuffer.h"
#include "kvfail.h"
#include "kvframe.h"
#include "kvlog.h"
#include "kvstat.h"
#include "kvtcpprovider.h"
#include "platform/platform.h"

CFixedAlloc CKvSocketData::s_alloc(sizeof(CKvSocketData), 2);

namespace {

// The record stamps the whole frame's length (FRAME_LENGTH_OFFSET) and overwrites the subtype
// (FRAME_SUBTYPE_OFFSET) with TCP_SEND_MARK; the type is left as the sender wrote it.
constexpr int HEAD_LENGTH_OFFSET = FRAME_LENGTH_OFFSET;
constexpr int HEAD_SUBTYPE_OFFSET = FRAME_SUBTYPE_OFFSET;
constexpr int LENGTH_WORD_SIZE = FRAME_LENGTH_WORD_SIZE;
// At most this much is offered to one gathering write.
constexpr int64_t SEND_GATHER_BYTES = 256 * 1024;

void StoreInt32(char* at, int32_t value) {
    std::memcpy(at, &value, sizeof(value));
}

// Maps a failed recv to the result of OnRecive: would-block keeps the connection (1), a reset
// ends it quietly (0), anything else ends it with a log line. `reason` gets the end's reason.
int RecvFailure(const char* text, KvError& reason) {
    int code = kvplat::LastError();
    if (kvplat::IsWouldBlock(code)) {
        return 1;
    }
    reason = KvErrorFromSystem(code);
    if (code != kvplat::ERR_CONNRESET) {
        NetLibLogSocketError("%s", text);
    }
    return 0;
}

}  // namespace

void* CKvSocketData::operator new(size_t size) noexcept {
    (void)size;  // checked in debug builds only
    KV_ASSERT(size == s_alloc.GetAllocSize(), "size == s_alloc.GetAllocSize()");
    return s_alloc.Alloc();
}

void CKvSocketData::operator delete(void* p) {
    s_alloc.Free(p);
    // The process's last connection is gone: what the pools hold free is not needed soon.
    if (p != nullptr && s_alloc.GetUsedCount() == 0) {
        s_alloc.Trim();
        CKvBuffer::TrimPools();
    }
}

CKvSocketData::CKvSocketData()
    : m_Socket(INVALID_SOCKET),
      m_State(SOCKETDATA_IDLE),
      m_Closed(0),
      m_RecvBuffer(nullptr),
      m_RecvHead(0),
      m_RecvHeadLen(0),
      m_LastActiveTime(0),
      m_LastStatTime(0),
      m_Provider(nullptr),
      m_WatchedEvents(0),
      m_Disconnected(0) {}

CKvSocketData::~CKvSocketData() {
    ClearRecvList();
    ClearSendList();
}

void CKvSocketData::Init() {
    m_Socket = INVALID_SOCKET;
    m_State = SOCKETDATA_IDLE;
    m_Closed = 0;
    m_Disconnected = 0;
    ClearRecvList();
    ClearSendList();
    m_RecvHead = 0;
    m_RecvHeadLen = 0;
    m_StatBase = CKvStatBase();
    m_NetOption.Reset();
    m_NetStat.Reset();
    m_CloseLater = CLOSE_LATER_NONE;
}

int CKvSocketData::OnConnect() {
    m_LastActiveTime = kvplat::TickCount();
    m_State = SOCKETDATA_CONNECTED;
    StartStat();
    return 1;
}

int CKvSocketData::Close() {
    m_Closed = 1;
    m_State = SOCKETDATA_IDLE;
    return 1;
}

int CKvSocketData::OnSend() {
    if (m_Provider != nullptr) {
        m_Provider->NotifySend(m_Socket);
    }
    return DoSend();
}

void CKvSocketData::EndAtPeerClose() {
    // After a failed write reading goes on to the end, which then shows as a close: the
    // write's reason (a reset) is the one that counts.
    if (m_EndReason == KvError::None) {
        m_EndReason = KvError::Closed;
    }
}

void CKvSocketData::EndAtBadLengthWord() {
    // Nothing after the word can be framed, and nothing more is sent; the frames completed
    // before it stay in m_RecvList to be delivered ahead of the connection's end.
    m_EndReason = BadWordReason(m_RecvHead);
    ClearSendList();
    m_RecvHeadLen = 0;
    m_RecvHead = 0;
}

int CKvSocketData::ReceiveLengthWord() {
    char* head = reinterpret_cast<char*>(&m_RecvHead);
    while (m_RecvHeadLen < LENGTH_WORD_SIZE) {
        int n =
            kvplat::SocketRecv(m_Socket, head + m_RecvHeadLen, LENGTH_WORD_SIZE - m_RecvHeadLen);
        if (n < 0) {
            return RecvFailure("CKvSocketData::OnRecive recv head fail", m_EndReason) == 1 ? 0 : -1;
        }
        if (n == 0) {
            EndAtPeerClose();
            return -1;
        }
        m_NetStat.m_RecvBytes += n;
        m_RecvHeadLen += n;
    }

    const int32_t length = m_RecvHead;
    if (length > m_NetOption.m_MaxPacketSize ||
        static_cast<uint32_t>(length) <= static_cast<uint32_t>(LENGTH_WORD_SIZE)) {
        NetLibLog("recvice packet too larger or error,limit size %d,current size %d",
                  m_NetOption.m_MaxPacketSize, length);
        EndAtBadLengthWord();
        return -1;
    }
    // Catches negative words that passed the signed check, and words above the hard limit when
    // m_MaxPacketSize was raised beyond it.
    if (length <= 0 || length > TCP_RECV_HARD_LIMIT) {
        EndAtBadLengthWord();
        return -1;
    }

    m_RecvBuffer = CKvBuffer::CreateBuffer(length);
    if (m_RecvBuffer != nullptr && m_RecvBuffer->GetData() != nullptr) {
        StoreInt32(m_RecvBuffer->GetData() + HEAD_LENGTH_OFFSET, length);
        m_RecvBuffer->SetWriteOffset(LENGTH_WORD_SIZE);
    }
    return 1;
}

int CKvSocketData::OnRecive() {
    m_LastActiveTime = kvplat::TickCount();

    if (m_RecvHeadLen < LENGTH_WORD_SIZE) {
        int head = ReceiveLengthWord();
        if (head <= 0) {
            return head == 0 ? 1 : 0;
        }
    }
    if (m_RecvBuffer == nullptr || m_RecvBuffer->GetData() == nullptr) {
        return 0;
    }

    int size = m_RecvHead - m_RecvBuffer->GetWriteOffset();
    if (IsBandWidthRecvFull(size) == 1) {
        return 1;
    }
    // One body read per readable event: a frame not all there waits for the next one.
    int n = kvplat::SocketRecv(m_Socket, m_RecvBuffer->GetWritePtr(), size);
    if (n < 0) {
        return RecvFailure("CKvSocketData::OnRecive recv fail", m_EndReason);
    }
    if (n == 0) {
        EndAtPeerClose();
        return 0;
    }
    m_NetStat.m_RecvBytes += n;
    m_RecvBuffer->SetWriteOffset(m_RecvBuffer->GetWriteOffset() + n);

    if (m_RecvBuffer->GetWriteOffset() == m_RecvHead) {
        {
            CKvAutoLock lock(m_RecvLock);
            m_RecvList.push_back(m_RecvBuffer);
        }
        m_RecvBuffer = nullptr;
        m_RecvHeadLen = 0;
        m_RecvHead = 0;
        m_NetStat.m_RecvPackets += 1;
    }
    return 1;
}

int CKvSocketData::ReceiveReady(bool readable, int maxFrames, int64_t maxBytes) {
    // Frames left whole by the last pass count towards this pass's frames and bytes.
    const size_t before = m_RecvList.size();
    int frames = CutReceived(0, maxFrames);
    if (frames < 0) {
        return 0;
    }
    if (!readable || frames >= maxFrames) {
        return 1;
    }
    int64_t bytes = 0;
    for (size_t i = before; i < m_RecvList.size(); ++i) {
        bytes += m_RecvList[i]->GetLength();
    }
    m_LastActiveTime = kvplat::TickCount();
    for (;;) {
        char* at = m_RecvSpace.ReadPtr();
        if (at == nullptr) {
            return 0;
        }
        int size = m_RecvSpace.ReadRoom();
        if (bytes < maxBytes && maxBytes - bytes < size) {
            size = static_cast<int>(maxBytes - bytes);
        } else if (bytes >= maxBytes) {
            // Past the pass's bytes only the frame in progress is finished.
            const int missing = m_RecvSpace.Missing();
            if (missing == 0) {
                break;
            }
            size = missing < size ? missing : size;
        }
        // The length word is read whatever the allowance; the rest of a frame waits for it.
        const int wordMissing = m_RecvSpace.LengthWordMissing();
        int allowed = size;
        if (IsBandWidthRecvFull(allowed) == 1) {
            allowed = 0;
        }
        if (allowed < wordMissing) {
            allowed = wordMissing < size ? wordMissing : size;
        }
        if (allowed <= 0) {
            break;
        }
        const int n = kvplat::SocketRecv(m_Socket, at, allowed);
        if (n <= 0) {
            m_RecvSpace.ReleaseIfEmpty();
            if (n == 0) {
                EndAtPeerClose();
                return 0;
            }
            return RecvFailure("CKvSocketData::OnRecive recv fail", m_EndReason);
        }
        m_NetStat.m_RecvBytes += n;
        bytes += n;
        const int cut = CutReceived(n, maxFrames - frames);
        if (cut < 0) {
            return 0;
        }
        frames += cut;
        // A read that got less than it asked for emptied the socket: the next would fail.
        if (frames >= maxFrames || n < allowed || allowed < size) {
            break;
        }
    }
    m_RecvSpace.ReleaseIfEmpty();
    return 1;
}

int CKvSocketData::CutReceived(int n, int maxFrames) {
    const int maxLength = m_NetOption.m_MaxPacketSize < FRAME_SIZE_LIMIT
                              ? m_NetOption.m_MaxPacketSize
                              : FRAME_SIZE_LIMIT;
    int32_t word = 0;
    int cut;
    {
        CKvAutoLock lock(m_RecvLock);
        cut = n > 0 ? m_RecvSpace.Take(n, maxLength, m_RecvList, word, maxFrames)
                    : m_RecvSpace.Cut(maxLength, m_RecvList, word, maxFrames);
    }
    if (cut == -1) {
        // Only words the connection's own limit refuses are logged, as for OnRecive.
        if (word > m_NetOption.m_MaxPacketSize ||
            static_cast<uint32_t>(word) <= static_cast<uint32_t>(LENGTH_WORD_SIZE)) {
            NetLibLog("recvice packet too larger or error,limit size %d,current size %d",
                      m_NetOption.m_MaxPacketSize, word);
        }
        m_EndReason = BadWordReason(word);
        ClearSendList();
        return -1;
    }
    if (cut < 0) {
        return -1;
    }
    m_NetStat.m_RecvPackets += cut;
    return cut;
}

int CKvSocketData::SendBuffer(CKvBuffer* buffer) {
    if (buffer == nullptr) {
        return -1;
    }
    // The limits, the queue and its counters under one lock: a sender needs no other.
    CKvAutoLock lock(m_SendLock);
    const int length = buffer->GetLength();
    if (length > m_NetOption.m_MaxPacketSize) {
        NetLibLog("send packet too large! size %d,maxsize %d", length, m_NetOption.m_MaxPacketSize);
        return -1;
    }
    if (m_NetOption.m_MaxSendBufferSize != 0 &&
        m_NetStat.m_SendBufferSize + length >
            static_cast<int64_t>(m_NetOption.m_MaxSendBufferSize)) {
        NetLibLog("send buffer full,buffer size %d,maxsize %d",
                  static_cast<int>(m_NetStat.m_SendBufferSize), m_NetOption.m_MaxSendBufferSize);
        return -1;
    }
    if (m_NetOption.m_MaxSendBufferPacket != 0 &&
        m_NetStat.m_SendBufferPacket + 1 >
            static_cast<int64_t>(m_NetOption.m_MaxSendBufferPacket)) {
        NetLibLog("send buffer packet full,buffer packet size %d,maxsize %d",
                  static_cast<int>(m_NetStat.m_SendBufferPacket),
                  m_NetOption.m_MaxSendBufferPacket);
        return -1;
    }
    // The stamp needs the whole head; no sender of the library makes a shorter frame.
    if (length < PACKET_HEAD_SIZE || buffer->GetData() == nullptr) {
        return -1;
    }
    // The frame is bytes 0 to length - 1, whatever cursors the buffer has.
    char* frame = m_SendList.Push(buffer, length);
    if (frame == nullptr) {
        return -1;
    }
    m_NetStat.m_SendBufferSize += length;
    m_NetStat.m_SendBufferPacket += 1;
    StoreInt32(frame + HEAD_LENGTH_OFFSET, length);
    StoreInt32(frame + HEAD_SUBTYPE_OFFSET, TCP_SEND_MARK);
    return 0;
}

int CKvSocketData::DoSend() {
    if (m_State != SOCKETDATA_CONNECTED) {
        return 0;
    }
    CKvAutoLock lock(m_SendLock);
    for (;;) {
        // The queue's blocks and large frames go in one gathering write.
        kvplat::SendPiece pieces[kvplat::SEND_PIECES_MAX];
        int64_t total = 0;
        const int count =
            m_SendList.Gather(pieces, kvplat::SEND_PIECES_MAX, SEND_GATHER_BYTES, total);
        if (count == 0) {
            return 1;
        }
        const int n = count == 1 ? kvplat::SocketSend(m_Socket, pieces[0].data, pieces[0].length)
                                 : kvplat::SocketSendPieces(m_Socket, pieces, count);
        if (n < 0) {
            if (kvplat::IsWouldBlock(kvplat::LastError())) {
                return 1;
            }
            m_EndReason = KvErrorFromSystem(kvplat::LastError());
            return 0;
        }
        m_LastActiveTime = kvplat::TickCount();
        m_NetStat.m_SendBufferSize -= n;
        m_NetStat.m_SendBytes += n;
        const int frames = m_SendList.Consume(n);
        m_NetStat.m_SendBufferPacket -= frames;
        m_NetStat.m_SendPackets += frames;
        if (n < total) {
            return 1;  // the socket took less than offered: a further write would fail
        }
    }
}

void CKvSocketData::ClearSendList() {
    CKvAutoLock lock(m_SendLock);
    m_SendList.Clear();
    m_NetStat.m_SendBufferSize = 0;
    m_NetStat.m_SendBufferPacket = 0;
}

void CKvSocketData::ClearRecvList() {
    CKvAutoLock lock(m_RecvLock);
    for (CKvBuffer* buffer : m_RecvList) {
        buffer->Release();
    }
    m_RecvList.clear();
    if (m_RecvBuffer != nullptr) {
        m_RecvBuffer->Release();
        m_RecvBuffer = nullptr;
    }
    m_RecvSpace.Clear();
    m_RecvHeadLen = 0;
    m_RecvHead = 0;
    m_NetStat.m_RecvBufferSize = 0;
}

void CKvSocketData::StartStat() {
    KvStatStart(m_NetStat, m_StatBase, m_LastStatTime, kvplat::TickCount());
}

void CKvSocketData::UpdateStat() {
    KvStatUpdate(m_NetStat, m_StatBase, m_LastStatTime, kvplat::TickCount());
}

int CKvSocketData::IsOnline() {
    if (m_NetOption.m_OfflineTimeOut == 0) {
        return 1;
    }
    uint32_t idle = kvplat::TickCount() - m_LastActiveTime;
    return idle > static_cast<uint32_t>(m_NetOption.m_OfflineTimeOut) ? 0 : 1;
}

int CKvSocketData::IsBandWidthRecvFull(int& size) {
    // No sleep here: a record whose allowance is spent is left out of the I/O thread's wait
    // until MillisecondsUntilRecvAllowed has passed, so other connections are not held up.
    return KvRecvAllowance(m_NetStat, m_StatBase, m_LastStatTime, m_NetOption.m_RecvBandWidth,
                           kvplat::TickCount(), size);
}

bool CKvSocketData::HasOutputPending() {
    CKvAutoLock lock(m_SendLock);
    return !m_SendList.empty() || m_State == SOCKETDATA_CONNECTING;
}

int64_t CKvSocketData::MillisecondsUntilOffline(uint32_t now) const {
    if (m_NetOption.m_OfflineTimeOut <= 0 || m_State != SOCKETDATA_CONNECTED) {
        return -1;
    }
    const int64_t idle = static_cast<uint32_t>(now - m_LastActiveTime);
    const int64_t timeout = m_NetOption.m_OfflineTimeOut;
    // Offline means idle for more than the time-out, so the check is due one tick later.
    return idle > timeout ? 0 : timeout - idle + 1;
}

bool CKvSocketData::OfflineDeadline(uint32_t now, int64_t& in) const {
    if (m_NetOption.m_OfflineTimeOut <= 0 || m_State != SOCKETDATA_CONNECTED) {
        return false;
    }
    const int64_t idle = static_cast<uint32_t>(now - m_LastActiveTime);
    // Offline means idle for more than the time-out, so the check is due one tick later.
    in = m_NetOption.m_OfflineTimeOut - idle + 1;
    return true;
}

int64_t CKvSocketData::MillisecondsUntilRecvAllowed(uint32_t now) const {
    const int bandwidth = m_NetOption.m_RecvBandWidth;
    // What the frame in progress still needs: OnRecive's buffer, or the receive space's frame
    // once its length word is whole (the word itself is read whatever the allowance).
    const bool stepping = m_RecvBuffer != nullptr && m_RecvBuffer->GetData() != nullptr;
    const int64_t missing =
        stepping ? m_RecvHead - m_RecvBuffer->GetWriteOffset() : m_RecvSpace.Missing();
    if (bandwidth <= 0 || missing <= 0) {
        return 0;
    }
    int probe = 1;
    if (KvRecvAllowance(m_NetStat, m_StatBase, m_LastStatTime, bandwidth, now, probe) == 0) {
        return 0;
    }
    // Wait until a useful piece is allowed (about a hundredth of a second's worth), not a
    // single byte, so a throttled connection wakes the I/O thread at most ~100 times a second.
    int64_t piece = bandwidth / 100 + 1;
    if (piece > missing) {
        piece = missing;
    }
    const int64_t spent = m_NetStat.m_RecvBytes - m_StatBase.m_RecvBytes;
    const int64_t elapsed = static_cast<uint32_t>(now - m_LastStatTime);
    const int64_t needed = ((spent + piece) * 1000 + bandwidth - 1) / bandwidth + 1;
    return needed > elapsed ? needed - elapsed : 1;
}

CKvBuffer* CKvSocketData::TakeReceivedFrame() {
    CKvAutoLock lock(m_RecvLock);
    if (m_RecvList.empty()) {
        return nullptr;
    }
    CKvBuffer* frame = m_RecvList.front();
    m_RecvList.pop_front();
    return frame;
}

KvError CKvSocketData::BadWordReason(int32_t word) const {
    return word > m_NetOption.m_MaxPacketSize ? KvError::TooLarge : KvError::BadFrame;
}

KvError CKvSocketData::RefusalOf(const CKvBuffer* buffer) const {
    if (m_Closed) {
        return KvError::Closing;
    }
    if (buffer == nullptr) {
        return KvError::System;
    }
    const int length = buffer->GetLength();
    if (length > m_NetOption.m_MaxPacketSize) {
        return KvError::TooLarge;
    }
    if ((m_NetOption.m_MaxSendBufferSize != 0 &&
         m_NetStat.m_SendBufferSize + length >
             static_cast<int64_t>(m_NetOption.m_MaxSendBufferSize)) ||
        (m_NetOption.m_MaxSendBufferPacket != 0 &&
         m_NetStat.m_SendBufferPacket + 1 >
             static_cast<int64_t>(m_NetOption.m_MaxSendBufferPacket))) {
        return KvError::LimitReached;
    }
    if (length < PACKET_HEAD_SIZE) {
        return KvError::BadFrame;
    }
    return KvError::NoMemory;
}
