/*
 * The tests cover a packet's whole life: writing a frame after its 12-byte head, finishing it,
 * reading it back, and copying, assigning or moving it. A packet works either on a
 * reference-counted CKvBuffer or directly on memory it was given, and many checks concern how the
 * two differ. SetType with reset or BeginWrite comes before the payload and EndWrite after it,
 * while BeginRead comes before reading. Packets that share a buffer hold one reference each, so
 * the reference counts show whether ownership is exact. The last tests use packets as plain values
 * in vectors, also across two threads.
 */
#include "kvnetlib/kvpacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvbuffer.h"

namespace {

// Reads a head field straight from the bytes, bypassing the packet's getters. The copy through
// memcpy works at any alignment.
int32_t FieldAt(const char* data, int offset) {
    int32_t v;
    std::memcpy(&v, data + offset, 4);
    return v;
}

TEST(KvPacketFrame, FinishedFrameHoldsLengthTypeSubtypeAndPayload) {
    CKvPacket packet;
    EXPECT_EQ(packet.SetType(7, true), 1);
    packet.Write(0x01020304);
    EXPECT_EQ(packet.EndWrite(), 1);
    EXPECT_EQ(packet.GetLength(), 16);
    // The length of 16 counts the 12 bytes of head as well as the 4 of payload. The fields are
    // stored with the lowest byte first.
    const unsigned char expected[16] = {16,   0,    0,    0, 7, 0, 0, 0,
                                        0xE1, 0xE2, 0x0B, 0, 4, 3, 2, 1};  // 778977 = 0x000BE2E1
    EXPECT_EQ(std::memcmp(packet.GetData(), expected, 16), 0);
    EXPECT_EQ(packet.GetType(), 7);
    EXPECT_EQ(packet.GetSubType(), DEFAULT_SUBTYPE);
    CKvBuffer* buffer = packet.GetBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetMaxLength(), DEFAULT_BUFFER_SIZE);
    EXPECT_EQ(buffer->GetLength(), 16);
    EXPECT_EQ(buffer->GetReadOffset(), 0);

    EXPECT_EQ(packet.SetSubType(TCP_SEND_MARK), 1);
    EXPECT_EQ(packet.GetSubType(), TCP_SEND_MARK);
}

TEST(KvPacketFrame, SetTypeWithoutResetLeavesTheCursors) {
    CKvPacket packet(64);
    packet.SetType(7, true);
    packet.Write(1);
    // 14 differs from both the start and the end of the payload, so a cursor that was moved by
    // SetType cannot go unnoticed.
    packet.SetReadOffset(14);
    packet.SetType(9, false);
    EXPECT_EQ(packet.GetWriteOffset(), 16);
    EXPECT_EQ(packet.GetReadOffset(), 14);
    EXPECT_EQ(packet.GetType(), 9);
    packet.SetType(9, true);
    EXPECT_EQ(packet.GetWriteOffset(), 12);
    EXPECT_EQ(packet.GetReadOffset(), 12);
}

TEST(KvPacketFrame, WritingWithoutBeginWriteStartsOverTheHead) {
    CKvPacket packet(64);
    // A new packet's write cursor is at 0, so without BeginWrite or a resetting SetType the
    // payload lands on the length field.
    packet.Write(0x55);
    EXPECT_EQ(FieldAt(packet.GetData(), 0), 0x55);
    EXPECT_EQ(packet.GetWriteOffset(), 4);
}

TEST(KvPacketFrame, ReadsTheFramePositionedAfterTheHead) {
    CKvPacket out(128);
    out.SetType(3, true);
    out << 42 << "hi" << 1.5;
    out.EndWrite();

    // This packet only views the bytes of `out`, which therefore has to outlive it. Values must be
    // extracted in the order they were written.
    CKvPacket in(reinterpret_cast<unsigned char*>(out.GetData()), out.GetLength());
    EXPECT_EQ(in.BeginRead(), 1);
    int i = 0;
    std::string s;
    double d = 0;
    in >> i >> s >> d;
    EXPECT_EQ(i, 42);
    EXPECT_EQ(s, "hi");
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(in.GetUnreadLength(), 0);
    EXPECT_EQ(in.GetType(), 3);
}

