/*
 * The tests fix the memory layout and defaults of the option and counter records byte by byte,
 * then drive the speed measurement with chosen tick values. KvStatStart sets the starting tick,
 * the test writes totals straight into the record, and KvStatUpdate or KvRecvAllowance receives
 * the current time as an argument, so no test has to sleep. The record, the base and the last tick
 * belong to the caller, which passes the same ones from start to stop.
 */
#include "kvnetlib/kvnetoption.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "kvnetlib/kvstat.h"

namespace {

TEST(KvNetOption, DefaultsAndCopyIncludeTheReservedFields) {
    CKvNetOption option;
    const int32_t expected[9] = {262144, 524288, 65536, 0, 0, 0, 0, 0, 0};
    // The memcmp checks below depend on this: with equal sizes there is no padding or hidden
    // member whose bytes could differ.
    static_assert(sizeof(CKvNetOption) == sizeof(expected), "nine int32 fields, nothing else");
    EXPECT_EQ(std::memcmp(&option, expected, sizeof(expected)), 0);

    CKvNetOption changed;
    changed.m_Reserved2 = 1;
    changed.m_Reserved4 = 2;
    changed.m_Reserved5 = 3;
    changed.m_Reserved7 = 4;
    changed.m_OfflineTimeOut = 5;
    option = changed;
    EXPECT_EQ(std::memcmp(&option, &changed, sizeof(option)), 0);
    option.Reset();
    EXPECT_EQ(std::memcmp(&option, expected, sizeof(expected)), 0);
}

TEST(KvNetStat, StartsAtZeroAndResetKeepsTheQueueLevels) {
    static_assert(sizeof(CKvNetStat) == 16 * sizeof(int64_t), "sixteen int64 fields");
    CKvNetStat stat;
    const int64_t zeros[16] = {};
    EXPECT_EQ(std::memcmp(&stat, zeros, sizeof(zeros)), 0);

    int64_t* fields = reinterpret_cast<int64_t*>(&stat);
    for (int i = 0; i < 16; ++i) {
        // Each field gets its own value, so a copy that skips or swaps fields shows up in the
        // comparison.
        fields[i] = 1000 + i;
    }
    CKvNetStat copy;
    copy = stat;
    EXPECT_EQ(std::memcmp(&copy, &stat, sizeof(stat)), 0);  // reserved fields too

    stat.Reset();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(fields[i], 1000 + i) << "queue field " << i;
    }
    for (int i = 4; i < 16; ++i) {
        EXPECT_EQ(fields[i], 0) << "field " << i;
    }
}

TEST(KvStatMeasuring, UpdateWaitsMoreThan200MsThenComputesRates) {
    CKvNetStat stat;
    CKvStatBase base;
    uint32_t lastTick = 0;
    KvStatStart(stat, base, lastTick, 1000);
    EXPECT_EQ(lastTick, 1000u);

    stat.m_SendBytes = 5000;
    stat.m_RecvBytes = 2500;
    stat.m_SendPackets = 50;
    stat.m_RecvPackets = 25;
    // Only 150 ms have passed. The early return must leave lastTick alone too, or frequent calls
    // would keep restarting the window and no speed would ever be computed.
    KvStatUpdate(stat, base, lastTick, 1150);
    EXPECT_EQ(stat.m_SendSpeed, 0);
    KvStatUpdate(stat, base, lastTick, 1200);  // 200 exactly: still too soon
    EXPECT_EQ(stat.m_SendSpeed, 0);
    EXPECT_EQ(lastTick, 1000u);

    // The window is 250 ms: 5000 bytes * 1000 / 250 gives 20000 per second, and 50 packets give
    // 200.
    KvStatUpdate(stat, base, lastTick, 1250);
    EXPECT_EQ(stat.m_SendSpeed, 20000);
    EXPECT_EQ(stat.m_RecvSpeed, 10000);
    EXPECT_EQ(stat.m_SendPacketSpeed, 200);
    EXPECT_EQ(stat.m_RecvPacketSpeed, 100);
    EXPECT_EQ(lastTick, 1250u);
    EXPECT_EQ(base.m_SendBytes, 5000);

    // The next window counts from the last measurement.
    stat.m_SendBytes = 6000;
    // Only the 1000 bytes added since tick 1250 count, over 500 ms, hence 2000. The received total
    // did not change, so its speed falls to 0.
    KvStatUpdate(stat, base, lastTick, 1750);
    EXPECT_EQ(stat.m_SendSpeed, 2000);
    EXPECT_EQ(stat.m_RecvSpeed, 0);
}

