// SPDX-License-Identifier: MIT
// Per-connection limits and statistics: plain records copied field by field.
#pragma once

#include <cstdint>

#include "kvexport.h"

class KVNETLIB_API CKvNetOption {
public:
    CKvNetOption() { Reset(); }
    ~CKvNetOption() {}
    CKvNetOption(const CKvNetOption&) = default;
    CKvNetOption& operator=(const CKvNetOption&) = default;
    void Reset();

    int32_t m_MaxPacketSize;      // largest frame sent or accepted, head included
    int32_t m_MaxSendBufferSize;  // bytes that may wait in the send queue; 0 no limit
    int32_t m_Reserved2;
    int32_t m_MaxSendBufferPacket;  // frames that may wait in the send queue; 0 no limit
    int32_t m_Reserved4;
    int32_t m_Reserved5;
    int32_t m_RecvBandWidth;  // receive bytes per second; 0 no limit
    int32_t m_Reserved7;
    int32_t m_OfflineTimeOut;  // inactivity time-out in ms; 0 never
};

class KVNETLIB_API CKvNetStat {
public:
    CKvNetStat()
        : m_SendBufferSize(0), m_RecvBufferSize(0), m_SendBufferPacket(0), m_RecvBufferPacket(0) {
        Reset();
    }
    ~CKvNetStat() {}
    CKvNetStat(const CKvNetStat&) = default;
    CKvNetStat& operator=(const CKvNetStat&) = default;
    void Reset();  // clears fields 4 to 15; the queue levels stay

    int64_t m_SendBufferSize;
    int64_t m_RecvBufferSize;
    int64_t m_SendBufferPacket;
    int64_t m_RecvBufferPacket;
    int64_t m_SendBytes;
    int64_t m_RecvBytes;
    int64_t m_SendSpeed;
    int64_t m_RecvSpeed;
    int64_t m_Reserved8;
    int64_t m_Reserved9;
    int64_t m_SendPackets;
    int64_t m_RecvPackets;
    int64_t m_SendPacketSpeed;
    int64_t m_RecvPacketSpeed;
    int64_t m_Reserved14;
    int64_t m_Reserved15;
};

// The measuring state an owner of a CKvNetStat keeps beside it.
struct CKvStatBase {
    int64_t m_SendBytes = 0;
    int64_t m_RecvBytes = 0;
    int64_t m_SendPackets = 0;
    int64_t m_RecvPackets = 0;
};
