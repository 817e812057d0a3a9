// SPDX-License-Identifier: MIT
/// @file
/// @brief Reference-counted byte buffer whose objects and data blocks come from fixed-size pools.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fixalloc.h"
#include "kvexport.h"
#include "kvtypes.h"

/// @brief A byte block with a capacity, a valid length, a write offset (fill cursor) and a read
/// offset (drain cursor), shared by reference count.
///
/// Ownership: the creator holds the first reference; Release of the last reference destroys the
/// buffer. A buffer made over someone else's memory (IsOwnBuffer 0) is cloned by any holder that
/// keeps it beyond the call that handed it over.
///
/// Threading: AddRef and Release are atomic and may be called from any thread. Contents,
/// cursors and length belong to one holder at a time; handing a buffer over passes that right.
///
/// Objects and data blocks of up to 64 KiB come from the static pools below. Each thread keeps a
/// few free elements of every pool in front of them (returned to the pools when the thread
/// ends), so creating and releasing buffers in turn on one thread takes no lock. Once the
/// library unloads (the program returns from main), a thread still running works from its
/// cache alone: CreateBuffer gives null once that is empty, and the pools keep their memory for
/// whatever is still held. Under
/// AddressSanitizer free and cached elements are poisoned, so a double Release or a use after
/// Release is reported.
class KVNETLIB_API CKvBuffer {
public:
    /// A data block of at least `n` bytes from the smallest pool that fits (the heap above
    /// 64 KiB); null on failure. Free it with FreeData. Any thread. Data blocks carry a 32-bit
    /// size-class tag in the 4 bytes before the data, and the data starts on a 64-byte boundary.
    static char* AllocData(int n);
    /// Returns a block from AllocData to its pool; null is ignored. Any thread.
    static void FreeData(char* p);
    /// Gives every wholly free plex of the buffer pools but one per pool back to the system
    /// now, instead of when it has stayed free a while. Done by itself when a thread that used
    /// buffers ends and when the process's last TCP connection ends. Any thread.
    static void TrimPools();
    /// A new buffer of `size` bytes (0 means DEFAULT_BUFFER_SIZE), length 0, one reference held
    /// by the caller; null on failure. Any thread.
    static CKvBuffer* CreateBuffer(int size);
    /// A buffer of length `len` over `data`: a copy of it when `copy` is non-zero, else a view of
    /// the caller's memory (IsOwnBuffer 0), which must outlive the buffer. Null on failure.
    static CKvBuffer* CreateBuffer(char* data, int len, int copy);

    /** @name Pool allocation */
    ///@{
    /// Buffer objects come from s_alloc; the placement and file/line forms exist for
    /// source compatibility. The plain form returns null when the pool is exhausted.
    static void* operator new(size_t size) noexcept;
    static void* operator new(size_t size, const char* file, int line) noexcept;
    static void* operator new(size_t, void* p) noexcept { return p; }
    static void operator delete(void* p);
    static void operator delete(void*, void*) {}
    static void operator delete(void* p, const char*, int) { operator delete(p); }
    ///@}

    /// A buffer of `size` bytes (0 means DEFAULT_BUFFER_SIZE); GetData is null when no block
    /// could be had. Prefer CreateBuffer.
    explicit CKvBuffer(int size = 0);
    /// As CreateBuffer(data, len, copy).
    CKvBuffer(char* data, int len, int copy);
    /// Returns an owned data block to its pool. Reached through Release, never directly while
    /// other holders exist.
    ~CKvBuffer();
    /// Not copyable: use Clone, or share with AddRef.
    CKvBuffer(const CKvBuffer&) = delete;
    /// Not copyable: use Clone, or share with AddRef.
    CKvBuffer& operator=(const CKvBuffer&) = delete;

    /// An independent owning copy with the same bytes and cursors, one reference held by the
    /// caller; null on failure.
    CKvBuffer* Clone();
    /// A buffer that takes over `block`, a block from AllocData of at least `capacity` bytes:
    /// capacity `capacity`, length 0, one reference held by the caller, the block freed with
    /// the buffer. Null on failure (the block is then still the caller's). Any thread.
    static CKvBuffer* AdoptData(char* block, int capacity);
    /// Makes a buffer over someone else's memory (IsOwnBuffer 0) own a copy of its bytes, in
    /// place: a pooled block of its length, the same length and cursors. 1 done (or it owned
    /// its bytes already), 0 when no block could be had (the buffer is unchanged). Only for the
    /// holder of the one reference: a shared view is cloned instead.
    int OwnBytes();
    /// Takes one more reference. Any thread.
    void AddRef() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
    /// Drops one reference; the holder whose decrement reaches 0 destroys the buffer and returns
    /// it to the pools. Any thread.
    void Release() {
        // A count of 1 read by a holder means no other holder exists to change it, so the last
        // reference goes without a locked decrement.
        if (m_RefCount.load(std::memory_order_acquire) == 1 ||
            m_RefCount.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
            delete this;
        }
    }
    /// The current number of references (a snapshot when other threads hold some).
    int GetRefCount() const { return m_RefCount.load(std::memory_order_relaxed); }

    /// The first byte of the data block (null when none could be had).
    char* GetData() const { return m_Data; }
    /// The valid length in bytes.
    int GetLength() const { return m_Length; }
    /// Sets the valid length; the caller keeps it within GetMaxLength.
    void SetLength(int n);
    /// The capacity in bytes.
    int GetMaxLength() const { return m_MaxLength; }
    /// Valid bytes after the read offset.
    int GetUnreadLength() const { return m_Length - m_ReadOffset; }
    /// Valid bytes after the write offset.
    int GetUnwriteLength() const { return m_Length - m_WriteOffset; }
    /// Moves the write offset to `n` and makes it the valid length.
    void SetWriteOffset(int n) {
        m_WriteOffset = n;
        m_Length = n;
    }
    /// The write offset.
    int GetWriteOffset() const { return m_WriteOffset; }
    /// The byte at the write offset.
    char* GetWritePtr() const { return m_Data + m_WriteOffset; }
    /// Moves the read offset.
    void SetReadOffset(int n) { m_ReadOffset = n; }
    /// The read offset.
    int GetReadOffset() const { return m_ReadOffset; }
    /// The byte at the read offset.
    char* GetReadPtr() const { return m_Data + m_ReadOffset; }
    /// 1 when the write offset has reached the valid length.
    int IsWriteFull() { return m_WriteOffset == m_Length ? 1 : 0; }
    /// 1 when the read offset has reached the valid length.
    int IsReadFull() { return m_ReadOffset == m_Length ? 1 : 0; }
    /// 1 when the buffer owns its data block, 0 when it views the caller's memory.
    int IsOwnBuffer() { return m_IsOwn; }
    /// Sets the read offset (when `read` is non-zero) and the write offset (when `write` is) to 0.
    void Reset(int read, int write);
    /// Returns 0: buffers never grow.
    int ReSize(int n);

    static CFixedAlloc s_alloc;         ///< Pool of buffer objects.
    static CFixedAlloc s_allocdata1k;   ///< Pool of data blocks of up to 1 KiB.
    static CFixedAlloc s_allocdata4k;   ///< Pool of data blocks of up to 4 KiB.
    static CFixedAlloc s_allocdata16k;  ///< Pool of data blocks of up to 16 KiB.
    static CFixedAlloc s_allocdata64k;  ///< Pool of data blocks of up to 64 KiB.

private:
    std::atomic<int32_t> m_RefCount;
    char* m_Data;
    int m_MaxLength;
    int m_Length;
    int m_WriteOffset;
    int m_ReadOffset;
    int m_IsOwn;
};
