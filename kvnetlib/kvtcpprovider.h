// SPDX-License-Identifier: MIT
// Internal header: the TCP transport (type 1): the I/O thread's pass, the accept thread, and the
// operations on connections. Its pieces live in files of their own: the readiness set
// (kvreadyset.h), the message queue (kvtcpqueue.h), the connector (kvtcpconnector.h) and the
// connection table with its limit (kvtcptable.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "kvdeadlines.h"
#include "kvnetprovider.h"
#include "kvreadyset.h"
#include "kvsocket.h"
#include "kvtcpconnector.h"
#include "kvtcpqueue.h"
#include "kvtcptable.h"
#include "kvthread.h"

class CKvBuffer;
class CKvSocketData;

// What one pass reads from a readable connection before the next connection gets its turn: up
// to 16 frames, ending with the frame that brings the pass's bytes to 64 KiB. The frames of a
// pass wait in memory until the next pass delivers them, so the byte bound keeps that to about
// one large frame per connection.
constexpr int TCP_FRAMES_PER_EVENT = 16;
constexpr int64_t TCP_BYTES_PER_EVENT = 64 * 1024;
// The kernel drops connection requests beyond the backlog and the client retries only after
// a second or more, so the backlog covers a burst as large as the table.
constexpr int TCP_LISTEN_BACKLOG = MAX_TCP_CONNECTIONS;
// A connection closed by DisconnectLater goes at the latest this long after the call, drained
// and closed by the peer or not.
constexpr uint32_t TCP_CLOSE_LATER_BOUND_MS = 30000;

// What one turn of the accept loop came to.
enum class AcceptResult {
    Accepted,  // handed to the I/O thread
    Refused,   // the table is full, or no record could be had: closed and logged
    Failed,    // accept itself failed: the reason is in kvplat::LastError()
};

// Threads: application threads call every CKvNetProvider operation; the I/O thread carries out
// the message queue, serves every socket and makes every listener callback; the accept thread
// (listening providers only) accepts and posts.
//
// Locks, outermost first: the table lock (the table and every record in it), a record's send
// or receive lock, the queue's lock. OnConnected, OnDisconnect and OnRecvice are made with no
// lock held; OnSend with the table lock held (re-entrant, so it may send).
//
// A pass does work in proportion to the connections that were ready or changed: what each
// connection waits for is worked out again only when something about it changed (served,
// sent to, option set, a deadline come), and inactivity and allowance deadlines wait in order
// in a heap, so the wait needs no walk over the table.
class CKvTcpProvider : public CKvNetProvider, public CKvThreadListener {
public:
    CKvTcpProvider();
    ~CKvTcpProvider() override;  // stops a started provider first

    // The controlling thread; not from a callback: Stop refuses on the I/O thread with 0 and
    // the log line "stop from a callback refused".
    int Start(int port) override;
    int Stop() override;

    // Any thread, callbacks included.
    int Connect(const char* host, int port, int& id, int block) override;
    // Once it returns, no OnRecvice and no OnDisconnect for `id` begins; frames already read
    // for it are dropped. A callback running on the I/O thread meanwhile may finish. For an id
    // whose connection has already ended, a later connection given the same socket number is
    // left alone.
    int Disconnect(int id, int reason) override;
    // Refused (-1) for a closed or closing connection, and for one a write has failed on: its
    // queue is dropped then, and it ends once the frames the peer sent before are delivered.
    int SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel) override;
    int GetPeerIp(int id, std::string& ip, unsigned int& port) override;
    int GetLocalIp(int id, std::string& ip, unsigned int& port) override;
    int SetNetOption(int id, CKvNetOption& option) override;
    int SetNetOption(CKvNetOption& option) override;
    int GetNetOption(int id, CKvNetOption& option) override;
    int GetNetOption(CKvNetOption& option) override;
    int GetNetStat(int id, CKvNetStat& stat) override;
    int GetNetStat(CKvNetStat& stat) override;
    int GetBufferRate(int id, int which, int& value) override;
    int StartAt(const char* ip, int port) override;  // the controlling thread
    int GetListenPort() override;                    // any thread
    int SetMaxConnections(int count) override;       // the controlling thread, before Start
    int GetNetQuality(int id, CKvNetQuality& quality) override;
    // The same cut-off as Disconnect: once it returns, no OnRecvice, OnConnected or
    // OnDisconnect for `id` begins; what was queued to it before still leaves before the close.
    // 0 for a connection whose end has come: that one is cut off as by Disconnect.
    int DisconnectLater(int id) override;
    bool IsCallbackThread() const override { return m_Queue.OnIoThread(); }

    // Thread bodies: 0 the accept loop, 1 the I/O loop. Returns 1000.
    int Run(int param) override;
    virtual int AcceptLoop();                 // the accept thread only
    virtual int IoLoop();                     // the I/O thread only
    virtual AcceptResult AcceptConnection();  // the accept thread only

    // One pass of the I/O thread, waiting at most maxWaitMs (-1: until something happens).
    // Returns the number of ready descriptors, 0 when none, -1 when the wait failed. On a
    // provider that is not started, the caller's thread may drive the passes.
    int IoPass(int maxWaitMs);
    int SelectOnce(int maxWaitMs) { return IoPass(maxWaitMs); }
    // Any thread. Wakes the I/O thread unless it is the caller.
    void PostTcpMessage(const TcpMessage& message) { m_Queue.Post(message); }
    // Queues one frame on one record. From an application thread it writes at once what the
    // socket takes; from the I/O thread (a callback) the write waits for the end of the pass's
    // callbacks, with the other frames they send. 0 queued, -1 refused. Caller holds the table
    // lock.
    int SendToSocketData(CKvSocketData* data, CKvBuffer* buffer, int reserved, int channel);

