// The TCP receive path as the provider drives it: the input plays the peer of one connection
// over a real socket pair (a Unix stream pair, or a loopback TCP connection when a reset must be
// a real RST), and the harness runs the I/O thread's passes itself, so every frame goes through
// a pass's reads, the posting of its frames and their delivery to the listener. The peer sends
// pieces that pile up unread until the next pass, half-closes, resets, or stops reading while
// the provider queues frames for it. Every frame delivered is checked against a model that cuts
// the peer's byte stream into frames by the same rules, every end of the connection against
// its cause, with every frame completed before it delivered first, and every pass against the
// bound of what one pass may read.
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

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "frame_model.h"
#include "fuzz_input.h"
#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvnetlistener.h"
#include "kvnetlib/kvsocketdata.h"
#include "kvnetlib/kvtcpprovider.h"

namespace {

constexpr int32_t MAX_PACKET_SIZES[8] = {0x40000, 64, 1000, 600000, 0x7FFFFFFF, 12, 5, 512000};
constexpr int32_t LENGTH_WORDS[16] = {0,      1,          4,         5,      12,     16,
                                      -1,     -4,         262144,    262145, 512000, 512001,
                                      600000, 0x7FFFFFFF, INT32_MIN, 1000};
// Bytes the record may queue for a peer that reads nothing; stays below the default limit.
constexpr size_t OUTGOING_LIMIT = 256 * 1024;
constexpr int DRAIN_WAIT_MS = 2000;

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

// Hears what the provider reports for the one connection.
class ConnectionEvents : public CKvNetListener {
public:
    std::function<void(const unsigned char*, int)> onFrame;
    std::function<void()> onDisconnect;

