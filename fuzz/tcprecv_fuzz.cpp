// The TCP receive path: the input plays the peer of one connection record over a real socket
// pair (a Unix stream pair, or a loopback TCP connection when a reset must be a real RST). The
// peer sends pieces, half-closes, resets, or stops reading while the record queues frames for
// it. Every frame the record delivers is checked against a model that cuts the peer's byte
// stream into frames by the same rules, and so is every reason the record gives for ending.
//
// Input: | setup | op | args | op | args | ...
//   setup bit 0: loopback TCP instead of a Unix pair; bits 1-3: m_MaxPacketSize from a table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvsocketdata.h"

namespace {

constexpr int32_t MAX_PACKET_SIZES[8] = {0x40000, 64, 1000, 600000, 0x7FFFFFFF, 12, 5, 512000};
constexpr int32_t LENGTH_WORDS[16] = {0,      1,          4,         5,      12,     16,
                                      -1,     -4,         262144,    262145, 512000, 512001,
                                      600000, 0x7FFFFFFF, INT32_MIN, 1000};
// Bytes the record may queue for a peer that reads nothing; stays below the default limit.
constexpr size_t OUTGOING_LIMIT = 256 * 1024;
constexpr int DRAIN_WAIT_MS = 2000;

int32_t Int32At(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void ResetOnClose(int fd) {
    linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One loopback listener for the whole run; every TCP input takes one connection from it.
int LoopbackListener(sockaddr_in& address) {
    static int listener = -1;
    static sockaddr_in bound;
    if (listener < 0) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(bound);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
            listen(listener, 16) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            kvfuzz::Fail("loopback listener");
        }
    }
    address = bound;
    return listener;
}

bool MakePair(bool tcp, int& record, int& peer) {
    if (!tcp) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return false;
        record = fds[0];
        peer = fds[1];
        return true;
    }
    sockaddr_in address;
    const int listener = LoopbackListener(address);
    peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0)
        return false;
    if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(peer);
        return false;
    }
    record = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (record < 0) {
        close(peer);
        return false;
    }
    // Without it a small piece waits for the acknowledgement of the one before.
    const int on = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setsockopt(record, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return true;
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

    // The record delivered `frame`: it must be the next frame of the stream, whole.
    void Deliver(CKvBuffer* frame, size_t consumed) {
        int32_t length = 0;
        KVFUZZ_CHECK(Peek(consumed, length) == FRAME);
        KVFUZZ_CHECK(frame->GetLength() == length);
        KVFUZZ_CHECK(std::memcmp(frame->GetData(), m_Stream.data() + m_Start,
                                 static_cast<size_t>(length)) == 0);
        m_Start += static_cast<size_t>(length);
    }

private:
    int32_t m_MaxPacketSize;
    std::vector<uint8_t> m_Stream;
    size_t m_Start = 0;
};

