/*
 * Runs CKvSocketEx over loopback: connecting within a time limit, sending and receiving whole
 * frames as buffers or packets, and the name lookup that Connect makes when the address contains
 * "dns:". Small helpers build the expected bytes by hand, so frames are checked against the wire
 * layout and not against the library's own encoder. Frame tests put the socket opposite a raw
 * descriptor. Lookup tests run a scripted server on the fixed lookup port, point the module's ini
 * at it, and watch a second listener to see whether Connect went on to the answered address.
 */
#include "kvnetlib/kvsocketex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvlookup.h"
#include "kvnetlib/kvpacket.h"
#include "support/loopback.h"

namespace {

using kvtest::Fd;
using kvtest::LoopbackListener;
using kvtest::ScriptedPeer;

// Writes the low byte first whatever the host's order, so 16 becomes 10 00 00 00 in hex.
void AppendLe32(std::string& out, int32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Copies instead of casting, because the pointer may be unaligned. The bytes are taken in host
// order, so the result is little-endian only on such a host.
int32_t ReadLe32(const char* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A frame: length word counting itself, then `body`.
std::string Frame(const std::string& body) {
    std::string frame;
    // The length word counts itself: a body of 96 bytes gives the value 100.
    AppendLe32(frame, static_cast<int32_t>(body.size() + 4));
    return frame + body;
}

// A lookup reply: type, subtype, then the given fields.
std::string Reply(int type, const std::string& fields) {
    // The length word, type and subtype form the 12-byte head; the fields follow directly. Frame
    // adds the length last, when the body size is known.
    std::string body;
    AppendLe32(body, type);
    AppendLe32(body, DEFAULT_SUBTYPE);
    return Frame(body + fields);
}

std::string Status(int status) {
    std::string s;
    AppendLe32(s, status);
    return s;
}

// The count includes the closing zero byte: "dns:svc" is written as 8 followed by 8 bytes, 12 in
// all.
std::string Text(const std::string& text) {
    std::string s;
    AppendLe32(s, static_cast<int32_t>(text.size() + 1));
    return s + text + '\0';
}

// A connected pair: `socket` is the object under test, `peer` the raw accepted end.
struct ConnectedPair {
    LoopbackListener listener;
    CKvSocketEx socket;
    Fd peer;

    ConnectedPair() {
        EXPECT_TRUE(listener.Ok());
        // The third argument is the time limit for connecting, in seconds.
        EXPECT_EQ(1, socket.Connect("127.0.0.1", listener.Port(), 2));
        peer = listener.Accept();
        EXPECT_TRUE(peer.Valid());
    }
    // Ends the connection with a reset, so the next transfer fails with a socket error.
    void ResetPeer() {
        struct linger abort = {1, 0};
        setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        peer.Reset();
    }
};

TEST(KvSocketExConnect, SucceedsBlockingWithTwentySecondTimeOuts) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    CKvSocketEx socket;
    ASSERT_EQ(1, socket.Connect("127.0.0.1", listener.Port(), 2));
    // The socket must be in blocking mode after Connect, since the buffer and packet calls wait
    // for a whole frame and rely on the two time-outs to end that wait.
    EXPECT_FALSE(fcntl(socket.GetSocket(), F_GETFL) & O_NONBLOCK);
    timeval tv = {0, 0};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(0, getsockopt(socket.GetSocket(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
    EXPECT_EQ(20, tv.tv_sec);
    ASSERT_EQ(0, getsockopt(socket.GetSocket(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len));
    EXPECT_EQ(20, tv.tv_sec);
    EXPECT_TRUE(listener.Accept().Valid());
}

TEST(KvSocketExConnect, RefusedConnectFailsAtOnceWithoutASocket) {
    CKvSocketEx socket;
    kvtest::ReservedPort closed;
    ASSERT_TRUE(closed.Ok());
    // A refusal is answered at once, so Connect must return well before its 2 s limit. After a
    // failed attempt the socket is closed, unlike after a failed resolution.
    const long long start = kvtest::NowMs();
    EXPECT_EQ(0, socket.Connect("127.0.0.1", closed.Port(), 2));
    EXPECT_LT(kvtest::NowMs() - start, 1000);
    EXPECT_EQ(0, socket.IsSocketOpen());
}

TEST(KvSocketExConnect, PendingConnectEndsAtTheTimeLimitWithoutASocket) {
    // With the backlog full the handshake does not complete, so the connect stays pending and only
    // the time limit can end it.
    kvtest::FullBacklogListener listener;
    ASSERT_TRUE(listener.Ok());
    CKvSocketEx socket;
    const long long start = kvtest::NowMs();
    EXPECT_EQ(0, socket.Connect("127.0.0.1", listener.Port(), 1));
    const long long took = kvtest::NowMs() - start;
    // The lower bound lies 100 ms under the limit to allow for clock granularity; the upper one
    // leaves room for a busy machine.
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(0, socket.IsSocketOpen());
}

// An address that cannot be resolved fails before any connection attempt, and the socket created
// for it stays open. Callers that retry must not take a failed Connect to mean a closed socket.
TEST(KvSocketExConnect, ResolutionFailuresKeepTheSocketOpen) {
    for (const char* address : {"", "255.255.255.255"}) {
        SCOPED_TRACE(address);
        CKvSocketEx socket;
        EXPECT_EQ(0, socket.Connect(address, 4000, 1));
        EXPECT_EQ(1, socket.IsSocketOpen());
    }
}

TEST(KvSocketExTransfer, ZeroLengthSendSucceedsWithoutSending) {
    ConnectedPair pair;
    char data[1] = {'x'};
    // Nothing to transfer counts as success. The receive of length 0 also returns at once,
    // although the peer has sent nothing.
    EXPECT_EQ(1, pair.socket.SendBuffer(data, 0));
    EXPECT_EQ(1, pair.socket.RecvBuffer(data, 0));
    EXPECT_EQ(0, pair.socket.GetNetStat().m_SendBytes);
}

TEST(KvSocketExTransfer, SocketErrorsAreLoggedButAPeerCloseIsNot) {
    {
        ConnectedPair pair;
        pair.peer.Reset();
        char data[8];
        testing::internal::CaptureStdout();
        // The orderly close reads as end of data, not as a socket error, so the call fails without
        // a log line. The reset in the next block does set an error and is logged.
        EXPECT_EQ(0, pair.socket.RecvBuffer(data, sizeof(data)));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
    }
    {
        ConnectedPair pair;
        pair.ResetPeer();
        char data[8];
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, pair.socket.RecvBuffer(data, sizeof(data)));
        EXPECT_NE(std::string::npos,
                  testing::internal::GetCapturedStdout().find("CKvSocketEx::RecvBuffer fail("));
    }
    {
        ConnectedPair pair;
        pair.ResetPeer();
        // Waits until the reset has reached this end. Sent earlier, the 64 bytes could still be
        // taken by the kernel and SendBuffer would succeed. The probe peeks without waiting, so it
        // takes nothing from the stream.
        kvtest::WaitUntil([&] {
            char probe;
            return recv(pair.socket.GetSocket(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == -1 &&
                   errno == ECONNRESET;
        });
        char data[64] = {0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, pair.socket.SendBuffer(data, sizeof(data)));
        EXPECT_NE(std::string::npos,
                  testing::internal::GetCapturedStdout().find("CKvSocketEx::SendBuffer fail("));
    }
}

TEST(KvSocketExFrames, RecvBufferReturnsTheWholeFrameInAFreshBuffer) {
    ConnectedPair pair;
    ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), Frame(std::string(96, 'q'))));
    CKvBuffer* buffer = pair.socket.RecvBuffer();
    ASSERT_NE(nullptr, buffer);
    // The buffer is made exactly as large as the frame, and its length stays 0. Code that reads a
    // received frame must use GetMaxLength for the size; GetLength would make it look empty.
    EXPECT_EQ(100, buffer->GetMaxLength());
    EXPECT_EQ(0, buffer->GetLength());
    EXPECT_EQ(100, ReadLe32(buffer->GetData()));
    EXPECT_EQ(std::string(96, 'q'), std::string(buffer->GetData() + 4, 96));
    EXPECT_EQ(1, pair.socket.GetNetStat().m_RecvPackets);
    // The caller owns the returned buffer and must release it.
    buffer->Release();
}

TEST(KvSocketExFrames, RecvBufferRefusesLengthWordsOutsideTheFrameLimit) {
    struct Case {
        int32_t length;
        bool accepted;
    };
    // 512000 is the largest length taken; 512001 is refused. Refused words are sent without a
    // body, so the null must come from checking the word itself, before memory is reserved for it.
    const Case cases[] = {{0, false},      {-1, false},         {INT32_MIN, false},
                          {512001, false}, {0x7FFFFFFF, false}, {512000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ConnectedPair pair;
        std::string frame;
        AppendLe32(frame, c.length);
        if (c.accepted)
            frame.append(static_cast<size_t>(c.length) - 4, 'z');
        ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), frame));
        testing::internal::CaptureStdout();
        CKvBuffer* buffer = pair.socket.RecvBuffer();
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.accepted, buffer != nullptr);
        if (buffer != nullptr) {
            EXPECT_EQ(c.length, buffer->GetMaxLength());
            buffer->Release();
        }
    }
}

TEST(KvSocketExFrames, PeerClosingMidFrameGivesNullWithoutALogLine) {
    ConnectedPair pair;
    // The word announces 100 bytes but only 50 are sent. The half frame must be dropped, not
    // handed out, and not counted as a packet.
    ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), Frame(std::string(96, 'q')).substr(0, 50)));
    pair.peer.Reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, pair.socket.RecvBuffer());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, pair.socket.GetNetStat().m_RecvPackets);
}

