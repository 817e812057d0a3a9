#include "kvnetlib/kvlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "kvnetlib/platform/platform.h"

namespace {

// One line: time stamp and message, at most LINE_LIMIT characters, plus the terminator.
constexpr int LINE_LIMIT = 1023;
constexpr const char* STAMP_FORMAT = "[%m/%d/%Y %H:%M:%S]-";

enum class Echo { None, Stdout, Stderr };

// Where lines go. Guarded by Lock(), which is also held while a line is written, so a line is
// never half delivered and a removed callback is never called afterwards.
struct LogTargets {
    bool environmentRead = false;
    bool fileBesideProgram = true;
    std::string filePath;  // used when !fileBesideProgram; empty: no file
    Echo echo = Echo::Stdout;
    NetLibLogCallback callback = nullptr;
    void* user = nullptr;
};

// Never destroyed, so threads still logging while the program exits find them intact; in
// static storage, so that a line needs no heap (a pool whose heap is exhausted logs that).
std::recursive_mutex& Lock() {
    alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
    static std::recursive_mutex* lock = new (storage) std::recursive_mutex;
    return *lock;
}

// Lock() held.
LogTargets& Targets() {
    alignas(LogTargets) static unsigned char storage[sizeof(LogTargets)];
    static LogTargets* targets = new (storage) LogTargets;
    LogTargets& current = *targets;
    if (!current.environmentRead) {
        current.environmentRead = true;
        const std::string setting = kvplat::EnvironmentValue("KVNETLIB_LOG");
        if (setting == "off" || setting == "stderr") {
            current.fileBesideProgram = false;
            current.filePath.clear();
            current.echo = setting == "off" ? Echo::None : Echo::Stderr;
        } else if (!setting.empty()) {
            current.fileBesideProgram = false;
            current.filePath = setting;
        }
    }
    return current;
}

constexpr char LOG_FILE_NAME[] = "/kvnetlib.log";

// GetModulePath() + LOG_FILE_NAME, built in `out` without the heap.
const char* LogFilePath(char* out, int size) {
    const int room = size - static_cast<int>(sizeof(LOG_FILE_NAME));
    int n = kvplat::ExecutablePath(out, room);
    const char* slash = n > 0 ? std::strrchr(out, '/') : nullptr;
    n = slash != nullptr ? static_cast<int>(slash - out) : 0;
    std::memcpy(out + n, LOG_FILE_NAME, sizeof(LOG_FILE_NAME));
    return out;
}

struct LogLine {
    char text[LINE_LIMIT + 2];  // room for the line break written after the text
    int length = 0;

    void Stamp() { length = kvplat::FormatLocalTime(STAMP_FORMAT, text, 50); }

    // Appends formatted text, cutting it at the line limit.
    void AppendV(const char* format, va_list args) {
        if (length < 0) {
            length = 0;
        }
        const int room = LINE_LIMIT + 1 - length;
        if (room <= 1) {
            return;
        }
        const int n = std::vsnprintf(text + length, static_cast<size_t>(room), format, args);
        if (n > 0) {
            length += n < room ? n : room - 1;
        }
    }

    // Appends data verbatim (not a format).
    void AppendText(const std::string& data) {
        const int room = LINE_LIMIT - length;
        const int n = static_cast<int>(data.size()) < room ? static_cast<int>(data.size()) : room;
        if (n > 0) {
            std::memcpy(text + length, data.data(), static_cast<size_t>(n));
            length += n;
        }
        text[length] = '\0';
    }

    // Echoes the line, appends it to the log file (each with one write) and hands it to the
    // application's callback. Up to the callback nothing here allocates.
    void Emit() {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        const LogTargets& targets = Targets();
        text[length] = '\n';
        if (targets.echo != Echo::None) {
            FILE* stream = targets.echo == Echo::Stdout ? stdout : stderr;
            std::fwrite(text, 1, static_cast<size_t>(length) + 1, stream);
            std::fflush(stream);
        }
        if (targets.fileBesideProgram) {
            char path[4096 + sizeof(LOG_FILE_NAME)];
            kvplat::FileAppend(LogFilePath(path, sizeof(path)), text, length + 1);
        } else if (!targets.filePath.empty()) {
            kvplat::FileAppend(targets.filePath.c_str(), text, length + 1);
        }
        text[length] = '\0';
        if (targets.callback != nullptr) {
            targets.callback(text, targets.user);
        }
    }
};

}  // namespace

std::string GetModulePath() {
    const std::string path = kvplat::ExecutablePath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return std::string();
    }
    return path.substr(0, slash);
}

void NetLibLog(const char* format, ...) {
    const int savedError = kvplat::LastError();
    LogLine line;
    line.Stamp();
    va_list args;
    va_start(args, format);
    line.AppendV(format, args);
    va_end(args);
    line.Emit();
    kvplat::SetLastError(savedError);
}

void NetLibLogSocketError(const char* format, ...) {
    const int error = kvplat::LastError();
    const std::string systemText = kvplat::ErrorText(error);
    LogLine line;
    line.Stamp();
    va_list args;
    va_start(args, format);
    line.AppendV(format, args);
    va_end(args);
    char code[16];
    std::snprintf(code, sizeof(code), "(%d)", error);
    line.AppendText(code);
    line.AppendText(systemText);
    line.Emit();
    kvplat::SetLastError(error);
}

void NetLibSetLogFile(const char* path) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    LogTargets& targets = Targets();
    targets.fileBesideProgram = false;
    targets.filePath = path != nullptr ? path : "";
}

void NetLibSetLogEcho(int on) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Targets().echo = on ? Echo::Stdout : Echo::None;
}

void NetLibSetLogCallback(NetLibLogCallback callback, void* user) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    LogTargets& targets = Targets();
    targets.callback = callback;
    targets.user = callback != nullptr ? user : nullptr;
}
