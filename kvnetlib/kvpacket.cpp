#include "kvnetlib/kvpacket.h"

#include "kvnetlib/kvassert.h"
#include "kvnetlib/kvbuffer.h"

namespace {

// Head: | length (int32) | type (int32) | subtype (int32) |, little-endian, at offset 0.
constexpr int LENGTH_FIELD = 0;
constexpr int TYPE_FIELD = 4;
constexpr int SUBTYPE_FIELD = 8;
constexpr int FIELD_SIZE = 4;

}  // namespace

CKvPacket::CKvPacket() : CKvPacket(DEFAULT_BUFFER_SIZE) {}

CKvPacket::CKvPacket(int size) : m_Buffer(CKvBuffer::CreateBuffer(size)) {
    if (m_Buffer != nullptr) {
        SetData(reinterpret_cast<unsigned char*>(m_Buffer->GetData()), m_Buffer->GetMaxLength());
    } else {
        SetData(nullptr, 0);
    }
}

CKvPacket::CKvPacket(CKvBuffer* buffer) : m_Buffer(buffer) {
    KV_ASSERT(buffer != nullptr, "buffer != NULL");
    if (m_Buffer != nullptr) {
        m_Buffer->AddRef();
        SetData(reinterpret_cast<unsigned char*>(m_Buffer->GetData()), m_Buffer->GetMaxLength());
    } else {
        SetData(nullptr, 0);
    }
}

CKvPacket::CKvPacket(unsigned char* data, int len) : m_Buffer(nullptr) {
    SetData(data, len);
}

CKvPacket::CKvPacket(const CKvPacket& other) : CByteStream(other), m_Buffer(other.m_Buffer) {
    if (m_Buffer != nullptr) {
        m_Buffer->AddRef();
    }
}

CKvPacket& CKvPacket::operator=(CKvPacket& other) {
    if (this == &other) {
        return *this;
    }
    // Take the new reference before dropping the old one: both may name the same buffer.
    if (other.m_Buffer != nullptr) {
        other.m_Buffer->AddRef();
    }
    if (m_Buffer != nullptr) {
        m_Buffer->Release();
    }
    m_Buffer = other.m_Buffer;
    CByteStream::operator=(other);
    return *this;
}

CKvPacket::~CKvPacket() {
    if (m_Buffer != nullptr) {
        m_Buffer->Release();
    }
}

char* CKvPacket::GetData() {
    return m_Buffer != nullptr ? m_Buffer->GetData() : CByteStream::GetData();
}

int CKvPacket::GetLength() {
    return m_Buffer != nullptr ? m_Buffer->GetLength() : CByteStream::GetLength();
}

// The head fields are read and written only where the viewed memory holds them.
bool CKvPacket::HasField(int offset) {
    return GetData() != nullptr && offset + FIELD_SIZE <= m_Length;
}

int CKvPacket::GetType() {
    if (!HasField(TYPE_FIELD)) {
        return -1;
    }
    int32_t type;
    std::memcpy(&type, GetData() + TYPE_FIELD, FIELD_SIZE);
    return type;
}

int CKvPacket::GetSubType() {
    if (!HasField(SUBTYPE_FIELD)) {
        return -1;
    }
    int32_t subtype;
    std::memcpy(&subtype, GetData() + SUBTYPE_FIELD, FIELD_SIZE);
    return subtype;
}

int CKvPacket::SetType(int type, bool reset) {
    if (!HasField(SUBTYPE_FIELD)) {
        return 0;
    }
    if (reset) {
        BeginRead();
        BeginWrite();
    }
    const int32_t subtype = DEFAULT_SUBTYPE;
    std::memcpy(GetData() + TYPE_FIELD, &type, FIELD_SIZE);
    std::memcpy(GetData() + SUBTYPE_FIELD, &subtype, FIELD_SIZE);
    return 1;
}

int CKvPacket::SetSubType(int subtype) {
    if (!HasField(SUBTYPE_FIELD)) {
        return 0;
    }
    std::memcpy(GetData() + SUBTYPE_FIELD, &subtype, FIELD_SIZE);
    return 1;
}

int CKvPacket::BeginRead() {
    m_ReadOffset = PACKET_HEAD_SIZE;
    return 1;
}

int CKvPacket::BeginWrite() {
    m_WriteOffset = PACKET_HEAD_SIZE;
    return 1;
}

int CKvPacket::EndRead() {
    if (m_Buffer == nullptr) {
        return 0;
    }
    m_Buffer->SetWriteOffset(m_WriteOffset);
    m_Buffer->SetReadOffset(0);
    return 1;
}

int CKvPacket::EndWrite() {
    if (m_Buffer != nullptr) {
        m_Buffer->SetWriteOffset(m_WriteOffset);
        m_Buffer->SetReadOffset(0);
    }
    if (HasField(LENGTH_FIELD)) {
        const int32_t length = GetLength();
        std::memcpy(GetData() + LENGTH_FIELD, &length, FIELD_SIZE);
    }
    return 1;
}
