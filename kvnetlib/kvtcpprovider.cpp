#include "kvtcpprovider.h"

#include <climits>
#include <cstdio>

#include "kvassert.h"
#include "kvbuffer.h"
#include "kvlog.h"
#include "kvsocketdata.h"
#include "socksclient.h"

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

TcpMessage MakeMessage(int type, int id, CKvSocketData* data = nullptr,
                       CKvBuffer* buffer = nullptr) {
    TcpMessage message;
    message.type = type;
    message.id = id;
    message.data = data;
    message.buffer = buffer;
    return message;
}

}  // namespace

CKvTcpProvider::CKvTcpProvider()
    : m_Admitted(0),
      m_DisconnectingCount(0),
      m_StopAccept(0),
      m_StopSelect(0),
      m_Listen(0),
      m_Started(0),
      m_MaxConnections(MAX_TCP_CONNECTIONS),
      m_Wakeup(kvplat::WakeupOpen()),
      m_SelectThreadId(std::thread::id()),
      m_ReadySet(kvplat::ReadySetOpen()) {
    if (m_ReadySet >= 0 && m_Wakeup >= 0) {
        kvplat::ReadySetAdd(m_ReadySet, m_Wakeup, kvplat::POLL_IN);
    }
}

CKvTcpProvider::~CKvTcpProvider() {
    Stop();
    kvplat::ReadySetClose(m_ReadySet);
    if (m_Wakeup >= 0) {
        kvplat::WakeupClose(m_Wakeup);
    }
}

// ---- start and stop --------------------------------------------------------------------------

int CKvTcpProvider::Start(int port) {
    return StartListening(port != 0, 0, port);
}

int CKvTcpProvider::StartAt(const char* ip, int port) {
    if (ip == nullptr || port < 0 || port > 65535) {
        return 0;
    }
    const uint32_t address = kvplat::InetAddr(ip);
    if (address == kvplat::KVP_INADDR_NONE) {
        return 0;
    }
    return StartListening(true, address, port);
}

int CKvTcpProvider::GetListenPort() {
    kvplat::Address address;
    if (!m_Started || !m_Listen ||
        kvplat::SocketLocalAddress(m_ListenSocket.GetSocket(), address) != 0) {
        return 0;
    }
    return address.port;
}

int CKvTcpProvider::SetMaxConnections(int count) {
    if (m_Started || count < 1 || count > TCP_MAX_CONNECTIONS_LIMIT) {
        return 0;
    }
    m_MaxConnections = count;
    return 1;
}

int CKvTcpProvider::StartListening(bool listen, uint32_t ip, int port) {
    if (m_Started) {
        return 0;
    }
    if (m_Wakeup < 0 || m_ReadySet < 0) {
        return 0;  // the I/O thread could neither wait nor be woken
    }
    m_StopAccept = 0;
    m_StopSelect = 0;
    m_Listen = listen ? 1 : 0;

    if (m_Listen) {
        if (!m_ListenSocket.OpenSocket()) {
            m_Listen = 0;
            return 0;
        }
        // Lets a restarted server bind while connections of its previous run are in TIME_WAIT;
        // a port with a live listener is still refused.
        m_ListenSocket.SetReuseAddr(1);
        kvplat::Address address;
        address.ip = ip;
        address.port = static_cast<uint16_t>(port);
        // The backlog covers a burst as large as the table (the kernel caps it).
        const int backlog =
            m_MaxConnections > TCP_LISTEN_BACKLOG ? m_MaxConnections : TCP_LISTEN_BACKLOG;
        if (kvplat::SocketBind(m_ListenSocket.GetSocket(), address) != 0 ||
            !m_ListenSocket.Listen(backlog)) {
            m_ListenSocket.CloseSocket();
            m_Listen = 0;
            return 0;
        }
        m_AcceptThread.SetListener(this);
        m_AcceptThread.Start(0);
    }
    m_SelectThread.SetListener(this);
    m_SelectThread.Start(1);
    m_Started = 1;
    return 1;
}

