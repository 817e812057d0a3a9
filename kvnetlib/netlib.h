// SPDX-License-Identifier: MIT
/// @file
/// @brief Library start-up: there is no socket subsystem to start on this platform, but the flag
/// and the results are kept so that applications written against the interface behave the same.
#pragma once

#include "kvexport.h"

/// 1 after NetLibInit, 0 after NetLibUninit.
KVNETLIB_API extern int g_NetLibInit;

/// Starts the library (InitClient and InitServer call it): always 1, also when already started.
/// Any thread.
KVNETLIB_API int NetLibInit();
/// Clears g_NetLibInit; hosts keep working. Any thread.
KVNETLIB_API void NetLibUninit();
/// The interface generation: always 1. The release version is KVNETLIB_VERSION_STRING in
/// kvnetlib/kvversion.h.
KVNETLIB_API long NetLibGetVer();

/// An empty class kept for source compatibility.
class KVNETLIB_API CKvNetLib {
public:
    /// Does nothing.
    CKvNetLib() {}
    /// Does nothing.
    CKvNetLib& operator=(const CKvNetLib&) { return *this; }
};
