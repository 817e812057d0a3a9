// The TCP connection record on a real loopback connection: framing, length checks, the send
// queue with its limits, the stamp, and writes that take only what the socket takes.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvsocketdata.h"
#include "kvnetlib/platform/platform.h"
#include "support/logtext.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::FrameInt;
using kvtest::MakeFrame;

// A closed or reset peer also makes poll return 1, so tests can use this to wait for the end of a
// connection as well as for data. A time-out or a poll error gives false.
bool WaitReadable(int fd, int timeoutMs = 2000) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// Takes the length from the buffer, since frames contain zero bytes and cannot be read as C
// strings.
std::string BufferBytes(CKvBuffer* buffer) {
    return std::string(buffer->GetData(), buffer->GetLength());
}

// The last argument 1 gives the buffer its own copy of the bytes, so the string may go first, as
// the local frame in Queue does. With 0 the buffer would only view the caller's memory.
CKvBuffer* OwningBuffer(const std::string& bytes) {
    return CKvBuffer::CreateBuffer(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()),
                                   1);
}

// A record over the accepting end of a loopback connection; `peer` is the other end.
class SocketDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Listener.Ok());
        m_Peer = kvtest::ConnectTo("127.0.0.1", m_Listener.Port());
        m_Local = m_Listener.Accept();
        ASSERT_TRUE(m_Peer.Valid());
        ASSERT_TRUE(m_Local.Valid());
        // The record works on a non-blocking socket: DoSend has to come back when the socket is
        // full, and on a blocking one the partial write test would hang, since nothing reads the
        // other end.
        fcntl(m_Local.Get(), F_SETFL, fcntl(m_Local.Get(), F_GETFL) | O_NONBLOCK);
        m_Data.Init();
        m_Data.m_Socket = m_Local.Get();
        // Leaves the record connected, the state DoSend requires. Tests that want frames to stay
        // queued set another state themselves.
        m_Data.OnConnect();
    }

    // Calls OnRecive once the socket is readable.
    int ReceiveStep() {
        EXPECT_TRUE(WaitReadable(m_Local.Get()));
        return m_Data.OnRecive();
    }

    // Queues a frame of `length` bytes; the record's result.
    int Queue(int length) {
        std::string frame = MakeFrame(1, std::string(length - 12, 'q'));
        CKvBuffer* buffer = OwningBuffer(frame);
        int result = m_Data.SendBuffer(buffer);
        // A result of 0 means that the record has taken over the reference. On refusal it stays
        // with the caller, who must release it.
        if (result != 0)
            buffer->Release();
        return result;
    }

    // The descriptors are declared before the record, so they are still open while the record is
    // destroyed.
    kvtest::LoopbackListener m_Listener;
    kvtest::Fd m_Peer;
    kvtest::Fd m_Local;
    CKvSocketData m_Data;
};

TEST_F(SocketDataTest, AssemblesLengthWordArrivingOneByteAtATime) {
    const std::string frame = MakeFrame(7, "body");
    // The length word takes four bytes, and each call here gets just one. A partial word is no
    // error: the call returns 1 and m_RecvHeadLen remembers how far it got.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(kvtest::SendAll(m_Peer.Get(), frame.data() + i, 1));
        ASSERT_EQ(1, ReceiveStep());
        EXPECT_EQ(i + 1, m_Data.m_RecvHeadLen);
    }
    ASSERT_TRUE(kvtest::SendAll(m_Peer.Get(), frame.data() + 4, frame.size() - 4));
    // The rest of the frame may take several calls, so the loop runs until the frame is listed; a
    // result other than 1 ends the test.
    while (m_Data.m_RecvList.empty())
        ASSERT_EQ(1, ReceiveStep());

    ASSERT_EQ(1u, m_Data.m_RecvList.size());
    EXPECT_EQ(frame, BufferBytes(m_Data.m_RecvList.front()));
    EXPECT_EQ(1, m_Data.m_NetStat.m_RecvPackets);
    // The byte count includes the length word: 12 bytes of head and 4 of body make 16.
    EXPECT_EQ(static_cast<int64_t>(frame.size()), m_Data.m_NetStat.m_RecvBytes);
    EXPECT_EQ(nullptr, m_Data.m_RecvBuffer);
}

