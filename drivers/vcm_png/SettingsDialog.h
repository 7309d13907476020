// The codec's settings dialog (ICM_CONFIGURE): level, match search, row
// filter and threads, from the dialog resource in this DLL.
#pragma once

#include "PngSettings.h"

#include <windows.h>

namespace mpng {

// Shows the dialog over parent, starting from settings. True when the user
// chose OK (settings then holds the choice); false for Cancel, or when the
// dialog could not be shown (*shown false then).
bool runSettingsDialog(HWND parent, Settings& settings, bool* shown);

} // namespace mpng
