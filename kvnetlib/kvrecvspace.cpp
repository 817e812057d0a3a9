/*
 * Collects the bytes a connection reads and cuts length-prefixed frames out of them. A read goes
 * to ReadPtr(), limited by ReadRoom(), and its byte count then goes to Take(), which either
 * extends the large frame in progress or grows the block's range and runs Cut(). The block's uncut
 * bytes lie between m_Begin and m_End. Once Cut() sets m_Frame the block is gone, so the queries
 * look at m_Frame first.
 */
#include "kvrecvspace.h"

#include <cstring>

#include "kvbuffer.h"
#include "kvframe.h"
#include "kvsocketdata.h"

CKvRecvSpace::~CKvRecvSpace() {
    Clear();
}

char* CKvRecvSpace::ReadPtr() {
    if (m_Frame != nullptr) {
        return m_Frame->GetWritePtr();
    }
    if (m_Block == nullptr) {
        m_Block = CKvBuffer::AllocData(CAPACITY);
        m_Begin = 0;
        m_End = 0;
        if (m_Block == nullptr) {
            return nullptr;
        }
    }
    return m_Block + m_End;
}

int CKvRecvSpace::ReadRoom() const {
    if (m_Frame != nullptr) {
        return m_Frame->GetMaxLength() - m_Frame->GetWriteOffset();
    }
    return CAPACITY - m_End;
}

int CKvRecvSpace::Missing() const {
    if (m_Frame != nullptr) {
        return m_Frame->GetMaxLength() - m_Frame->GetWriteOffset();
    }
    const int held = m_End - m_Begin;
    if (held < FRAME_LENGTH_WORD_SIZE) {
        return 0;
    }
    const int32_t length = LoadFrameWord(m_Block + m_Begin);
    // With 30 bytes held of a 100-byte frame this gives 70; a frame already whole gives 0.
    return length > held ? length - held : 0;
}

bool CKvRecvSpace::WantsLengthWord() const {
    return m_Frame == nullptr && m_End - m_Begin < FRAME_LENGTH_WORD_SIZE;
}

int CKvRecvSpace::LengthWordMissing() const {
    return WantsLengthWord() ? FRAME_LENGTH_WORD_SIZE - (m_End - m_Begin) : 0;
}

int CKvRecvSpace::Take(int n, int maxLength, CKvBufferQueue& frames, int32_t& badWord,
                       int maxFrames) {
    if (m_Frame != nullptr) {
        m_Frame->SetWriteOffset(m_Frame->GetWriteOffset() + n);
        if (m_Frame->GetWriteOffset() < m_Frame->GetMaxLength()) {
            return 0;
        }
        // The space's reference passes to the queue. No Cut() is needed, as no block bytes can
        // follow a frame read this way.
        frames.push_back(m_Frame);
        m_Frame = nullptr;
        return 1;
    }
    m_End += n;
    return Cut(maxLength, frames, badWord, maxFrames);
}

bool CKvRecvSpace::HasWholeFrame() const {
    if (m_Frame != nullptr || m_End - m_Begin < FRAME_LENGTH_WORD_SIZE) {
        return false;
    }
    const int32_t length = LoadFrameWord(m_Block + m_Begin);
    // A bad word counts too: cutting it ends the connection.
    return length <= FRAME_LENGTH_WORD_SIZE || length <= m_End - m_Begin || length >= DIRECT_SIZE;
}

int CKvRecvSpace::Cut(int maxLength, CKvBufferQueue& frames, int32_t& badWord, int maxFrames) {
    int cut = 0;
    while (cut < maxFrames && m_Frame == nullptr && m_End - m_Begin >= FRAME_LENGTH_WORD_SIZE) {
        const char* at = m_Block + m_Begin;
        const int held = m_End - m_Begin;
        const int32_t length = LoadFrameWord(at);
        // Checked before the length sizes any buffer. m_Begin stays on the bad word, so another
        // Cut() reports it again.
        if (length <= FRAME_LENGTH_WORD_SIZE || length > maxLength) {
            badWord = length;
            return -1;
        }
        if (length > held && length < DIRECT_SIZE) {
            break;  // the rest arrives into this space
        }
        const int present = length < held ? length : held;
        CKvBuffer* frame = nullptr;
        if (CanGiveBlockTo(length)) {
            // The frame starts the block and nothing follows it: the block becomes the frame's
            // own buffer instead of being copied into one.
            frame = CKvBuffer::AdoptData(m_Block, length);
            if (frame == nullptr) {
                return -2;
            }
            // The frame's buffer has the block now; left set, the pointer would let
            // ReleaseIfEmpty() free it.
            m_Block = nullptr;
            m_Begin = 0;
            m_End = 0;
        } else {
            frame = CKvBuffer::CreateBuffer(length);
            if (frame == nullptr || frame->GetData() == nullptr) {
                if (frame != nullptr) {
                    frame->Release();
                }
                return -2;
            }
            std::memcpy(frame->GetData(), at, static_cast<size_t>(present));
            m_Begin += present;
        }
        frame->SetWriteOffset(present);
        if (present < length) {
            // Not counted in the result: Take() queues it once the last byte is in.
            m_Frame = frame;  // a large frame: its rest goes straight into its own buffer
            break;
        }
        frames.push_back(frame);
        ++cut;
    }
    ReleaseIfEmpty();
    return cut;
}

// The frame must start at the block's first byte, and no byte of a next frame may be held: 20000
// bytes qualify with m_End at 20000, but are copied with m_End at 20100.
bool CKvRecvSpace::CanGiveBlockTo(int length) const {
    // Smaller frames are copied into blocks of their own size: the space's block would hold
    // 64 KiB for them.
    return length > DIRECT_SIZE && length <= CAPACITY && m_Begin == 0 && m_End <= length;
}

void CKvRecvSpace::ReleaseIfEmpty() {
    if (m_Block == nullptr) {
        return;
    }
    if (m_Begin == m_End) {
        CKvBuffer::FreeData(m_Block);
        m_Block = nullptr;
        m_Begin = 0;
        // With m_Begin at 60000 and m_End at 61000 only 4536 bytes of room remain, so the 1000
        // held bytes move and leave 64536. The two ranges may overlap, hence memmove.
        m_End = 0;
    } else if (m_Begin > 0 && CAPACITY - m_End < DIRECT_SIZE) {
        // The start of an unfinished frame moves to the front so that its rest fits behind it.
        std::memmove(m_Block, m_Block + m_Begin, static_cast<size_t>(m_End - m_Begin));
        m_End -= m_Begin;
        m_Begin = 0;
    }
}

void CKvRecvSpace::Clear() {
    if (m_Frame != nullptr) {
        m_Frame->Release();
        m_Frame = nullptr;
    }
    if (m_Block != nullptr) {
        CKvBuffer::FreeData(m_Block);
        m_Block = nullptr;
    }
    m_Begin = 0;
    m_End = 0;
}
