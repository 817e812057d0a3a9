// SPDX-License-Identifier: MIT
/// @file
/// @brief Typed little-endian writes and reads over memory the stream views but does not own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "kvexport.h"

// The encodings are the memory order of a little-endian machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "CByteStream stores values as they lie in memory");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double precision");

/// @brief Typed values written at a write cursor and read at a read cursor, over memory the
/// stream views but does not own.
///
/// Encodings: fixed-width values little-endian as they lie in memory (bool one byte, long and
/// unsigned long 4 bytes, WriteInt64 and WriteUInt64 8 bytes); strings and byte runs as an int32
/// count and the bytes. A value that does not fit is dropped whole; a read that does not fit
/// returns 0 and moves nothing.
///
/// Failure state: a dropped write or a failed read is also remembered, as std::ios's failbit,
/// until ClearFailure (or Reset, which starts over): a sender checks WriteFailed() once after a
/// whole record instead of the write offset after each value, and the hosts refuse to send a
/// packet whose writing failed. Each write and read keeps its own result as well.
///
/// Threading: one thread uses a stream at a time. WriteCompressed may run on several threads at
/// once: the shared compression work area is guarded by a lock of its own.
class KVNETLIB_API CByteStream {
public:
    /// No memory, length 32; the first one made also initialises LZO.
    CByteStream();
    /// Views `len` bytes at `_data`, both cursors at 0.
    CByteStream(const char* _data, unsigned int len)
        : m_WriteOffset(0),
          m_ReadOffset(0),
          m_Length(static_cast<int>(len)),
          m_Data(reinterpret_cast<unsigned char*>(const_cast<char*>(_data))) {}
    /// Owns nothing, frees nothing.
    ~CByteStream() {}

    /// Views `n` bytes at `p`; the cursors stay where they are.
    void SetData(const unsigned char* p, int n) {
        m_Data = const_cast<unsigned char*>(p);
        m_Length = n;
    }
    /// The viewed memory.
    char* GetData() const { return reinterpret_cast<char*>(m_Data); }
    /// Bytes viewed.
    int GetLength() const { return m_Length; }
    /// Grows the viewed length (never shrinks it; asserted in debug builds).
    void SetLength(int length);
    /// Bytes after the read cursor; computed wide, so no offset set from outside overflows it.
    int GetUnreadLength() const {
        return ClampToInt(static_cast<int64_t>(m_Length) - m_ReadOffset);
    }
    /// Moves the write cursor.
    void SetWriteOffset(int n) { m_WriteOffset = n; }
    /// The write cursor.
    int GetWriteOffset() const { return m_WriteOffset; }
    /// Moves the read cursor.
    void SetReadOffset(int n) { m_ReadOffset = n; }
    /// The read cursor.
    int GetReadOffset() const { return m_ReadOffset; }
    /// Both cursors to 0 and the failure state cleared: a new record starts.
    void Reset() {
        m_WriteOffset = m_ReadOffset = 0;
        m_Failure = 0;
    }
    /// The read cursor to 0; a failed read is forgotten.
    void ResetReadPointer() {
        m_ReadOffset = 0;
        m_Failure &= ~READ_FAILED;
    }
    /// Skips `n` bytes of reading; the cursor stops at the ends of the int range.
    void IgnoreBytes(int n) { m_ReadOffset = ClampToInt(static_cast<int64_t>(m_ReadOffset) + n); }
    /// Debug-build assertion that everything written has been read.
    void AssertStreamEmpty();
    /// Prints every viewed byte as a signed decimal on stdout ("No bits" when empty).
    void PrintBytes() const;
    /// A new[] copy of the viewed memory in `*out`, which the caller delete[]s; returns its length.
    int CopyData(unsigned char** out) const;

    /** @name Failure state */
    ///@{
    /// Whether a write was dropped since the state was last cleared: the record written is not
    /// whole (out of room, a long beyond 32 bits, a string longer than MAX_STRING_LENGTH, a
    /// negative size).
    bool WriteFailed() const { return (m_Failure & WRITE_FAILED) != 0; }
    /// Whether a read returned 0 since the state was last cleared (past the end, a count that
    /// does not fit, a block that does not decompress).
    bool ReadFailed() const { return (m_Failure & READ_FAILED) != 0; }
    /// Neither has happened.
    bool Good() const { return m_Failure == 0; }
    /// Forgets failed writes and reads; the cursors stay.
    void ClearFailure() { m_Failure = 0; }
    ///@}

