#include "kvtcpprovider.h"

#include <climits>
#include <cstdio>

#include "kvassert.h"
#include "kvbuffer.h"
#include "kvbufferref.h"
#include "kvfail.h"
#include "kvlog.h"
#include "kvsocketdata.h"

namespace {

// Pause of the accept loop after an error that a retry at once would only repeat (out of
// descriptors or memory: the listening socket stays readable, so waiting on it would spin).
constexpr unsigned ACCEPT_ERROR_PAUSE_MS = 50;

int64_t Earliest(int64_t wait, int64_t candidate) {
    if (candidate < 0) {
        return wait;
    }
    return (wait < 0 || candidate < wait) ? candidate : wait;
}

}  // namespace

CKvTcpProvider::CKvTcpProvider()
    : m_Table(m_ReadySet),
      m_StopAccept(0),
      m_StopIo(0),
      m_Listen(0),
      m_Started(0),
      m_ListenPort(0) {
    if (m_ReadySet.IsOpen() && m_Queue.WakeFd() >= 0) {
        m_ReadySet.WatchAlways(m_Queue.WakeFd(), kvplat::POLL_IN);
    }
}

CKvTcpProvider::~CKvTcpProvider() {
    Stop();
}

// ---- start and stop --------------------------------------------------------------------------

int CKvTcpProvider::Start(int port) {
    return StartListening(port != 0, kvplat::Address(), port);
}

int CKvTcpProvider::StartAt(const char* ip, int port) {
    kvplat::Address address;
    if (ip == nullptr || port < 0 || port > 65535 || !kvplat::ParseAddress(ip, address)) {
        return KvFail(KvError::BadAddress, 0);
    }
    return StartListening(true, address, port);
}

int CKvTcpProvider::GetListenPort() {
    return m_ListenPort.load();
}

int CKvTcpProvider::SetMaxConnections(int count) {
    if (m_Started || count < 1 || count > TCP_MAX_CONNECTIONS_LIMIT) {
        return 0;
    }
    m_Table.SetLimit(count);
    return 1;
}

int CKvTcpProvider::StartListening(bool listen, kvplat::Address address, int port) {
    if (m_Started) {
        return 0;
    }
    if (m_Queue.WakeFd() < 0 || !m_ReadySet.IsOpen()) {
        return 0;  // the I/O thread could neither wait nor be woken
    }
    m_StopAccept = 0;
    m_StopIo = 0;
    m_Listen = listen ? 1 : 0;

    if (m_Listen) {
        m_ListenSocket.AttchSocket(kvplat::SocketOpenFor(address));
        if (m_ListenSocket.GetSocket() == INVALID_SOCKET) {
            m_Listen = 0;
            return KvFail(KvErrorFromSystem(kvplat::LastError()), 0);
        }
        // Lets a restarted server bind while connections of its previous run are in TIME_WAIT;
        // a port with a live listener is still refused.
        m_ListenSocket.SetReuseAddr(1);
        // "::" takes IPv4 peers too; any other IPv6 address only its own family.
        if (address.v6) {
            kvplat::SocketSetV6Only(m_ListenSocket.GetSocket(), !kvplat::IsUnspecified(address));
        }
        address.port = static_cast<uint16_t>(port);
        // The backlog covers a burst as large as the table (the kernel caps it).
        const int backlog =
            m_Table.Limit() > TCP_LISTEN_BACKLOG ? m_Table.Limit() : TCP_LISTEN_BACKLOG;
        if (kvplat::SocketBind(m_ListenSocket.GetSocket(), address) != 0 ||
            !m_ListenSocket.Listen(backlog)) {
            KvFail(KvErrorFromSystem(kvplat::LastError()), 0);
            m_ListenSocket.CloseSocket();
            m_Listen = 0;
            return 0;
        }
        m_AcceptThread.SetListener(this);
        m_AcceptThread.Start(0);
    }
    m_IoThread.SetListener(this);
    m_IoThread.Start(1);
    m_Started = 1;
    kvplat::Address bound;
    if (m_Listen && kvplat::SocketLocalAddress(m_ListenSocket.GetSocket(), bound) == 0) {
        m_ListenPort.store(bound.port);
    }
    return 1;
}