TEST_F(SocketDataTest, FinishesOneFramePerCallWhenThreeArriveTogether) {
    const std::string frames[3] = {MakeFrame(1, "a"), MakeFrame(2, std::string(3000, 'b')),
                                   MakeFrame(3, "")};
    ASSERT_TRUE(kvtest::SendAll(m_Peer.Get(), frames[0] + frames[1] + frames[2]));
    // Waits until the kernel holds all 3037 bytes (13 + 3012 + 12). Without this, one frame per
    // call could simply mean that the next one had not arrived yet.
    ASSERT_TRUE(kvtest::WaitUntil([&] {
        int queued = 0;
        ioctl(m_Local.Get(), FIONREAD, &queued);
        return queued == static_cast<int>(frames[0].size() + frames[1].size() + frames[2].size());
    }));
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(1, ReceiveStep());
        ASSERT_EQ(i + 1, m_Data.m_RecvList.size());
    }
    for (const std::string& frame : frames) {
        // Frames come out in order of arrival, and the reference passes to the caller, who
        // releases it.
        CKvBuffer* buffer = m_Data.TakeReceivedFrame();
        ASSERT_NE(nullptr, buffer);
        EXPECT_EQ(frame, BufferBytes(buffer));
        buffer->Release();
    }
}

// One length word to be refused, the packet limit in force, and whether the refusal writes its log
// line.
struct BadLengthCase {
    int32_t word;
    int32_t maxPacketSize;
    bool logged;
};

class BadLengthWordTest : public SocketDataTest,
                          public ::testing::WithParamInterface<BadLengthCase> {};

TEST_P(BadLengthWordTest, EndsConnectionAndEmptiesBothQueues) {
    const BadLengthCase c = GetParam();
    m_Data.m_NetOption.m_MaxPacketSize = c.maxPacketSize;
    m_Data.m_State = SOCKETDATA_IDLE;  // keeps the queued frame from being written
    // Gives the send queue something to lose, so the test can see that a bad word on the receiving
    // side also empties it and resets its counters.
    ASSERT_EQ(0, Queue(100));
    m_Data.m_State = SOCKETDATA_CONNECTED;
    ASSERT_TRUE(kvtest::SendAll(m_Peer.Get(), &c.word, 4));

    testing::internal::CaptureStdout();
    const int result = ReceiveStep();
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(0, result);
    EXPECT_TRUE(m_Data.m_SendList.empty());
    EXPECT_EQ(0, m_Data.m_NetStat.m_SendBufferPacket);
    EXPECT_EQ(0, m_Data.m_NetStat.m_SendBufferSize);
    EXPECT_EQ(0, m_Data.m_RecvHeadLen);
    EXPECT_EQ(nullptr, m_Data.m_RecvBuffer);
    const std::string line = "recvice packet too larger or error,limit size " +
                             std::to_string(c.maxPacketSize) + ",current size " +
                             std::to_string(c.word);
    EXPECT_EQ(c.logged, output.find(line) != std::string::npos) << output;
}

// The length counts its own four bytes and must exceed them, so 0, 1 and 4 are refused, as is
// 262145, one above the limit; these are logged. Negative words and words above 512000 are refused
// silently, the latter even when the limit is raised to 1000000.
INSTANTIATE_TEST_SUITE_P(
    Words, BadLengthWordTest,
    ::testing::Values(BadLengthCase{0, 262144, true}, BadLengthCase{1, 262144, true},
                      BadLengthCase{4, 262144, true}, BadLengthCase{262145, 262144, true},
                      BadLengthCase{-1, 262144, false}, BadLengthCase{-262144, 262144, false},
                      BadLengthCase{600000, 1000000, false}, BadLengthCase{512001, 1000000, false}),
    [](const ::testing::TestParamInfo<BadLengthCase>& info) {
        // Widened before negation so that the smallest 32-bit value would fit too. gtest names
        // allow no minus sign, so -1 becomes Minus1Limit262144.
        const int64_t word = info.param.word;
        return (word < 0 ? "Minus" + std::to_string(-word) : std::to_string(word)) + "Limit" +
               std::to_string(info.param.maxPacketSize);
    });