// A peer that sends part of a frame and then nothing: the 20 s receive time-out is not the
// only way out, another thread's close ends the wait at once.
TEST(KvSocketExFrames, CloseFromAnotherThreadEndsAReceiveWaitingMidFrame) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "a close while another thread waits on the descriptor is always a race here";
#endif
    const std::string half = Frame(std::string(96, 'q')).substr(0, 50);
    for (bool packet : {false, true}) {
        SCOPED_TRACE(packet ? "RecvPacket" : "RecvBuffer");
        ConnectedPair pair;
        ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), half));
        // Starts as true, so the final check fails unless the receive returned and reported that
        // it got nothing.
        bool got = true;
        const long long took = kvtest::MsUntilEndedByClose(
            pair.socket.GetSocket(), [&] { pair.socket.CloseSocket(); },
            [&] {
                if (packet) {
                    CKvPacket into(1024);
                    got = pair.socket.RecvPacket(into) == 1;
                } else {
                    CKvBuffer* buffer = pair.socket.RecvBuffer();
                    got = buffer != nullptr;
                    if (buffer != nullptr)
                        buffer->Release();
                }
            });
        EXPECT_GE(took, 0) << "still waiting 5 s after the close";
        EXPECT_FALSE(got);
        EXPECT_EQ(0, pair.socket.GetNetStat().m_RecvPackets);
    }
}