int CKvTcpProvider::Stop() {
    // Stop waits for the I/O thread, so on that thread (in a callback) it would wait for ever.
    KV_ASSERT(!m_Queue.OnIoThread(), "Stop not from the I/O thread");
    if (m_Queue.OnIoThread()) {
        NetLibLog("stop from a callback refused");
        return 0;
    }
    m_ListenPort.store(0);
    if (m_Listen) {
        m_StopAccept = 1;
        // Closing alone does not end a blocked accept here; shutting the socket down does.
        // It is closed only once the accept thread has left it.
        m_ListenSocket.ShutdownSocket(2);
        m_AcceptThread.Wait();
        m_ListenSocket.CloseSocket();
        m_Listen = 0;
    }
    m_StopIo = 1;
    m_Queue.Wake();
    m_IoThread.Wait();

    {
        CKvAutoLock lock(m_Table.Lock());
        m_Table.Clear();
        m_Changed.clear();
        m_ConnectsQueued.clear();
    }
    // The queue is emptied under its lock but its records are deleted outside it: deleting a
    // record takes its receive and send locks, which come before the queue's.
    std::deque<TcpMessage> pending;
    m_Queue.TakeEverything(pending);
    for (const TcpMessage& message : pending) {
        if (message.type == TCP_MSG_RECEIVED) {
            KvBufferRef frame(message.buffer);
        } else if (message.type == TCP_MSG_ADD || message.type == TCP_MSG_ACCEPTED) {
            m_Table.DeleteRecord(message.data);
        }
    }
    m_Table.ForgetAdmitted();
    m_Deadlines = CKvDeadlines();
    m_Waiting.clear();
    m_Unflushed.clear();
    m_Started = 0;
    return 1;
}

int CKvTcpProvider::Run(int param) {
    char text[64];
    std::snprintf(text, sizeof(text), "Start TCP Thread %d\n",
                  static_cast<int>(kvplat::CurrentThreadId()));
    kvplat::DebugOutput(text);
    if (param == 0) {
        AcceptLoop();
    } else if (param == 1) {
        IoLoop();
    }
    std::snprintf(text, sizeof(text), "Stop TCP Thread %d\n",
                  static_cast<int>(kvplat::CurrentThreadId()));
    kvplat::DebugOutput(text);
    return 1000;
}

// ---- accept thread ---------------------------------------------------------------------------

int CKvTcpProvider::AcceptLoop() {
    // Ends only when the provider stops: a refused or failed accept is about one connection,
    // and a peer must not be able to switch accepting off.
    while (!m_StopAccept) {
        if (AcceptConnection() != AcceptResult::Failed || m_StopAccept) {
            continue;  // refusals are logged where they happen
        }
        const int code = kvplat::LastError();
        NetLibLogSocketError("accept fail");
        if (!kvplat::IsAcceptRetryable(code)) {
            kvplat::SleepMs(ACCEPT_ERROR_PAUSE_MS);
        }
    }
    return 1;
}

AcceptResult CKvTcpProvider::AcceptConnection() {
    SOCKET s = m_ListenSocket.Accept();
    if (s == INVALID_SOCKET) {
        return AcceptResult::Failed;
    }
    if (m_Table.IsFull()) {
        kvplat::SocketClose(s);
        NetLibLog("connect count limit to %d", m_Table.Limit());
        return AcceptResult::Refused;
    }
    kvplat::SocketSetBlocking(s, false);
    CKvSocketData* data = new CKvSocketData;
    if (data == nullptr) {
        kvplat::SocketClose(s);
        return AcceptResult::Refused;
    }
    data->Init();
    data->m_Provider = this;
    data->m_Socket = s;
    data->m_State = SOCKETDATA_CONNECTED;
    // Counted before it is posted, so the I/O thread's hand-over into the table never comes
    // first.
    m_Table.Admit();
    m_Queue.Post(MakeTcpMessage(TCP_MSG_ACCEPTED, s, data));
    return AcceptResult::Accepted;
}

// ---- I/O thread ------------------------------------------------------------------------------

int CKvTcpProvider::IoLoop() {
    m_Queue.SetIoThread(std::this_thread::get_id());
    while (!m_StopIo) {
        if (IoPass(-1) == -1) {
            break;
        }
    }
    m_Queue.SetIoThread(std::thread::id());
    return 1;
}

bool CKvTcpProvider::OnIoThreadOrIdle() const {
    return m_Queue.OnIoThreadOrNone();
}

int CKvTcpProvider::IoPass(int maxWaitMs) {
    KV_ASSERT(OnIoThreadOrIdle(), "a pass runs on the I/O thread");
    ++m_Pass;
    CarryOutMessages();
    FlushCallbackSends();
    const int wait = PrepareWait(maxWaitMs);
    const int ready = m_ReadySet.Wait(wait);
    if (ready < 0) {
        NetLibLog("select error");
        return -1;
    }
    ServeReadyConnections(ready);
    FlushCallbackSends();
    return ready;
}

