/*
 * Gives up the calling thread's processor time slice through sched_yield.
 */
#include <sched.h>

#include "platform.h"

namespace kvplat {

void ThreadYield() {
    sched_yield();
}

}  // namespace kvplat
