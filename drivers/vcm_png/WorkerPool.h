// A fixed set of threads that runs one batch of tasks at a time. run() hands
// out task numbers 0..n-1; the pool's threads and the calling thread take
// them until none are left, and run() returns when every task is done. Each
// taker is a lane (0 is the caller, 1.. the threads), so a task can use the
// scratch of its lane without locks.
//
// Every thread holds a reference to this DLL while it lives, so a host that
// frees the DLL while an instance is still open does not pull the code from
// under a thread; stop() (and the destructor) ends and joins them all.
#pragma once

#include <windows.h>

#include <vector>

class WorkerPool {
public:
    using Task = void (*)(void* context, unsigned task, unsigned lane);

    WorkerPool();
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // lanes - 1 threads beside the caller; false (and no thread: run() then
    // works every task on the caller's lane) on failure.
    bool start(unsigned lanes);
    void stop();
    unsigned lanes() const { return static_cast<unsigned>(threads.size()) + 1; }

    void run(unsigned tasks, Task task, void* context);

private:
    struct Start {
        WorkerPool* pool;
        unsigned lane;
        HMODULE module;
        unsigned generation;
    };
    static DWORD WINAPI threadMain(void* start);
    void work(unsigned lane);
    void serve(unsigned lane, unsigned seenAtStart);

    CRITICAL_SECTION lock;
    CONDITION_VARIABLE wake, done;
    std::vector<HANDLE> threads;
    std::vector<Start> starts;
    unsigned generation = 0, busy = 0;
    bool stopping = false;
    Task current = nullptr;
    void* context = nullptr;
    unsigned taskCount = 0;
    volatile LONG next = 0;
};
