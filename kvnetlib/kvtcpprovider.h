// SPDX-License-Identifier: MIT
// Internal header: the TCP transport (type 1): I/O thread, accept thread, connection table.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kvlock.h"
#include "kvnetprovider.h"
#include "kvsocket.h"
#include "kvthread.h"
#include "platform/platform.h"

class CKvBuffer;
class CKvSocketData;

// Message types of the I/O thread's queue. Value 3 is not used.
constexpr int TCP_MSG_ADD = 0;        // a connect in progress enters the table
constexpr int TCP_MSG_REMOVE = 1;     // Disconnect: leave the table, no event
constexpr int TCP_MSG_ACCEPTED = 2;   // enter the table, then OnConnected
constexpr int TCP_MSG_CONNECTED = 4;  // OnConnected
constexpr int TCP_MSG_CLOSED = 5;     // leave the table, then OnDisconnect
constexpr int TCP_MSG_RECEIVED = 6;   // OnRecvice, then the frame is released

constexpr int MAX_TCP_CONNECTIONS = 512;  // the default; SetMaxConnections raises it
constexpr int TCP_MAX_CONNECTIONS_LIMIT = 65535;
// A connection closed by DisconnectLater goes at the latest this long after the call, drained
// and closed by the peer or not.
constexpr uint32_t TCP_CLOSE_LATER_BOUND_MS = 30000;
// What one pass reads from a readable connection before the next connection gets its turn: up
// to 16 frames, ending with the frame that brings the pass's bytes to 64 KiB. The frames of a
// pass wait in memory until the next pass delivers them, so the byte bound keeps that to about
// one large frame per connection.
constexpr int TCP_FRAMES_PER_EVENT = 16;
constexpr int64_t TCP_BYTES_PER_EVENT = 64 * 1024;
// Only connects to this destination port go through the proxy of Zevero.ini.
constexpr int TCP_PROXY_DEST_PORT = 20987;
constexpr int TCP_DEFAULT_PROXY_PORT = 1080;
// The kernel drops connection requests beyond the backlog and the client retries only after
// a second or more, so the backlog covers a burst as large as the table.
constexpr int TCP_LISTEN_BACKLOG = MAX_TCP_CONNECTIONS;

struct TcpMessage {
    int type = -1;
    int id = INVALID_SOCKET;
    CKvSocketData* data = nullptr;  // ADD and ACCEPTED: the record, owned by the message
    CKvBuffer* buffer = nullptr;    // RECEIVED: the frame, one reference owned by the message
};

// Threads: application threads call every CKvNetProvider operation; the I/O thread carries out
// the message queue, serves every socket and makes every listener callback; the accept thread
// (listening providers only) accepts and posts.
//
// Locks, outermost first: m_SocketMapLock (the table and every record in it), a record's send
// or receive lock, m_MessageLock (the queue only). OnConnected, OnDisconnect and OnRecvice are
// made with no lock held; OnSend with m_SocketMapLock held (re-entrant, so it may send).
//
// The I/O thread never sleeps on a socket: it waits in epoll for a ready socket, the wake-up
// descriptor (a message or a cross-thread send), or the nearest time-out. Sockets stay in its
// readiness set (epoll) between passes, so a wait costs what is ready, not what is watched.
class CKvTcpProvider : public CKvNetProvider, public CKvThreadListener {
public:
    CKvTcpProvider();
    ~CKvTcpProvider() override;  // stops a started provider first

    // The controlling thread; not from a callback: Stop refuses on the I/O thread with 0 and
    // the log line "stop from a callback refused".
    int Start(int port) override;
    int Stop() override;

    // Any thread, callbacks included.
    int Connect(char* host, int port, int& id, int block) override;
    // Once it returns, no OnRecvice and no OnDisconnect for `id` begins; frames already read
    // for it are dropped. A callback running on the I/O thread meanwhile may finish.
    int Disconnect(int id, int reason) override;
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
    int GetListenPort() override;
    int SetMaxConnections(int count) override;  // the controlling thread, before Start
    int GetNetQuality(int id, CKvNetQuality& quality) override;
    int DisconnectLater(int id) override;
    bool IsCallbackThread() const override { return OnSelectThread(); }

    // Thread bodies: 0 the accept loop, 1 the I/O loop. Returns 1000.
    int Run(int param) override;
    virtual int AcceptLoop();        // the accept thread only
    virtual int SelectLoop();        // the I/O thread only
    virtual int AcceptConnection();  // the accept thread only; 1 handed to the I/O thread

