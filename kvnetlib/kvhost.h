// SPDX-License-Identifier: MIT
// The host base: owns one provider, forwards every network operation to it, and is itself the
// provider's listener and a thread whose body is Run.
#pragma once

#include <atomic>
#include <string>

#include "kvexport.h"
#include "kvnetlistener.h"
#include "kvnetoption.h"
#include "kvthread.h"

class CKvBuffer;
class CKvNetProvider;
class CKvPacket;

// Transport types of InitClient and InitServer.
constexpr int NET_TYPE_RUDP = 0;
constexpr int NET_TYPE_TCP = 1;

// Threading: Init..., Start..., Stop... and Release... belong to one controlling thread and must
// not be called from a listener callback or from Run. Sends, Disconnect, ConnectServer and the
// queries may be called from any thread while the host is started.
//
// Every forwarding call returns exactly what the provider returns; without a provider it returns
// 0, or -1 for the three sends.
class KVNETLIB_API CKvHost : public CKvNetListener, public CKvThread {
public:
    CKvHost();
    virtual ~CKvHost();  // never touches the provider: the derived destructors release it
    CKvHost(const CKvHost&) = delete;
    CKvHost& operator=(const CKvHost&) = delete;

    int Disconnect(int id, int reason);
    // Finishes the packet and sends a copy of its frame (or a view of its memory when it has no
    // buffer); the packet itself is never handed over.
    int SendPacket(int id, CKvPacket& packet, int reserved, int channel);
    // On 0 the provider owns the caller's reference; on -1 the caller still does.
    int SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel);
    // Sends the caller's bytes (one whole frame) without copying them first.
    int Send(int id, unsigned char* data, int length, int reserved, int channel);
    int GetPeerIp(int id, std::string& ip, unsigned int& port);
    int GetLocalIp(int id, std::string& ip, unsigned int& port);
    int SetNetOption(CKvNetOption& option);
    int SetNetOption(int id, CKvNetOption& option);
    int GetNetOption(CKvNetOption& option);
    int GetNetOption(int id, CKvNetOption& option);
    int GetNetStat(CKvNetStat& stat);
    int GetNetStat(int id, CKvNetStat& stat);
    int GetBufferRate(int id, int which, int& value);

    int GetStart() { return m_Start; }
    // One listener at a time; without a provider both calls do nothing. Both return 1.
    int AddNetListener(CKvNetListener* listener);
    int RemoveNetListener(CKvNetListener* listener);
    // Takes effect at the next Start... and Stop....
    int SetEnableThread(int enable);

protected:
    // The host's own thread; an override that loops polls m_Stop.
    int Run(int) override { return 0; }

    // Makes the provider of a transport type; null when memory ran out. Only called for
    // NET_TYPE_RUDP and NET_TYPE_TCP. A test double overrides it to inject a provider.
    virtual CKvNetProvider* CreateProvider(int type);

    // Init... steps shared by both hosts: a failed provider allocation is tried again up to
    // `allocationTries` times in all, `pauseMs` apart.
    int InitHost(int type, int allocationTries, unsigned pauseMs);
    // Destroys the provider; the host must be stopped first.
    void DestroyProvider();
    // m_Stop = 0 and start Run(0) on the host's thread; 0 when the thread cannot be started.
    int StartHostThread();
    // m_Stop = 1 and wait for the host's thread, if one was started.
    void StopHostThread();
    bool HasHostThread() const { return GetHandle() != INVALID_HANDLE_VALUE; }

    CKvNetProvider* m_NetProvider;
    int m_NetType;
    int m_Start;
    int m_Init;
    std::atomic<int> m_Stop;  // written by the controlling thread, polled by Run
    int m_EnableThread;
};
