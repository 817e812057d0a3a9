// Internal header: the pools' part in the library's unload.
#pragma once

// Called just before the static pools are destroyed. From then on a destroyed pool keeps its
// plexes (threads nobody waited for may still hold or release elements of them) and the buffer
// caches no longer hand out or return pool elements.
void KvPoolsBeginUnload();
bool KvPoolsUnloading();
