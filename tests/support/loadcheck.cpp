/*
 * Builds frames that can be checked, tallies them on arrival and reads figures about the process.
 * MakeCheckedFrame writes stream, sequence and checksum; CheckingServer hands received frames to
 * FrameTally::Add, which has ReadCheckedFrame verify them and then compares the sequence with the
 * one its stream expects next. Totals are atomics, while the maps and the id list are guarded by a
 * mutex, since callbacks and the test may use them from different threads.
 */
#include "loadcheck.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kvnetlib/kvnetoption.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime, which replaces malloc and keeps its own count.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define KVNET_SANITIZER_HEAP 1
#endif

namespace kvtest {

namespace {

constexpr int HEAD = 12;
constexpr int CHECKED_HEADER = 12;  // stream, sequence, checksum

// Passing an earlier result as `hash` continues it, so two separate ranges hash as if they were
// joined.
uint32_t Fnv1a(const unsigned char* p, size_t n, uint32_t hash = 2166136261u) {
    for (size_t i = 0; i < n; ++i) {
        hash ^= p[i];
        hash *= 16777619u;
    }
    return hash;
}

void PutU32(std::string& s, size_t at, uint32_t v) {
    std::memcpy(&s[at], &v, 4);
}

uint32_t GetU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Hashes the 8 bytes of stream and sequence, skips the 4 bytes that hold the checksum itself, and
// goes on with the filler. payloadSize must be at least 12 or the subtraction wraps to a huge
// size; both callers ensure 16.
uint32_t Checksum(const unsigned char* payload, int payloadSize) {
    uint32_t hash = Fnv1a(payload, 8);
    return Fnv1a(payload + CHECKED_HEADER, static_cast<size_t>(payloadSize - CHECKED_HEADER), hash);
}

}  // namespace

int SoakFactor() {
    const char* soak = std::getenv("KVNET_SOAK");
    // Unset, empty and "0" give 1; any other text gives 10.
    return soak != nullptr && *soak != '\0' && std::strcmp(soak, "0") != 0 ? 10 : 1;
}

std::string MakeCheckedFrame(uint32_t stream, uint32_t sequence, int payloadSize) {
    if (payloadSize < 16)
        payloadSize = 16;
    const int length = HEAD + payloadSize;
    std::string frame(static_cast<size_t>(length), '\0');
    // The length word counts the head too, so the smallest payload of 16 makes a frame of 28.
    PutU32(frame, 0, static_cast<uint32_t>(length));
    PutU32(frame, 4, 7001);  // type
    PutU32(frame, 8, 0);
    PutU32(frame, HEAD, stream);
    PutU32(frame, HEAD + 4, sequence);
    // Filler that differs per frame, so a frame delivered in another's place is seen.
    uint32_t x = stream * 2654435761u ^ sequence * 40503u ^ 0x9E3779B9u;
    for (int i = HEAD + CHECKED_HEADER; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        frame[static_cast<size_t>(i)] = static_cast<char>(x >> 24);
    }
    const auto* payload = reinterpret_cast<const unsigned char*>(frame.data() + HEAD);
    // Written last, because it covers the filler made above.
    PutU32(frame, HEAD + 8, Checksum(payload, payloadSize));
    return frame;
}

// Picks a power of two, then a size between its half and itself, moving the caller's seed on
// twice. Shift 3 gives top 128 and a size from 64 to 128; shift 0 gives exactly 16, since bottom
// never falls below 16.
int MixedPayloadSize(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    const int shift = static_cast<int>((seed >> 8) % 13);  // 16 << 0 .. 16 << 12 = 64 KiB
    const int top = 16 << shift;
    seed = seed * 1664525u + 1013904223u;
    const int bottom = top / 2 > 16 ? top / 2 : 16;
    return bottom + static_cast<int>((seed >> 4) % static_cast<uint32_t>(top - bottom + 1));
}

CheckedFrame ReadCheckedFrame(const unsigned char* data, int length) {
    CheckedFrame frame;
    // Anything under 28 bytes is returned as not valid, which keeps the reads below inside the
    // data and the size given to Checksum large enough.
    if (data == nullptr || length < HEAD + 16)
        return frame;
    if (static_cast<int>(GetU32(data)) != length)
        return frame;
    const unsigned char* payload = data + HEAD;
    const int payloadSize = length - HEAD;
    frame.stream = GetU32(payload);
    frame.sequence = GetU32(payload + 4);
    frame.valid = GetU32(payload + 8) == Checksum(payload, payloadSize);
    return frame;
}

void FrameTally::Add(int id, const unsigned char* data, int length) {
    const CheckedFrame frame = ReadCheckedFrame(data, length);
    m_Received++;
    m_Bytes += length;
    // The stream number of a corrupt frame cannot be relied on, so the frame is counted but
    // changes no stream.
    if (!frame.valid) {
        m_Corrupt++;
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The first frame of a stream creates its entry with next 0, so a stream that starts above 0
    // counts as a gap.
    Stream& stream = m_Streams[frame.stream];
    if (stream.id == -1)
        stream.id = id;
    else if (stream.id != id)
        m_WrongIds++;
    if (frame.sequence == stream.next) {
        stream.next++;
    } else if (frame.sequence > stream.next) {
        // One jump is one gap, however many frames it skips. With next at 5, frame 8 adds one gap
        // and moves next to 9; if frame 6 then arrives, it counts as a repeat and next stays 9.
        m_Gaps++;
        stream.next = frame.sequence + 1;
    } else {
        m_Repeats++;
    }
}

uint32_t FrameTally::NextOf(uint32_t stream) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Streams.find(stream);
    return it == m_Streams.end() ? 0 : it->second.next;
}

std::string FrameTally::Summary() const {
    std::ostringstream out;
    out << "received=" << Received() << " bytes=" << Bytes() << " corrupt=" << Corrupt()
        << " gaps=" << Gaps() << " repeats=" << Repeats() << " wrong_ids=" << WrongIds();
    return out.str();
}

void CheckingServer::OnRecvice(int id, unsigned char* data, int length, int) {
    tally.Add(id, data, length);
}

void CheckingServer::OnConnected(int id, int) {
    if (offlineTimeOutMs > 0) {
        CKvNetOption option;
        // The options are read first and written back with one field changed, so the others keep
        // their values.
        GetNetOption(id, option);
        option.m_OfflineTimeOut = offlineTimeOutMs;
        SetNetOption(id, option);
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The id is stored before the counter rises, so a test that has waited for `connected` to
        // reach n finds at least n ids. OnDisconnect keeps the same order.
        m_ConnectedIds.push_back(id);
    }
    connected++;
}

std::vector<int> CheckingServer::ConnectedIds() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ConnectedIds;
}

