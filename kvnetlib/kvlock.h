// SPDX-License-Identifier: MIT
/// @file
/// @brief Re-entrant lock, its scope guard, and a reader/writer interface over one exclusive
/// lock.
#pragma once

#include <mutex>

#include "kvexport.h"

/// @brief A re-entrant exclusive lock.
///
/// Any thread. The holder may Lock again and must UnLock as many times.
class KVNETLIB_API CKvLock {
public:
    /// Unlocked.
    CKvLock() {}
    /// Must not be held.
    ~CKvLock() {}
    /// Not copyable.
    CKvLock(const CKvLock&) = delete;
    /// Not copyable.
    CKvLock& operator=(const CKvLock&) = delete;

    /// Blocks until the calling thread holds the lock (at once when it already does).
    void Lock() { m_Section.lock(); }
    /// Releases one Lock of the calling thread, which must hold it.
    void UnLock() { m_Section.unlock(); }

private:
    std::recursive_mutex m_Section;
};

/// @brief The reader/writer interface over one exclusive lock.
///
/// Not a shared lock: all four entry points take the one inner lock, so readers exclude each
/// other too. Re-entrant like CKvLock.
class KVNETLIB_API CKvRWLock {
public:
    /// Takes the inner lock.
    void LockRead() { m_Lock.Lock(); }
    /// Releases the inner lock.
    void UnLockRead() { m_Lock.UnLock(); }
    /// Takes the inner lock.
    void LockWrite() { m_Lock.Lock(); }
    /// Releases the inner lock.
    void UnLockWrite() { m_Lock.UnLock(); }

private:
    CKvLock m_Lock;
};

/// @brief Holds a CKvLock for its scope.
///
/// Destroy it on the thread that constructed it.
class KVNETLIB_API CKvAutoLock {
public:
    /// Locks `lock`, which must outlive the guard.
    explicit CKvAutoLock(CKvLock& lock) : m_Lock(&lock) { m_Lock->Lock(); }
    /// Unlocks.
    ~CKvAutoLock() { m_Lock->UnLock(); }
    /// Not copyable.
    CKvAutoLock(const CKvAutoLock&) = delete;
    /// Not copyable.
    CKvAutoLock& operator=(const CKvAutoLock&) = delete;

private:
    CKvLock* m_Lock;
};
