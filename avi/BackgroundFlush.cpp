/*
 * Flushes a file either on a worker thread, created at first need and kept until destruction, or
 * in the caller's thread. start hands over the handle and signals request; the worker stores the
 * result, then signals done, which returned and wait look at. file, ok and code have no lock: they
 * are the worker's between the two signals and the caller's otherwise.
 */
#include "avi/BackgroundFlush.h"

#include "avi/FileApi.h"

BackgroundFlush::~BackgroundFlush() {
    if (!thread) return;
    if (running) WaitForSingleObject(done, INFINITE);
    // The worker reads quit only after waking, so it is set before request is signalled; that wake
    // then ends the loop instead of flushing.
    InterlockedExchange(&quit, 1);
    SetEvent(request);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(request);
    CloseHandle(done);
}

void BackgroundFlush::flushNow() {
    if (mode == Mode::Off) {
        ok = true;
        return;
    }
    const FileApi& api = fileApi();
    ok = api.flushFileBuffers(file) != FALSE;
    code = ok ? 0 : api.getLastError();
}

DWORD WINAPI BackgroundFlush::run(LPVOID p) {
    BackgroundFlush& self = *static_cast<BackgroundFlush*>(p);
    for (;;) {
        WaitForSingleObject(self.request, INFINITE);
        if (InterlockedCompareExchange(&self.quit, 0, 0)) return 0;
        self.flushNow();
        SetEvent(self.done);
    }
}

bool BackgroundFlush::ensureThread() {
    if (thread) return true;
    request = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (request && done) thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
    if (thread) return true;
    if (request) CloseHandle(request);
    if (done) CloseHandle(done);
    request = done = nullptr;
    return false;
}

void BackgroundFlush::start(HANDLE h) {
    wait();
    file = h;
    if (mode != Mode::Thread || !ensureThread()) {
        flushNow();
        return;
    }
    // done still stands signalled from the flush before, so it is cleared before request is set.
    // The other way round, a quick worker's signal could be erased and wait would never return.
    ResetEvent(done);
    running = true;
    SetEvent(request);
}

bool BackgroundFlush::returned() {
    if (!running) return true;
    if (WaitForSingleObject(done, 0) != WAIT_OBJECT_0) return false;
    running = false;
    return true;
}

void BackgroundFlush::wait() {
    if (!running) return;
    WaitForSingleObject(done, INFINITE);
    running = false;
}
