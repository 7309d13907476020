// ACM calls reached through pointers that tests and benchmarks may replace:
// failures Wine cannot produce, and time spent in the codec. Each defaults
// to the real call.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

namespace acmcalls {

using DriverClose = MMRESULT(WINAPI*)(HACMDRIVER driver, DWORD flags);
// Closing a driver after its formats were walked.
extern DriverClose catalogueDriverClose;

using StreamConvert = MMRESULT(WINAPI*)(HACMSTREAM stream, LPACMSTREAMHEADER header, DWORD flags);
// Every conversion of the export's stream (timed by the benchmark).
extern StreamConvert streamConvert;

} // namespace acmcalls