TEST_F(SocketDataTest, AcceptsShortestFrameAndLargestUnderRaisedLimit) {
    m_Data.m_NetOption.m_MaxPacketSize = 1000000;
    // Four bytes of length word holding 5, then one byte of body. The explicit size keeps the zero
    // bytes. Receiving takes such a frame although it is shorter than the 12-byte head that
    // SendBuffer insists on.
    const std::string tiny("\x05\x00\x00\x00Z", 5);
    std::string big = MakeFrame(9, std::string(512000 - 12, 'x'));
    ASSERT_TRUE(kvtest::SendAll(m_Peer.Get(), tiny));
    // Written from a second thread, because 512000 bytes can exceed what the socket buffers hold;
    // sending them from the reading thread could block for good.
    std::thread writer([&] { kvtest::SendAll(m_Peer.Get(), big); });
    while (m_Data.m_RecvList.size() < 2)
        ASSERT_EQ(1, ReceiveStep());
    writer.join();
    EXPECT_EQ(tiny, BufferBytes(m_Data.m_RecvList[0]));
    EXPECT_EQ(big, BufferBytes(m_Data.m_RecvList[1]));
}

TEST_F(SocketDataTest, PeerResetEndsReceivingWithoutLogAndFailsSending) {
    // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end.
    linger hard = {1, 0};
    setsockopt(m_Peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    m_Peer.Reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, ReceiveStep());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // The queue still takes a frame after the reset; the failure shows when DoSend tries to write
    // it.
    ASSERT_EQ(0, Queue(64));
    EXPECT_EQ(0, m_Data.DoSend());
}

TEST_F(SocketDataTest, PeerCloseEndsReceiving) {
    m_Peer.Reset();
    EXPECT_EQ(0, ReceiveStep());
}

TEST_F(SocketDataTest, RefusesFrameAboveMaxPacketSizeWithItsLine) {
    m_Data.m_State = SOCKETDATA_IDLE;
    // The limit is inclusive: exactly 262144 bytes are taken and one more is refused. The refused
    // frame leaves the queue counters as they were.
    EXPECT_EQ(0, Queue(262144));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Queue(262145));
    EXPECT_EQ("send packet too large! size 262145,maxsize 262144\n",
              kvtest::Unstamped(testing::internal::GetCapturedStdout()));
    EXPECT_EQ(1, m_Data.m_NetStat.m_SendBufferPacket);
    EXPECT_EQ(262144, m_Data.m_NetStat.m_SendBufferSize);
}

TEST_F(SocketDataTest, QueueByteLimitCountsUnsentBytesOnly) {
    m_Data.m_NetOption.m_MaxSendBufferSize = 1000;
    m_Data.m_State = SOCKETDATA_IDLE;
    EXPECT_EQ(0, Queue(600));
    // 600 + 400 reach the limit of 1000 exactly and are still taken. The next 12 bytes would make
    // 1012; the log line gives the size before the refused frame.
    EXPECT_EQ(0, Queue(400));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Queue(12));
    EXPECT_EQ("send buffer full,buffer size 1000,maxsize 1000\n",
              kvtest::Unstamped(testing::internal::GetCapturedStdout()));

    m_Data.m_State = SOCKETDATA_CONNECTED;
    EXPECT_EQ(1, m_Data.DoSend());
    // m_SendBufferSize falls as bytes are written, while m_SendBytes keeps growing. That is why
    // 600 bytes fit again below although 1000 have already passed through.
    EXPECT_EQ(0, m_Data.m_NetStat.m_SendBufferSize);
    EXPECT_EQ(2, m_Data.m_NetStat.m_SendPackets);
    EXPECT_EQ(1000, m_Data.m_NetStat.m_SendBytes);
    EXPECT_EQ(0, Queue(600));
}