class Connection {
public:
    Connection(bool tcp, int32_t maxPacketSize) : m_Tcp(tcp), m_Model(maxPacketSize) {}
    ~Connection() {
        if (m_Record != nullptr)
            delete m_Record;
        if (m_PeerFd >= 0) {
            if (m_Tcp)
                ResetOnClose(m_PeerFd);
            close(m_PeerFd);
        }
        if (m_RecordFd >= 0) {
            if (m_Tcp)
                ResetOnClose(m_RecordFd);  // no TIME_WAIT left behind by a long run
            close(m_RecordFd);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Open(int32_t maxPacketSize) {
        if (!MakePair(m_Tcp, m_RecordFd, m_PeerFd))
            return false;
        SetNonBlocking(m_RecordFd);
        m_Record = new CKvSocketData;
        if (m_Record == nullptr)
            return false;
        m_Record->Init();
        m_Record->m_Socket = m_RecordFd;
        m_Record->m_State = SOCKETDATA_CONNECTED;
        m_Record->OnConnect();
        m_Record->m_NetOption.m_MaxPacketSize = maxPacketSize;
        return true;
    }

    bool Ended() const { return m_Ended; }

    void PeerSends(const uint8_t* p, size_t n) {
        if (m_PeerClosed || m_PeerReset || n == 0)
            return;
        m_Model.Append(p, n);
        size_t sent = 0;
        while (sent < n) {
            const ssize_t r = send(m_PeerFd, p + sent, n - sent, MSG_NOSIGNAL);
            if (r <= 0)
                kvfuzz::Fail("peer send");
            sent += static_cast<size_t>(r);
        }
        Drain();
    }

    void PeerHalfCloses() {
        if (m_PeerClosed || m_PeerReset)
            return;
        shutdown(m_PeerFd, SHUT_WR);
        m_PeerClosed = true;
        Drain();
    }

    void PeerResets() {
        if (m_PeerReset)
            return;
        if (m_Tcp) {
            ResetOnClose(m_PeerFd);
        } else {
            // A Unix stream socket closed with unread data resets its partner.
            const char unread = 0;
            send(m_RecordFd, &unread, 1, MSG_NOSIGNAL);
        }
        close(m_PeerFd);
        m_PeerFd = -1;
        m_PeerReset = true;
        Drain();
    }

    // The record queues a frame for a peer that may not be reading.
    void RecordSends(size_t length) {
        if (m_PeerReset || m_OutgoingQueued + length > OUTGOING_LIMIT)
            return;
        CKvBuffer* frame = CKvBuffer::CreateBuffer(static_cast<int>(length));
        if (frame == nullptr)
            return;
        // Instrumented byte loops would dominate the run time: one fill value per frame.
        std::memset(frame->GetData(), static_cast<int>(m_OutgoingFrames + 1), length);
        frame->SetWriteOffset(static_cast<int>(length));
        if (m_Record->SendBuffer(frame) != 0) {
            frame->Release();
            return;
        }
        // The frame as it must appear on the wire: its length and the send mark stamped in.
        const size_t at = m_Outgoing.size();
        m_Outgoing.resize(at + length);
        std::memcpy(m_Outgoing.data() + at, frame->GetData(), length);
        const int32_t stampedLength = static_cast<int32_t>(length);
        std::memcpy(m_Outgoing.data() + at, &stampedLength, 4);
        std::memcpy(m_Outgoing.data() + at + 8, &TCP_SEND_MARK, 4);
        m_OutgoingQueued += length;
        ++m_OutgoingFrames;
        KVFUZZ_CHECK(m_Record->DoSend() == 1);
        CheckSendCounters();
    }

    void PeerReads() {
        if (m_PeerReset)
            return;
        uint8_t chunk[16384];
        for (;;) {
            const ssize_t n = recv(m_PeerFd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0)
                break;
            KVFUZZ_CHECK(m_PeerReceived + static_cast<size_t>(n) <= m_Outgoing.size());
            KVFUZZ_CHECK(std::memcmp(chunk, m_Outgoing.data() + m_PeerReceived,
                                     static_cast<size_t>(n)) == 0);
            m_PeerReceived += static_cast<size_t>(n);
        }
        if (!m_Ended)
            KVFUZZ_CHECK(m_Record->DoSend() == 1);
        CheckSendCounters();
    }

    // Input used up: the peer closes its side; every complete frame must then have arrived.
    void Finish() {
        if (m_Ended)
            return;
        PeerHalfCloses();
        KVFUZZ_CHECK(m_Ended);
    }

private:
    void CheckSendCounters() {
        if (m_SendQueueCleared) {
            KVFUZZ_CHECK(m_Record->m_NetStat.m_SendBufferSize == 0);
            KVFUZZ_CHECK(m_Record->m_NetStat.m_SendBufferPacket == 0);
            return;
        }
        const int64_t sent = m_Record->m_NetStat.m_SendBytes;
        KVFUZZ_CHECK(sent >= 0 && static_cast<size_t>(sent) <= m_Outgoing.size());
        KVFUZZ_CHECK(m_Record->m_NetStat.m_SendBufferSize ==
                     static_cast<int64_t>(m_Outgoing.size()) - sent);
        KVFUZZ_CHECK(m_Record->m_NetStat.m_SendBufferPacket ==
                     static_cast<int64_t>(m_OutgoingFrames) - m_Record->m_NetStat.m_SendPackets);
    }

    size_t Consumed() const { return static_cast<size_t>(m_Record->m_NetStat.m_RecvBytes); }

    // Lets the record read until it has taken every byte the peer sent, or the connection ends.
    void Drain() {
        while (!m_Ended) {
            const bool nothingOwed = Consumed() == m_Model.Sent();
            if (nothingOwed && !m_PeerClosed && !m_PeerReset)
                break;
            pollfd entry = {m_RecordFd, POLLIN, 0};
            if (poll(&entry, 1, DRAIN_WAIT_MS) == 0)
                kvfuzz::Fail("bytes sent by the peer never became readable");
            const int result = m_Record->OnRecive();
            KVFUZZ_CHECK(Consumed() <= m_Model.Sent());
            TakeFrames();
            if (result == 0)
                CheckEnd();
        }
        int32_t length = 0;
        if (!m_Ended)
            KVFUZZ_CHECK(m_Model.Peek(Consumed(), length) != FrameModel::FRAME);
    }

    void TakeFrames() {
        while (CKvBuffer* frame = m_Record->TakeReceivedFrame()) {
            m_Model.Deliver(frame, Consumed());
            frame->Release();
        }
    }

    // The record ended the connection: the peer must have closed or reset it, or the stream
    // must hold a length word the rules refuse, and every frame before it must have arrived.
    void CheckEnd() {
        m_Ended = true;
        int32_t length = 0;
        const FrameModel::Next next = m_Model.Peek(Consumed(), length);
        KVFUZZ_CHECK(next != FrameModel::FRAME);
        if (next == FrameModel::BAD_WORD) {
            m_SendQueueCleared = true;
            KVFUZZ_CHECK(m_Record->m_RecvList.empty());
            KVFUZZ_CHECK(m_Record->m_RecvBuffer == nullptr);
            KVFUZZ_CHECK(m_Record->m_SendList.empty());
            KVFUZZ_CHECK(m_Record->m_SendBuffer == nullptr);
            CheckSendCounters();
            return;
        }
        if (m_PeerReset)
            return;
        KVFUZZ_CHECK(m_PeerClosed);
        KVFUZZ_CHECK(Consumed() == m_Model.Sent());
    }

    bool m_Tcp;
    int m_RecordFd = -1;
    int m_PeerFd = -1;
    CKvSocketData* m_Record = nullptr;
    FrameModel m_Model;
    bool m_PeerClosed = false;
    bool m_PeerReset = false;
    bool m_Ended = false;
    bool m_SendQueueCleared = false;
    std::vector<uint8_t> m_Outgoing;  // every byte the record queued, stamped
    size_t m_OutgoingQueued = 0;
    size_t m_OutgoingFrames = 0;
    size_t m_PeerReceived = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InputReader input(data, size);
    const uint8_t setup = input.Byte();
    const bool tcp = (setup & 1) != 0;
    const int32_t maxPacketSize = MAX_PACKET_SIZES[(setup >> 1) & 7];
    Connection connection(tcp, maxPacketSize);
    if (!connection.Open(maxPacketSize))
        kvfuzz::Fail("socket pair for the record");

    while (!input.Empty() && !connection.Ended()) {
        const uint8_t op = input.Byte();
        size_t got = 0;
        switch (op % 8) {
            case 0:
            case 1: {  // a piece of the byte stream, short or long
                const size_t wanted = op % 8 == 0 ? input.Byte() + 1u : input.U16() % 8192 + 1u;
                const uint8_t* piece = input.Bytes(wanted, got);
                connection.PeerSends(piece, got);
                break;
            }
            case 2: {  // a length word from the table of edge values
                const int32_t word = LENGTH_WORDS[input.Byte() % 16];
                uint8_t bytes[4];
                std::memcpy(bytes, &word, 4);
                connection.PeerSends(bytes, 4);
                break;
            }
            case 3: {  // one byte at a time: the length word in pieces
                const uint8_t* piece = input.Bytes(1, got);
                connection.PeerSends(piece, got);
                break;
            }
            case 4:
                connection.PeerHalfCloses();
                break;
            case 5:
                connection.PeerResets();
                break;
            case 6:
                connection.RecordSends(PACKET_HEAD_SIZE + input.U16());
                break;
            default:
                connection.PeerReads();
                break;
        }
    }
    connection.Finish();
    return 0;
}
