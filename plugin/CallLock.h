// One host call at a time on the plug-in's state. A host may call from its
// user-interface thread while a worker thread exports; a call from another
// thread waits for the one in progress, while the same thread may enter
// again (a call from inside a host callback or a dialog's message loop).
//
// A call that waits for the user (a codec's configuration dialog) lets the
// lock go meanwhile (Released), so that other threads' calls neither wait
// for the user nor deadlock with a dialog that waits for them.
#pragma once

#include <windows.h>

#include <atomic>

class CallLock {
public:
    CallLock() { InitializeCriticalSection(&section); }
    ~CallLock() { DeleteCriticalSection(&section); }
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;

    // Held for the life of the object.
    class Held {
    public:
        explicit Held(CallLock& lock) : lock(lock) { lock.enter(); }
        ~Held() { lock.leave(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        CallLock& lock;
    };

    // Not held by the calling thread for the life of the object, however
    // often it had entered; entered as often again at its end.
    class Released {
    public:
        explicit Released(CallLock& lock) : lock(lock), levels(lock.heldHere()) {
            for (int i = 0; i < levels; ++i) lock.leave();
        }
        ~Released() {
            for (int i = 0; i < levels; ++i) lock.enter();
        }
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        CallLock& lock;
        const int levels;
    };

private:
    void enter() {
        EnterCriticalSection(&section);
        owner = GetCurrentThreadId();
        ++depth;
    }
    void leave() {
        if (--depth == 0) owner = 0;
        LeaveCriticalSection(&section);
    }
    // How often the calling thread has entered; only the owner sees more
    // than 0, and only the owner changes depth.
    int heldHere() const { return owner == GetCurrentThreadId() ? depth : 0; }

    CRITICAL_SECTION section;
    std::atomic<DWORD> owner{0};
    int depth = 0;
};