int CKvTcpProvider::Stop() {
    // Stop waits for the I/O thread, so on that thread (in a callback) it would wait for ever.
    KV_ASSERT(!OnSelectThread(), "Stop not from the I/O thread");
    if (OnSelectThread()) {
        NetLibLog("stop from a callback refused");
        return 0;
    }
    if (m_Listen) {
        m_StopAccept = 1;
        // Closing alone does not end a blocked accept here; shutting the socket down does.
        // It is closed only once the accept thread has left it.
        m_ListenSocket.ShutdownSocket(2);
        m_AcceptThread.Wait();
        m_ListenSocket.CloseSocket();
        m_Listen = 0;
    }
    m_StopSelect = 1;
    WakeSelectThread();
    m_SelectThread.Wait();

    {
        CKvAutoLock lock(m_SocketMapLock);
        for (auto& entry : m_SocketMap) {
            DeleteRecord(entry.second);
        }
        m_SocketMap.clear();
    }
    // The queue is emptied under m_MessageLock but its records are deleted outside it: deleting
    // a record takes its receive and send locks, which come before m_MessageLock.
    std::deque<TcpMessage> pending;
    {
        CKvAutoLock lock(m_MessageLock);
        pending.swap(m_MessageList);
        m_Disconnecting.clear();
        m_DisconnectingCount = 0;
    }
    for (const TcpMessage& message : pending) {
        if (message.type == TCP_MSG_RECEIVED && message.buffer != nullptr) {
            message.buffer->Release();
        } else if (message.type == TCP_MSG_ADD || message.type == TCP_MSG_ACCEPTED) {
            DeleteRecord(message.data);
        }
    }
    m_Admitted = 0;
    if (m_Wakeup >= 0) {
        kvplat::WakeupDrain(m_Wakeup);
    }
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
        SelectLoop();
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
        if (AcceptConnection() == 1) {
            continue;
        }
        if (m_StopAccept) {
            break;
        }
        int code = kvplat::LastError();
        if (code == 0) {
            continue;  // refused and logged by AcceptConnection
        }
        NetLibLogSocketError("accept fail");
        if (!kvplat::IsAcceptRetryable(code)) {
            kvplat::SleepMs(ACCEPT_ERROR_PAUSE_MS);
        }
    }
    return 1;
}

int CKvTcpProvider::AcceptConnection() {
    SOCKET s = m_ListenSocket.Accept();
    if (s == INVALID_SOCKET) {
        return 0;
    }
    // Refusals clear the error so that the loop tells them from a failed accept.
    if (m_Admitted.load() >= m_MaxConnections) {
        kvplat::SocketClose(s);
        NetLibLog("connect count limit to %d", m_MaxConnections);
        kvplat::SetLastError(0);
        return 0;
    }
    kvplat::SocketSetBlocking(s, false);
    CKvSocketData* data = new CKvSocketData;
    if (data == nullptr) {
        kvplat::SocketClose(s);
        kvplat::SetLastError(0);
        return 0;
    }
    data->Init();
    data->m_Provider = this;
    data->m_Socket = s;
    data->m_State = SOCKETDATA_CONNECTED;
    // Counted before it is posted, so the I/O thread's hand-over into the table never comes
    // first.
    m_Admitted.fetch_add(1);
    PostTcpMessage(MakeMessage(TCP_MSG_ACCEPTED, s, data));
    return 1;
}

// ---- I/O thread ------------------------------------------------------------------------------

int CKvTcpProvider::SelectLoop() {
    m_SelectThreadId = std::this_thread::get_id();
    while (!m_StopSelect) {
        if (SelectOnce(-1) == -1) {
            break;
        }
    }
    m_SelectThreadId = std::thread::id();
    return 1;
}

int CKvTcpProvider::SelectOnce(int maxWaitMs) {
    CarryOutMessages();
    const int wait = WatchConnections(maxWaitMs);
    const int ready =
        kvplat::ReadySetWait(m_ReadySet, m_Ready.data(), static_cast<int>(m_Ready.size()), wait);
    if (ready < 0) {
        NetLibLog("select error");
        return -1;
    }
    if (ready > 0) {
        ServeReadyConnections(ready);
    }
    return ready;
}

void CKvTcpProvider::CarryOutMessages() {
    // The whole queue is taken in one go; callbacks may post more, which the loop picks up in
    // the same pass, in order.
    for (;;) {
        {
            CKvAutoLock lock(m_MessageLock);
            if (m_MessageList.empty()) {
                return;
            }
            m_Carrying.swap(m_MessageList);
        }
        for (const TcpMessage& message : m_Carrying) {
            CarryOut(message);
        }
        m_Carrying.clear();
    }
}