TEST(KvSocketExFrames, RecvPacketIsBoundedByThePacketsCapacity) {
    struct Case {
        int packetSize;  // 0: default packet of 262144
        int frameLength;
        int result;
    };
    // A frame may fill the packet exactly, and one byte more is refused: 1024 against 1025, and
    // 262144 against 262145 for the default size.
    const Case cases[] = {{1024, 1024, 1}, {1024, 1025, 0}, {0, 262144, 1},
                          {0, 262145, 0},  {1024, 0, 0},    {1024, -4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.packetSize << "/" << c.frameLength);
        ConnectedPair pair;
        std::string frame;
        // Builds a readable frame: 4 bytes of length, 12 of type, subtype and the value 4242, then
        // filler. For 1024 that is 1008 filler bytes. The short cases in the table send the length
        // word alone.
        if (c.frameLength >= 12) {
            std::string body;
            AppendLe32(body, 7);
            AppendLe32(body, DEFAULT_SUBTYPE);
            AppendLe32(body, 4242);
            body.append(static_cast<size_t>(c.frameLength) - 16, 'p');
            frame = Frame(body);
        } else {
            AppendLe32(frame, c.frameLength);
        }
        ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), frame));
        CKvPacket packet(c.packetSize);
        EXPECT_EQ(c.result, pair.socket.RecvPacket(packet));
        if (c.result == 1) {
            EXPECT_EQ(7, packet.GetType());
            int value = 0;
            EXPECT_EQ(1, packet.Read(value));
            EXPECT_EQ(4242, value);
        }
        // RecvPacket does not count packets even when it succeeds, unlike RecvBuffer, so the
        // counter stays 0 in all cases.
        EXPECT_EQ(0, pair.socket.GetNetStat().m_RecvPackets);
    }
}