void CheckingServer::OnDisconnect(int id, int) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Disconnects[id]++;
    }
    disconnected++;
}

int CheckingServer::DisconnectsOf(int id) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Disconnects.find(id);
    return it == m_Disconnects.end() ? 0 : it->second;
}

int CheckingServer::MostDisconnectsForOneId() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    int most = 0;
    for (const auto& entry : m_Disconnects)
        most = entry.second > most ? entry.second : most;
    return most;
}

int ThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        // Each thread has one entry here; the names that start with a dot are the folder's own.
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

int64_t ProcessCpuMicros() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// Sums over the threads alive now, so the total can fall when a thread ends. Returns -1 when the
// folder cannot be opened.
int64_t ContextSwitches() {
    int64_t total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // A thread may end between the listing and this open; its file then yields no lines and
        // adds nothing.
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // This text is the shared ending of the voluntary and the nonvoluntary line, so both
            // are added.
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::atoll(line.substr(line.find(':') + 1).c_str());
        }
    }
    closedir(dir);
    return total;
}

int FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    // Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The
    // result stays 0 when a step fails.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0)
        close(fd);
    return port;
}

int64_t LiveHeapBytes() {
#ifdef KVNET_SANITIZER_HEAP
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts the blocks in use inside the allocator's arenas, hblkhd the large ones taken
    // straight from mmap.
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

// The thread starts in the body, after the members it reads are set. It is the only writer of
// m_Peak, so the compare and the store need not be one atomic step. A peak that lasts less than a
// millisecond can be missed.
HeapPeak::HeapPeak() : m_Start(LiveHeapBytes()), m_Peak(m_Start) {
    m_Thread = std::thread([this] {
        while (!m_Stop) {
            const int64_t now = LiveHeapBytes();
            if (now > m_Peak)
                m_Peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

HeapPeak::~HeapPeak() {
    // Must come before the join, which would otherwise wait for ever.
    m_Stop = true;
    m_Thread.join();
}

void Figure(const std::string& name, const std::string& values) {
    std::printf("FIGURE %s %s\n", name.c_str(), values.c_str());
    std::fflush(stdout);
}

}  // namespace kvtest
