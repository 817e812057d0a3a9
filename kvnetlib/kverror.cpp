// The reasons' texts and the per-thread last reason.
#include "kverror.h"

#include "kvfail.h"
#include "platform/platform.h"

namespace {

// Each thread starts at None and sees only reasons recorded on itself, so a failure stored by one
// thread is invisible to another. A reason stays until the same thread stores a new one.
thread_local KvError t_LastError = KvError::None;

}  // namespace

// The texts are string literals: the pointer stays valid for the whole run and must not be freed.
// Values without a case fall out of the switch to the final return.
const char* NetLibErrorText(KvError reason) {
    switch (reason) {
        case KvError::None:
            return "no failure";
        case KvError::Refused:
            return "connection refused by the peer";
        case KvError::TimedOut:
            return "timed out";
        case KvError::Reset:
            return "connection reset by the peer";
        case KvError::Closed:
            return "connection closed by the peer";
        case KvError::Unreachable:
            return "host or network unreachable";
        case KvError::NameNotFound:
            return "name not found";
        case KvError::BadAddress:
            return "not a valid address or port";
        case KvError::OutOfRange:
            return "value out of range";
        case KvError::ProxyRefused:
            return "refused by the proxy";
        case KvError::LimitReached:
            return "limit reached";
        case KvError::UnknownId:
            return "no connection has that id";
        case KvError::TooLarge:
            return "frame too large";
        case KvError::BadFrame:
            return "malformed frame";
        case KvError::NotStarted:
            return "host not initialised or not started";
        case KvError::NotConnected:
            return "connection not established yet";
        case KvError::Closing:
            return "connection is closing";
        case KvError::InCallback:
            return "not allowed on the library's own thread";
        case KvError::AddressInUse:
            return "address already in use";
        case KvError::NoMemory:
            return "out of memory";
        case KvError::System:
            return "system error";
        case KvError::FamilyNotSupported:
            return "address family not supported";
    }
    return "unknown reason";
}

KvError NetLibGetLastError() {
    return t_LastError;
}

void NetLibSetLastError(KvError reason) {
    t_LastError = reason;
}

// Reads the platform's last error, so call it straight after the failed lookup, before another
// call can overwrite that code. Everything except ERR_ADDRNOTAVAIL becomes NameNotFound.
KvError KvResolveFailure() {
    return kvplat::LastError() == kvplat::ERR_ADDRNOTAVAIL ? KvError::BadAddress
                                                           : KvError::NameNotFound;
}

// Works only on the code passed in and stores nothing; the thread's last reason changes only
// through NetLibSetLastError.
KvError KvErrorFromSystem(int code) {
    if (code == kvplat::ERR_CONNREFUSED) {
        return KvError::Refused;
    }
    if (code == kvplat::ERR_TIMEDOUT) {
        return KvError::TimedOut;
    }
    // A broken pipe means writing to a connection that is already gone, so it shares the reason of
    // a reset.
    if (code == kvplat::ERR_CONNRESET || code == kvplat::ERR_PIPE) {
        return KvError::Reset;
    }
    if (code == kvplat::ERR_HOSTUNREACH || code == kvplat::ERR_NETUNREACH) {
        return KvError::Unreachable;
    }
    if (code == kvplat::ERR_ADDRINUSE) {
        return KvError::AddressInUse;
    }
    if (code == kvplat::ERR_NOMEM) {
        return KvError::NoMemory;
    }
    // Codes not matched above collapse into this one reason, so the number itself is lost to
    // whoever sees only the result.
    return KvError::System;
}