TEST(KvPacketMemory, MemoryBackedPacketDescribesAllItsMemory) {
    unsigned char memory[20] = {};
    CKvPacket packet(memory, 20);
    EXPECT_EQ(packet.GetBuffer(), nullptr);
    EXPECT_EQ(packet.GetData(), reinterpret_cast<char*>(memory));
    packet.BeginWrite();
    packet.Write(1);
    EXPECT_EQ(packet.EndWrite(), 1);
    // Without a buffer, EndWrite stores the size of the memory, 20, and not the write offset,
    // which is 16 here.
    EXPECT_EQ(FieldAt(packet.GetData(), 0), 20);
    EXPECT_EQ(packet.GetLength(), 20);
    // EndRead reports 0 because there is no buffer to store a length in.
    EXPECT_EQ(packet.EndRead(), 0);
    int v;
    // Offset 16 leaves exactly four bytes, so the first read takes them and the second finds
    // nothing.
    packet.SetReadOffset(16);
    EXPECT_EQ(packet.Read(v), 1);
    EXPECT_EQ(packet.Read(v), 0);  // the frame's end is the limit
}

TEST(KvPacketMemory, HeadFieldsOutsideTheMemoryAreNeitherReadNorWritten) {
    CKvPacket none(nullptr, 0);
    EXPECT_EQ(none.GetType(), -1);
    EXPECT_EQ(none.GetSubType(), -1);
    EXPECT_EQ(none.SetType(1, true), 0);
    EXPECT_EQ(none.SetSubType(1), 0);
    // EndWrite still reports 1 here, so its result does not tell that a length was stored.
    EXPECT_EQ(none.EndWrite(), 1);

    // Heap blocks of the exact size: ASan reports any access past them.
    std::vector<unsigned char> five = {5, 0, 0, 0, 9};
    // The type occupies bytes 4 to 7, and only the first of them exists here. A field that is
    // partly inside counts as missing.
    CKvPacket tiny(five.data(), 5);
    EXPECT_EQ(tiny.GetType(), -1);
    EXPECT_EQ(tiny.GetSubType(), -1);
    EXPECT_EQ(tiny.SetType(1, false), 0);

    std::vector<unsigned char> eight = {8, 0, 0, 0, 6, 0, 0, 0};
    // Eight bytes hold the length and the whole type, but the subtype would begin at byte 8.
    CKvPacket typeOnly(eight.data(), 8);
    EXPECT_EQ(typeOnly.GetType(), 6);
    EXPECT_EQ(typeOnly.GetSubType(), -1);
}

TEST(KvPacketBuffer, BufferCapacityIsTheStreamLimit) {
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(100);
    CKvPacket packet(buffer);
    // The qualified call asks the stream for its limit, the capacity of 100. The packet's own
    // GetLength gives the frame's length, 12 after EndWrite.
    EXPECT_EQ(packet.CByteStream::GetLength(), 100);
    packet.SetType(1, true);
    packet.EndWrite();
    EXPECT_EQ(packet.GetLength(), 12);
    // A read past the frame's end only fails at the capacity.
    packet.BeginRead();
    char c;
    int reads = 0;
    // Reading starts at 12 and stops at the capacity, so 100 - 12 = 88 single bytes succeed
    // although the frame has no payload.
    while (packet.Read(c)) {
        ++reads;
    }
    EXPECT_EQ(reads, 88);
    buffer->Release();
}

TEST(KvPacketBuffer, EndReadStoresTheWriteOffsetInTheBuffer) {
    CKvPacket packet(64);
    packet.SetType(1, true);
    packet.Write(5);
    const int32_t marker = -1;
    // Overwrites the stored length with a value that EndRead would have to replace if it wrote
    // one.
    std::memcpy(packet.GetData(), &marker, 4);
    // A read offset other than 0 makes the reset by EndRead visible.
    packet.GetBuffer()->SetReadOffset(3);
    EXPECT_EQ(packet.EndRead(), 1);
    EXPECT_EQ(packet.GetBuffer()->GetLength(), 16);
    EXPECT_EQ(packet.GetBuffer()->GetReadOffset(), 0);
    EXPECT_EQ(FieldAt(packet.GetData(), 0), -1) << "EndRead stores no length";
}