void CKvTcpProvider::CarryOutMessages() {
    KV_ASSERT(OnIoThreadOrIdle(), "messages are carried out on the I/O thread");
    // The whole queue is taken in one go; callbacks may post more, which the loop picks up in
    // the same pass, in order.
    while (m_Queue.TakeAll(m_Carrying)) {
        for (const TcpMessage& message : m_Carrying) {
            CarryOut(message);
        }
        m_Carrying.clear();
    }
}

void CKvTcpProvider::CarryOut(const TcpMessage& message) {
    switch (message.type) {
        case TCP_MSG_ADD: {
            CKvAutoLock lock(m_Table.Lock());
            m_ConnectsQueued.erase(message.id);
            if (message.data != nullptr) {
                message.data->m_QueuedAt = message.seq;
            }
            PutIntoTable(message.id, message.data);
            break;
        }
        case TCP_MSG_REMOVE:
            // What a callback sent before its Disconnect leaves first.
            FlushCallbackSends();
            {
                CKvAutoLock lock(m_Table.Lock());
                // The connection Disconnect marked, or a connect it was queued behind; not a
                // later connection that got the number once the one meant had gone.
                const CKvSocketData* data = m_Table.Find(message.id);
                if (data != nullptr && (data->m_Disconnected || (data->m_QueuedAt != 0 &&
                                                                 data->m_QueuedAt < message.seq))) {
                    RemoveFromTable(message.id);
                }
            }
            m_Queue.ForgetDisconnect(message.id);
            break;
        case TCP_MSG_CLOSING_LATER:
            // Frames queued before it have been dropped; later ones never are posted.
            m_Queue.ForgetDisconnect(message.id);
            break;
        case TCP_MSG_CLOSED_LATER: {
            CKvAutoLock lock(m_Table.Lock());
            const CKvSocketData* data = m_Table.Find(message.id);
            if (data != nullptr && data->m_CloseLater != CLOSE_LATER_NONE) {
                RemoveFromTable(message.id);
            }
            break;
        }
        case TCP_MSG_ACCEPTED:
            if (message.data == nullptr) {
                break;
            }
            message.data->OnConnect();
            {
                CKvAutoLock lock(m_Table.Lock());
                PutIntoTable(message.id, message.data, true);
            }
            NotifyConnected(message.id, 0);
            break;
        case TCP_MSG_CONNECTED: {
            // Not for a connect the application disconnected meanwhile, nor one already gone.
            bool connected;
            {
                CKvAutoLock lock(m_Table.Lock());
                const CKvSocketData* data = m_Table.Find(message.id);
                connected = data != nullptr && !data->m_Disconnected;
            }
            if (connected && !m_Queue.IsDisconnecting(message)) {
                NotifyConnected(message.id, 0);
            }
            break;
        }
        case TCP_MSG_CLOSED: {
            CKvAutoLock lock(m_Table.Lock());
            RemoveFromTable(message.id);
        }
            if (!m_Queue.IsDisconnecting(message)) {
                NetLibSetLastError(message.reason);
                NotifyDisconnect(message.id, 0);
            }
            break;
        case TCP_MSG_RECEIVED: {
            KvBufferRef frame(message.buffer);
            if (frame != nullptr && !m_Queue.IsDisconnecting(message)) {
                NotifyRecvice(message.id, reinterpret_cast<unsigned char*>(frame->GetData()),
                              frame->GetLength(), 0);
            }
            break;
        }
        default:
            break;
    }
}

void CKvTcpProvider::FlushCallbackSends() {
    if (m_Unflushed.empty()) {
        return;
    }
    CKvAutoLock lock(m_Table.Lock());
    m_Flushing.swap(m_Unflushed);
    for (int id : m_Flushing) {
        CKvSocketData* data = m_Table.Find(id);
        if (data == nullptr) {
            continue;
        }
        data->m_Unflushed = false;
        WriteQueued(data);
        MarkChanged(data);
    }
    m_Flushing.clear();
}

