#include "kvnetlib/kvbuffer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int32_t TagOf(const char* data) {
    int32_t tag;
    std::memcpy(&tag, data - 4, sizeof(tag));
    return tag;
}

TEST(KvBufferData, ChoosesTheSizeClassByRequestedSize) {
    struct Case {
        int size;
        int32_t tag;
        CFixedAlloc* pool;  // null: the heap
    } cases[] = {
        {-5, 0, &CKvBuffer::s_allocdata1k},     {0, 0, &CKvBuffer::s_allocdata1k},
        {1024, 0, &CKvBuffer::s_allocdata1k},   {1025, 1, &CKvBuffer::s_allocdata4k},
        {4096, 1, &CKvBuffer::s_allocdata4k},   {4097, 2, &CKvBuffer::s_allocdata16k},
        {16384, 2, &CKvBuffer::s_allocdata16k}, {16385, 3, &CKvBuffer::s_allocdata64k},
        {65536, 3, &CKvBuffer::s_allocdata64k}, {65537, 4, nullptr},
        {DEFAULT_BUFFER_SIZE, 4, nullptr},
    };
    for (const auto& c : cases) {
        char* data = CKvBuffer::AllocData(c.size);
        ASSERT_NE(data, nullptr) << c.size;
        EXPECT_EQ(TagOf(data), c.tag) << c.size;
        if (c.size > 0) {
            std::memset(data, 0x5A, static_cast<size_t>(c.size));  // the whole size is usable
        }
        CKvBuffer::FreeData(data);
        if (c.pool != nullptr) {
            // The block went back to its class: the next request of that class reuses it.
            char* again = CKvBuffer::AllocData(c.size);
            EXPECT_EQ(again, data) << c.size;
            CKvBuffer::FreeData(again);
        }
    }
}

TEST(KvBufferData, AThreadThatEndsHandsItsFreeBlocksBackToTheSharedPools) {
    char* data = nullptr;
    std::thread worker([&data] {
        CKvBuffer* buffer = CKvBuffer::CreateBuffer(65536);
        data = buffer->GetData();
        buffer->Release();  // kept by this thread until it ends
    });
    worker.join();
    void* element = CKvBuffer::s_allocdata64k.Alloc();
    EXPECT_EQ(element, data - CPlexBlock::ELEMENT_ALIGN);
    CKvBuffer::s_allocdata64k.Free(element);
}

TEST(KvBufferData, BuffersMadeAndReleasedOnAThreadLeaveNoPlexBehindOnceItEnds) {
    // Ten plexes' worth of each size class, held at once and then released on a thread that
    // ends: the thread's cache goes back, and the pools keep no more than one free plex each.
    struct Case {
        int size;
        CFixedAlloc* pool;
    } cases[] = {
        {1024, &CKvBuffer::s_allocdata1k},
        {4096, &CKvBuffer::s_allocdata4k},
        {16384, &CKvBuffer::s_allocdata16k},
        {65536, &CKvBuffer::s_allocdata64k},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const size_t blocksBefore = c.pool->GetPlexCount();
        const size_t objectsBefore = CKvBuffer::s_alloc.GetPlexCount();
        size_t blocksAtPeak = 0;
        std::thread worker([&] {
            std::vector<CKvBuffer*> held;
            for (unsigned i = 0; i < 10 * c.pool->GetPlexElements(); ++i) {
                held.push_back(CKvBuffer::CreateBuffer(c.size));
                ASSERT_NE(held.back()->GetData(), nullptr);
            }
            blocksAtPeak = c.pool->GetPlexCount();
            for (CKvBuffer* buffer : held) {
                buffer->Release();
            }
        });
        worker.join();
        EXPECT_GE(blocksAtPeak, blocksBefore + 10);
        EXPECT_LE(c.pool->GetPlexCount(), blocksBefore + 1);
        EXPECT_LE(CKvBuffer::s_alloc.GetPlexCount(), objectsBefore + 1);
    }
}

