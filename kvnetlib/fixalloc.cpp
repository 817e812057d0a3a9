#include "kvnetlib/fixalloc.h"

#include <atomic>
#include <cstdint>

#include "kvnetlib/kvassert.h"
#include "kvnetlib/kvlog.h"
#include "kvnetlib/platform/platform.h"
#include "kvnetlib/poolexit.h"

#ifdef KVNETLIB_POOL_POISONING
#include <sanitizer/lsan_interface.h>
#endif

namespace {
std::atomic<bool> s_unloading{false};

// Plexes larger than this are not made: no machine has the memory.
constexpr size_t PLEX_BYTES_LIMIT = static_cast<size_t>(1) << 62;

size_t PlexBytesFor(unsigned nAllocSize, unsigned nBlockSize) {
    const size_t needed = CPlexBlock::ELEMENT_ALIGN + static_cast<size_t>(nAllocSize) * nBlockSize;
    if (needed > PLEX_BYTES_LIMIT) {
        return 0;
    }
    size_t bytes = CPlexBlock::MIN_BYTES;
    while (bytes < needed) {
        bytes <<= 1;
    }
    return bytes;
}
}  // namespace

void KvPoolsBeginUnload() {
    s_unloading.store(true);
}

bool KvPoolsUnloading() {
    return s_unloading.load(std::memory_order_relaxed);
}

CFixedAllocNoSync::CFixedAllocNoSync()
    : m_nAllocSize(0),
      m_nBlockSize(0),
      m_cbPlex(0),
      m_pPlexHead(nullptr),
      m_pPlexTail(nullptr),
      m_pEmpty(nullptr),
      m_pEmptyTail(nullptr),
      m_nEmpty(0),
      m_nUsed(0),
      m_nPlexes(0) {}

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
    const unsigned asked = nBlockSize <= 1 ? 64 : nBlockSize;
    m_cbPlex = PlexBytesFor(m_nAllocSize, asked);
    // The plex is a power of two: whatever room the elements asked for leave is filled too.
    const size_t fits = m_cbPlex > CPlexBlock::ELEMENT_ALIGN
                            ? (m_cbPlex - CPlexBlock::ELEMENT_ALIGN) / m_nAllocSize
                            : asked;
    m_nBlockSize = fits > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(fits);
    m_pPlexHead = nullptr;
    m_pPlexTail = nullptr;
    m_pEmpty = nullptr;
    m_pEmptyTail = nullptr;
    m_nEmpty = 0;
    m_nUsed = 0;
    m_nPlexes = 0;
}

CPlexBlock* CFixedAllocNoSync::NewPlex() {
    void* memory = m_cbPlex != 0 ? kvplat::PagesMap(m_cbPlex, m_cbPlex) : nullptr;
    if (memory == nullptr) {
        NetLibLog("new plex failed,block size %d,block count %d", static_cast<int>(m_nBlockSize),
                  static_cast<int>(m_nAllocSize));
        return nullptr;
    }
#ifdef KVNETLIB_POOL_POISONING
    // Elements in use may hold the only pointer to heap blocks.
    __lsan_register_root_region(memory, m_cbPlex);
#endif
    CPlexBlock* plex = static_cast<CPlexBlock*>(memory);
#ifdef KVNETLIB_POOL_POISONING
    // Every element starts poisoned, so a run past an element in use is reported even into
    // one never handed out.
    char* element = static_cast<char*>(plex->data());
    for (unsigned i = 0; i < m_nBlockSize; ++i, element += m_nAllocSize) {
        MarkFree(element, m_nAllocSize);
    }
#endif
    plex->pNextPlex = nullptr;
    plex->pPrevPlex = nullptr;
    plex->pFree = nullptr;
    plex->nFree = m_nBlockSize;
    plex->nFresh = 0;
    ++m_nPlexes;
    return plex;
}

void CFixedAllocNoSync::ReleasePlex(CPlexBlock* plex) {
#ifdef KVNETLIB_POOL_POISONING
    // The pages may come back for anything else: no poisoned shadow may stay behind.
    ASAN_UNPOISON_MEMORY_REGION(plex, m_cbPlex);
    __lsan_unregister_root_region(plex, m_cbPlex);
#endif
    kvplat::PagesUnmap(plex, m_cbPlex);
    --m_nPlexes;
}

void CFixedAllocNoSync::LinkAtHead(CPlexBlock* plex) {
    plex->pPrevPlex = nullptr;
    plex->pNextPlex = m_pPlexHead;
    if (m_pPlexHead != nullptr) {
        m_pPlexHead->pPrevPlex = plex;
    } else {
        m_pPlexTail = plex;
    }
    m_pPlexHead = plex;
}

void CFixedAllocNoSync::LinkAtTail(CPlexBlock* plex) {
    plex->pNextPlex = nullptr;
    plex->pPrevPlex = m_pPlexTail;
    if (m_pPlexTail != nullptr) {
        m_pPlexTail->pNextPlex = plex;
    } else {
        m_pPlexHead = plex;
    }
    m_pPlexTail = plex;
}