int CKvTcpProvider::PrepareWait(int maxWaitMs) {
    KV_ASSERT(OnIoThreadOrIdle(), "the wait is planned on the I/O thread");
    int64_t wait = maxWaitMs;
    {
        CKvAutoLock lock(m_Table.Lock());
        const int64_t now = m_Deadlines.Now(kvplat::TickCount());
        m_Reviewing.swap(m_Changed);
        for (int id : m_Reviewing) {
            CKvSocketData* data = m_Table.Find(id);
            if (data != nullptr && data->m_Changed) {
                data->m_Changed = false;
                Rewatch(data, now, false);
            }
        }
        m_Reviewing.clear();
        // Deadlines come out earliest first, those just set in the past included.
        m_Due.clear();
        m_Deadlines.TakeDue(now, m_Due);
        for (int id : m_Due) {
            if (CKvSocketData* data = m_Table.Find(id)) {
                Rewatch(data, now, true);
            }
        }
        m_ReadySet.Reserve(m_Table.Size() + 1);
        wait = Earliest(wait, m_Deadlines.WaitFrom(now));
    }
    // Messages the I/O thread posted itself (offline connections) and frames left in receive
    // spaces wake nobody: they are for the next pass at once.
    if (!m_Waiting.empty() || m_Queue.HasMessages()) {
        wait = 0;
    }
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

void CKvTcpProvider::Rewatch(CKvSocketData* data, int64_t now, bool due) {
    const int id = data->m_Socket;
    const uint32_t tick = kvplat::TickCount();
    // The connection's next deadline, milliseconds from now: negative when it has passed.
    bool hasNext = false;
    int64_t next = 0;
    auto consider = [&](int64_t ms) {
        next = hasNext && next < ms ? next : ms;
        hasNext = true;
    };
    // A disconnected connection is neither read nor timed out: it is only waiting for its
    // removal, and its end is not reported.
    if (data->m_CloseLater != CLOSE_LATER_NONE && !data->m_Closed) {
        int64_t boundIn = 0;
        if (ProgressCloseLater(data, tick, boundIn)) {
            m_ReadySet.Watch(id, data->m_WatchedEvents, 0);
            m_Deadlines.Remove(id);
            return;
        }
        consider(boundIn);
    }
    const bool serving = data->m_State == SOCKETDATA_CONNECTED && !data->m_Disconnected;
    const bool closingLater = data->m_CloseLater != CLOSE_LATER_NONE;
    // Only a deadline taken from the heap ends a connection, so connections past their
    // time-outs together end in the order of their deadlines.
    if (due && serving && !closingLater && data->IsOnline() == 0) {
        TcpMessage closed = MakeTcpMessage(TCP_MSG_CLOSED, id);
        closed.reason = KvError::TimedOut;
        m_Queue.Post(closed);
        NetLibLog("[%d]connect is offline\n", id);
        data->Close();
    }
    bool connectLimited = false;
    int64_t connectLeft = 0;
    EndOverdueConnect(data, tick, due, connectLimited, connectLeft);
    if (connectLimited) {
        consider(connectLeft);
    }
    if (data->m_Closed) {
        m_ReadySet.Watch(id, data->m_WatchedEvents, 0);
        m_Deadlines.Remove(id);
        return;
    }
    if (id == INVALID_SOCKET) {
        NetLibLog("socketdata error");
        return;
    }
    short events = 0;
    if (serving && !data->m_PeerShut) {
        // A connection whose receive allowance is spent is not watched for reading until the
        // allowance has grown again.
        const int64_t recvWait = data->MillisecondsUntilRecvAllowed(tick);
        if (recvWait == 0) {
            events |= kvplat::POLL_IN;
        } else {
            consider(recvWait);
        }
        int64_t offlineIn = 0;
        if (!closingLater && data->OfflineDeadline(tick, offlineIn)) {
            consider(offlineIn);
        }
    }
    if (data->HasOutputPending()) {
        events |= kvplat::POLL_OUT;
    }
    m_ReadySet.Watch(id, data->m_WatchedEvents, events);
    // Activity only moves the inactivity deadline later, so one that comes early is looked at
    // again then and set anew: no deadline moves on every frame.
    if (hasNext) {
        m_Deadlines.Set(id, now + next);
    } else {
        m_Deadlines.Remove(id);
    }
}

bool CKvTcpProvider::ProgressCloseLater(CKvSocketData* data, uint32_t tick, int64_t& boundIn) {
    const uint32_t spent = tick - data->m_CloseLaterSince;
    if (spent >= TCP_CLOSE_LATER_BOUND_MS) {
        m_Queue.Post(MakeTcpMessage(TCP_MSG_CLOSED_LATER, data->m_Socket));
        data->Close();
        return true;
    }
    if (data->m_CloseLater == CLOSE_LATER_DRAINING && data->m_State == SOCKETDATA_CONNECTED &&
        !data->HasOutputPending()) {
        // The peer reads to the end of what was sent, then sees the close.
        kvplat::SocketShutdown(data->m_Socket, 1);
        data->m_CloseLater = CLOSE_LATER_WRITE_SHUT;
        if (data->m_PeerShut) {
            // Its close has come already.
            m_Queue.Post(MakeTcpMessage(TCP_MSG_CLOSED_LATER, data->m_Socket));
            data->Close();
            return true;
        }
    }
    boundIn = TCP_CLOSE_LATER_BOUND_MS - spent;
    return false;
}

void CKvTcpProvider::ServeReadyConnections(int ready) {
    KV_ASSERT(OnIoThreadOrIdle(), "connections are served on the I/O thread");
    constexpr short READ_READY =
        kvplat::POLL_IN | kvplat::POLL_ERR | kvplat::POLL_HUP | kvplat::POLL_NVAL;
    constexpr short WRITE_READY =
        kvplat::POLL_OUT | kvplat::POLL_ERR | kvplat::POLL_HUP | kvplat::POLL_NVAL;

    // Records leave the table only while messages are carried out, so every socket the wait
    // reported still has its record.
    CKvAutoLock lock(m_Table.Lock());
    m_Serving.swap(m_Waiting);
    for (int i = 0; i < ready; ++i) {
        const kvplat::PollEntry& entry = m_ReadySet.Ready(i);
        if (entry.fd == m_Queue.WakeFd()) {
            m_Queue.DrainWake();
            continue;
        }
        CKvSocketData* data = m_Table.Find(entry.fd);
        if (data == nullptr) {
            continue;
        }
        const short watched = data->m_WatchedEvents;
        ServeConnection(data, (watched & kvplat::POLL_IN) && (entry.revents & READ_READY),
                        (watched & kvplat::POLL_OUT) && (entry.revents & WRITE_READY));
    }
    // Whole frames a pass left in receive spaces are cut now, without a read.
    for (int id : m_Serving) {
        CKvSocketData* data = m_Table.Find(id);
        if (data != nullptr && data->m_ServedPass != m_Pass) {
            ServeConnection(data, false, false);
        }
    }
    m_Serving.clear();
}

void CKvTcpProvider::ServeConnection(CKvSocketData* data, bool readable, bool writable) {
    data->m_ServedPass = m_Pass;
    MarkChanged(data);
    const int id = data->m_Socket;
    if ((readable || data->HasWaitingFrames()) && data->m_State == SOCKETDATA_CONNECTED &&
        !data->m_Disconnected && !data->m_PeerShut) {
        const int alive = data->ReceiveReady(readable, TCP_FRAMES_PER_EVENT, TCP_BYTES_PER_EVENT);
        {
            // Frames completed before a failure are posted ahead of the connection's end, all
            // of the pass's frames in one hold of each lock, in the documented order.
            CKvAutoLock recvLock(data->m_RecvLock);
            if (data->m_CloseLater != CLOSE_LATER_NONE) {
                // Closed by the application: nobody is told of them.
                for (CKvBuffer* frame : data->m_RecvList) {
                    frame->Release();
                }
                data->m_RecvList.clear();
            }
            m_Queue.PostFrames(id, data->m_RecvList);
        }
        if (alive == 0 && data->m_CloseLater == CLOSE_LATER_DRAINING &&
            data->m_EndReason == KvError::Closed && data->HasOutputPending()) {
            // The peer has only shut its side and may still read: what was accepted goes first.
            data->m_PeerShut = true;
        } else if (alive == 0) {
            FailConnection(data);
        } else if (data->HasWaitingFrames()) {
            m_Waiting.push_back(id);
        }
    }
    if (!writable) {
        return;
    }
    if (data->m_State == SOCKETDATA_CONNECTING) {
        // A finished connect shows as writable whether it worked or not; the verdict is in
        // SO_ERROR.
        const int pending = kvplat::SocketPendingError(id);
        if (pending != 0) {
            data->m_EndReason = pending > 0 ? KvErrorFromSystem(pending) : KvError::System;
            if (!ConnectNextAddress(data)) {
                FailConnection(data);
            }
            return;
        }
        if (data->m_CloseLater == CLOSE_LATER_NONE) {
            m_Queue.Post(MakeTcpMessage(TCP_MSG_CONNECTED, id));
        }
        data->OnConnect();
    }
    if (data->m_State == SOCKETDATA_CONNECTED && data->OnSend() == 0) {
        StopWriting(data);
    }
}

void CKvTcpProvider::WriteQueued(CKvSocketData* data) {
    if (data->m_State == SOCKETDATA_CONNECTED && data->DoSend() == 0) {
        StopWriting(data);
    }
}

void CKvTcpProvider::StopWriting(CKvSocketData* data) {
    if (data->m_CloseLater != CLOSE_LATER_NONE) {
        // Nothing it still sends would be reported: the connection can go now.
        FailConnection(data);
        return;
    }
    // The peer may have sent more before its end than has been read (a reset keeps those bytes
    // readable), so reading goes on; the connection ends when it reaches the end.
    data->m_WriteFailed = 1;
    data->ClearSendList();
    // Shutting the read side too makes reading end once the bytes already there are taken,
    // also when the peer never closes. Fails harmlessly on a socket the reset has closed.
    kvplat::SocketShutdown(data->m_Socket, 2);
    MarkChanged(data);
}

// The next address takes the connection's socket number, so its id stays; the closed socket
// left the readiness set, so it is watched afresh.
bool CKvTcpProvider::ConnectNextAddress(CKvSocketData* data) {
    if (data->m_Closed || data->m_Disconnected || data->m_CloseLater != CLOSE_LATER_NONE) {
        return false;
    }
    std::vector<kvplat::Address>& addresses = data->m_ConnectAddresses;
    while (addresses.size() > 1) {
        const std::string failed = kvplat::AddressText(addresses.front());
        NetLibLog("[%d]connect to %s port %d failed (%s), trying the next address", data->m_Socket,
                  failed.c_str(), static_cast<int>(addresses.front().port),
                  NetLibErrorText(data->m_EndReason));
        addresses.erase(addresses.begin());
        if (kvplat::SocketReconnect(data->m_Socket, addresses.front()) == 0) {
            data->m_WatchedEvents = 0;
            data->m_EndReason = KvError::None;
            MarkChanged(data);
            return true;
        }
        data->m_EndReason = KvErrorFromSystem(kvplat::LastError());
    }
    return false;
}

void CKvTcpProvider::FailConnection(CKvSocketData* data) {
    if (data->m_CloseLater != CLOSE_LATER_NONE) {
        // A connection closed by DisconnectLater leaves without an event.
        m_Queue.Post(MakeTcpMessage(TCP_MSG_CLOSED_LATER, data->m_Socket));
    } else if (!data->m_Disconnected) {
        TcpMessage closed = MakeTcpMessage(TCP_MSG_CLOSED, data->m_Socket);
        closed.reason = data->m_EndReason != KvError::None ? data->m_EndReason : KvError::System;
        m_Queue.Post(closed);
    }
    data->Close();
    MarkChanged(data);
}

void CKvTcpProvider::EndOverdueConnect(CKvSocketData* data, uint32_t tick, bool due, bool& limited,
                                       int64_t& left) {
    limited = data->m_State == SOCKETDATA_CONNECTING && !data->m_Closed && !data->m_Disconnected &&
              data->m_ConnectLimitMs > 0;
    if (!limited) {
        return;
    }
    left = data->m_ConnectLimitMs - static_cast<int64_t>(tick - data->m_ConnectSince);
    // Only a deadline taken from the heap ends it, as for the inactivity time-out.
    if (!due || left > 0) {
        return;
    }
    limited = false;
    // A connect that finished while the I/O thread was busy (in a long callback) is not late:
    // the wait about to come reports it, established or failed.
    if (kvplat::SocketWaitWritable(data->m_Socket, 0) != 0) {
        return;
    }
    NetLibLog("[%d]connect timed out after %d ms", data->m_Socket, data->m_ConnectLimitMs);
    data->m_EndReason = KvError::TimedOut;
    FailConnection(data);
}

// ---- connection table ------------------------------------------------------------------------

void CKvTcpProvider::MarkChanged(CKvSocketData* data) {
    if (!data->m_Changed) {
        data->m_Changed = true;
        m_Changed.push_back(data->m_Socket);
    }
}

void CKvTcpProvider::PutIntoTable(int id, CKvSocketData* data, bool admitted) {
    if (data == nullptr) {
        return;
    }
    m_Table.Put(id, data, admitted);
    MarkChanged(data);
}

void CKvTcpProvider::RemoveFromTable(int id) {
    m_Table.Remove(id);
    m_Deadlines.Remove(id);
}

// ---- connects --------------------------------------------------------------------------------

int CKvTcpProvider::Connect(const char* host, int port, int& id, int block) {
    if (host == nullptr) {
        return KvFail(KvError::BadAddress, 0);
    }
    const int limitMs = ConnectTimeout();
    const TcpConnection connection = KvTcpConnect(host, port, block, limitMs);
    CKvSocketData* data = connection.data;
    if (connection.result == TcpConnectResult::Failed || data == nullptr) {
        return 0;
    }
    data->m_Provider = this;
    // The connect has just been started, its host name resolved.
    data->m_ConnectSince = kvplat::TickCount();
    data->m_ConnectLimitMs = limitMs;
    id = data->m_Socket;
    switch (connection.result) {
        case TcpConnectResult::Proxied: {
            // Posted under the table lock: the I/O thread reads the connection only under it,
            // so a frame the proxy passed on right behind its grant is queued after this.
            CKvAutoLock lock(m_Table.Lock());
            PutIntoTable(id, data);
            m_Queue.Post(MakeTcpMessage(TCP_MSG_CONNECTED, id));
            break;
        }
        case TcpConnectResult::Established: {
            CKvAutoLock lock(m_Table.Lock());
            PutIntoTable(id, data);
        }
            m_Queue.Wake();  // the I/O thread's wait does not cover the new socket yet
            break;
        default: {
            CKvAutoLock lock(m_Table.Lock());
            m_ConnectsQueued.insert(id);
            m_Queue.Post(MakeTcpMessage(TCP_MSG_ADD, id, data));
            break;
        }
    }
    return 1;
}

int CKvTcpProvider::Disconnect(int id, int /*reason*/) {
    // Under the table lock the I/O thread is not reading the connection, and will not once
    // the mark is set: every frame read for it is posted before the removal below, and frames
    // posted after it are a later connection's.
    CKvAutoLock lock(m_Table.Lock());
    if (CKvSocketData* data = m_Table.Find(id)) {
        data->m_Disconnected = 1;
        MarkChanged(data);
    }
    // Frames already queued are dropped at delivery until the removal is carried out.
    m_Queue.PostCutOff(id, TCP_MSG_REMOVE);
    return 1;
}

// ---- sending ---------------------------------------------------------------------------------

int CKvTcpProvider::SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel) {
    if (buffer == nullptr) {
        return -1;
    }
    CKvAutoLock lock(m_Table.Lock());
    if (id >= 0) {
        CKvSocketData* data = m_Table.Find(id);
        if (data == nullptr) {
            NetLibLog("Send id %d error", id);
            return KvFail(KvError::UnknownId, -1);
        }
        return SendToSocketData(data, buffer, reserved, channel);
    }

    // Every connected connection gets its own copy under its own limits; the caller's buffer
    // is taken over whatever they decide.
    const KvBufferRef taken(buffer);
    for (const auto& entry : m_Table) {
        CKvSocketData* data = entry.second;
        if (data->m_Closed || data->m_WriteFailed || data->m_State != SOCKETDATA_CONNECTED) {
            continue;
        }
        KvBufferRef copy(buffer->Clone());
        if (copy != nullptr && SendToSocketData(data, copy.get(), reserved, channel) == 0) {
            copy.release();  // the connection's queue holds it now
        }
    }
    return 0;
}