void CKvTcpProvider::CarryOut(const TcpMessage& message) {
    switch (message.type) {
        case TCP_MSG_ADD: {
            CKvAutoLock lock(m_SocketMapLock);
            PutIntoTable(message.id, message.data);
            break;
        }
        case TCP_MSG_REMOVE: {
            {
                CKvAutoLock lock(m_SocketMapLock);
                RemoveFromTable(message.id);
            }
            ForgetDisconnect(message.id);
            break;
        }
        case TCP_MSG_ACCEPTED:
            if (message.data == nullptr) {
                break;
            }
            message.data->OnConnect();
            {
                CKvAutoLock lock(m_SocketMapLock);
                PutIntoTable(message.id, message.data, true);
            }
            NotifyConnected(message.id, 0);
            break;
        case TCP_MSG_CONNECTED:
            NotifyConnected(message.id, 0);
            break;
        case TCP_MSG_CLOSED: {
            CKvAutoLock lock(m_SocketMapLock);
            RemoveFromTable(message.id);
        }
            if (!IsDisconnecting(message.id)) {
                NotifyDisconnect(message.id, 0);
            }
            break;
        case TCP_MSG_RECEIVED:
            if (message.buffer == nullptr) {
                break;
            }
            if (!IsDisconnecting(message.id)) {
                NotifyRecvice(message.id,
                              reinterpret_cast<unsigned char*>(message.buffer->GetData()),
                              message.buffer->GetLength(), 0);
            }
            message.buffer->Release();
            break;
        default:
            break;
    }
}

