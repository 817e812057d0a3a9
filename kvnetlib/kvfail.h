// SPDX-License-Identifier: MIT
// Internal header: how library code records a failure's reason for its caller.
#pragma once

#include <climits>

#include "kverror.h"

// The reason for an errno-style code of the platform layer (kvplat::LastError()).
KvError KvErrorFromSystem(int code);

// Why kvplat::ResolveAll found nothing: the all-ones address it drops is no valid address,
// anything else a name not found.
KvError KvResolveFailure();

// Records `reason` for the calling thread and returns `result`, so that a refusal reads
// `return KvFail(KvError::UnknownId, -1);`.
inline int KvFail(KvError reason, int result) {
    NetLibSetLastError(reason);
    return result;
}

// A time limit in seconds as milliseconds: -1 for a negative one, INT_MAX for any above
// INT_MAX / 1000 s, so that the product never wraps into a short wait.
inline int KvSecondsToMs(int seconds) {
    if (seconds < 0) {
        return -1;
    }
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}
