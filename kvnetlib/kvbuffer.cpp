#include "kvnetlib/kvbuffer.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kvnetlib/kvassert.h"
#include "kvnetlib/poolexit.h"

namespace {
// A data block: | 60 bytes unused | tag (int32, host order) | data ... |. The data starts 64
// bytes into a 64-byte aligned block, so the data of any two blocks lie a multiple of 64 bytes
// apart: a copy between them never runs with its destination a few bytes ahead of its source
// modulo 4096, where memcpy falls into a slow path on x86-64.
constexpr size_t DATA_OFFSET = CPlexBlock::ELEMENT_ALIGN;
constexpr size_t TAG_SIZE = sizeof(int32_t);
constexpr unsigned PoolElement(unsigned capacity) {
    return static_cast<unsigned>(DATA_OFFSET) + capacity;
}
}  // namespace

CFixedAlloc CKvBuffer::s_alloc(sizeof(CKvBuffer), 10);
CFixedAlloc CKvBuffer::s_allocdata1k(PoolElement(1024), 2);
CFixedAlloc CKvBuffer::s_allocdata4k(PoolElement(4096), 2);
CFixedAlloc CKvBuffer::s_allocdata16k(PoolElement(16384), 2);
CFixedAlloc CKvBuffer::s_allocdata64k(PoolElement(65536), 2);

namespace {
// Destroyed just before the pools above (it is defined after them): from then on threads that
// nobody waited for must neither take elements from the pools nor give any back.
struct PoolsUnloadSentinel {
    ~PoolsUnloadSentinel() { KvPoolsBeginUnload(); }
} s_poolsUnloadSentinel;
}  // namespace

namespace {

enum SizeClass : int32_t {
    CLASS_1K = 0,
    CLASS_4K = 1,
    CLASS_16K = 2,
    CLASS_64K = 3,
    CLASS_HEAP = 4
};

int32_t ClassOf(int n) {
    if (n <= 1024) {
        return CLASS_1K;
    }
    if (n <= 4096) {
        return CLASS_4K;
    }
    if (n <= 16384) {
        return CLASS_16K;
    }
    if (n <= 65536) {
        return CLASS_64K;
    }
    return CLASS_HEAP;
}

// The pools' poisoning, for the elements the caches hold.
struct PoolPoisoning : CFixedAllocNoSync {
    using CFixedAllocNoSync::CheckInUse;
    using CFixedAllocNoSync::MarkFree;
    using CFixedAllocNoSync::MarkInUse;
};

// A few free elements of each buffer pool kept per thread, in front of the shared pools: a
// thread that creates and releases buffers in turn takes no lock. Elements go back to their
// pool when a stack is full and when the thread ends. Cached elements are poisoned like the
// pools' own free elements, so the cache hides no double release from the sanitizer.
void FlushAtThreadExit();

struct PoolStack {
    static constexpr int MAX_ITEMS = 64;
    CFixedAlloc* pool;
    unsigned size;  // the pool's element size
    int capacity;
    int count;
    bool flushing;  // the thread's exit hook is in place
    void* items[MAX_ITEMS];