    // One pass of the I/O thread, waiting at most maxWaitMs (-1: until something happens).
    // Returns the number of ready descriptors, 0 when none, -1 when the wait failed.
    int SelectOnce(int maxWaitMs);
    // Any thread. Wakes the I/O thread unless it is the caller.
    void PostTcpMessage(const TcpMessage& message);
    // Queues one frame on one record and writes at once what the socket takes. 0 queued,
    // -1 refused. Caller holds m_SocketMapLock.
    int SendToSocketData(CKvSocketData* data, CKvBuffer* buffer, int reserved, int channel);

private:
    // Start and StartAt: listens on ip:port when `listen`, then starts the threads.
    int StartListening(bool listen, uint32_t ip, int port);
    int ConnectThroughProxy(const std::string& proxyHost, int proxyPort, const char* host, int port,
                            int& id);
    int ConnectDirect(const char* host, int port, int& id, int block);
    typedef int (CKvSocket::*AddressQuery)(std::string& ip, unsigned int* port);
    // GetPeerIp and GetLocalIp: the table look-up and its results, then `query` on the socket.
    int QueryAddress(int id, AddressQuery query, std::string& ip, unsigned int& port);

    void CarryOutMessages();
    void CarryOut(const TcpMessage& message);
    // Brings the readiness set in line with the table; returns the wait in milliseconds
    // (-1: no limit).
    int WatchConnections(int maxWaitMs);
    void Watch(CKvSocketData* data, short events);
    void ServeReadyConnections(int ready);
    // Reads what one pass takes from a readable connection (TCP_FRAMES_PER_EVENT,
    // TCP_BYTES_PER_EVENT); 0 when it has ended.
    int ReceiveFrames(CKvSocketData* data);
    // Posts the connection's end, unless the application has disconnected it.
    void FailConnection(CKvSocketData* data);
    // A DisconnectLater record: shuts the write side once drained; true when it is removed now.
    bool ProgressCloseLater(CKvSocketData* data, uint32_t now, int64_t& wait);
    void PostReceivedFrames(CKvSocketData* data);
    // The I/O thread: whether the application disconnected `id` and its removal is still
    // queued, so its frames and its end are not reported.
    bool IsDisconnecting(int id);
    void ForgetDisconnect(int id);

    // Table helpers; the caller holds m_SocketMapLock. `admitted`: an accepted record, already
    // counted in m_Admitted by the accept thread.
    void PutIntoTable(int id, CKvSocketData* data, bool admitted = false);
    void RemoveFromTable(int id);
    void DeleteRecord(CKvSocketData* data);  // closes its socket, then deletes it

    bool OnSelectThread() const;
    void WakeSelectThread();

    CKvThread m_AcceptThread;
    CKvThread m_SelectThread;
    CKvSocket m_ListenSocket;
    std::unordered_map<int, CKvSocketData*> m_SocketMap;
    // Entries of m_SocketMap plus accepted connections on their way into it, so that the
    // accept thread keeps the limit without waiting for a pass of the I/O thread. Raised by the
    // accept thread, and for connects under m_SocketMapLock; lowered under m_SocketMapLock.
    std::atomic<int> m_Admitted;
    std::deque<TcpMessage> m_MessageList;
    // Ids given to Disconnect whose removal is still queued, with how many times each; under
    // m_MessageLock. m_DisconnectingCount mirrors its size so that delivery checks it cheaply.
    std::unordered_map<int, int> m_Disconnecting;
    std::atomic<size_t> m_DisconnectingCount;
    CKvLock m_SocketMapLock;
    CKvLock m_MessageLock;
    std::atomic<int> m_StopAccept;
    std::atomic<int> m_StopSelect;
    int m_Listen;
    int m_Started;
    int m_MaxConnections;  // connections the table admits; set only while stopped

    int m_Wakeup;  // eventfd signalled by other threads to end the I/O thread's wait
    std::atomic<std::thread::id> m_SelectThreadId;

    // The I/O thread's own state. The readiness set holds the wake-up descriptor and every
    // table socket that has something to wait for; m_Ready receives one wait's results.
    int m_ReadySet;
    std::vector<kvplat::PollEntry> m_Ready;
    std::deque<TcpMessage> m_Carrying;
};
