/*
 * Moves whatever is larger than one fixed-width value through the viewed memory: raw runs, counted
 * strings and byte runs, a two-word integer form and LZO blocks. Strings reduce to counted runs,
 * and those to the header's integer calls plus WriteData or ReadData, which advance the cursors.
 * Counted writes test the room for count and bytes together, while counted reads take the count
 * first, so it is already consumed when its bytes are refused. Compression shares one locked work
 * area between all streams; decompression needs none.
 */
#include "kvnetlib/bytestream.h"

#include <lzo/lzo1x.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "kvnetlib/kvassert.h"
#include "kvnetlib/kvlog.h"

namespace {

// Room a counted string read takes, terminator included.
constexpr int STRING_READ_LIMIT = CByteStream::MAX_STRING_LENGTH + 1;

// The function-local static makes the first caller run lzo_init once, even when several threads
// arrive together.
void EnsureLzoInit() {
    static const bool s_lzoInitDone = [] {
        lzo_init();  // its result only reports a miscompiled library
        return true;
    }();
    (void)s_lzoInitDone;
}

// LZO1X-1's worst case for `n` input bytes.
size_t CompressBound(int n) {
    // For 1000 input bytes this is 1000 + 62 + 67 = 1129, as the division rounds down.
    return static_cast<size_t>(n) + n / 16 + 67;
}

// One work area for every stream; the lock lets any number of threads compress.
std::mutex s_lzoWorkLock;
// Declared in lzo_align_t units, rounded up, so the area is both aligned for LZO and no smaller
// than LZO1X_1_MEM_COMPRESS bytes.
lzo_align_t s_lzoWorkMem[(LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t)];

int CompressShared(const unsigned char* input, int length, unsigned char* out, lzo_uint& outLen) {
    std::lock_guard<std::mutex> guard(s_lzoWorkLock);
    return lzo1x_1_compress(input, static_cast<lzo_uint>(length), out, &outLen, s_lzoWorkMem);
}

}  // namespace

CByteStream::CByteStream() : m_WriteOffset(0), m_ReadOffset(0), m_Length(32), m_Data(nullptr) {
    EnsureLzoInit();
}

// Only the recorded length changes. The memory behind m_Data must already reach that far, because
// Fits checks against m_Length alone.
void CByteStream::SetLength(int length) {
    KV_ASSERT(length >= m_Length, "length >= m_Length");
    m_Length = length;
}

void CByteStream::AssertStreamEmpty() {
    KV_ASSERT(m_ReadOffset == m_WriteOffset, "m_ReadOffset == m_WriteOffset");
}

void CByteStream::PrintBytes() const {
    if (m_Length <= 0 || m_Data == nullptr) {
        std::printf("No bits\n");
        return;
    }
    for (int i = 0; i < m_Length; ++i) {
        std::printf("%d", static_cast<signed char>(m_Data[i]));
    }
    std::printf("\n");
}

// Copies all m_Length viewed bytes, wherever the write cursor stands.
int CByteStream::CopyData(unsigned char** out) const {
    KV_ASSERT(m_Length > 0, "m_Length > 0");
    if (out == nullptr) {
        return 0;
    }
    if (m_Length <= 0 || m_Data == nullptr) {
        *out = nullptr;
        return 0;
    }
    *out = new unsigned char[static_cast<size_t>(m_Length)];
    std::memcpy(*out, m_Data, static_cast<size_t>(m_Length));
    return m_Length;
}

void CByteStream::WriteData(const unsigned char* p, int size) {
    KV_ASSERT(size > 0, "size > 0");
    if (size == 0) {
        return;  // nothing to write is not a failure
    }
    // The sign is tested before Fits, which a negative size would pass: offset 10 with size -4
    // gives 6, within any longer view.
    if (size < 0 || p == nullptr || !Fits(m_WriteOffset, size)) {
        return FailWrite();
    }
    std::memcpy(m_Data + m_WriteOffset, p, static_cast<size_t>(size));
    m_WriteOffset += size;
}

int CByteStream::ReadData(unsigned char* p, int size) {
    KV_ASSERT(size > 0, "size > 0");
    if (size == 0) {
        return 1;
    }
    if (size < 0 || p == nullptr || !Fits(m_ReadOffset, size)) {
        return FailRead();
    }
    std::memcpy(p, m_Data + m_ReadOffset, static_cast<size_t>(size));
    m_ReadOffset += size;
    return 1;
}

// A null pointer is stored like an empty string, as count 1 and a terminator; "abc" takes 8 bytes,
// count 4 and four characters.
void CByteStream::Write(const char* s) {
    if (s == nullptr) {
        s = "";
    }
    const size_t length = std::strlen(s);
    if (length > static_cast<size_t>(MAX_STRING_LENGTH)) {
        return FailWrite();  // the reader would refuse it
    }
    WriteCounted(s, static_cast<int>(length) + 1);
}

void CByteStream::Write(const std::string& s) {
    Write(s.c_str());
}

void CByteStream::Write(const char* p, int size) {
    if (size < 0 || (size > 0 && p == nullptr)) {
        return FailWrite();
    }
    WriteCounted(p, size);
}

