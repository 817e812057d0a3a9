// SPDX-License-Identifier: MIT
/// @file
/// @brief Fixed-size block allocators: elements of one size served from plexes on a free list.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "kvexport.h"

#if defined(__SANITIZE_ADDRESS__)
/// Defined under AddressSanitizer: free elements are poisoned, so that a double Free, a use
/// after Free and a read of a released buffer are reported where they happen instead of the
/// same element being handed out twice.
#define KVNETLIB_POOL_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVNETLIB_POOL_POISONING 1
#endif
#endif
#ifdef KVNETLIB_POOL_POISONING
#include <sanitizer/asan_interface.h>
#endif

/// A free element's link to the next free element.
struct CNode {
    CNode* pNext;  ///< The next free element, or null.
};

/// One plex: a link word, then the elements from the next 64-byte boundary, in one 64-byte
/// aligned heap block. Elements whose size is a multiple of 64 therefore start on a cache line,
/// and any two of them lie a multiple of 64 bytes apart.
struct CPlexBlock {
    static constexpr size_t ELEMENT_ALIGN = 64;  ///< Where the first element starts.
    CPlexBlock* pNextPlex;                       ///< The plex made before this one, or null.
    /// The first element, ELEMENT_ALIGN bytes into the plex.
    void* data() { return reinterpret_cast<char*>(this) + ELEMENT_ALIGN; }
    /// Makes a plex of nMax elements of cbElement bytes and links it at the head; null (and a
    /// log line) on failure.
    static CPlexBlock* Create(CPlexBlock*& pHead, unsigned nMax, unsigned cbElement);
    /// Frees this plex and every one linked after it.
    void FreeDataChain();
};

/// @brief A pool of elements of one size, allocated nBlockSize at a time and never returned to
/// the heap until FreeAll or destruction.
///
/// Not safe for concurrent use. Alloc and Free are inline: a pointer pop or push.
class KVNETLIB_API CFixedAllocNoSync {
public:
    /// Empty and unusable until Create; destroying it frees nothing.
    CFixedAllocNoSync();
    /// As Create(nAllocSize, nBlockSize).
    CFixedAllocNoSync(unsigned nAllocSize, unsigned nBlockSize);
    /// Frees every plex: elements still in use become invalid. A pool destroyed while the
    /// library unloads keeps its plexes, for threads that still hold elements.
    ~CFixedAllocNoSync();
    /// Not copyable: the pool owns its plexes.
    CFixedAllocNoSync(const CFixedAllocNoSync&) = delete;
    /// Not copyable: the pool owns its plexes.
    CFixedAllocNoSync& operator=(const CFixedAllocNoSync&) = delete;

