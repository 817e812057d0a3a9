// SPDX-License-Identifier: MIT
/// @file
/// @brief A worker thread whose body is the virtual Run of a listener.
#pragma once

#include "kvexport.h"
#include "kvtypes.h"

/// @brief The body of a CKvThread: override Run.
class KVNETLIB_API CKvThreadListener {
public:
    /// Stateless.
    CKvThreadListener() {}
    /// Copies nothing: the interface has no state.
    CKvThreadListener(const CKvThreadListener&) {}
    /// Copies nothing: the interface has no state.
    CKvThreadListener& operator=(const CKvThreadListener&) { return *this; }
    /// The thread's body, on the new thread, with the parameter given to Start; its result is
    /// the thread's exit code. Default: returns 0.
    virtual int Run(int param);
};

/// @brief One worker thread, running its listener's Run (its own Run unless SetListener named
/// another).
///
/// Threading: controlled by its owner, one thread at a time. Terminate always returns 0: this
/// platform has no forced termination of a thread.
class KVNETLIB_API CKvThread : public CKvThreadListener {
public:
    /// No thread; the listener is the object itself.
    CKvThread();
    /// Closes a held handle; neither waits for nor stops the thread.
    virtual ~CKvThread();
    /// Not copyable: the object owns its thread handle.
    CKvThread(const CKvThread&) = delete;
    /// Not copyable: the object owns its thread handle.
    CKvThread& operator=(const CKvThread&) = delete;

    /// Starts a thread running the listener's Run(param): 1 when a thread was created; 0 when
    /// it could not be, or while a handle is still held (until Wait).
    int Start(int param);
    /// Waits for the thread without a time limit: 1 (also when there is no thread); 0 at once
    /// on the thread itself, whose end cannot come while it waits.
    int Wait();
    /// Waits at most `milliseconds` (INFINITE or more: no limit): 1 ended (or no thread), 0
    /// time-out. Forgets the handle either way; a thread that timed out runs on.
    int Wait(unsigned long milliseconds);
    /// Returns 0 and does nothing: threads here cannot be killed.
    int Terminate(unsigned long exitCode);
    /// The thread's handle, or INVALID_HANDLE_VALUE.
    void* GetHandle() const { return m_Handle; }
    /// Names the object whose Run the next Start runs; not owned.
    void SetListener(CKvThreadListener* listener) { m_ThreadListener = listener; }
    /// The object whose Run Start runs.
    CKvThreadListener* GetListener() { return m_ThreadListener; }

private:
    static unsigned ThreadFunction(void* start);

    int m_Param;
    void* m_Handle;
    CKvThreadListener* m_ThreadListener;
};
