// Every line the library writes goes through its log: with the echo off, no file and a
// callback set, each path that used to print on its own prints nothing, and its line reaches
// the callback.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "kvnetlib/bytestream.h"
#include "kvnetlib/kvlog.h"
#include "support/loopback.h"
#include "support/recordinghosts.h"

namespace {

struct Collected {
    std::mutex lock;
    std::vector<std::string> lines;
};

// `user` is the pointer registered together with the callback. The line is copied into a string,
// so nothing depends on how long the library keeps its buffer.
void Collect(const char* line, void* user) {
    auto* collected = static_cast<Collected*>(user);
    std::lock_guard<std::mutex> guard(collected->lock);
    collected->lines.push_back(line);
}

char LOOPBACK[] = "127.0.0.1";

// `length` is the size of the whole frame, 12 more than the count given to MakeFrame: Frame(600)
// passes 588, and the log line reports size 600. A length below 12 would make that count negative.
std::string Frame(int length) {
    return kvtest::MakeFrame(1, length - 12, 0);
}

// Reads the current options first, so that only what `change` touches differs afterwards. A failed
// ASSERT leaves this helper alone; the caller carries on.
void SetOption(CKvHost& host, int id, const std::function<void(CKvNetOption&)>& change) {
    CKvNetOption option;
    ASSERT_EQ(1, host.GetNetOption(id, option));
    change(option);
    ASSERT_EQ(1, host.SetNetOption(id, option));
}

// Sends `length`-byte frames to a TCP peer that never reads until one is refused.
void FillTowardsAPeerThatDoesNotRead(const std::function<void(CKvNetOption&)>& limit, int length) {
    kvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    kvtest::RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    int id = 0;
    ASSERT_EQ(1, client.ConnectServer(LOOPBACK, listener.Port(), id, 1));
    // Held until the function returns, so the connection stays open while nothing reads from it.
    kvtest::Fd peer = listener.Accept();
    ASSERT_TRUE(peer.Valid());
    SetOption(client, id, limit);
    const std::string frame = Frame(length);
    int sends = 0;
    // The system's socket buffers take the first frames, so the number of sends before a refusal
    // is not fixed. The bound turns a limit that never applies into a failure instead of an
    // endless loop.
    while (sends < 100000 && kvtest::Send(client, id, frame) == 0) {
        ++sends;
    }
    EXPECT_LT(sends, 100000) << "never refused";
}

void TcpSendToAnUnknownId() {
    kvtest::RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    EXPECT_EQ(-1, kvtest::Send(client, 987654, Frame(20)));
}

// The line expected for this query has the same "Send id" wording as the one for a failed send.
void TcpAddressOfAnUnknownId() {
    kvtest::RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    std::string ip;
    unsigned int port = 0;
    EXPECT_EQ(-1, client.GetPeerIp(987654, ip, port));
}

void FrameAboveMaxPacketSize(int type) {
    kvtest::RecordingServer server;
    kvtest::RecordingClient client;
    int clientId = 0;
    int serverId = 0;
    ASSERT_TRUE(kvtest::ConnectPair(server, client, type, clientId, serverId));
    // Only the sending side gets the lower limit, so the 600-byte frame has to be refused before
    // it leaves the client.
    SetOption(client, clientId, [](CKvNetOption& option) { option.m_MaxPacketSize = 500; });
    EXPECT_EQ(-1, kvtest::Send(client, clientId, Frame(600)));
}

void TcpQueueBytesFull() {
    FillTowardsAPeerThatDoesNotRead(
        [](CKvNetOption& option) {
            // With the frame limit at 0, the refusal has to come from the byte limit, which equals
            // five frames of 20000 bytes.
            option.m_MaxSendBufferSize = 100000;
            option.m_MaxSendBufferPacket = 0;
        },
        20000);
}

void TcpQueueFramesFull() {
    FillTowardsAPeerThatDoesNotRead(
        [](CKvNetOption& option) {
            option.m_MaxSendBufferSize = 0;
            // The mirror case: the byte limit is 0 and the frame limit decides. The expected line
            // reports 4 of 4, so the refused frame is the one that finds four already queued.
            option.m_MaxSendBufferPacket = 4;
        },
        20000);
}

void RudpNoFreePeer() {
    // Nothing answers on this port, so the first connect stays pending and keeps the only slot
    // occupied for the second.
    kvtest::ReservedPort silent(kvtest::ReservedPort::UDP);
    ASSERT_TRUE(silent.Ok());
    kvtest::RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_RUDP));
    ASSERT_EQ(1, client.SetMaxConnections(1));
    ASSERT_EQ(1, client.StartClient());
    int id = 0;
    ASSERT_EQ(1, client.ConnectServer(LOOPBACK, silent.Port(), id, 0));  // holds the one slot
    EXPECT_EQ(0, client.ConnectServer(LOOPBACK, silent.Port(), id, 0));
}

