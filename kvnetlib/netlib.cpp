// Library start-up. Linux has no socket subsystem to start, so NetLibInit cannot fail; the flag
// is kept so that the results match what applications expect.
#include "netlib.h"

int g_NetLibInit = 0;

int NetLibInit() {
    if (g_NetLibInit) {
        return 1;
    }
    g_NetLibInit = 1;
    return 1;
}

void NetLibUninit() {
    g_NetLibInit = 0;
}

long NetLibGetVer() {
    return 1;
}
