// SPDX-License-Identifier: MIT
// Internal header: a TCP connection's queue of frames to send, small frames packed together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

class CKvBuffer;

// Frames in the order they were queued, each to leave once. A frame of at most PACK_LIMIT
// bytes is copied into the block at the tail (a new block when it does not fit), so a
// connection holds one pooled block, and offers one write piece, per many small frames; a
// larger frame is queued as the buffer itself, never copied. A frame's bytes 0 to length - 1
// are sent, whatever cursors its buffer has.
//
// Memory: a block is started only when a frame does not fit in the last one, so every block
// but the last is full to within PACK_LIMIT bytes; blocks are 16 KiB once 16 KiB wait, smaller
// before, so a quiet connection does not hold a large block for a few bytes.
//
// Not synchronised: its owner holds one lock (the connection's send lock) around every call,
// and the queue needs nothing else, so whichever thread owns the connection may append.
class CKvSendQueue {
public:
    static constexpr int PACK_LIMIT = 1024;

    CKvSendQueue() = default;
    ~CKvSendQueue() { Clear(); }
    CKvSendQueue(const CKvSendQueue&) = delete;
    CKvSendQueue& operator=(const CKvSendQueue&) = delete;

    // Queues the frame in `frame`'s bytes 0 to `length` - 1 (at least a length word), taking
    // the caller's reference: a small frame is copied and the reference released, a larger one
    // is kept (a buffer over someone else's memory first gets bytes of its own). Where the
    // frame's bytes now lie, for the caller to stamp; null when no memory could be had, and
    // the caller keeps its reference.
    char* Push(CKvBuffer* frame, int length);
    // Up to `max` pieces from the head of the queue, adding pieces while fewer than `maxBytes`
    // are offered: their number, and their bytes in `bytes`.
    int Gather(kvplat::SendPiece* pieces, int max, int64_t maxBytes, int64_t& bytes) const;
    // Drops `n` written bytes (at most what is queued) from the head: how many frames they
    // completed.
    int Consume(int64_t n);
    // Drops every frame, written or not.
    void Clear();
    bool empty() const { return m_Head == m_Items.size(); }
    // Bytes queued and not yet written.
    int64_t Bytes() const { return m_Bytes; }
    // Write pieces the queue holds now: one per block, one per large frame.
    size_t Pieces() const { return m_Items.size() - m_Head; }

private:
    // A block of packed frames (frame null; capacity its size) or one large frame (frame its
    // buffer, holding the queue's reference).
    struct Entry {
        char* data;
        CKvBuffer* frame;
        int32_t length;
        int32_t capacity;
    };

    // Room for `length` bytes at the tail, in the last block or a new one; null without memory.
    char* Room(int length);
    // Frames of a block that end within its first `to` bytes, counted from m_Offset.
    int CompletedInBlock(const Entry& block, int32_t to);
    void PopFront();
    static void Drop(const Entry& entry);

    std::vector<Entry> m_Items;
    size_t m_Head = 0;
    // Bytes of the head entry already written.
    int32_t m_Offset = 0;
    // In a head block: where the frame holding byte m_Offset ends (m_Offset itself when its
    // length word is still to be read).
    int32_t m_FrameEnd = 0;
    int64_t m_Bytes = 0;
};
