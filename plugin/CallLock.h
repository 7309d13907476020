// One host call at a time on the plug-in's state. A host may call from its
// user-interface thread while a worker thread exports; a call from another
// thread waits for the one in progress, while the same thread may enter
// again (a call from inside a host callback or a dialog's message loop).
#pragma once

#include <windows.h>

class CallLock {
public:
    CallLock() { InitializeCriticalSection(&section); }
    ~CallLock() { DeleteCriticalSection(&section); }
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;

    // Held for the life of the object.
    class Held {
    public:
        explicit Held(CallLock& lock) : lock(lock) { EnterCriticalSection(&lock.section); }
        ~Held() { LeaveCriticalSection(&lock.section); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        CallLock& lock;
    };

private:
    CRITICAL_SECTION section;
};
