/*
 * Runs a child process with its standard output and error captured through two pipes. The
 * constructor spawns it, ReadSome moves what the pipes hold into m_Output, and WaitForOutput and
 * Finish call ReadSome in a loop against a deadline. Finish also reaps the child and clears m_Pid,
 * which tells the destructor whether there is still a process to kill. The shell helpers stand
 * apart and go through the C library.
 */
#include "support/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace kvtest {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) {
        return;
    }
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // By reference, since the pointers must lead into argv's own strings; argv is complete by now,
    // so nothing moves them before the spawn.
    for (std::string& arg : argv) {
        pointers.push_back(&arg[0]);
    }
    pointers.push_back(nullptr);
    if (posix_spawn(&m_Pid, program.c_str(), &actions, nullptr, pointers.data(), environ) != 0) {
        m_Pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or its reads would not see end of stream after the
    // child exits. After a failed spawn this leaves no writer, so Finish returns at once with
    // status -1 and empty output.
    close(outPipe[1]);
    close(errPipe[1]);
    m_Out = Fd(outPipe[0]);
    m_Err = Fd(errPipe[0]);
}

ChildProcess::~ChildProcess() {
    if (m_Pid > 0) {
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
    const long long end = NowMs() + timeoutMs;
    // Searches all the output so far on each turn, so a text split between two reads is still
    // found.
    while (m_Output.out.find(text) == std::string::npos) {
        const long long left = end - NowMs();
        if (left <= 0 || !ReadSome(static_cast<int>(left))) {
            return m_Output.out.find(text) != std::string::npos;
        }
    }
    return true;
}

ProcessOutput ChildProcess::Finish(bool stop, int timeoutMs) {
    if (stop && m_Pid > 0) {
        kill(m_Pid, SIGTERM);
    }
    const long long end = NowMs() + timeoutMs;
    while (NowMs() < end && ReadSome(static_cast<int>(end - NowMs()))) {
    }
    if (m_Pid > 0) {
        // Both pipes closed counts as a finished child. With one still open the child is killed,
        // and the status is -1 whatever waitpid reports.
        const bool stillTalking = m_Out.Valid() || m_Err.Valid();
        if (stillTalking) {
            kill(m_Pid, SIGKILL);
        }
        int status = 0;
        waitpid(m_Pid, &status, 0);
        m_Output.status = !stillTalking && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // A reaped pid can be reused by another process, so the destructor must not signal it.
        m_Pid = -1;
    }
    return m_Output;
}

// One read from whichever pipe is ready; false when both are closed or the time ran out.
bool ChildProcess::ReadSome(int timeoutMs) {
    if (!m_Out.Valid() && !m_Err.Valid()) {
        return false;
    }
    // poll skips a negative descriptor, so a pipe already closed keeps its place with revents 0.
    pollfd fds[2] = {{m_Out.Get(), POLLIN, 0}, {m_Err.Get(), POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        Fd& fd = i == 0 ? m_Out : m_Err;
        char chunk[4096];
        const ssize_t n = read(fd.Get(), chunk, sizeof(chunk));
        // A hang-up is reported without being asked for; the read gives 0 once the pipe is
        // drained. Closing our end here is what lets the callers' loops stop before their
        // deadline.
        if (n <= 0) {
            fd.Reset();
        } else {
            (i == 0 ? m_Output.out : m_Output.err).append(chunk, static_cast<size_t>(n));
        }
    }
    return true;
}

ProcessOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                         int timeoutMs) {
    ChildProcess child(program, args);
    return child.Finish(false, timeoutMs);
}

int RunShell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            out.append(chunk, n);
        }
        pclose(pipe);
    }
    return out;
}

}  // namespace kvtest
