// SPDX-License-Identifier: MIT
// Internal header: debug-build assertions that report and continue.
#pragma once

// Reports "Assertion failed: <text>, file <file>, line <line>" on standard error.
void KvAssertFailed(const char* text, const char* file, int line);

#ifndef NDEBUG
#define KV_ASSERT(cond, text) ((cond) ? (void)0 : KvAssertFailed(text, __FILE__, __LINE__))
#else
#define KV_ASSERT(cond, text) ((void)0)
#endif
