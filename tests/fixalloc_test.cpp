#include "kvnetlib/fixalloc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <string>
#include <thread>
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
    CPlexBlock* Of(const void* p) const { return PlexOf(p); }
    static char* FirstElement(CPlexBlock* plex) { return static_cast<char*>(plex->data()); }
};

int64_t ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<int64_t>(resident) * 4096;
}

TEST(FixedAlloc, FillsOnePlexInAddressOrderThenMakesANewOne) {
    ProbedAlloc pool(24, 4);
    const unsigned perPlex = pool.GetPlexElements();
    char* first = static_cast<char*>(pool.Alloc());
    CPlexBlock* firstPlex = pool.Head();
    ASSERT_NE(firstPlex, nullptr);
    EXPECT_EQ(first, ProbedAlloc::FirstElement(firstPlex));
    EXPECT_EQ(first, reinterpret_cast<char*>(firstPlex) + CPlexBlock::ELEMENT_ALIGN);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % CPlexBlock::ELEMENT_ALIGN, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(firstPlex) % pool.GetPlexBytes(), 0u);
    for (unsigned i = 1; i < perPlex; ++i) {
        char* next = static_cast<char*>(pool.Alloc());
        ASSERT_EQ(next, first + i * 24) << "element " << i;
        ASSERT_EQ(pool.Of(next), firstPlex);
    }
    EXPECT_EQ(pool.GetPlexCount(), 1u);
    char* overflow = static_cast<char*>(pool.Alloc());
    EXPECT_NE(pool.Of(overflow), firstPlex);
    EXPECT_EQ(overflow, ProbedAlloc::FirstElement(pool.Of(overflow)));
    EXPECT_EQ(pool.GetPlexCount(), 2u);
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

TEST(FixedAlloc, SizesEachPlexAsAPowerOfTwoFilledWithWhatFits) {
    struct Case {
        unsigned allocSize, blockSize, expectedSize;
        size_t expectedPlexBytes;
    } cases[] = {
        {1, 0, sizeof(CNode), 64 * 1024},  // corrected to a pointer, 64 asked
        {0, 1, sizeof(CNode), 64 * 1024}, {100, 2, 100, 64 * 1024},
        {16448, 2, 16448, 64 * 1024},  // three fit where two were asked
        {40000, 2, 40000, 128 * 1024},    {65600, 2, 65600, 256 * 1024},
        {64, 4096, 64, 512 * 1024},  // 4096 elements and the header need 256 KiB + 64
    };
    for (const Case& c : cases) {
        ProbedAlloc pool(c.allocSize, c.blockSize);
        EXPECT_EQ(pool.GetAllocSize(), c.expectedSize);
        EXPECT_EQ(pool.GetPlexBytes(), c.expectedPlexBytes) << c.allocSize;
        const unsigned fits = static_cast<unsigned>(
            (c.expectedPlexBytes - CPlexBlock::ELEMENT_ALIGN) / c.expectedSize);
        EXPECT_EQ(pool.GetPlexElements(), fits) << c.allocSize;
        // The whole first plex is handed out before a second one is made.
        char* first = static_cast<char*>(pool.Alloc());
        for (unsigned i = 1; i < fits; ++i) {
            ASSERT_EQ(static_cast<char*>(pool.Alloc()), first + i * c.expectedSize);
        }
        char* last = first + (fits - 1) * static_cast<size_t>(c.expectedSize);
        EXPECT_LE(last + c.expectedSize,
                  reinterpret_cast<char*>(pool.Of(first)) + pool.GetPlexBytes());
        EXPECT_EQ(pool.GetPlexCount(), 1u);
        pool.Alloc();
        EXPECT_EQ(pool.GetPlexCount(), 2u);
    }
}