TEST(KvPacketBuffer, PacketsHoldOneReferenceEach) {
    // CreateBuffer gives its caller the first reference, so one packet makes two and its copy
    // three. Each scope that closes gives one back.
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(64);
    {
        CKvPacket packet(buffer);
        EXPECT_EQ(buffer->GetRefCount(), 2);
        {
            CKvPacket copy(packet);
            EXPECT_EQ(buffer->GetRefCount(), 3);
            EXPECT_EQ(copy.GetData(), buffer->GetData());
        }
        EXPECT_EQ(buffer->GetRefCount(), 2);
    }
    EXPECT_EQ(buffer->GetRefCount(), 1);
    buffer->Release();
}

TEST(KvPacketBuffer, AssignmentReleasesTheOldBufferAndViewsTheNewOne) {
    CKvBuffer* oldBuffer = CKvBuffer::CreateBuffer(64);
    CKvBuffer* newBuffer = CKvBuffer::CreateBuffer(200);
    {
        CKvPacket target(oldBuffer);
        CKvPacket source(newBuffer);
        source.SetType(4, true);
        ASSERT_EQ(oldBuffer->GetRefCount(), 2);
        target = source;
        EXPECT_EQ(oldBuffer->GetRefCount(), 1);
        // The three references belong to the test, `source` and `target`.
        EXPECT_EQ(newBuffer->GetRefCount(), 3);
        EXPECT_EQ(target.GetBuffer(), newBuffer);
        EXPECT_EQ(target.CByteStream::GetData(), newBuffer->GetData());
        EXPECT_EQ(target.CByteStream::GetLength(), 200);
        // The cursors are taken over with the buffer, so the next write continues after the head
        // that `source` wrote.
        EXPECT_EQ(target.GetWriteOffset(), 12);
        target.Write(9);  // lands in the new buffer
        EXPECT_EQ(FieldAt(newBuffer->GetData(), 12), 9);

        // Through a reference: clang rejects a literal self-assignment.
        CKvPacket& sameObject = target;
        // Releasing the old buffer before taking the new reference could destroy it here, as both
        // are the same one. The count has to stay at 3.
        target = sameObject;
        EXPECT_EQ(newBuffer->GetRefCount(), 3);

        unsigned char memory[16] = {16, 0, 0, 0, 6};
        CKvPacket outside(memory, 16);
        target = outside;
        // The test and `source` still hold the new buffer; `target` has given up its reference.
        EXPECT_EQ(newBuffer->GetRefCount(), 2);
        // Outside memory is copied into a buffer of the target's own.
        ASSERT_NE(target.GetBuffer(), nullptr);
        EXPECT_NE(target.GetData(), reinterpret_cast<char*>(memory));
        EXPECT_EQ(std::memcmp(target.GetData(), memory, 16), 0);
    }
    EXPECT_EQ(oldBuffer->GetRefCount(), 1);
    EXPECT_EQ(newBuffer->GetRefCount(), 1);
    oldBuffer->Release();
    newBuffer->Release();
}

