// The TCP engine over an in-memory socket layer (memnet.h): the input plays up to three peers
// and the application at once. It decides what each read returns, how much room each write
// finds, when a peer closes, closes without reading (its next segment brings a reset) or
// resets, when time passes, and when the application sends, echoes from its callback,
// disconnects or closes later; the harness runs the I/O thread's passes itself. Checked against
// a model of each connection:
//  - every frame the peer completed is delivered once, in order, intact, before the end, even
//    when a write to that peer has failed meanwhile;
//  - an end is reported only for a cause (the peer's close or reset, a refused length word),
//    never after Disconnect or DisconnectLater, and nothing at all for an id once those return;
//  - the peer receives the frames the application had taken (0), in order, stamped, and a
//    connection closed later shuts its write side only once all of them are written;
//  - a connection whose peer closed always ends, and every socket is closed at the end.
//
// Input: | setup | op | args | op | args | ...
//   setup bits 0-1: connections (1-3); bit 2: echo every frame from OnRecvice; bits 3-5:
//   m_MaxPacketSize from a table; bits 6-7: the room each peer starts with.
//   op bits 4-5: which connection; bits 0-3: what happens (see Run).
//
// Seeds named fault-* in the corpus each drive one fault the engine once had.
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame_model.h"
#include "fuzz_input.h"
#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvnetlistener.h"
#include "kvnetlib/kvsocketdata.h"
#include "kvnetlib/kvtcpprovider.h"
#include "memnet.h"

namespace {

constexpr int32_t MAX_PACKET_SIZES[8] = {0x40000, 64, 1000, 600000, 4096, 13, 300, 512000};
constexpr int32_t LENGTH_WORDS[8] = {0, 4, 5, 12, -1, 262145, 512001, INT32_MIN};
constexpr size_t START_ROOM[4] = {0, 64, 4096, 1 << 20};
constexpr int MAX_CONNECTIONS = 3;
// Passes a connection whose peer has closed may take to end: its frames go 16 a pass.
constexpr int FINISH_PASSES = 4096;

struct Connection {
    explicit Connection(int32_t maxPacketSize) : model(maxPacketSize) {}

    int id = -1;
    kvfuzz::FrameModel model;         // what the peer sent
    std::vector<uint8_t> outgoing;    // what the application had taken, stamped
    bool peerClosed = false;          // FIN sent
    bool peerReset = false;           // RST sent, or brought by a write after the peer closed
    bool ended = false;               // OnDisconnect came
    bool disconnected = false;        // Disconnect returned
    bool closedLater = false;         // DisconnectLater returned 1
    uint32_t closedLaterAt = 0;       // the clock then
    bool peerClosedFirst = false;     // the peer closed before the input ran out
    size_t writtenAtShut = SIZE_MAX;  // bytes the peer had got when the record shut its side

