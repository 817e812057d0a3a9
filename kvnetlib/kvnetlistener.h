// SPDX-License-Identifier: MIT
// The event interface a provider calls: connections made and lost, frames received, sends.
#pragma once

#include "kvexport.h"

class CKvPacket;

// Callbacks arrive on the provider's own threads (see docs/threading.md).
class KVNETLIB_API CKvNetListener {
public:
    CKvNetListener() {}
    CKvNetListener(const CKvNetListener&) {}
    CKvNetListener& operator=(const CKvNetListener&) { return *this; }
    virtual ~CKvNetListener() {}

    // Default: wraps the frame in a packet positioned after the head and calls OnRecvPacket.
    // `data` is valid only during the call.
    virtual void OnRecvice(int id, unsigned char* data, int length, int flag);
    virtual void OnRecvPacket(int id, CKvPacket& packet, int flag);
    virtual void OnSend(int id);
    virtual void OnConnected(int id, int flag);
    virtual void OnDisconnect(int id, int flag);
};