// What a listener keeps must stay intact after the memory the packet viewed is reused.
TEST(KvPacketCopy, CopiesOfViewsOwnTheirBytes) {
    // Each case chooses what the original packet views and how it is taken over. In all of them
    // the result must own its bytes.
    struct Case {
        const char* what;
        bool overBuffer;  // a buffer over the memory rather than the memory itself
        bool assign;
        bool move;  // a move of a view copies as a copy does
    } cases[] = {
        {"copy of a memory-backed packet", false, false, false},
        {"assignment of a memory-backed packet", false, true, false},
        {"copy of a packet on a non-owning buffer", true, false, false},
        {"assignment of a packet on a non-owning buffer", true, true, false},
        {"move of a memory-backed packet", false, false, true},
        {"move assignment of a packet on a non-owning buffer", true, true, true},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> memory(3000);
        // The 700 integers and the head take 2812 of the 3000 bytes. As a packet over plain memory
        // stores the full size, the expected length later is 3000.
        CKvPacket writer(memory.data(), 3000);
        writer.SetType(42, true);
        for (int i = 0; i < 700; ++i) {
            writer << i;
        }
        writer.EndWrite();
        CKvBuffer* view =
            c.overBuffer ? CKvBuffer::CreateBuffer(reinterpret_cast<char*>(memory.data()), 3000, 0)
                         : nullptr;
        CKvPacket* original =
            c.overBuffer ? new CKvPacket(view) : new CKvPacket(memory.data(), 3000);
        original->BeginRead();
        // Takes the first value, 0, and moves the read offset to 16. The kept packet must carry on
        // from there, so the check below starts at 1.
        int first = -1;
        *original >> first;

        // The target starts with a buffer of 64 bytes, too small for the frame, so an assignment
        // has to replace it.
        CKvPacket holder(64);
        // Points either to `holder` or to a packet on the heap, and only the latter is deleted at
        // the end of the loop.
        CKvPacket* kept;
        if (c.move) {
            kept =
                c.assign ? &(holder = std::move(*original)) : new CKvPacket(std::move(*original));
        } else {
            kept = c.assign ? &(holder = *original) : new CKvPacket(*original);
        }
        delete original;
        if (view != nullptr) {
            view->Release();
        }
        // The original and its buffer are gone by now. A packet that still viewed this memory
        // would read 0xEE bytes.
        std::fill(memory.begin(), memory.end(), 0xEE);  // the provider reuses its memory

        EXPECT_EQ(kept->GetType(), 42) << c.what;
        EXPECT_EQ(kept->GetLength(), 3000) << c.what;
        EXPECT_EQ(kept->GetReadOffset(), 16) << c.what << ": offsets travel with the bytes";
        ASSERT_NE(kept->GetBuffer(), nullptr) << c.what;
        EXPECT_EQ(kept->GetBuffer()->IsOwnBuffer(), 1) << c.what;
        int wrong = 0;
        for (int i = 1; i < 700; ++i) {
            int v = -1;
            *kept >> v;
            wrong += v != i;
        }
        EXPECT_EQ(wrong, 0) << c.what;
        if (!c.assign) {
            delete kept;
        }
    }
}

TEST(KvPacketBuffer, FinishingAfterAnyWriteOffsetStaysInsideTheBuffer) {
    // The offsets lie far past the capacity, one past it, below zero and at the largest int.
    // EndWrite brings them into the range 0 to 100.
    for (int offset : {5000, 101, -7, INT32_MAX}) {
        CKvPacket packet(100);
        packet.SetType(3, true);
        packet.GetBuffer()->SetReadOffset(9);
        packet.SetWriteOffset(offset);
        EXPECT_EQ(packet.EndWrite(), 1);
        CKvBuffer* buffer = packet.GetBuffer();
        const int expected = offset < 0 ? 0 : 100;
        EXPECT_EQ(buffer->GetLength(), expected) << offset;
        EXPECT_EQ(buffer->GetReadOffset(), 0) << offset << ": a sender starts at the head";
        // A frame of length 0 does not cover its own length field, so the stored value is only
        // compared for 100.
        if (expected >= 4) {
            EXPECT_EQ(FieldAt(packet.GetData(), 0), expected) << offset;
        }
        // What the host hands the transport: a clone of exactly the frame's bytes.
        CKvBuffer* clone = buffer->Clone();
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(clone->GetLength(), expected);
        EXPECT_EQ(clone->GetUnreadLength(), expected);
        clone->Release();
    }
}

// A lobby's room list as the user wrote it: a count, then 100 entries of 30 bytes each,
// into a packet of 1024 bytes that holds 33 of them.
void WriteRooms(CKvPacket& packet) {
    packet.SetType(1, true);
    packet << 100;
    for (int i = 0; i < 100; ++i) {
        char name[18];
        std::snprintf(name, sizeof(name), "lobby room %06d", i);
        packet << i << name << (i % 8);
    }
}

