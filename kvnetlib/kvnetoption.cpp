/*
 * Keeps the traffic figures of one connection over successive intervals and derives from them
 * per-second speeds and a limit on the next receive. KvStatStart opens an interval; KvStatUpdate
 * turns the growth of the totals since then into speeds and opens the next; KvRecvAllowance reads
 * the same base and tick without changing them. All state belongs to the caller, and nothing here
 * locks it.
 */
#include "kvnetlib/kvnetoption.h"

#include <climits>

#include "kvnetlib/kvstat.h"

void CKvNetOption::Reset() {
    m_MaxPacketSize = 0x40000;
    m_MaxSendBufferSize = 0x80000;
    m_Reserved2 = 0x10000;
    m_MaxSendBufferPacket = 0;
    m_Reserved4 = 0;
    m_Reserved5 = 0;
    m_RecvBandWidth = 0;
    m_Reserved7 = 0;
    m_OfflineTimeOut = 0;
}

void CKvNetStat::Reset() {
    m_SendBytes = 0;
    m_RecvBytes = 0;
    m_SendSpeed = 0;
    m_RecvSpeed = 0;
    m_Reserved8 = 0;
    m_Reserved9 = 0;
    m_SendPackets = 0;
    m_RecvPackets = 0;
    m_SendPacketSpeed = 0;
    m_RecvPacketSpeed = 0;
    m_Reserved14 = 0;
    m_Reserved15 = 0;
}

namespace {

// Milliseconds from `since` to `now` on the wrapping tick. Unsigned: a window left open for
// more than 2^31 ms (24.8 days) is long, not negative.
int64_t Elapsed(uint32_t since, uint32_t now) {
    return static_cast<uint32_t>(now - since);
}

void ClearBase(CKvStatBase& base) {
    base = CKvStatBase();
}

}  // namespace

void KvStatStart(CKvNetStat& stat, CKvStatBase& base, uint32_t& lastTick, uint32_t now) {
    stat.Reset();
    ClearBase(base);
    lastTick = now;
}

void KvStatStop(CKvNetStat& stat, CKvStatBase& base) {
    stat.Reset();
    ClearBase(base);
}

void KvStatUpdate(CKvNetStat& stat, CKvStatBase& base, uint32_t& lastTick, uint32_t now) {
    const int64_t elapsed = Elapsed(lastTick, now);
    // An interval of 200 ms or less stays open, so calls may come often; this also keeps the
    // divisor below from being zero.
    if (elapsed <= 200) {
        return;
    }
    // Multiplied before dividing to keep precision: 3000 more bytes in 250 ms give 3000 * 1000 /
    // 250 = 12000 per second.
    stat.m_SendSpeed = (stat.m_SendBytes - base.m_SendBytes) * 1000 / elapsed;
    stat.m_RecvSpeed = (stat.m_RecvBytes - base.m_RecvBytes) * 1000 / elapsed;
    stat.m_SendPacketSpeed = (stat.m_SendPackets - base.m_SendPackets) * 1000 / elapsed;
    stat.m_RecvPacketSpeed = (stat.m_RecvPackets - base.m_RecvPackets) * 1000 / elapsed;
    // Moving the base also restarts the receive budget at 0, so unused allowance is not carried
    // over.
    base.m_SendBytes = stat.m_SendBytes;
    base.m_RecvBytes = stat.m_RecvBytes;
    base.m_SendPackets = stat.m_SendPackets;
    base.m_RecvPackets = stat.m_RecvPackets;
    lastTick = now;
}

int KvRecvAllowance(const CKvNetStat& stat, const CKvStatBase& base, uint32_t lastTick,
                    int bandwidth, uint32_t now, int& size) {
    if (bandwidth <= 0) {
        return 0;
    }
    // With bandwidth 1000, 500 ms elapsed and 300 bytes received since the base, 500 - 300 leaves
    // 200, so a size of 4096 is cut to 200.
    const double allowed = static_cast<double>(bandwidth) * Elapsed(lastTick, now) / 1000.0 +
                           static_cast<double>(base.m_RecvBytes - stat.m_RecvBytes);
    // Truncated toward zero; a window open for very long must not overflow the int.
    const int allowance = allowed >= static_cast<double>(INT_MAX) ? INT_MAX
                          : allowed <= 0.0                        ? 0
                                                                  : static_cast<int>(allowed);
    if (allowance <= 0) {
        size = 0;
        return 1;
    }
    if (allowance < size) {
        size = allowance;
    }
    return 0;
}
