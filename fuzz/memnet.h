// An in-memory stand-in for the platform layer's sockets, readiness sets, wake-ups and clock,
// linked under the TCP provider with the linker's --wrap (memnet.cmake), so that a harness
// decides what every read returns, when a write takes part or fails, when the peer closes or
// resets, and what time it is. One thread only: a wait with nothing ready moves the clock on
// instead of blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvmemnet {

// One connected socket as its peer sees it.
struct Peer {
    std::vector<uint8_t> toRecord;  // what the peer sent; the record reads from readAt on
    size_t readAt = 0;
    std::vector<uint8_t> fromRecord;  // every byte the record wrote, in order
    size_t window = 0;                // bytes the record may still write before it is full
    bool peerShutWrite = false;       // the peer's FIN: reads end after toRecord
    bool resetOnWrite = false;        // the peer closed without reading: a write brings a RST
    bool reset = false;               // RST: reads give ECONNRESET after toRecord, writes fail
    bool recordShutRead = false;
    bool recordShutWrite = false;
    bool recordClosed = false;
    uint32_t closedAt = 0;    // the clock when the record closed the socket
    size_t failedWrites = 0;  // writes that returned an error
    size_t unreadAtShutWrite = 0;

    size_t Unread() const { return toRecord.size() - readAt; }
};

// Forgets every socket, set and wake-up, and sets the clock; between inputs.
void ResetAll(uint32_t clock);
// A new connected socket number, with `window` bytes of room toward the peer.
int OpenConnected(size_t window);
Peer* Find(int socket);
uint32_t Now();
void Advance(uint32_t ms);
// Sockets the platform layer opened that the library has not closed yet.
size_t OpenSockets();
// A value no real descriptor has: a harness checks the stand-in is linked in.
constexpr int FIRST_SOCKET = 1 << 20;

}  // namespace kvmemnet
