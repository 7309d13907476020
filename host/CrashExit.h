// A fault that nothing handles (in avihost, the plug-in or a codec, on any
// thread) ends avihost with one line on standard error and a status of its
// own. Left to Wine, such a process exits with 5, or with 0 once it has made
// a thread, and a script would take the crash for success.
#pragma once

#include <string>

// The status of a crash: what a shell reports for a program ended by a
// segmentation fault (128 + SIGSEGV), as it reports 130 for Ctrl-C.
constexpr int kExitCrashed = 139;

// Installs the filter; the first thing main does.
void installCrashExit();

// While an object lives, the crash line says that this output file may be
// incomplete.
class CrashNote {
public:
    explicit CrashNote(const std::string& output);
    ~CrashNote();
    CrashNote(const CrashNote&) = delete;
    CrashNote& operator=(const CrashNote&) = delete;
};
