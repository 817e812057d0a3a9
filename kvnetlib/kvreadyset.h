// SPDX-License-Identifier: MIT
// Internal header: the TCP I/O thread's readiness set (epoll through the platform layer): the
// sockets it waits on, what it waits for on each, and one wait's results.
#pragma once

#include <vector>

#include "platform/platform.h"

// Interest changes reach the kernel only when they differ from what is watched now, so a pass
// whose connections want what they wanted before makes no call for them.
//
// Threading: Watch, Reserve and Wait belong to the I/O thread. Forget may come from whoever
// deletes a record (under the provider's table lock); the kernel's set takes changes from any
// thread.
class CKvReadySet {
public:
    CKvReadySet();
    ~CKvReadySet();
    CKvReadySet(const CKvReadySet&) = delete;
    CKvReadySet& operator=(const CKvReadySet&) = delete;

    bool IsOpen() const { return m_Set >= 0; }

    // Makes `fd` watched for `events` (POLL_* bits; 0 takes it out of the set). `watched` is
    // the caller's record of what the set holds for it, updated here: 0 after a failed change.
    void Watch(int fd, short& watched, short events);
    // A descriptor watched until the set closes (the queue's wake-up).
    int WatchAlways(int fd, short events);
    // Takes `fd` out of the set before it is closed.
    void Forget(int fd, short& watched);

    // Room for the results of a wait on `count` descriptors.
    void Reserve(size_t count);
    // Waits at most `timeoutMs` (-1: no limit). The number of ready descriptors, 0 on time-out,
    // -1 when the wait failed.
    int Wait(int timeoutMs);
    const kvplat::PollEntry& Ready(int i) const { return m_Ready[static_cast<size_t>(i)]; }

private:
    int m_Set;
    std::vector<kvplat::PollEntry> m_Ready;
};
