// Test helpers for the TCP provider: a listener that records events in order, frame building,
// provider start on a free port, and descriptor counting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kvnetlib/kvnetlistener.h"
#include "support/loopback.h"

class CKvNetProvider;
class CKvSocketData;
class CKvTcpProvider;

namespace kvtest {

enum class EventKind { Connected, Disconnect, Received, Send };

struct TcpEvent {
    EventKind kind;
    int id;
    std::string frame;  // Received only: the whole frame, head included
};

// Records every callback (OnSend only when `recordSend` is set) and runs optional hooks after
// recording. Hooks are set before the provider starts.
class RecordingListener : public CKvNetListener {
public:
    void OnRecvice(int id, unsigned char* data, int length, int flag) override;
    void OnSend(int id) override;
    void OnConnected(int id, int flag) override;
    void OnDisconnect(int id, int flag) override;

    std::vector<TcpEvent> Events();
    std::vector<TcpEvent> EventsFor(int id);
    int Count(EventKind kind);
    int CountFor(int id, EventKind kind);
    std::vector<int> ConnectedIds();
    // Every frame received, in order, head included.
    std::vector<std::string> ReceivedFrames();
    // Waits until `count` events of `kind` were seen.
    bool WaitCount(EventKind kind, int count, int timeoutMs = 5000);
    bool WaitCountFor(int id, EventKind kind, int count, int timeoutMs = 5000);

    bool recordSend = false;
    std::function<void(int id)> onConnected;
    std::function<void(int id, const unsigned char* data, int length)> onFrame;
    std::function<void(int id)> onSend;
    std::function<void(int id)> onDisconnect;

private:
    void Add(EventKind kind, int id, std::string frame = std::string());

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<TcpEvent> m_Events;
};

// A frame: length, type, subtype (little-endian int32), then the payload.
std::string MakeFrame(int type, const std::string& payload, int subtype = 0);
int32_t FrameInt(const std::string& frame, int offset);
std::string FramePayload(const std::string& frame);

// Copies `frame` into an owning buffer and hands it to the provider: its SendBuffer result.
int SendFrame(CKvNetProvider& provider, int id, const std::string& frame);

// Starts a listening provider on 127.0.0.1, on a port the system picks; that port, or 0 when it
// did not start.
int StartOnFreePort(CKvNetProvider& provider);

// One end of a socket pair posted as an accepted connection to a provider that is not started
// (the caller drives its passes; the first one takes the connection in); the other end plays the
// peer. The provider owns the record and closes its end; options may be set on `record` before
// the first pass. `record` is null when the pair could not be made.
struct AcceptedPair {
    Fd peer;
    CKvSocketData* record = nullptr;
    int id = -1;
};
AcceptedPair AcceptSocketPair(CKvTcpProvider& provider);

// Open descriptors of this process.
int OpenDescriptorCount();
// Raises the soft descriptor limit to the hard one; the new soft limit.
long RaiseDescriptorLimit();

}  // namespace kvtest
