// Shared pieces of the suite's servers and clients: the frame layout, clocks, arguments.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Every program speaks the library's TCP frame:
//   | offset 0: length (int32 LE, the whole frame) | 4: type | 8: subtype | 12: payload |
constexpr int HEAD_SIZE = 12;
constexpr int MAX_FRAME = 1 << 20;

// Frame types understood by the servers.
constexpr int32_t TYPE_ECHO = 1;   // send the frame back unchanged
constexpr int32_t TYPE_QUERY = 2;  // answer with TYPE_REPLY: int64 sink frames, int64 sink bytes
constexpr int32_t TYPE_REPLY = 3;
constexpr int32_t TYPE_BLAST = 4;    // payload int32 size: send frames of that size until closed
constexpr int32_t TYPE_SINK = 5;     // count the frame, send nothing
constexpr int32_t TYPE_BLASTED = 6;  // the frames a blasting server sends

inline int32_t Le32(const void* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void PutLe32(void* p, int32_t v) {
    std::memcpy(p, &v, 4);
}
inline int64_t Le64(const void* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void PutLe64(void* p, int64_t v) {
    std::memcpy(p, &v, 8);
}

inline bool ValidFrameLength(int32_t len) {
    return len >= HEAD_SIZE && len <= MAX_FRAME;
}

// One frame of `size` bytes (head included) with a recognisable payload.
inline std::vector<char> MakeFrame(int size, int32_t type, int32_t payloadWord = 0) {
    std::vector<char> f(static_cast<size_t>(size));
    for (int i = HEAD_SIZE; i < size; ++i)
        f[i] = static_cast<char>('a' + i % 26);
    PutLe32(f.data(), size);
    PutLe32(f.data() + 4, type);
    PutLe32(f.data() + 8, 0);
    if (size >= HEAD_SIZE + 4)
        PutLe32(f.data() + HEAD_SIZE, payloadWord);
    return f;
}

// The reply to TYPE_QUERY.
inline std::vector<char> MakeReply(int64_t frames, int64_t bytes) {
    std::vector<char> f = MakeFrame(HEAD_SIZE + 16, TYPE_REPLY);
    PutLe64(f.data() + HEAD_SIZE, frames);
    PutLe64(f.data() + HEAD_SIZE + 8, bytes);
    return f;
}

inline int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline double NowSec() {
    return static_cast<double>(NowNs()) * 1e-9;
}

// CPU seconds (user + system) of this process.
inline double ProcessCpuSec() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Thousands of connections need more descriptors than the default soft limit.
inline void RaiseFileLimit() {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// p in [0, 1]; sorts `v`.
inline double Percentile(std::vector<double>& v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// "--key value" pairs; a key without a value reads as "1".
class Args {
public:
    Args(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            std::string key = argv[i];
            if (key.rfind("--", 0) != 0)
                continue;
            key = key.substr(2);
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                m_Values[key] = argv[++i];
            else
                m_Values[key] = "1";
        }
    }
    std::string Get(const std::string& key, const std::string& fallback = "") const {
        auto it = m_Values.find(key);
        return it == m_Values.end() ? fallback : it->second;
    }
    long GetInt(const std::string& key, long fallback = 0) const {
        auto it = m_Values.find(key);
        return it == m_Values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
    }
    double GetDouble(const std::string& key, double fallback = 0) const {
        auto it = m_Values.find(key);
        return it == m_Values.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
    }

private:
    std::map<std::string, std::string> m_Values;
};

// The runner reads these lines from a client's standard output:
//   WARM            the measured window starts
//   DONE            the measured window ends; the client waits for a line on its standard input;
//   the client waits for a line on its standard input MARK <name>     sample the server now; the
//   client waits for a line on its standard input RESULT k=v ...  the client's figures ERROR <text>
inline void Emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Emit(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Blocks until the runner acknowledges a MARK or DONE.
inline void WaitForRunner() {
    char line[64];
    if (!std::fgets(line, sizeof line, stdin))
        return;
}

// The end of the window: the runner samples the server while the connections are still open.
inline void EmitDone() {
    Emit("DONE");
    WaitForRunner();
}

}  // namespace bench