    /// Elements of `nAllocSize` bytes (at least a pointer), `nBlockSize` per plex (64 when 1 or
    /// less); forgets any plex held before.
    void Create(unsigned nAllocSize, unsigned nBlockSize);
    /// Bytes per element.
    unsigned GetAllocSize() const { return m_nAllocSize; }
    /// One element, or null when no new plex could be had.
    void* Alloc() {
        CNode* node = m_pNodeFree;
        if (node == nullptr) {
            return AllocFromNewPlex();
        }
        MarkInUse(node, m_nAllocSize);
        m_pNodeFree = NextOf(node);
        return node;
    }
    /// Returns an element of this pool; null is ignored.
    void Free(void* p) {
        if (p != nullptr) {
            CheckInUse(p, m_nAllocSize);
            SetNext(p, m_pNodeFree);
            m_pNodeFree = static_cast<CNode*>(p);
            MarkFree(p, m_nAllocSize);
        }
    }
    /// Frees every plex: every element, in use or not, becomes invalid.
    void FreeAll();

protected:
    /// The link stored in a free element. Elements lie m_nAllocSize bytes apart, which need not
    /// keep a pointer's alignment (a pool of 12-byte elements does not), so the free-list link
    /// is copied bytewise.
    static CNode* NextOf(const void* node) {
        CNode* next;
        std::memcpy(&next, node, sizeof(next));
        return next;
    }
    /// Stores the link in a free element, bytewise.
    static void SetNext(void* node, CNode* next) { std::memcpy(node, &next, sizeof(next)); }
#ifdef KVNETLIB_POOL_POISONING
    /// The 8-byte granules of AddressSanitizer's shadow that lie wholly inside an element.
    /// Elements need not start on a granule, and the shadow of a granule two elements share
    /// would be written by two threads at once, so only these are poisoned.
    static void OwnGranules(const void* p, unsigned size, char*& begin, char*& end) {
        const uintptr_t first = reinterpret_cast<uintptr_t>(p);
        begin = reinterpret_cast<char*>((first + 7) & ~static_cast<uintptr_t>(7));
        end = reinterpret_cast<char*>((first + size) & ~static_cast<uintptr_t>(7));
    }
    /// Poisons a free element for AddressSanitizer (nothing in other builds).
    static void MarkFree(void* p, unsigned size) {
        char *begin, *end;
        OwnGranules(p, size, begin, end);
        if (begin < end) {
            ASAN_POISON_MEMORY_REGION(begin, static_cast<size_t>(end - begin));
        }
    }
    /// Unpoisons an element handed out.
    static void MarkInUse(void* p, unsigned size) {
        char *begin, *end;
        OwnGranules(p, size, begin, end);
        if (begin < end) {
            ASAN_UNPOISON_MEMORY_REGION(begin, static_cast<size_t>(end - begin));
        }
    }
    /// Reads a byte the element has to itself: an element already free is reported here, as a
    /// use after poison, before it could go on a free list twice.
    static void CheckInUse(const void* p, unsigned size) {
        char *begin, *end;
        OwnGranules(p, size, begin, end);
        if (begin < end) {
            (void)*static_cast<volatile const char*>(begin);
        }
    }
#else
    /// Poisons a free element for AddressSanitizer (nothing in other builds).
    static void MarkFree(void*, unsigned) {}
    /// Unpoisons an element handed out.
    static void MarkInUse(void*, unsigned) {}
    /// Reports an element that is already free (nothing in other builds).
    static void CheckInUse(const void*, unsigned) {}
#endif
    /// Threads a new plex onto the free list and takes its first element; null on failure.
    void* AllocFromNewPlex();

    unsigned m_nAllocSize;    ///< Bytes per element.
    unsigned m_nBlockSize;    ///< Elements per plex.
    CPlexBlock* m_pPlexHead;  ///< The newest plex.
    CNode* m_pNodeFree;       ///< The first free element.
};

/// @brief CFixedAllocNoSync with each operation under a lock of its own: any thread.
class KVNETLIB_API CFixedAlloc : public CFixedAllocNoSync {
public:
    /// As CFixedAllocNoSync(nAllocSize, nBlockSize).
    CFixedAlloc(unsigned nAllocSize, unsigned nBlockSize);
    /// Frees every plex.
    ~CFixedAlloc();

    /// One element, or null; any thread.
    void* Alloc() {
        std::lock_guard<std::mutex> guard(m_Lock);
        try {
            return CFixedAllocNoSync::Alloc();
        } catch (...) {
            return nullptr;  // nothing is raised across the library boundary
        }
    }
    /// Returns an element; null is ignored without taking the lock. Any thread.
    void Free(void* p) {
        if (p == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> guard(m_Lock);
        CFixedAllocNoSync::Free(p);
    }
    /// Up to `n` elements into `items` under one hold of the lock; how many it got (fewer only
    /// when the heap is exhausted). Any thread.
    int AllocBatch(void** items, int n) {
        std::lock_guard<std::mutex> guard(m_Lock);
        int got = 0;
        while (got < n && (items[got] = CFixedAllocNoSync::Alloc()) != nullptr) {
            ++got;
        }
        return got;
    }
    /// Returns `n` elements (none null) under one hold of the lock. Any thread.
    void FreeBatch(void* const* items, int n) {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (int i = 0; i < n; ++i) {
            CFixedAllocNoSync::Free(items[i]);
        }
    }
    /// Frees every plex, under the lock.
    void FreeAll();

private:
    // Held only around one list operation (and the heap call of a new plex); nothing
    // re-enters it, so a plain mutex serves.
    std::mutex m_Lock;
};
