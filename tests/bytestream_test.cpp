/*
 * Pins down how CByteStream lays values out in memory that the caller supplies, and what it does
 * when a value does not fit. Most tests wrap a stream round a local array, write through its write
 * cursor, then read through its separate read cursor or look at the raw bytes. Writes return
 * nothing, so a dropped one is seen by an unmoved write offset and by WriteFailed(), while reads
 * also return 1 or 0. Both failure marks outlast later calls that succeed, until they are cleared.
 * Compressed blocks are checked against LZO itself, and guard values such as 0xCC or 0xEE show
 * bytes that should have stayed untouched.
 */
#include "kvnetlib/bytestream.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvlog.h"
#include "support/logtext.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs `write` on a fresh stream over 64 bytes and returns the bytes before the write cursor. A
// dropped write leaves that cursor at 0 and so gives an empty result, which matches none of the
// expected encodings. The widest of those takes 8 bytes, so room is not a concern there.
Bytes Written(const std::function<void(CByteStream&)>& write) {
    unsigned char memory[64] = {};
    CByteStream stream(reinterpret_cast<char*>(memory), sizeof(memory));
    write(stream);
    return Bytes(memory, memory + stream.GetWriteOffset());
}

// Builds repetitive text that LZO can shrink. The generator is seeded with a constant on each
// call, so equal sizes give equal bytes and a test can call this again for the same input. The
// loop may overshoot by part of a word, and the final resize cuts the text to exactly `size`.
Bytes TextLike(size_t size) {
    static const char* words[] = {"frame ", "buffer ", "stream ", "packet ", "connection ",
                                  "the ",   "of ",     "and ",    "socket\n"};
    std::mt19937 random(7);
    Bytes text;
    while (text.size() < size) {
        // The 9 is the number of entries in `words` and has to follow it: with fewer entries the
        // index would run past the array, with more the added ones would not be picked.
        const char* w = words[random() % 9];
        text.insert(text.end(), w, w + std::strlen(w));
    }
    text.resize(size);
    return text;
}

