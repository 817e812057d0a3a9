// The receive rules of the TCP framing as a model: what a peer's byte stream must come to,
// frame by frame, for the harnesses that play that peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "kvnetlib/kvsocketdata.h"

namespace kvfuzz {

inline int32_t Int32At(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Cuts the peer's byte stream into frames by the receive rules: a length word L that counts
// the whole frame; L above m_MaxPacketSize, 4 or less as an unsigned number, negative or above
// the hard limit ends the connection.
class FrameModel {
public:
    enum Next { NEED_MORE, FRAME, BAD_WORD };

    explicit FrameModel(int32_t maxPacketSize) : m_MaxPacketSize(maxPacketSize) {}

    void Append(const uint8_t* p, size_t n) { m_Stream.insert(m_Stream.end(), p, p + n); }
    size_t Sent() const { return m_Stream.size(); }
    size_t Delivered() const { return m_Start; }

    // What the first `consumed` bytes hold at the current frame start.
    Next Peek(size_t consumed, int32_t& length) const {
        if (m_Start + 4 > consumed)
            return NEED_MORE;
        length = Int32At(m_Stream.data() + m_Start);
        if (length > m_MaxPacketSize || static_cast<uint32_t>(length) <= 4 || length <= 0 ||
            length > TCP_RECV_HARD_LIMIT) {
            return BAD_WORD;
        }
        return m_Start + static_cast<size_t>(length) <= consumed ? FRAME : NEED_MORE;
    }

    // Whether the frames still owed run into a length word the rules refuse.
    bool OwesABadWord() const {
        size_t at = m_Start;
        for (;;) {
            if (at + 4 > m_Stream.size()) {
                return false;
            }
            const int32_t length = Int32At(m_Stream.data() + at);
            if (length > m_MaxPacketSize || length <= 4 || length > TCP_RECV_HARD_LIMIT) {
                return true;
            }
            at += static_cast<size_t>(length);
        }
    }

    // The provider delivered a frame: it must be the next frame of the stream, whole.
    void Deliver(const unsigned char* frame, int frameLength) {
        int32_t length = 0;
        KVFUZZ_CHECK(Peek(m_Stream.size(), length) == FRAME);
        KVFUZZ_CHECK(frameLength == length);
        KVFUZZ_CHECK(std::memcmp(frame, m_Stream.data() + m_Start, static_cast<size_t>(length)) ==
                     0);
        m_Start += static_cast<size_t>(length);
    }

private:
    int32_t m_MaxPacketSize;
    std::vector<uint8_t> m_Stream;
    size_t m_Start = 0;
};

}  // namespace kvfuzz
