// SPDX-License-Identifier: MIT
// Internal header: the frames of the name-lookup exchange of CKvSocketEx.
//
// Request (type 1001):  | length | 1001 | subtype | n | address text, marker included, 0 |
// Reply   (type 1002):  | length | 1002 | subtype | status | m | address text, 0 |
// All integers are 32-bit little-endian; n and m count the text with its terminator.
#pragma once

#include <cstdint>
#include <string>

#include "kvtypes.h"

class CKvPacket;

// Fills `packet` with the request for `address` (the whole text, marker included); 1 on
// success, 0 when the packet has no memory or the text does not fit.
int KvEncodeLookupRequest(const std::string& address, CKvPacket& packet);

// Decodes a received reply frame of `length` bytes; reads never go past the frame. 1 when the
// frame is of type 1002 and holds a status >= 0: `address` then holds the reply's text when
// the reply carries one (at most 1023 characters) and keeps its value otherwise. 0 when the
// frame is too short, of another type, has no status or a negative one.
int KvDecodeLookupReply(const char* frame, int length, std::string& address);

// Receives one reply frame on the connected socket `s` (at most the 262144 bytes of a default
// packet) and decodes it as KvDecodeLookupReply does; the whole reply must be in before
// `deadline`, a TickCount value. 0 also when the frame does not come whole in time, the
// connection ends first, or its length word is outside 1..262144.
int KvReceiveLookupReply(SOCKET s, uint32_t deadline, std::string& address);
