// Test helpers for load and fault runs: frames that carry their own sequence number and
// checksum, a server host that checks every frame it gets, and process figures read from
// /proc (descriptors, threads, resident memory, CPU time, context switches).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvserver.h"

namespace kvtest {

// 1 normally; larger when KVNET_SOAK is set (./run soak), to stretch counts and durations.
int SoakFactor();

// A frame of `payloadSize` bytes (at least 16) after the 12-byte head:
//   | stream u32 | sequence u32 | checksum u32 | filler derived from stream and sequence |
// The checksum covers the stream, the sequence and the filler.
std::string MakeCheckedFrame(uint32_t stream, uint32_t sequence, int payloadSize);
// Payload sizes from 16 B to 64 KiB, spread over the powers of two; deterministic per seed.
int MixedPayloadSize(uint32_t& seed);

struct CheckedFrame {
    bool valid = false;  // length word, size and checksum agree
    uint32_t stream = 0;
    uint32_t sequence = 0;
};
CheckedFrame ReadCheckedFrame(const unsigned char* data, int length);

// Tallies what a receiver saw, per stream: every frame must be the next in its stream.
class FrameTally {
public:
    void Add(int id, const unsigned char* data, int length);
    int64_t Received() const { return m_Received.load(); }
    int64_t Bytes() const { return m_Bytes.load(); }
    int64_t Corrupt() const { return m_Corrupt.load(); }
    int64_t Gaps() const { return m_Gaps.load(); }          // a frame skipped: lost
    int64_t Repeats() const { return m_Repeats.load(); }    // an earlier frame again
    int64_t WrongIds() const { return m_WrongIds.load(); }  // a stream moved to another id
    uint32_t NextOf(uint32_t stream);
    bool Clean() const { return Corrupt() + Gaps() + Repeats() + WrongIds() == 0; }
    std::string Summary() const;

private:
    struct Stream {
        uint32_t next = 0;
        int id = -1;
    };
    std::mutex m_Mutex;
    std::map<uint32_t, Stream> m_Streams;
    std::atomic<int64_t> m_Received{0};
    std::atomic<int64_t> m_Bytes{0};
    std::atomic<int64_t> m_Corrupt{0};
    std::atomic<int64_t> m_Gaps{0};
    std::atomic<int64_t> m_Repeats{0};
    std::atomic<int64_t> m_WrongIds{0};
};

// A server host that checks every frame and counts connection events per id.
class CheckingServer : public CKvServer {
public:
    void OnRecvice(int id, unsigned char* data, int length, int flag) override;
    void OnConnected(int id, int flag) override;
    void OnDisconnect(int id, int flag) override;

    FrameTally tally;
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    // Set before the server starts: the inactivity time-out given to every new connection.
    int offlineTimeOutMs = 0;

    int DisconnectsOf(int id);
    // Largest number of OnDisconnect calls any single id got.
    int MostDisconnectsForOneId();
    std::vector<int> ConnectedIds();

private:
    std::mutex m_Mutex;
    std::map<int, int> m_Disconnects;
    std::vector<int> m_ConnectedIds;
};

// Process figures.
int ThreadCount();
int64_t ResidentBytes();
int64_t ProcessCpuMicros();  // user + system time of the whole process
int64_t ContextSwitches();   // voluntary + involuntary, summed over all threads
// A UDP port of 127.0.0.1 that was free a moment ago; as FreePort, only for what must be given
// a port before it binds. Library servers start on port 0 and tell the port they got.
int FreeUdpPort();
// Bytes the program holds on the heap now. Resident memory says little under AddressSanitizer,
// whose quarantine keeps freed blocks resident; its allocator counts the live ones.
int64_t LiveHeapBytes();

// Samples LiveHeapBytes every millisecond on a thread of its own; the peak since construction.
class HeapPeak {
public:
    HeapPeak();
    ~HeapPeak();
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;
    int64_t Start() const { return m_Start; }
    int64_t Peak() const { return m_Peak.load(); }
    int64_t PeakGrowth() const { return m_Peak.load() - m_Start; }

private:
    int64_t m_Start;
    std::atomic<int64_t> m_Peak;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// Prints one line of figures, "FIGURE <name> key=value ...", for docs/reliability.md.
void Figure(const std::string& name, const std::string& values);

}  // namespace kvtest