int CKvTcpProvider::SendToSocketData(CKvSocketData* data, CKvBuffer* buffer, int /*reserved*/,
                                     int /*channel*/) {
    if (data->m_Closed || data->m_CloseLater != CLOSE_LATER_NONE || data->m_WriteFailed) {
        return KvFail(KvError::Closing, -1);
    }
    if (m_Queue.OnIoThread()) {
        // A callback's frames are written when the pass's callbacks are done: the frames of
        // many callbacks then leave in one gathering write.
        const int result = data->SendBuffer(buffer);
        if (result != 0) {
            NetLibSetLastError(data->RefusalOf(buffer));  // a refused buffer is still the caller's
        }
        if (result == 0 && !data->m_Unflushed) {
            data->m_Unflushed = true;
            m_Unflushed.push_back(data->m_Socket);
        }
        return result;
    }
    const bool wasPending = data->HasOutputPending();
    const int result = data->SendBuffer(buffer);
    if (result != 0) {
        NetLibSetLastError(data->RefusalOf(buffer));
    }
    // The caller's thread writes what the socket takes now. A frame taken here and lost to a
    // failed write keeps its result 0, as one lost with a connection's end does.
    WriteQueued(data);
    // What is left needs the I/O thread to watch for writability, which its current wait may
    // not include; after a failed write it stops watching for it.
    if (data->m_WriteFailed || (!wasPending && data->HasOutputPending())) {
        MarkChanged(data);
        m_Queue.Wake();
    }
    return result;
}