// The expected bytes are the wire format, so a change here breaks peers and stored data. 258 is
// 0x0102 and is stored as 02 01 00 00. The counted forms differ in one point: the string "abc" has
// count 4 because its closing zero is counted and stored, while the byte run "abc" has count 3 and
// no zero. WriteOld puts the width 4 in a word of its own before the value.
TEST(ByteStreamEncoding, StoresEachValueByteExactLittleEndian) {
    struct Case {
        const char* what;
        std::function<void(CByteStream&)> write;
        Bytes expected;
    } cases[] = {
        {"int 258", [](CByteStream& s) { s.Write(258); }, {0x02, 0x01, 0x00, 0x00}},
        {"short -2", [](CByteStream& s) { s.Write(static_cast<short>(-2)); }, {0xFE, 0xFF}},
        {"bool true", [](CByteStream& s) { s.Write(true); }, {0x01}},
        {"bool false", [](CByteStream& s) { s.Write(false); }, {0x00}},
        {"char", [](CByteStream& s) { s << 'A'; }, {0x41}},
        {"unsigned short",
         [](CByteStream& s) { s << static_cast<unsigned short>(0x1234); },
         {0x34, 0x12}},
        {"unsigned int", [](CByteStream& s) { s << 0xA1B2C3D4u; }, {0xD4, 0xC3, 0xB2, 0xA1}},
        {"long -1 keeps 32 bits", [](CByteStream& s) { s << -1L; }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"unsigned long 4 bytes",
         [](CByteStream& s) { s << 0xFFFFFFFEul; },
         {0xFE, 0xFF, 0xFF, 0xFF}},
        {"int64 5000000000",
         [](CByteStream& s) { s.WriteInt64(5000000000); },
         {0x00, 0xF2, 0x05, 0x2A, 0x01, 0x00, 0x00, 0x00}},
        {"int64 -2",
         [](CByteStream& s) { s.WriteInt64(-2); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"uint64",
         [](CByteStream& s) { s.WriteUInt64(0x0102030405060708ull); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"float 1.0", [](CByteStream& s) { s << 1.0f; }, {0x00, 0x00, 0x80, 0x3F}},
        {"double 1.0",
         [](CByteStream& s) { s << 1.0; },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
        {"string abc",
         [](CByteStream& s) { s << "abc"; },
         {0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00}},
        {"std::string up to the first zero",
         [](CByteStream& s) { s << std::string("ab\0cd", 5); },
         {0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00}},
        {"byte run",
         [](CByteStream& s) { s.Write("abc", 3); },
         {0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}},
        {"old-style int",
         [](CByteStream& s) { s.WriteOld(7); },
         {0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Written(c.write), c.expected) << c.what;
    }
}

// Writes one value of each type and reads them back in the same order. The stream stores no type
// tags, so the order and types of the reads must mirror the writes.
TEST(ByteStreamEncoding, ReadsBackEveryTypeInOrder) {
    unsigned char memory[128] = {};
    CByteStream out(reinterpret_cast<char*>(memory), sizeof(memory));
    out << true << static_cast<unsigned char>(200) << 'x' << static_cast<unsigned short>(65535)
        << static_cast<short>(-300) << 4000000000u << -123456 << 0xFFFFFFFFul << -5L << 2.5f
        << -1.25 << std::string("hello");
    out.WriteOld(99);

    // The reader's view ends at the last byte written: 35 bytes of plain values, 10 for the string
    // (4 + 5 + 1) and 8 for the old-style int, 53 in all. A read that took one byte too many would
    // therefore make a later one fail, and one that took too few would leave unread bytes at the
    // end.
    CByteStream in(reinterpret_cast<char*>(memory), static_cast<unsigned>(out.GetWriteOffset()));
    bool b = false;
    unsigned char uc = 0;
    char c = 0;
    unsigned short us = 0;
    short s = 0;
    unsigned int ui = 0;
    int i = 0;
    unsigned long ul = 0;
    long l = 0;
    float f = 0;
    double d = 0;
    std::string text;
    int old = 0;
    in >> b >> uc >> c >> us >> s >> ui >> i >> ul >> l >> f >> d >> text;
    EXPECT_EQ(in.ReadOld(old), 1);
    EXPECT_TRUE(b);
    EXPECT_EQ(uc, 200);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(us, 65535);
    EXPECT_EQ(s, -300);
    EXPECT_EQ(ui, 4000000000u);
    EXPECT_EQ(i, -123456);
    EXPECT_EQ(ul, 0xFFFFFFFFul);  // zero-extended
    EXPECT_EQ(l, -5L);            // sign-extended
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(d, -1.25);
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(old, 99);
    EXPECT_EQ(in.GetUnreadLength(), 0);
}

// The 7 is the bool, the four 0xEE bytes stand where ReadOld expects the width word, and 5 0 0 0
// is the value. ReadOld steps over the width without comparing it with 4, so it still yields 5.
TEST(ByteStreamEncoding, AnyNonZeroByteReadsAsTrueAndReadOldIgnoresItsWidthWord) {
    unsigned char memory[] = {7, 0xEE, 0xEE, 0xEE, 0xEE, 5, 0, 0, 0};
    CByteStream in(reinterpret_cast<char*>(memory), sizeof(memory));
    bool b = false;
    int v = 0;
    EXPECT_EQ(in.Read(b), 1);
    EXPECT_TRUE(b);
    EXPECT_EQ(in.ReadOld(v), 1);
    EXPECT_EQ(v, 5);
}

// The first int fills bytes 0 to 3 and the second would need 4 to 7 of a 6-byte memory. As the
// cursor stays at 4 after the drop, the short that follows takes bytes 4 and 5, where a 2 would
// show if part of the dropped int had been stored.
TEST(ByteStreamBounds, AValueThatDoesNotFitIsDroppedWhole) {
    unsigned char memory[6] = {};
    CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
    s.Write(1);
    s.Write(2);  // 4 more do not fit
    EXPECT_EQ(s.GetWriteOffset(), 4);
    s.Write(static_cast<short>(3));
    EXPECT_EQ(s.GetWriteOffset(), 6);
    EXPECT_EQ(memory[4], 3);
}

TEST(ByteStreamBounds, AReadPastTheEndFailsAndLeavesTheVariable) {
    unsigned char memory[4] = {1, 0, 0, 0};
    CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
    int v = 0;
    EXPECT_EQ(s.Read(v), 1);
    EXPECT_EQ(v, 1);
    // A value that is not in the memory, so a failed read that stored anything would be noticed.
    v = 42;
    EXPECT_EQ(s.Read(v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(s.GetReadOffset(), 4);
    int old = 0;
    // Back at the start, 4 of the 8 bytes ReadOld needs are there. The width word alone would fit,
    // yet the cursor must stay at 0: the size is checked for both words together.
    s.SetReadOffset(0);
    EXPECT_EQ(s.ReadOld(old), 0);  // needs 8 bytes
    EXPECT_EQ(s.GetReadOffset(), 0);
}

// IgnoreBytes does not stop at the end of the view: skipping 12 of 8 bytes leaves the cursor at 12
// and the unread length at 8 - 12 = -4. Callers can thus meet a negative unread length, and the
// reads must treat it as nothing left.
TEST(ByteStreamBounds, IgnoringPastTheEndMakesEveryLaterReadFail) {
    unsigned char memory[8] = {};
    CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
    s.IgnoreBytes(12);
    EXPECT_EQ(s.GetUnreadLength(), -4);
    char c;
    EXPECT_EQ(s.Read(c), 0);
}

// Offsets and lengths are ints, so sums near the limits are held at the largest or smallest int
// instead of wrapping. In the last case 2 - 6 puts the cursor at -4, and the unread length becomes
// 8 + 4 = 12, more than the memory holds. A positive unread length is therefore not enough for a
// read: the offset must not be negative either.
TEST(ByteStreamBounds, IgnoringAndUnreadLengthNeverOverflow) {
    unsigned char memory[8] = {};
    struct Case {
        int readOffset;
        int ignore;
        int unread;  // what GetUnreadLength() reports afterwards
    } cases[] = {
        {4, INT_MAX, 8 - INT_MAX},  // held at the largest offset
        {-4, INT_MIN, INT_MAX},     // held at the smallest; 8 - INT_MIN is held too
        {INT_MIN, 0, INT_MAX},
        {2, -6, 12},
    };
    for (const Case& c : cases) {
        CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
        s.SetReadOffset(c.readOffset);
        s.IgnoreBytes(c.ignore);
        EXPECT_EQ(s.GetUnreadLength(), c.unread) << c.readOffset << " + " << c.ignore;
        char byte;
        EXPECT_EQ(s.Read(byte), 0) << c.readOffset << " + " << c.ignore;
    }
}

TEST(ByteStreamBounds, CursorsOutsideTheMemoryNeverReachIt) {
    unsigned char memory[16] = {};
    // The stream views only the first 8 of the 16 bytes, so a write that strays past the view
    // lands in the upper half, where the final loop finds it.
    CByteStream s(reinterpret_cast<char*>(memory), 8);
    // Offset 5 is the near miss, as 5 + 4 = 9 is one byte over the view. At 0x7FFFFFFE, adding 4
    // would overflow an int, so a plain `offset + 4 <= length` check could let it through.
    for (int offset : {-4, -1, 5, 8, 0x7FFFFFFE}) {
        s.SetWriteOffset(offset);
        s.Write(0x11111111);
        EXPECT_EQ(s.GetWriteOffset(), offset);
        s.SetReadOffset(offset);
        int v = 0;
        EXPECT_EQ(s.Read(v), 0) << offset;
    }
    for (unsigned char byte : memory) {
        EXPECT_EQ(byte, 0);
    }
}

// A `long` is stored in 4 bytes, so one that needs more is refused instead of cut. The limits
// depend on the sign of the type: -1L fits as FF FF FF FF, but the same bits as an unsigned long
// are far above UINT32_MAX and are refused. The literals assume a 64-bit `long`.
TEST(ByteStreamWide, LongsBeyond32BitsFailTheWriteInsteadOfLosingTheirHighBits) {
    struct Case {
        const char* what;
        std::function<void(CByteStream&)> write;
        bool fits;
    } cases[] = {
        {"int64_t 5000000000", [](CByteStream& s) { s << int64_t{5000000000}; }, false},
        {"uint64_t 1122334455667788", [](CByteStream& s) { s << uint64_t{1122334455667788}; },
         false},
        {"long INT32_MAX", [](CByteStream& s) { s << long{INT32_MAX}; }, true},
        {"long INT32_MAX + 1", [](CByteStream& s) { s << long{INT32_MAX} + 1; }, false},
        {"long INT32_MIN", [](CByteStream& s) { s << long{INT32_MIN}; }, true},
        {"long INT32_MIN - 1", [](CByteStream& s) { s.Write(long{INT32_MIN} - 1); }, false},
        {"unsigned long UINT32_MAX", [](CByteStream& s) { s << 0xFFFFFFFFul; }, true},
        {"unsigned long UINT32_MAX + 1", [](CByteStream& s) { s.Write(0x100000000ul); }, false},
        {"unsigned long of -1", [](CByteStream& s) { s << static_cast<unsigned long>(-1); }, false},
    };
    for (const Case& c : cases) {
        unsigned char memory[8];
        std::memset(memory, 0xCC, sizeof(memory));
        CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
        c.write(s);
        EXPECT_EQ(s.GetWriteOffset(), c.fits ? 4 : 0) << c.what;
        EXPECT_EQ(s.WriteFailed(), !c.fits) << c.what;
        if (!c.fits) {
            EXPECT_EQ(memory[0], 0xCC) << c.what << ": no low bits stored";
        }
    }
}

TEST(ByteStreamWide, SixtyFourBitValuesRoundTripWhole) {
    const int64_t signedValues[] = {5000000000, INT64_MIN, INT64_MAX, -1};
    const uint64_t unsignedValues[] = {1122334455667788ull, UINT64_MAX};
    // Exactly six values of 8 bytes, so the last one also proves that a value may end flush with
    // the memory.
    unsigned char memory[48] = {};
    CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
    for (int64_t v : signedValues) {
        s.WriteInt64(v);
    }
    for (uint64_t v : unsignedValues) {
        s.WriteUInt64(v);
    }
    EXPECT_EQ(s.GetWriteOffset(), 48);
    for (int64_t v : signedValues) {
        int64_t back = 0;
        EXPECT_EQ(s.ReadInt64(back), 1);
        EXPECT_EQ(back, v);
    }
    for (uint64_t v : unsignedValues) {
        uint64_t back = 0;
        EXPECT_EQ(s.ReadUInt64(back), 1);
        EXPECT_EQ(back, v);
    }
    EXPECT_TRUE(s.Good());
    s.SetReadOffset(44);  // 4 bytes left
    int64_t untouched = 7;
    EXPECT_EQ(s.ReadInt64(untouched), 0);
    EXPECT_EQ(untouched, 7);
    EXPECT_EQ(s.GetReadOffset(), 44);
    EXPECT_TRUE(s.ReadFailed());
    // From 41 the value would end at 49, one byte past the memory.
    s.SetWriteOffset(41);
    s.WriteUInt64(1);
    EXPECT_TRUE(s.WriteFailed());
}

// Each dropped write leaves every byte of the memory as it was and says so afterwards.
TEST(ByteStreamFailure, EveryDroppedWriteIsWholeAndRemembered) {
    // One character over the limit. With its count and closing zero it takes 4 + 1024 + 1 = 1029
    // bytes and would fit the 2048-byte memory, so only the length rule can refuse it.
    const std::string longest(CByteStream::MAX_STRING_LENGTH + 1, 's');
    const Bytes text = TextLike(20000);
    // The offsets leave room for the first part of a value but not for all of it. At 2040 the
    // count of the byte run fits, but 4 + 8 = 12 bytes do not fit in 8; at 2042 the width word
    // fits in the 6 bytes left, but the value after it does not. A write that stored its first
    // part before checking the rest would be caught.
    struct Case {
        const char* what;
        int offset;  // where the write starts; the memory holds 2048 bytes
        std::function<void(CByteStream&)> write;
    } cases[] = {
        {"int at the end", 2046, [](CByteStream& s) { s << 1; }},
        {"int64 at the end", 2044, [](CByteStream& s) { s.WriteInt64(1); }},
        {"string longer than a reader takes", 0, [&](CByteStream& s) { s << longest.c_str(); }},
        {"std::string longer than a reader takes", 0, [&](CByteStream& s) { s << longest; }},
        {"byte run past the end", 2040, [](CByteStream& s) { s.Write("abcdefgh", 8); }},
        {"negative byte run", 0, [](CByteStream& s) { s.Write("abc", -1); }},
        {"raw bytes past the end", 2040, [&](CByteStream& s) { s.WriteData(text.data(), 10); }},
        {"old-style int whose width word would fit", 2042, [](CByteStream& s) { s.WriteOld(7); }},
        {"compressed block past the end", 2000,
         [&](CByteStream& s) {
             // A named variable because WriteCompressed takes the length by reference and replaces
             // it with the compressed size.
             int length = static_cast<int>(text.size());
             s.WriteCompressed(const_cast<unsigned char*>(text.data()), length);
         }},
    };
    for (const Case& c : cases) {
        Bytes memory(2048, 0xCC);
        CByteStream s(reinterpret_cast<char*>(memory.data()), 2048);
        s.SetWriteOffset(c.offset);
        c.write(s);
        EXPECT_EQ(s.GetWriteOffset(), c.offset) << c.what;
        EXPECT_TRUE(s.WriteFailed()) << c.what;
        // Reading and writing have separate failure marks, so a dropped write must leave the read
        // mark clear.
        EXPECT_FALSE(s.ReadFailed()) << c.what;
        EXPECT_EQ(std::count(memory.begin(), memory.end(), 0xCC), 2048) << c.what;
    }
}

// Each case is a short memory and one read that must fail. In "byte run above the room" all 3
// counted bytes are present and the caller's 2-byte buffer is what is too small; in the corrupt
// block the count is right and the decompression itself fails.
TEST(ByteStreamFailure, EveryFailedReadIsRemembered) {
    struct Case {
        const char* what;
        Bytes memory;
        std::function<int(CByteStream&)> read;
    } cases[] = {
        {"int past the end",
         {1, 2, 3},
         [](CByteStream& s) {
             int v;
             return s.Read(v);
         }},
        {"int64 past the end",
         {1, 2, 3, 4, 5, 6, 7},
         [](CByteStream& s) {
             int64_t v;
             return s.ReadInt64(v);
         }},
        {"string counting past the end",
         {9, 0, 0, 0, 'a'},
         [](CByteStream& s) {
             std::string v;
             return s.Read(v);
         }},
        {"byte run above the room",
         {3, 0, 0, 0, 'a', 'b', 'c'},
         [](CByteStream& s) {
             char room[2];
             int size = sizeof(room);
             return s.Read(room, size);
         }},
        {"old-style int past the end",
         {4, 0, 0, 0, 1},
         [](CByteStream& s) {
             int v;
             return s.ReadOld(v);
         }},
        {"raw bytes past the end",
         {1, 2},
         [](CByteStream& s) {
             unsigned char v[3];
             return s.ReadData(v, 3);
         }},
        {"corrupt compressed block",
         {2, 0, 0, 0, 0xFF, 0xFF},
         [](CByteStream& s) {
             unsigned char out[16];
             int capacity = sizeof(out);
             // A block that fails to decompress prints a log line to stdout. It is captured here
             // only to keep it out of the test output.
             testing::internal::CaptureStdout();
             const int ok = s.ReadCompressed(out, capacity);
             testing::internal::GetCapturedStdout();
             return ok;
         }},
    };
    // Not a const reference: the stream takes a `char*`, so the case's memory has to be mutable.
    for (Case& c : cases) {
        CByteStream s(reinterpret_cast<char*>(c.memory.data()),
                      static_cast<unsigned>(c.memory.size()));
        EXPECT_EQ(c.read(s), 0) << c.what;
        EXPECT_TRUE(s.ReadFailed()) << c.what;
        EXPECT_FALSE(s.WriteFailed()) << c.what;
    }
}

// Follows one 8-byte memory through both cursors. The int takes bytes 0 to 3, the double is
// dropped, the short takes 4 and 5, and the write cursor ends at 6.
TEST(ByteStreamFailure, StaysUntilClearedWhileEachCallKeepsItsOwnResult) {
    unsigned char memory[8] = {};
    CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
    s << 1;
    EXPECT_TRUE(s.Good());
    s << 2.0;                    // 8 more bytes do not fit
    s << static_cast<short>(3);  // fits, and goes in
    EXPECT_EQ(s.GetWriteOffset(), 6);
    EXPECT_TRUE(s.WriteFailed()) << "a later write that fits does not make the record whole";

    int i = 0;
    short h = 0;
    s >> i >> h;
    EXPECT_EQ(i, 1);
    EXPECT_EQ(h, 3);
    EXPECT_FALSE(s.ReadFailed());
    s >> i;  // 2 bytes left
    EXPECT_TRUE(s.ReadFailed());
    // Bytes 6 and 7 were not written by the stream, yet this read succeeds: reads are bounded by
    // the length of the view, not by the write cursor. A reader who needs the written part only
    // must give the stream that length, as the round-trip test does.
    EXPECT_EQ(s.Read(h), 1) << "a read that fits still succeeds";
    EXPECT_TRUE(s.ReadFailed());

    s.ClearFailure();
    EXPECT_TRUE(s.Good());
    EXPECT_EQ(s.GetWriteOffset(), 6) << "clearing moves no cursor";
    EXPECT_EQ(s.GetReadOffset(), 8);

    // Sets both marks again: the read cursor is at 8 with nothing left, and the write cursor at 6
    // has 2 bytes for a 4-byte int. The two resets below can then be told apart.
    s >> i;
    s << 1;
    s.ResetReadPointer();  // rereading forgets the failed read only
    EXPECT_FALSE(s.ReadFailed());
    EXPECT_TRUE(s.WriteFailed());
    s.Reset();  // a new record
    EXPECT_TRUE(s.Good());
}

// A default stream reports length 32 but has a null data pointer, so the length alone does not say
// that there is memory to use. Reads and writes fail until SetData supplies some.
TEST(ByteStreamView, DefaultStreamHasLength32AndRefusesEverythingUntilSetData) {
    CByteStream s;
    EXPECT_EQ(s.GetLength(), 32);
    EXPECT_EQ(s.GetData(), nullptr);
    s.Write(5);
    EXPECT_EQ(s.GetWriteOffset(), 0);
    int v = 0;
    EXPECT_EQ(s.Read(v), 0);

    unsigned char memory[8] = {};
    // Two different non-zero offsets, so that a SetData that reset or mixed up the cursors would
    // show.
    s.SetWriteOffset(2);
    s.SetReadOffset(1);
    s.SetData(memory, 8);  // the cursors stay
    EXPECT_EQ(s.GetWriteOffset(), 2);
    EXPECT_EQ(s.GetReadOffset(), 1);
    s.Write(static_cast<short>(0x0102));
    EXPECT_EQ(memory[2], 0x02);
}

// The bytes are printed as signed decimals with nothing between them: 1, then 0xFF as -1, then 10
// give "1-110". The output cannot be split back into bytes, so it serves only for looking at. A
// null data pointer prints "No bits" even though the length is 32.
TEST(ByteStreamView, PrintBytesDumpsSignedDecimalsOrNoBits) {
    unsigned char bytes[] = {0x01, 0xFF, 0x0A};
    CByteStream s(reinterpret_cast<char*>(bytes), 3);
    CByteStream empty(reinterpret_cast<char*>(bytes), 0);
    CByteStream unset;  // length 32 but no memory
    testing::internal::CaptureStdout();
    s.PrintBytes();
    empty.PrintBytes();
    unset.PrintBytes();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1-110\nNo bits\nNo bits\n");
}

// CopyData allocates the copy and returns its length; the caller frees it with delete[]. It copies
// the whole view whatever the cursors say: nothing was written or read here, and all 4 bytes still
// come back.
TEST(ByteStreamView, CopyDataDuplicatesTheWholeView) {
    unsigned char bytes[] = {9, 8, 7, 6};
    CByteStream s(reinterpret_cast<char*>(bytes), 4);
    unsigned char* copy = nullptr;
    ASSERT_EQ(s.CopyData(&copy), 4);
    EXPECT_NE(copy, bytes);
    EXPECT_EQ(Bytes(copy, copy + 4), Bytes(bytes, bytes + 4));
    delete[] copy;
}

#ifndef NDEBUG
// Compiled only where assertions are active. A failed assertion writes its text to stderr and lets
// the call go on, so code after it must still cope with the condition.
TEST(ByteStreamView, AssertionsReportTheirTextAndContinue) {
    unsigned char memory[8] = {};
    CByteStream s(reinterpret_cast<char*>(memory), 8);
    testing::internal::CaptureStderr();
    s.Write(1);
    int v;
    // Brings the read cursor level with the write cursor at 4, which is the state
    // AssertStreamEmpty checks for.
    s.Read(v);
    s.AssertStreamEmpty();  // balanced: silent
    s.SetLength(4);         // smaller: reported, still applied
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.GetLength(), 4);
    EXPECT_NE(report.find("Assertion failed: length >= m_Length, file "), std::string::npos)
        << report;
    EXPECT_NE(report.find("bytestream.cpp, line "), std::string::npos) << report;
    EXPECT_EQ(report.find("m_ReadOffset == m_WriteOffset"), std::string::npos) << report;
}
#endif

// The longest string a reader accepts, 1023 characters, is stored with a count of 1024 because the
// closing zero is counted too.
TEST(ByteStreamCounted, StringsReadBackUpTo1023Characters) {
    std::vector<unsigned char> memory(4096);
    CByteStream s(reinterpret_cast<char*>(memory.data()), 4096);
    const std::string longest(1023, 'q');
    s << longest;
    std::string back;
    EXPECT_EQ(s.Read(back), 1);
    EXPECT_EQ(back, longest);
}

// The writer takes exactly what the reader takes: a string of at most MAX_STRING_LENGTH.
TEST(ByteStreamCounted, WriterRefusesTheStringsTheReaderRefuses) {
    // The cases below spell out lengths round 1023, so they lose their meaning if the constant
    // changes. This stops the test at once in that case.
    ASSERT_EQ(CByteStream::MAX_STRING_LENGTH, 1023);
    struct Case {
        std::string text;
        bool taken;
    } cases[] = {
        {"", true},
        {std::string(1022, 'a'), true},
        {std::string(1023, 'b'), true},
        {std::string(1024, 'c'), false},
        {std::string(1500, 'd'), false},
        {std::string(1023, 'e') + '\0' + "after the zero", true},  // written up to the zero
    };
    for (const Case& c : cases) {
        // A `char*` and a std::string go through different overloads, which must refuse and store
        // the same texts.
        for (bool asCString : {true, false}) {
            std::vector<unsigned char> memory(4096);
            CByteStream s(reinterpret_cast<char*>(memory.data()), 4096);
            if (asCString) {
                s << c.text.c_str();
            } else {
                s << c.text;
            }
            const std::string what =
                std::to_string(c.text.size()) + (asCString ? " as char*" : " as std::string");
            EXPECT_EQ(s.WriteFailed(), !c.taken) << what;
            // The reader sees exactly what was written.
            CByteStream in(reinterpret_cast<char*>(memory.data()),
                           static_cast<unsigned>(s.GetWriteOffset()));
            // After a refused write the view is 0 bytes long, so the read must fail and leave this
            // word in place. For the empty string the read must replace it with "".
            std::string back = "unread";
            EXPECT_EQ(in.Read(back), c.taken ? 1 : 0) << what;
            // c_str() makes the comparison stop at the first zero. The last case is longer than
            // 1023 in all, but only the 1023 characters before the zero count, so it is taken and
            // read back without its tail.
            EXPECT_EQ(back, c.taken ? c.text.c_str() : "unread") << what;
            EXPECT_EQ(in.GetUnreadLength(), 0) << what;
        }
    }
}

TEST(ByteStreamCounted, CountAboveTheRoomWritesNothingAndFails) {
    std::vector<unsigned char> memory(4096);
    CByteStream s(reinterpret_cast<char*>(memory.data()), 4096);
    // Count 1025, one more than a string read takes, as another writer may send it.
    const std::string tooLong(1025, 'q');
    // A byte run has no 1023 limit, so it can store a count that the string write would refuse.
    s.Write(tooLong.data(), 1025);
    std::string back = "unchanged";
    EXPECT_EQ(s.Read(back), 0);
    EXPECT_EQ(back, "unchanged");
    EXPECT_EQ(s.GetReadOffset(), 4);  // the count stays consumed

    s.Reset();
    s.Write("0123456789", 10);
    std::vector<char> room(5, '-');  // exactly 5 bytes: ASan sees a write past them
    // In: the size of the buffer. Out: the count found in the stream, set even when the read
    // fails, so a caller can learn how much room was needed. It also means that `size` must not be
    // taken as the number of bytes received without checking the result.
    int size = 5;
    EXPECT_EQ(s.Read(room.data(), size), 0);
    EXPECT_EQ(size, 10);  // the stored count
    EXPECT_EQ(std::string(room.begin(), room.end()), "-----");
}

// The count and its bytes go in together or not at all. A count left without its bytes would make
// a reader take whatever follows as the content.
TEST(ByteStreamCounted, ACountedValueThatDoesNotFitIsDroppedWithItsCount) {
    const std::string text(100, 't');
    struct Case {
        const char* what;
        std::function<void(CByteStream&)> write;
    } cases[] = {
        {"string", [&text](CByteStream& s) { s.Write(text.c_str()); }},
        {"std::string", [&text](CByteStream& s) { s << text; }},
        {"byte run", [&text](CByteStream& s) { s.Write(text.data(), 100); }},
        {"run one byte too long", [&text](CByteStream& s) { s.Write(text.data(), 17); }},
        {"negative size", [&text](CByteStream& s) { s.Write(text.data(), -1); }},
    };
    for (const Case& c : cases) {
        unsigned char memory[32];
        std::memset(memory, 0xCC, sizeof(memory));
        CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
        // Leaves 20 bytes. A run of 17 needs 4 + 17 = 21 and is dropped, while the run of 16 at
        // the end needs exactly 20 and brings the cursor to 32.
        s.SetWriteOffset(12);
        c.write(s);
        EXPECT_EQ(s.GetWriteOffset(), 12) << c.what;
        for (int i = 12; i < 32; ++i) {
            ASSERT_EQ(memory[i], 0xCC) << c.what << ": byte " << i << " written";
        }
        s.Write(text.data(), 16);  // what does fit still goes in whole
        EXPECT_EQ(s.GetWriteOffset(), 32) << c.what;
    }
}

TEST(ByteStreamCounted, NegativeOrOverlongCountsAreRefused) {
    unsigned char memory[32] = {};
    CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
    // Plain ints occupy the place of a count, which lets the test forge values that the counted
    // writes themselves refuse.
    s.Write(-3);
    s.Write(100);  // more than the stream still holds
    char room[64];
    int size = sizeof(room);
    EXPECT_EQ(s.Read(room, size), 0);
    // Set again before each read, since the read before may have replaced it with the stored
    // count.
    size = sizeof(room);
    EXPECT_EQ(s.Read(room, size), 0);

    s.Reset();
    s.Write("abc", 3);
    size = sizeof(room);
    EXPECT_EQ(s.Read(room, size), 1);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(std::string(room, 3), "abc");
}

// A block is a 4-byte count followed by the bytes of lzo1x_1_compress, with no header of its own,
// so any LZO1X decompressor can read it. WriteCompressed takes the input size in `length` and
// returns the compressed size there, without the count.
TEST(ByteStreamCompressed, ZerosRoundTripAsAStandardLzo1x1Block) {
    Bytes zeros(1000, 0);
    Bytes memory(2000, 0xAA);
    CByteStream s(reinterpret_cast<char*>(memory.data()), 2000);
    s.Write(77);  // the block starts at offset 4
    int length = 1000;
    s.WriteCompressed(zeros.data(), length);
    ASSERT_GT(length, 0);
    EXPECT_LT(length, 1000);
    EXPECT_EQ(s.GetWriteOffset(), 4 + 4 + length);
    int count;
    std::memcpy(&count, memory.data() + 4, 4);
    EXPECT_EQ(count, length);
    EXPECT_EQ(memory[8 + length], 0xAA) << "bytes after the block were touched";

    // The same bytes lzo1x_1_compress itself produces.
    std::vector<lzo_align_t> work(LZO1X_1_MEM_COMPRESS / sizeof(lzo_align_t) + 1);
    // LZO's worst case for input that cannot be compressed: 1000 + 62 + 67 = 1129 bytes. The
    // compressor is not told the size of its output buffer, so the buffer must have this much.
    Bytes direct(1000 + 1000 / 16 + 67);
    lzo_uint directLength = 0;
    ASSERT_EQ(lzo1x_1_compress(zeros.data(), 1000, direct.data(), &directLength, work.data()),
              LZO_E_OK);
    ASSERT_EQ(static_cast<int>(directLength), length);
    EXPECT_TRUE(std::equal(direct.begin(), direct.begin() + length, memory.begin() + 8));

    // Reads the 77 only to bring the read cursor to the block at offset 4.
    int first;
    s.Read(first);
    Bytes out(1000, 0xFF);
    int capacity = 1000;
    EXPECT_EQ(s.ReadCompressed(out.data(), capacity), 1);
    EXPECT_EQ(capacity, 1000);
    EXPECT_EQ(out, zeros);
    EXPECT_EQ(s.GetReadOffset(), s.GetWriteOffset());
}

TEST(ByteStreamCompressed, TextRoundTripsThroughTheScratchPathToo) {
    const Bytes text = TextLike(20000);
    // Room for the compressed text but not for LZO's worst case: compressed aside, then copied.
    Bytes memory(12000);
    // For 20000 bytes the worst case is 20000 + 1250 + 67 = 21317, well above the 11996 bytes that
    // remain after the count.
    CByteStream s(reinterpret_cast<char*>(memory.data()), 12000);
    int length = 20000;
    s.WriteCompressed(const_cast<unsigned char*>(text.data()), length);
    ASSERT_GT(length, 0);
    ASSERT_LT(length, 12000 - 4);
    Bytes out(20000);
    int capacity = 20000;
    ASSERT_EQ(s.ReadCompressed(out.data(), capacity), 1);
    EXPECT_EQ(capacity, 20000);
    EXPECT_EQ(out, text);
}

TEST(ByteStreamCompressed, ABlockThatDoesNotFitIsDroppedWhole) {
    const Bytes text = TextLike(20000);
    unsigned char memory[64];
    CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
    s.Write(1);
    int length = 20000;
    s.WriteCompressed(const_cast<unsigned char*>(text.data()), length);
    // A dropped block reports length 0, and so does an empty input. The write offset tells them
    // apart: it stays put here, but moves by 4 for an empty input.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(s.GetWriteOffset(), 4);
}

TEST(ByteStreamCompressed, InputInsideTheStreamsOwnMemoryRoundTrips) {
    // The payload to compress already lies in the stream's memory: before, inside or after the
    // range the block is written to.
    const Bytes text = TextLike(4000);
    // With the block at 12, its count takes bytes 12 to 15 and its data starts at 16. Input at 16
    // thus lies exactly under the output, and input at 12 under the count as well, so storing
    // either before the input has been read would destroy it. In the last case the input ends at
    // 4016, clear of the block at 8000.
    struct Case {
        int blockAt;  // write offset of the block
        int inputAt;  // where the input lies in the same memory
    } cases[] = {{12, 16}, {12, 12}, {12, 300}, {8000, 16}};
    for (const Case& c : cases) {
        Bytes memory(16384);
        std::copy(text.begin(), text.end(), memory.begin() + c.inputAt);
        CByteStream s(reinterpret_cast<char*>(memory.data()), 16384);
        s.SetWriteOffset(c.blockAt);
        int length = 4000;
        s.WriteCompressed(memory.data() + c.inputAt, length);
        ASSERT_GT(length, 0) << c.inputAt;
        EXPECT_EQ(s.GetWriteOffset(), c.blockAt + 4 + length);
        s.SetReadOffset(c.blockAt);
        Bytes out(4000);
        int capacity = 4000;
        ASSERT_EQ(s.ReadCompressed(out.data(), capacity), 1) << c.inputAt;
        EXPECT_EQ(capacity, 4000);
        EXPECT_EQ(out, text) << "block at " << c.blockAt << ", input at " << c.inputAt;
    }
}

// `capacity` is the room on the way in and the decompressed size on the way out. The 0xEE at
// out[1000] shows that nothing is stored behind the result.
TEST(ByteStreamCompressed, SuccessReportsTheDecompressedSizeNotTheCapacity) {
    const Bytes text = TextLike(1000);
    Bytes memory(2000);
    CByteStream s(reinterpret_cast<char*>(memory.data()), 2000);
    int length = 1000;
    s.WriteCompressed(const_cast<unsigned char*>(text.data()), length);
    Bytes out(5000, 0xEE);
    int capacity = 5000;
    ASSERT_EQ(s.ReadCompressed(out.data(), capacity), 1);
    EXPECT_EQ(capacity, 1000);
    EXPECT_TRUE(std::equal(text.begin(), text.end(), out.begin()));
    EXPECT_EQ(out[1000], 0xEE);
}

TEST(ByteStreamCompressed, ACountBeyondTheViewFailsThoughTheBytesBeyondWouldDecompress) {
    // A whole valid block lies in memory, but the stream views one byte less of it.
    const Bytes zeros(1000, 0);
    Bytes memory(2000);
    CByteStream writer(reinterpret_cast<char*>(memory.data()), 2000);
    int length = 1000;
    writer.WriteCompressed(const_cast<unsigned char*>(zeros.data()), length);
    ASSERT_GT(length, 0);

    // The view ends one byte before the block does. The count must be checked against the view,
    // because the missing byte is there in memory and decompression would succeed if it were read.
    CByteStream s(reinterpret_cast<char*>(memory.data()), 4 + length - 1);
    Bytes out(1000, 0xEE);
    int capacity = 1000;
    EXPECT_EQ(s.ReadCompressed(out.data(), capacity), 0);
    EXPECT_EQ(s.GetReadOffset(), 4) << "only the count is consumed";
    EXPECT_EQ(capacity, 1000);
    EXPECT_EQ(out, Bytes(1000, 0xEE));
}

TEST(ByteStreamCompressed, OutputCapacityBoundsDecompression) {
    Bytes zeros(1000, 0);
    Bytes memory(200);
    CByteStream s(reinterpret_cast<char*>(memory.data()), 200);
    int length = 1000;
    s.WriteCompressed(zeros.data(), length);
    // Remembered because a block that fails to decompress is still stepped over whole, so the
    // value behind it can be read. That differs from a count beyond the view, where the cursor
    // stops right after the count.
    const int blockEnd = s.GetWriteOffset();

    std::vector<unsigned char> small(500, 0xEE);  // exactly 500: ASan sees anything past it
    int capacity = 500;
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.ReadCompressed(small.data(), capacity), 0);
    EXPECT_EQ(
        kvtest::Unstamped(testing::internal::GetCapturedStdout()),
        "internal error - decompression failed: " + std::to_string(LZO_E_OUTPUT_OVERRUN) + "\n");
    EXPECT_EQ(capacity, 500);
    EXPECT_EQ(s.GetReadOffset(), blockEnd);  // the block is consumed
}

// Feeds 200 blocks of random bytes to the decompressor. The seed is fixed, so a failing round
// comes back on the next run.
TEST(ByteStreamCompressed, CorruptOrShortBlocksFailWithoutWritingPastTheOutput) {
    NetLibSetLogRepeatLimit(0);  // each failing round's line is checked
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        Bytes memory(260);
        // From 1 to 255, so a block with its 4-byte count takes at most 259 of the 260 bytes.
        const int count = 1 + static_cast<int>(random() % 255);
        std::memcpy(memory.data(), &count, 4);
        for (int i = 0; i < count; ++i) {
            memory[4 + i] = static_cast<unsigned char>(random());
        }
        CByteStream s(reinterpret_cast<char*>(memory.data()), 4 + count);
        std::vector<unsigned char> out(64);
        int capacity = 64;
        testing::internal::CaptureStdout();
        const int ok = s.ReadCompressed(out.data(), capacity);
        const std::string printed = testing::internal::GetCapturedStdout();
        // Random bytes may happen to form a valid block, so success is not an error here. Only a
        // failed round must have printed its line; the capacity limit holds for both.
        if (!ok) {
            EXPECT_EQ(
                kvtest::Unstamped(printed).rfind("internal error - decompression failed: ", 0), 0u);
        }
        EXPECT_LE(capacity, 64);
    }

    unsigned char memory[8] = {};
    const int tooLong = 100;
    // A count of 100 with 4 bytes behind it.
    std::memcpy(memory, &tooLong, 4);
    CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
    unsigned char out[16];
    int capacity = 16;
    EXPECT_EQ(s.ReadCompressed(out, capacity), 0);  // count above the unread bytes
    // Ends the limit of 0 set at the top, so that it does not carry over to tests run later in the
    // same process. The checks above are EXPECTs, which do not leave the function early and skip
    // this line.
    NetLibSetLogRepeatLimit(NETLIB_LOG_REPEAT_LIMIT);
}

TEST(ByteStreamCompressed, EmptyInputStoresAnEmptyBlock) {
    // The 0xAA lies where the count goes. If the zero count were not stored, the read would find
    // 170 there and fail.
    unsigned char memory[16] = {0xAA};
    CByteStream s(reinterpret_cast<char*>(memory), sizeof(memory));
    int length = 0;
    s.WriteCompressed(memory + 8, length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(s.GetWriteOffset(), 4);
    unsigned char out[4];
    int capacity = 4;
    EXPECT_EQ(s.ReadCompressed(out, capacity), 1);
    EXPECT_EQ(capacity, 0);
}

// Four threads compress and decompress at the same time, each with its own stream and buffers.
// State shared between calls inside the library would show up as a failed read or as foreign data
// in `out`.
TEST(ByteStreamCompressed, ThreadsCompressingAtOnceEachGetTheirOwnData) {
    auto worker = [](int seed) {
        Bytes text = TextLike(30000);
        for (size_t i = 0; i < text.size(); i += 97) {
            // Changes every 97th byte to the thread's number, so the inputs differ between threads
            // and data from another thread cannot pass as one's own.
            text[i] = static_cast<unsigned char>(seed);
        }
        Bytes memory(40000);
        Bytes out(30000);
        for (int round = 0; round < 40; ++round) {
            CByteStream s(reinterpret_cast<char*>(memory.data()), 40000);
            // Both sizes are set anew in each round because the calls overwrite them.
            int length = 30000;
            s.WriteCompressed(text.data(), length);
            int capacity = 30000;
            if (s.ReadCompressed(out.data(), capacity) != 1 || out != text) {
                return false;
            }
        }
        return true;
    };
    std::vector<std::thread> threads;
    bool results[4] = {};
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value, since the loop goes on changing it while the thread runs. Each
        // thread writes only its own element of `results`, and these are read after all joins, so
        // no lock is needed.
        threads.emplace_back([&results, t, worker] { results[t] = worker(t); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (bool r : results) {
        EXPECT_TRUE(r);
    }
}

}  // namespace
