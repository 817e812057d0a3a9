// Errors, time, the program's path, the configuration file and plain file appends.
#include <errno.h>
#include <fcntl.h>
#include <ini.h>
#include <malloc.h>
#include <strings.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvnetlib/platform/platform.h"

namespace kvplat {

// ---- errors -------------------------------------------------------------------------------

const int ERR_WOULDBLOCK = EWOULDBLOCK;
const int ERR_CONNRESET = ECONNRESET;
const int ERR_INPROGRESS = EINPROGRESS;
const int ERR_TIMEDOUT = ETIMEDOUT;
const int ERR_CONNREFUSED = ECONNREFUSED;
const int ERR_PIPE = EPIPE;
const int ERR_HOSTUNREACH = EHOSTUNREACH;
const int ERR_NETUNREACH = ENETUNREACH;
const int ERR_ADDRINUSE = EADDRINUSE;
const int ERR_NOMEM = ENOMEM;
const int ERR_ADDRNOTAVAIL = EADDRNOTAVAIL;

// errno belongs to the calling thread, so read it right after the failed call, before another
// library call on that thread can overwrite it.
int LastError() {
    return errno;
}

void SetLastError(int code) {
    errno = code;
}

std::string ErrorText(int code) {
    // strerrorname_np knows exactly the codes that have a text; strerror would invent
    // "Unknown error N" for the others.
    if (strerrorname_np(code) == nullptr) {
        return std::string();
    }
    char text[256];
    // The GNU strerror_r may return a pointer to a constant string and leave `text` untouched, so
    // the returned pointer is used, not the buffer.
    return std::string(strerror_r(code, text, sizeof(text)));
}

bool IsWouldBlock(int code) {
    // Linux gives both names one value, but POSIX lets them differ, so both are tested.
    return code == EAGAIN || code == EWOULDBLOCK;
}

// ---- time ---------------------------------------------------------------------------------

uint32_t TickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // The cut to 32 bits makes the count wrap after 2^32 ms, about 49.7 days. Compare two ticks by
    // their unsigned difference, not by size: a start of 4294967290 and an end of 5 are 11 ms
    // apart.
    return static_cast<uint32_t>(ms);
}

