// SPDX-License-Identifier: MIT
/// @file
/// @brief A frame: 12-byte head (length, type, subtype; little-endian int32) and a typed payload.
#pragma once

#include "bytestream.h"
#include "kvexport.h"
#include "kvtypes.h"

class CKvBuffer;

/// @brief One frame, written and read with the CByteStream operations after its 12-byte head.
///
/// Frame layout: | length (int32, head included) | type (int32) | subtype (int32) | payload |,
/// little-endian. To send: construct, SetType(type, true), write values, send through a host
/// (which calls EndWrite). A received packet is positioned after the head.
///
/// Ownership: a packet normally holds one reference on a CKvBuffer and releases it when
/// destroyed; a packet over outside memory holds none.
///
/// A value type: copies, moves and assignments may go into standard containers and be sorted.
/// A packet made or assigned from another never views memory it does not own: a copy shares an
/// owning buffer or copies outside memory into a pooled buffer of its own, and a move hands the
/// owning buffer over (outside memory it copies, as a copy does).
///
/// A send (CKvHost::SendPacket, CKvSocketEx::SendPacket) refuses a packet whose writing failed
/// (WriteFailed(), see CByteStream): its frame would be cut short. SetType with `reset` and
/// BeginWrite start a new frame and forget that failure.
///
/// Threading: one thread uses a packet at a time; its buffer's reference count is atomic.
class KVNETLIB_API CKvPacket : public CByteStream {
public:
    /// A new buffer of DEFAULT_BUFFER_SIZE bytes.
    CKvPacket();
    /// A new buffer of `size` bytes (0: DEFAULT_BUFFER_SIZE). With no memory the packet views
    /// nothing and every write is dropped.
    explicit CKvPacket(int size);
    /// Views `buffer` and takes a reference on it.
    explicit CKvPacket(CKvBuffer* buffer);
    /// Views `len` bytes of outside memory; nothing is copied and no buffer is held.
    CKvPacket(unsigned char* data, int len);
    /// A copy that outlives the memory its original views, with the same length, cursors and
    /// failure state. It shares an owning buffer with a reference of its own; outside memory (a
    /// packet over it, or a buffer that does not own its memory) it copies into a pooled buffer
    /// of its own. A copy that cannot be made has no data (GetData() null).
    CKvPacket(const CKvPacket& other);
    /// Takes over `other`'s owning buffer, view, cursors and failure state; `other` is left
    /// with no buffer and no data (GetData() null) until assigned again. A packet over memory
    /// it does not own is copied instead, as by the copy constructor, and keeps its view.
    CKvPacket(CKvPacket&& other) noexcept;
    /// As the copy; the reference held before is released.
    CKvPacket& operator=(const CKvPacket& other);
    /// As the move; the reference held before is released.
    CKvPacket& operator=(CKvPacket&& other) noexcept;
    /// Releases the buffer reference, if one is held.
    virtual ~CKvPacket();

    /// The frame's first byte: the buffer's data, or the viewed memory.
    char* GetData() const;
    /// The buffer's valid length (set by EndWrite), or the viewed length.
    int GetLength() const;
    /// The buffer, lent: no reference is taken (null for a packet over outside memory).
    CKvBuffer* GetBuffer() const { return m_Buffer; }
    /// The head's type, or -1 when there is no data to hold it.
    int GetType() const;
    /// The head's subtype, or -1 when there is no data to hold it.
    int GetSubType() const;
    /// Stores `type` and DEFAULT_SUBTYPE in the head; with `reset` both cursors first move to
    /// just after the head. 1, or 0 when the memory cannot hold a head.
    int SetType(int type, bool reset);
    /// Stores `subtype` in the head: 1, or 0 when the memory cannot hold a head.
    int SetSubType(int subtype);
    /// Places the read cursor just after the head and forgets a failed read. Returns 1.
    int BeginRead();
    /// Places the write cursor just after the head and forgets a failed write. Returns 1.
    int BeginWrite();
    /// Sets the buffer's length to the write cursor (held to the buffer's capacity) and its read
    /// offset to 0: 1, or 0 without a buffer.
    int EndRead();
    /// Finishes a frame: the buffer's length becomes the write cursor (held to the buffer's
    /// capacity), its read offset 0, and the head's length field the frame's length. Returns 1.
    int EndWrite();

private:
    bool HasField(int offset) const;
    CKvBuffer* KeepableBuffer() const;  // a reference the copy may keep
    bool OwnsItsBytes() const;
    void ViewBufferOf(const CKvPacket& other);
    void TakeOver(CKvPacket& other);
    void StoreFrameLength();

    CKvBuffer* m_Buffer;
};
