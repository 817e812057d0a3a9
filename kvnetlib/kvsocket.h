// SPDX-License-Identifier: MIT
// Owner of one IPv4 TCP socket handle, with option setters, addresses and byte accounting.
#pragma once

#include <cstdint>
#include <string>

#include "kvexport.h"
#include "kvnetoption.h"
#include "kvtypes.h"

struct sockaddr;

// Threading: no lock; one thread uses an object at a time, except that one thread may block in
// Receive or Accept while another calls Send, CloseSocket or ShutdownSocket.
//
// Copying is deliberate: a copy holds the same handle, and the caller detaches one of the two
// before either is destroyed.
class KVNETLIB_API CKvSocket {
public:
    CKvSocket();
    explicit CKvSocket(SOCKET socket);
    CKvSocket(const CKvSocket& other);
    CKvSocket& operator=(const CKvSocket& other);
    virtual ~CKvSocket();  // closes a held socket

    int OpenSocket();
    int CloseSocket();
    int ShutdownSocket(int how);
    int IsSocketOpen() { return m_Socket != INVALID_SOCKET ? 1 : 0; }
    SOCKET AttchSocket(SOCKET socket);  // returns the handle held before, not closed
    SOCKET Detach();
    SOCKET GetSocket() { return m_Socket; }

    int Bind(int port);
    int Connect(const char* pcAddress, int port);
    int Listen(int backlog);
    int Accept();  // the new handle, or INVALID_SOCKET
    int Accept(CKvSocket* client);

    int SetSocketOpt(int level, int optname, const char* optval, int optlen);
    int GetSocketOpt(int level, int optname, char* optval, int* optlen);
    int SetDebug(int on);
    int GetDebug();
    int SetReuseAddr(int on);
    int GetReuseAddr();
    int SetKeepAlive(int on);
    int GetKeepAlive();
    int SetSendBufSize(int bytes);
    int GetSendBufSize();
    int SetReceiveBufSize(int bytes);
    int GetReceiveBufSize();
    int SetLingerSeconds(int seconds);
    int SetLingerOnOff(int on);
    int GetLingerSeconds();
    int GetLingerOnOff();
    int SetSocketBlock(int block);

    int Send(unsigned char* lpBuffer, int length);
    int Receive(unsigned char* lpBuffer, int length);

    int GetPeerName(std::string& ip, unsigned int* port);
    int GetSockName(std::string& ip, unsigned int* port);
    int GetPeerName(sockaddr* addr, int* addrlen);
    int GetSockName(sockaddr* addr, int* addrlen);
    int GetIPbyName(std::string& name, std::string& ip);

    void StartStat();
    void StopStat();
    void UpdateStat();
    int IsOnline();
    int IsBandWidthRecvFull(int& size);
    int IsBandWidthSendFull(int& size);

    // The records are reached through references: set limits, read counters.
    CKvNetStat& GetNetStat() { return m_NetStat; }
    CKvNetOption& GetNetOption() { return m_NetOption; }

protected:
    CKvNetStat m_NetStat;
    CKvNetOption m_NetOption;
    SOCKET m_Socket;
    CKvStatBase m_StatBase;
    uint32_t m_LastActiveTime;
    uint32_t m_LastStatTime;
};
