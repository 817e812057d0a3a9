// The host base: owns one provider, forwards every network operation to it, and is itself the
// provider's listener and a thread whose body is Run.
#pragma once

#include <string>

#include "kvexport.h"
#include "kvnetlistener.h"
#include "kvnetoption.h"
#include "kvthread.h"

class CKvBuffer;
class CKvNetProvider;
class CKvPacket;

// Threading: Init..., Start..., Stop... and Release... belong to one controlling thread and must
// not be called from a listener callback or from Run. Sends, Disconnect, ConnectServer and the
// queries may be called from any thread while the host is started.
class KVNETLIB_API CKvHost : public CKvNetListener, public CKvThread {
public:
    CKvHost();
    virtual ~CKvHost();
    CKvHost(const CKvHost&) = delete;
    CKvHost& operator=(const CKvHost&) = delete;

    int Disconnect(int id, int reason);
    int SendPacket(int id, CKvPacket& packet, int reserved, int channel);
    int SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel);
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
    int AddNetListener(CKvNetListener* listener);
    int RemoveNetListener(CKvNetListener* listener);
    int SetEnableThread(int enable);

protected:
    int Run(int) override { return 0; }
    int InitHost(int type, bool retryAllocation);
    int ReleaseHost(bool asServer);

    CKvNetProvider* m_NetProvider;
    int m_NetType;
    int m_Start;
    int m_Init;
    volatile int m_Stop;  // polled by an overridden Run
    int m_EnableThread;
};
