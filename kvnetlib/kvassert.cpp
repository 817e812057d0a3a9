/*
 * Writes one line to stderr and returns, so callers carry on.
 */
#include "kvnetlib/kvassert.h"

#include <cstdio>

void KvAssertFailed(const char* text, const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, file, line);
}
