// ACM calls whose failure Wine cannot produce, reached through pointers that
// tests may replace; each defaults to the real call.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

namespace acmcalls {

using DriverClose = MMRESULT(WINAPI*)(HACMDRIVER driver, DWORD flags);
// Closing a driver after its formats were walked.
extern DriverClose catalogueDriverClose;

} // namespace acmcalls
