/*
 * Runs numbered tasks on waiting threads and the caller together. run() publishes a batch under
 * the lock, raises the generation count and wakes the threads, and all lanes then draw task
 * numbers from one atomic counter until it passes the batch's size. Each thread lowers busy when
 * it finds no more work, and run() waits for zero, so the next batch cannot overwrite fields a
 * thread still reads. Batches must come from one caller at a time, and not while start() or stop()
 * runs.
 */
#include "WorkerPool.h"

WorkerPool::WorkerPool() {
    InitializeCriticalSection(&lock);
    InitializeConditionVariable(&wake);
    InitializeConditionVariable(&done);
}

WorkerPool::~WorkerPool() {
    stop();
    DeleteCriticalSection(&lock);
}

bool WorkerPool::start(unsigned lanes) {
    stop();
    if (lanes <= 1) return true;
    // Sized in full before the first thread exists: each thread gets a pointer to its element,
    // which a later reallocation would move.
    starts.resize(lanes - 1);
    threads.reserve(lanes - 1);
    for (unsigned lane = 1; lane < lanes; ++lane) {
        Start& s = starts[lane - 1];
        s.pool = this;
        s.lane = lane;
        s.module = nullptr;
        s.generation = generation;
        // The reference the thread gives back as it exits.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(&WorkerPool::threadMain), &s.module)) {
            stop();
            return false;
        }
        HANDLE h = CreateThread(nullptr, 0, &WorkerPool::threadMain, &s, 0, nullptr);
        if (!h) {
            FreeLibrary(s.module);
            stop();
            return false;
        }
        threads.push_back(h);
    }
    return true;
}

void WorkerPool::stop() {
    if (threads.empty()) return;
    EnterCriticalSection(&lock);
    stopping = true;
    WakeAllConditionVariable(&wake);
    LeaveCriticalSection(&lock);
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE h : threads) CloseHandle(h);
    threads.clear();
    starts.clear();
    stopping = false;
}

DWORD WINAPI WorkerPool::threadMain(void* p) {
    const Start s = *static_cast<Start*>(p);
    s.pool->serve(s.lane, s.generation);
    // Frees the module and ends the thread in one call. After a plain FreeLibrary the code to
    // return to might already be unmapped.
    FreeLibraryAndExitThread(s.module, 0);
}

void WorkerPool::serve(unsigned lane, unsigned seenAtStart) {
    // Batches before the thread was made are not its own; the one that
    // made it hands over the count (a batch may begin before it runs).
    unsigned seen = seenAtStart;
    EnterCriticalSection(&lock);
    for (;;) {
        while (generation == seen && !stopping) SleepConditionVariableCS(&wake, &lock, INFINITE);
        if (stopping) break;
        seen = generation;
        LeaveCriticalSection(&lock);
        work(lane);
        EnterCriticalSection(&lock);
        if (--busy == 0) WakeConditionVariable(&done);
    }
    LeaveCriticalSection(&lock);
}

void WorkerPool::work(unsigned lane) {
    for (;;) {
        // InterlockedIncrement returns the new value, so the first taker gets 0. With 3 tasks, a
        // lane that draws 3 or more leaves.
        const unsigned task = static_cast<unsigned>(InterlockedIncrement(&next) - 1);
        if (task >= taskCount) return;
        current(context, task, lane);
    }
}

void WorkerPool::run(unsigned tasks, Task task, void* ctx) {
    if (tasks == 0) return;
    if (threads.empty() || tasks == 1) {
        for (unsigned t = 0; t < tasks; ++t) task(ctx, t, 0);
        return;
    }
    EnterCriticalSection(&lock);
    current = task;
    context = ctx;
    taskCount = tasks;
    next = 0;
    busy = static_cast<unsigned>(threads.size());
    ++generation;
    WakeAllConditionVariable(&wake);
    LeaveCriticalSection(&lock);
    work(0);
    EnterCriticalSection(&lock);
    while (busy != 0) SleepConditionVariableCS(&done, &lock, INFINITE);
    LeaveCriticalSection(&lock);
}
