// SPDX-License-Identifier: MIT
// The client host: InitClient(type) with 0 reliable UDP, 1 TCP; StartClient; ConnectServer.
#pragma once

#include "kvexport.h"
#include "kvhost.h"

// A failed provider allocation is tried again this many times in all, this far apart.
constexpr int CLIENT_ALLOC_TRIES = 50;
constexpr unsigned CLIENT_ALLOC_PAUSE_MS = 20;

class KVNETLIB_API CKvClient : public CKvHost {
public:
    CKvClient();
    // Releases the client. A subclass whose callbacks or Run use its own members calls
    // ReleaseClient in its own destructor, before those members are gone.
    virtual ~CKvClient();

    // The controlling thread; not from a callback.
    int InitClient(int type);
    int ReleaseClient();
    int StartClient();  // starts the provider without a listening port, then the host's thread
    int StopClient();   // waits for the host's thread, then stops the provider; always 1
    // Any thread while started. On 1 the new connection's id is in `id`.
    int ConnectServer(char* host, int port, int& id, int block);
};
