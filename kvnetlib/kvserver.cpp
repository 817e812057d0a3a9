// The server host. Its start order is the reverse of the client's (host's thread first, then the
// provider), and a provider that fails to start is undone: the thread is stopped again.
#include "kvserver.h"

#include "kvfail.h"
#include "kvnetprovider.h"

CKvServer::CKvServer() {}

CKvServer::~CKvServer() {
    ReleaseServer();
}

int CKvServer::InitServer(int type) {
    return InitHost(type, 1, 0);
}

int CKvServer::ReleaseServer() {
    if (!m_Init || RefuseStopFromCallback()) {
        return 0;
    }
    StopServer();
    DestroyProvider();
    return 1;
}

int CKvServer::StartServer(unsigned int port) {
    return StartWith([this, port] { return m_NetProvider->Start(static_cast<int>(port)); });
}

int CKvServer::StartServerAt(const char* ip, int port) {
    return StartWith([this, ip, port] { return m_NetProvider->StartAt(ip, port); });
}

int CKvServer::GetListenPort() {
    return m_Start && m_NetProvider != nullptr ? m_NetProvider->GetListenPort() : 0;
}

int CKvServer::StartWith(const std::function<int()>& startProvider) {
    if (m_Start) {
        return 1;
    }
    if (m_NetProvider == nullptr) {
        return KvFail(KvError::NotStarted, 0);
    }
    if (m_EnableThread && !StartHostThread()) {
        return 0;
    }
    if (startProvider() == 0) {
        if (m_EnableThread) {
            StopHostThread();
        }
        return 0;
    }
    m_Start = 1;
    return 1;
}

int CKvServer::StopServer() {
    if (!m_Start) {
        return 1;
    }
    if (RefuseStopFromCallback()) {
        return 0;
    }
    // A thread started before SetEnableThread(0) is still stopped and waited for.
    if (m_EnableThread || HasHostThread()) {
        StopHostThread();
    }
    m_Start = 0;
    if (m_NetProvider != nullptr) {
        return m_NetProvider->Stop();
    }
    return 1;
}