// A copy whose destination sits a few bytes ahead of its source modulo 4096 runs in memcpy's
// slow path; blocks that all start on a 64-byte boundary never meet that way.
TEST(KvBufferData, EveryDataBlockAndEveryCloneStartsOnA64ByteBoundary) {
    std::vector<CKvBuffer*> held;
    for (int size : {1, 1024, 1025, 4096, 16384, 65536, 65537, 200000}) {
        for (int i = 0; i < 3; ++i) {  // more than one element of each pool, and a new plex
            CKvBuffer* buffer = CKvBuffer::CreateBuffer(size);
            ASSERT_NE(buffer, nullptr);
            buffer->SetWriteOffset(size);
            CKvBuffer* copy = buffer->Clone();
            ASSERT_NE(copy, nullptr);
            for (CKvBuffer* b : {buffer, copy}) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(b->GetData()) % 64, 0u) << size;
                held.push_back(b);
            }
        }
    }
    for (CKvBuffer* b : held) {
        b->Release();
    }
}

TEST(KvBufferData, FreeDataIgnoresAnUnknownTagAndNull) {
    char block[16] = {};
    const int32_t tag = 9;
    std::memcpy(block, &tag, sizeof(tag));
    CKvBuffer::FreeData(block + 4);
    CKvBuffer::FreeData(nullptr);
}

TEST(KvBuffer, PoolSizedBufferUsesTheMatchingDataPool) {
    struct Case {
        int size;
        int32_t tag;
    } cases[] = {{1024, 0}, {1025, 1}, {16384, 2}, {65536, 3}, {65537, 4}};
    for (const auto& c : cases) {
        CKvBuffer* buffer = CKvBuffer::CreateBuffer(c.size);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(TagOf(buffer->GetData()), c.tag) << c.size;
        EXPECT_EQ(buffer->GetMaxLength(), c.size);
        buffer->Release();
    }
}

TEST(KvBuffer, SizeZeroMeansTheDefaultCapacityOnTheHeap) {
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetMaxLength(), 262144);
    EXPECT_EQ(buffer->GetLength(), 0);
    EXPECT_EQ(buffer->IsOwnBuffer(), 1);
    EXPECT_EQ(TagOf(buffer->GetData()), 4);
    EXPECT_EQ(buffer->GetRefCount(), 1);
    buffer->Release();
}

TEST(KvBuffer, FreshBufferIsEmptyAndBothCursorsAreFull) {
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(100);
    EXPECT_EQ(buffer->GetLength(), 0);
    EXPECT_EQ(buffer->GetReadOffset(), 0);
    EXPECT_EQ(buffer->GetWriteOffset(), 0);
    EXPECT_EQ(buffer->IsReadFull(), 1);
    EXPECT_EQ(buffer->IsWriteFull(), 1);
    EXPECT_EQ(buffer->GetUnreadLength(), 0);
    EXPECT_EQ(buffer->GetUnwriteLength(), 0);
    buffer->Release();
}

TEST(KvBuffer, CursorsAndLengthFollowTheFillAndDrainRules) {
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(100);
    char* base = buffer->GetData();
    buffer->SetWriteOffset(40);
    EXPECT_EQ(buffer->GetLength(), 40);
    EXPECT_EQ(buffer->GetUnwriteLength(), 0);
    EXPECT_EQ(buffer->IsWriteFull(), 1);
    EXPECT_EQ(buffer->GetWritePtr(), base + 40);
    buffer->SetReadOffset(15);
    EXPECT_EQ(buffer->GetUnreadLength(), 25);
    EXPECT_EQ(buffer->GetReadPtr(), base + 15);
    EXPECT_EQ(buffer->IsReadFull(), 0);

    buffer->Reset(1, 0);
    EXPECT_EQ(buffer->GetReadOffset(), 0);
    EXPECT_EQ(buffer->GetWriteOffset(), 40);
    buffer->SetReadOffset(15);
    buffer->Reset(0, 1);
    EXPECT_EQ(buffer->GetReadOffset(), 15);
    EXPECT_EQ(buffer->GetWriteOffset(), 0);
    EXPECT_EQ(buffer->GetLength(), 40);

    EXPECT_EQ(buffer->ReSize(5000), 0);
    EXPECT_EQ(buffer->GetMaxLength(), 100);
    EXPECT_EQ(buffer->GetLength(), 40);
    EXPECT_EQ(buffer->GetData(), base);
    buffer->Release();
}