TEST(KvStatMeasuring, ElapsedTimeSurvivesTheTickWrapping) {
    CKvNetStat stat;
    CKvStatBase base;
    uint32_t lastTick = 0;
    KvStatStart(stat, base, lastTick, 0xFFFFFF00u);
    stat.m_RecvBytes = 1000;
    // The tick becomes 244, but the unsigned difference is still 500, so 1000 bytes give 2000 per
    // second.
    KvStatUpdate(stat, base, lastTick, 0xFFFFFF00u + 500u);  // wraps past zero
    EXPECT_EQ(stat.m_RecvSpeed, 2000);
}

TEST(KvStatMeasuring, AWindowLongerThan2To31MsStillMeasures) {
    // 24.8 days and more without an update: the rates move again at the next one.
    for (uint32_t elapsed : {0x80000000u, 0xFFFFFF00u}) {
        CKvNetStat stat;
        CKvStatBase base;
        uint32_t lastTick = 0;
        KvStatStart(stat, base, lastTick, 1000);
        // Three bytes per millisecond make 3000 per second for either window. The cast comes first
        // because the product does not fit in 32 bits.
        stat.m_SendBytes = int64_t(elapsed) * 3;
        KvStatUpdate(stat, base, lastTick, 1000 + elapsed);
        EXPECT_EQ(stat.m_SendSpeed, 3000) << elapsed;
        EXPECT_EQ(lastTick, 1000 + elapsed) << elapsed;
    }
}

TEST(KvStatMeasuring, StopClearsTheRecordAndTheBaseButKeepsTheTick) {
    CKvNetStat stat;
    CKvStatBase base;
    uint32_t lastTick = 0;
    KvStatStart(stat, base, lastTick, 10);
    stat.m_SendBytes = 99;
    stat.m_SendBufferSize = 7;
    KvStatUpdate(stat, base, lastTick, 500);
    KvStatStop(stat, base);
    EXPECT_EQ(stat.m_SendBytes, 0);
    EXPECT_EQ(stat.m_SendSpeed, 0);
    EXPECT_EQ(stat.m_SendBufferSize, 7);
    EXPECT_EQ(base.m_SendBytes, 0);
    // KvStatStop is not given the tick, so the value of the last update stays.
    EXPECT_EQ(lastTick, 500u);
}

TEST(KvStatMeasuring, ReceiveAllowanceFollowsTheBandwidthOverTheWindow) {
    // The allowance is bandwidth * elapsed / 1000 minus what was received: 10000 * 500 / 1000 -
    // 3000 = 2000. Result 0 leaves in size the smaller of request and allowance; result 1 means
    // nothing is left and size becomes 0.
    struct Case {
        int bandwidth;
        uint32_t elapsed;
        int64_t receivedSinceStart;
        int requested;
        int expectedResult;
        int expectedSize;
    } cases[] = {
        {0, 500, 1 << 30, 4096, 0, 4096},           // no limit
        {-1, 500, 1 << 30, 4096, 0, 4096},          // no limit
        {10000, 500, 3000, 4096, 0, 2000},          // cut to the allowance
        {10000, 500, 3000, 100, 0, 100},            // within the allowance
        {10000, 500, 5000, 4096, 1, 0},             // budget used up
        {10000, 500, 6000, 4096, 1, 0},             // overdrawn
        {INT_MAX, 0x7FFFFFFF, 0, 4096, 0, 4096},    // a long window does not overflow
        {10000, 0x80000000u, 3000, 4096, 0, 4096},  // open for over 2^31 ms: long, not negative
        {1, 0xFFFFFFFFu, 4000000, 4096, 0, 4096},
    };
    for (const Case& c : cases) {
        CKvNetStat stat;
        CKvStatBase base;
        uint32_t lastTick = 0;
        KvStatStart(stat, base, lastTick, 100);
        stat.m_RecvBytes = c.receivedSinceStart;
        int size = c.requested;
        EXPECT_EQ(KvRecvAllowance(stat, base, lastTick, c.bandwidth, 100 + c.elapsed, size),
                  c.expectedResult)
            << c.bandwidth << " " << c.receivedSinceStart;
        EXPECT_EQ(size, c.expectedSize) << c.bandwidth << " " << c.receivedSinceStart;
    }
}

}  // namespace
