#include "kvsocketex.h"

#include <cstring>
#include <string>

#include "kvassert.h"
#include "kvbuffer.h"
#include "kvfail.h"
#include "kvlog.h"
#include "kvlookup.h"
#include "kvpacket.h"
#include "netlib.h"
#include "platform/platform.h"

namespace {

const char* const DNS_MARKER = "dns:";

int ReadLengthWord(const char* frame) {
    int32_t length;
    std::memcpy(&length, frame, sizeof(length));
    return length;
}

}  // namespace

int KvEncodeLookupRequest(const std::string& address, CKvPacket& packet) {
    if (!packet.SetType(DNS_QUERY_TYPE, true))
        return 0;
    const int before = packet.GetWriteOffset();
    packet.Write(address);
    const int expected = 4 + static_cast<int>(std::strlen(address.c_str())) + 1;
    return packet.GetWriteOffset() - before == expected ? 1 : 0;
}

int KvDecodeLookupReply(const char* frame, int length, std::string& address) {
    if (frame == nullptr || length < PACKET_HEAD_SIZE)
        return 0;
    CKvPacket reply(reinterpret_cast<unsigned char*>(const_cast<char*>(frame)), length);
    if (reply.GetType() != DNS_REPLY_TYPE)
        return 0;
    reply.BeginRead();
    int status = 0;
    if (!reply.Read(status) || status < 0)
        return 0;
    std::string text;
    if (reply.Read(text))
        address = text;
    return 1;
}

