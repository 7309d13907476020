// One export with a compressed audio format, as a host runs it: the choice
// arrives in a settings blob (FLOUT_SETSTATE), the job runs on the plug-in's
// one PluginApp with the recording test host, and the written file is read
// back with the RIFF structure reader.
#pragma once

#include "export/TestHost.h"

#include <cstdint>
#include <string>
#include <vector>

namespace audioexport {

struct Choice {
    std::string driverName;  // long name of the ACM driver
    uint32_t tag = 0;
    uint32_t rate = 44100;
    uint32_t avgBytesPerSec = 0;  // 0: any
};

// Finds the choice in the plug-in's catalogue (after the info request) and
// hands it to the plug-in in a settings blob; false when no such format.
bool choose(const Choice& choice, std::vector<uint8_t>* formatBytes);
// Back to uncompressed audio.
void chooseUncompressed();

struct Written {
    std::vector<uint8_t> format;              // the audio stream's "strf"
    uint32_t scale = 0, rate = 0, length = 0, sampleSize = 0;  // its "strh"
    std::vector<uint8_t> audio;               // the audio chunks' data, in file order
    std::vector<uint32_t> chunkSizes;         // of the audio chunks
    std::vector<std::string> problems;        // structure checks that failed
};

// Reads the file and runs the structure checks: a well-formed RIFF/AVI, both
// streams, audio chunks agreeing with "idx1" and the standard indexes, the
// audio header agreeing with the format and the bytes written.
Written readBack(const std::string& path);

} // namespace audioexport
