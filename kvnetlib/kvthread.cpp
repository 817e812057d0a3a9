#include "kvnetlib/kvthread.h"

#include <new>

#include "kvnetlib/platform/platform.h"

namespace {

// What the new thread needs, taken when Start runs: the thread then never reads the object,
// which its owner may change or destroy meanwhile.
struct StartArgs {
    CKvThreadListener* listener;
    int param;
};

}  // namespace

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
    StartArgs* args = new (std::nothrow) StartArgs{m_ThreadListener, m_Param};
    if (args == nullptr) {
        return 0;
    }
    kvplat::ThreadHandle handle = kvplat::ThreadCreate(ThreadFunction, args);
    if (handle == kvplat::NoThread()) {
        delete args;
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

unsigned CKvThread::ThreadFunction(void* start) {
    const StartArgs args = *static_cast<StartArgs*>(start);
    delete static_cast<StartArgs*>(start);
    // A virtual call: a derived class's Run runs when the listener is the thread object.
    const int result = args.listener != nullptr ? args.listener->Run(args.param) : 0;
    return static_cast<unsigned>(result);
}