    void OnRecvice(int, unsigned char* data, int length, int) override { onFrame(data, length); }
    void OnDisconnect(int, int) override { onDisconnect(); }
};

// One connection of a TCP provider that is not started: the harness runs the I/O thread's
// passes itself, so every frame goes through the provider's read of a pass, its posting and
// its delivery, as on the I/O thread.
class Connection {
public:
    Connection(bool tcp, int32_t maxPacketSize) : m_Tcp(tcp), m_Model(maxPacketSize) {
        m_Events.onFrame = [this](const unsigned char* data, int length) {
            m_Model.Deliver(data, length);
            ++m_PassFrames;
            KVFUZZ_CHECK(m_PassFrames <= TCP_FRAMES_PER_EVENT);
            // A pass ends with the frame that brings its bytes to the bound.
            KVFUZZ_CHECK(m_PassBytes < TCP_BYTES_PER_EVENT);
            m_PassBytes += length;
        };
        m_Events.onDisconnect = [this] { CheckEnd(); };
        m_Provider.SetListener(&m_Events);
    }
    ~Connection() {
        if (m_PeerFd >= 0) {
            if (m_Tcp)
                ResetOnClose(m_PeerFd);
            close(m_PeerFd);
        }
        // The provider closes the record's socket with the record.
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Open(int32_t maxPacketSize) {
        if (!MakePair(m_Tcp, m_RecordFd, m_PeerFd))
            return false;
        SetNonBlocking(m_RecordFd);
        if (m_Tcp)
            ResetOnClose(m_RecordFd);  // no TIME_WAIT left behind by a long run
        m_Record = new CKvSocketData;
        if (m_Record == nullptr) {
            close(m_RecordFd);
            return false;
        }
        m_Record->Init();
        m_Record->m_Provider = &m_Provider;
        m_Record->m_Socket = m_RecordFd;
        m_Record->m_State = SOCKETDATA_CONNECTED;
        m_Record->m_NetOption.m_MaxPacketSize = maxPacketSize;
        TcpMessage accepted;
        accepted.type = TCP_MSG_ACCEPTED;
        accepted.id = m_RecordFd;
        accepted.data = m_Record;
        m_Provider.PostTcpMessage(accepted);
        Pass(0);
        return true;
    }

    bool Ended() const { return m_Ended; }

    // Bytes pile up unread until an op needs the record settled, so that whole frames and the
    // peer's end often reach one pass together.
    void PeerSends(const uint8_t* p, size_t n) {
        if (m_PeerClosed || m_PeerReset || n == 0)
            return;
        // A full socket is met with passes, not a blocking send: a stream socket fills up on
        // many small writes long before UNREAD_LIMIT bytes (each write costs a whole buffer).
        size_t sent = 0;
        int stalledPasses = 0;
        while (sent < n) {
            const ssize_t r = send(m_PeerFd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                m_Model.Append(p + sent, static_cast<size_t>(r));
                sent += static_cast<size_t>(r);
                stalledPasses = 0;
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const size_t before = m_Consumed;
                Pass(FULL_SOCKET_WAIT_MS);
                if (m_Ended)
                    return;  // the provider ended the connection; the rest goes nowhere
                if (m_Consumed == before && ++stalledPasses > MAX_STALLED_PASSES)
                    kvfuzz::Fail("the provider stopped reading a connection with bytes waiting");
                continue;
            }
            kvfuzz::Fail("peer send");
        }
        if (m_Model.Sent() - m_Consumed > UNREAD_LIMIT)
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

    // The provider queues a frame for a peer that may not be reading.
    void RecordSends(size_t length) {
        Drain();
        if (m_Ended || m_PeerReset || m_OutgoingQueued + length > OUTGOING_LIMIT)
            return;
        CKvBuffer* frame = CKvBuffer::CreateBuffer(static_cast<int>(length));
        if (frame == nullptr)
            return;
        // Instrumented byte loops would dominate the run time: one fill value per frame.
        std::memset(frame->GetData(), static_cast<int>(m_OutgoingFrames + 1), length);
        frame->SetWriteOffset(static_cast<int>(length));
        // The wire image first: the provider may release the frame once it is written.
        const size_t at = m_Outgoing.size();
        m_Outgoing.resize(at + length);
        std::memcpy(m_Outgoing.data() + at, frame->GetData(), length);
        if (m_Provider.SendBuffer(m_RecordFd, frame, 0, 0) != 0) {
            m_Outgoing.resize(at);
            frame->Release();
            return;
        }
        // The frame as it must appear on the wire: its length and the send mark stamped in.
        const int32_t stampedLength = static_cast<int32_t>(length);
        std::memcpy(m_Outgoing.data() + at, &stampedLength, 4);
        std::memcpy(m_Outgoing.data() + at + 8, &TCP_SEND_MARK, 4);
        m_OutgoingQueued += length;
        ++m_OutgoingFrames;
        CheckSendCounters();
    }

    void PeerReads() {
        Drain();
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
        if (!m_Ended) {
            Pass(0);  // the provider writes what the socket takes again
            CheckSendCounters();
        }
    }

    // Input used up: the peer closes its side; every complete frame must then have arrived.
    void Finish() {
        if (m_Ended)
            return;
        PeerHalfCloses();
        KVFUZZ_CHECK(m_Ended);
    }

private:
    // Beyond this many unread bytes the peer's sends could block on a full socket.
    static constexpr size_t UNREAD_LIMIT = 64 * 1024;
    static constexpr int FULL_SOCKET_WAIT_MS = 10;
    static constexpr int MAX_STALLED_PASSES = 500;

    // One pass of the I/O thread; it delivers what the pass before it read.
    int Pass(int waitMs) {
        m_PassFrames = 0;
        m_PassBytes = 0;
        const int ready = m_Provider.SelectOnce(waitMs);
        if (!m_Ended) {
            m_Consumed = static_cast<size_t>(m_Record->m_NetStat.m_RecvBytes);
            KVFUZZ_CHECK(m_Consumed <= m_Model.Sent());
        }
        return ready;
    }

    void CheckSendCounters() {
        if (m_Ended || m_Record->m_Closed)
            return;
        const int64_t sent = m_Record->m_NetStat.m_SendBytes;
        KVFUZZ_CHECK(sent >= 0 && static_cast<size_t>(sent) <= m_Outgoing.size());
        KVFUZZ_CHECK(m_Record->m_NetStat.m_SendBufferSize ==
                     static_cast<int64_t>(m_Outgoing.size()) - sent);
        KVFUZZ_CHECK(m_Record->m_NetStat.m_SendBufferPacket ==
                     static_cast<int64_t>(m_OutgoingFrames) - m_Record->m_NetStat.m_SendPackets);
    }

    // Runs passes until the provider has read every byte the peer sent and delivered what it
    // read, or the connection has ended and its end has been reported.
    void Drain() {
        while (!m_Ended) {
            const bool closed = m_Record->m_Closed != 0;
            const bool owed = closed || m_Consumed < m_Model.Sent() || m_PeerClosed || m_PeerReset;
            // A pass delivers a bounded share of what was read; whole frames beyond it wait in
            // the record for the next pass, which must not wait for the socket.
            int32_t length = 0;
            const bool frameWaiting = m_Model.Peek(m_Consumed, length) == kvfuzz::FrameModel::FRAME;
            const size_t before = m_Consumed;
            const size_t deliveredBefore = m_Model.Delivered();
            const int ready = Pass(owed && !closed && !frameWaiting ? DRAIN_WAIT_MS : 0);
            if (!owed && !frameWaiting)
                break;  // that pass delivered what the one before it read
            if (!m_Ended && !closed && ready == 0 && m_Consumed == before &&
                m_Model.Delivered() == deliveredBefore)
                kvfuzz::Fail("bytes sent by the peer never became readable");
        }
        int32_t length = 0;
        if (!m_Ended)
            KVFUZZ_CHECK(m_Model.Peek(m_Consumed, length) != kvfuzz::FrameModel::FRAME);
    }

    // The provider reported the end: every frame completed before it must have been delivered,
    // and the end must have a cause: the peer closed or reset, or the stream holds a length
    // word the rules refuse.
    void CheckEnd() {
        m_Ended = true;
        m_Record = nullptr;  // deleted by the provider before the report
        int32_t length = 0;
        const kvfuzz::FrameModel::Next next = m_Model.Peek(m_Consumed, length);
        KVFUZZ_CHECK(next != kvfuzz::FrameModel::FRAME);
        if (next == kvfuzz::FrameModel::BAD_WORD || m_PeerReset)
            return;
        KVFUZZ_CHECK(m_PeerClosed);
        KVFUZZ_CHECK(m_Consumed == m_Model.Sent());
    }

    bool m_Tcp;
    int m_RecordFd = -1;
    int m_PeerFd = -1;
    ConnectionEvents m_Events;
    CKvTcpProvider m_Provider;          // not started: this thread is its I/O thread
    CKvSocketData* m_Record = nullptr;  // the provider's, until the end is reported
    kvfuzz::FrameModel m_Model;
    size_t m_Consumed = 0;  // the record's received bytes after the last pass
    int m_PassFrames = 0;
    int64_t m_PassBytes = 0;
    bool m_PeerClosed = false;
    bool m_PeerReset = false;
    bool m_Ended = false;
    std::vector<uint8_t> m_Outgoing;  // every byte the provider queued, stamped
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
