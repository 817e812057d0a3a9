// SPDX-License-Identifier: MIT
// Reference-counted byte buffer whose objects and data blocks come from fixed-size pools.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fixalloc.h"
#include "kvexport.h"
#include "kvtypes.h"

// Threading: AddRef and Release are atomic and may be called from any thread. Contents,
// cursors and length belong to one holder at a time; handing a buffer over passes that right.
//
// Objects and data blocks of up to 64 KiB come from the static pools below. Each thread keeps a
// few free elements of every pool in front of them (returned to the pools when the thread
// ends), so creating and releasing buffers in turn on one thread takes no lock.
class KVNETLIB_API CKvBuffer {
public:
    // Data blocks carry a 32-bit size-class tag in the 4 bytes before the data.
    static char* AllocData(int n);
    static void FreeData(char* p);
    static CKvBuffer* CreateBuffer(int size);  // 0 means DEFAULT_BUFFER_SIZE; null on failure
    static CKvBuffer* CreateBuffer(char* data, int len, int copy);

    static void* operator new(size_t size) noexcept;
    static void* operator new(size_t size, const char* file, int line) noexcept;
    static void* operator new(size_t, void* p) noexcept { return p; }
    static void operator delete(void* p);
    static void operator delete(void*, void*) {}
    static void operator delete(void* p, const char*, int) { operator delete(p); }

    explicit CKvBuffer(int size = 0);
    CKvBuffer(char* data, int len, int copy);
    ~CKvBuffer();
    CKvBuffer(const CKvBuffer&) = delete;
    CKvBuffer& operator=(const CKvBuffer&) = delete;

    CKvBuffer* Clone();  // independent owning copy with the same bytes and cursors; null on failure
    void AddRef() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
    // The holder whose decrement reaches 0 destroys the buffer and returns it to the pools.
    void Release() {
        // A count of 1 read by a holder means no other holder exists to change it, so the last
        // reference goes without a locked decrement.
        if (m_RefCount.load(std::memory_order_acquire) == 1 ||
            m_RefCount.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
            delete this;
        }
    }
    int GetRefCount() const { return m_RefCount.load(std::memory_order_relaxed); }

    char* GetData() const { return m_Data; }
    int GetLength() const { return m_Length; }
    void SetLength(int n);
    int GetMaxLength() const { return m_MaxLength; }
    int GetUnreadLength() const { return m_Length - m_ReadOffset; }
    int GetUnwriteLength() const { return m_Length - m_WriteOffset; }
    void SetWriteOffset(int n) {
        m_WriteOffset = n;
        m_Length = n;
    }
    int GetWriteOffset() const { return m_WriteOffset; }
    char* GetWritePtr() const { return m_Data + m_WriteOffset; }
    void SetReadOffset(int n) { m_ReadOffset = n; }
    int GetReadOffset() const { return m_ReadOffset; }
    char* GetReadPtr() const { return m_Data + m_ReadOffset; }
    int IsWriteFull() { return m_WriteOffset == m_Length ? 1 : 0; }
    int IsReadFull() { return m_ReadOffset == m_Length ? 1 : 0; }
    int IsOwnBuffer() { return m_IsOwn; }
    void Reset(int read, int write);
    int ReSize(int n);  // returns 0: buffers never grow

    // The pools: buffer objects, and data blocks of up to 1, 4, 16 and 64 KiB.
    static CFixedAlloc s_alloc;
    static CFixedAlloc s_allocdata1k;
    static CFixedAlloc s_allocdata4k;
    static CFixedAlloc s_allocdata16k;
    static CFixedAlloc s_allocdata64k;

private:
    std::atomic<int32_t> m_RefCount;
    char* m_Data;
    int m_MaxLength;
    int m_Length;
    int m_WriteOffset;
    int m_ReadOffset;
    int m_IsOwn;
};