    // The fast paths touch only this stack; the pool's lock and the exit hook stay out of line
    // so that creating and releasing a buffer is a handful of instructions.
    void* Pop() {
        if (count > 0) {
            void* p = items[--count];
            PoolPoisoning::MarkInUse(p, size);
            return p;
        }
        return PopSlow();
    }
    void Push(void* p) {
        if (count < capacity && flushing) {
            Keep(p);
        } else {
            PushSlow(p);
        }
    }
    void Keep(void* p) {
        PoolPoisoning::CheckInUse(p, size);
        PoolPoisoning::MarkFree(p, size);
        items[count++] = p;
    }
    // A pass that makes or releases many buffers at once moves half a stack per hold of the
    // pool's lock, not one element. Once the pools unload (the plexes stay, so cached elements
    // remain good) the shared pools are not touched again: a new element is then a failed
    // allocation, and one released beyond the cache stays where it is.
    __attribute__((noinline)) void* PopSlow() {
        if (KvPoolsUnloading()) {
            return nullptr;
        }
        if (capacity > 0 && !flushing) {
            FlushAtThreadExit();  // what the batch leaves here goes back when the thread ends
        }
        const int batch = capacity > 1 ? capacity / 2 : 1;
        count = capacity > 0 ? pool->AllocBatch(items, batch) : 0;
        if (count == 0) {
            return pool->Alloc();
        }
        void* p = items[--count];
        for (int i = 0; i < count; ++i) {
            PoolPoisoning::MarkFree(items[i], size);  // cached elements stay poisoned
        }
        return p;
    }
    __attribute__((noinline)) void PushSlow(void* p) {
        if (capacity == 0) {
            if (!KvPoolsUnloading()) {
                pool->Free(p);
            }
            return;
        }
        if (!flushing) {
            FlushAtThreadExit();
        }
        if (count == capacity) {
            if (KvPoolsUnloading()) {
                return;
            }
            const int keep = capacity / 2;
            for (int i = keep; i < count; ++i) {
                PoolPoisoning::MarkInUse(items[i], size);  // the pool checks what it takes back
            }
            pool->FreeBatch(items + keep, count - keep);
            count = keep;
        }
        Keep(p);
    }
    void Flush() {
        if (KvPoolsUnloading()) {
            count = 0;  // the elements stay in the plexes the pools keep at unload
            return;
        }
        while (count > 0) {
            void* p = items[--count];
            PoolPoisoning::MarkInUse(p, size);
            pool->Free(p);
        }
    }
};

// Trivially destructible and constant-initialised, so reaching it costs no guard; the hook
// below empties it when the thread ends.
struct ThreadCache {
    // Objects, then the data classes 0 to 3; fewer of the large blocks are kept back.
    PoolStack stacks[5];
};

// Initial-exec: the library is linked, not loaded late, so the cache is reached at a fixed
// offset from the thread pointer instead of through a call per access.
__attribute__((tls_model("initial-exec"))) thread_local ThreadCache t_cache = {{
    {&CKvBuffer::s_alloc, sizeof(CKvBuffer), 64, 0, false, {}},
    {&CKvBuffer::s_allocdata1k, PoolElement(1024), 32, 0, false, {}},
    {&CKvBuffer::s_allocdata4k, PoolElement(4096), 8, 0, false, {}},
    {&CKvBuffer::s_allocdata16k, PoolElement(16384), 2, 0, false, {}},
    {&CKvBuffer::s_allocdata64k, PoolElement(65536), 2, 0, false, {}},
}};

struct ThreadCacheFlusher {
    ~ThreadCacheFlusher() {
        for (PoolStack& stack : t_cache.stacks) {
            stack.Flush();
            stack.capacity = 0;  // releases after this point go straight to the pools
        }
        // A thread that ends (the I/O thread at a stop) often leaves the pools idle.
        if (!KvPoolsUnloading()) {
            CKvBuffer::TrimPools();
        }
    }
};

void FlushAtThreadExit() {
    static thread_local ThreadCacheFlusher t_flusher;
    (void)t_flusher;
    for (PoolStack& stack : t_cache.stacks) {
        stack.flushing = true;
    }
}

PoolStack& ObjectStack() {
    return t_cache.stacks[0];
}
PoolStack& DataStack(int32_t tag) {
    return t_cache.stacks[1 + tag];
}

}  // namespace

char* CKvBuffer::AllocData(int n) {
    const int32_t tag = ClassOf(n);
    void* block = tag != CLASS_HEAP
                      ? DataStack(tag).Pop()
                      : std::aligned_alloc(
                            DATA_OFFSET, (DATA_OFFSET + static_cast<size_t>(n) + DATA_OFFSET - 1) /
                                             DATA_OFFSET * DATA_OFFSET);
    if (block == nullptr) {
        return nullptr;
    }
    char* data = static_cast<char*>(block) + DATA_OFFSET;
    std::memcpy(data - TAG_SIZE, &tag, TAG_SIZE);
    return data;
}

