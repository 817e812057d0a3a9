// SPDX-License-Identifier: MIT
// Internal header: one TCP connection of the TCP provider (framing, send queue, limits, stats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fixalloc.h"
#include "kverror.h"
#include "kvframe.h"
#include "kvlock.h"
#include "kvnetoption.h"
#include "kvrecvspace.h"
#include "kvsendqueue.h"
#include "kvtypes.h"
#include "platform/platform.h"

class CKvBuffer;
class CKvTcpProvider;

constexpr int SOCKETDATA_IDLE = 0;
constexpr int SOCKETDATA_CONNECTING = 2;
constexpr int SOCKETDATA_CONNECTED = 3;

constexpr int CLOSE_LATER_NONE = 0;
constexpr int CLOSE_LATER_DRAINING = 1;    // frames still queued
constexpr int CLOSE_LATER_WRITE_SHUT = 2;  // all written; waiting for the peer's close

// Largest frame accepted on receive, whatever m_MaxPacketSize says: the limit of every
// transport.
constexpr int TCP_RECV_HARD_LIMIT = FRAME_SIZE_LIMIT;

// First-in first-out list of frames. Allocates nothing until the first frame, and keeps its
// capacity once drained, so an idle connection costs no queue memory and a busy one no
// allocation per frame.
class CKvBufferQueue {
public:
    bool empty() const { return m_Head == m_Items.size(); }
    size_t size() const { return m_Items.size() - m_Head; }
    CKvBuffer* front() const { return m_Items[m_Head]; }
    CKvBuffer* operator[](size_t i) const { return m_Items[m_Head + i]; }
    void push_back(CKvBuffer* buffer) { m_Items.push_back(buffer); }
    void pop_front() {
        if (++m_Head == m_Items.size()) {
            clear();
        } else if (m_Head >= 64 && m_Head * 2 >= m_Items.size()) {
            // A queue that never drains completely drops its consumed head now and then.
            m_Items.erase(m_Items.begin(), m_Items.begin() + static_cast<std::ptrdiff_t>(m_Head));
            m_Head = 0;
        }
    }
    void clear() {
        m_Items.clear();
        m_Head = 0;
    }
    std::vector<CKvBuffer*>::const_iterator begin() const { return m_Items.begin() + m_Head; }
    std::vector<CKvBuffer*>::const_iterator end() const { return m_Items.end(); }

private:
    std::vector<CKvBuffer*> m_Items;
    size_t m_Head = 0;
};

// Threading: every operation runs under the provider's connection-table lock (the I/O thread in
// its pass, application threads in SendBuffer and the queries), or before the record is in the
// table. m_SendLock and m_RecvLock guard the queues where the I/O thread looks into them from
// outside these operations. Lock order: table lock, then m_SendLock or m_RecvLock (never both),
// then the provider's message lock.
//
// Ownership: the record holds one reference on every buffer in m_RecvList and m_RecvBuffer,
// and m_SendList owns what it queues. It never closes m_Socket: whoever deletes it closes it first.
class CKvSocketData {
public:
    static void* operator new(size_t size) noexcept;  // from s_alloc; null when exhausted
    static void operator delete(void* p);

    CKvSocketData();
    ~CKvSocketData();  // ClearRecvList, then ClearSendList
    CKvSocketData(const CKvSocketData&) = delete;
    CKvSocketData& operator=(const CKvSocketData&) = delete;

    void Init();  // right after new, before anything else

    int OnConnect();  // established: CONNECTED, activity and measuring start; 1
    int Close();      // m_Closed = 1, IDLE; the queues stay until the record is deleted
    int OnSend();     // raises the listener's OnSend, then DoSend; 0 the socket failed
    // Reads at most one frame; 0 the connection ended or failed. Frames completed before the
    // failure stay in m_RecvList for the provider to deliver.
    int OnRecive();
    // What one pass takes from the connection, into m_RecvList: first the whole frames left in
    // the receive space, then (when `readable`) one read into it, more only while the last read
    // filled the space and the pass is within `maxBytes`; past `maxBytes` only the rest of the
    // frame in progress. At most `maxFrames` frames. 0 the connection ended or failed (frames
    // completed before stay in m_RecvList).
    int ReceiveReady(bool readable, int maxFrames, int64_t maxBytes);
    // Whole frames wait in the receive space for the next pass.
    bool HasWaitingFrames() const { return m_RecvSpace.HasWholeFrame(); }

