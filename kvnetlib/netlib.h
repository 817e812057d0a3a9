// SPDX-License-Identifier: MIT
/// @file
/// @brief Library start-up: there is no socket subsystem to start on this platform, but the flag
/// and the results are kept so that applications written against the interface behave the same.
#pragma once

#include <string>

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

/// Reads the configuration (sections `proxy` and `dnsserver`) from `path` instead of the
/// default; null goes back to the default: the file KVNETLIB_CONFIG names when it is set, else
/// Zevero.ini beside the program. The file is still read at the moment of use (each TCP
/// connect, each name lookup). Any thread.
KVNETLIB_API void NetLibSetConfigFile(const char* path);
/// The configuration file the next connect or lookup reads: NetLibSetConfigFile's path, else
/// KVNETLIB_CONFIG's, else GetModulePath() + "/Zevero.ini". Any thread.
KVNETLIB_API std::string NetLibGetConfigFile();
/// TCP port of the name-lookup server that answers `dns:` addresses: 1 to 65535 sets it, 0
/// goes back to the configuration file's `port` key of `dnsserver` (default DNS_SERVER_PORT,
/// 1928). 1 accepted, 0 refused (out of range; nothing changes). Any thread.
KVNETLIB_API int NetLibSetLookupPort(int port);
/// The port the next lookup connects to: NetLibSetLookupPort's, else the file's, else 1928; 0
/// when the file's value is not a port (the lookup then fails and says so in the log). Any
/// thread.
KVNETLIB_API int NetLibGetLookupPort();

/// An empty class kept for source compatibility.
class KVNETLIB_API CKvNetLib {
public:
    /// Does nothing.
    CKvNetLib() {}
    /// Does nothing.
    CKvNetLib& operator=(const CKvNetLib&) { return *this; }
};
