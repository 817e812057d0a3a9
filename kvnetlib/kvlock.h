// SPDX-License-Identifier: MIT
// Re-entrant lock, its scope guard, and a reader/writer interface over one exclusive lock.
#pragma once

#include <mutex>

#include "kvexport.h"

// Any thread. The holder may Lock again and must UnLock as many times.
class KVNETLIB_API CKvLock {
public:
    CKvLock() {}
    ~CKvLock() {}
    CKvLock(const CKvLock&) = delete;
    CKvLock& operator=(const CKvLock&) = delete;

    void Lock() { m_Section.lock(); }
    void UnLock() { m_Section.unlock(); }

private:
    std::recursive_mutex m_Section;
};

// Not a shared lock: all four entry points take the one inner lock.
class KVNETLIB_API CKvRWLock {
public:
    void LockRead() { m_Lock.Lock(); }
    void UnLockRead() { m_Lock.UnLock(); }
    void LockWrite() { m_Lock.Lock(); }
    void UnLockWrite() { m_Lock.UnLock(); }

private:
    CKvLock m_Lock;
};

// Destroy on the thread that constructed it.
class KVNETLIB_API CKvAutoLock {
public:
    explicit CKvAutoLock(CKvLock& lock) : m_Lock(&lock) { m_Lock->Lock(); }
    ~CKvAutoLock() { m_Lock->UnLock(); }
    CKvAutoLock(const CKvAutoLock&) = delete;
    CKvAutoLock& operator=(const CKvAutoLock&) = delete;

private:
    CKvLock* m_Lock;
};