void CKvBuffer::FreeData(char* p) {
    if (p == nullptr) {
        return;
    }
    void* block = p - DATA_OFFSET;
    int32_t tag;
    std::memcpy(&tag, p - TAG_SIZE, TAG_SIZE);
    if (tag == CLASS_HEAP) {
        std::free(block);
    } else if (tag >= CLASS_1K && tag <= CLASS_64K) {
        DataStack(tag).Push(block);
    }
}

void CKvBuffer::TrimPools() {
    for (CFixedAlloc* pool :
         {&s_alloc, &s_allocdata1k, &s_allocdata4k, &s_allocdata16k, &s_allocdata64k}) {
        pool->Trim();
    }
}

CKvBuffer* CKvBuffer::CreateBuffer(int size) {
    KV_ASSERT(size >= 0, "size>=0");
    KV_ASSERT(size < 1024 * 1024, "size<1024*1024");
    return new CKvBuffer(size);
}

CKvBuffer* CKvBuffer::CreateBuffer(char* data, int len, int copy) {
    return new CKvBuffer(data, len, copy);
}

void* CKvBuffer::operator new(size_t size) noexcept {
    KV_ASSERT(size == s_alloc.GetAllocSize(), "size == s_alloc.GetAllocSize()");
    (void)size;
    return ObjectStack().Pop();
}

void* CKvBuffer::operator new(size_t size, const char*, int) noexcept {
    return operator new(size);
}

void CKvBuffer::operator delete(void* p) {
    if (p != nullptr) {
        ObjectStack().Push(p);
    }
}

CKvBuffer::CKvBuffer(int size)
    : m_RefCount(1),
      m_Data(nullptr),
      m_MaxLength(0),
      m_Length(0),
      m_WriteOffset(0),
      m_ReadOffset(0),
      m_IsOwn(1) {
    if (size == 0) {
        size = DEFAULT_BUFFER_SIZE;
    }
    m_Data = AllocData(size);
    m_MaxLength = size;
}

CKvBuffer::CKvBuffer(char* data, int len, int copy)
    : m_RefCount(1),
      m_Data(nullptr),
      m_MaxLength(len),
      m_Length(len),
      m_WriteOffset(0),
      m_ReadOffset(0),
      m_IsOwn(copy != 0 ? 1 : 0) {
    if (copy == 0) {
        m_Data = data;
        return;
    }
    m_Data = AllocData(len);
    if (m_Data != nullptr && data != nullptr && len > 0) {
        std::memcpy(m_Data, data, static_cast<size_t>(len));
    }
}

CKvBuffer::~CKvBuffer() {
    if (m_IsOwn && m_Data != nullptr) {
        FreeData(m_Data);
    }
}

CKvBuffer* CKvBuffer::Clone() {
    // The clone's capacity is its length: never more than its block holds.
    CKvBuffer* copy = CreateBuffer(m_Data, m_Length, 1);
    if (copy != nullptr) {
        copy->m_WriteOffset = m_WriteOffset;
        copy->m_ReadOffset = m_ReadOffset;
    }
    return copy;
}

CKvBuffer* CKvBuffer::AdoptData(char* block, int capacity) {
    if (block == nullptr || capacity < 0) {
        return nullptr;
    }
    CKvBuffer* buffer = new CKvBuffer(block, 0, 0);
    if (buffer != nullptr) {
        buffer->m_MaxLength = capacity;
        buffer->m_IsOwn = 1;
    }
    return buffer;
}

int CKvBuffer::OwnBytes() {
    if (m_IsOwn) {
        return 1;
    }
    char* block = AllocData(m_Length);
    if (block == nullptr) {
        return 0;
    }
    if (m_Data != nullptr && m_Length > 0) {
        std::memcpy(block, m_Data, static_cast<size_t>(m_Length));
    }
    m_Data = block;
    m_MaxLength = m_Length;
    m_IsOwn = 1;
    return 1;
}

void CKvBuffer::SetLength(int n) {
    KV_ASSERT(m_Length <= m_MaxLength, "m_Length<=m_MaxLength");
    m_Length = n;
}

void CKvBuffer::Reset(int read, int write) {
    if (read) {
        m_ReadOffset = 0;
    }
    if (write) {
        m_WriteOffset = 0;
    }
}

int CKvBuffer::ReSize(int) {
    return 0;
}
