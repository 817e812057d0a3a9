// SPDX-License-Identifier: MIT
// Internal header: the frame head every transport carries, and the largest frame accepted.
#pragma once

#include <cstdint>
#include <cstring>

#include "kvsocketex.h"
#include "kvtypes.h"

// A frame on the wire and in a buffer, integers in host (little-endian) order:
//   | 0: length, int32, the whole frame with its head | 4: type | 8: subtype | 12: payload |
constexpr int FRAME_LENGTH_OFFSET = 0;
constexpr int FRAME_TYPE_OFFSET = 4;
constexpr int FRAME_SUBTYPE_OFFSET = 8;
constexpr int FRAME_LENGTH_WORD_SIZE = 4;
constexpr int FRAME_HEAD_SIZE = PACKET_HEAD_SIZE;

// No transport accepts a larger frame, whatever a connection's m_MaxPacketSize says.
constexpr int FRAME_SIZE_LIMIT = 512000;
static_assert(FRAME_SIZE_LIMIT == MAX_FRAME_SIZE, "the blocking client's limit is the same");

inline int32_t LoadFrameWord(const char* at) {
    int32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

inline void StoreFrameWord(char* at, int32_t value) {
    std::memcpy(at, &value, sizeof(value));
}
