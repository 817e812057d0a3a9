// SPDX-License-Identifier: MIT
// Blocking framed socket: connect with a time limit (and `dns:` lookup), whole frames in and out.
#pragma once

#include "kvexport.h"
#include "kvsocket.h"

class CKvBuffer;
class CKvPacket;

constexpr int DNS_SERVER_PORT = 1928;
constexpr int DNS_CONNECT_TIMEOUT = 6;
constexpr int DNS_QUERY_TYPE = 1001;
constexpr int DNS_REPLY_TYPE = 1002;
constexpr int SOCKET_IO_TIMEOUT = 20000;
constexpr int MAX_FRAME_SIZE = 512000;

// Threading: none; every call blocks its thread. Another thread may close the socket to end a
// blocked call.
class KVNETLIB_API CKvSocketEx : public CKvSocket {
public:
    CKvSocketEx() {}
    CKvSocketEx(const CKvSocketEx& other) : CKvSocket(other) {}
    CKvSocketEx& operator=(const CKvSocketEx& other) {
        CKvSocket::operator=(other);
        return *this;
    }
    virtual ~CKvSocketEx() {}

    int Connect(const char* pcAddress, int port, int timeoutSec);
    int SendBuffer(char* data, int length);
    int RecvBuffer(char* data, int length);
    int SendBuffer(CKvBuffer* buffer);  // the caller keeps its reference
    CKvBuffer* RecvBuffer();            // the caller owns the returned reference; null on failure
    int SendPacket(CKvPacket& packet);
    int RecvPacket(CKvPacket& packet);
};