TEST(KvSocketExFrames, RecvPacketRefusesAPacketWithoutABuffer) {
    ConnectedPair pair;
    ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), Frame(std::string(12, 'x'))));
    unsigned char memory[64];
    // This packet lies over plain memory and has no CKvBuffer to receive into. It is refused
    // although the 16-byte frame would fit into the 64 bytes.
    CKvPacket packet(memory, sizeof(memory));
    EXPECT_EQ(0, pair.socket.RecvPacket(packet));
}

// A packet over a buffer that views less memory than a length word, and a peer whose length
// word fits that capacity: nothing is written past the memory the buffer views.
TEST(KvSocketExFrames, RecvPacketWritesNothingPastAViewTooSmallForTheLengthWord) {
    struct Case {
        int capacity;
        int32_t length;
        int result;
    };
    // With less than four bytes of room the packet is refused whatever the length word says, even
    // {3, 1}. With room for the word it is taken, even when the word names fewer bytes than
    // itself, as in {4, 2}.
    const Case cases[] = {{1, 1, 0}, {2, 2, 0}, {3, 1, 0}, {3, 3, 0}, {4, 4, 1}, {4, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.length);
        ConnectedPair pair;
        std::string frame;
        AppendLe32(frame, c.length);
        ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), frame));
        // Eight marker bytes follow the viewed part, so a write past the capacity shows up as a
        // changed marker.
        std::vector<char> memory(static_cast<size_t>(c.capacity) + 8, '#');
        CKvBuffer* view = CKvBuffer::CreateBuffer(memory.data(), c.capacity, 0);
        ASSERT_NE(nullptr, view);
        {
            CKvPacket packet(view);
            EXPECT_EQ(c.result, pair.socket.RecvPacket(packet));
        }
        view->Release();
        EXPECT_EQ(std::string(8, '#'), std::string(memory.data() + c.capacity, 8));
    }
}

TEST(KvSocketExFrames, SendPacketStampsTheLengthAndCountsThePacket) {
    ConnectedPair pair;
    CKvPacket packet(1024);
    packet.SetType(7, true);
    packet.Write(0x01020304);
    EXPECT_EQ(1, pair.socket.SendPacket(packet));
    EXPECT_EQ(1, pair.socket.GetNetStat().m_SendPackets);
    // 16 bytes: length, type, subtype and one integer, four each.
    EXPECT_EQ(16, pair.socket.GetNetStat().m_SendBytes);
    char got[16];
    ASSERT_TRUE(kvtest::RecvExact(pair.peer.Get(), got, sizeof(got)));
    std::string expected;
    AppendLe32(expected, 16);
    AppendLe32(expected, 7);
    AppendLe32(expected, DEFAULT_SUBTYPE);
    AppendLe32(expected, 0x01020304);
    EXPECT_EQ(expected, std::string(got, sizeof(got)));

    // A packet over outside memory is sent whole, its memory's length stamped first.
    unsigned char memory[20] = {0};
    CKvPacket outside(memory, sizeof(memory));
    EXPECT_EQ(1, pair.socket.SendPacket(outside));
    char more[20];
    ASSERT_TRUE(kvtest::RecvExact(pair.peer.Get(), more, sizeof(more)));
    // The memory held zeros, so the 20 read here was written by SendPacket. Callers must expect
    // the first four bytes of their own memory to be overwritten.
    EXPECT_EQ(20, ReadLe32(more));
    EXPECT_EQ(2, pair.socket.GetNetStat().m_SendPackets);
}

TEST(KvSocketExFrames, SendPacketRefusesAPacketWhoseWritingFailed) {
    ConnectedPair pair;
    CKvPacket packet(20);
    packet.SetType(7, true);
    // The head takes 12 of the 20 bytes and the integer brings it to 16; the double would need 24.
    // The failure sticks to the packet, so SendPacket can refuse it as a whole instead of sending
    // it without the last value.
    packet << 1 << 2.0;  // the double does not fit
    ASSERT_TRUE(packet.WriteFailed());
    EXPECT_EQ(0, pair.socket.SendPacket(packet));
    EXPECT_EQ(0, pair.socket.GetNetStat().m_SendPackets);

    packet.SetType(8, true);  // a new frame goes out, and is the first the peer reads
    packet << 1;
    EXPECT_EQ(1, pair.socket.SendPacket(packet));
    char got[16];
    ASSERT_TRUE(kvtest::RecvExact(pair.peer.Get(), got, sizeof(got)));
    // The first bytes the peer sees belong to the new frame of type 8, which proves that the
    // refused packet sent nothing, not even its head.
    EXPECT_EQ(16, ReadLe32(got));
    EXPECT_EQ(8, ReadLe32(got + 4));
}