namespace {

// What is left until `deadline` (a TickCount value), 0 once it has passed.
int MillisecondsUntil(uint32_t deadline) {
    const int32_t left = static_cast<int32_t>(deadline - kvplat::TickCount());
    return left > 0 ? left : 0;
}

// Exactly `length` bytes before `deadline`; false on a close, an error or the deadline. Each
// read waits only for what is left, so a server that trickles cannot stretch the exchange.
bool RecvBefore(SOCKET s, char* data, int length, uint32_t deadline) {
    int got = 0;
    while (got < length) {
        const int left = MillisecondsUntil(deadline);
        if (left == 0 || kvplat::SocketWaitReadable(s, left) != 1)
            return false;
        const int n = kvplat::SocketRecv(s, data + got, length - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

// The lookup's reply into `packet`, bounded as RecvPacket is by the packet's capacity.
bool RecvReplyBefore(SOCKET s, CKvPacket& packet, uint32_t deadline) {
    int32_t length = 0;
    if (!RecvBefore(s, reinterpret_cast<char*>(&length), sizeof(length), deadline))
        return false;
    CKvBuffer* buffer = packet.GetBuffer();
    if (buffer == nullptr || buffer->GetData() == nullptr || length <= 0 ||
        length > buffer->GetMaxLength())
        return false;
    char* data = buffer->GetData();
    std::memcpy(data, &length, sizeof(length));
    if (!RecvBefore(s, data + sizeof(length), length - static_cast<int>(sizeof(length)), deadline))
        return false;
    packet.BeginRead();
    return true;
}

}  // namespace

int KvReceiveLookupReply(SOCKET s, uint32_t deadline, std::string& address) {
    CKvPacket retmsg;
    if (!RecvReplyBefore(s, retmsg, deadline))
        return 0;
    const char* frame = retmsg.GetData();
    return KvDecodeLookupReply(frame, ReadLengthWord(frame), address);
}

namespace {

// Asks the server named in the configuration file for the address to use instead of `address`.
bool LookUpAddress(std::string& address) {
    std::string file = NetLibGetConfigFile();
    std::string dnsip = kvplat::IniReadString(file, "dnsserver", "ip", "");
    // The server's own address is read from the same key, so a marker there would send every
    // lookup into another lookup without end. Without a server no name can be found.
    if (dnsip.empty() || dnsip.find(DNS_MARKER) != std::string::npos)
        return KvFail(KvError::NameNotFound, 0) != 0;

    const int dnsPort = NetLibGetLookupPort();
    if (dnsPort == 0) {
        NetLibLog("dnsserver port in %s is not a port", file.c_str());
        return false;
    }
    CKvSocketEx dnsSocket;
    dnsSocket.OpenSocket();
    if (!dnsSocket.Connect(dnsip.c_str(), dnsPort, DNS_CONNECT_TIMEOUT))
        return false;  // the reason of the lookup server's connect

    // The whole exchange has SOCKET_IO_TIMEOUT, not each read of it.
    const uint32_t deadline = kvplat::TickCount() + static_cast<uint32_t>(SOCKET_IO_TIMEOUT);
    CKvPacket msg;
    if (!KvEncodeLookupRequest(address, msg) || !dnsSocket.SendPacket(msg))
        return KvFail(KvError::NameNotFound, 0) != 0;

    if (KvReceiveLookupReply(dnsSocket.GetSocket(), deadline, address) != 1)
        return KvFail(KvError::NameNotFound, 0) != 0;
    return true;
}

}  // namespace

namespace {

// One address within `waitMs`. An open socket of the other family (OpenSocket gives IPv4) is
// replaced by one of the address's family; a failed attempt closes the socket.
bool ConnectOne(CKvSocket& socket, const kvplat::Address& address, int waitMs, KvError& reason) {
    if (socket.IsSocketOpen() && kvplat::SocketIsV6(socket.GetSocket()) != address.v6)
        socket.CloseSocket();
    if (!socket.IsSocketOpen()) {
        socket.AttchSocket(kvplat::SocketOpenFor(address));
        if (!socket.IsSocketOpen()) {
            reason = KvErrorFromSystem(kvplat::LastError());
            return false;
        }
    }
    const SOCKET s = socket.GetSocket();
    socket.SetSocketBlock(0);
    if (kvplat::SocketConnect(s, address) != 0 && kvplat::LastError() != kvplat::ERR_INPROGRESS) {
        reason = KvErrorFromSystem(kvplat::LastError());
        socket.CloseSocket();
        return false;
    }
    const int ready = kvplat::SocketWaitWritable(s, waitMs);
    if (ready != 1) {
        reason = ready == 0 ? KvError::TimedOut : KvErrorFromSystem(kvplat::LastError());
        socket.CloseSocket();
        return false;
    }
    // Linux reports a refused connect as writable too; the outcome is in SO_ERROR.
    const int pending = kvplat::SocketPendingError(s);
    if (pending != 0) {
        if (pending > 0)
            kvplat::SetLastError(pending);
        reason = pending > 0 ? KvErrorFromSystem(pending) : KvError::System;
        socket.CloseSocket();
        return false;
    }
    return true;
}

}  // namespace

int CKvSocketEx::Connect(const char* pcAddress, int port, int timeoutSec) {
    KV_ASSERT(pcAddress != nullptr, "pcAddress");
    if (pcAddress == nullptr)
        return 0;
    std::string serverIp = pcAddress;
    if (serverIp.find(DNS_MARKER) != std::string::npos && !LookUpAddress(serverIp))
        return 0;

    // Opened first, as before, so that a name that resolves to nothing leaves it open.
    if (m_Socket == INVALID_SOCKET && !OpenSocket())
        return KvFail(KvErrorFromSystem(kvplat::LastError()), 0);
    kvplat::Address addresses[kvplat::RESOLVE_MAX];
    const int count = kvplat::ResolveAll(serverIp.c_str(), addresses, kvplat::RESOLVE_MAX);
    if (count == 0)
        return KvFail(KvResolveFailure(), 0);
    const int waitMs = KvSecondsToMs(timeoutSec);
    if (waitMs < 0) {
        CloseSocket();
        return KvFail(KvError::OutOfRange, 0);
    }
    // The addresses are tried in order, all within the one wait.
    const uint32_t start = kvplat::TickCount();
    KvError reason = KvError::TimedOut;  // kept when the time ran out between attempts
    bool connected = false;
    for (int i = 0; i < count && !connected; ++i) {
        const uint32_t spent = kvplat::TickCount() - start;
        if (i > 0 && spent >= static_cast<uint32_t>(waitMs))
            break;
        addresses[i].port = static_cast<uint16_t>(port);
        const int left =
            spent >= static_cast<uint32_t>(waitMs) ? 0 : waitMs - static_cast<int>(spent);
        connected = ConnectOne(*this, addresses[i], left, reason);
    }
    if (!connected) {
        CloseSocket();
        return KvFail(reason, 0);
    }
    kvplat::SocketSetTimeouts(m_Socket, SOCKET_IO_TIMEOUT, SOCKET_IO_TIMEOUT);
    SetSocketBlock(1);
    return 1;
}

int CKvSocketEx::SendBuffer(char* data, int length) {
    int sent = 0;
    while (sent != length) {
        int n = Send(reinterpret_cast<unsigned char*>(data + sent), length - sent);
        if (n == 0)
            return 0;
        if (n < 0) {
            NetLibLogSocketError("CKvSocketEx::SendBuffer fail");
            return 0;
        }
        sent += n;
    }
    return 1;
}

int CKvSocketEx::RecvBuffer(char* data, int length) {
    int got = 0;
    while (got < length) {
        int n = Receive(reinterpret_cast<unsigned char*>(data + got), length - got);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (kvplat::LastError() == kvplat::ERR_INPROGRESS) {
                kvplat::SleepMs(1);
                continue;
            }
            NetLibLogSocketError("CKvSocketEx::RecvBuffer fail");
            return 0;
        }
        got += n;
    }
    return 1;
}

int CKvSocketEx::SendBuffer(CKvBuffer* buffer) {
    int r = SendBuffer(buffer->GetData(), buffer->GetLength());
    if (r == 1)
        m_NetStat.m_SendPackets += 1;
    return r;
}

// The length word is checked before anything is allocated: a frame outside 1..MAX_FRAME_SIZE
// leaves the stream out of step, and the caller is to close the socket.
CKvBuffer* CKvSocketEx::RecvBuffer() {
    int32_t headbuf = 0;
    if (!RecvBuffer(reinterpret_cast<char*>(&headbuf), sizeof(headbuf)))
        return nullptr;
    if (headbuf <= 0 || headbuf > MAX_FRAME_SIZE)
        return nullptr;
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(headbuf);
    if (buffer == nullptr)
        return nullptr;
    char* data = buffer->GetData();
    if (data == nullptr) {
        buffer->Release();
        return nullptr;
    }
    std::memcpy(data, &headbuf, sizeof(headbuf));
    if (!RecvBuffer(data + sizeof(headbuf), headbuf - static_cast<int>(sizeof(headbuf)))) {
        buffer->Release();
        return nullptr;
    }
    m_NetStat.m_RecvPackets += 1;
    return buffer;
}

int CKvSocketEx::SendPacket(CKvPacket& packet) {
    if (packet.WriteFailed()) {
        // A value was dropped: the frame would reach the peer cut short or out of step.
        NetLibLog("send packet refused: a write into it failed, type %d", packet.GetType());
        return 0;
    }
    packet.EndWrite();
    if (packet.GetBuffer() != nullptr)
        return SendBuffer(packet.GetBuffer());
    CKvBuffer* wrapper = CKvBuffer::CreateBuffer(packet.GetData(), packet.GetLength(), 0);
    if (wrapper == nullptr)
        return 0;
    int r = SendBuffer(wrapper);
    wrapper->Release();
    return r;
}

// The packet's own buffer is the limit: no frame larger than its capacity is taken, and none
// at all by a buffer too small for the length word that is copied into it.
int CKvSocketEx::RecvPacket(CKvPacket& packet) {
    int32_t headbuf = 0;
    if (!RecvBuffer(reinterpret_cast<char*>(&headbuf), sizeof(headbuf)))
        return 0;
    CKvBuffer* buffer = packet.GetBuffer();
    if (buffer == nullptr || buffer->GetData() == nullptr ||
        buffer->GetMaxLength() < static_cast<int>(sizeof(headbuf)))
        return 0;
    if (headbuf <= 0 || headbuf > buffer->GetMaxLength())
        return 0;
    char* data = buffer->GetData();
    std::memcpy(data, &headbuf, sizeof(headbuf));
    if (!RecvBuffer(data + sizeof(headbuf), headbuf - static_cast<int>(sizeof(headbuf))))
        return 0;
    packet.BeginRead();
    return 1;
}
