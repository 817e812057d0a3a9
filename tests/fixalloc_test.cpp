#include "kvnetlib/fixalloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "kvnetlib/kvlog.h"
#include "support/fresh_copy.h"

// The heap-exhaustion case asks for more memory than any machine has; the sanitizer must
// return null for it as the plain heap does, instead of stopping the program.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}

// The C++ heap exhausted too: while set on a thread, every operator new there throws. Each
// plain form is replaced, so what one form allocates another can free.
thread_local bool t_NewFails = false;

void* Allocate(std::size_t size) {
    void* p = t_NewFails ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return t_NewFails ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return t_NewFails ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

// Exposes the plex list, so tests can tell which plex an element lies in.
class ProbedAlloc : public CFixedAllocNoSync {
public:
    using CFixedAllocNoSync::CFixedAllocNoSync;
    CPlexBlock* Head() const { return m_pPlexHead; }
    unsigned BlockSize() const { return m_nBlockSize; }
    static char* FirstElement(CPlexBlock* plex) { return static_cast<char*>(plex->data()); }
};

TEST(FixedAlloc, FillsOnePlexInAddressOrderThenLinksANewOneAtTheHead) {
    ProbedAlloc pool(24, 4);
    char* first = static_cast<char*>(pool.Alloc());
    CPlexBlock* firstPlex = pool.Head();
    ASSERT_NE(firstPlex, nullptr);
    EXPECT_EQ(first, ProbedAlloc::FirstElement(firstPlex));
    EXPECT_EQ(first, reinterpret_cast<char*>(firstPlex) + CPlexBlock::ELEMENT_ALIGN);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % CPlexBlock::ELEMENT_ALIGN, 0u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(static_cast<char*>(pool.Alloc()), first + i * 24) << "element " << i;
        EXPECT_EQ(pool.Head(), firstPlex);
    }
    char* fifth = static_cast<char*>(pool.Alloc());
    ASSERT_NE(pool.Head(), firstPlex);
    EXPECT_EQ(pool.Head()->pNextPlex, firstPlex);
    EXPECT_EQ(fifth, ProbedAlloc::FirstElement(pool.Head()));
}

TEST(FixedAlloc, ReusesTheMostRecentlyFreedElementFirst) {
    CFixedAllocNoSync pool(32, 8);
    void* a = pool.Alloc();
    void* b = pool.Alloc();
    pool.Free(a);
    pool.Free(b);
    EXPECT_EQ(pool.Alloc(), b);
    EXPECT_EQ(pool.Alloc(), a);
    pool.Free(nullptr);  // ignored: the next element is still the plex's third
    EXPECT_EQ(static_cast<char*>(pool.Alloc()), static_cast<char*>(a) + 2 * 32);
}

TEST(FixedAlloc, CorrectsConstructionValuesBelowTheMinimum) {
    struct Case {
        unsigned allocSize, blockSize, expectedSize, expectedBlock;
    } cases[] = {
        {1, 0, sizeof(CNode), 64},
        {0, 1, sizeof(CNode), 64},
        {100, 2, 100, 2},
    };
    for (const Case& c : cases) {
        ProbedAlloc pool(c.allocSize, c.blockSize);
        EXPECT_EQ(pool.GetAllocSize(), c.expectedSize);
        EXPECT_EQ(pool.BlockSize(), c.expectedBlock);
        // The whole first plex is handed out before a second one is made.
        char* first = static_cast<char*>(pool.Alloc());
        CPlexBlock* plex = pool.Head();
        for (unsigned i = 1; i < c.expectedBlock; ++i) {
            ASSERT_EQ(static_cast<char*>(pool.Alloc()), first + i * c.expectedSize);
        }
        pool.Alloc();
        EXPECT_NE(pool.Head(), plex);
    }
}

TEST(FixedAlloc, FreeAllEmptiesThePoolAndLeavesItUsable) {
    ProbedAlloc pool(16, 4);
    pool.FreeAll();  // never allocated: nothing happens
    EXPECT_EQ(pool.Head(), nullptr);
    for (int i = 0; i < 9; ++i) {
        pool.Alloc();
    }
    pool.FreeAll();
    EXPECT_EQ(pool.Head(), nullptr);
    void* again = pool.Alloc();
    ASSERT_NE(pool.Head(), nullptr);
    EXPECT_EQ(again, ProbedAlloc::FirstElement(pool.Head()));
    EXPECT_EQ(pool.Head()->pNextPlex, nullptr);
}

TEST(FixedAlloc, CreateInitialisesADefaultConstructedPool) {
    CFixedAllocNoSync pool;
    pool.Create(48, 3);
    EXPECT_EQ(pool.GetAllocSize(), 48u);
    char* a = static_cast<char*>(pool.Alloc());
    EXPECT_EQ(static_cast<char*>(pool.Alloc()), a + 48);
}

TEST(FixedAlloc, PoolThatNeverHadCreateIsDestroyedSafely) {
    // Storage full of garbage, as a stack or a recycled heap block may be.
    alignas(CFixedAllocNoSync) unsigned char storage[sizeof(CFixedAllocNoSync)];
    std::memset(storage, 0xA5, sizeof(storage));
    CFixedAllocNoSync* pool = new (storage) CFixedAllocNoSync;
    pool->FreeAll();
    EXPECT_EQ(pool->Alloc(), nullptr);  // unusable until Create, not a wild pointer
    pool->~CFixedAllocNoSync();
}

TEST(FixedAlloc, LockedPoolSurvivesManyThreads) {
    CFixedAlloc pool(64, 16);
    auto churn = [&pool](int seed) {
        std::vector<int*> held;
        for (int round = 0; round < 20000; ++round) {
            int* p = static_cast<int*>(pool.Alloc());
            *p = seed;
            held.push_back(p);
            if (held.size() > 8) {
                for (int* q : held) {
                    if (*q != seed) {
                        return false;  // another thread was handed the same element
                    }
                    pool.Free(q);
                }
                held.clear();
            }
        }
        for (int* q : held) {
            pool.Free(q);
        }
        return true;
    };
    std::vector<std::future<bool>> workers;
    for (int t = 0; t < 6; ++t) {
        workers.push_back(std::async(std::launch::async, churn, t));
    }
    for (auto& w : workers) {
        EXPECT_TRUE(w.get());
    }
}

TEST(FixedAlloc, ExhaustedHeapLogsAndReturnsNullWithTheLockFree) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    // 2^31-1 elements of 1 GiB: no heap has that much. The log line is written even when
    // operator new fails too, and no exception comes out.
    CFixedAlloc pool(0x40000000u, 0x7FFFFFFFu);
    void* first = reinterpret_cast<void*>(1);
    t_NewFails = true;
    try {
        first = pool.Alloc();
    } catch (...) {
        t_NewFails = false;
        FAIL() << "Alloc raised an exception";
    }
    t_NewFails = false;
    EXPECT_EQ(first, nullptr);
    auto second = std::async(std::launch::async, [&pool] { return pool.Alloc(); });
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the lock was left held";
    EXPECT_EQ(second.get(), nullptr);
    const std::string log = kvtest::ReadFile(GetModulePath() + "/kvnetlib.log");
    EXPECT_NE(log.find("]-new plex failed,block size 2147483647,block count 1073741824\n"),
              std::string::npos)
        << log;
}

}  // namespace
