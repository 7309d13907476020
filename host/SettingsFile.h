// The settings blob kept in a file between runs, as a host keeps it: handed
// to the plug-in with the state request and fetched with the state query.
#pragma once

#include "host/Session.h"

#include <cstdint>
#include <string>
#include <vector>

// Why the plug-in does not take these bytes as a settings blob (its tag, its
// stored size or counts that run past the end), or empty when they are one.
std::string settingsBlobProblem(const std::vector<uint8_t>& blob);

struct Restored {
    size_t bytes = 0;
    bool taken = false;
    std::string why;  // when not taken: the reason, or the file's problem
};

// Whether a settings file is there, its path taken as windowsPath takes it.
bool settingsFileExists(const std::string& file);
// The state request with the blob from file. The plug-in answers nothing, so
// whether it took the blob is judged from the blob and from what the state
// query says before and after.
Restored restoreSettings(const Session& session, const std::string& file);
// restoreSettings that fails with one line unless the blob was taken.
bool restoreSettings(const Session& session, const std::string& file, std::string& error);
// The state query into file.
bool saveSettings(const Session& session, const std::string& file, size_t* bytes, std::string& error);
