// SPDX-License-Identifier: MIT
// Typed little-endian writes and reads over memory the stream views but does not own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "kvexport.h"

// The encodings are the memory order of a little-endian machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "CByteStream stores values as they lie in memory");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double precision");

// Threading: one thread uses a stream at a time. WriteCompressed may run on several threads at
// once: the shared compression work area is guarded by a lock of its own.
class KVNETLIB_API CByteStream {
public:
    CByteStream();  // no memory, length 32; the first one also initialises LZO
    CByteStream(const char* _data, unsigned int len)
        : m_WriteOffset(0),
          m_ReadOffset(0),
          m_Length(static_cast<int>(len)),
          m_Data(reinterpret_cast<unsigned char*>(const_cast<char*>(_data))) {}
    ~CByteStream() {}

    void SetData(const unsigned char* p, int n) {  // cursors stay where they are
        m_Data = const_cast<unsigned char*>(p);
        m_Length = n;
    }
    char* GetData() const { return reinterpret_cast<char*>(m_Data); }
    int GetLength() const { return m_Length; }
    void SetLength(int length);
    int GetUnreadLength() const { return m_Length - m_ReadOffset; }
    void SetWriteOffset(int n) { m_WriteOffset = n; }
    int GetWriteOffset() const { return m_WriteOffset; }
    void SetReadOffset(int n) { m_ReadOffset = n; }
    int GetReadOffset() const { return m_ReadOffset; }
    void Reset() { m_WriteOffset = m_ReadOffset = 0; }
    void ResetReadPointer() { m_ReadOffset = 0; }
    void IgnoreBytes(int n) { m_ReadOffset += n; }
    void AssertStreamEmpty();
    void PrintBytes() const;
    int CopyData(unsigned char** out) const;  // new[] copy of the viewed memory; caller delete[]s

    // A value that does not fit is dropped whole; a read that does not fit returns 0.
    void WriteData(const unsigned char* p, int size);
    int ReadData(unsigned char* p, int size);

    // Fixed-width values, little-endian as they lie in memory. Inline: they are the per-field
    // cost of every payload.
    void Write(bool v) { Put<unsigned char>(v ? 1 : 0); }
    void Write(unsigned char v) { Put(v); }
    void Write(char v) { Put(v); }
    void Write(unsigned short v) { Put(v); }
    void Write(short v) { Put(v); }
    void Write(unsigned int v) { Put(v); }
    void Write(int v) { Put(v); }
    void Write(unsigned long v) { Put(static_cast<uint32_t>(v)); }  // low 32 bits
    void Write(long v) { Put(static_cast<int32_t>(v)); }            // low 32 bits
    void Write(float v) { Put(v); }
    void Write(double v) { Put(v); }
    void Write(const char* s);            // count n+1, the characters and the terminator
    void Write(const std::string& s);     // as Write(const char*) of its characters
    void Write(const char* p, int size);  // count, then the bytes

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
    int Read(unsigned long& v) {  // zero-extended
        uint32_t low;
        return Get(low) ? (v = low, 1) : 0;
    }
    int Read(long& v) {  // sign-extended
        int32_t low;
        return Get(low) ? (v = low, 1) : 0;
    }
    int Read(float& v) { return Get(v); }
    int Read(double& v) { return Get(v); }
    // Counted byte run into p, which has room for numberOfBytes bytes. On return numberOfBytes
    // holds the stored count. A count above the room (or negative) fails with 0 and writes
    // nothing; the count stays consumed.
    int Read(char* p, int& numberOfBytes);
    int Read(std::string& s);  // counted string of at most 1024 bytes, terminator included

    void WriteOld(int v);
    int ReadOld(int& v);

    // Stores `length` bytes as an LZO1X-1 block; on return `length` holds the compressed size.
    // A length of 0 or less stores an empty block (count 0); a block that does not fit is
    // dropped whole, count included, and `length` is 0.
    void WriteCompressed(unsigned char* input, int& length);
    // On entry `length` is the capacity of `output`, which is never written past; on success it
    // holds the decompressed size. Corrupt or oversized blocks print the decompression message
    // and return 0; the block is consumed either way.
    int ReadCompressed(unsigned char* output, int& length);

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

protected:
    // Whether `size` bytes fit at `offset`. Offsets set from outside may be anything: a
    // negative one turns into a value above every length here.
    bool Fits(int offset, int size) const {
        return m_Data != nullptr &&
               static_cast<int64_t>(static_cast<uint32_t>(offset)) + size <= m_Length;
    }
    template <typename T>
    void Put(T v) {
        const int offset = m_WriteOffset;
        if (Fits(offset, sizeof(T))) {
            std::memcpy(m_Data + offset, &v, sizeof(T));
            m_WriteOffset = offset + static_cast<int>(sizeof(T));
        }
    }
    template <typename T>
    int Get(T& v) {
        const int offset = m_ReadOffset;
        if (!Fits(offset, sizeof(T))) {
            return 0;
        }
        std::memcpy(&v, m_Data + offset, sizeof(T));
        m_ReadOffset = offset + static_cast<int>(sizeof(T));
        return 1;
    }

    int m_WriteOffset;
    int m_ReadOffset;
    int m_Length;
    unsigned char* m_Data;
};
