#include "kvnetlib/fixalloc.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvnetlib/kvassert.h"
#include "kvnetlib/kvlog.h"
#include "kvnetlib/poolexit.h"

namespace {
std::atomic<bool> s_unloading{false};
}  // namespace

void KvPoolsBeginUnload() {
    s_unloading.store(true);
}

bool KvPoolsUnloading() {
    return s_unloading.load(std::memory_order_relaxed);
}

CPlexBlock* CPlexBlock::Create(CPlexBlock*& pHead, unsigned nMax, unsigned cbElement) {
    KV_ASSERT(nMax > 0 && cbElement > 0, "nMax > 0 && cbElement > 0");
    if (nMax == 0 || cbElement == 0) {
        return nullptr;
    }
    // Layout: | pNextPlex, padding to 64 | element 0 | element 1 | ... | element nMax-1 |
    constexpr size_t ALIGN = CPlexBlock::ELEMENT_ALIGN;
    const size_t elements = static_cast<size_t>(nMax) * cbElement;
    void* memory = elements <= SIZE_MAX - 2 * ALIGN
                       ? std::aligned_alloc(ALIGN, (ALIGN + elements + ALIGN - 1) / ALIGN * ALIGN)
                       : nullptr;
    if (memory == nullptr) {
        NetLibLog("new plex failed,block size %d,block count %d", static_cast<int>(nMax),
                  static_cast<int>(cbElement));
        return nullptr;
    }
    CPlexBlock* plex = static_cast<CPlexBlock*>(memory);
    plex->pNextPlex = pHead;
    pHead = plex;
    return plex;
}

void CPlexBlock::FreeDataChain() {
    CPlexBlock* plex = this;
    while (plex != nullptr) {
        CPlexBlock* next = plex->pNextPlex;
        std::free(plex);
        plex = next;
    }
}

CFixedAllocNoSync::CFixedAllocNoSync()
    : m_nAllocSize(0), m_nBlockSize(0), m_pPlexHead(nullptr), m_pNodeFree(nullptr) {}

CFixedAllocNoSync::CFixedAllocNoSync(unsigned nAllocSize, unsigned nBlockSize) {
    Create(nAllocSize, nBlockSize);
}

CFixedAllocNoSync::~CFixedAllocNoSync() {
    // At unload the plexes stay, reachable from this object's static storage: a thread still
    // running may hold elements of them, and a leak at exit is better than a corrupt heap.
    if (!KvPoolsUnloading()) {
        FreeAll();
    }
}

void CFixedAllocNoSync::Create(unsigned nAllocSize, unsigned nBlockSize) {
    KV_ASSERT(nAllocSize >= sizeof(CNode), "nAllocSize >= sizeof(CNode)");
    KV_ASSERT(nBlockSize > 1, "nBlockSize > 1");
    m_nAllocSize = nAllocSize < sizeof(CNode) ? static_cast<unsigned>(sizeof(CNode)) : nAllocSize;
    m_nBlockSize = nBlockSize <= 1 ? 64 : nBlockSize;
    m_pPlexHead = nullptr;
    m_pNodeFree = nullptr;
}

void* CFixedAllocNoSync::AllocFromNewPlex() {
    CPlexBlock* plex = CPlexBlock::Create(m_pPlexHead, m_nBlockSize, m_nAllocSize);
    if (plex != nullptr) {
        // Thread from the last element down, so the free list runs upward in address order.
        char* first = static_cast<char*>(plex->data());
        for (unsigned i = m_nBlockSize; i-- > 0;) {
            char* element = first + static_cast<size_t>(i) * m_nAllocSize;
            SetNext(element, m_pNodeFree);
            m_pNodeFree = reinterpret_cast<CNode*>(element);
            if (i > 0) {
                MarkFree(element, m_nAllocSize);  // the first is handed out below
            }
        }
    }
    KV_ASSERT(m_pNodeFree != nullptr, "m_pNodeFree != NULL");
    CNode* node = m_pNodeFree;
    if (node != nullptr) {
        m_pNodeFree = NextOf(node);
    }
    return node;
}

void CFixedAllocNoSync::FreeAll() {
    if (m_pPlexHead != nullptr) {
        m_pPlexHead->FreeDataChain();
    }
    m_pPlexHead = nullptr;
    m_pNodeFree = nullptr;
}

CFixedAlloc::CFixedAlloc(unsigned nAllocSize, unsigned nBlockSize)
    : CFixedAllocNoSync(nAllocSize, nBlockSize) {}

CFixedAlloc::~CFixedAlloc() {}

void CFixedAlloc::FreeAll() {
    std::lock_guard<std::mutex> guard(m_Lock);
    CFixedAllocNoSync::FreeAll();
}
