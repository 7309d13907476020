// A look inside AVIOutputFile for tests: its RIFF bookkeeping, its index
// plans and its file, read-only; and, before _init, a smaller capacity of
// the standard index chunks, so that the limit of 256 of them per stream can
// be reached with a few hundred chunks.
#pragma once

#include "avi/AVIOutputFile.h"

class AVIOutputFileProbe {
public:
    static const RiffLayout& riffs(const AVIOutputFile& f) { return f.riffs; }
    static const StandardIndexPlan& plan(const AVIOutputFile& f, int stream) {
        return f.plans[stream];
    }
    static const FileWriter& file(const AVIOutputFile& f) { return f.file; }
    static const AVIIndex& chunks(const AVIOutputFile& f) { return f.chunks; }
    static bool fatVolume(const AVIOutputFile& f) { return f.fatVolume; }
    static void setIndexCapacity(AVIOutputFile& f, uint32_t entries) { f.indexCapacity = entries; }
};
