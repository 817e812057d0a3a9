// SPDX-License-Identifier: MIT
// Internal header: the transport interface every provider implements.
#pragma once

#include <atomic>
#include <string>

#include "kvhost.h"
#include "kvnetlistener.h"
#include "kvnetoption.h"

class CKvBuffer;

class CKvNetProvider {
public:
    CKvNetProvider() : m_Listener(nullptr) {}
    virtual ~CKvNetProvider() {}
    CKvNetProvider(const CKvNetProvider&) = delete;
    CKvNetProvider& operator=(const CKvNetProvider&) = delete;

    virtual int Start(int port) = 0;
    virtual int Stop() = 0;
    virtual int Connect(const char* host, int port, int& id, int block) = 0;
    virtual int Disconnect(int id, int reason) = 0;
    // 0: the provider took the caller's reference; -1: refused, the caller keeps it.
    virtual int SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel) = 0;
    virtual int GetPeerIp(int id, std::string& ip, unsigned int& port);
    virtual int GetLocalIp(int id, std::string& ip, unsigned int& port);
    virtual int SetNetOption(int id, CKvNetOption& option);
    virtual int SetNetOption(CKvNetOption& option);
    virtual int GetNetOption(int id, CKvNetOption& option);
    virtual int GetNetOption(CKvNetOption& option);
    virtual int GetNetStat(int id, CKvNetStat& stat);
    virtual int GetNetStat(CKvNetStat& stat);
    virtual int GetBufferRate(int id, int which, int& value);
    // Any thread: true on a thread of this provider that makes callbacks. Stop refuses there,
    // since it waits for that very thread.
    virtual bool IsCallbackThread() const { return false; }

    // Additions after the first design's slots; the defaults refuse (0).
    // Listens on one dotted IPv4 address; port 0 lets the system choose. 1 started.
    virtual int StartAt(const char* ip, int port);
    virtual int GetListenPort();  // the bound port while listening, else 0
    // Before Start only: 1 accepted, 0 out of the provider's range or already started.
    virtual int SetMaxConnections(int count);
    virtual int GetNetQuality(int id, CKvNetQuality& quality);  // 1 filled in, 0 no connection
    // Delivers what was accepted for `id`, then closes; raises nothing locally. 1 arranged.
    virtual int DisconnectLater(int id);

    // The limit of the connects started from now on, in milliseconds (0: none). Any thread.
    void SetConnectTimeout(int ms) { m_ConnectTimeoutMs.store(ms); }
    int ConnectTimeout() const { return m_ConnectTimeoutMs.load(); }

    // The listener is read once per event without a lock; replacing it is atomic.
    void SetListener(CKvNetListener* listener) { m_Listener.store(listener); }
    CKvNetListener* GetListener() const { return m_Listener.load(); }

    void NotifyRecvice(int id, unsigned char* data, int length, int flag);
    void NotifySend(int id);
    void NotifyConnected(int id, int flag);
    void NotifyDisconnect(int id, int flag);

protected:
    std::atomic<CKvNetListener*> m_Listener;
    std::atomic<int> m_ConnectTimeoutMs{CONNECT_TIMEOUT_DEFAULT_MS};
};
