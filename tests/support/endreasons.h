// Hosts that record each connection's end with the reason NetLibGetLastError gave inside
// OnDisconnect, and when it came; written on the provider's thread, read by the test.
#pragma once

#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include "kvnetlib/kvclient.h"
#include "kvnetlib/kverror.h"
#include "kvnetlib/kvserver.h"
#include "support/loopback.h"

namespace kvtest {

struct End {
    int id;
    KvError reason;
    long long atMs;  // NowMs() when OnDisconnect came
};

template <class Host>
class EndRecorder : public Host {
public:
    ~EndRecorder() override {
        if constexpr (std::is_base_of<CKvServer, Host>::value) {
            this->ReleaseServer();
        } else {
            this->ReleaseClient();
        }
    }
    void OnConnected(int id, int) override {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Connected.push_back(id);
        }
        if (m_OnConnected) {
            m_OnConnected(*this, id);
        }
    }
    void OnDisconnect(int id, int) override {
        const KvError reason = NetLibGetLastError();
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Ends.push_back({id, reason, NowMs()});
    }
    std::vector<End> Ends() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Ends;
    }
    std::vector<int> Connected() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Connected;
    }
    // The first end within `timeoutMs`; false when none came.
    bool WaitEnd(End& end, int timeoutMs) {
        if (!WaitUntil([&] { return !Ends().empty(); }, timeoutMs)) {
            return false;
        }
        end = Ends().front();
        return true;
    }

    // Runs on the provider's thread after the connection is recorded; set before the start.
    std::function<void(Host& host, int id)> m_OnConnected;

private:
    std::mutex m_Lock;
    std::vector<End> m_Ends;
    std::vector<int> m_Connected;
};

using EndClient = EndRecorder<CKvClient>;
using EndServer = EndRecorder<CKvServer>;

}  // namespace kvtest
