// The client host. Its start order is provider first, then the host's thread; a client does not
// learn whether its provider started (a failure shows in the provider's later operations).
#include "kvclient.h"

#include "kvfail.h"
#include "kvnetprovider.h"

CKvClient::CKvClient() {}

CKvClient::~CKvClient() {
    ReleaseClient();
}

int CKvClient::InitClient(int type) {
    return InitHost(type, CLIENT_ALLOC_TRIES, CLIENT_ALLOC_PAUSE_MS);
}

int CKvClient::ReleaseClient() {
    if (!m_Init || RefuseStopFromCallback()) {
        return 0;
    }
    StopClient();
    DestroyProvider();
    return 1;
}

int CKvClient::StartClient() {
    if (m_Start) {
        return 1;
    }
    if (m_NetProvider == nullptr) {
        return KvFail(KvError::NotStarted, 0);
    }
    m_NetProvider->Start(0);
    if (m_EnableThread && !StartHostThread()) {
        return 0;
    }
    m_Start = 1;
    return 1;
}

int CKvClient::StopClient() {
    if (!m_Start) {
        return 1;
    }
    if (RefuseStopFromCallback()) {
        return 0;
    }
    StopHostThread();
    if (m_NetProvider != nullptr) {
        m_NetProvider->Stop();
    }
    m_Start = 0;
    return 1;
}

int CKvClient::ConnectServer(const char* host, int port, int& id, int block) {
    if (m_NetProvider == nullptr) {
        return KvFail(KvError::NotStarted, 0);
    }
    return m_NetProvider->Connect(host, port, id, block);
}

int CKvClient::ConnectServer(char* host, int port, int& id, int block) {
    return ConnectServer(static_cast<const char*>(host), port, id, block);
}
