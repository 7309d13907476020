/*
 * Hands each diagnostic text to the installed sink, or to OutputDebugStringA while the sink is
 * null.
 */
#include "errors/DebugOutput.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace {
DebugSink g_sink = nullptr;
void* g_context = nullptr;
} // namespace

void debugOut(const char* text) {
    if (g_sink)
        g_sink(text, g_context);
    else
        OutputDebugStringA(text);
}

void debugOutf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts longer texts to 1,023 characters and still terminates them.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    debugOut(buffer);
}

void setDebugSink(DebugSink sink, void* context) {
    g_sink = sink;
    g_context = context;
}
