// SPDX-License-Identifier: MIT
/// @file
/// @brief Basic types shared by the public headers.
#pragma once

#include <cstdint>

/// A socket handle is a file descriptor.
typedef int SOCKET;
/// The invalid socket handle.
constexpr SOCKET INVALID_SOCKET = -1;
/// The error result of the socket calls.
constexpr int SOCKET_ERROR = -1;

#ifndef INVALID_HANDLE_VALUE
/// The handle of a thread or event that does not exist (CKvThread::GetHandle, CEvent::GetEvent).
#define INVALID_HANDLE_VALUE (reinterpret_cast<void*>(~static_cast<uintptr_t>(0)))
#endif
#ifndef INFINITE
/// A wait without a time limit.
#define INFINITE 0xFFFFFFFFul
#endif

/// Accepted for source compatibility and ignored: events here have no security attributes.
struct SECURITY_ATTRIBUTES;

/// Bytes of the frame head: length, type and subtype, each a little-endian int32 (see
/// CKvPacket).
constexpr int PACKET_HEAD_SIZE = 12;
/// The subtype a new packet's head carries.
constexpr int DEFAULT_SUBTYPE = 778977;
/// The subtype TCP stamps into every frame it sends.
constexpr int TCP_SEND_MARK = 771128;
/// Bytes of a buffer or packet made with size 0 (256 KiB).
constexpr int DEFAULT_BUFFER_SIZE = 0x40000;
