// Test helpers for running a server while the process has no descriptor left: the process's
// activity over a window, a scope that uses up every descriptor, and a child process that keeps
// connecting meanwhile.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <vector>

namespace kvtest {

// Wake-ups (context switches) per second and the share of one core the whole process used
// over a window. Read with getrusage: it needs no descriptor.
struct Activity {
    double wakeupsPerSecond;
    double cpuShare;
};
Activity MeasureActivity(int ms);

// Uses up every descriptor the process may have; they are given back on destruction.
class DescriptorExhaustion {
public:
    DescriptorExhaustion();
    ~DescriptorExhaustion() { Release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;
    const std::vector<int>& Fillers() const { return m_Fillers; }
    const rlimit& SavedLimit() const { return m_Saved; }
    void Release();
    bool Exhausted() const;

private:
    rlimit m_Saved;
    std::vector<int> m_Fillers;
};

// A child process that opens a connection to 127.0.0.1:`port` every 20 ms and keeps them all.
// It is made while the parent is exhausted, so it first gives its copies of the fillers back.
pid_t StartConnectingChild(int port, const DescriptorExhaustion& exhaustion);

}  // namespace kvtest
