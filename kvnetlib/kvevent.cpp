/*
 * Wraps one event of the platform layer: the constructors create it, the destructor closes it, and
 * the calls in between pass its handle on. The derived classes differ only in the manual-reset
 * flag, 0 or 1, that they give the base constructor.
 */
#include "kvnetlib/kvevent.h"

#include "kvnetlib/platform/platform.h"

CEvent::CEvent(SECURITY_ATTRIBUTES*, int manualReset, int initialState)
    : m_Event(kvplat::EventCreate(manualReset != 0, initialState != 0, nullptr)) {}

CEvent::CEvent(SECURITY_ATTRIBUTES*, int manualReset, int initialState, const std::string& name)
    : m_Event(kvplat::EventCreate(manualReset != 0, initialState != 0, name.c_str())) {}

CEvent::~CEvent() {
    kvplat::EventClose(m_Event);
}

int CEvent::Wait() const {
    return Wait(INFINITE);
}

int CEvent::Wait(unsigned long milliseconds) const {
    return kvplat::EventWait(m_Event, milliseconds) == kvplat::WAIT_SIGNALED ? 1 : 0;
}

int CEvent::Set() {
    // The platform call reports success as 0, so the test turns that into this class's 1; Reset
    // and Pulse do the same.
    return kvplat::EventSet(m_Event) == 0 ? 1 : 0;
}

int CEvent::Reset() {
    return kvplat::EventReset(m_Event) == 0 ? 1 : 0;
}

int CEvent::Pulse() {
    return kvplat::EventPulse(m_Event) == 0 ? 1 : 0;
}

CAutoResetEvent::CAutoResetEvent(int initialState) : CEvent(nullptr, 0, initialState) {}

CAutoResetEvent::CAutoResetEvent(const std::string& name, int initialState)
    : CEvent(nullptr, 0, initialState, name) {}

CManualResetEvent::CManualResetEvent(int initialState) : CEvent(nullptr, 1, initialState) {}

CManualResetEvent::CManualResetEvent(const std::string& name, int initialState)
    : CEvent(nullptr, 1, initialState, name) {}