// What a pool keeps after a pattern of use: a plex with an element in use stays, a plex that
// has just become wholly free is kept for the next growth, and Trim gives back all of those
// but one.
TEST(FixedAlloc, TrimGivesBackEveryWhollyFreePlexButOne) {
    struct Case {
        const char* name;
        double plexesFilled;       // elements allocated, in plexes
        std::vector<double> kept;  // elements left in use, at these fractions of what was had
        size_t plexesAfterTrim;
    } cases[] = {
        {"one plex emptied is kept", 1, {}, 1},
        {"ten emptied plexes leave one", 10, {}, 1},
        {"one element in use holds its plex", 2, {0.0}, 2},
        {"elements in use in three plexes", 5, {0.0, 0.5, 0.99}, 4},
        {"a partly used plex is not a free one", 1.5, {0.0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFixedAllocNoSync pool(256, 2);
        const size_t count = static_cast<size_t>(c.plexesFilled * pool.GetPlexElements());
        const size_t plexes = (count + pool.GetPlexElements() - 1) / pool.GetPlexElements();
        std::vector<void*> held;
        for (size_t i = 0; i < count; ++i) {
            held.push_back(pool.Alloc());
            ASSERT_NE(held.back(), nullptr);
        }
        EXPECT_EQ(pool.GetUsedCount(), count);
        std::vector<bool> keep(count, false);
        for (double at : c.kept) {
            keep[static_cast<size_t>(at * static_cast<double>(count))] = true;
        }
        // Freed in an order unlike the allocation's, as a server's connections end.
        for (size_t step = 0; step < 2; ++step) {
            for (size_t i = step; i < count; i += 2) {
                if (!keep[i]) {
                    pool.Free(held[i]);
                }
            }
        }
        EXPECT_EQ(pool.GetUsedCount(), c.kept.size());
        EXPECT_EQ(pool.GetPlexCount(), plexes);  // just freed: kept for a swing back
        pool.Trim();
        EXPECT_EQ(pool.GetPlexCount(), c.plexesAfterTrim);
        // The pool still serves, from what it kept before making anything new.
        void* again = pool.Alloc();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(pool.GetPlexCount(), c.plexesAfterTrim);
        pool.Free(again);
        for (size_t i = 0; i < count; ++i) {
            if (keep[i]) {
                pool.Free(held[i]);
            }
        }
        pool.Trim();
        EXPECT_EQ(pool.GetPlexCount(), 1u);
    }
}

TEST(FixedAlloc, PlexesFreeForASecondGoBackWhenAnotherBecomesFree) {
    CFixedAllocNoSync pool(1024, 2);
    const unsigned perPlex = pool.GetPlexElements();
    std::vector<void*> held;
    for (unsigned i = 0; i < 5 * perPlex; ++i) {
        held.push_back(pool.Alloc());
    }
    for (unsigned i = 0; i < 4 * perPlex; ++i) {  // four plexes wholly free, kept
        pool.Free(held[i]);
    }
    EXPECT_EQ(pool.GetPlexCount(), 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(CFixedAllocNoSync::EMPTY_KEPT_MS + 100));
    for (unsigned i = 4 * perPlex; i < 5 * perPlex; ++i) {  // the fifth: the old ones go
        pool.Free(held[i]);
    }
    EXPECT_EQ(pool.GetPlexCount(), 1u);
}

TEST(FixedAlloc, AllocAndFreeAtAPlexBoundaryKeepTheSamePlex) {
    // One element past a full plex, taken and given back in turn: the second plex is kept
    // instead of being made and given back each time.
    ProbedAlloc pool(512, 2);
    std::vector<void*> full;
    for (unsigned i = 0; i < pool.GetPlexElements(); ++i) {
        full.push_back(pool.Alloc());
    }
    void* extra = pool.Alloc();
    for (int round = 0; round < 100; ++round) {
        pool.Free(extra);
        ASSERT_EQ(pool.GetPlexCount(), 2u);
        ASSERT_EQ(pool.Alloc(), extra);
    }
    pool.Free(extra);
    for (void* p : full) {
        pool.Free(p);
    }
}

TEST(FixedAlloc, FreedPlexesLeaveTheProcess) {
    // 64 MiB of elements, written, then freed: all but the one plex kept leaves RSS.
    CFixedAlloc pool(4096, 2);
    constexpr int ELEMENTS = 16384;
    std::vector<char*> held;
    for (int i = 0; i < ELEMENTS; ++i) {
        char* p = static_cast<char*>(pool.Alloc());
        ASSERT_NE(p, nullptr);
        std::memset(p, i, 4096);
        held.push_back(p);
    }
    const int64_t full = ResidentBytes();
    for (char* p : held) {
        pool.Free(p);
    }
    pool.Trim();
    const int64_t freed = ResidentBytes();
    EXPECT_LE(pool.GetPlexCount(), 1u);
    EXPECT_GT(full - freed, 56 * 1024 * 1024) << "full " << full << " freed " << freed;
}

TEST(FixedAlloc, FreeAllEmptiesThePoolAndLeavesItUsable) {
    ProbedAlloc pool(16, 4);
    pool.FreeAll();  // never allocated: nothing happens
    EXPECT_EQ(pool.Head(), nullptr);
    EXPECT_EQ(pool.GetPlexCount(), 0u);
    const size_t count = pool.GetPlexElements() * 2 + 1;
    for (size_t i = 0; i < count; ++i) {
        pool.Alloc();
    }
    EXPECT_EQ(pool.GetPlexCount(), 3u);
    pool.FreeAll();
    EXPECT_EQ(pool.Head(), nullptr);
    EXPECT_EQ(pool.GetPlexCount(), 0u);
    void* again = pool.Alloc();
    ASSERT_NE(pool.Head(), nullptr);
    EXPECT_EQ(again, ProbedAlloc::FirstElement(pool.Head()));
    EXPECT_EQ(pool.GetPlexCount(), 1u);
}

TEST(FixedAlloc, CreateInitialisesADefaultConstructedPool) {
    CFixedAllocNoSync pool;
    pool.Create(48, 3);
    EXPECT_EQ(pool.GetAllocSize(), 48u);
    char* a = static_cast<char*>(pool.Alloc());
    EXPECT_EQ(static_cast<char*>(pool.Alloc()), a + 48);
    EXPECT_GE(pool.GetPlexElements(), 3u);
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

TEST(FixedAlloc, ExhaustedMemoryLogsAndReturnsNullWithTheLockFree) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    // 2^31-1 elements of 1 GiB: no machine has that much. The log line is written even when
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
