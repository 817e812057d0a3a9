// SPDX-License-Identifier: MIT
// Fixed-size block allocators: elements of one size served from plexes on a free list.
#pragma once

#include <cstring>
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

// Not safe for concurrent use. Alloc and Free are inline: a pointer pop or push.
class KVNETLIB_API CFixedAllocNoSync {
public:
    CFixedAllocNoSync();  // sets nothing: Create must come first
    CFixedAllocNoSync(unsigned nAllocSize, unsigned nBlockSize);
    ~CFixedAllocNoSync();
    CFixedAllocNoSync(const CFixedAllocNoSync&) = delete;
    CFixedAllocNoSync& operator=(const CFixedAllocNoSync&) = delete;

    void Create(unsigned nAllocSize, unsigned nBlockSize);
    unsigned GetAllocSize() const { return m_nAllocSize; }
    void* Alloc() {  // null on failure
        CNode* node = m_pNodeFree;
        if (node == nullptr) {
            return AllocFromNewPlex();
        }
        m_pNodeFree = NextOf(node);
        return node;
    }
    void Free(void* p) {  // null is ignored
        if (p != nullptr) {
            SetNext(p, m_pNodeFree);
            m_pNodeFree = static_cast<CNode*>(p);
        }
    }
    void FreeAll();

protected:
    // Elements lie m_nAllocSize bytes apart, which need not keep a pointer's alignment (the
    // data pools' 1028-byte elements do not), so the free-list link is copied bytewise.
    static CNode* NextOf(const void* node) {
        CNode* next;
        std::memcpy(&next, node, sizeof(next));
        return next;
    }
    static void SetNext(void* node, CNode* next) { std::memcpy(node, &next, sizeof(next)); }
    void* AllocFromNewPlex();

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

    void* Alloc() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return CFixedAllocNoSync::Alloc();
    }
    void Free(void* p) {
        if (p == nullptr) {
            return;  // without taking the lock
        }
        std::lock_guard<std::mutex> guard(m_Lock);
        CFixedAllocNoSync::Free(p);
    }
    void FreeAll();

private:
    // Held only around one list operation (and the heap call of a new plex); nothing
    // re-enters it, so a plain mutex serves.
    std::mutex m_Lock;
};
