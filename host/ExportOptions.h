// The export command's options, one table row each.
#pragma once

#include "host/Choice.h"

#include <cstdint>
#include <string>
#include <vector>

struct ExportOptions {
    std::string output;
    std::string videoKind = "pattern";  // pattern, still, y4m, bgra, none
    std::string videoFile;
    int32_t width = 640, height = 480;
    bool sizeGiven = false;
    int32_t rate = 30000, scale = 1001;
    bool rateGiven = false;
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

    bool patternVideo() const { return videoKind == "pattern" || videoKind == "still"; }
};

// False after printing why the arguments are not usable.
bool parseExportOptions(const std::vector<std::string>& args, ExportOptions& o);
// The option table as --help prints it.
const std::string& exportUsage();