void CFixedAllocNoSync::Unlink(CPlexBlock* plex) {
    if (plex->pPrevPlex != nullptr) {
        plex->pPrevPlex->pNextPlex = plex->pNextPlex;
    } else {
        m_pPlexHead = plex->pNextPlex;
    }
    if (plex->pNextPlex != nullptr) {
        plex->pNextPlex->pPrevPlex = plex->pPrevPlex;
    } else {
        m_pPlexTail = plex->pPrevPlex;
    }
    plex->pNextPlex = nullptr;
    plex->pPrevPlex = nullptr;
}

void* CFixedAllocNoSync::AllocSlow() {
    CPlexBlock* plex = m_pPlexHead;
    if (plex == nullptr || plex->nFree == 0) {
        // Plexes with a free element come first, so every plex in the list is full.
        plex = TakeEmpty();
        if (plex == nullptr && (plex = NewPlex()) == nullptr) {
            return nullptr;
        }
        LinkAtHead(plex);
    }
    void* node;
    if (plex->pFree != nullptr) {
        node = plex->pFree;
        MarkInUse(node, m_nAllocSize);
        plex->pFree = NextOf(node);
    } else {
        // Never handed out: its page is touched only now.
        node = static_cast<char*>(plex->data()) + static_cast<size_t>(plex->nFresh) * m_nAllocSize;
        MarkInUse(node, m_nAllocSize);
        ++plex->nFresh;
    }
    ++m_nUsed;
    if (--plex->nFree == 0 && plex->pNextPlex != nullptr) {
        Unlink(plex);
        LinkAtTail(plex);
    }
    return node;
}

void CFixedAllocNoSync::FreeSlow(void* p) {
    CPlexBlock* plex = PlexOf(p);
    PushFree(plex, p);
    if (plex->nFree == m_nBlockSize) {
        // Kept for the next growth; only plexes that stayed free a while go back.
        Unlink(plex);
        const uint32_t now = kvplat::TickCount();
        KeepEmpty(plex, now);
        ReleaseEmpty(now, EMPTY_KEPT_MS);
    } else if (plex->nFree == 1 && plex != m_pPlexHead) {
        // Was full: to the head, where Alloc looks first.
        Unlink(plex);
        LinkAtHead(plex);
    }
}

void CFixedAllocNoSync::KeepEmpty(CPlexBlock* plex, uint32_t now) {
    plex->nFreeSince = now;
    plex->pPrevPlex = nullptr;
    plex->pNextPlex = m_pEmpty;
    if (m_pEmpty != nullptr) {
        m_pEmpty->pPrevPlex = plex;
    } else {
        m_pEmptyTail = plex;
    }
    m_pEmpty = plex;
    ++m_nEmpty;
}

CPlexBlock* CFixedAllocNoSync::TakeEmpty() {
    CPlexBlock* plex = m_pEmpty;
    if (plex != nullptr) {
        m_pEmpty = plex->pNextPlex;
        if (m_pEmpty != nullptr) {
            m_pEmpty->pPrevPlex = nullptr;
        } else {
            m_pEmptyTail = nullptr;
        }
        --m_nEmpty;
    }
    return plex;
}

void CFixedAllocNoSync::ReleaseEmpty(uint32_t now, uint32_t age) {
    while (m_nEmpty > 1 && now - m_pEmptyTail->nFreeSince >= age) {
        CPlexBlock* oldest = m_pEmptyTail;
        m_pEmptyTail = oldest->pPrevPlex;
        m_pEmptyTail->pNextPlex = nullptr;
        --m_nEmpty;
        ReleasePlex(oldest);
    }
}

void CFixedAllocNoSync::Trim() {
    ReleaseEmpty(0, 0);
}

void CFixedAllocNoSync::FreeAll() {
    while (m_pPlexHead != nullptr) {
        CPlexBlock* plex = m_pPlexHead;
        m_pPlexHead = plex->pNextPlex;
        ReleasePlex(plex);
    }
    while (m_pEmpty != nullptr) {
        CPlexBlock* plex = m_pEmpty;
        m_pEmpty = plex->pNextPlex;
        ReleasePlex(plex);
    }
    m_pPlexTail = nullptr;
    m_pEmptyTail = nullptr;
    m_nEmpty = 0;
    m_nUsed = 0;
}

CFixedAlloc::CFixedAlloc(unsigned nAllocSize, unsigned nBlockSize)
    : CFixedAllocNoSync(nAllocSize, nBlockSize) {}

CFixedAlloc::~CFixedAlloc() {}

void CFixedAlloc::FreeAll() {
    std::lock_guard<std::mutex> guard(m_Lock);
    CFixedAllocNoSync::FreeAll();
}
