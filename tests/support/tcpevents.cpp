/*
 * Records a TCP provider's callbacks and supplies the frames, sockets and process figures its
 * tests need. Each callback goes through Add, which appends to one event list under a mutex and
 * wakes the waiters, and then runs its optional hook outside the lock. The queries filter that
 * list, which is never cleared, so counts are totals over the listener's life. Separate helpers
 * build and take apart frames with a 12-byte head, send them, and feed a ready-made connection to
 * a provider.
 */
#include "support/tcpevents.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <chrono>
#include <cstring>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvnetprovider.h"
#include "kvnetlib/kvsocketdata.h"
#include "kvnetlib/kvtcpprovider.h"
#include "kvnetlib/platform/platform.h"
#include "support/loopback.h"

namespace kvtest {

void RecordingListener::Add(EventKind kind, int id, std::string frame) {
    {
        // The inner scope ends the lock before the notify, so a woken waiter does not run straight
        // into a mutex still held here.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.push_back(TcpEvent{kind, id, std::move(frame)});
    }
    m_Changed.notify_all();
}

void RecordingListener::OnRecvice(int id, unsigned char* data, int length, int) {
    // The bytes are copied into the event, so the record does not depend on the provider's buffer
    // after the callback. The hook below gets the original pointer.
    Add(EventKind::Received, id, std::string(reinterpret_cast<char*>(data), length));
    if (onFrame)
        onFrame(id, data, length);
}

void RecordingListener::OnSend(int id) {
    // The flag affects the recording alone; the hook runs either way.
    if (recordSend)
        Add(EventKind::Send, id);
    if (onSend)
        onSend(id);
}

void RecordingListener::OnConnected(int id, int) {
    Add(EventKind::Connected, id);
    if (onConnected)
        onConnected(id);
}

void RecordingListener::OnDisconnect(int id, int) {
    Add(EventKind::Disconnect, id);
    if (onDisconnect)
        onDisconnect(id);
}

std::vector<TcpEvent> RecordingListener::Events() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Events;
}

std::vector<TcpEvent> RecordingListener::EventsFor(int id) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<TcpEvent> result;
    for (const TcpEvent& e : m_Events)
        if (e.id == id)
            result.push_back(e);
    return result;
}

int RecordingListener::Count(EventKind kind) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    int n = 0;
    for (const TcpEvent& e : m_Events)
        n += e.kind == kind ? 1 : 0;
    return n;
}

int RecordingListener::CountFor(int id, EventKind kind) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    int n = 0;
    for (const TcpEvent& e : m_Events)
        n += (e.kind == kind && e.id == id) ? 1 : 0;
    return n;
}

std::vector<int> RecordingListener::ConnectedIds() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<int> ids;
    for (const TcpEvent& e : m_Events)
        if (e.kind == EventKind::Connected)
            ids.push_back(e.id);
    return ids;
}

std::vector<std::string> RecordingListener::ReceivedFrames() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<std::string> frames;
    for (const TcpEvent& e : m_Events)
        if (e.kind == EventKind::Received)
            frames.push_back(e.frame);
    return frames;
}

bool RecordingListener::WaitCount(EventKind kind, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    // The predicate runs before the first sleep and after each wake-up, with the mutex held, so
    // events recorded before the call count too. More than `count` events also satisfy it. To wait
    // for another event after two were seen, ask for 3, not 1.
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int n = 0;
        for (const TcpEvent& e : m_Events)
            n += e.kind == kind ? 1 : 0;
        return n >= count;
    });
}

bool RecordingListener::WaitCountFor(int id, EventKind kind, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int n = 0;
        for (const TcpEvent& e : m_Events)
            n += (e.kind == kind && e.id == id) ? 1 : 0;
        return n >= count;
    });
}

std::string MakeFrame(int type, const std::string& payload, int subtype) {
    // The length field covers the head as well: a 5-byte payload gives 17. The integers are copied
    // in the machine's own byte order.
    const int32_t head[3] = {static_cast<int32_t>(12 + payload.size()), type, subtype};
    std::string frame(reinterpret_cast<const char*>(head), sizeof(head));
    return frame + payload;
}

int32_t FrameInt(const std::string& frame, int offset) {
    int32_t value = 0;
    // Offsets 0, 4 and 8 reach length, type and subtype. A frame too short for the read gives 0,
    // the same as a stored zero, so check the size where that matters.
    if (frame.size() >= static_cast<size_t>(offset) + 4)
        std::memcpy(&value, frame.data() + offset, 4);
    return value;
}

std::string FramePayload(const std::string& frame) {
    return frame.size() > 12 ? frame.substr(12) : std::string();
}

int SendFrame(CKvNetProvider& provider, int id, const std::string& frame) {
    CKvBuffer* buffer =
        CKvBuffer::CreateBuffer(const_cast<char*>(frame.data()), static_cast<int>(frame.size()), 1);
    if (buffer == nullptr)
        return -1;
    int result = provider.SendBuffer(id, buffer, 0, 0);
    // A result of 0 leaves the buffer's reference with the provider. On any other result it is
    // still ours and must be released here, or the buffer would leak.
    if (result != 0)
        buffer->Release();
    return result;
}

int StartOnFreePort(CKvNetProvider& provider) {
    return provider.StartAt("127.0.0.1", 0) == 1 ? provider.GetListenPort() : 0;
}

int OpenDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (readdir(dir) != nullptr)
        ++n;
    closedir(dir);
    // With descriptors 0, 1 and 2 open, the loop sees those three, the directory's own and the two
    // dot entries: 6 - 3 = 3.
    return n - 3;  // ".", ".." and the directory's own descriptor
}

long RaiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Reads the limit back instead of trusting the call above, so the value returned is the one in
    // force even if raising it failed.
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

AcceptedPair AcceptSocketPair(CKvTcpProvider& provider) {
    AcceptedPair accepted;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return accepted;
    }
    // The peer's end gets its owner at once; the other end, pair[0], is left to the provider
    // through the record.
    accepted.peer.Reset(pair[1]);
    CKvSocketData* record = new CKvSocketData;
    record->Init();
    record->m_Provider = &provider;
    record->m_Socket = pair[0];
    record->m_State = SOCKETDATA_CONNECTED;
    // The provider's end must not block, or a read or write with nothing ready could stall the
    // pass that the test drives on its own thread.
    kvplat::SocketSetBlocking(pair[0], false);
    TcpMessage message;
    // The socket's number doubles as the connection's id. The record must be filled in before it
    // is posted, because from then on it belongs to the provider; the pointer returned to the
    // caller is borrowed and must not be deleted.
    message.type = TCP_MSG_ACCEPTED;
    message.id = pair[0];
    message.data = record;
    provider.PostTcpMessage(message);
    accepted.record = record;
    accepted.id = pair[0];
    return accepted;
}

}  // namespace kvtest
