/*
 * Exercises the receive space that turns a byte stream into whole length-prefixed frames. Each
 * test copies bytes to ReadPtr, reports their count through Take, and then inspects the frames
 * that arrive in a queue. ReadPtr and ReadRoom are asked again after each Take, because the space
 * may move from its shared block to a frame's own buffer. Frames in the queue belong to the test,
 * which copies or compares their bytes before calling Release. Feed drives whole streams this way,
 * while the later tests make the calls by hand to look at the state between reads.
 */
#include "kvnetlib/kvrecvspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvframe.h"
#include "kvnetlib/kvsocketdata.h"

namespace {

// The length word counts itself and overwrites the first fill bytes, so `length` must be at least
// the word's four bytes. MakeFrame(5, 'a') is the word 5 followed by a single 'a'.
std::string MakeFrame(int length, char fill) {
    std::string frame(static_cast<size_t>(length), fill);
    StoreFrameWord(&frame[0], length);
    return frame;
}

struct Outcome {
    std::vector<std::string> frames;
    int reads = 0;
    bool emptyAtEachBoundary = true;  // no memory held whenever every frame so far is out
    bool fault = false;
};

// Feeds `stream` through the space as reads of at most `chunk` bytes, as a socket that hands
// over `chunk` bytes per readiness (or a receive allowance of `chunk`) would.
Outcome Feed(const std::string& stream, int chunk, int maxLength = FRAME_SIZE_LIMIT) {
    Outcome out;
    CKvRecvSpace space;
    CKvBufferQueue frames;
    size_t fed = 0, boundary = 0;
    while (fed < stream.size()) {
        char* at = space.ReadPtr();
        if (at == nullptr || space.ReadRoom() <= 0) {
            out.fault = true;
            break;
        }
        // The smallest of three bounds wins: the room the space offers, the simulated read size,
        // and what is left of the stream. The room is what stops a read from running past the end
        // of the space's memory.
        const size_t n = std::min({static_cast<size_t>(space.ReadRoom()),
                                   static_cast<size_t>(chunk), stream.size() - fed});
        std::memcpy(at, stream.data() + fed, n);
        fed += n;
        ++out.reads;
        int32_t bad = 0;
        // The pass limit of 1 << 30 is never reached here, so a whole frame has no reason to stay
        // behind and the boundary check below can expect an empty space.
        if (space.Take(static_cast<int>(n), maxLength, frames, bad, 1 << 30) < 0) {
            out.fault = true;
            break;
        }
        while (!frames.empty()) {
            CKvBuffer* frame = frames.front();
            frames.pop_front();
            // Copy the bytes out before Release gives up the queue's reference; the frame pointer
            // is not used afterwards.
            out.frames.emplace_back(frame->GetData(), static_cast<size_t>(frame->GetLength()));
            boundary += static_cast<size_t>(frame->GetLength());
            frame->Release();
        }
        // The two counts match only when the bytes fed so far end exactly on a frame's end. In
        // mid-frame `fed` is larger, and the space may rightly hold the partial frame.
        if (boundary == fed && !space.IsEmpty()) {
            out.emptyAtEachBoundary = false;
        }
    }
    return out;
}

TEST(KvRecvSpace, CutsEveryFrameIntactAndInOrderWhereverTheReadsEnd) {
    // Sizes around the direct-read threshold and the space's capacity, and the largest frame.
    const std::vector<int> lengths = {5,     12,    13,    3000,   16383, 16384,  16385, 40000,
                                      65535, 65536, 65537, 100000, 12,    512000, 7};
    std::string stream;
    std::vector<std::string> expected;
    char fill = 'a';
    for (int length : lengths) {
        // A new letter for each frame makes two frames of equal length, such as the two of 12
        // bytes, differ, so a swap would show.
        expected.push_back(MakeFrame(length, fill++));
        stream += expected.back();
    }
    // 1 << 30 leaves ReadRoom as the only bound besides the stream's end, while 3 and 1 split the
    // four-byte length word itself across reads.
    for (int chunk : {1 << 30, 65536, 16384, 4096, 1000, 7, 3, 1}) {
        const Outcome out = Feed(stream, chunk);
        EXPECT_FALSE(out.fault) << chunk;
        EXPECT_EQ(expected, out.frames) << "reads of at most " << chunk;
        EXPECT_TRUE(out.emptyAtEachBoundary) << chunk;
    }
}

TEST(KvRecvSpace, SmallFramesArrivingTogetherTakeOneRead) {
    std::string stream;
    // 100 frames of 16 bytes make 1600 bytes, which must fit the room of a fresh space for a
    // single read to suffice.
    for (int i = 0; i < 100; ++i) {
        stream += MakeFrame(16, static_cast<char>('A' + i % 26));
    }
    const Outcome out = Feed(stream, 1 << 30);
    EXPECT_EQ(1, out.reads);
    EXPECT_EQ(100u, out.frames.size());
}

// A pass takes a bounded number of frames; the whole frames it leaves wait in the space, cut
// by the next pass without a read.
TEST(KvRecvSpace, FramesBeyondAPassLimitWaitWholeForTheNextCut) {
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        expected.push_back(MakeFrame(16 + i, static_cast<char>('a' + i % 26)));
        stream += expected.back();
    }
    stream += MakeFrame(500, 'p').substr(0, 100);  // and the start of one more
    CKvRecvSpace space;
    CKvBufferQueue frames;
    int32_t bad = 0;
    std::memcpy(space.ReadPtr(), stream.data(), stream.size());
    // Take cuts as well as accepting bytes, and returns the number of frames cut. With 40 frames
    // and a limit of 16, it returns 16, and the two Cut calls return 16 and 8. The loop then ends
    // although 100 bytes of the unfinished frame remain, since HasWholeFrame does not count a
    // partial one.
    std::vector<int> perCut = {
        space.Take(static_cast<int>(stream.size()), FRAME_SIZE_LIMIT, frames, bad, 16)};
    while (space.HasWholeFrame()) {
        perCut.push_back(space.Cut(FRAME_SIZE_LIMIT, frames, bad, 16));
    }
    EXPECT_EQ(std::vector<int>({16, 16, 8}), perCut);
    std::vector<std::string> got;
    for (CKvBuffer* frame : frames) {
        got.emplace_back(frame->GetData(), static_cast<size_t>(frame->GetLength()));
        frame->Release();
    }
    EXPECT_EQ(expected, got);
    // The last frame announces 500 bytes and 100 of them are in, which leaves 400.
    EXPECT_EQ(400, space.Missing());
}

