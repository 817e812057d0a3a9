// SPDX-License-Identifier: MIT
// Internal header: a TCP connection's receive space: one read per readiness lands in it, and
// whole frames are cut out of it.
#pragma once

#include <cstdint>

class CKvBuffer;
class CKvBufferQueue;

// Holds a block from the 64 KiB data pool only while bytes of an unfinished frame are in it, so
// an idle connection costs a pointer. Frames that arrived whole are copied out into pooled
// buffers of their own size; a large frame still arriving gets its own buffer at once and the
// rest of it is read straight into that buffer. A frame above 16 KiB, which would get a block
// of the 64 KiB pool anyway, takes the space's own block when it starts it with nothing after
// it, so its bytes are not copied.
//
// Threading: one owner at a time (the connection's I/O thread).
class CKvRecvSpace {
public:
    static constexpr int CAPACITY = 65536;
    // A frame at least this long that has not fully arrived is read into a buffer of its own.
    static constexpr int DIRECT_SIZE = 16384;

    CKvRecvSpace() = default;
    ~CKvRecvSpace();  // returns what it holds to the pools
    CKvRecvSpace(const CKvRecvSpace&) = delete;
    CKvRecvSpace& operator=(const CKvRecvSpace&) = delete;

    // Where the next read goes, taking a block when none is held; null when none could be had.
    char* ReadPtr();
    // How many bytes the next read may take (after ReadPtr).
    int ReadRoom() const;
    // Bytes still missing before the frame in progress is whole; 0 while its length word is not.
    int Missing() const;
    // The length word of the frame in progress is not all there yet.
    bool WantsLengthWord() const;
    // Bytes of that length word still missing (0 once it is whole).
    int LengthWordMissing() const;
    // Holds no bytes (and so no memory).
    bool IsEmpty() const { return m_Block == nullptr && m_Frame == nullptr; }

    // Takes the `n` bytes a read put at ReadPtr() and appends up to `maxFrames` of the frames
    // they complete to `frames` (one reference each), in order; whole frames beyond that stay
    // for Cut. A length word of at most 4 or above `maxLength` stops it: -1, the word in
    // `badWord`, frames cut before it appended. Otherwise the number of frames appended, or -2
    // when no buffer could be had.
    int Take(int n, int maxLength, CKvBufferQueue& frames, int32_t& badWord, int maxFrames);
    // Cuts whole frames already held, as Take does without new bytes.
    int Cut(int maxLength, CKvBufferQueue& frames, int32_t& badWord, int maxFrames);
    // A whole frame (or its length word at least) waits to be cut: Cut would do something.
    bool HasWholeFrame() const;
    // Gives the block back when it holds nothing (after a read that brought nothing).
    void ReleaseIfEmpty();

    void Clear();  // drops every byte held

private:
    // Whether a frame of `length` bytes at the block's start may have the block itself.
    bool CanGiveBlockTo(int length) const;

    char* m_Block = nullptr;       // CAPACITY bytes from the data pool, or null
    int m_Begin = 0;               // first byte not yet cut
    int m_End = 0;                 // one past the last byte read
    CKvBuffer* m_Frame = nullptr;  // a large frame being read straight into its own buffer
};
