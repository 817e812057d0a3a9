// SPDX-License-Identifier: MIT
// A frame: 12-byte head (length, type, subtype; little-endian int32) and a typed payload.
#pragma once

#include "bytestream.h"
#include "kvexport.h"
#include "kvtypes.h"

class CKvBuffer;

// Threading: one thread uses a packet at a time; its buffer's reference count is atomic.
class KVNETLIB_API CKvPacket : public CByteStream {
public:
    CKvPacket();                              // new buffer of DEFAULT_BUFFER_SIZE
    explicit CKvPacket(int size);             // new buffer of `size` (0: DEFAULT_BUFFER_SIZE)
    explicit CKvPacket(CKvBuffer* buffer);    // takes a reference on `buffer`
    CKvPacket(unsigned char* data, int len);  // views outside memory; nothing is copied
    CKvPacket(const CKvPacket& other);        // shares the buffer with a reference of its own
    // Takes a reference on other's buffer and views it; the reference held before is released.
    CKvPacket& operator=(CKvPacket& other);
    virtual ~CKvPacket();

    char* GetData();
    int GetLength();
    CKvBuffer* GetBuffer() { return m_Buffer; }  // lent, no reference taken
    int GetType();
    int GetSubType();
    int SetType(int type, bool reset);
    int SetSubType(int subtype);
    int BeginRead();
    int BeginWrite();
    int EndRead();
    int EndWrite();

private:
    bool HasField(int offset);

    CKvBuffer* m_Buffer;
};
