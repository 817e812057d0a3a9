// SPDX-License-Identifier: MIT
// Library start-up: there is no socket subsystem to start on this platform, but the flag and
// the results are kept so that applications written against the interface behave the same.
#pragma once

#include "kvexport.h"

KVNETLIB_API extern int g_NetLibInit;

KVNETLIB_API int NetLibInit();     // 1 (also when already started)
KVNETLIB_API void NetLibUninit();  // clears the flag
KVNETLIB_API long NetLibGetVer();  // 1

class KVNETLIB_API CKvNetLib {
public:
    CKvNetLib() {}
    CKvNetLib& operator=(const CKvNetLib&) { return *this; }
};
