/*
 * Runs a real danted as a child process for as long as one object lives. The constructor makes a
 * private folder and tries Start up to three times, with Stop after each failed try; the
 * destructor calls Stop before it removes the files. Start writes the configuration, forks, and
 * polls until the port answers or the child ends. m_Pid ties the steps together: outside the
 * forked child it is positive only while there is a process to signal and reap.
 */
#include "support/dante.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/loopback.h"

namespace kvtest {

namespace {

// Keeps at most the last 600 bytes, so an error message shows how a long log ended. A file that
// cannot be opened gives empty text.
std::string ReadTail(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::string all = text.str();
    return all.size() > 600 ? all.substr(all.size() - 600) : all;
}

}  // namespace

DanteServer::DanteServer() {
    if (access(BINARY, X_OK) != 0) {
        m_Error = std::string(BINARY) +
                  " is missing: install the Debian package dante-server (./run test does)";
        return;
    }
    char dir[] = "/tmp/kvnet-dante-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        m_Error = "cannot make a temporary folder";
        return;
    }
    m_Dir = dir;
    // The port is chosen free and then taken by the child, so another process may get
    // there first: a few attempts make that harmless.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Ok() needs an empty message, so the text of a failed attempt must not outlive a later
        // success.
        m_Error.clear();
        if (Start())
            return;
        Stop();
    }
}

DanteServer::~DanteServer() {
    Stop();
    if (!m_Dir.empty()) {
        std::remove((m_Dir + "/danted.conf").c_str());
        std::remove((m_Dir + "/danted.log").c_str());
        std::remove((m_Dir + "/danted.pid").c_str());
        rmdir(m_Dir.c_str());
    }
}

bool DanteServer::Start() {
    m_Port = FreePort();
    const std::string conf = m_Dir + "/danted.conf";
    const std::string log = m_Dir + "/danted.log";
    const std::string pid = m_Dir + "/danted.pid";
    {
        // The block ends before the fork, so the stream is flushed and closed by the time danted
        // reads the file.
        std::ofstream out(conf);
        out << "logoutput: stderr\n"
            << "internal: 127.0.0.1 port = " << m_Port << "\n"
            << "external: 127.0.0.1\n"
            << "socksmethod: none\n"
            << "clientmethod: none\n"
            << "user.privileged: root\n"
            << "user.unprivileged: nobody\n"
            << "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
            << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
        if (!out) {
            m_Error = "cannot write " + conf;
            return false;
        }
    }
    m_Pid = fork();
    if (m_Pid < 0) {
        m_Error = "fork failed";
        return false;
    }
    if (m_Pid == 0) {
        setpgid(0, 0);  // its helpers share the group, so one signal ends them all
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(BINARY, BINARY, "-f", conf.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
        // child copied from the test process.
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first.
    setpgid(m_Pid, m_Pid);
    bool exited = false;
    const bool up = WaitUntil(
        [&] {
            int status;
            // An early exit ends the wait at once instead of after 10 seconds. This call also
            // reaps the child, so m_Pid is set to -1 below and Stop cannot signal a number that
            // may be in use again.
            if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
                exited = true;
                return true;
            }
            return ConnectTo("127.0.0.1", m_Port).Valid();
        },
        10000);
    if (exited) {
        m_Pid = -1;
        m_Error = "danted exited at start: " + ReadTail(log);
        return false;
    }
    if (!up) {
        m_Error = "danted did not open port " + std::to_string(m_Port) + ": " + ReadTail(log);
        return false;
    }
    return true;
}

void DanteServer::Stop() {
    if (m_Pid <= 0)
        return;
    kill(-m_Pid, SIGTERM);
    int status;
    const bool ended = WaitUntil([&] { return waitpid(m_Pid, &status, WNOHANG) == m_Pid; }, 5000);
    if (!ended) {
        // SIGKILL cannot be caught, so the blocking waitpid after it returns.
        kill(-m_Pid, SIGKILL);
        waitpid(m_Pid, &status, 0);
    }
    m_Pid = -1;
}

}  // namespace kvtest
