// SPDX-License-Identifier: MIT
// Event wrappers: auto-reset and manual-reset, optionally named (shared within the process).
#pragma once

#include <string>

#include "kvexport.h"
#include "kvtypes.h"

// Any thread. The security attributes are accepted and ignored.
class KVNETLIB_API CEvent {
public:
    CEvent(SECURITY_ATTRIBUTES* attributes, int manualReset, int initialState);
    CEvent(SECURITY_ATTRIBUTES* attributes, int manualReset, int initialState,
           const std::string& name);
    virtual ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void* GetEvent() const { return m_Event; }
    int Wait() const;
    int Wait(unsigned long milliseconds) const;  // 1 signalled, 0 time-out or failure
    int Set();
    int Reset();
    int Pulse();  // releases the waiting threads and leaves the event non-signalled

private:
    void* m_Event;
};

class KVNETLIB_API CAutoResetEvent : public CEvent {
public:
    explicit CAutoResetEvent(int initialState = 0);
    explicit CAutoResetEvent(const std::string& name, int initialState = 0);
    virtual ~CAutoResetEvent() {}
};

class KVNETLIB_API CManualResetEvent : public CEvent {
public:
    explicit CManualResetEvent(int initialState = 0);
    explicit CManualResetEvent(const std::string& name, int initialState = 0);
    virtual ~CManualResetEvent() {}
};
