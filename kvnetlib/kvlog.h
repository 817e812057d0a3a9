// SPDX-License-Identifier: MIT
// The diagnostic log: kvnetlib.log beside the running program, every line echoed on stdout.
#pragma once

#include <string>

#include "kvexport.h"

// Appends "[%m/%d/%Y %H:%M:%S]-" and the formatted message as one line. Any thread.
KVNETLIB_API void NetLibLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As NetLibLog, followed by "(%d)" with the last socket error and its system text. Any thread.
KVNETLIB_API void NetLibLogSocketError(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// Directory of the running program's executable, without a trailing '/'. Any thread.
KVNETLIB_API std::string GetModulePath();
