// Child processes of the runner: pinned to one processor, standard output read line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

// Children alive right now, so that a runner stopped by a signal takes them along.
inline std::vector<pid_t>& LiveChildren() {
    static std::vector<pid_t> pids;
    return pids;
}

inline void KillLiveChildrenAndExit(int signal) {
    for (pid_t pid : LiveChildren())
        kill(pid, SIGKILL);
    _exit(128 + signal);
}

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Kill(); }

    // Starts `argv` on processor `cpu` (-1: anywhere) through taskset, with standard output and
    // standard error on one pipe and standard input on another.
    bool Start(const std::vector<std::string>& argv, int cpu) {
        return Start(argv, cpu >= 0 ? std::to_string(cpu) : std::string());
    }

    // The same on a list of processors in taskset's form ("2,3,4" or "2-5"; empty: anywhere).
    bool Start(const std::vector<std::string>& argv, const std::string& cpus) {
        std::vector<std::string> full;
        if (!cpus.empty() && access("/usr/bin/taskset", X_OK) == 0) {
            full = {"/usr/bin/taskset", "-c", cpus};
        }
        full.insert(full.end(), argv.begin(), argv.end());
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return false;
        }
        m_Pid = fork();
        if (m_Pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> args;
            for (auto& a : full)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        m_Out = out[0];
        m_In = in[1];
        if (m_Pid > 0)
            LiveChildren().push_back(m_Pid);
        return m_Pid > 0;
    }

    pid_t Pid() const { return m_Pid; }

    // The next line without its newline; false on end of output or when `timeoutSec` passes.
    bool ReadLine(std::string& line, double timeoutSec) {
        for (;;) {
            size_t nl = m_Pending.find('\n');
            if (nl != std::string::npos) {
                line = m_Pending.substr(0, nl);
                m_Pending.erase(0, nl + 1);
                return true;
            }
            if (m_Out < 0)
                return false;
            pollfd p{m_Out, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(timeoutSec * 1000));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(m_Out, buf, sizeof buf);
            if (n <= 0) {
                close(m_Out);
                m_Out = -1;
                if (!m_Pending.empty()) {
                    line.swap(m_Pending);
                    m_Pending.clear();
                    return true;
                }
                return false;
            }
            m_Pending.append(buf, static_cast<size_t>(n));
        }
    }

    void WriteLine(const std::string& line) {
        std::string l = line + "\n";
        if (m_In >= 0 && write(m_In, l.data(), l.size()) < 0) {
        }
    }

    // Reads and keeps the last lines of output until the process ends; for servers, whose
    // output must never fill the pipe.
    void DrainInto(std::vector<std::string>& tail) {
        std::string line;
        while (ReadLine(line, 3600)) {
            tail.push_back(line);
            if (tail.size() > 20)
                tail.erase(tail.begin());
        }
    }

    // The process has closed its output and every line of it has been read.
    bool OutputEnded() const { return m_Out < 0 && m_Pending.empty(); }

    // Waits up to `timeoutSec` for the process to end by itself.
    bool Wait(double timeoutSec) {
        if (m_Pid <= 0)
            return true;
        for (int waited = 0; waited < timeoutSec * 1000; waited += 10) {
            int status;
            if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
                Forget();
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    void Kill() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            int status;
            waitpid(m_Pid, &status, 0);
            Forget();
        }
        if (m_In >= 0)
            close(m_In);
        m_In = -1;
    }

    // The read end, closed once the output is drained; for the drain thread's owner.
    void CloseOutput() {
        if (m_Out >= 0)
            close(m_Out);
        m_Out = -1;
    }

private:
    void Forget() {
        auto& live = LiveChildren();
        live.erase(std::remove(live.begin(), live.end(), m_Pid), live.end());
        m_Pid = -1;
    }

    pid_t m_Pid = -1;
    int m_Out = -1;
    int m_In = -1;
    std::string m_Pending;
};

}  // namespace bench
