// Test helper: runs a program as a child process with its standard output and error read
// through pipes, as a user runs it from a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/loopback.h"

namespace kvtest {

struct ProcessOutput {
    int status = -1;  // exit status, or -1 when it was killed or never ran
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();  // kills the process if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_Pid > 0; }
    // Reads until standard output holds `text`; false after `timeoutMs` or at its end.
    bool WaitForOutput(const std::string& text, int timeoutMs = 10000);
    // Sends SIGTERM when `stop`, then reads until the process ends; one that is still running
    // after `timeoutMs` is killed and reported with status -1.
    ProcessOutput Finish(bool stop, int timeoutMs = 15000);
    const std::string& Out() const { return m_Output.out; }  // standard output read so far

private:
    bool ReadSome(int timeoutMs);

    pid_t m_Pid = -1;
    Fd m_Out;
    Fd m_Err;
    ProcessOutput m_Output;
};

// Runs `program` to its end (at most `timeoutMs`).
ProcessOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                         int timeoutMs = 15000);

// Runs a shell command with its output thrown away: its exit status, or -1 when it did not exit.
int RunShell(const std::string& command);
// Runs a shell command and returns what it printed on standard output.
std::string ShellOutput(const std::string& command);

}  // namespace kvtest