    kvmemnet::Peer& Peer() const { return *kvmemnet::Find(id); }
    bool Silent() const { return ended || disconnected || closedLater; }
};

class Engine : public CKvNetListener {
public:
    Engine(int connections, bool echo, int32_t maxPacketSize, size_t room) : m_Echo(echo) {
        m_Provider.SetListener(this);
        for (int i = 0; i < connections; ++i) {
            m_Connections.emplace_back(maxPacketSize);
            Open(m_Connections.back(), maxPacketSize, room);
        }
        Pass();
    }
    ~Engine() override = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void Run(kvfuzz::InputReader& input) {
        while (!input.Empty()) {
            const uint8_t op = input.Byte();
            Connection& c =
                m_Connections[static_cast<size_t>((op >> 4) & 3) % m_Connections.size()];
            switch (op & 15) {
                case 0: {  // raw bytes, short
                    size_t got = 0;
                    const uint8_t* bytes = input.Bytes(input.Byte() + 1u, got);
                    PeerSends(c, bytes, got);
                    break;
                }
                case 1: {  // whole frames in one write: pass bounds and frames left waiting
                    const int count = input.Byte() % 40 + 1;
                    const int body = input.Byte();
                    PeerSendsFrames(c, count, body);
                    break;
                }
                case 2: {
                    const int32_t word = LENGTH_WORDS[input.Byte() % 8];
                    PeerSends(c, reinterpret_cast<const uint8_t*>(&word), 4);
                    break;
                }
                case 3:
                    PeerCloses(c, false);
                    break;
                case 4:
                    PeerResets(c);
                    break;
                case 5:
                    PeerCloses(c, true);
                    break;
                case 6:
                    PeerReads(c, (input.Byte() + 1u) * 256u);
                    break;
                case 7:
                    ApplicationSends(c, PACKET_HEAD_SIZE + input.U16() % 4096);
                    break;
                case 8:
                    ApplicationDisconnects(c);
                    break;
                case 9:
                    ApplicationClosesLater(c);
                    break;
                case 10:
                    kvmemnet::Advance(input.Byte() * 250u);
                    Pass();
                    break;
                case 11: {  // raw bytes, long
                    size_t got = 0;
                    const uint8_t* bytes = input.Bytes(input.U16() % 8192 + 1u, got);
                    PeerSends(c, bytes, got);
                    break;
                }
                case 12:
                    Settle();
                    break;
                default:
                    Pass();
                    break;
            }
        }
    }

    // Every peer still there reads all it is owed, then closes; every connection must then end.
    void Finish() {
        for (Connection& c : m_Connections) {
            c.peerClosedFirst = c.peerClosed;
            if (!c.disconnected && !c.Peer().recordClosed && !c.Peer().resetOnWrite) {
                c.Peer().window = SIZE_MAX / 2;
            }
        }
        for (int pass = 0; pass < FINISH_PASSES && !AllWritten(); ++pass) {
            Pass();
        }
        for (Connection& c : m_Connections) {
            if (!c.peerReset && !c.peerClosed && !c.disconnected) {
                PeerCloses(c, false);
            }
        }
        for (int pass = 0; pass < FINISH_PASSES && !AllGone(); ++pass) {
            kvmemnet::Advance(1000);
            Pass();
        }
        for (const Connection& c : m_Connections) {
            if (c.disconnected) {
                continue;
            }
            KVFUZZ_CHECK(c.ended || c.closedLater);
            if (c.closedLater) {
                // Nothing taken was left behind unless the peer reset or stopped the writes.
                KVFUZZ_CHECK(c.Peer().recordClosed);
                if (c.writtenAtShut != SIZE_MAX && !c.Peer().reset) {
                    KVFUZZ_CHECK(c.writtenAtShut == c.outgoing.size());
                }
                // Only the bound cuts short what a peer still reading was owed (one that
                // closed its side may go first).
                const kvmemnet::Peer& peer = c.Peer();
                if (!peer.reset && !c.peerClosedFirst && !c.model.OwesABadWord() &&
                    peer.fromRecord.size() < c.outgoing.size()) {
                    KVFUZZ_CHECK(peer.closedAt - c.closedLaterAt >= TCP_CLOSE_LATER_BOUND_MS);
                }
            }
        }
    }

    static void CheckEverySocketClosed() { KVFUZZ_CHECK(kvmemnet::OpenSockets() == 0); }

    void OnRecvice(int id, unsigned char* data, int length, int) override {
        Connection& c = ById(id);
        KVFUZZ_CHECK(!c.Silent());
        c.model.Deliver(data, length);
        if (m_Echo) {
            Send(c, data, length);
        }
    }

