#include "kvnetlib/kvbuffer.h"

#include <cstdlib>
#include <cstring>

#include "kvnetlib/kvassert.h"

// Pool element sizes are the data capacity plus the 4-byte size-class tag.
CFixedAlloc CKvBuffer::s_alloc(sizeof(CKvBuffer), 10);
CFixedAlloc CKvBuffer::s_allocdata1k(1024 + 4, 2);
CFixedAlloc CKvBuffer::s_allocdata4k(4096 + 4, 2);
CFixedAlloc CKvBuffer::s_allocdata16k(16384 + 4, 2);
CFixedAlloc CKvBuffer::s_allocdata64k(65536 + 4, 2);

namespace {

// A data block: | tag (int32, host order) | data ... |; the data pointer is block + 4.
enum SizeClass : int32_t {
    CLASS_1K = 0,
    CLASS_4K = 1,
    CLASS_16K = 2,
    CLASS_64K = 3,
    CLASS_HEAP = 4
};
constexpr size_t TAG_SIZE = sizeof(int32_t);

CFixedAlloc* PoolOf(int32_t tag) {
    switch (tag) {
        case CLASS_1K:
            return &CKvBuffer::s_allocdata1k;
        case CLASS_4K:
            return &CKvBuffer::s_allocdata4k;
        case CLASS_16K:
            return &CKvBuffer::s_allocdata16k;
        case CLASS_64K:
            return &CKvBuffer::s_allocdata64k;
        default:
            return nullptr;
    }
}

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

}  // namespace

char* CKvBuffer::AllocData(int n) {
    const int32_t tag = ClassOf(n);
    CFixedAlloc* pool = PoolOf(tag);
    void* block = pool != nullptr ? pool->Alloc() : std::malloc(static_cast<size_t>(n) + TAG_SIZE);
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &tag, TAG_SIZE);
    return static_cast<char*>(block) + TAG_SIZE;
}

void CKvBuffer::FreeData(char* p) {
    if (p == nullptr) {
        return;
    }
    void* block = p - TAG_SIZE;
    int32_t tag;
    std::memcpy(&tag, block, TAG_SIZE);
    if (tag == CLASS_HEAP) {
        std::free(block);
    } else if (CFixedAlloc* pool = PoolOf(tag)) {
        pool->Free(block);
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
    return s_alloc.Alloc();
}

void* CKvBuffer::operator new(size_t size, const char*, int) noexcept {
    return operator new(size);
}

void CKvBuffer::operator delete(void* p) {
    s_alloc.Free(p);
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