void SleepMs(unsigned milliseconds) {
    timespec remaining;
    // 2500 ms becomes 2 s and 500,000,000 ns; the split keeps tv_nsec below one second, as
    // nanosleep requires.
    remaining.tv_sec = milliseconds / 1000u;
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    // An interrupted nanosleep stores the unslept time back in `remaining`, so each retry sleeps
    // only the rest and signals do not shorten the pause.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

unsigned long CurrentThreadId() {
    return static_cast<unsigned long>(gettid());
}

void DebugOutput(const char* text) {
    // Looked up once, on the first call; a later change of the environment has no effect. Being
    // set is enough, even to an empty value.
    static const bool s_enabled = std::getenv("KVNETLIB_DEBUG") != nullptr;
    if (s_enabled && text != nullptr) {
        std::fputs(text, stderr);
    }
}

// ---- process and configuration --------------------------------------------------------------

int ExecutablePath(char* out, int size) {
    if (out == nullptr || size <= 0) {
        return -1;
    }
    const ssize_t n = readlink("/proc/self/exe", out, static_cast<size_t>(size));
    // readlink neither terminates the text nor reports a cut, so a result that fills the buffer
    // counts as failure: with a size of 10 the longest accepted path is 9 bytes, which leaves room
    // for the terminator.
    if (n <= 0 || n >= size) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

std::string ExecutablePath() {
    char path[4096];
    const int n = ExecutablePath(path, sizeof(path));
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// An unset variable and one set to an empty value give the same result.
std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

namespace {

// Bounds stored and default strings alike, so a longer one is cut to its first 255 bytes wherever
// it comes from.
constexpr size_t INI_VALUE_LIMIT = 255;

// Handed through ini_parse to IniMatch as the user pointer. The two names are borrowed and must
// stay valid until the parse ends.
struct IniQuery {
    const char* section;
    const char* key;
    bool found;
    std::string value;
};

// Section and key names compare without regard to case; the first matching entry wins.
int IniMatch(void* user, const char* section, const char* name, const char* value) {
    IniQuery* query = static_cast<IniQuery*>(user);
    if (!query->found && strcasecmp(section, query->section) == 0 &&
        strcasecmp(name, query->key) == 0) {
        query->found = true;
        query->value.assign(value, strnlen(value, INI_VALUE_LIMIT));
    }
    // Nonzero tells the parser that the entry was handled; 0 would count as an error on that line,
    // so entries that do not match return 1 too.
    return 1;
}

bool IniLookup(const std::string& file, const char* section, const char* key, std::string& value) {
    if (section == nullptr || key == nullptr) {
        return false;
    }
    IniQuery query{section, key, false, std::string()};
    // A parse error on some line still leaves the entries read before and after it.
    if (ini_parse(file.c_str(), IniMatch, &query) < 0 || !query.found) {
        // A negative result means the file could not be opened or memory ran out; a positive one
        // is the number of the first bad line and does not stop the lookup.
        return false;
    }
    value = query.value;
    return true;
}

}  // namespace

std::string IniReadString(const std::string& file, const char* section, const char* key,
                          const char* defaultValue) {
    std::string value;
    if (IniLookup(file, section, key, value)) {
        return value;
    }
    const char* fallback = defaultValue != nullptr ? defaultValue : "";
    return std::string(fallback, strnlen(fallback, INI_VALUE_LIMIT));
}

// The default stands in only when the entry cannot be found; a value such as "30s" reads as 30.
int IniReadInt(const std::string& file, const char* section, const char* key, int defaultValue) {
    std::string value;
    if (!IniLookup(file, section, key, value)) {
        return defaultValue;
    }
    // A present value that does not start with a number reads as 0.
    return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

// ---- pages for the pools --------------------------------------------------------------------

void* PagesMap(size_t bytes, size_t align) {
    // Map enough to find an aligned start inside, then give back the ends around it.
    if (bytes == 0 || align == 0 || (align & (align - 1)) != 0 || bytes > SIZE_MAX - align) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t span = bytes + align;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    const uintptr_t first = reinterpret_cast<uintptr_t>(mapped);
    // Rounds up to the next multiple of `align`, which works only for a power of two. With `bytes`
    // and `align` both 0x10000 and a mapping at 0x3000, `start` is 0x10000: 0xD000 bytes go back
    // in front and 0x3000 behind.
    const uintptr_t start = (first + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
    if (start > first) {
        munmap(mapped, start - first);
    }
    const uintptr_t end = start + bytes;
    if (first + span > end) {
        // munmap takes only page-aligned addresses, so `end` is a valid cut when `bytes` is a
        // whole number of pages.
        munmap(reinterpret_cast<void*>(end), first + span - end);
    }
    return reinterpret_cast<void*>(start);
}

// Expects the `bytes` given to PagesMap; the surplus around the block went back there already.
void PagesUnmap(void* at, size_t bytes) {
    if (at != nullptr) {
        munmap(at, bytes);
    }
}

// ---- files and local time -------------------------------------------------------------------

int FileAppend(const char* path, const void* data, int length) {
    // O_APPEND moves to the end of the file as part of each write, so several writers do not
    // overwrite one another's data.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        return -1;
    }
    ssize_t written;
    do {
        written = write(fd, data, static_cast<size_t>(length));
    } while (written == -1 && errno == EINTR);
    // close may change errno, so the value left by write is kept for the caller.
    const int saved = errno;
    close(fd);
    errno = saved;
    // A partial write also returns -1, although its bytes are already in the file.
    return written == length ? 0 : -1;
}

int FormatLocalTime(const char* format, char* out, int size) {
    if (out == nullptr || size <= 0) {
        return -1;
    }
    const time_t now = time(nullptr);
    tm local;
    if (localtime_r(&now, &local) == nullptr) {
        out[0] = '\0';
        return -1;
    }
    const size_t n = strftime(out, static_cast<size_t>(size), format, &local);
    // strftime returns 0 when the text does not fit and leaves the buffer's contents undefined,
    // hence the reset to an empty string.
    if (n == 0) {
        out[0] = '\0';
    }
    return static_cast<int>(n);
}

void ReturnFreeHeap() {
    malloc_trim(0);
}

}  // namespace kvplat