void CByteStream::WriteCounted(const char* p, int size) {
    // | count (int32) | size bytes |, both or neither.
    if (!Fits(m_WriteOffset, 4 + static_cast<int64_t>(size))) {
        return FailWrite();
    }
    Write(size);
    // A zero count is complete by itself, and WriteData asserts a positive size.
    if (size > 0) {
        WriteData(reinterpret_cast<const unsigned char*>(p), size);
    }
}

int CByteStream::Read(char* p, int& numberOfBytes) {
    int count;
    if (!Read(count)) {
        return 0;
    }
    KV_ASSERT(count <= numberOfBytes, "l<=numberOfBytes");
    const int room = numberOfBytes;
    // Set before the check, so a caller whose buffer is too small learns the stored count.
    numberOfBytes = count;
    if (count < 0 || count > room) {
        return FailRead();
    }
    if (count == 0) {
        return 1;
    }
    return ReadData(reinterpret_cast<unsigned char*>(p), count);
}

int CByteStream::Read(std::string& s) {
    char text[STRING_READ_LIMIT];
    int length = STRING_READ_LIMIT;
    if (!Read(text, length)) {
        return 0;
    }
    // Stops at the first zero byte, or at the count if there is none; a count of 0 yields an empty
    // string without looking at the unset buffer.
    s.assign(text, strnlen(text, static_cast<size_t>(length)));
    return 1;
}

void CByteStream::WriteOld(int v) {
    if (!Fits(m_WriteOffset, 8)) {
        return FailWrite();
    }
    Write(static_cast<int>(sizeof(int32_t)));
    Write(v);
}

int CByteStream::ReadOld(int& v) {
    // Both words or neither, like every other read.
    if (!Fits(m_ReadOffset, 8)) {
        return FailRead();
    }
    // The leading word is skipped without being compared with 4.
    IgnoreBytes(4);
    return Read(v);
}

void CByteStream::WriteCompressed(unsigned char* input, int& length) {
    // Block: | count c (int32) | c bytes of one LZO1X-1 stream, with its end marker |
    const int start = m_WriteOffset;
    if (length <= 0 || input == nullptr) {
        Write(0);  // an empty block
        length = 0;
        return;
    }
    // Must precede the room calculation: with fewer than 4 bytes left, the subtraction would go
    // negative and become a huge size_t.
    if (!Fits(start, 4)) {
        length = 0;
        return FailWrite();
    }
    EnsureLzoInit();
    const size_t bound = CompressBound(length);
    const size_t room = static_cast<size_t>(m_Length - start - 4);
    lzo_uint compressed = 0;
    unsigned char* const out = m_Data + start + 4;
    // Input inside the output range would be overwritten while LZO still reads it.
    const uintptr_t inBegin = reinterpret_cast<uintptr_t>(input);
    const uintptr_t outBegin = reinterpret_cast<uintptr_t>(out);
    // Tested against the worst-case size, since the real one is known only after compressing.
    const bool overlaps = inBegin < outBegin + bound && outBegin < inBegin + length;
    if (bound <= room && !overlaps) {
        // The worst case fits: compress straight into the stream, which LZO fills in order.
        if (CompressShared(input, length, out, compressed) != LZO_E_OK) {
            compressed = 0;
            FailWrite();
        }
    } else {
        // Also taken when only the worst case is too big, as the real output may still fit. A
        // failed allocation becomes a failed write instead of an exception.
        std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[bound]);
        if (scratch == nullptr ||
            CompressShared(input, length, scratch.get(), compressed) != LZO_E_OK ||
            compressed > room) {
            // A block that does not fit is dropped whole, count included.
            length = 0;
            return FailWrite();
        }
        std::memcpy(out, scratch.get(), compressed);
    }
    const int count = static_cast<int>(compressed);
    // The count goes in last, once the size is known, and the cursor moves only after it.
    std::memcpy(m_Data + start, &count, sizeof(count));
    m_WriteOffset = start + 4 + count;
    length = count;
}

int CByteStream::ReadCompressed(unsigned char* output, int& length) {
    int count;
    if (!Read(count)) {
        return 0;
    }
    if (count < 0 || count > GetUnreadLength()) {
        return FailRead();
    }
    const unsigned char* block = m_Data + m_ReadOffset;
    // Advancing before decompression leaves the cursor at the next value even if this block turns
    // out corrupt.
    m_ReadOffset += count;
    if (count == 0) {
        length = 0;  // an empty block holds nothing
        return 1;
    }
    // A null output or non-positive capacity counts as no room, so LZO has nowhere to write.
    lzo_uint produced = length > 0 && output != nullptr ? static_cast<lzo_uint>(length) : 0;
    EnsureLzoInit();
    const int rc =
        lzo1x_decompress_safe(block, static_cast<lzo_uint>(count), output, &produced, nullptr);
    if (rc != LZO_E_OK) {
        NetLibLog("internal error - decompression failed: %d", rc);
        return FailRead();
    }
    length = static_cast<int>(produced);
    return 1;
}
