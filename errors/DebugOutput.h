// The debugger output channel. Every diagnostic text goes through debugOut;
// tests install a sink to read the exact texts, the default is the system's.
#pragma once

using DebugSink = void (*)(const char* text, void* context);

void debugOut(const char* text);
// printf-style, bounded to 1,024 bytes.
void debugOutf(const char* format, ...);
// Replaces the sink; null restores OutputDebugStringA.
void setDebugSink(DebugSink sink, void* context);