TEST(KvRecvSpace, ALargeFrameIsReadStraightIntoItsOwnBufferAfterItsHead) {
    CKvRecvSpace space;
    CKvBufferQueue frames;
    const std::string frame = MakeFrame(300000, 'z');
    int32_t bad = 0;
    std::memcpy(space.ReadPtr(), frame.data(), 1000);
    // Zero means that no frame is complete yet, not a failure; the 1000 bytes already include the
    // length word, so the space knows the total.
    ASSERT_EQ(0, space.Take(1000, FRAME_SIZE_LIMIT, frames, bad, 1 << 30));
    EXPECT_EQ(300000 - 1000, space.Missing());
    // The rest goes in one read, bounded by the frame: no byte of the next frame joins it.
    EXPECT_EQ(300000 - 1000, space.ReadRoom());
    std::memcpy(space.ReadPtr(), frame.data() + 1000, frame.size() - 1000);
    ASSERT_EQ(1, space.Take(static_cast<int>(frame.size()) - 1000, FRAME_SIZE_LIMIT, frames, bad,
                            1 << 30));
    // The space is empty while the frame still sits in the queue: a finished frame is no longer
    // the space's memory.
    EXPECT_TRUE(space.IsEmpty());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(frame, std::string(frames.front()->GetData(), 300000));
    frames.front()->Release();
}

