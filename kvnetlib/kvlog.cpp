#include "kvnetlib/kvlog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    std::string filePath;          // used when !fileBesideProgram; empty: no file
    bool fileFailureSaid = false;  // a file that cannot be written is said once, per file
    Echo echo = Echo::Stdout;
    NetLibLogCallback callback = nullptr;
    void* user = nullptr;
};

// Repeats of one kind of line are bounded, so that no peer can fill a disk or a terminal. A
// kind is the format text a line was made from (with the function that made it): "send buffer
// full,buffer size %d,maxsize %d" is one kind whatever its numbers. Each kind has windows of
// REPEAT_WINDOW_MS from its first line; lines past the limit in a window are counted, not
// formatted, and the count is written as one summary once the window is over.
constexpr uint32_t REPEAT_WINDOW_MS = 1000;
constexpr int KIND_SLOTS = 64;
constexpr int KIND_TEXT_LIMIT = 200;

struct KindSlot {
    uint64_t key = 0;  // 0: free
    uint32_t windowStart = 0;
    int written = 0;
    int held = 0;
    char lastText[KIND_TEXT_LIMIT + 1] = {};  // the last message written, named in a summary
};

struct RepeatBound {
    int limit = NETLIB_LOG_REPEAT_LIMIT;
    uint64_t lastWrittenKey = 0;  // kind of the line written last; 0: a summary or none
    int lastSlot = 0;             // looked at first: a flood is of one kind
    bool flusherRunning = false;  // a thread writes the summaries due when nothing else logs
    bool exiting = false;         // the exit writes what is left; the flusher stops
    KindSlot slots[KIND_SLOTS];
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

void WriteSummariesAtExit();

// Lock() held.
RepeatBound& Repeats() {
    alignas(RepeatBound) static unsigned char storage[sizeof(RepeatBound)];
    static RepeatBound* repeats = new (storage) RepeatBound;
    static const bool s_summariesAtExit = std::atexit(WriteSummariesAtExit) == 0;
    (void)s_summariesAtExit;
    return *repeats;
}

enum class Maker : uint64_t { Log = 1, SocketError = 2 };

// FNV-1a of the format text; never 0, which marks a free slot.
uint64_t KindOf(const char* format, Maker maker) {
    uint64_t hash = 14695981039346656037ull ^ static_cast<uint64_t>(maker);
    for (const char* c = format != nullptr ? format : ""; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    }
    return hash != 0 ? hash : 1;
}

bool WindowOver(const KindSlot& slot, uint32_t now) {
    return now - slot.windowStart >= REPEAT_WINDOW_MS;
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

    int messageStart = 0;

    void Stamp() {
        length = kvplat::FormatLocalTime(STAMP_FORMAT, text, 50);
        messageStart = length > 0 ? length : 0;
    }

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
    // application's callback. Up to the callback nothing here allocates. `kind` 0: a summary.
    void Emit(uint64_t kind, bool toCallback = true) {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        LogTargets& targets = Targets();
        NoteWritten(kind);
        text[length] = '\n';
        if (targets.echo != Echo::None) {
            FILE* stream = targets.echo == Echo::Stdout ? stdout : stderr;
            std::fwrite(text, 1, static_cast<size_t>(length) + 1, stream);
            std::fflush(stream);
        }
        if (targets.fileBesideProgram) {
            char path[4096 + sizeof(LOG_FILE_NAME)];
            AppendToFile(targets, LogFilePath(path, sizeof(path)));
        } else if (!targets.filePath.empty()) {
            AppendToFile(targets, targets.filePath.c_str());
        }
        text[length] = '\0';
        if (toCallback && targets.callback != nullptr) {
            targets.callback(text, targets.user);
        }
    }

private:
    void AppendToFile(LogTargets& targets, const char* path) {
        if (kvplat::FileAppend(path, text, length + 1) == 0 || targets.fileFailureSaid) {
            return;
        }
        // Said on stderr, not through the log: the log is what failed.
        targets.fileFailureSaid = true;
        std::fprintf(stderr, "kvnetlib: cannot write the log file %s: %s\n", path,
                     kvplat::ErrorText(kvplat::LastError()).c_str());
        std::fflush(stderr);
    }

    // Lock() held. Keeps the message of a bounded kind for its summary.
    void NoteWritten(uint64_t kind) {
        RepeatBound& repeats = Repeats();
        repeats.lastWrittenKey = kind;
        for (KindSlot& slot : repeats.slots) {
            if (kind != 0 && slot.key == kind) {
                const int n = length - messageStart < KIND_TEXT_LIMIT ? length - messageStart
                                                                      : KIND_TEXT_LIMIT;
                std::memcpy(slot.lastText, text + messageStart, static_cast<size_t>(n));
                slot.lastText[n] = '\0';
                return;
            }
        }
    }
};

// Lock() held. Writes how many lines of the slot's kind were held back: short when the kind's
// last line is the line just before, else naming that line.
void WriteSummary(KindSlot& slot, bool toCallback) {
    if (slot.held == 0) {
        return;
    }
    LogLine summary;
    summary.Stamp();
    if (summary.length < 0) {
        summary.length = 0;
    }
    const bool adjacent = Repeats().lastWrittenKey == slot.key;
    const int room = LINE_LIMIT + 1 - summary.length;
    const int n = adjacent
                      ? std::snprintf(summary.text + summary.length, room,
                                      "%d more like the last line", slot.held)
                      : std::snprintf(summary.text + summary.length, room,
                                      "%d more like the last line: %s", slot.held, slot.lastText);
    summary.length += n < room ? n : room - 1;
    slot.held = 0;
    summary.Emit(0, toCallback);
}

// Lock() held. The summaries of every kind whose window is over.
void WriteSummariesDue(uint32_t now) {
    for (KindSlot& slot : Repeats().slots) {
        if (slot.held != 0 && WindowOver(slot, now)) {
            WriteSummary(slot, true);
        }
    }
}

// Lock() held. Milliseconds until the first window holding lines back is over; -1: none holds any.
int64_t MsUntilSummaryDue(uint32_t now) {
    int64_t soonest = -1;
    for (const KindSlot& slot : Repeats().slots) {
        if (slot.held != 0) {
            const uint32_t age = now - slot.windowStart;
            const int64_t left = age >= REPEAT_WINDOW_MS ? 0 : REPEAT_WINDOW_MS - age;
            soonest = soonest < 0 || left < soonest ? left : soonest;
        }
    }
    return soonest;
}

// Writes each summary once its window is over, also when no later line comes, and ends when no
// line is held back.
unsigned FlushSummaries(void*) {
    for (;;) {
        int64_t wait;
        {
            std::lock_guard<std::recursive_mutex> guard(Lock());
            RepeatBound& repeats = Repeats();
            const uint32_t now = kvplat::TickCount();
            if (!repeats.exiting) {
                WriteSummariesDue(now);
            }
            wait = repeats.exiting ? -1 : MsUntilSummaryDue(now);
            if (wait < 0) {
                repeats.flusherRunning = false;
                return 0;
            }
        }
        kvplat::SleepMs(static_cast<unsigned>(wait) + 1);
    }
}

// Lock() held. Without its thread a summary waits for the next line or the exit.
void StartFlusher() {
    RepeatBound& repeats = Repeats();
    if (repeats.flusherRunning || repeats.exiting) {
        return;
    }
    const kvplat::ThreadHandle flusher = kvplat::ThreadCreate(FlushSummaries, nullptr);
    if (flusher == kvplat::NoThread()) {
        return;
    }
    repeats.flusherRunning = true;
    kvplat::ThreadClose(flusher);
}

// Lock() held. The slot of `kind`, or a free one, or the one whose window began longest ago.
KindSlot& SlotFor(uint64_t kind, uint32_t now) {
    RepeatBound& repeats = Repeats();
    if (repeats.slots[repeats.lastSlot].key == kind) {
        return repeats.slots[repeats.lastSlot];
    }
    KindSlot* oldest = nullptr;
    for (KindSlot& slot : repeats.slots) {
        if (slot.key == kind) {
            repeats.lastSlot = static_cast<int>(&slot - repeats.slots);
            return slot;
        }
        // The first free slot, else the oldest window: summaries come in the order kinds came.
        if (oldest == nullptr ||
            (oldest->key != 0 &&
             (slot.key == 0 || now - slot.windowStart > now - oldest->windowStart))) {
            oldest = &slot;
        }
    }
    WriteSummary(*oldest, true);
    oldest->key = kind;
    oldest->windowStart = now;
    oldest->written = 0;
    oldest->held = 0;
    oldest->lastText[0] = '\0';
    repeats.lastSlot = static_cast<int>(oldest - repeats.slots);
    return *oldest;
}

// Whether a line of `kind` is written now; one held back is counted. Takes Lock().
bool Admit(uint64_t kind) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    RepeatBound& repeats = Repeats();
    if (repeats.limit <= 0) {
        return true;
    }
    const uint32_t now = kvplat::TickCount();
    KindSlot& slot = SlotFor(kind, now);
    if (WindowOver(slot, now)) {
        WriteSummary(slot, true);
        if (slot.key != kind) {
            return true;  // a callback that logged took the slot meanwhile; let this line pass
        }
        slot.windowStart = now;
        slot.written = 0;
    }
    if (slot.written >= repeats.limit) {
        ++slot.held;
        StartFlusher();
        return false;
    }
    ++slot.written;
    WriteSummariesDue(now);
    return true;
}

