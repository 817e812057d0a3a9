#include "kvreadyset.h"

CKvReadySet::CKvReadySet() : m_Set(kvplat::ReadySetOpen()), m_Ready(1) {}

CKvReadySet::~CKvReadySet() {
    kvplat::ReadySetClose(m_Set);
}

void CKvReadySet::Watch(int fd, short& watched, short events) {
    if (events == watched) {
        return;
    }
    // A socket with nothing to wait for leaves the set: errors and hang-ups are reported for
    // every member and would end each wait at once.
    int result;
    if (events == 0) {
        result = kvplat::ReadySetRemove(m_Set, fd);
    } else if (watched == 0) {
        result = kvplat::ReadySetAdd(m_Set, fd, events);
        if (result != 0) {
            result = kvplat::ReadySetModify(m_Set, fd, events);
        }
    } else {
        result = kvplat::ReadySetModify(m_Set, fd, events);
    }
    watched = result == 0 ? events : 0;
}

int CKvReadySet::WatchAlways(int fd, short events) {
    return kvplat::ReadySetAdd(m_Set, fd, events);
}

void CKvReadySet::Forget(int fd, short& watched) {
    if (watched != 0) {
        kvplat::ReadySetRemove(m_Set, fd);
        watched = 0;
    }
}

void CKvReadySet::Reserve(size_t count) {
    if (m_Ready.size() < count) {
        m_Ready.resize(count);
    }
}

int CKvReadySet::Wait(int timeoutMs) {
    return kvplat::ReadySetWait(m_Set, m_Ready.data(), static_cast<int>(m_Ready.size()), timeoutMs);
}
