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

/// One plex: this header, then the elements from ELEMENT_ALIGN bytes in, in one block of a
/// power of two bytes (at least MIN_BYTES) that starts at a multiple of its own size, so the
/// plex of any element is found from the element's address. Elements whose size is a multiple
/// of 64 start on a cache line, and any two of them lie a multiple of 64 bytes apart.
struct CPlexBlock {
    static constexpr size_t ELEMENT_ALIGN = 64;     ///< Where the first element starts.
    static constexpr size_t MIN_BYTES = 64 * 1024;  ///< The smallest plex.
    CPlexBlock* pNextPlex;                          ///< The next plex in the pool's list, or null.
    CPlexBlock* pPrevPlex;  ///< The previous plex in the pool's list, or null.
    CNode* pFree;           ///< This plex's freed elements.
    unsigned nFree;         ///< Elements not in use: freed ones and those never handed out.
    unsigned nFresh;        ///< Elements handed out at least once; those past them are untouched.
    uint32_t nFreeSince;    ///< Millisecond tick at which every element last became free.
    /// The first element, ELEMENT_ALIGN bytes into the plex.
    void* data() { return reinterpret_cast<char*>(this) + ELEMENT_ALIGN; }
};

/// @brief A pool of elements of one size, served from plexes. A pool keeps one plex whose
/// elements are all free; every further such plex goes back to the system once it has stayed
/// free for EMPTY_KEPT_MS (looked at whenever another plex becomes free), or at once on Trim.
///
/// Not safe for concurrent use. Alloc and Free are inline for the common case: a pointer pop or
/// push within one plex.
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

    /// Elements of `nAllocSize` bytes (at least a pointer), at least `nBlockSize` per plex (64
    /// when 1 or less): a plex is the smallest power of two of at least 64 KiB that holds them,
    /// filled with as many as fit. Forgets any plex held before.
    void Create(unsigned nAllocSize, unsigned nBlockSize);
    /// Bytes per element.
    unsigned GetAllocSize() const { return m_nAllocSize; }
    /// Elements per plex.
    unsigned GetPlexElements() const { return m_nBlockSize; }
    /// Bytes per plex (0 before Create, or when the elements asked for cannot be had).
    size_t GetPlexBytes() const { return m_cbPlex; }
    /// Plexes held from the system now, the wholly free ones kept included.
    size_t GetPlexCount() const { return m_nPlexes; }
    /// Elements handed out and not yet freed.
    size_t GetUsedCount() const { return m_nUsed; }
    /// Gives every wholly free plex but one back to the system now.
    void Trim();
    /// How long a wholly free plex beyond the first is kept, so that a load that swings reuses
    /// it instead of mapping and unmapping a plex each time.
    static constexpr uint32_t EMPTY_KEPT_MS = 1000;
    /// One element, or null when no new plex could be had.
    void* Alloc() {
        CPlexBlock* plex = m_pPlexHead;
        // The pop that leaves the plex full moves it in the list: that is AllocSlow's.
        if (plex != nullptr && plex->pFree != nullptr && plex->nFree > 1) {
            CNode* node = plex->pFree;
            MarkInUse(node, m_nAllocSize);
            plex->pFree = NextOf(node);
            --plex->nFree;
            ++m_nUsed;
            return node;
        }
        return AllocSlow();
    }
    /// Returns an element of this pool; null is ignored.
    void Free(void* p) {
        if (p == nullptr) {
            return;
        }
        CPlexBlock* plex = PlexOf(p);
        // A plex that was full or becomes empty moves in the list: that is FreeSlow's.
        if (plex->nFree == 0 || plex->nFree + 1 == m_nBlockSize) {
            FreeSlow(p);
            return;
        }
        PushFree(plex, p);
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
    /// The plex an element of this pool lies in.
    CPlexBlock* PlexOf(const void* p) const {
        return reinterpret_cast<CPlexBlock*>(reinterpret_cast<uintptr_t>(p) &
                                             ~static_cast<uintptr_t>(m_cbPlex - 1));
    }
    /// Puts an element on its plex's free list.
    void PushFree(CPlexBlock* plex, void* p) {
        CheckInUse(p, m_nAllocSize);
        SetNext(p, plex->pFree);
        plex->pFree = static_cast<CNode*>(p);
        ++plex->nFree;
        --m_nUsed;
        MarkFree(p, m_nAllocSize);
    }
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
    /// Alloc when the head plex has no free element to spare: takes a never-used element, or
    /// a kept free plex or a new one; null on failure.
    void* AllocSlow();
    /// Free into a plex that was full or becomes empty.
    void FreeSlow(void* p);
    /// A new plex from the system, not yet in the list; null (and a log line) on failure.
    CPlexBlock* NewPlex();
    /// Gives a plex back to the system.
    void ReleasePlex(CPlexBlock* plex);
    /// Puts a plex first in the list.
    void LinkAtHead(CPlexBlock* plex);
    /// Puts a plex last in the list.
    void LinkAtTail(CPlexBlock* plex);
    /// Takes a plex out of the list.
    void Unlink(CPlexBlock* plex);
    /// Keeps a wholly free plex, newest first.
    void KeepEmpty(CPlexBlock* plex, uint32_t now);
    /// The newest wholly free plex kept, taken out of the kept ones; null when none.
    CPlexBlock* TakeEmpty();
    /// Gives back the oldest wholly free plexes while more than one is kept and the oldest has
    /// been free for `age` milliseconds at `now`.
    void ReleaseEmpty(uint32_t now, uint32_t age);

    unsigned m_nAllocSize;  ///< Bytes per element.
    unsigned m_nBlockSize;  ///< Elements per plex.
    size_t m_cbPlex;        ///< Bytes per plex, a power of two; 0 when none can be made.
    /// The plexes with an element in use: those with a free element ahead of the full ones, so
    /// Alloc looks at the head only.
    CPlexBlock* m_pPlexHead;
    CPlexBlock* m_pPlexTail;   ///< The last plex of the list.
    CPlexBlock* m_pEmpty;      ///< Wholly free plexes kept for the next growth, newest first.
    CPlexBlock* m_pEmptyTail;  ///< The oldest of them.
    size_t m_nEmpty;           ///< How many are kept.
    size_t m_nUsed;            ///< Elements handed out.
    size_t m_nPlexes;          ///< Plexes held, the wholly free ones kept included.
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
    /// Plexes held from the system now; any thread.
    size_t GetPlexCount() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return CFixedAllocNoSync::GetPlexCount();
    }
    /// Elements handed out and not yet freed; any thread.
    size_t GetUsedCount() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return CFixedAllocNoSync::GetUsedCount();
    }
    /// Gives every wholly free plex but one back to the system now; any thread.
    void Trim() {
        std::lock_guard<std::mutex> guard(m_Lock);
        CFixedAllocNoSync::Trim();
    }
    /// Up to `n` elements into `items` under one hold of the lock; how many it got (fewer only
    /// when no new plex can be had). Any thread.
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
    // Held only around one list operation (and the system call of a new or released plex); nothing
    // re-enters it, so a plain mutex serves.
    std::mutex m_Lock;
};
