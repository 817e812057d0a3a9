// Library start-up. Linux has no socket subsystem to start, so NetLibInit cannot fail; the flag
// is kept so that the results match what applications expect.
#include "netlib.h"

#include <atomic>
#include <mutex>

#include "kvlog.h"
#include "kvsocketex.h"
#include "platform/platform.h"

namespace {

constexpr int PORT_MAX = 65535;

// The application's choices; empty path or port 0: not chosen.
std::mutex s_ConfigLock;
std::string s_ConfigFile;
std::atomic<int> s_LookupPort{0};

}  // namespace

int g_NetLibInit = 0;

int NetLibInit() {
    if (g_NetLibInit) {
        return 1;
    }
    g_NetLibInit = 1;
    return 1;
}

void NetLibUninit() {
    g_NetLibInit = 0;
}

long NetLibGetVer() {
    return 1;
}

void NetLibSetConfigFile(const char* path) {
    std::lock_guard<std::mutex> guard(s_ConfigLock);
    s_ConfigFile = path != nullptr ? path : "";
}

std::string NetLibGetConfigFile() {
    {
        std::lock_guard<std::mutex> guard(s_ConfigLock);
        if (!s_ConfigFile.empty()) {
            return s_ConfigFile;
        }
    }
    const std::string named = kvplat::EnvironmentValue("KVNETLIB_CONFIG");
    return !named.empty() ? named : GetModulePath() + "/Zevero.ini";
}

int NetLibSetLookupPort(int port) {
    if (port < 0 || port > PORT_MAX) {
        return 0;
    }
    s_LookupPort.store(port);
    return 1;
}

int NetLibGetLookupPort() {
    const int chosen = s_LookupPort.load();
    if (chosen != 0) {
        return chosen;
    }
    const int port =
        kvplat::IniReadInt(NetLibGetConfigFile(), "dnsserver", "port", DNS_SERVER_PORT);
    return port >= 1 && port <= PORT_MAX ? port : 0;
}
