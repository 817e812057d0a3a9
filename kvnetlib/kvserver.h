// SPDX-License-Identifier: MIT
// The server host: InitServer(type) with 0 reliable UDP, 1 TCP; StartServer(port).
#pragma once

#include "kvexport.h"
#include "kvhost.h"

class KVNETLIB_API CKvServer : public CKvHost {
public:
    CKvServer();
    // Releases the server. A subclass whose callbacks or Run use its own members calls
    // ReleaseServer in its own destructor, before those members are gone.
    virtual ~CKvServer();

    // The controlling thread; not from a callback.
    int InitServer(int type);
    int ReleaseServer();
    // Starts the host's thread, then the provider listening on `port`; a provider failure
    // stops the thread again and returns 0.
    int StartServer(unsigned int port);
    int StopServer();  // waits for the host's thread; returns what the provider's Stop returns
};
