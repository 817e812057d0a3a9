// The client host: InitClient(type) with 0 reliable UDP, 1 TCP; StartClient; ConnectServer.
#pragma once

#include "kvexport.h"
#include "kvhost.h"

class KVNETLIB_API CKvClient : public CKvHost {
public:
    CKvClient();
    virtual ~CKvClient();  // ReleaseClient()

    int InitClient(int type);
    int ReleaseClient();
    int StartClient();
    int StopClient();
    int ConnectServer(char* host, int port, int& id, int block);
};
