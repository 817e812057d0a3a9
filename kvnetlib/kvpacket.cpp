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

CKvPacket::CKvPacket(const CKvPacket& other)
    : CByteStream(other), m_Buffer(other.KeepableBuffer()) {
    ViewBufferOf(other);
}

CKvPacket::CKvPacket(CKvPacket&& other) noexcept : CByteStream(other), m_Buffer(nullptr) {
    if (other.OwnsItsBytes()) {
        TakeOver(other);
        return;
    }
    m_Buffer = other.KeepableBuffer();
    ViewBufferOf(other);
}

CKvPacket& CKvPacket::operator=(const CKvPacket& other) {
    if (this == &other) {
        return *this;
    }
    // Take the new reference before dropping the old one: both may name the same buffer.
    CKvBuffer* kept = other.KeepableBuffer();
    if (m_Buffer != nullptr) {
        m_Buffer->Release();
    }
    m_Buffer = kept;
    CByteStream::operator=(other);
    ViewBufferOf(other);
    return *this;
}

CKvPacket& CKvPacket::operator=(CKvPacket&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    if (!other.OwnsItsBytes()) {
        return *this = static_cast<const CKvPacket&>(other);
    }
    if (m_Buffer != nullptr) {
        m_Buffer->Release();
    }
    CByteStream::operator=(other);
    TakeOver(other);
    return *this;
}

bool CKvPacket::OwnsItsBytes() const {
    return m_Buffer != nullptr && m_Buffer->IsOwnBuffer();
}

// The view and cursors are already copied; the reference changes hands.
void CKvPacket::TakeOver(CKvPacket& other) {
    m_Buffer = other.m_Buffer;
    other.m_Buffer = nullptr;
    other.SetData(nullptr, 0);
    other.Reset();
}

CKvBuffer* CKvPacket::KeepableBuffer() const {
    if (m_Buffer != nullptr && m_Buffer->IsOwnBuffer()) {
        m_Buffer->AddRef();
        return m_Buffer;
    }
    // Memory someone else owns (a provider's receive buffer, a caller's array) may be gone
    // before the copy is: the copy gets bytes of its own.
    if (m_Buffer != nullptr) {
        return m_Buffer->Clone();
    }
    if (m_Data == nullptr || m_Length <= 0) {
        return nullptr;
    }
    return CKvBuffer::CreateBuffer(reinterpret_cast<char*>(m_Data), m_Length, 1);
}

void CKvPacket::ViewBufferOf(const CKvPacket& other) {
    if (m_Buffer == other.m_Buffer) {
        return;  // shared, viewed as the original views it
    }
    if (m_Buffer == nullptr || m_Buffer->GetData() == nullptr) {
        SetData(nullptr, 0);  // a copy that could not be made holds nothing
        return;
    }
    SetData(reinterpret_cast<unsigned char*>(m_Buffer->GetData()), m_Buffer->GetMaxLength());
}

CKvPacket::~CKvPacket() {
    if (m_Buffer != nullptr) {
        m_Buffer->Release();
    }
}

char* CKvPacket::GetData() const {
    return m_Buffer != nullptr ? m_Buffer->GetData() : CByteStream::GetData();
}

int CKvPacket::GetLength() const {
    return m_Buffer != nullptr ? m_Buffer->GetLength() : CByteStream::GetLength();
}

// The head fields are read and written only where the viewed memory holds them.
bool CKvPacket::HasField(int offset) const {
    return GetData() != nullptr && offset + FIELD_SIZE <= m_Length;
}

int CKvPacket::GetType() const {
    if (!HasField(TYPE_FIELD)) {
        return -1;
    }
    int32_t type;
    std::memcpy(&type, GetData() + TYPE_FIELD, FIELD_SIZE);
    return type;
}

int CKvPacket::GetSubType() const {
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
    m_Failure &= ~READ_FAILED;
    return 1;
}

int CKvPacket::BeginWrite() {
    m_WriteOffset = PACKET_HEAD_SIZE;
    m_Failure &= ~WRITE_FAILED;
    return 1;
}

int CKvPacket::EndRead() {
    if (m_Buffer == nullptr) {
        return 0;
    }
    StoreFrameLength();
    return 1;
}

int CKvPacket::EndWrite() {
    if (m_Buffer != nullptr) {
        StoreFrameLength();
    }
    if (HasField(LENGTH_FIELD)) {
        const int32_t length = GetLength();
        std::memcpy(GetData() + LENGTH_FIELD, &length, FIELD_SIZE);
    }
    return 1;
}

void CKvPacket::StoreFrameLength() {
    // The write offset may have been set to anything; the frame never claims bytes beyond the
    // buffer's capacity, which its clone and the transport would read.
    const int capacity = m_Buffer->GetMaxLength();
    const int length = m_WriteOffset < 0 ? 0 : m_WriteOffset > capacity ? capacity : m_WriteOffset;
    m_Buffer->SetWriteOffset(length);
    m_Buffer->SetReadOffset(0);
}
