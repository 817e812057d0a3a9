#include "kvnetlib/kvthread.h"

#include "kvnetlib/platform/platform.h"

int CKvThreadListener::Run(int) {
    return 0;
}

CKvThread::CKvThread() : m_Param(0), m_Handle(INVALID_HANDLE_VALUE), m_ThreadListener(this) {}

CKvThread::~CKvThread() {
    if (m_Handle != INVALID_HANDLE_VALUE) {
        kvplat::ThreadClose(m_Handle);
    }
}

int CKvThread::Start(int param) {
    // A handle still held (even of an ended thread) blocks a second start until Wait.
    if (m_Handle != INVALID_HANDLE_VALUE) {
        return 0;
    }
    m_Param = param;
    kvplat::ThreadHandle handle = kvplat::ThreadCreate(ThreadFunction, this);
    if (handle == kvplat::NoThread()) {
        return 0;
    }
    m_Handle = handle;
    return 1;
}

int CKvThread::Wait() {
    return Wait(INFINITE);
}

int CKvThread::Wait(unsigned long milliseconds) {
    if (m_Handle == INVALID_HANDLE_VALUE) {
        return 1;
    }
    const kvplat::WaitResult result = kvplat::ThreadWait(m_Handle, milliseconds);
    // The handle is forgotten whatever the wait gave; a thread that timed out runs on.
    kvplat::ThreadClose(m_Handle);
    m_Handle = INVALID_HANDLE_VALUE;
    return result == kvplat::WAIT_SIGNALED ? 1 : 0;
}

int CKvThread::Terminate(unsigned long) {
    return 0;
}

unsigned CKvThread::ThreadFunction(void* self) {
    CKvThread* thread = static_cast<CKvThread*>(self);
    int result = 0;
    if (thread != nullptr && thread->m_ThreadListener != nullptr) {
        result = thread->m_ThreadListener->Run(thread->m_Param);
    }
    return static_cast<unsigned>(result);
}
