// SPDX-License-Identifier: MIT
// Internal header: the TCP I/O thread's message queue: posts from any thread, the wake-up that
// ends the I/O thread's wait, and the drain at the start of each pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <unordered_map>

#include "kverror.h"
#include "kvlock.h"
#include "kvtypes.h"

class CKvBuffer;
class CKvBufferQueue;
class CKvSocketData;

// Message types. Value 3 is not used.
constexpr int TCP_MSG_ADD = 0;            // a connect in progress enters the table
constexpr int TCP_MSG_REMOVE = 1;         // Disconnect: leave the table, no event
constexpr int TCP_MSG_ACCEPTED = 2;       // enter the table, then OnConnected
constexpr int TCP_MSG_CONNECTED = 4;      // OnConnected
constexpr int TCP_MSG_CLOSED = 5;         // leave the table, then OnDisconnect
constexpr int TCP_MSG_RECEIVED = 6;       // OnRecvice, then the frame is released
constexpr int TCP_MSG_CLOSED_LATER = 7;   // a DisconnectLater connection is done: leave, no event
constexpr int TCP_MSG_CLOSING_LATER = 8;  // DisconnectLater: nothing queued before it is reported

struct TcpMessage {
    int type = -1;
    int id = INVALID_SOCKET;
    CKvSocketData* data = nullptr;  // ADD and ACCEPTED: the record, owned by the message
    CKvBuffer* buffer = nullptr;    // RECEIVED: the frame, one reference owned by the message
    uint64_t seq = 0;               // the queue numbers what it takes, in order

    // CLOSED: why the connection ended.
    KvError reason = KvError::None;
};

TcpMessage MakeTcpMessage(int type, int id, CKvSocketData* data = nullptr,
                          CKvBuffer* buffer = nullptr);

// Threading: Post, PostFrames, PostCutOff, Wake and the I/O thread's identity: any thread.
// TakeAll and the disconnect look-ups: the I/O thread. TakeEverything: Stop, once that thread
// has ended. The lock is the innermost of the provider's: nothing is called while it is held.
class CKvTcpQueue {
public:
    CKvTcpQueue();
    ~CKvTcpQueue();
    CKvTcpQueue(const CKvTcpQueue&) = delete;
    CKvTcpQueue& operator=(const CKvTcpQueue&) = delete;

    // The eventfd that ends the I/O thread's wait, or -1 when it could not be made.
    int WakeFd() const { return m_Wakeup; }

    // The thread that drains the queue; messages it posts itself wake nobody.
    void SetIoThread(std::thread::id id) { m_IoThread = id; }
    bool OnIoThread() const { return m_IoThread.load() == std::this_thread::get_id(); }
    // On the I/O thread, or no I/O thread runs (a provider not started: its caller drives).
    bool OnIoThreadOrNone() const {
        const std::thread::id id = m_IoThread.load();
        return id == std::this_thread::get_id() || id == std::thread::id();
    }

    void Post(const TcpMessage& message);
    // Every frame of `frames`, in order, as RECEIVED messages of `id`, under one hold of the
    // lock; `frames` is left empty (the messages own the references).
    void PostFrames(int id, CKvBufferQueue& frames);
    // Ends the I/O thread's wait unless the caller is that thread.
    void Wake();
    // The I/O thread, on the wake-up descriptor's readiness.
    void DrainWake();

    // Moves every queued message into `into` (empty on entry); false when there were none.
    bool TakeAll(std::deque<TcpMessage>& into);
    // Whether a message is queued (the I/O thread then does not wait).
    bool HasMessages();

    // Disconnect (TCP_MSG_REMOVE) and DisconnectLater (TCP_MSG_CLOSING_LATER): notes `id` and
    // posts the message in one hold of the lock, so that every frame queued for it before is
    // dropped at delivery.
    void PostCutOff(int id, int type);
    // The I/O thread: whether a cut-off of `id` queued after `message` is still to be carried
    // out (the message's frame or end is then not reported), and forgetting one once it is. What
    // was queued after a removal is a later connection's that got the same socket number.
    bool IsDisconnecting(const TcpMessage& message);
    void ForgetDisconnect(int id);
    // Stop, once the I/O thread has ended: every message and every noted id.
    void TakeEverything(std::deque<TcpMessage>& into);

private:
    std::deque<TcpMessage> m_Messages;
    uint64_t m_Sequence = 0;
    // Ids whose cut-off is queued: how many times, and the number of the last one.
    // m_DisconnectingCount mirrors the map's size so that delivery checks it without the lock.
    struct Removals {
        int count = 0;
        uint64_t lastSeq = 0;
    };
    std::unordered_map<int, Removals> m_Disconnecting;
    std::atomic<size_t> m_DisconnectingCount{0};
    CKvLock m_Lock;
    int m_Wakeup;
    std::atomic<std::thread::id> m_IoThread;
};
