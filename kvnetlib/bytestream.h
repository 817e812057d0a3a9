// Typed little-endian writes and reads over memory the stream views but does not own.
#pragma once

#include <string>

#include "kvexport.h"

// Threading: one thread uses a stream at a time. WriteCompressed may run on several threads at
// once: the shared compression work area is guarded by a lock of its own.
class KVNETLIB_API CByteStream {
public:
    CByteStream();  // no memory, length 32; the first one also initialises LZO
    CByteStream(const char* _data, unsigned int len);
    ~CByteStream() {}

    void SetData(const unsigned char* p, int n);  // cursors stay where they are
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

    void Write(bool v);
    void Write(unsigned char v);
    void Write(char v);
    void Write(unsigned short v);
    void Write(short v);
    void Write(unsigned int v);
    void Write(int v);
    void Write(unsigned long v);  // low 32 bits
    void Write(long v);           // low 32 bits
    void Write(float v);
    void Write(double v);
    void Write(const char* s);            // count n+1, the characters and the terminator
    void Write(const std::string& s);     // as Write(const char*) of its characters
    void Write(const char* p, int size);  // count, then the bytes

    int Read(bool& v);
    int Read(unsigned char& v);
    int Read(char& v);
    int Read(unsigned short& v);
    int Read(short& v);
    int Read(unsigned int& v);
    int Read(int& v);
    int Read(unsigned long& v);  // zero-extended
    int Read(long& v);           // sign-extended
    int Read(float& v);
    int Read(double& v);
    // Counted byte run into p, which has room for numberOfBytes bytes. On return numberOfBytes
    // holds the stored count. A count above the room (or negative) fails with 0 and writes
    // nothing; the count stays consumed.
    int Read(char* p, int& numberOfBytes);
    int Read(std::string& s);  // counted string of at most 1024 bytes, terminator included

    void WriteOld(int v);
    int ReadOld(int& v);

    // Stores `length` bytes as an LZO1X-1 block; on return `length` holds the compressed size
    // (0 when nothing was stored).
    void WriteCompressed(unsigned char* input, int& length);
    // On entry `length` is the capacity of `output`; on success it holds the decompressed size.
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
    int m_WriteOffset;
    int m_ReadOffset;
    int m_Length;
    unsigned char* m_Data;
};
