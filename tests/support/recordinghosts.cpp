/*
 * Keeps a locked record of what a server or client host reports, and builds frames whose payload
 * can be checked from its own bytes. The host's callbacks append to its HostRecord, while the test
 * reads counts or copies under the same mutex. MakeFrame and SeedOf are a pair: one writes a
 * sequence derived from a seed, the other recovers the seed and verifies the rest. ConnectPair
 * brings up both hosts and uses their records to tell when the connection is complete.
 */
#include "support/recordinghosts.h"

#include <cstring>

#include "kvnetlib/kvpacket.h"
#include "support/loopback.h"

namespace kvtest {

int HostRecord::Connected() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return static_cast<int>(m_Connected.size());
}

int HostRecord::Disconnected() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return static_cast<int>(m_Disconnected.size());
}

int HostRecord::Frames() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return static_cast<int>(m_Frames.size());
}

std::vector<Received> HostRecord::FramesCopy() {
    // Returns a copy, so the test can walk the frames while further ones are being added.
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Frames;
}

std::vector<int> HostRecord::ConnectedIds() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Connected;
}

void HostRecord::AddConnected(int id) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Connected.push_back(id);
}

void HostRecord::AddDisconnected(int id) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Disconnected.push_back(id);
}

void HostRecord::AddFrame(int id, const unsigned char* data, int length) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Frames.push_back(Received{id, std::string(reinterpret_cast<const char*>(data), length)});
}

void RecordingServer::OnRecvice(int id, unsigned char* data, int length, int) {
    // AddFrame has released the record's lock when it returns, so the hook can query m_Record
    // without deadlock and finds this frame already in it.
    m_Record.AddFrame(id, data, length);
    if (m_OnFrame) {
        m_OnFrame(*this, id, std::string(reinterpret_cast<char*>(data), length));
    }
}

void RecordingClient::OnRecvice(int id, unsigned char* data, int length, int) {
    m_Record.AddFrame(id, data, length);
    if (m_OnFrame) {
        m_OnFrame(*this, id, std::string(reinterpret_cast<char*>(data), length));
    }
}

std::string MakeFrame(int type, int payloadLength, int seed) {
    CKvPacket packet(PACKET_HEAD_SIZE + payloadLength + 16);
    packet.SetType(type, true);
    std::string payload(static_cast<size_t>(payloadLength), '\0');
    for (int i = 0; i < payloadLength; ++i) {
        // Keeps the low 8 bits, so the count wraps after 255. With seed 300 and 6 bytes, the last
        // two are 304 and 305 cut to 0x30 and 0x31.
        payload[static_cast<size_t>(i)] = static_cast<char>(seed + i);
    }
    // The first four bytes carry the whole seed, which tells apart seeds such as 44 and 300 that
    // give the same low bytes. A shorter payload has no room for it, and SeedOf answers -1 for
    // such a frame.
    if (payloadLength >= 4) {
        std::memcpy(&payload[0], &seed, 4);
    }
    packet.WriteData(reinterpret_cast<const unsigned char*>(payload.data()), payloadLength);
    packet.EndWrite();
    return std::string(packet.GetData(), static_cast<size_t>(packet.GetLength()));
}

int SeedOf(const std::string& frame) {
    if (frame.size() < static_cast<size_t>(PACKET_HEAD_SIZE) + 4) {
        return -1;
    }
    int seed = 0;
    std::memcpy(&seed, frame.data() + PACKET_HEAD_SIZE, 4);
    // Rebuilds the frame from the seed just read and compares everything after the head, so the
    // type, given as 0 here, does not matter. A frame made with seed -1 cannot be told from a
    // mismatch.
    return MakeFrame(0, static_cast<int>(frame.size()) - PACKET_HEAD_SIZE, seed)
                       .compare(PACKET_HEAD_SIZE, std::string::npos, frame, PACKET_HEAD_SIZE,
                                std::string::npos) == 0
               ? seed
               : -1;
}

int Send(CKvHost& host, int id, const std::string& frame, int reserved, int channel) {
    std::string copy = frame;
    return host.Send(id, reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()),
                     reserved, channel);
}

bool ConnectPair(RecordingServer& server, RecordingClient& client, int type, int& clientId,
                 int& serverId) {
    // The server must be listening before its port can be asked for below, since port 0 leaves the
    // choice to the system.
    if (server.InitServer(type) != 1 || server.StartServerAt("127.0.0.1", 0) != 1 ||
        client.InitClient(type) != 1 || client.StartClient() != 1) {
        return false;
    }
    char host[] = "127.0.0.1";
    if (client.ConnectServer(host, server.GetListenPort(), clientId, 0) != 1) {
        return false;
    }
    // Expects exactly one connection in each record, so both hosts must be fresh. Without this
    // wait the server's id list could still be empty when its first entry is read.
    if (!WaitUntil(
            [&] { return client.m_Record.Connected() == 1 && server.m_Record.Connected() == 1; })) {
        return false;
    }
    serverId = server.m_Record.ConnectedIds()[0];
    return true;
}

}  // namespace kvtest