    /// The longest string a string read takes (characters, the terminator not counted); a
    /// longer one fails the write.
    static constexpr int MAX_STRING_LENGTH = 1023;

    /// Writes `size` raw bytes, no count; dropped whole when they do not fit.
    void WriteData(const unsigned char* p, int size);
    /// Reads `size` raw bytes: 1, or 0 when fewer are left.
    int ReadData(unsigned char* p, int size);

    /** @name Fixed-width writes */
    ///@{
    /// Little-endian as they lie in memory. long and unsigned long keep their 4-byte encoding:
    /// a value outside the 32-bit range (int32 for long, uint32 for unsigned long) fails the
    /// write rather than lose its high bits; WriteInt64 and WriteUInt64 carry 64 bits. A value
    /// that does not fit is dropped. Inline: they are the per-field cost of every payload.
    void Write(bool v) { Put<unsigned char>(v ? 1 : 0); }
    void Write(unsigned char v) { Put(v); }
    void Write(char v) { Put(v); }
    void Write(unsigned short v) { Put(v); }
    void Write(short v) { Put(v); }
    void Write(unsigned int v) { Put(v); }
    void Write(int v) { Put(v); }
    void Write(unsigned long v) {
        if (static_cast<uint64_t>(v) > UINT32_MAX) {
            return FailWrite();
        }
        Put(static_cast<uint32_t>(v));
    }
    void Write(long v) {
        const int64_t wide = v;  // no range warning where long is 32 bits
        if (wide < INT32_MIN || wide > INT32_MAX) {
            return FailWrite();
        }
        Put(static_cast<int32_t>(v));
    }
    void Write(float v) { Put(v); }
    void Write(double v) { Put(v); }
    /// 8 bytes, little-endian two's complement.
    void WriteInt64(int64_t v) { Put(v); }
    /// 8 bytes, little-endian.
    void WriteUInt64(uint64_t v) { Put(v); }
    ///@}
    /// Counted values go in whole or not at all: count and bytes must fit together.
    /// A counted string: count n+1, the characters and the terminator. A string longer than
    /// MAX_STRING_LENGTH, which no string read takes, fails the write.
    void Write(const char* s);
    /// As Write(const char*) of its characters.
    void Write(const std::string& s);
    /// A counted byte run: count, then the bytes; a negative size writes nothing.
    void Write(const char* p, int size);

    /** @name Fixed-width reads */
    ///@{
    /// 1 read, or 0 when too few bytes are left (the value and the cursor stay). unsigned long
    /// is zero-extended, long sign-extended from 32 bits.
    int Read(bool& v) {
        unsigned char byte;
        return Get(byte) ? (v = byte != 0, 1) : 0;
    }
    int Read(unsigned char& v) { return Get(v); }
    int Read(char& v) { return Get(v); }
    int Read(unsigned short& v) { return Get(v); }
    int Read(short& v) { return Get(v); }
    int Read(unsigned int& v) { return Get(v); }
    int Read(int& v) { return Get(v); }
    int Read(unsigned long& v) {
        uint32_t low;
        return Get(low) ? (v = low, 1) : 0;
    }
    int Read(long& v) {
        int32_t low;
        return Get(low) ? (v = low, 1) : 0;
    }
    int Read(float& v) { return Get(v); }
    int Read(double& v) { return Get(v); }
    /// The 8 bytes of WriteInt64.
    int ReadInt64(int64_t& v) { return Get(v); }
    /// The 8 bytes of WriteUInt64.
    int ReadUInt64(uint64_t& v) { return Get(v); }
    ///@}
    /// Counted byte run into p, which has room for numberOfBytes bytes. On return numberOfBytes
    /// holds the stored count. A count above the room (or negative) fails with 0 and writes
    /// nothing; the count stays consumed.
    int Read(char* p, int& numberOfBytes);
    /// Counted string of at most MAX_STRING_LENGTH characters and the terminator (a count of at
    /// most 1024): 1, or 0 (s unchanged).
    int Read(std::string& s);

    /// An int in the old form: a count word 4, then the value; both or neither.
    void WriteOld(int v);
    /// Reads the old form: 1 with the value, or 0 when the 8 bytes are not there.
    int ReadOld(int& v);

