// A job writing through the fake disk the way the export job does: chunks
// of the two streams through the stream objects, each recorded as written
// only when no error was raised, then finalize. Chunks up to 64 KiB carry a
// pattern that the disk keeps and the check compares; larger ones come from
// the disk's payload buffer, which it only counts, so files of any size fit
// in memory.
#pragma once

#include "FakeDisk.h"
#include "WriterSetup.h"

#include "avi/AVIOutputFile.h"
#include "common/LittleEndian.h"
#include "common/RiffReader.h"

#include <string>
#include <vector>

struct WriterJob {
    static constexpr uint32_t kPatternBytes = 1 << 16;
    static constexpr uint32_t kVideoId = le::fourcc("00dc");
    static constexpr uint32_t kAudioId = le::fourcc("01wb");

    FakeDisk disk;
    AVIOutputFile f;
    std::vector<riff::WrittenChunk> written;
    std::vector<uint8_t> pattern;
    uint8_t payload[16] = {};
    bool audio;

    explicit WriterJob(bool withAudio = true, const char* fileSystem = "NTFS")
        : pattern(kPatternBytes + 256), audio(withAudio) {
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + i / 251);
        disk.payload = payload;
        disk.fileSystem = fileSystem;
        StreamSetup s;
        s.audio = withAudio;
        s.videoChunkId = kVideoId;
        setupStreams(f, s);
    }
    // _init, as the job calls it.
    int init(const char* path = "E:\\video\\job.avi") {
        return f._init(path, 64, 48, 1, audio ? 1 : 0, 100000, 1);
    }

    // One chunk each; it counts as written only when no error is raised.
    void video(uint32_t size, bool key = true) {
        const uint8_t* data = dataFor(size);
        f.videoStream->write(key ? 0x10 : 0, data ? data : payload, size, 1);
        written.push_back({kVideoId, size, key, data});
    }
    void sound(uint32_t size) {
        const uint8_t* data = dataFor(size);
        f.audioStream->write(0, data ? data : payload, size, 0);
        written.push_back({kAudioId, size, false, data});
    }
    // One chunk of a job's script, and the script.
    struct Step {
        int stream;  // 0 video, 1 audio
        uint32_t size;
        bool key;
    };
    void write(const Step& s) { s.stream == 0 ? video(s.size, s.key) : sound(s.size); }
    void run(const std::vector<Step>& steps) {
        for (const Step& s : steps) write(s);
    }
    int frames() const {
        int n = 0;
        for (const riff::WrittenChunk& w : written) n += w.id == kVideoId;
        return n;
    }

    // What the structure reader finds wrong with the file, given the chunks
    // written (and not dropped).
    std::vector<std::string> problems() const {
        const riff::Reader r(disk);
        return riff::checkWrittenAvi(r, written);
    }

private:
    // Each chunk starts at another place of the pattern.
    const uint8_t* dataFor(uint32_t size) const {
        if (size > kPatternBytes) return nullptr;
        return pattern.data() + (written.size() * 37) % 256;
    }
};
