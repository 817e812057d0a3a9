// SPDX-License-Identifier: MIT
// Internal header: the measuring rule of the statistics record.
#pragma once

#include <cstdint>

#include "kvnetoption.h"

// The measuring rule shared by the socket wrapper and the TCP connection record.
// Start: Reset the record and the base, remember `now`.
void KvStatStart(CKvNetStat& stat, CKvStatBase& base, uint32_t& lastTick, uint32_t now);
// Stop: Reset the record and the base; the tick stays.
void KvStatStop(CKvNetStat& stat, CKvStatBase& base);
// Update: after more than 200 ms recompute the four rates and open a new window.
void KvStatUpdate(CKvNetStat& stat, CKvStatBase& base, uint32_t& lastTick, uint32_t now);
// Receive allowance of the bandwidth limit: 1 (and size 0) when nothing may be read now,
// else 0 with size cut to the allowance. Does not sleep; callers decide.
int KvRecvAllowance(const CKvNetStat& stat, const CKvStatBase& base, uint32_t lastTick,
                    int bandwidth, uint32_t now, int& size);