    // Queues one frame under the limits and stamps it. 0: the record took the caller's
    // reference; -1: refused, the caller keeps it.
    int SendBuffer(CKvBuffer* buffer);
    // Writes as much of the queue as the socket takes now. 1: done or the socket is full;
    // 0: the socket failed, or the record is not connected.
    int DoSend();
    void ClearSendList();
    void ClearRecvList();
    void StartStat();
    void UpdateStat();
    int IsOnline();  // 0 when idle for longer than m_OfflineTimeOut
    // 1: the receive allowance is spent, read nothing now; 0: read at most `size` bytes.
    int IsBandWidthRecvFull(int& size);

    // Output waits: frames queued, a frame part-sent, or a connect in progress. Takes m_SendLock.
    bool HasOutputPending();
    // Milliseconds until the inactivity time-out fires, or -1 when it never does.
    int64_t MillisecondsUntilOffline(uint32_t now) const;
    // The same as a deadline: false when there is none, else milliseconds from `now` in `in`,
    // 0 or less once it has passed (by how much).
    bool OfflineDeadline(uint32_t now, int64_t& in) const;
    // Milliseconds until a body read is allowed again while the receive allowance is spent,
    // 0 when reading may go on now.
    int64_t MillisecondsUntilRecvAllowed(uint32_t now) const;
    // Takes the next complete received frame (with its reference), or null.
    CKvBuffer* TakeReceivedFrame();
    // Why SendBuffer refused `buffer` (asked right after the refusal, under the same lock).
    KvError RefusalOf(const CKvBuffer* buffer) const;

    SOCKET m_Socket;
    int m_State;
    int m_Closed;
    CKvNetOption m_NetOption;
    CKvNetStat m_NetStat;
    // Under m_SendLock: appends, writes and the send counters of m_NetStat.
    CKvSendQueue m_SendList;
    CKvBufferQueue m_RecvList;
    // Where ReceiveReady's reads land; holds memory only while a frame is unfinished.
    CKvRecvSpace m_RecvSpace;
    CKvBuffer* m_RecvBuffer;
    CKvLock m_SendLock;
    CKvLock m_RecvLock;
    int32_t m_RecvHead;
    int m_RecvHeadLen;
    CKvStatBase m_StatBase;
    uint32_t m_LastActiveTime;
    uint32_t m_LastStatTime;
    CKvTcpProvider* m_Provider;
    // What the provider's readiness set watches this socket for (POLL_* bits); 0 when the
    // socket is not in the set. Kept by the I/O thread.
    short m_WatchedEvents;
    // DisconnectLater: the queue drains, then the write side is shut, then the record goes
    // when the peer closes or the bound passes. Under the table lock.
    int m_CloseLater = CLOSE_LATER_NONE;
    uint32_t m_CloseLaterSince = 0;
    // While draining: the peer has shut its side (end of stream, no reset), so nothing more is
    // read, and the record goes once the queue is written. Under the table lock.
    bool m_PeerShut = false;
    // A write failed: nothing more is sent (the queue was dropped, later sends are refused),
    // and the connection ends once reading reaches its end. Under the table lock.
    int m_WriteFailed = 0;
    // Set by the provider's Disconnect under the table lock: nothing more is read or reported
    // for this connection, and it leaves the table when the I/O thread carries out the removal.
    int m_Disconnected;
    // The provider's lists of connections to look at again (under the table lock), to write
    // for once the pass's callbacks are done, and the pass that last served it (the I/O thread).
    bool m_Changed = false;
    bool m_Unflushed = false;
    uint64_t m_ServedPass = 0;
    // The queue's number of the message that brought a connect in progress into the table (0:
    // it came another way), so that a Disconnect queued behind that message removes it.
    uint64_t m_QueuedAt = 0;
    // A connect in progress fails with KvError::TimedOut once m_ConnectLimitMs (0: none) have
    // passed since m_ConnectSince.
    uint32_t m_ConnectSince = 0;
    int m_ConnectLimitMs = 0;
    // A connect in progress: the address being tried, then those to try, in order, should it
    // fail.
    std::vector<kvplat::Address> m_ConnectAddresses;
    // Why the connection ended, for OnDisconnect.
    KvError m_EndReason = KvError::None;

    // Two records per plex; records go back to the pool, never to the heap.
    static CFixedAlloc s_alloc;

private:
    // Cuts up to `maxFrames` into m_RecvList: the number cut, or -1 when the connection ends.
    int CutReceived(int n, int maxFrames);
    // 1 the word is complete and the frame buffer made; 0 not yet; -1 the connection ends.
    int ReceiveLengthWord();
    // Reading reached the peer's close: the end's reason, unless a failed write gave one.
    void EndAtPeerClose();
    void EndAtBadLengthWord();
    KvError BadWordReason(int32_t word) const;
};
