// The name-lookup reply as CKvSocketEx::Connect handles it: the frame arrives on a socket, is
// received into a default packet within the exchange's deadline and decoded
// (KvReceiveLookupReply); the same stream also goes through CKvSocketEx::RecvPacket. The input
// is the byte stream the server sends, followed by its close.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvlookup.h"
#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvsocketex.h"
#include "kvnetlib/platform/platform.h"

namespace {

// Stays below the socket pair's buffer, so that the whole input is written before it is read.
constexpr size_t MAX_STREAM = 64 * 1024;

int32_t Int32At(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Decoding alone, on an exact-size copy: a read past the frame is outside the allocation.
void CheckDecode(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> frame(new char[size]);
    std::memcpy(frame.get(), data, size);
    std::string address = "before";
    const int result = KvDecodeLookupReply(frame.get(), static_cast<int>(size), address);
    if (result == 1) {
        KVFUZZ_CHECK(size >= 16);
        KVFUZZ_CHECK(Int32At(data + 4) == DNS_REPLY_TYPE);
        KVFUZZ_CHECK(Int32At(data + 12) >= 0);
        KVFUZZ_CHECK(address.size() <= 1024);
    } else {
        KVFUZZ_CHECK(address == "before");
    }
}

// The server's bytes, then its close, on a socket pair: the reading end.
int StreamOf(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        kvfuzz::Fail("socketpair");
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            kvfuzz::Fail("send into the socket pair");
        sent += static_cast<size_t>(n);
    }
    close(fds[1]);
    return fds[0];
}

// Connect's route: a reply that decodes is the first frame of the stream, whole, and decodes so
// on its own; the stream ends, so nothing is waited for.
void CheckLookupReceive(const uint8_t* data, size_t size) {
    const int fd = StreamOf(data, size);
    std::string address = "before";
    const uint32_t start = kvplat::TickCount();
    const int result = KvReceiveLookupReply(fd, start + 10000, address);
    KVFUZZ_CHECK(kvplat::TickCount() - start < 5000);
    if (result == 1) {
        KVFUZZ_CHECK(size >= 4);
        const int32_t length = Int32At(data);
        KVFUZZ_CHECK(length >= 16 && static_cast<size_t>(length) <= size && length <= 262144);
        std::unique_ptr<char[]> frame(new char[static_cast<size_t>(length)]);
        std::memcpy(frame.get(), data, static_cast<size_t>(length));
        std::string alone = "before";
        KVFUZZ_CHECK(KvDecodeLookupReply(frame.get(), length, alone) == 1);
        KVFUZZ_CHECK(alone == address);
    } else {
        KVFUZZ_CHECK(address == "before");
    }
    close(fd);
}

// The same stream through RecvPacket into a default packet.
void CheckReceive(const uint8_t* data, size_t size) {
    CKvSocketEx socket;
    socket.AttchSocket(StreamOf(data, size));
    CKvPacket reply;
    if (socket.RecvPacket(reply)) {
        const int32_t length = Int32At(reinterpret_cast<const uint8_t*>(reply.GetData()));
        KVFUZZ_CHECK(length > 0 && static_cast<size_t>(length) <= size);
        KVFUZZ_CHECK(length <= reply.GetBuffer()->GetMaxLength());
        KVFUZZ_CHECK(std::memcmp(reply.GetData(), data, static_cast<size_t>(length)) == 0);
        std::string address = "before";
        KvDecodeLookupReply(reply.GetData(), length, address);
    }
    socket.CloseSocket();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > MAX_STREAM)
        return 0;
    CheckDecode(data, size);
    CheckLookupReceive(data, size);
    CheckReceive(data, size);
    return 0;
}