TEST(KvBuffer, WrapsOrCopiesOutsideMemory) {
    char outside[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    CKvBuffer* view = CKvBuffer::CreateBuffer(outside, 10, 0);
    EXPECT_EQ(view->GetData(), outside);
    EXPECT_EQ(view->GetLength(), 10);
    EXPECT_EQ(view->GetMaxLength(), 10);
    EXPECT_EQ(view->IsOwnBuffer(), 0);
    view->Release();  // leaves `outside` alone (ASan would report a bad free)
    EXPECT_EQ(outside[9], 9);

    CKvBuffer* copy = CKvBuffer::CreateBuffer(outside, 10, 1);
    EXPECT_NE(copy->GetData(), outside);
    EXPECT_EQ(std::memcmp(copy->GetData(), outside, 10), 0);
    EXPECT_EQ(copy->IsOwnBuffer(), 1);
    EXPECT_EQ(TagOf(copy->GetData()), 0);
    copy->Release();
}

TEST(KvBuffer, CloneCopiesBytesAndCursorsAndOwnsItsBlock) {
    char outside[300];
    for (int i = 0; i < 300; ++i) {
        outside[i] = static_cast<char>(i);
    }
    CKvBuffer* source = CKvBuffer::CreateBuffer(outside, 300, 0);
    source->SetWriteOffset(100);
    source->SetReadOffset(10);

    CKvBuffer* clone = source->Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone->GetData(), source->GetData());
    EXPECT_EQ(clone->GetLength(), 100);
    EXPECT_EQ(std::memcmp(clone->GetData(), outside, 100), 0);
    EXPECT_EQ(clone->GetReadOffset(), 10);
    EXPECT_EQ(clone->GetWriteOffset(), 100);
    EXPECT_EQ(clone->IsOwnBuffer(), 1);
    EXPECT_EQ(clone->GetRefCount(), 1);
    // The clone never claims more room than its block holds.
    EXPECT_LE(clone->GetMaxLength(), 1024);
    EXPECT_GE(clone->GetMaxLength(), clone->GetLength());
    clone->Release();

    EXPECT_EQ(source->GetRefCount(), 1);
    EXPECT_EQ(source->GetData(), outside);
    EXPECT_EQ(source->GetLength(), 100);
    source->Release();
}

TEST(KvBuffer, OwnBytesCopiesViewedMemoryInPlace) {
    char outside[300];
    std::memset(outside, 'a', sizeof outside);
    CKvBuffer* view = CKvBuffer::CreateBuffer(outside, 300, 0);
    view->SetWriteOffset(200);
    view->SetReadOffset(12);
    ASSERT_EQ(1, view->OwnBytes());
    std::memset(outside, 'z', sizeof outside);  // the caller's memory is free to change now
    EXPECT_NE(view->GetData(), outside);
    EXPECT_EQ(1, view->IsOwnBuffer());
    EXPECT_EQ(200, view->GetLength());
    EXPECT_EQ(200, view->GetMaxLength());
    EXPECT_EQ(12, view->GetReadOffset());
    EXPECT_EQ(200, view->GetWriteOffset());
    EXPECT_EQ(std::string(200, 'a'), std::string(view->GetData(), 200));
    EXPECT_EQ(0, reinterpret_cast<uintptr_t>(view->GetData()) % 64);

    char* owned = view->GetData();
    EXPECT_EQ(1, view->OwnBytes());  // already owning: nothing changes
    EXPECT_EQ(owned, view->GetData());
    view->Release();  // returns the block (ASan would report a leak or a bad free)
}

// Freed buffer objects are handed out again most recent first, so a buffer that was destroyed
// exactly once comes back exactly once.
void ExpectReturnedOnce(CKvBuffer* destroyed) {
    CKvBuffer* first = CKvBuffer::CreateBuffer(64);
    CKvBuffer* second = CKvBuffer::CreateBuffer(64);
    EXPECT_EQ(first, destroyed);
    EXPECT_NE(second, destroyed);
    second->Release();
    first->Release();
}

TEST(KvBufferRefCount, LastReleaseDestroysExactlyOnce) {
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(64);
    buffer->AddRef();
    EXPECT_EQ(buffer->GetRefCount(), 2);
    buffer->Release();
    EXPECT_EQ(buffer->GetRefCount(), 1);
    buffer->Release();
    ExpectReturnedOnce(buffer);
}

