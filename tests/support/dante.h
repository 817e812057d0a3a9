// A real SOCKS server for tests: Debian's danted on a free loopback port, started as a child
// process with a minimal configuration (no authentication, loopback to loopback only).
#pragma once

#include <sys/types.h>
#include <string>

namespace kvtest {

class DanteServer {
public:
    static constexpr const char* BINARY = "/usr/sbin/danted";

    DanteServer();   // starts it and waits until it accepts connections
    ~DanteServer();  // ends it (its whole process group) and removes its files
    DanteServer(const DanteServer&) = delete;
    DanteServer& operator=(const DanteServer&) = delete;

    bool Ok() const { return m_Pid > 0 && m_Error.empty(); }
    const std::string& Error() const { return m_Error; }  // why it is not running
    int Port() const { return m_Port; }

private:
    bool Start();
    void Stop();

    std::string m_Dir;
    std::string m_Error;
    pid_t m_Pid = -1;
    int m_Port = 0;
};

}  // namespace kvtest