TEST(KvPacketFailure, ARecordThatDoesNotFitSaysSoAndANewFrameStartsClean) {
    CKvPacket rooms(1024);
    WriteRooms(rooms);
    EXPECT_TRUE(rooms.WriteFailed());
    // The loop goes on writing after the first failure, and the cursor must still not pass the
    // capacity.
    EXPECT_LE(rooms.GetWriteOffset(), 1024);

    // A copy or a move carries the state, so neither can be sent in its place.
    CKvPacket copy(rooms);
    EXPECT_TRUE(copy.WriteFailed());
    CKvPacket moved(std::move(copy));
    EXPECT_TRUE(moved.WriteFailed());

    rooms.SetType(1, true);
    EXPECT_TRUE(rooms.Good()) << "SetType with reset starts a new frame";
    rooms << 5;
    EXPECT_TRUE(rooms.Good());
    // BeginWrite clears the failure just as a resetting SetType does.
    moved.BeginWrite();
    EXPECT_FALSE(moved.WriteFailed());

    // Reads past the end of a received frame are remembered; BeginRead forgets them.
    rooms.EndWrite();
    CKvPacket in(reinterpret_cast<unsigned char*>(rooms.GetData()), rooms.GetLength());
    in.BeginRead();
    // The frame holds one integer, so the second extraction fails and leaves the 5 from the first
    // in place. Read and write failures are remembered separately.
    int count = 0;
    in >> count >> count;
    EXPECT_TRUE(in.ReadFailed());
    EXPECT_FALSE(in.WriteFailed());
    EXPECT_EQ(count, 5);
    in.BeginRead();
    EXPECT_TRUE(in.Good());
}

// A packet holding `n` as its type, its first value and in its text.
CKvPacket Numbered(int n) {
    CKvPacket packet(64);
    packet.SetType(n, true);
    packet << n << "packet " + std::to_string(n);
    packet.EndWrite();
    return packet;
}

// Starts with BeginRead, so the same packet can be checked repeatedly wherever its cursor was. The
// reads follow the order in which Numbered wrote.
bool HoldsNumber(CKvPacket& packet, int n) {
    packet.BeginRead();
    int value = -1;
    std::string text;
    return packet.GetType() == n && packet.Read(value) == 1 && value == n &&
           packet.Read(text) == 1 && text == "packet " + std::to_string(n);
}

bool ByType(const CKvPacket& a, const CKvPacket& b) {
    return a.GetType() < b.GetType();
}

TEST(KvPacketValue, VectorsEraseInsertSortAndAssignAndReleaseEveryBufferOnce) {
    std::vector<CKvPacket> packets;
    for (int n : {5, 3, 9, 1, 7}) {
        packets.push_back(Numbered(n));
    }
    // One reference of the test's own on each buffer: at the end it must be the last one.
    std::vector<CKvBuffer*> watched;
    // The extra reference keeps a buffer alive after its packets are gone, so its count can still
    // be read at the end. A missing release would leave more than 1.
    auto watch = [&watched](const CKvPacket& p) {
        p.GetBuffer()->AddRef();
        watched.push_back(p.GetBuffer());
    };
    for (const CKvPacket& p : packets) {
        watch(p);
    }

    // The types go from 5 3 9 1 7 to 5 9 1 7, then 4 5 9 1 7, then 4 5 4 9 1 7. Sorting gives 1 4
    // 4 5 7 9, and the two assignments turn that into 2 4 4 9 7 9.
    packets.erase(packets.begin() + 1);  // 3
    packets.insert(packets.begin(), Numbered(4));
    watch(packets.front());
    packets.insert(packets.begin() + 2, packets[0]);  // a copy of 4, sharing its buffer
    std::sort(packets.begin(), packets.end(), ByType);
    packets[0] = Numbered(2);  // from a temporary, over 1
    watch(packets[0]);
    const CKvPacket& nine = packets.back();
    packets[3] = nine;  // from a const packet, over 5

    std::vector<int> types;
    int wrong = 0;
    for (CKvPacket& p : packets) {
        types.push_back(p.GetType());
        wrong += HoldsNumber(p, p.GetType()) ? 0 : 1;
    }
    EXPECT_EQ(types, (std::vector<int>{2, 4, 4, 9, 7, 9}));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(packets[1].GetBuffer(), packets[2].GetBuffer());
    EXPECT_EQ(packets[3].GetBuffer(), packets[5].GetBuffer());

    // A moved packet that used a shared buffer hands over its reference instead of copying,
    // leaving the source with no buffer, no data and type -1.
    CKvPacket moved(std::move(packets[4]));
    EXPECT_TRUE(HoldsNumber(moved, 7));
    EXPECT_EQ(packets[4].GetBuffer(), nullptr) << "the reference changed hands";
    EXPECT_EQ(packets[4].GetData(), nullptr);
    EXPECT_EQ(packets[4].GetType(), -1);
    packets[4] = std::move(moved);
    EXPECT_TRUE(HoldsNumber(packets[4], 7));
    CKvPacket& same = packets[4];
    // Clearing the source after taking its reference would empty the packet here, since source and
    // target are one object.
    packets[4] = std::move(same);
    EXPECT_TRUE(HoldsNumber(packets[4], 7)) << "a move into itself keeps the packet";

    // `moved` is still in scope, so a count of 1 below also shows that it kept no reference when
    // it was moved back.
    packets.clear();
    for (CKvBuffer* buffer : watched) {
        EXPECT_EQ(buffer->GetRefCount(), 1);
        buffer->Release();
    }
}