// A frame above 16 KiB that starts the block with nothing after it keeps the block as its
// buffer; any other frame is copied out. Either way the bytes and the length are the frame's.
TEST(KvRecvSpace, ALargeFrameAloneAtTheStartTakesTheBlockInsteadOfACopy) {
    struct Case {
        int length;
        int firstRead;  // bytes of the frame in the first read
        bool followed;  // a small frame arrives in the same read
        bool keepsBlock;
    };
    // 16384 and 16385 straddle the size limit, 65536 and 65537 the block's capacity. The
    // 40000-byte frame appears twice: split after 1000 bytes it still ends up in the block, but
    // with 20 bytes behind it in the same read it must be copied out.
    const Case cases[] = {{16385, 16385, false, true},  {65536, 65536, false, true},
                          {40000, 1000, false, true},   {40000, 40000, true, false},
                          {16384, 16384, false, false}, {65537, 65536, false, false},
                          {300000, 65536, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " first read " << c.firstRead
                                        << (c.followed ? " followed" : ""));
        const std::string frame = MakeFrame(c.length, 'q');
        const std::string after = c.followed ? MakeFrame(20, 'r') : std::string();
        const std::string stream = frame + after;
        CKvRecvSpace space;
        CKvBufferQueue frames;
        int32_t bad = 0;
        // Remember the block's address before the first Take; comparing it with GetData later
        // tells a kept block from a copy.
        char* block = space.ReadPtr();
        // `after` is empty unless the case is followed, so this is normally just firstRead. The
        // followed case feeds 40000 + 20 = 40020 bytes, the whole stream, and skips the loop
        // below.
        size_t fed = std::min(stream.size(), static_cast<size_t>(c.firstRead) + after.size());
        std::memcpy(block, stream.data(), fed);
        ASSERT_GE(space.Take(static_cast<int>(fed), FRAME_SIZE_LIMIT, frames, bad, 16), 0);
        while (fed < stream.size()) {
            const size_t n = std::min(stream.size() - fed, static_cast<size_t>(space.ReadRoom()));
            std::memcpy(space.ReadPtr(), stream.data() + fed, n);
            fed += n;
            ASSERT_GE(space.Take(static_cast<int>(n), FRAME_SIZE_LIMIT, frames, bad, 16), 0);
        }
        ASSERT_EQ(c.followed ? 2u : 1u, frames.size());
        CKvBuffer* got = frames.front();
        EXPECT_EQ(c.keepsBlock, got->GetData() == block);
        EXPECT_EQ(c.length, got->GetLength());
        // The maximum length must equal the frame's length even when the buffer is the larger
        // shared block.
        EXPECT_EQ(c.length, got->GetMaxLength());
        EXPECT_EQ(1, got->IsOwnBuffer());
        EXPECT_EQ(frame, std::string(got->GetData(), static_cast<size_t>(got->GetLength())));
        if (c.followed) {
            EXPECT_EQ(after, std::string(frames[1]->GetData(), after.size()));
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            frames[i]->Release();  // a kept block goes back to its pool (ASan: no bad free)
        }
        EXPECT_TRUE(space.IsEmpty());
    }
}

TEST(KvRecvSpace, ReportsWhatTheFrameInProgressStillNeeds) {
    CKvRecvSpace space;
    CKvBufferQueue frames;
    int32_t bad = 0;
    EXPECT_TRUE(space.WantsLengthWord());
    // Before the length word is complete the frame's size is unknown, so Missing is 0 and
    // LengthWordMissing carries the count instead.
    EXPECT_EQ(0, space.Missing());
    const std::string frame = MakeFrame(100, 'm');
    std::memcpy(space.ReadPtr(), frame.data(), 3);
    ASSERT_EQ(0, space.Take(3, FRAME_SIZE_LIMIT, frames, bad, 1 << 30));
    EXPECT_TRUE(space.WantsLengthWord());
    EXPECT_EQ(1, space.LengthWordMissing());
    std::memcpy(space.ReadPtr(), frame.data() + 3, 37);
    ASSERT_EQ(0, space.Take(37, FRAME_SIZE_LIMIT, frames, bad, 1 << 30));
    EXPECT_FALSE(space.WantsLengthWord());
    // 3 + 37 = 40 bytes of 100 are in, so 60 are missing.
    EXPECT_EQ(60, space.Missing());
    EXPECT_FALSE(space.IsEmpty());
    // Clear drops the 40 bytes of the partial frame, without any frame reaching the queue.
    space.Clear();
    EXPECT_TRUE(space.IsEmpty());
}

TEST(KvRecvSpace, StopsAtABadLengthWordAfterTheFramesBeforeIt) {
    // A length of 4 would be a word without a body and is refused, whereas 5 is accepted in the
    // first test. 262145 is one above the limit passed to Take below, though larger frames pass
    // elsewhere under FRAME_SIZE_LIMIT.
    for (int32_t word : {0, 1, 4, -1, -262144, 262145, 512001}) {
        std::string stream = MakeFrame(20, 'g') + MakeFrame(30, 'h');
        std::string badHead(8, 'x');
        StoreFrameWord(&badHead[0], word);
        stream += badHead;
        CKvRecvSpace space;
        CKvBufferQueue frames;
        int32_t bad = 0;
        std::memcpy(space.ReadPtr(), stream.data(), stream.size());
        // The result is -1 rather than the count of 2, yet both good frames are already queued and
        // still need releasing; `bad` receives the refused word.
        EXPECT_EQ(-1, space.Take(static_cast<int>(stream.size()), 262144, frames, bad, 1 << 30))
            << word;
        EXPECT_EQ(word, bad);
        EXPECT_EQ(2u, frames.size()) << word;
        for (CKvBuffer* frame : frames) {
            frame->Release();
        }
    }
}

}  // namespace
