// The server host: InitServer(type) with 0 reliable UDP, 1 TCP; StartServer(port).
#pragma once

#include "kvexport.h"
#include "kvhost.h"

class KVNETLIB_API CKvServer : public CKvHost {
public:
    CKvServer();
    virtual ~CKvServer();  // ReleaseServer()

    int InitServer(int type);
    int ReleaseServer();
    int StartServer(unsigned int port);
    int StopServer();
};