TEST(KvSocketExFrames, FramesRoundTripBetweenTwoBlockingSockets) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    // Declared before the client socket, so the socket is destroyed and closed first and the echo
    // script sees its connection end.
    ScriptedPeer echo(listener, kvtest::EchoScript);
    CKvSocketEx socket;
    ASSERT_EQ(1, socket.Connect("localhost", listener.Port(), 2));
    for (int size : {16, 5000, 200000}) {
        SCOPED_TRACE(size);
        CKvBuffer* out = CKvBuffer::CreateBuffer(size);
        ASSERT_NE(nullptr, out);
        for (int i = 0; i < size; ++i)
            out->GetData()[i] = static_cast<char>(i * 7);
        // Overwrites the start of the pattern with the frame's length, because SendBuffer gets a
        // buffer that already holds a complete frame. A fresh buffer has length 0, so SetLength
        // must then say how much of it is in use.
        std::memcpy(out->GetData(), &size, 4);
        out->SetLength(size);
        EXPECT_EQ(1, socket.SendBuffer(out));
        CKvBuffer* in = socket.RecvBuffer();
        ASSERT_NE(nullptr, in);
        EXPECT_EQ(0, std::memcmp(out->GetData(), in->GetData(), static_cast<size_t>(size)));
        in->Release();
        out->Release();
    }
}

// ---- the name-lookup exchange ----------------------------------------------------------

TEST(KvLookupCodec, RequestCarriesTheWholeTextMarkerIncluded) {
    CKvPacket packet(1024);
    ASSERT_EQ(1, KvEncodeLookupRequest("dns:svc", packet));
    // Encoding alone does not finish the frame; EndWrite fills in the length, here 12 bytes of
    // head, 4 of count and 8 of text, 24 in all.
    packet.EndWrite();
    std::string body;
    AppendLe32(body, DNS_QUERY_TYPE);
    AppendLe32(body, DEFAULT_SUBTYPE);
    const std::string expected = Frame(body + Text("dns:svc"));
    EXPECT_EQ(expected, std::string(packet.GetData(), static_cast<size_t>(packet.GetLength())));
}

