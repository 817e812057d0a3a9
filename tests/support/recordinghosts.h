// Hosts that record what they see, for tests of one transport or the other: events and whole
// frames, in arrival order, written on the provider's threads and read by the test.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvserver.h"

namespace kvtest {

struct Received {
    int id;
    std::string frame;  // the whole frame, head included
};

class HostRecord {
public:
    int Connected();
    int Disconnected();
    int Frames();
    std::vector<Received> FramesCopy();
    std::vector<int> ConnectedIds();

    void AddConnected(int id);
    void AddDisconnected(int id);
    void AddFrame(int id, const unsigned char* data, int length);

private:
    std::mutex m_Lock;
    std::vector<int> m_Connected;
    std::vector<int> m_Disconnected;
    std::vector<Received> m_Frames;
};

// Called on the provider's thread for every frame, after it is recorded.
using FrameHook = std::function<void(CKvHost& host, int id, const std::string& frame)>;

class RecordingServer : public CKvServer {
public:
    ~RecordingServer() override { ReleaseServer(); }
    void OnConnected(int id, int) override { m_Record.AddConnected(id); }
    void OnDisconnect(int id, int) override { m_Record.AddDisconnected(id); }
    void OnRecvice(int id, unsigned char* data, int length, int) override;

    HostRecord m_Record;
    FrameHook m_OnFrame;  // set before the server starts
};

class RecordingClient : public CKvClient {
public:
    ~RecordingClient() override { ReleaseClient(); }
    void OnConnected(int id, int) override { m_Record.AddConnected(id); }
    void OnDisconnect(int id, int) override { m_Record.AddDisconnected(id); }
    void OnRecvice(int id, unsigned char* data, int length, int) override;

    HostRecord m_Record;
    FrameHook m_OnFrame;
};

// A frame of `type` whose payload is `payloadLength` bytes counting up from `seed`.
std::string MakeFrame(int type, int payloadLength, int seed);
// The seed MakeFrame used, or -1 when the payload is not such a sequence.
int SeedOf(const std::string& frame);
int Send(CKvHost& host, int id, const std::string& frame, int reserved = 0, int channel = 0);

// Starts `server` on 127.0.0.1 with a port the system picks and connects `client` to it; both
// ids once both sides have raised OnConnected. False when that did not happen in time.
bool ConnectPair(RecordingServer& server, RecordingClient& client, int type, int& clientId,
                 int& serverId);

}  // namespace kvtest
