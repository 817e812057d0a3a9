// Fixed-size block allocators: elements of one size served from plexes on a free list.
#pragma once

#include <mutex>

#include "kvexport.h"

struct CNode {
    CNode* pNext;
};

// One plex: a link word followed by the elements, in one heap block.
struct CPlexBlock {
    CPlexBlock* pNextPlex;
    void* data() { return this + 1; }
    // Makes a plex of nMax elements of cbElement bytes and links it at the head; null on failure.
    static CPlexBlock* Create(CPlexBlock*& pHead, unsigned nMax, unsigned cbElement);
    void FreeDataChain();
};

// Not safe for concurrent use.
class KVNETLIB_API CFixedAllocNoSync {
public:
    CFixedAllocNoSync();  // sets nothing: Create must come first
    CFixedAllocNoSync(unsigned nAllocSize, unsigned nBlockSize);
    ~CFixedAllocNoSync();
    CFixedAllocNoSync(const CFixedAllocNoSync&) = delete;
    CFixedAllocNoSync& operator=(const CFixedAllocNoSync&) = delete;

    void Create(unsigned nAllocSize, unsigned nBlockSize);
    unsigned GetAllocSize() const { return m_nAllocSize; }
    void* Alloc();       // null on failure
    void Free(void* p);  // null is ignored
    void FreeAll();

protected:
    unsigned m_nAllocSize;
    unsigned m_nBlockSize;
    CPlexBlock* m_pPlexHead;
    CNode* m_pNodeFree;
};

// Each operation under a lock of its own: any thread.
class KVNETLIB_API CFixedAlloc : public CFixedAllocNoSync {
public:
    CFixedAlloc(unsigned nAllocSize, unsigned nBlockSize);
    ~CFixedAlloc();

    void* Alloc();
    void Free(void* p);
    void FreeAll();

private:
    // The lock is held only around one list operation (and the heap call of a new plex), so a
    // plain mutex serves; nothing re-enters it.
    std::mutex m_Lock;
};
