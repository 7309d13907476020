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
        return f.streams[stream].plan;
    }
    static const FileWriter& file(const AVIOutputFile& f) { return f.file; }
    static const AVIIndex& chunks(const AVIOutputFile& f) { return f.chunks; }
    static bool fatVolume(const AVIOutputFile& f) { return f.fatVolume; }
    // A chunk of any id, as no stream would write it.
    static void writeChunk(AVIOutputFile& f, uint32_t id, uint32_t flags, const void* data,
                           uint32_t size) {
        f.writeChunk(id, flags, data, size, id == le::fourcc("01wb") ? 0 : 1);
    }
    // Entries an index chunk gathers, and those a merged one may hold (by
    // default as many: no merge).
    static void setIndexCapacity(AVIOutputFile& f, uint32_t entries, uint32_t merged = 0) {
        f.indexCapacity = entries;
        f.mergedCapacity = merged ? merged : entries;
    }
    // How the flushes of the checkpoints run (by default beside the export
    // with the real file calls, in the writer's thread through a seam).
    static void setBarrierMode(AVIOutputFile& f, BackgroundFlush::Mode m) {
        f.file.setBarrierMode(m);
        f.barrierModeSet = true;
    }
    // The chunks claimed by each switch the writer wrote, in order: the
    // header the file on disk shows after each of those writes.
    static const std::vector<int32_t>& switchClaims(const AVIOutputFile& f) {
        return f.switchClaims;
    }
    // Checkpoints on or off, and how many were made.
    static void setCheckpoints(AVIOutputFile& f, bool on) { f.checkpointsOn = on; }
    static int checkpointsMade(const AVIOutputFile& f) { return f.checkpointsMade; }
    // Seconds spent in the checkpoints made between chunks.
    static double checkpointSeconds(const AVIOutputFile& f) {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return double(f.checkpointTicks) / double(frequency.QuadPart);
    }
    // The most index chunks a stream's super index takes (256 by default).
    static void setIndexChunkLimit(AVIOutputFile& f, int n) { f.indexChunkLimit = n; }
    // The data chunks that the file on disk holds whole: those of the last
    // checkpoint.
    static int32_t checkpointChunks(const AVIOutputFile& f) { return f.checkpointChunks; }
};
