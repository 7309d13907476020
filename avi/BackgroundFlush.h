// A flush of the output file (FlushFileBuffers through the file call seam)
// that runs beside the export: the writer starts it and goes on writing, and
// later asks whether it has returned. One at a time: a flush is started only
// after the one before it has been seen to return, so none is ever queued.
//
// Three ways of running it: on a thread of its own (the default where the
// real file calls are in force), in the caller's thread when it is started,
// its return seen at the next look (tests: the calls through a seam stay on
// one thread, and the writer's steps still come apart), or not apart at all
// (the writer finishes each checkpoint where it begins).
#pragma once

#include <windows.h>

class BackgroundFlush {
public:
    // Off: no flush at all (benchmarks weigh the barriers against it).
    enum class Mode { Thread, Deferred, Synchronous, Off };

    BackgroundFlush() = default;
    // Waits for a flush still running, then ends the thread.
    ~BackgroundFlush();
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    void setMode(Mode m) { mode = m; }
    Mode currentMode() const { return mode; }

    // Starts a flush of the file (after the one before it has returned).
    // Where no thread can be had, it runs in the caller's thread.
    void start(HANDLE file);
    // Whether the flush started last has returned (true when none was).
    bool returned();
    // Waits until it has returned.
    void wait();
    // Whether the flush that returned succeeded, and the system's code if not.
    bool succeeded() const { return ok; }
    DWORD error() const { return code; }

private:
    static DWORD WINAPI run(LPVOID self);
    void flushNow();
    bool ensureThread();

    Mode mode = Mode::Thread;
    HANDLE thread = nullptr;
    HANDLE request = nullptr;  // auto-reset: a flush is wanted
    HANDLE done = nullptr;     // manual-reset: the flush has returned
    HANDLE file = nullptr;
    volatile LONG quit = 0;
    bool running = false;
    bool ok = true;
    DWORD code = 0;
};
