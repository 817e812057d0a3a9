// SPDX-License-Identifier: MIT
/// @file
/// @brief The event interface a provider calls: connections made and lost, frames received,
/// sends.
#pragma once

#include "kvexport.h"

class CKvPacket;

/// @brief The callbacks of a started host; override the ones you need.
///
/// Callbacks arrive on the provider's own threads (the TCP I/O thread, the reliable-UDP service
/// thread), never on an application thread; docs/threading.md says which lock is held for each.
/// OnConnected, OnDisconnect and OnRecvice come with no provider lock held, so they may send,
/// disconnect and query. No callback may call Stop... or Release...: those wait for the very
/// thread that runs it. `flag` is 0, except for a frame received over reliable UDP, where
/// OnRecvice and OnRecvPacket get the ENet channel it came on (0 to 255).
class KVNETLIB_API CKvNetListener {
public:
    /// Stateless.
    CKvNetListener() {}
    /// Copies nothing: the interface has no state.
    CKvNetListener(const CKvNetListener&) {}
    /// Copies nothing: the interface has no state.
    CKvNetListener& operator=(const CKvNetListener&) { return *this; }
    /// Does nothing.
    virtual ~CKvNetListener() {}

    /// One whole received frame, head included; `data` belongs to the provider and is valid only
    /// during the call. Frames of one connection arrive in the order sent (per channel on
    /// reliable UDP). Default: wraps the frame in a packet positioned after the head and calls
    /// OnRecvPacket.
    virtual void OnRecvice(int id, unsigned char* data, int length, int flag);
    /// One received frame, read position after the head. `packet` views the provider's bytes
    /// and is valid only during the call, as is anything taken from it (GetData(), GetBuffer()).
    /// To keep the frame, copy the packet: the copy owns the bytes (a pooled buffer), keeps the
    /// length and read offset, and lives as long as wanted, used by one thread at a time. See
    /// docs/threading.md. Default: nothing.
    virtual void OnRecvPacket(int id, CKvPacket& packet, int flag);
    /// TCP only: connection `id` became writable and is about to write its queue (the first one
    /// of a non-blocking connect comes before OnConnected). Made while the I/O thread holds the
    /// connection-table lock, which is re-entrant. Default: nothing.
    virtual void OnSend(int id);
    /// Connection `id` is established: accepted from a peer, or opened by a connect that had not
    /// finished when ConnectServer returned (a blocking TCP connect raises none). Default:
    /// nothing.
    virtual void OnConnected(int id, int flag);
    /// Connection `id` ended other than by Disconnect or Stop (peer closed, failed, timed out, a
    /// connect failed); the id is invalid afterwards. NetLibGetLastError() (kverror.h) says why
    /// during the call. Default: nothing.
    virtual void OnDisconnect(int id, int flag);
};