// ---- queries ---------------------------------------------------------------------------------

int CKvTcpProvider::GetPeerIp(int id, std::string& ip, unsigned int& port) {
    return QueryAddress(id, &CKvSocket::GetPeerName, ip, port);
}

int CKvTcpProvider::GetLocalIp(int id, std::string& ip, unsigned int& port) {
    return QueryAddress(id, &CKvSocket::GetSockName, ip, port);
}

int CKvTcpProvider::QueryAddress(int id, AddressQuery query, std::string& ip, unsigned int& port) {
    CKvAutoLock lock(m_Table.Lock());
    CKvSocketData* data = m_Table.Find(id);
    if (data == nullptr) {
        NetLibLog("Send id %d error", id);
        return -1;
    }
    CKvSocket socket(data->m_Socket);
    int result = (socket.*query)(ip, &port);
    socket.Detach();
    return result;
}

int CKvTcpProvider::SetNetOption(int id, CKvNetOption& option) {
    {
        CKvAutoLock lock(m_Table.Lock());
        CKvSocketData* data = m_Table.Find(id);
        if (data == nullptr) {
            return 0;
        }
        data->m_NetOption = option;
        MarkChanged(data);
    }
    // A new time-out or allowance may end the I/O thread's wait sooner than planned.
    m_Queue.Wake();
    return 1;
}