TEST(KvLookupCodec, ReplyDecodingStaysInsideTheFrame) {
    struct Case {
        const char* name;
        std::string frame;
        int result;
        const char* address;
    };
    const Case cases[] = {
        {"address", Reply(DNS_REPLY_TYPE, Status(0) + Text("10.0.0.5")), 1, "10.0.0.5"},
        {"positive status", Reply(DNS_REPLY_TYPE, Status(3) + Text("h")), 1, "h"},
        {"no text", Reply(DNS_REPLY_TYPE, Status(0)), 1, "dns:svc"},
        {"refused", Reply(DNS_REPLY_TYPE, Status(-1) + Text("10.0.0.5")), 0, "dns:svc"},
        {"other type", Reply(1003, Status(0) + Text("10.0.0.5")), 0, "dns:svc"},
        {"no status", Reply(DNS_REPLY_TYPE, ""), 0, "dns:svc"},
        {"short status", Reply(DNS_REPLY_TYPE, "\0\0"), 0, "dns:svc"},
        {"head cut", Reply(DNS_REPLY_TYPE, "").substr(0, 8), 0, "dns:svc"},
        {"text past frame", Reply(DNS_REPLY_TYPE, Status(0) + Text("10.0.0.5")).substr(0, 24), 1,
         "dns:svc"},
        {"text too long", Reply(DNS_REPLY_TYPE, Status(0) + Text(std::string(1024, 'a'))), 1,
         "dns:svc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string address = "dns:svc";
        // The real number of bytes is passed along, so a cut frame whose length word still gives
        // the old size shows that decoding keeps to the bytes present.
        EXPECT_EQ(c.result,
                  KvDecodeLookupReply(c.frame.data(), static_cast<int>(c.frame.size()), address));
        EXPECT_EQ(c.address, address);
    }
}

// The lookup server sits on the fixed port of a loopback address of its own, named by the
// test program's Zevero.ini.
class KvSocketExLookup : public testing::Test {
protected:
    void SetUp() override {
        // The server comes first, because the ini written next must name the address it was given.
        // The port is fixed, so the address is the part that varies.
        m_Server = kvtest::ListenOnFixedPort(DNS_SERVER_PORT);
        ASSERT_NE(nullptr, m_Server) << "no loopback address with a free port 1928";
        m_Ini = std::make_unique<kvtest::ScopedModuleIni>("[dnsserver]\nip=" + m_Server->Address() +
                                                          "\n");
        ASSERT_TRUE(m_Target.Ok());
    }

    // Serves one lookup: records the request, answers `reply`.
    void ServeOnce(const std::string& reply) {
        // The script runs on another thread after ServeOnce has returned, so the reply is captured
        // by value; a reference would be left dangling.
        m_Peer = std::make_unique<ScriptedPeer>(*m_Server, [this, reply](int fd) {
            char head[4];
            if (!kvtest::RecvExact(fd, head, 4))
                return;
            const int32_t length = ReadLe32(head);
            // Checks the word before it is used as a size: below 4 the subtraction would wrap, and
            // the upper bound keeps the allocation small.
            if (length < 4 || length > 4096)
                return;
            std::string rest(static_cast<size_t>(length) - 4, '\0');
            if (!kvtest::RecvExact(fd, &rest[0], rest.size()))
                return;
            m_Request = std::string(head, 4) + rest;
            if (reply.empty())
                return;
            kvtest::SendAll(fd, reply);
            // Holds the connection open until the client closes it, for at most 2 s, so the client
            // reads the reply on a live connection.
            kvtest::WaitPeerClosed(fd, 2000);
        });
    }

    // The scripted peer works on this listener, so the listener is declared earlier and destroyed
    // later.
    std::unique_ptr<LoopbackListener> m_Server;
    std::unique_ptr<kvtest::ScopedModuleIni> m_Ini;
    std::unique_ptr<ScriptedPeer> m_Peer;
    std::string m_Request;
    LoopbackListener m_Target;
};

TEST_F(KvSocketExLookup, GrantedLookupConnectsToTheAnsweredAddressOnTheGivenPort) {
    ServeOnce(Reply(DNS_REPLY_TYPE, Status(0) + Text("127.0.0.1")));
    CKvSocketEx socket;
    // Only the host comes from the lookup; the port is the one passed to Connect, so the
    // connection must arrive at m_Target.
    ASSERT_EQ(1, socket.Connect("dns:svc", m_Target.Port(), 2));
    EXPECT_TRUE(m_Target.Accept().Valid());
    // The script writes m_Request on its own thread, so it may only be read after the join.
    m_Peer->Join();

    std::string body;
    AppendLe32(body, DNS_QUERY_TYPE);
    AppendLe32(body, DEFAULT_SUBTYPE);
    EXPECT_EQ(Frame(body + Text("dns:svc")), m_Request);
}

TEST_F(KvSocketExLookup, MarkerAnywhereInTheTextAsksTheServer) {
    // The answer may itself be a name, which Connect then resolves like an ordinary host.
    ServeOnce(Reply(DNS_REPLY_TYPE, Status(0) + Text("localhost")));
    CKvSocketEx socket;
    ASSERT_EQ(1, socket.Connect("game.dns:eu", m_Target.Port(), 2));
    m_Peer->Join();
    EXPECT_NE(std::string::npos, m_Request.find("game.dns:eu"));
}

TEST_F(KvSocketExLookup, UnusableRepliesFailTheConnectWithoutConnectingElsewhere) {
    struct Case {
        const char* name;
        std::string reply;
    };
    // Each reply lacks something needed to go on. The oversized one uses Status only to write a
    // bare length word of 262145, one more than a default packet holds, so it is refused on the
    // length before its 16 bytes matter.
    const Case cases[] = {
        {"status -1", Reply(DNS_REPLY_TYPE, Status(-1) + Text("127.0.0.1"))},
        {"type 1003", Reply(1003, Status(0) + Text("127.0.0.1"))},
        {"no status", Reply(DNS_REPLY_TYPE, "")},
        // Without a text the marked name stays, and it does not resolve.
        {"no text", Reply(DNS_REPLY_TYPE, Status(0))},
        {"larger than a default packet", Status(262145) + std::string(16, 'x')},
        {"closed without reply", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeOnce(c.reply);
        CKvSocketEx socket;
        EXPECT_EQ(0, socket.Connect("dns:svc", m_Target.Port(), 2));
        m_Peer->Join();
        // Shows that the server was asked, so the failure comes from the reply and not from an
        // earlier step. The short accept below then checks that no connection went to the target.
        EXPECT_EQ(1, m_Peer->Served());
        EXPECT_FALSE(m_Target.Accept(50).Valid());
    }
}

TEST_F(KvSocketExLookup, MissingOrMarkedServerAddressFailsWithoutLookingUp) {
    // The first ini has no [dnsserver] section. The second names the server by a marked address,
    // which would itself need a lookup to be found. Both must fail without a connection to the
    // server.
    for (const char* ini : {"[other]\nip=127.0.0.1\n", "[dnsserver]\nip=dns:loop\n"}) {
        SCOPED_TRACE(ini);
        m_Ini.reset();  // the lock is not re-entrant
        m_Ini = std::make_unique<kvtest::ScopedModuleIni>(ini);
        CKvSocketEx socket;
        const long long start = kvtest::NowMs();
        EXPECT_EQ(0, socket.Connect("dns:svc", m_Target.Port(), 2));
        EXPECT_LT(kvtest::NowMs() - start, 2000);
        EXPECT_FALSE(m_Server->Accept(50).Valid());
    }
}

// A lookup server that never finishes its reply: one stays silent, one trickles a byte every
// 4 s. Both lookups run at once and end when the exchange's 20 s are up, however the bytes
// come.
TEST_F(KvSocketExLookup, ServerThatStallsOrTricklesEndsTheConnectAtTheExchangeLimit) {
    // The reply has 30 bytes, so at one byte every 4 s it would take about two minutes. Each byte
    // arrives well inside a 20 s receive time-out, so only a limit on the whole exchange can end
    // this lookup in time.
    const std::string reply = Reply(DNS_REPLY_TYPE, Status(0) + Text("127.0.0.1"));
    // Holds the connection until the client gives up; the trickling one sends a byte of a
    // good reply every 4 s meanwhile.
    auto serve = [&reply](kvtest::Fd connection, bool trickles) {
        const long long until = kvtest::NowMs() + 60000;
        size_t next = 0;
        // The wait for the peer to close is also the pace: each 4 s that pass without a close
        // allow one more byte. The 60 s bound ends the thread even if the client never gives up.
        while (kvtest::NowMs() < until && !kvtest::WaitPeerClosed(connection.Get(), 4000)) {
            if (trickles && next < reply.size() &&
                !kvtest::SendAll(connection.Get(), &reply[next++], 1))
                return;
        }
    };
    std::vector<long long> took(2, -1);
    std::vector<int> results(2, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        // Each thread writes only its own element, so the vectors need no lock.
        threads.emplace_back([&, i] {
            CKvSocketEx socket;
            const long long start = kvtest::NowMs();
            results[static_cast<size_t>(i)] = socket.Connect("dns:svc", m_Target.Port(), 2);
            took[static_cast<size_t>(i)] = kvtest::NowMs() - start;
        });
    }
    int served = 0;
    for (int i = 0; i < 2; ++i) {
        kvtest::Fd connection = m_Server->Accept(5000);
        if (!connection.Valid())
            break;
        ++served;
        // The second connection accepted gets the trickling script. Which client that is does not
        // matter, since both must meet the same limits. The descriptor moves into the thread and
        // is closed when the script ends.
        threads.emplace_back(serve, std::move(connection), i == 1);
    }
    // Joins clients and servers alike before the results are read and before the reply, which the
    // scripts hold by reference, goes out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(2, served);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, results[static_cast<size_t>(i)]);
        // The limit is in milliseconds, so the accepted range runs from 19.5 to 24 s. Ending
        // earlier would mean that the exchange was given up before its time.
        EXPECT_GE(took[static_cast<size_t>(i)], SOCKET_IO_TIMEOUT - 500);
        EXPECT_LE(took[static_cast<size_t>(i)], SOCKET_IO_TIMEOUT + 4000);
    }
}

}  // namespace
