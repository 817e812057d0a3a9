// Threads on pthreads and events on a mutex and a condition variable.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>

#include "kvnetlib/platform/platform.h"

namespace kvplat {

namespace {

// Waits on `cv` until `ready()` holds or `milliseconds` pass (WAIT_INFINITE and above: no
// limit, so that a wider unsigned long never turns a long wait into an overflowed short one).
// Returns ready() at the end.
template <typename Ready>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               unsigned long milliseconds, Ready ready) {
    if (milliseconds >= WAIT_INFINITE) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

}  // namespace

// ---- threads ------------------------------------------------------------------------------

namespace {

// Shared by the handle and the running thread, so either may go first: the last of the two
// to let go deletes it.
struct ThreadControl {
    ThreadEntry entry;
    void* arg;
    pthread_t id;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    // Joined once the body has returned, so a successful wait also covers the thread's exit
    // (its thread-local destructors); a handle closed without that is detached instead.
    bool joined = false;
    unsigned exitCode = 0;
    std::atomic<int> holders{2};
    // The body's thread id, written by that thread before the body runs: it alone can find
    // itself here.
    std::atomic<unsigned long> runner{0};
};

void DropHolder(ThreadControl* control) {
    if (control->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete control;
    }
}

void* ThreadStart(void* arg) {
    ThreadControl* control = static_cast<ThreadControl*>(arg);
    control->runner.store(CurrentThreadId());
    const unsigned code = control->entry(control->arg);
    {
        std::lock_guard<std::mutex> guard(control->lock);
        control->done = true;
        control->exitCode = code;
    }
    control->ended.notify_all();
    DropHolder(control);
    return nullptr;
}

ThreadControl* ControlOf(ThreadHandle thread) {
    if (thread == nullptr || thread == NoThread()) {
        return nullptr;
    }
    return static_cast<ThreadControl*>(thread);
}

}  // namespace

ThreadHandle NoThread() {
    return reinterpret_cast<ThreadHandle>(~static_cast<uintptr_t>(0));
}

ThreadHandle ThreadCreate(ThreadEntry entry, void* arg) {
    ThreadControl* control = new (std::nothrow) ThreadControl;
    if (control == nullptr) {
        errno = ENOMEM;
        return NoThread();
    }
    control->entry = entry;
    control->arg = arg;

    const int rc = pthread_create(&control->id, nullptr, ThreadStart, control);
    if (rc != 0) {
        delete control;
        errno = rc;
        return NoThread();
    }
    return control;
}

WaitResult ThreadWait(ThreadHandle thread, unsigned long milliseconds) {
    ThreadControl* control = ControlOf(thread);
    if (control == nullptr) {
        errno = EINVAL;
        return WAIT_FAILED;
    }
    if (ThreadIsCurrent(thread)) {
        errno = EDEADLK;  // a thread waiting for its own end would wait for ever
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(control->lock);
    if (!WaitUntil(control->ended, lock, milliseconds, [control] { return control->done; })) {
        return WAIT_TIMED_OUT;
    }
    if (!control->joined) {
        // The body has returned; what is left of the thread is its exit, which is short.
        control->joined = true;
        lock.unlock();
        pthread_join(control->id, nullptr);
    }
    return WAIT_SIGNALED;
}

bool ThreadIsCurrent(ThreadHandle thread) {
    ThreadControl* control = ControlOf(thread);
    return control != nullptr && control->runner.load() == CurrentThreadId();
}

int ThreadExitCode(ThreadHandle thread, unsigned& code) {
    ThreadControl* control = ControlOf(thread);
    if (control == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(control->lock);
    if (!control->done) {
        return 0;
    }
    code = control->exitCode;
    return 1;
}

void ThreadClose(ThreadHandle thread) {
    ThreadControl* control = ControlOf(thread);
    if (control == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(control->lock);
        if (!control->joined) {
            control->joined = true;
            pthread_detach(control->id);
        }
    }
    DropHolder(control);
}

// ---- events -------------------------------------------------------------------------------

namespace {

// A pulse opens a new generation: waiters of an earlier generation may leave, all of them for a
// manual-reset event, one per pulse (a token) for an auto-reset event.
struct Event {
    std::mutex lock;
    std::condition_variable changed;
    bool manualReset = false;
    bool signaled = false;
    unsigned waiters = 0;
    uint64_t generation = 0;
    unsigned pulseTokens = 0;
    std::string name;  // empty for an unnamed event
    int holders = 1;   // guarded by the registry lock for named events
};

// Named events shared within the process, by name.
struct EventRegistry {
    std::mutex lock;
    std::map<std::string, Event*> byName;
};

EventRegistry& Registry() {
    static EventRegistry* s_registry = new EventRegistry;  // outlives every static event
    return *s_registry;
}

Event* EventOf(EventHandle event) {
    return static_cast<Event*>(event);
}

}  // namespace

EventHandle EventCreate(bool manualReset, bool initialState, const char* name) {
    const bool named = name != nullptr && name[0] != '\0';
    std::unique_lock<std::mutex> registryLock;
    if (named) {
        EventRegistry& registry = Registry();
        registryLock = std::unique_lock<std::mutex>(registry.lock);
        auto it = registry.byName.find(name);
        if (it != registry.byName.end()) {
            // Opening an existing event keeps its kind and state.
            ++it->second->holders;
            return it->second;
        }
    }
    Event* event = new (std::nothrow) Event;
    if (event == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    event->manualReset = manualReset;
    event->signaled = initialState;
    if (named) {
        event->name = name;
        Registry().byName[event->name] = event;
    }
    return event;
}

void EventClose(EventHandle handle) {
    Event* event = EventOf(handle);
    if (event == nullptr) {
        return;
    }
    if (!event->name.empty()) {
        EventRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        if (--event->holders > 0) {
            return;
        }
        registry.byName.erase(event->name);
    }
    delete event;
}

int EventSet(EventHandle handle) {
    Event* event = EventOf(handle);
    if (event == nullptr) {
        errno = EINVAL;
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(event->lock);
        event->signaled = true;
    }
    event->changed.notify_all();
    return 0;
}

int EventReset(EventHandle handle) {
    Event* event = EventOf(handle);
    if (event == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> guard(event->lock);
    event->signaled = false;
    return 0;
}

int EventPulse(EventHandle handle) {
    Event* event = EventOf(handle);
    if (event == nullptr) {
        errno = EINVAL;
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(event->lock);
        event->signaled = false;
        if (event->waiters == 0) {
            return 0;
        }
        ++event->generation;
        if (!event->manualReset && event->pulseTokens < event->waiters) {
            ++event->pulseTokens;
        }
    }
    event->changed.notify_all();
    return 0;
}

WaitResult EventWait(EventHandle handle, unsigned long milliseconds) {
    Event* event = EventOf(handle);
    if (event == nullptr) {
        errno = EINVAL;
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(event->lock);
    const uint64_t generation = event->generation;
    auto released = [event, generation] {
        if (event->signaled) {
            return true;
        }
        if (event->generation == generation) {
            return false;
        }
        return event->manualReset || event->pulseTokens > 0;
    };
    ++event->waiters;
    const bool woken = WaitUntil(event->changed, lock, milliseconds, released);
    --event->waiters;
    if (woken) {
        if (event->signaled) {
            if (!event->manualReset) {
                event->signaled = false;
            }
        } else if (!event->manualReset) {
            --event->pulseTokens;
        }
    }
    if (event->waiters == 0) {
        event->pulseTokens = 0;
    }
    return woken ? WAIT_SIGNALED : WAIT_TIMED_OUT;
}

}  // namespace kvplat