TEST_F(SocketDataTest, PartlySentFrameCountsTowardsFrameLimit) {
    // Small buffers on both ends, with nobody reading, make sure that 200000 bytes cannot be
    // written in one go.
    int small = 4096;
    setsockopt(m_Local.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(m_Peer.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    m_Data.m_NetOption.m_MaxSendBufferPacket = 2;

    ASSERT_EQ(0, Queue(200000));
    EXPECT_EQ(1, m_Data.DoSend());  // the socket takes part of it and would block
    ASSERT_FALSE(m_Data.m_SendList.empty());
    const int64_t sent = m_Data.m_NetStat.m_SendBytes;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 200000);
    EXPECT_EQ(200000 - sent, m_Data.m_NetStat.m_SendBufferSize);

    m_Data.m_State = SOCKETDATA_IDLE;
    // The partly written frame still holds one of the two places, so this frame fills the queue
    // and the next is refused.
    EXPECT_EQ(0, Queue(100));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Queue(100));
    EXPECT_EQ("send buffer packet full,buffer packet size 2,maxsize 2\n",
              kvtest::Unstamped(testing::internal::GetCapturedStdout()));
    EXPECT_EQ(200000 - sent + 100, m_Data.m_NetStat.m_SendBufferSize);
    EXPECT_TRUE(m_Data.HasOutputPending());
}

TEST_F(SocketDataTest, StampsLengthAndMarkAndCopiesBorrowedMemory) {
    // A view the caller still shares is replaced by a clone; one whose only reference is
    // handed over (what the host passes) takes the copy itself. Either way the queue no longer
    // depends on the caller's memory.
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared view" : "handed-over view");
        std::string frame = MakeFrame(42, "payload", 12345);
        std::memset(&frame[0], 0, 4);  // a wrong length word the stamp must correct
        std::string memory = frame;
        CKvBuffer* borrowed =
            CKvBuffer::CreateBuffer(&memory[0], static_cast<int>(memory.size()), 0);
        // The second reference decides the path: with it the record must clone and drop its own
        // reference, which leaves a count of 1.
        if (shared) {
            borrowed->AddRef();
        }
        ASSERT_EQ(0, m_Data.SendBuffer(borrowed));
        if (shared) {
            EXPECT_EQ(1, borrowed->GetRefCount());  // the record keeps a copy, not this buffer
            borrowed->Release();
        }
        // Overwrites the memory before anything is written to the socket, so a queue that still
        // pointed at it would send exclamation marks. The size stays the same, so the string does
        // not reallocate.
        memory.assign(memory.size(), '!');

        ASSERT_EQ(1, m_Data.DoSend());
        std::string received(frame.size(), '\0');
        ASSERT_TRUE(kvtest::RecvExact(m_Peer.Get(), &received[0], received.size()));
        EXPECT_EQ(static_cast<int32_t>(frame.size()), FrameInt(received, 0));
        EXPECT_EQ(42, FrameInt(received, 4));
        // The head holds the length at offset 0, the type at 4 and the mark at 8. The record
        // overwrites the first and the last and leaves the type as given.
        EXPECT_EQ(TCP_SEND_MARK, FrameInt(received, 8));
        EXPECT_EQ("payload", kvtest::FramePayload(received));
        EXPECT_EQ(0, m_Data.m_NetStat.m_SendBufferPacket);
    }
}