int CKvTcpProvider::SetNetOption(CKvNetOption& /*option*/) {
    return 1;
}

int CKvTcpProvider::GetNetOption(int id, CKvNetOption& option) {
    CKvAutoLock lock(m_Table.Lock());
    CKvSocketData* data = m_Table.Find(id);
    if (data == nullptr) {
        return 0;
    }
    option = data->m_NetOption;
    return 1;
}

int CKvTcpProvider::GetNetOption(CKvNetOption& /*option*/) {
    return 1;
}

int CKvTcpProvider::GetNetStat(int id, CKvNetStat& stat) {
    CKvAutoLock lock(m_Table.Lock());
    CKvSocketData* data = m_Table.Find(id);
    if (data == nullptr) {
        return 0;
    }
    data->UpdateStat();
    stat = data->m_NetStat;
    return 1;
}

int CKvTcpProvider::GetNetStat(CKvNetStat& /*stat*/) {
    return 1;
}

int CKvTcpProvider::GetBufferRate(int /*id*/, int /*which*/, int& /*value*/) {
    return 0;
}

int CKvTcpProvider::GetNetQuality(int id, CKvNetQuality& quality) {
    CKvAutoLock lock(m_Table.Lock());
    CKvSocketData* data = m_Table.Find(id);
    kvplat::TcpLinkInfo info;
    if (data == nullptr || kvplat::SocketTcpLinkInfo(data->m_Socket, info) != 0) {
        return 0;
    }
    quality.m_RoundTripUs = info.roundTripUs;
    quality.m_RoundTripVarUs = info.roundTripVarUs;
    // The kernel keeps no loss rate; the share of segments sent again stands for it.
    quality.m_LossPer65536 = info.segmentsOut == 0 ? 0
                                                   : static_cast<int64_t>(info.totalRetransmits) *
                                                         65536 / info.segmentsOut;
    quality.m_Retransmits = info.totalRetransmits;
    return 1;
}

