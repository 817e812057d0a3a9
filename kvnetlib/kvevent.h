// SPDX-License-Identifier: MIT
/// @file
/// @brief Event wrappers: auto-reset and manual-reset, optionally named (shared within the
/// process).
#pragma once

#include <string>

#include "kvexport.h"
#include "kvtypes.h"

/// @brief An event that threads wait for and set.
///
/// Any thread. Events with the same name share one state within the process. The security
/// attributes are accepted and ignored. Results: 1 success, 0 failure.
class KVNETLIB_API CEvent {
public:
    /// An unnamed event; `manualReset` non-zero keeps it signalled until Reset, else one waiter
    /// is released per Set. `initialState` non-zero starts it signalled.
    CEvent(SECURITY_ATTRIBUTES* attributes, int manualReset, int initialState);
    /// As above, shared with every other event of the same `name` in the process.
    CEvent(SECURITY_ATTRIBUTES* attributes, int manualReset, int initialState,
           const std::string& name);
    /// Releases the event (a named one when its last holder goes).
    virtual ~CEvent();
    /// Not copyable: the object owns its event.
    CEvent(const CEvent&) = delete;
    /// Not copyable: the object owns its event.
    CEvent& operator=(const CEvent&) = delete;

    /// The underlying event, for the platform layer.
    void* GetEvent() const { return m_Event; }
    /// Waits without a time limit: 1 signalled, 0 failure.
    int Wait() const;
    /// Waits at most `milliseconds` (INFINITE or more: no limit): 1 signalled, 0 time-out or
    /// failure.
    int Wait(unsigned long milliseconds) const;
    /// Signals the event.
    int Set();
    /// Makes the event non-signalled.
    int Reset();
    /// Releases the waiting threads and leaves the event non-signalled.
    int Pulse();

private:
    void* m_Event;
};

/// @brief An event that releases one waiter per Set and then resets itself.
class KVNETLIB_API CAutoResetEvent : public CEvent {
public:
    /// Unnamed; signalled at once when `initialState` is non-zero.
    explicit CAutoResetEvent(int initialState = 0);
    /// Shared with the process's other events named `name`.
    explicit CAutoResetEvent(const std::string& name, int initialState = 0);
    /// Releases the event.
    virtual ~CAutoResetEvent() {}
};

/// @brief An event that stays signalled until Reset.
class KVNETLIB_API CManualResetEvent : public CEvent {
public:
    /// Unnamed; signalled at once when `initialState` is non-zero.
    explicit CManualResetEvent(int initialState = 0);
    /// Shared with the process's other events named `name`.
    explicit CManualResetEvent(const std::string& name, int initialState = 0);
    /// Releases the event.
    virtual ~CManualResetEvent() {}
};
