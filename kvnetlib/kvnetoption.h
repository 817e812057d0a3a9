// SPDX-License-Identifier: MIT
/// @file
/// @brief Per-connection limits and statistics: plain records copied field by field.
#pragma once

#include <cstdint>

#include "kvexport.h"

/// @brief The nine limits of one connection (TCP, CKvSocket), set with SetNetOption.
class KVNETLIB_API CKvNetOption {
public:
    /// The defaults: 256 KiB frames, 512 KiB of send queue, no other limit.
    CKvNetOption() { Reset(); }
    /// Does nothing.
    ~CKvNetOption() {}
    /// Field by field.
    CKvNetOption(const CKvNetOption&) = default;
    /// Field by field.
    CKvNetOption& operator=(const CKvNetOption&) = default;
    /// Restores the defaults.
    void Reset();

    int32_t m_MaxPacketSize;        ///< Largest frame sent or accepted, head included (262144).
    int32_t m_MaxSendBufferSize;    ///< Bytes that may wait in the send queue; 0 no limit (524288).
    int32_t m_Reserved2;            ///< Not interpreted (65536).
    int32_t m_MaxSendBufferPacket;  ///< Frames that may wait in the send queue; 0 no limit (0).
    int32_t m_Reserved4;            ///< Not interpreted (0).
    int32_t m_Reserved5;            ///< Not interpreted (0).
    int32_t m_RecvBandWidth;        ///< Receive bytes per second; 0 no limit (0).
    int32_t m_Reserved7;            ///< Not interpreted (0).
    /// Inactivity time-out in ms: TCP closes a connection idle this long and reports
    /// OnDisconnect; 0 never (0).
    int32_t m_OfflineTimeOut;
};

/// @brief The sixteen counters and rates of one connection, read with GetNetStat.
class KVNETLIB_API CKvNetStat {
public:
    /// All zero.
    CKvNetStat()
        : m_SendBufferSize(0), m_RecvBufferSize(0), m_SendBufferPacket(0), m_RecvBufferPacket(0) {
        Reset();
    }
    /// Does nothing.
    ~CKvNetStat() {}
    /// Field by field.
    CKvNetStat(const CKvNetStat&) = default;
    /// Field by field.
    CKvNetStat& operator=(const CKvNetStat&) = default;
    /// Clears fields 4 to 15; the queue levels stay.
    void Reset();

    int64_t m_SendBufferSize;    ///< Bytes waiting in the send queue.
    int64_t m_RecvBufferSize;    ///< Bytes waiting in the receive queue (set to 0 when cleared).
    int64_t m_SendBufferPacket;  ///< Frames waiting in the send queue.
    int64_t m_RecvBufferPacket;  ///< Never set by the library.
    int64_t m_SendBytes;         ///< Bytes sent.
    int64_t m_RecvBytes;         ///< Bytes received.
    int64_t m_SendSpeed;         ///< Bytes sent per second.
    int64_t m_RecvSpeed;         ///< Bytes received per second.
    int64_t m_Reserved8;         ///< Never set by the library.
    int64_t m_Reserved9;         ///< Never set by the library.
    int64_t m_SendPackets;       ///< Frames sent completely.
    int64_t m_RecvPackets;       ///< Frames received.
    int64_t m_SendPacketSpeed;   ///< Frames sent per second.
    int64_t m_RecvPacketSpeed;   ///< Frames received per second.
    int64_t m_Reserved14;        ///< Never set by the library.
    int64_t m_Reserved15;        ///< Never set by the library.
};

/// @brief Link quality of one connection, filled in by CKvHost::GetNetQuality: round trip,
/// recent loss and retransmissions. A plain record, copied field by field.
class KVNETLIB_API CKvNetQuality {
public:
    /// All fields 0.
    CKvNetQuality() { Reset(); }
    /// Sets every field to 0.
    void Reset() {
        m_RoundTripUs = 0;
        m_RoundTripVarUs = 0;
        m_LossPer65536 = 0;
        m_Retransmits = 0;
    }

    int64_t m_RoundTripUs;     ///< Smoothed round-trip time, microseconds.
    int64_t m_RoundTripVarUs;  ///< Variation of the round-trip time, microseconds.
    int64_t m_LossPer65536;    ///< Recent loss of sent packets, 0 (none) to 65536 (all).
    int64_t m_Retransmits;     ///< Packets or segments sent again since the connection began.
};

/// @brief The measuring state an owner of a CKvNetStat keeps beside it: the totals at the start
/// of the current rate interval.
struct CKvStatBase {
    int64_t m_SendBytes = 0;    ///< Bytes sent when the interval began.
    int64_t m_RecvBytes = 0;    ///< Bytes received when the interval began.
    int64_t m_SendPackets = 0;  ///< Frames sent when the interval began.
    int64_t m_RecvPackets = 0;  ///< Frames received when the interval began.
};