int CKvTcpProvider::DisconnectLater(int id) {
    {
        CKvAutoLock lock(m_Table.Lock());
        CKvSocketData* data = m_Table.Find(id);
        if (data == nullptr && m_ConnectsQueued.count(id) != 0) {
            // A connect not in the table yet has nothing queued to drain: it goes as
            // Disconnect takes it, raising nothing.
            m_Queue.PostCutOff(id, TCP_MSG_REMOVE);
            return 1;
        }
        if (data != nullptr && data->m_Closed && data->m_CloseLater == CLOSE_LATER_NONE &&
            !data->m_Disconnected) {
            // Its end is already queued: nothing is left to drain, but the cut-off still holds,
            // so neither its frames nor its end are reported.
            data->m_Disconnected = 1;
            MarkChanged(data);
            m_Queue.PostCutOff(id, TCP_MSG_REMOVE);
            return KvFail(KvError::Closing, 0);
        }
        if (data == nullptr || data->m_Closed || data->m_CloseLater != CLOSE_LATER_NONE) {
            return KvFail(data == nullptr ? KvError::UnknownId : KvError::Closing, 0);
        }
        data->m_CloseLater = CLOSE_LATER_DRAINING;
        data->m_CloseLaterSince = kvplat::TickCount();
        MarkChanged(data);
        // The same cut-off as Disconnect's: frames already queued for it are not reported.
        m_Queue.PostCutOff(id, TCP_MSG_CLOSING_LATER);
    }
    m_Queue.Wake();
    return 1;
}