// At exit the lines held back are still counted, but not handed to a callback whose owner may
// be gone. A thread that holds the log for ever does not hold up the exit.
void WriteSummariesAtExit() {
    std::unique_lock<std::recursive_mutex> guard(Lock(), std::try_to_lock);
    if (!guard.owns_lock()) {
        return;
    }
    Repeats().exiting = true;
    for (KindSlot& slot : Repeats().slots) {
        WriteSummary(slot, false);
    }
}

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
    const uint64_t kind = KindOf(format, Maker::Log);
    if (!Admit(kind)) {
        kvplat::SetLastError(savedError);
        return;
    }
    LogLine line;
    line.Stamp();
    va_list args;
    va_start(args, format);
    line.AppendV(format, args);
    va_end(args);
    line.Emit(kind);
    kvplat::SetLastError(savedError);
}

void NetLibLogSocketError(const char* format, ...) {
    const int error = kvplat::LastError();
    const uint64_t kind = KindOf(format, Maker::SocketError);
    if (!Admit(kind)) {
        kvplat::SetLastError(error);
        return;
    }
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
    line.Emit(kind);
    kvplat::SetLastError(error);
}

void NetLibSetLogFile(const char* path) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    LogTargets& targets = Targets();
    targets.fileBesideProgram = false;
    targets.filePath = path != nullptr ? path : "";
    targets.fileFailureSaid = false;
}

void NetLibSetLogEcho(int on) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Targets().echo = on == NETLIB_LOG_ECHO_OFF      ? Echo::None
                     : on == NETLIB_LOG_ECHO_STDERR ? Echo::Stderr
                                                    : Echo::Stdout;
}

void NetLibSetLogRepeatLimit(int linesPerSecond) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    RepeatBound& repeats = Repeats();
    repeats.limit = linesPerSecond > 0 ? linesPerSecond : 0;
    if (repeats.limit == 0) {
        for (KindSlot& slot : repeats.slots) {
            WriteSummary(slot, true);
        }
    }
}

void NetLibSetLogCallback(NetLibLogCallback callback, void* user) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    LogTargets& targets = Targets();
    targets.callback = callback;
    targets.user = callback != nullptr ? user : nullptr;
}
