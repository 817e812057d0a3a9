// SPDX-License-Identifier: MIT
/// @file
/// @brief The diagnostic log: kvnetlib.log beside the running program, every line echoed on
/// stdout. Where the lines go can be changed at run time (NetLibSetLog...) or, for a program
/// that cannot be changed, with the environment variable KVNETLIB_LOG.
///
/// Repeats are bounded: a kind of line is the format text it was made from, so "send buffer
/// full,buffer size %d,maxsize %d" is one kind whatever its numbers. At most
/// NETLIB_LOG_REPEAT_LIMIT lines of one kind are written in a second (counted from the kind's
/// first line of that second); the rest are counted and not formatted, and once that second is
/// over the count is written as one line "N more like the last line": by the next line logged,
/// or by the log's own short-lived thread when nothing else is logged, or at exit. When another
/// line came between, the summary ends with ": " and the message of the kind's last line. The
/// bound applies to every target: file, echo and callback.
#pragma once

#include <string>

#include "kvexport.h"

/// Appends "[%m/%d/%Y %H:%M:%S]-" and the formatted message as one line to kvnetlib.log and
/// prints it on stdout (or where NetLibSetLog... and KVNETLIB_LOG put them), within the bound
/// on repeats. Any thread.
KVNETLIB_API void NetLibLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// As NetLibLog, followed by "(%d)" with the last socket error and its system text. Any thread.
KVNETLIB_API void NetLibLogSocketError(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
/// Directory of the running program's executable, without a trailing '/': where kvnetlib.log
/// and Zevero.ini live. Any thread.
KVNETLIB_API std::string GetModulePath();

/// Receives every log line, formatted as in the file, without the line break the log adds.
typedef void (*NetLibLogCallback)(const char* line, void* user);

// Log destinations. Any thread, any time. The first log line or the first of these calls reads
// KVNETLIB_LOG once ("off": no file and no echo; "stderr": no file, echo on stderr; any other
// text: the file's path); calls made afterwards override what it set.

/// Appends the lines to `path` instead of kvnetlib.log beside the program; null: no file. A log
/// file that cannot be written (this one, KVNETLIB_LOG's or the default) is said once on
/// standard error; its lines still go to the echo and the callback.
KVNETLIB_API void NetLibSetLogFile(const char* path);
/// NetLibSetLogEcho: no echo.
constexpr int NETLIB_LOG_ECHO_OFF = 0;
/// NetLibSetLogEcho: every line on standard output (the default).
constexpr int NETLIB_LOG_ECHO_STDOUT = 1;
/// NetLibSetLogEcho: every line on standard error.
constexpr int NETLIB_LOG_ECHO_STDERR = 2;
/// Lines of one kind written per second before the rest are counted (see above).
constexpr int NETLIB_LOG_REPEAT_LIMIT = 5;

/// NETLIB_LOG_ECHO_STDOUT (1, the default; also any value but 0 and 2) echoes every line on
/// standard output, NETLIB_LOG_ECHO_STDERR on standard error, NETLIB_LOG_ECHO_OFF (0) stops the
/// echo.
KVNETLIB_API void NetLibSetLogEcho(int on);
/// Hands every line to `callback` with `user`; null removes it. Lines are delivered one at a
/// time, from the thread that logs (a summary of held-back lines possibly from the log's own); once
/// this returns the previous callback is not running and is not called again. The callback may log,
/// but must not wait for another thread that does, nor call a host or provider (a thread waiting to
/// log may hold their locks).
KVNETLIB_API void NetLibSetLogCallback(NetLibLogCallback callback, void* user);
/// Lines of one kind written per second: NETLIB_LOG_REPEAT_LIMIT by default; 0 (or less) lifts
/// the bound, for an application that bounds what its callback receives itself. Counts held
/// back when the bound is lifted are written at once.
KVNETLIB_API void NetLibSetLogRepeatLimit(int linesPerSecond);