    void OnDisconnect(int id, int) override {
        Connection& c = ById(id);
        KVFUZZ_CHECK(!c.Silent());
        c.ended = true;
        int32_t length = 0;
        const kvfuzz::FrameModel::Next next = c.model.Peek(c.model.Sent(), length);
        // Every frame the peer completed came first, whatever happened to the writes.
        KVFUZZ_CHECK(next != kvfuzz::FrameModel::FRAME);
        KVFUZZ_CHECK(next == kvfuzz::FrameModel::BAD_WORD || c.peerClosed || c.peerReset);
    }

private:
    void Open(Connection& c, int32_t maxPacketSize, size_t room) {
        c.id = kvmemnet::OpenConnected(room);
        CKvSocketData* record = new CKvSocketData;
        if (record == nullptr) {
            kvfuzz::Fail("no record");
        }
        record->Init();
        record->m_Provider = &m_Provider;
        record->m_Socket = c.id;
        record->m_State = SOCKETDATA_CONNECTED;
        record->m_NetOption.m_MaxPacketSize = maxPacketSize;
        TcpMessage accepted;
        accepted.type = TCP_MSG_ACCEPTED;
        accepted.id = c.id;
        accepted.data = record;
        m_Provider.PostTcpMessage(accepted);
    }

    Connection& ById(int id) {
        for (Connection& c : m_Connections) {
            if (c.id == id) {
                return c;
            }
        }
        kvfuzz::Fail("a callback for an id nobody had");
    }

    bool AllWritten() const {
        for (const Connection& c : m_Connections) {
            const kvmemnet::Peer& peer = c.Peer();
            if (!peer.recordClosed && !peer.reset && peer.fromRecord.size() < c.outgoing.size()) {
                return false;
            }
        }
        return true;
    }

    bool AllGone() const {
        for (const Connection& c : m_Connections) {
            if (!c.disconnected && !c.ended && !(c.closedLater && c.Peer().recordClosed)) {
                return false;
            }
        }
        return true;
    }

    // Passes until nothing more is delivered: then no completed frame may still wait, whether
    // more input follows or not.
    void Settle() {
        int quiet = 0;
        for (int pass = 0; pass < FINISH_PASSES && quiet < 2; ++pass) {
            const size_t before = Delivered();
            Pass();
            quiet = Delivered() == before ? quiet + 1 : 0;
        }
        for (const Connection& c : m_Connections) {
            int32_t length = 0;
            if (!c.Silent()) {
                KVFUZZ_CHECK(c.model.Peek(c.model.Sent(), length) != kvfuzz::FrameModel::FRAME);
            }
        }
    }

    size_t Delivered() const {
        size_t delivered = 0;
        for (const Connection& c : m_Connections) {
            delivered += c.model.Delivered();
        }
        return delivered;
    }

    void Pass() {
        m_Provider.SelectOnce(0);
        for (Connection& c : m_Connections) {
            CheckWire(c);
        }
    }

    // What the peer got is what was taken, in order, and the write side shuts only after it.
    void CheckWire(Connection& c) {
        const kvmemnet::Peer& peer = c.Peer();
        KVFUZZ_CHECK(peer.fromRecord.size() <= c.outgoing.size());
        KVFUZZ_CHECK(
            peer.fromRecord.empty() ||
            std::memcmp(peer.fromRecord.data(), c.outgoing.data(), peer.fromRecord.size()) == 0);
        if (peer.recordShutWrite && c.writtenAtShut == SIZE_MAX) {
            c.writtenAtShut = peer.fromRecord.size();
        }
        CKvNetStat stat;
        if (c.Silent() || peer.reset || m_Provider.GetNetStat(c.id, stat) != 1) {
            return;
        }
        KVFUZZ_CHECK(stat.m_SendBytes == static_cast<int64_t>(peer.fromRecord.size()));
        // The queue as taken less what was written, or nothing once the connection has
        // failed and its end is on its way.
        const int64_t queued = static_cast<int64_t>(c.outgoing.size() - peer.fromRecord.size());
        KVFUZZ_CHECK(stat.m_SendBufferSize == queued ||
                     (stat.m_SendBufferSize == 0 && stat.m_SendBufferPacket == 0));
    }

    void PeerSends(Connection& c, const uint8_t* bytes, size_t n) {
        if (c.peerClosed || c.peerReset || n == 0) {
            return;
        }
        c.model.Append(bytes, n);
        c.Peer().toRecord.insert(c.Peer().toRecord.end(), bytes, bytes + n);
    }

