// SPDX-License-Identifier: MIT
// A worker thread whose body is the virtual Run of a listener.
#pragma once

#include "kvexport.h"
#include "kvtypes.h"

class KVNETLIB_API CKvThreadListener {
public:
    CKvThreadListener() {}
    CKvThreadListener(const CKvThreadListener&) {}
    CKvThreadListener& operator=(const CKvThreadListener&) { return *this; }
    virtual int Run(int param);  // default: returns 0
};

// Threading: controlled by its owner, one thread at a time. Terminate always returns 0: this
// platform has no forced termination of a thread.
class KVNETLIB_API CKvThread : public CKvThreadListener {
public:
    CKvThread();
    virtual ~CKvThread();  // closes a held handle; neither waits for nor stops the thread
    CKvThread(const CKvThread&) = delete;
    CKvThread& operator=(const CKvThread&) = delete;

    int Start(int param);  // 1 when a thread was created; 0 while a handle is still held
    int Wait();
    int Wait(unsigned long milliseconds);  // 1 ended (or no thread), 0 time-out; forgets the handle
    int Terminate(unsigned long exitCode);
    void* GetHandle() const { return m_Handle; }
    void SetListener(CKvThreadListener* listener) { m_ThreadListener = listener; }
    CKvThreadListener* GetListener() { return m_ThreadListener; }

private:
    static unsigned ThreadFunction(void* start);

    int m_Param;
    void* m_Handle;
    CKvThreadListener* m_ThreadListener;
};