void ByteStreamCorruptBlock() {
    unsigned char memory[12] = {8, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    CByteStream stream(reinterpret_cast<char*>(memory), sizeof(memory));
    unsigned char out[64];
    int capacity = sizeof(out);
    EXPECT_EQ(0, stream.ReadCompressed(out, capacity));
}

// `trigger` is a plain function pointer, so a lambda in the table cannot capture anything.
// Characters special to regular expressions must be escaped in `message`.
struct OutputCase {
    const char* name;
    void (*trigger)();
    const char* message;  // regular expression of the line's message
};

const OutputCase CASES[] = {
    {"TCP send to an unknown id", TcpSendToAnUnknownId, "Send id 987654 error"},
    {"TCP address of an unknown id", TcpAddressOfAnUnknownId, "Send id 987654 error"},
    {"TCP frame above the packet limit", [] { FrameAboveMaxPacketSize(NET_TYPE_TCP); },
     "send packet too large! size 600,maxsize 500"},
    {"TCP queue bytes full", TcpQueueBytesFull,
     R"(send buffer full,buffer size \d+,maxsize 100000)"},
    {"TCP queue frames full", TcpQueueFramesFull,
     "send buffer packet full,buffer packet size 4,maxsize 4"},
    {"reliable-UDP frame above the packet limit", [] { FrameAboveMaxPacketSize(NET_TYPE_RUDP); },
     "send packet too large! size 600,maxsize 500"},
    {"reliable-UDP connect with no free peer", RudpNoFreePeer,
     R"(No available peers for initiating an ENet connection\.)"},
    {"byte stream's corrupt compressed block", ByteStreamCorruptBlock,
     R"(internal error - decompression failed: -?\d+)"},
};

TEST(LibraryOutput, EveryFormerlyPrintedLineFollowsTheLogControls) {
    for (const OutputCase& c : CASES) {
        SCOPED_TRACE(c.name);
        Collected collected;
        // The log controls are global and are set anew for each case, before the capture begins,
        // so that the trigger already runs under them.
        NetLibSetLogEcho(NETLIB_LOG_ECHO_OFF);
        NetLibSetLogFile(nullptr);
        NetLibSetLogCallback(Collect, &collected);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Each trigger creates its own hosts or stream and destroys them before returning, so
        // their shutdown falls within the capture too.
        c.trigger();
        // The callback holds a pointer to this round's `collected`, so it is removed before the
        // lines are read without the lock and before the object goes out of scope.
        NetLibSetLogCallback(nullptr, nullptr);
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        // A line must be a non-empty field in square brackets, a hyphen, then the message and
        // nothing more, as in "[x]-Send id 987654 error". A trailing newline would not match.
        const std::regex expected(std::string(R"(^\[[^\]]+\]-)") + c.message + "$");
        int matching = 0;
        for (const std::string& line : collected.lines) {
            matching += std::regex_match(line, expected) ? 1 : 0;
        }
        // Other lines may be logged along the way, and the expected one may repeat, so a single
        // match is enough.
        EXPECT_GE(matching, 1) << collected.lines.size() << " lines, none as expected";
    }
}

}  // namespace
