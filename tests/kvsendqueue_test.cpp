// The send queue on its own: small frames packed into blocks, large ones held, every byte in
// order and every frame counted once however the writes cut them.
#include "kvnetlib/kvsendqueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvframe.h"

namespace {

std::string FrameOf(int length, char fill) {
    std::string frame(static_cast<size_t>(length), fill);
    StoreFrameWord(&frame[0], length);
    return frame;
}

CKvBuffer* BufferOf(const std::string& bytes) {
    return CKvBuffer::CreateBuffer(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()),
                                   1);
}

// Writes of these sizes, in turn, take what the queue offers: as a socket that takes a little
// at a time, often in the middle of a frame or of a length word.
const int WRITE_SIZES[] = {1, 3, 7, 64, 1000, 5000, 2, 20000, 13};

TEST(SendQueue, DeliversEveryByteInOrderAndCountsEachFrameOnceWhateverTheWrites) {
    struct Case {
        const char* name;
        std::vector<int> lengths;
    } cases[] = {
        {"many small frames over several blocks", std::vector<int>(3000, 16)},
        {"small frames of every size up to the limit", {}},
        {"large frames between small ones", {20, 1025, 16, 16, 70000, 1024, 4096, 12, 2000}},
    };
    for (int length = 12; length <= CKvSendQueue::PACK_LIMIT; length += 37) {
        cases[1].lengths.push_back(length);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKvSendQueue queue;
        std::string expected;
        int64_t bytes = 0;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const std::string frame = FrameOf(c.lengths[i], static_cast<char>('a' + i % 26));
            ASSERT_NE(nullptr, queue.Push(BufferOf(frame), c.lengths[i]));
            expected += frame;
            bytes += c.lengths[i];
        }
        EXPECT_EQ(bytes, queue.Bytes());

        std::string sent;
        size_t frames = 0;
        for (size_t w = 0; !queue.empty(); ++w) {
            kvplat::SendPiece pieces[kvplat::SEND_PIECES_MAX];
            int64_t offered = 0;
            const int count = queue.Gather(pieces, kvplat::SEND_PIECES_MAX, 256 * 1024, offered);
            ASSERT_GT(count, 0);
            int64_t take = WRITE_SIZES[w % (sizeof(WRITE_SIZES) / sizeof(WRITE_SIZES[0]))];
            take = take < offered ? take : offered;
            int64_t left = take;
            for (int i = 0; i < count && left > 0; ++i) {
                const int64_t part = left < pieces[i].length ? left : pieces[i].length;
                sent.append(static_cast<const char*>(pieces[i].data), static_cast<size_t>(part));
                left -= part;
            }
            frames += static_cast<size_t>(queue.Consume(take));
            // Frames completed so far: those wholly within what was sent.
            size_t whole = 0;
            int64_t end = 0;
            while (whole < c.lengths.size() &&
                   end + c.lengths[whole] <= static_cast<int64_t>(sent.size())) {
                end += c.lengths[whole++];
            }
            ASSERT_EQ(whole, frames) << "after " << sent.size() << " bytes";
        }
        EXPECT_EQ(expected, sent);
        EXPECT_EQ(0, queue.Bytes());
    }
}

TEST(SendQueue, PacksSmallFramesIntoFewPiecesAndReleasesTheCallersBuffer) {
    CKvSendQueue queue;
    const std::string frame = FrameOf(16, 'p');
    for (int i = 0; i < 32768; ++i) {  // 512 KiB of 16-byte frames
        CKvBuffer* buffer = BufferOf(frame);
        buffer->AddRef();
        ASSERT_NE(nullptr, queue.Push(buffer, 16));
        ASSERT_EQ(1, buffer->GetRefCount());  // copied: the caller's reference went back
        buffer->Release();
    }
    // Blocks of 16 KiB once a backlog builds: about 32 for 512 KiB, each nearly full.
    EXPECT_LE(queue.Pieces(), 40u);
    EXPECT_GE(queue.Pieces(), 32u);
}

TEST(SendQueue, HandsOverLargeFramesWithoutACopyAndCopiesViewsItKeeps) {
    CKvSendQueue queue;
    const std::string frame = FrameOf(5000, 'L');
    CKvBuffer* owned = BufferOf(frame);
    EXPECT_EQ(owned->GetData(), queue.Push(owned, 5000));

    std::string memory = frame;
    CKvBuffer* view = CKvBuffer::CreateBuffer(&memory[0], 5000, 0);
    view->AddRef();  // shared: the queue must take a copy, not the view
    char* held = queue.Push(view, 5000);
    ASSERT_NE(nullptr, held);
    EXPECT_NE(&memory[0], held);
    EXPECT_EQ(1, view->GetRefCount());
    view->Release();
    memory.assign(memory.size(), '!');
    EXPECT_EQ(0, std::memcmp(held, frame.data(), frame.size()));
}

}  // namespace