TEST_F(SocketDataTest, CopiesSmallFramesAndKeepsLargeOnesUntilWritten) {
    // A small frame is copied at once, so the caller's buffer is free to change; a large one
    // is the caller's buffer itself, held until written.
    struct Case {
        int length;
        bool kept;
    } cases[] = {{13, false},
                 {CKvSendQueue::PACK_LIMIT, false},
                 {CKvSendQueue::PACK_LIMIT + 1, true},
                 {70000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string frame = MakeFrame(1, std::string(c.length - 12, 'k'));
        CKvBuffer* owned = OwningBuffer(frame);
        // A second reference keeps the buffer alive for the test after SendBuffer takes the first.
        // The count then shows the path: 2 while the queue holds the buffer, 1 once it was copied.
        owned->AddRef();
        m_Data.m_State = SOCKETDATA_IDLE;
        ASSERT_EQ(0, m_Data.SendBuffer(owned));
        EXPECT_EQ(c.kept ? 2 : 1, owned->GetRefCount());
        if (!c.kept) {
            // Changes only the bytes after the 12-byte head. The comparison below then shows that
            // the queue sends its earlier copy.
            std::memset(owned->GetData() + 12, '!', c.length - 12);
        }
        m_Data.m_State = SOCKETDATA_CONNECTED;
        ASSERT_EQ(1, m_Data.DoSend());
        EXPECT_EQ(1, owned->GetRefCount());  // released once written
        owned->Release();
        std::string received(frame.size(), '\0');
        ASSERT_TRUE(kvtest::RecvExact(m_Peer.Get(), &received[0], received.size()));
        EXPECT_EQ(kvtest::FramePayload(frame), kvtest::FramePayload(received));
    }
}

TEST_F(SocketDataTest, RefusesFrameShorterThanHead) {
    // The length word is right, 0x0b for 4 + 7 bytes, so the frame is refused for being one byte
    // short of the 12-byte head and not for a wrong length.
    CKvBuffer* shortFrame = OwningBuffer(std::string("\x0b\0\0\0abcdefg", 11));
    EXPECT_EQ(-1, m_Data.SendBuffer(shortFrame));
    EXPECT_EQ(0, m_Data.m_NetStat.m_SendBufferPacket);
    shortFrame->Release();
}

TEST_F(SocketDataTest, DoSendWritesNothingUnlessConnected) {
    m_Data.m_State = SOCKETDATA_CONNECTING;
    ASSERT_EQ(0, Queue(50));
    // 0 is also the result of a failed write, but here the frame stays queued and counted, ready
    // for when the connection is made.
    EXPECT_EQ(0, m_Data.DoSend());
    EXPECT_EQ(1, m_Data.m_NetStat.m_SendBufferPacket);
    EXPECT_TRUE(m_Data.HasOutputPending());
}

TEST_F(SocketDataTest, GoesOfflineAfterIdleTimeAndStaysOnlineWhileReceiving) {
    EXPECT_EQ(1, m_Data.IsOnline());  // no time-out set
    m_Data.m_NetOption.m_OfflineTimeOut = 150;
    const std::string frame = MakeFrame(1, "k");
    // Four rounds of 60 ms add up to 240 ms, more than the limit of 150, while each gap is
    // shorter. The record can only stay online if every received frame renews the stamp.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ASSERT_TRUE(kvtest::SendAll(m_Peer.Get(), frame));
        while (m_Data.m_RecvList.size() < static_cast<size_t>(i + 1))
            ASSERT_EQ(1, ReceiveStep());
        EXPECT_EQ(1, m_Data.IsOnline());
    }
    EXPECT_TRUE(kvtest::WaitUntil([&] { return m_Data.IsOnline() == 0; }, 2000));
    // Once the limit has passed, the remaining time is given as 0, never as a negative number.
    EXPECT_EQ(0, m_Data.MillisecondsUntilOffline(kvplat::TickCount()));
}

TEST_F(SocketDataTest, SpentReceiveAllowanceHoldsBodyButNotLengthWord) {
    m_Data.m_NetOption.m_RecvBandWidth = 1000;  // a byte a millisecond
    // Read before StartStat, so the elapsed time measured here is never shorter than the record's
    // own window and can serve as an upper bound.
    const long long windowStart = kvtest::NowMs();
    m_Data.StartStat();
    const std::string frame = MakeFrame(1, std::string(3000, 'w'));
    ASSERT_TRUE(kvtest::SendAll(m_Peer.Get(), frame));
    ASSERT_EQ(1, ReceiveStep());
    EXPECT_EQ(4, m_Data.m_RecvHeadLen);  // the length word is read whatever the allowance
    ASSERT_NE(nullptr, m_Data.m_RecvBuffer);
    // Lets the allowance grow to about 300 bytes, a tenth of the 3012-byte frame, so the next call
    // can read only part of the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(1, ReceiveStep());
    const long long elapsed = kvtest::NowMs() - windowStart;
    // Body and length word together stay within what the window's time allows.
    const int64_t received = m_Data.m_RecvBuffer->GetWriteOffset();
    EXPECT_GT(received, 4);
    // The write offset includes the four bytes of the length word. At one byte a millisecond the
    // count may not exceed the elapsed time; the 2 covers rounding between the clocks.
    EXPECT_LE(received, elapsed + 2);
    EXPECT_LT(received, static_cast<int64_t>(frame.size()));
}

}  // namespace