    void PeerSendsFrames(Connection& c, int count, int body) {
        const int32_t length = PACKET_HEAD_SIZE + body;
        std::vector<uint8_t> frames(static_cast<size_t>(length) * static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            uint8_t* frame = frames.data() + static_cast<size_t>(i) * static_cast<size_t>(length);
            std::memset(frame, i + 1, static_cast<size_t>(length));
            std::memcpy(frame, &length, 4);
        }
        PeerSends(c, frames.data(), frames.size());
    }

    void PeerCloses(Connection& c, bool unread) {
        if (c.peerClosed || c.peerReset) {
            return;
        }
        c.peerClosed = true;
        c.Peer().peerShutWrite = true;
        // Without reading: the kernel answers the next segment the record sends with a reset.
        c.Peer().resetOnWrite = unread;
        if (unread) {
            c.Peer().window = 0;
        }
    }

    void PeerResets(Connection& c) {
        if (c.peerReset) {
            return;
        }
        c.peerReset = true;
        c.Peer().reset = true;
        c.Peer().resetOnWrite = false;
    }

    void PeerReads(Connection& c, size_t room) {
        if (c.peerReset || c.Peer().resetOnWrite) {
            return;
        }
        c.Peer().window += room;
    }

    void ApplicationSends(Connection& c, int length) {
        std::vector<unsigned char> frame(static_cast<size_t>(length),
                                         static_cast<unsigned char>(c.outgoing.size()));
        Send(c, frame.data(), length);
    }

    // Queues one frame, from the callback or the harness, and keeps the wire image of what
    // was taken.
    void Send(Connection& c, const unsigned char* bytes, int length) {
        CKvBuffer* frame = CKvBuffer::CreateBuffer(length);
        if (frame == nullptr) {
            return;
        }
        std::memcpy(frame->GetData(), bytes, static_cast<size_t>(length));
        frame->SetWriteOffset(length);
        const int result = m_Provider.SendBuffer(c.id, frame, 0, 0);
        if (result != 0) {
            KVFUZZ_CHECK(result == -1);
            frame->Release();
            return;
        }
        KVFUZZ_CHECK(!c.ended && !c.closedLater);
        const size_t at = c.outgoing.size();
        c.outgoing.insert(c.outgoing.end(), bytes, bytes + length);
        const int32_t stamped = length;
        std::memcpy(c.outgoing.data() + at, &stamped, 4);
        std::memcpy(c.outgoing.data() + at + 8, &TCP_SEND_MARK, 4);
    }

    void ApplicationDisconnects(Connection& c) {
        if (c.Silent()) {
            return;
        }
        KVFUZZ_CHECK(m_Provider.Disconnect(c.id, 0) == 1);
        c.disconnected = true;
    }

    void ApplicationClosesLater(Connection& c) {
        if (c.Silent()) {
            return;
        }
        if (m_Provider.DisconnectLater(c.id) == 1) {
            c.closedLater = true;
            c.closedLaterAt = kvmemnet::Now();
        } else {
            // Refused for a connection whose end is already queued, which it cuts off.
            c.disconnected = true;
        }
    }

    bool m_Echo;
    CKvTcpProvider m_Provider;  // not started: this thread makes its passes
    std::vector<Connection> m_Connections;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InputReader input(data, size);
    const uint8_t setup = input.Byte();
    kvmemnet::ResetAll(0xFFFFF000u + input.Byte());  // the clock wraps during some inputs
    {
        Engine engine(1 + (setup & 3) % MAX_CONNECTIONS, (setup & 4) != 0,
                      MAX_PACKET_SIZES[(setup >> 3) & 7], START_ROOM[(setup >> 6) & 3]);
        if (kvmemnet::OpenSockets() == 0) {
            kvfuzz::Fail("the in-memory socket layer is not linked in");
        }
        engine.Run(input);
        engine.Finish();
    }
    Engine::CheckEverySocketClosed();
    return 0;
}