private:
    // Start and StartAt: listens on ip:port when `listen`, then starts the threads.
    int StartListening(bool listen, kvplat::Address address, int port);
    // A DisconnectLater record: shuts the write side once drained; true when it is removed now,
    // else the milliseconds left of its bound in `boundIn`.
    bool ProgressCloseLater(CKvSocketData* data, uint32_t tick, int64_t& boundIn);
    typedef int (CKvSocket::*AddressQuery)(std::string& ip, unsigned int* port);
    // GetPeerIp and GetLocalIp: the table look-up and its results, then `query` on the socket.
    int QueryAddress(int id, AddressQuery query, std::string& ip, unsigned int& port);

    // The I/O thread (or, on a provider that is not started, the thread driving its passes).
    bool OnIoThreadOrIdle() const;
    void CarryOutMessages();
    void CarryOut(const TcpMessage& message);
    // Writes what callbacks on the I/O thread sent (one gathering write per connection).
    void FlushCallbackSends();
    // Works out again what the changed connections wait for; returns the wait in
    // milliseconds (-1: no limit).
    int PrepareWait(int maxWaitMs);
    // What one connection waits for now, and its next deadline; `due`: its deadline came, so
    // an inactivity time-out that has passed ends it.
    void Rewatch(CKvSocketData* data, int64_t now, bool due);
    void ServeReadyConnections(int ready);
    void ServeConnection(CKvSocketData* data, bool readable, bool writable);
    // Posts the connection's end with data->m_EndReason, unless the application has
    // disconnected it.
    // A failed connect in progress goes on with its next address; false when it has none.
    bool ConnectNextAddress(CKvSocketData* data);
    void FailConnection(CKvSocketData* data);
    // Writes what the record has queued; a failed write stops its writing.
    void WriteQueued(CKvSocketData* data);
    // After a failed write: drops the queue and refuses later sends; reading goes on to the end.
    void StopWriting(CKvSocketData* data);
    // A connect in progress whose limit has passed (`due`: its deadline came) ends with
    // KvError::TimedOut; one still within it has `limited` set and what is left in `left`.
    void EndOverdueConnect(CKvSocketData* data, uint32_t tick, bool due, bool& limited,
                           int64_t& left);
    // Caller holds the table lock.
    void MarkChanged(CKvSocketData* data);
    void PutIntoTable(int id, CKvSocketData* data, bool admitted = false);
    void RemoveFromTable(int id);

    // Members are destroyed in reverse: the table's records leave the readiness set first.
    CKvReadySet m_ReadySet;
    CKvTcpQueue m_Queue;
    CKvTcpTable m_Table;
    CKvThread m_AcceptThread;
    CKvThread m_IoThread;
    CKvSocket m_ListenSocket;
    std::atomic<int> m_StopAccept;
    std::atomic<int> m_StopIo;
    int m_Listen;
    int m_Started;
    // The bound port while listening, 0 otherwise: read by GetListenPort on any thread, which
    // must not touch the listening socket while Stop closes it.
    std::atomic<int> m_ListenPort;

    // Connections whose wants may have changed, by id (each record at most once, as its
    // m_Changed says); under the table lock, since senders on other threads add to it.
    std::vector<int> m_Changed;
    std::vector<int> m_Reviewing;
    // Connects posted to the I/O thread and not yet in the table; under the table lock.
    std::set<int> m_ConnectsQueued;
    // The I/O thread's own state: deadlines, connections with whole frames left in their
    // receive space, connections a callback sent to, and the messages being carried out.
    CKvDeadlines m_Deadlines;
    std::vector<int> m_Due;
    std::vector<int> m_Waiting;
    std::vector<int> m_Serving;
    std::vector<int> m_Unflushed;
    std::vector<int> m_Flushing;
    std::deque<TcpMessage> m_Carrying;
    uint64_t m_Pass = 0;  // numbers the passes, so a connection is served once in each
};