TEST(KvBufferRefCount, ConcurrentAddRefAndReleaseBalance) {
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(64);
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 50000;
    auto run = [buffer](bool add) {
        for (int i = 0; i < ROUNDS; ++i) {
            add ? buffer->AddRef() : buffer->Release();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back(run, true);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(buffer->GetRefCount(), 1 + THREADS * ROUNDS);
    threads.clear();
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back(run, false);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(buffer->GetRefCount(), 1);
    buffer->Release();
    ExpectReturnedOnce(buffer);
}

TEST(KvBufferRefCount, BuffersHandedToAnotherThreadAreReleasedThere) {
    // Holders on both sides race for the last reference; whoever wins destroys the buffer.
    constexpr int COUNT = 20000;
    std::vector<CKvBuffer*> made(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        made[i] = CKvBuffer::CreateBuffer(i % 3 == 0 ? 100 : 3000);
        std::memset(made[i]->GetData(), i & 0xFF, 100);
        made[i]->AddRef();
    }
    // The other holder reads its buffer before letting go: a buffer destroyed while it still
    // held a reference would by then carry a fresh buffer's bytes (or, under AddressSanitizer,
    // be reported as a use after release).
    std::atomic<int> wrong{0};
    std::thread other([&made, &wrong] {
        for (int i = 0; i < COUNT; ++i) {
            const char* data = made[i]->GetData();
            for (int j = 0; j < 100; ++j) {
                if (data[j] != static_cast<char>(i & 0xFF)) {
                    ++wrong;
                    break;
                }
            }
            made[i]->Release();
        }
    });
    for (int i = 0; i < COUNT; ++i) {
        made[i]->Release();
        // Pools in use from both threads.
        CKvBuffer* fresh = CKvBuffer::CreateBuffer(i % 3 == 0 ? 100 : 3000);
        std::memset(fresh->GetData(), 0xEE, 100);
        fresh->Release();
    }
    other.join();
    EXPECT_EQ(wrong.load(), 0) << "buffers destroyed while another holder still had them";
}

// Ownership errors the pools would otherwise hide: the freed element is handed out again and
// nothing is reported. Under AddressSanitizer free elements, cached ones included, are poisoned.
TEST(KvBufferOwnershipDeathTest, ReleasedBuffersAreReportedWhenTouched) {
#ifndef KVNETLIB_POOL_POISONING
    GTEST_SKIP() << "poisoning is on in AddressSanitizer builds only";
#else
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        const char* what;
        void (*misuse)();
    } cases[] = {
        {"double release",
         [] {
             CKvBuffer* buffer = CKvBuffer::CreateBuffer(64);
             buffer->Release();
             buffer->Release();
         }},
        {"clone after release",
         [] {
             CKvBuffer* buffer = CKvBuffer::CreateBuffer(3000);
             buffer->Release();
             buffer->Clone();
         }},
        {"data read after release",
         [] {
             CKvBuffer* buffer = CKvBuffer::CreateBuffer(100);
             char* data = buffer->GetData();
             buffer->Release();
             volatile char first = data[10];
             (void)first;
         }},
        {"data block freed twice",
         [] {
             char* data = CKvBuffer::AllocData(20000);
             CKvBuffer::FreeData(data);
             CKvBuffer::FreeData(data);
         }},
        {"pool element freed twice",
         [] {
             void* element = CKvBuffer::s_allocdata64k.Alloc();
             CKvBuffer::s_allocdata64k.Free(element);
             CKvBuffer::s_allocdata64k.Free(element);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(c.misuse(), "AddressSanitizer: use-after-poison") << c.what;
    }
#endif
}

// Threads nobody waits for still create and release buffers while the program exits and the
// pools are destroyed: the exit must be clean, neither a crash nor a sanitizer report.
TEST(KvBufferPools, ThreadsStillUsingBuffersWhileTheProgramExits) {
    constexpr int RUNS = 20;
    for (int run = 0; run < RUNS; ++run) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            std::atomic<int> started{0};
            for (int t = 0; t < 8; ++t) {
                std::thread([&started, t] {
                    CKvBuffer* held[4] = {};
                    started.fetch_add(1);
                    for (unsigned i = 0;; ++i) {
                        const int size = (i + t) % 3 == 0 ? 70000 : (i % 2 == 0 ? 100 : 5000);
                        CKvBuffer* fresh = CKvBuffer::CreateBuffer(size);
                        if (fresh != nullptr && fresh->GetData() != nullptr) {
                            std::memset(fresh->GetData(), static_cast<int>(i), 64);
                        }
                        CKvBuffer*& slot = held[i % 4];
                        if (slot != nullptr) {
                            slot->Release();
                        }
                        slot = fresh;
                    }
                }).detach();
            }
            while (started.load() < 8) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        }
        // A corrupted free list can also make the exit spin: that counts as a failure too.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "run " << run << ": the exit did not end within 60 s";
        }
        ASSERT_EQ(ended, child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << run << ": "
            << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status)));
    }
}

}  // namespace
