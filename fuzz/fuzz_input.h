// Splits one fuzz input into control bytes (what to do) and payload bytes (what to do it with).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvfuzz {

// Reads small integers and byte runs off the front of the input; every read past the end gives
// zeros, so a harness never needs to check how much is left before it asks.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : m_Data(data), m_Size(size), m_Pos(0) {}

    bool Empty() const { return m_Pos >= m_Size; }
    size_t Remaining() const { return m_Size - m_Pos; }

    uint8_t Byte() { return m_Pos < m_Size ? m_Data[m_Pos++] : 0; }
    uint16_t U16() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    uint32_t U32() {
        const uint32_t low = U16();
        return low | (static_cast<uint32_t>(U16()) << 16);
    }

    // Up to `wanted` bytes; `got` says how many the input still had.
    const uint8_t* Bytes(size_t wanted, size_t& got) {
        got = wanted < Remaining() ? wanted : Remaining();
        const uint8_t* p = m_Data + m_Pos;
        m_Pos += got;
        return p;
    }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Pos;
};

// Stops the harness with a message; libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

#define KVFUZZ_CHECK(cond)                           \
    do {                                             \
        if (!(cond))                                 \
            ::kvfuzz::Fail(#cond " (" __FILE__ ")"); \
    } while (0)

}  // namespace kvfuzz
