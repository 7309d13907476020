// The export command's options, one table row each, and the contradictions
// refused before anything runs.
#pragma once

#include "host/Choice.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ExportOptions {
    std::string output;
    std::string videoKind = "pattern";  // pattern, still, y4m, bgra, none
    std::string videoFile;
    int32_t width = 640, height = 480;
    int32_t rate = 30000, scale = 1001;
    int64_t frames = -1;
    double duration = -1;
    int32_t layout = 0;  // 0: the source's own (rgb for the pattern)
    std::string wavFile;
    bool audio = true;
    int32_t audioRate = 48000, channels = 2, bits = 16;
    bool twoPass = false;
    std::string stateFile;
    ChoiceRequest choice;
    bool verbose = false;
    bool memory = false;
    // The options given, by name.
    std::set<std::string> given;

    bool patternVideo() const { return videoKind == "pattern" || videoKind == "still"; }
    bool has(const char* option) const { return given.count(option) != 0; }
};

// Empty when the arguments are usable, else why not, in one line.
std::string parseExportOptions(const std::vector<std::string>& args, ExportOptions& o);
// The option table as --help prints it.
const std::string& exportUsage();

// The most frames an export takes (the file's frame counts are 32-bit).
constexpr int64_t kMaxFrames = 0x7FFFFFFF;