// Batches of packets handed to another thread by moving the vector, while the producer keeps
// copies sharing their buffers and drops them as it goes: the references stay exact.
TEST(KvPacketValue, VectorsOfPacketsCrossThreads) {
    constexpr int BATCHES = 40;
    constexpr int PER_BATCH = 25;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::vector<CKvPacket>> queue;
    bool done = false;
    // Only the consumer changes these two, and the test reads them after join, so they need no
    // lock.
    int seen = 0;
    int wrong = 0;
    std::thread consumer([&] {
        for (;;) {
            std::vector<CKvPacket> batch;
            {
                std::unique_lock<std::mutex> guard(lock);
                // The condition is checked before sleeping and after each wakeup, so a
                // notification sent early or a spurious wakeup does no harm.
                ready.wait(guard, [&] { return !queue.empty() || done; });
                // An empty queue here means that `done` is set. Batches still queued at that point
                // are taken first, so none is lost.
                if (queue.empty()) {
                    return;
                }
                batch = std::move(queue.front());
                queue.pop_front();
            }
            // Sorting in descending order runs outside the lock and moves packets about while the
            // producer may be dropping copies that share their buffers.
            std::sort(batch.begin(), batch.end(),
                      [](const CKvPacket& a, const CKvPacket& b) { return ByType(b, a); });
            for (CKvPacket& p : batch) {
                ++seen;
                wrong += HoldsNumber(p, p.GetType()) ? 0 : 1;
            }
        }
    });
    std::vector<CKvPacket> copies;
    for (int b = 0; b < BATCHES; ++b) {
        std::vector<CKvPacket> batch;
        for (int i = 0; i < PER_BATCH; ++i) {
            batch.push_back(Numbered(b * PER_BATCH + i));
        }
        // The copies are made before the batch is moved away, so both threads hold references to
        // the same buffers from here on.
        copies.insert(copies.end(), batch.begin(), batch.end());
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(std::move(batch));
        }
        ready.notify_one();
        // The fifth batch brings the count to 125, and erasing cuts it to 75. Erasing also moves
        // the remaining packets down by assignment.
        if (copies.size() > 100) {
            copies.erase(copies.begin(), copies.begin() + 50);
        }
    }
    {
        // Setting the flag under the lock keeps it from falling between the consumer's check and
        // its sleep, where the wakeup would be missed.
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    ready.notify_one();
    consumer.join();
    EXPECT_EQ(seen, BATCHES * PER_BATCH);
    EXPECT_EQ(wrong, 0);
    int copiesWrong = 0;
    for (CKvPacket& p : copies) {
        // The consumer's batches are destroyed by now and the producer's were moved away, so each
        // remaining copy must hold the only reference to its buffer.
        copiesWrong += HoldsNumber(p, p.GetType()) && p.GetBuffer()->GetRefCount() == 1 ? 0 : 1;
    }
    EXPECT_EQ(copiesWrong, 0);
}

}  // namespace