    /// Stores `length` bytes as an LZO1X-1 block; on return `length` holds the compressed size.
    /// A length of 0 or less stores an empty block (count 0); a block that does not fit is
    /// dropped whole, count included, and `length` is 0. Any thread (the work area is locked).
    void WriteCompressed(unsigned char* input, int& length);
    /// On entry `length` is the capacity of `output`, which is never written past; on success it
    /// holds the decompressed size. Corrupt or oversized blocks print the decompression message
    /// and return 0; the block is consumed either way.
    int ReadCompressed(unsigned char* output, int& length);

    /** @name Stream operators */
    ///@{
    /// `<<` is Write and `>>` is Read of the same type, chained; a failed read leaves its
    /// variable as it was.
    CByteStream& operator<<(bool v) { return Write(v), *this; }
    CByteStream& operator<<(unsigned char v) { return Write(v), *this; }
    CByteStream& operator<<(char v) { return Write(v), *this; }
    CByteStream& operator<<(unsigned short v) { return Write(v), *this; }
    CByteStream& operator<<(short v) { return Write(v), *this; }
    CByteStream& operator<<(unsigned int v) { return Write(v), *this; }
    CByteStream& operator<<(int v) { return Write(v), *this; }
    CByteStream& operator<<(unsigned long v) { return Write(v), *this; }
    CByteStream& operator<<(long v) { return Write(v), *this; }
    CByteStream& operator<<(float v) { return Write(v), *this; }
    CByteStream& operator<<(double v) { return Write(v), *this; }
    CByteStream& operator<<(const char* s) { return Write(s), *this; }
    CByteStream& operator<<(const std::string& s) { return Write(s), *this; }

    CByteStream& operator>>(bool& v) { return Read(v), *this; }
    CByteStream& operator>>(unsigned char& v) { return Read(v), *this; }
    CByteStream& operator>>(char& v) { return Read(v), *this; }
    CByteStream& operator>>(unsigned short& v) { return Read(v), *this; }
    CByteStream& operator>>(short& v) { return Read(v), *this; }
    CByteStream& operator>>(unsigned int& v) { return Read(v), *this; }
    CByteStream& operator>>(int& v) { return Read(v), *this; }
    CByteStream& operator>>(unsigned long& v) { return Read(v), *this; }
    CByteStream& operator>>(long& v) { return Read(v), *this; }
    CByteStream& operator>>(float& v) { return Read(v), *this; }
    CByteStream& operator>>(double& v) { return Read(v), *this; }
    CByteStream& operator>>(std::string& s) { return Read(s), *this; }
    ///@}

protected:
    static constexpr unsigned char WRITE_FAILED = 1;  ///< In m_Failure: a write was dropped.
    static constexpr unsigned char READ_FAILED = 2;   ///< In m_Failure: a read returned 0.

    /// Remembers a dropped write.
    void FailWrite() { m_Failure |= WRITE_FAILED; }
    /// Returns 0, the result of every failed read.
    int FailRead() {
        m_Failure |= READ_FAILED;
        return 0;
    }

    /// `v` held to the int range.
    static int ClampToInt(int64_t v) {
        return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
    }
    /// Whether `size` bytes fit at `offset`. Offsets set from outside may be anything: a
    /// negative one turns into a value above every length here.
    bool Fits(int offset, int64_t size) const {
        return m_Data != nullptr &&
               static_cast<int64_t>(static_cast<uint32_t>(offset)) + size <= m_Length;
    }
    /// Writes one fixed-width value if it fits.
    template <typename T>
    void Put(T v) {
        const int offset = m_WriteOffset;
        if (!Fits(offset, sizeof(T))) {
            FailWrite();
            return;
        }
        std::memcpy(m_Data + offset, &v, sizeof(T));
        m_WriteOffset = offset + static_cast<int>(sizeof(T));
    }
    /// Reads one fixed-width value: 1, or 0 when it does not fit.
    template <typename T>
    int Get(T& v) {
        const int offset = m_ReadOffset;
        if (!Fits(offset, sizeof(T))) {
            return FailRead();
        }
        std::memcpy(&v, m_Data + offset, sizeof(T));
        m_ReadOffset = offset + static_cast<int>(sizeof(T));
        return 1;
    }

    /// Count and bytes, both or neither.
    void WriteCounted(const char* p, int size);

    int m_WriteOffset;            ///< The write cursor.
    int m_ReadOffset;             ///< The read cursor.
    int m_Length;                 ///< Bytes viewed.
    unsigned char* m_Data;        ///< The viewed memory, not owned.
    unsigned char m_Failure = 0;  ///< WRITE_FAILED and READ_FAILED, kept until cleared.
};
