// SPDX-License-Identifier: MIT
/// @file
/// @brief The diagnostic log: kvnetlib.log beside the running program, every line echoed on
/// stdout. Where the lines go can be changed at run time (NetLibSetLog...) or, for a program
/// that cannot be changed, with the environment variable KVNETLIB_LOG.
#pragma once

#include <string>

#include "kvexport.h"

/// Appends "[%m/%d/%Y %H:%M:%S]-" and the formatted message as one line to kvnetlib.log and
/// prints it on stdout. Any thread.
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

/// Appends the lines to `path` instead of kvnetlib.log beside the program; null: no file.
KVNETLIB_API void NetLibSetLogFile(const char* path);
/// 1 echoes every line on standard output (the default), 0 stops the echo.
KVNETLIB_API void NetLibSetLogEcho(int on);
/// Hands every line to `callback` with `user`; null removes it. Lines are delivered one at a
/// time, from the thread that logs; once this returns the previous callback is not running and
/// is not called again. The callback may log, but must not wait for another thread that does.
KVNETLIB_API void NetLibSetLogCallback(NetLibLogCallback callback, void* user);
