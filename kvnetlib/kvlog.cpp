#include "kvnetlib/kvlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kvnetlib/platform/platform.h"

namespace {

// One line: time stamp and message, at most LINE_LIMIT characters, plus the terminator.
constexpr int LINE_LIMIT = 1023;
constexpr const char* STAMP_FORMAT = "[%m/%d/%Y %H:%M:%S]-";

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

    // Echoes the line on stdout and appends it to the log file, each with one write.
    void Emit() {
        text[length] = '\n';
        std::fwrite(text, 1, static_cast<size_t>(length) + 1, stdout);
        std::fflush(stdout);
        kvplat::FileAppend(GetModulePath() + "/kvnetlib.log", text, length + 1);
        text[length] = '\0';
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