int CKvTcpProvider::WatchConnections(int maxWaitMs) {
    int64_t wait = maxWaitMs;
    const uint32_t now = kvplat::TickCount();
    {
        CKvAutoLock lock(m_SocketMapLock);
        for (auto& entry : m_SocketMap) {
            CKvSocketData* data = entry.second;
            if (data == nullptr) {
                continue;
            }
            if (data->m_CloseLater != CLOSE_LATER_NONE && !data->m_Closed &&
                ProgressCloseLater(data, now, wait)) {
                continue;
            }
            // A disconnected connection is neither read nor timed out: it is only waiting for
            // its removal, and its end is not reported.
            const bool serving = data->m_State == SOCKETDATA_CONNECTED && !data->m_Disconnected;
            if (serving && data->m_CloseLater == CLOSE_LATER_NONE && data->IsOnline() == 0) {
                PostTcpMessage(MakeMessage(TCP_MSG_CLOSED, data->m_Socket));
                NetLibLog("[%d]connect is offline\n", data->m_Socket);
                data->Close();
                Watch(data, 0);
                continue;
            }
            if (data->m_Closed) {
                Watch(data, 0);
                continue;
            }
            if (data->m_Socket == INVALID_SOCKET) {
                NetLibLog("socketdata error");
                continue;
            }
            short events = 0;
            if (serving) {
                // A connection whose receive allowance is spent is not watched for reading
                // until the allowance has grown again.
                int64_t recvWait = data->MillisecondsUntilRecvAllowed(now);
                if (recvWait == 0) {
                    events |= kvplat::POLL_IN;
                } else {
                    wait = Earliest(wait, recvWait);
                }
                wait = Earliest(wait, data->MillisecondsUntilOffline(now));
            }
            if (data->HasOutputPending()) {
                events |= kvplat::POLL_OUT;
            }
            Watch(data, events);
        }
        if (m_Ready.size() < m_SocketMap.size() + 1) {
            m_Ready.resize(m_SocketMap.size() + 1);
        }
    }
    {
        // Messages the I/O thread posted itself (offline connections) wake nobody.
        CKvAutoLock lock(m_MessageLock);
        if (!m_MessageList.empty()) {
            wait = 0;
        }
    }
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

void CKvTcpProvider::Watch(CKvSocketData* data, short events) {
    if (events == data->m_WatchedEvents) {
        return;
    }
    // A socket with nothing to wait for leaves the set: errors and hang-ups are reported for
    // every member and would end each wait at once.
    int result;
    if (events == 0) {
        result = kvplat::ReadySetRemove(m_ReadySet, data->m_Socket);
    } else if (data->m_WatchedEvents == 0) {
        result = kvplat::ReadySetAdd(m_ReadySet, data->m_Socket, events);
        if (result != 0) {
            result = kvplat::ReadySetModify(m_ReadySet, data->m_Socket, events);
        }
    } else {
        result = kvplat::ReadySetModify(m_ReadySet, data->m_Socket, events);
    }
    data->m_WatchedEvents = result == 0 ? events : 0;
}

void CKvTcpProvider::ServeReadyConnections(int ready) {
    constexpr short READ_READY =
        kvplat::POLL_IN | kvplat::POLL_ERR | kvplat::POLL_HUP | kvplat::POLL_NVAL;
    constexpr short WRITE_READY =
        kvplat::POLL_OUT | kvplat::POLL_ERR | kvplat::POLL_HUP | kvplat::POLL_NVAL;

    // Records leave the table only while messages are carried out, so every socket the wait
    // reported still has its record.
    CKvAutoLock lock(m_SocketMapLock);
    for (int i = 0; i < ready; ++i) {
        const kvplat::PollEntry& entry = m_Ready[i];
        if (entry.fd == m_Wakeup) {
            kvplat::WakeupDrain(m_Wakeup);
            continue;
        }
        auto it = m_SocketMap.find(entry.fd);
        if (it == m_SocketMap.end() || it->second == nullptr) {
            continue;
        }
        CKvSocketData* data = it->second;
        const short watched = data->m_WatchedEvents;
        const bool readable = (watched & kvplat::POLL_IN) && (entry.revents & READ_READY);
        const bool writable = (watched & kvplat::POLL_OUT) && (entry.revents & WRITE_READY);

        if (readable && data->m_State == SOCKETDATA_CONNECTED && !data->m_Disconnected) {
            // Frames completed before a failure are posted ahead of the connection's end.
            const int alive = ReceiveFrames(data);
            PostReceivedFrames(data);
            if (alive == 0) {
                FailConnection(data);
            }
        }
        if (writable) {
            if (data->m_State == SOCKETDATA_CONNECTING) {
                // A finished connect shows as writable whether it worked or not; the verdict
                // is in SO_ERROR.
                if (kvplat::SocketPendingError(data->m_Socket) != 0) {
                    FailConnection(data);
                    continue;
                }
                PostTcpMessage(MakeMessage(TCP_MSG_CONNECTED, data->m_Socket));
                data->OnConnect();
            }
            if (data->m_State == SOCKETDATA_CONNECTED && data->OnSend() == 0) {
                FailConnection(data);
            }
        }
    }
}

int CKvTcpProvider::ReceiveFrames(CKvSocketData* data) {
    // A readable socket often holds several frames. The record finishes at most one per call,
    // so call it again while each call completes one: a wait per frame would cost far more.
    const int64_t bytesBefore = data->m_NetStat.m_RecvBytes;
    for (int i = 0; i < TCP_FRAMES_PER_EVENT; ++i) {
        const int64_t framesBefore = data->m_NetStat.m_RecvPackets;
        if (data->OnRecive() == 0) {
            return 0;
        }
        if (data->m_NetStat.m_RecvPackets == framesBefore) {
            break;  // the rest of a frame has not arrived yet
        }
        if (data->m_NetStat.m_RecvBytes - bytesBefore >= TCP_BYTES_PER_EVENT) {
            break;
        }
    }
    return 1;
}

void CKvTcpProvider::FailConnection(CKvSocketData* data) {
    if (!data->m_Disconnected) {
        // A connection closed by DisconnectLater leaves without an event.
        const int type = data->m_CloseLater != CLOSE_LATER_NONE ? TCP_MSG_REMOVE : TCP_MSG_CLOSED;
        PostTcpMessage(MakeMessage(type, data->m_Socket));
    }
    data->Close();
}

bool CKvTcpProvider::ProgressCloseLater(CKvSocketData* data, uint32_t now, int64_t& wait) {
    const uint32_t spent = now - data->m_CloseLaterSince;
    if (spent >= TCP_CLOSE_LATER_BOUND_MS) {
        PostTcpMessage(MakeMessage(TCP_MSG_REMOVE, data->m_Socket));
        data->Close();
        Watch(data, 0);
        return true;
    }
    if (data->m_CloseLater == CLOSE_LATER_DRAINING && data->m_State == SOCKETDATA_CONNECTED &&
        !data->HasOutputPending()) {
        // The peer reads to the end of what was sent, then sees the close.
        kvplat::SocketShutdown(data->m_Socket, 1);
        data->m_CloseLater = CLOSE_LATER_WRITE_SHUT;
    }
    wait = Earliest(wait, TCP_CLOSE_LATER_BOUND_MS - spent);
    return false;
}

bool CKvTcpProvider::IsDisconnecting(int id) {
    if (m_DisconnectingCount.load() == 0) {
        return false;
    }
    CKvAutoLock lock(m_MessageLock);
    return m_Disconnecting.count(id) != 0;
}

void CKvTcpProvider::ForgetDisconnect(int id) {
    CKvAutoLock lock(m_MessageLock);
    auto it = m_Disconnecting.find(id);
    if (it == m_Disconnecting.end()) {
        return;
    }
    if (--it->second == 0) {
        m_Disconnecting.erase(it);
        m_DisconnectingCount = m_Disconnecting.size();
    }
}

void CKvTcpProvider::PostReceivedFrames(CKvSocketData* data) {
    // The I/O thread only, so no wake-up. All of a pass's frames move under one hold of each
    // lock, taken in the documented order: the record's receive lock, then the message lock.
    CKvAutoLock recvLock(data->m_RecvLock);
    if (data->m_RecvList.empty()) {
        return;
    }
    if (data->m_CloseLater != CLOSE_LATER_NONE) {
        // Closed by the application: nobody is told of them.
        for (CKvBuffer* frame : data->m_RecvList) {
            frame->Release();
        }
        data->m_RecvList.clear();
        return;
    }
    {
        CKvAutoLock lock(m_MessageLock);
        for (CKvBuffer* frame : data->m_RecvList) {
            m_MessageList.push_back(MakeMessage(TCP_MSG_RECEIVED, data->m_Socket, nullptr, frame));
        }
    }
    data->m_RecvList.clear();  // the messages own the references now
}

void CKvTcpProvider::PostTcpMessage(const TcpMessage& message) {
    {
        CKvAutoLock lock(m_MessageLock);
        m_MessageList.push_back(message);
    }
    if (!OnSelectThread()) {
        WakeSelectThread();
    }
}

bool CKvTcpProvider::OnSelectThread() const {
    return m_SelectThreadId.load() == std::this_thread::get_id();
}

void CKvTcpProvider::WakeSelectThread() {
    if (m_Wakeup >= 0) {
        kvplat::WakeupSignal(m_Wakeup);
    }
}

// ---- connection table ------------------------------------------------------------------------

void CKvTcpProvider::PutIntoTable(int id, CKvSocketData* data, bool admitted) {
    if (data == nullptr) {
        return;
    }
    const size_t sizeBefore = m_SocketMap.size();
    CKvSocketData*& slot = m_SocketMap[id];
    // A record still under this id cannot own the descriptor any more (the new connection
    // does), so it is deleted without closing it.
    if (slot != nullptr && slot != data) {
        slot->m_Socket = INVALID_SOCKET;
        DeleteRecord(slot);
    }
    slot = data;
    // One change, so the accept thread never sees the record counted twice.
    const int added = m_SocketMap.size() > sizeBefore ? 1 : 0;
    m_Admitted.fetch_add(added - (admitted ? 1 : 0));
}

void CKvTcpProvider::RemoveFromTable(int id) {
    auto it = m_SocketMap.find(id);
    if (it == m_SocketMap.end() || it->second == nullptr) {
        return;
    }
    CKvSocketData* data = it->second;
    m_SocketMap.erase(it);
    m_Admitted.fetch_sub(1);
    DeleteRecord(data);
}

void CKvTcpProvider::DeleteRecord(CKvSocketData* data) {
    if (data == nullptr) {
        return;
    }
    if (data->m_WatchedEvents != 0 && data->m_Socket != INVALID_SOCKET) {
        kvplat::ReadySetRemove(m_ReadySet, data->m_Socket);
    }
    if (data->m_Socket != INVALID_SOCKET) {
        kvplat::SocketClose(data->m_Socket);
    }
    delete data;
}

// ---- connects --------------------------------------------------------------------------------

int CKvTcpProvider::Connect(char* host, int port, int& id, int block) {
    if (host == nullptr) {
        return 0;
    }
    const std::string ini = GetModulePath() + "/Zevero.ini";
    const std::string proxyHost = kvplat::IniReadString(ini, "proxy", "ip", "");
    const int proxyPort = kvplat::IniReadInt(ini, "proxy", "port", TCP_DEFAULT_PROXY_PORT);
    if (!proxyHost.empty() && port == TCP_PROXY_DEST_PORT) {
        return ConnectThroughProxy(proxyHost, proxyPort, host, port, id);
    }
    return ConnectDirect(host, port, id, block);
}

int CKvTcpProvider::ConnectThroughProxy(const std::string& proxyHost, int proxyPort,
                                        const char* host, int port, int& id) {
    SOCKET s;
    {
        CSocksClient socks;
        socks.SetVersion(4);
        socks.SetProxyHost(proxyHost.c_str());
        socks.SetProxyPort(proxyPort);
        socks.SetDestPort(port);
        socks.SetDestHost(host);
        s = socks.Connect();
    }
    if (s == INVALID_SOCKET) {
        return 0;
    }
    CKvSocketData* data = new CKvSocketData;
    if (data == nullptr) {
        kvplat::SocketClose(s);
        return 0;
    }
    // Non-blocking before the I/O thread or a sender can reach it.
    kvplat::SocketSetBlocking(s, false);
    data->Init();
    data->m_Provider = this;
    data->m_Socket = s;
    data->OnConnect();
    id = s;
    {
        CKvAutoLock lock(m_SocketMapLock);
        PutIntoTable(s, data);
    }
    PostTcpMessage(MakeMessage(TCP_MSG_CONNECTED, s));
    return 1;
}

int CKvTcpProvider::ConnectDirect(const char* host, int port, int& id, int block) {
    CKvSocket socket;
    if (!socket.OpenSocket()) {
        return 0;
    }
    socket.SetSocketBlock(block);
    if (!socket.Connect(host, port)) {
        return 0;
    }
    CKvSocketData* data = new CKvSocketData;
    if (data == nullptr) {
        return 0;
    }
    data->Init();
    data->m_Provider = this;
    data->m_Socket = socket.Detach();
    id = data->m_Socket;
    if (block) {
        // The wait for the connect is over; from here on no socket may hold anyone up.
        kvplat::SocketSetBlocking(data->m_Socket, false);
        data->m_State = SOCKETDATA_CONNECTED;
        data->OnConnect();
        {
            CKvAutoLock lock(m_SocketMapLock);
            PutIntoTable(id, data);
        }
        if (!OnSelectThread()) {
            WakeSelectThread();  // the I/O thread's wait does not cover the new socket yet
        }
    } else {
        data->m_State = SOCKETDATA_CONNECTING;
        PostTcpMessage(MakeMessage(TCP_MSG_ADD, id, data));
    }
    return 1;
}

int CKvTcpProvider::Disconnect(int id, int /*reason*/) {
    {
        // Under the table lock the I/O thread is not reading the connection, and will not once
        // the mark is set: every frame read for it is posted before the removal below.
        CKvAutoLock lock(m_SocketMapLock);
        auto it = m_SocketMap.find(id);
        if (it != m_SocketMap.end() && it->second != nullptr) {
            it->second->m_Disconnected = 1;
        }
    }
    {
        // Frames already queued are dropped at delivery until the removal is carried out.
        CKvAutoLock lock(m_MessageLock);
        ++m_Disconnecting[id];
        m_DisconnectingCount = m_Disconnecting.size();
        m_MessageList.push_back(MakeMessage(TCP_MSG_REMOVE, id));
    }
    if (!OnSelectThread()) {
        WakeSelectThread();
    }
    return 1;
}

// ---- sending ---------------------------------------------------------------------------------

int CKvTcpProvider::SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel) {
    if (buffer == nullptr) {
        return -1;
    }
    CKvAutoLock lock(m_SocketMapLock);
    if (id >= 0) {
        auto it = m_SocketMap.find(id);
        if (it == m_SocketMap.end()) {
            std::printf("Send id %d error \n", id);
            return -1;
        }
        if (it->second == nullptr) {
            std::printf("Send id %d error\n", id);
            return -1;
        }
        return SendToSocketData(it->second, buffer, reserved, channel);
    }

    // Every connected connection gets its own copy under its own limits; the caller's buffer
    // is taken over whatever they decide.
    for (auto& entry : m_SocketMap) {
        CKvSocketData* data = entry.second;
        if (data == nullptr) {
            std::printf("Send id %d error\n", id);
            return -1;
        }
        if (data->m_Closed || data->m_State != SOCKETDATA_CONNECTED) {
            continue;
        }
        CKvBuffer* copy = buffer->Clone();
        if (copy == nullptr) {
            continue;
        }
        if (SendToSocketData(data, copy, reserved, channel) == -1) {
            copy->Release();
        }
    }
    buffer->Release();
    return 0;
}

