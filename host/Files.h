// Files as avihost names and reads them, and the system's reasons when it
// cannot.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// A Linux path as the Windows side sees it (the Wine drive of the root);
// other paths, and every path on Windows, as they are.
std::string windowsPath(const std::string& path);

// A Windows path of the Wine drive of the root as the Linux path it stands
// for, for messages; other paths as they are.
std::string userPath(const std::string& path);

// The whole file, of up to limit bytes; false for a larger one (with
// ERROR_FILE_TOO_LARGE) or when it cannot be read.
bool readFile(const std::string& path, std::vector<uint8_t>& out, uint64_t limit = UINT64_MAX);
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The system's text for an error code, without its line end.
std::string systemText(DWORD error);

// Why a file could not be created at path (already in Windows form), as the
// system says it, or empty when it can be created after all. Nothing is left
// behind: a file that did not exist is not created.
std::string whyNotCreatable(const std::string& path);
