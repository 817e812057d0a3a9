// The SOCKS 4 reply as the proxy sends it: what came of its 8 bytes (the input's first ones,
// the rest zero as after a close) decoded, and the outcome of the exchange, where only a whole
// grant succeeds. The request encoding is checked on the destination the input names.
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "kvnetlib/socksclient.h"

namespace {

const char* ExpectedRefusal(unsigned char code) {
    switch (code) {
        case 91:
            return "SOCKS: request rejected or failed";
        case 92:
            return "SOCKS: request rejected because SOCKS server cannot connect to identd on the "
                   "client";
        case 93:
            return "SOCKS: request rejected because the client program and identd report "
                   "different user-ids";
        default:
            return "SOCKS: General Failure or Failed to connect destination server..";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Missing bytes read as 0, exactly as after a short receive into the zeroed reply.
    unsigned char reply[SOCKS_REPLY_SIZE] = {};
    std::memcpy(reply, data, size < sizeof(reply) ? size : sizeof(reply));
    const char* message = reinterpret_cast<const char*>(1);
    const int granted = SocksDecodeReply(reply, &message);
    if (reply[0] != 0) {
        KVFUZZ_CHECK(granted == 0);
        KVFUZZ_CHECK(message == nullptr);
    } else if (reply[1] == 90) {
        KVFUZZ_CHECK(granted == 1);
    } else {
        KVFUZZ_CHECK(granted == 0);
        KVFUZZ_CHECK(message != nullptr);
        KVFUZZ_CHECK(std::strcmp(message, ExpectedRefusal(reply[1])) == 0);
    }

    // The exchange: a grant counts only when all 8 bytes came; anything else fails as the
    // decoding says, a grant cut short as a close before any reply.
    const int got = static_cast<int>(size < sizeof(reply) ? size : sizeof(reply));
    const char* outcomeMessage = reinterpret_cast<const char*>(1);
    const int outcome = SocksReplyOutcome(reply, got, &outcomeMessage);
    if (granted == 1 && got == SOCKS_REPLY_SIZE) {
        KVFUZZ_CHECK(outcome == 1);
    } else if (granted == 1) {
        KVFUZZ_CHECK(outcome == 0);
        KVFUZZ_CHECK(outcomeMessage != nullptr);
        KVFUZZ_CHECK(std::strcmp(outcomeMessage, ExpectedRefusal(0)) == 0);
    } else {
        KVFUZZ_CHECK(outcome == 0);
        KVFUZZ_CHECK(outcomeMessage == message);
    }

    // The request for the destination in bytes 8 to 13 of the input (port, then address).
    kvfuzz::InputReader input(data, size);
    for (int i = 0; i < SOCKS_REPLY_SIZE; ++i)
        input.Byte();
    const uint16_t port = input.U16();
    const uint32_t ip = input.U32();
    unsigned char request[SOCKS_REQUEST_SIZE + 1];
    request[SOCKS_REQUEST_SIZE] = 0xEE;  // a write past the request would change this
    SocksEncodeConnectRequest(port, ip, request);
    KVFUZZ_CHECK(request[0] == 4 && request[1] == 1 && request[8] == 0);
    KVFUZZ_CHECK(std::memcmp(request + 2, &port, 2) == 0);
    KVFUZZ_CHECK(std::memcmp(request + 4, &ip, 4) == 0);
    KVFUZZ_CHECK(request[SOCKS_REQUEST_SIZE] == 0xEE);
    return 0;
}
