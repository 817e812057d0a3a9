// SPDX-License-Identifier: MIT
// Basic types shared by the public headers.
#pragma once

#include <cstdint>

// A socket handle is a file descriptor; -1 is the invalid handle and the error result.
typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Thread and wait values used by CKvThread and CEvent.
#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE (reinterpret_cast<void*>(~static_cast<uintptr_t>(0)))
#endif
#ifndef INFINITE
#define INFINITE 0xFFFFFFFFul
#endif

// Accepted for source compatibility and ignored: events here have no security attributes.
struct SECURITY_ATTRIBUTES;

// Frame head constants (see CKvPacket).
constexpr int PACKET_HEAD_SIZE = 12;
constexpr int DEFAULT_SUBTYPE = 778977;
constexpr int TCP_SEND_MARK = 771128;
constexpr int DEFAULT_BUFFER_SIZE = 0x40000;
