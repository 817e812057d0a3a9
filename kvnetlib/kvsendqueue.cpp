/*
 * Holds outgoing frames in order, either packed into shared blocks or kept as whole buffers. Push
 * adds at the tail, Gather offers the unwritten bytes without changing the queue, and Consume then
 * removes what was really written and counts the frames that ended in it. An offset into the head
 * entry carries a partial write from one Consume to the next.
 */
#include "kvsendqueue.h"

#include <cstring>

#include "kvbuffer.h"
#include "kvframe.h"

namespace {

// Small blocks while little waits, so that a connection that sends a frame now and then holds
// no more than it needs; 16 KiB blocks (3 to a 64 KiB plex) once a backlog builds up.
int BlockFor(int64_t queued) {
    if (queued < 1024) {
        return 1024;
    }
    return queued < 16384 ? 4096 : 16384;
}

// Room starts a new block without comparing its capacity with the length asked for, so this must
// hold.
static_assert(CKvSendQueue::PACK_LIMIT <= 1024, "a small frame fits in the smallest block");

}  // namespace

char* CKvSendQueue::Push(CKvBuffer* frame, int length) {
    if (length <= PACK_LIMIT) {
        char* at = Room(length);
        if (at == nullptr) {
            return nullptr;
        }
        std::memcpy(at, frame->GetData(), static_cast<size_t>(length));
        // The queue finds frame ends from the length words it holds.
        StoreFrameWord(at + FRAME_LENGTH_OFFSET, length);
        frame->Release();
        return at;
    }
    if (!frame->IsOwnBuffer() && frame->GetRefCount() == 1) {
        // The caller's one reference is handed over, so the buffer itself takes the copy.
        if (!frame->OwnBytes()) {
            return nullptr;
        }
    } else if (!frame->IsOwnBuffer()) {
        // Others still hold this buffer, so it is left untouched and a clone is queued. The
        // caller's reference is released only once the clone has succeeded, because on failure the
        // caller keeps it.
        CKvBuffer* copy = frame->Clone();
        if (copy == nullptr || copy->GetData() == nullptr) {
            if (copy != nullptr) {
                copy->Release();
            }
            return nullptr;
        }
        frame->Release();
        frame = copy;
    }
    m_Items.push_back(Entry{frame->GetData(), frame, length, 0});
    m_Bytes += length;
    return frame->GetData();
}

char* CKvSendQueue::Room(int length) {
    if (!empty()) {
        Entry& tail = m_Items.back();
        // Blocks never move or grow, so pointers returned earlier stay valid until their entry is
        // dropped.
        if (tail.frame == nullptr && tail.capacity - tail.length >= length) {
            char* at = tail.data + tail.length;
            tail.length += length;
            m_Bytes += length;
            return at;
        }
    }
    const int capacity = BlockFor(m_Bytes);
    char* block = CKvBuffer::AllocData(capacity);
    if (block == nullptr) {
        return nullptr;
    }
    m_Items.push_back(Entry{block, nullptr, length, capacity});
    m_Bytes += length;
    return block;
}

int CKvSendQueue::Gather(kvplat::SendPiece* pieces, int max, int64_t maxBytes,
                         int64_t& bytes) const {
    int count = 0;
    bytes = 0;
    // The byte limit is tested before each piece is added, so the last one may pass it: with
    // 16384-byte pieces and a maxBytes of 20000, two are offered, 32768 bytes.
    for (size_t i = m_Head; i < m_Items.size() && count < max && bytes < maxBytes; ++i) {
        const Entry& entry = m_Items[i];
        const int32_t skip = i == m_Head ? m_Offset : 0;
        pieces[count++] = {entry.data + skip, entry.length - skip};
        bytes += entry.length - skip;
    }
    return count;
}

int CKvSendQueue::Consume(int64_t n) {
    int frames = 0;
    m_Bytes -= n;
    while (n > 0 && !empty()) {
        const Entry& head = m_Items[m_Head];
        const int64_t left = head.length - m_Offset;
        if (n < left) {
            const int32_t to = m_Offset + static_cast<int32_t>(n);
            if (head.frame == nullptr) {
                frames += CompletedInBlock(head, to);
            }
            m_Offset = to;
            return frames;
        }
        n -= left;
        frames += head.frame == nullptr ? CompletedInBlock(head, head.length) : 1;
        PopFront();
    }
    return frames;
}

// With frames of 100 and 200 bytes in a block, writing 150 completes the first and leaves
// m_FrameEnd at 300; writing the other 150 starts from there and completes the second without
// reading a length word in mid-frame.
int CKvSendQueue::CompletedInBlock(const Entry& block, int32_t to) {
    int frames = 0;
    int32_t at = m_Offset;
    int32_t end = m_FrameEnd;
    for (;;) {
        if (end <= at) {
            if (at >= block.length) {
                break;
            }
            end = at + LoadFrameWord(block.data + at + FRAME_LENGTH_OFFSET);
        }
        if (end > to) {
            break;
        }
        ++frames;
        at = end;
    }
    m_FrameEnd = end;
    return frames;
}

void CKvSendQueue::PopFront() {
    Drop(m_Items[m_Head]);
    m_Offset = 0;
    m_FrameEnd = 0;
    if (++m_Head == m_Items.size()) {
        m_Items.clear();
        // At least as many entries are erased as are moved down, which keeps the cost per frame
        // small.
        m_Head = 0;
    } else if (m_Head >= 64 && m_Head * 2 >= m_Items.size()) {
        // A queue that never drains completely drops its written head now and then.
        m_Items.erase(m_Items.begin(), m_Items.begin() + static_cast<std::ptrdiff_t>(m_Head));
        m_Head = 0;
    }
}

void CKvSendQueue::Drop(const Entry& entry) {
    if (entry.frame != nullptr) {
        entry.frame->Release();
    } else {
        CKvBuffer::FreeData(entry.data);
    }
}

void CKvSendQueue::Clear() {
    // Entries before m_Head were already dropped by PopFront; starting at 0 would release them
    // twice.
    for (size_t i = m_Head; i < m_Items.size(); ++i) {
        Drop(m_Items[i]);
    }
    m_Items.clear();
    m_Head = 0;
    m_Offset = 0;
    m_FrameEnd = 0;
    m_Bytes = 0;
}