int CKvTcpProvider::SendToSocketData(CKvSocketData* data, CKvBuffer* buffer, int /*reserved*/,
                                     int /*channel*/) {
    if (data->m_Closed || data->m_CloseLater != CLOSE_LATER_NONE) {
        return -1;
    }
    const bool wasPending = data->HasOutputPending();
    int result = data->SendBuffer(buffer);
    // The caller's thread writes what the socket takes now; a failed socket is found by the
    // I/O thread.
    data->DoSend();
    // What is left needs the I/O thread to watch for writability, which its current wait may
    // not include.
    if (!wasPending && !OnSelectThread() && data->HasOutputPending()) {
        WakeSelectThread();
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
    CKvAutoLock lock(m_SocketMapLock);
    auto it = m_SocketMap.find(id);
    if (it == m_SocketMap.end()) {
        std::printf("Send id %d error \n", id);
        return -1;
    }
    if (it->second == nullptr) {
        NetLibLog("id error");
        return 0;
    }
    CKvSocket socket(it->second->m_Socket);
    int result = (socket.*query)(ip, &port);
    socket.Detach();
    return result;
}

int CKvTcpProvider::SetNetOption(int id, CKvNetOption& option) {
    {
        CKvAutoLock lock(m_SocketMapLock);
        auto it = m_SocketMap.find(id);
        if (it == m_SocketMap.end() || it->second == nullptr) {
            return 0;
        }
        it->second->m_NetOption = option;
    }
    // A new time-out or allowance may end the I/O thread's wait sooner than planned.
    if (!OnSelectThread()) {
        WakeSelectThread();
    }
    return 1;
}

int CKvTcpProvider::SetNetOption(CKvNetOption& /*option*/) {
    return 1;
}

int CKvTcpProvider::GetNetOption(int id, CKvNetOption& option) {
    CKvAutoLock lock(m_SocketMapLock);
    auto it = m_SocketMap.find(id);
    if (it == m_SocketMap.end() || it->second == nullptr) {
        return 0;
    }
    option = it->second->m_NetOption;
    return 1;
}

int CKvTcpProvider::GetNetOption(CKvNetOption& /*option*/) {
    return 1;
}

int CKvTcpProvider::GetNetStat(int id, CKvNetStat& stat) {
    CKvAutoLock lock(m_SocketMapLock);
    auto it = m_SocketMap.find(id);
    if (it == m_SocketMap.end() || it->second == nullptr) {
        return 0;
    }
    it->second->UpdateStat();
    stat = it->second->m_NetStat;
    return 1;
}

int CKvTcpProvider::GetNetStat(CKvNetStat& /*stat*/) {
    return 1;
}

int CKvTcpProvider::GetBufferRate(int /*id*/, int /*which*/, int& /*value*/) {
    return 0;
}

int CKvTcpProvider::GetNetQuality(int id, CKvNetQuality& quality) {
    CKvAutoLock lock(m_SocketMapLock);
    auto it = m_SocketMap.find(id);
    kvplat::TcpLinkInfo info;
    if (it == m_SocketMap.end() || it->second == nullptr ||
        kvplat::SocketTcpLinkInfo(it->second->m_Socket, info) != 0) {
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
        CKvAutoLock lock(m_SocketMapLock);
        auto it = m_SocketMap.find(id);
        if (it == m_SocketMap.end() || it->second == nullptr || it->second->m_Closed ||
            it->second->m_CloseLater != CLOSE_LATER_NONE) {
            return 0;
        }
        it->second->m_CloseLater = CLOSE_LATER_DRAINING;
        it->second->m_CloseLaterSince = kvplat::TickCount();
    }
    if (!OnSelectThread()) {
        WakeSelectThread();
    }
    return 1;
}
