// SPDX-License-Identifier: MIT
// Internal header: an owning handle for one buffer reference, for paths where a refusal must
// give the reference back and an acceptance hands it on.
#pragma once

#include <memory>

#include "kvbuffer.h"

struct KvBufferRelease {
    void operator()(CKvBuffer* buffer) const {
        if (buffer != nullptr) {
            buffer->Release();
        }
    }
};

// Released when it goes out of scope unless release() handed the reference on.
using KvBufferRef = std::unique_ptr<CKvBuffer, KvBufferRelease>;
