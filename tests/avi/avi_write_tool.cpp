// Writes an AVI of uncompressed frames and PCM audio with AVIOutputFile, the
// way an export job does, with content that a checker can regenerate:
//   frame i, byte k: (k + 7 i) mod 256, with i stored in its first 4 bytes;
//   audio stream byte m: m mod 251.
// Audio follows each frame, as much as is due by the frame's end time.
// After finalize the file is read back with the structure reader and every
// index entry is followed to its chunk; problems are printed and fail the run.
// Exit code 0: all written; 3: a write failed, and the file holds, complete,
// what came before; 1: anything else.
//
// avi_write_tool PATH FRAMES WIDTH HEIGHT FPS AUDIO_RATE CHANNELS BITS
//   (AUDIO_RATE 0: no audio)
#include "WriterSetup.h"

#include "avi/AVIOutputFile.h"
#include "common/LittleEndian.h"
#include "common/RiffReader.h"
#include "errors/MyError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string path;
    int frames = 0, width = 0, height = 0, fps = 25;
    int audioRate = 0, channels = 0, bits = 0;
};

// The job's stream headers and formats for these options.
StreamSetup streamSetup(const Options& o) {
    StreamSetup s;
    s.width = o.width;
    s.height = o.height;
    s.rate = uint32_t(o.fps);
    s.audio = o.audioRate != 0;
    s.channels = uint16_t(o.channels);
    s.bitsPerSample = uint16_t(o.bits);
    s.samplesPerSec = uint32_t(o.audioRate);
    return s;
}

// Follows every index of the file to its chunks; returns the problems.
std::vector<std::string> verify(const std::string& path, int frames, int64_t audioBytes) {
    std::vector<std::string> bad;
    riff::FileSource src(path);
    if (!src.isOpen()) return {"cannot open the written file"};
    riff::Reader r(src);
    for (const std::string& p : r.problems()) bad.push_back("structure: " + p);
    riff::AviFile avi(r);
    for (const std::string& p : avi.problems) bad.push_back("layout: " + p);
    if (!bad.empty()) return bad;

    std::printf("RIFF chunks: %zu, index chunks: %zu\n", avi.riffs.size(),
                avi.indexChunks().size());
    const size_t streams = avi.streams.size();
    int64_t indexedFrames = 0, indexedAudio = 0;
    for (size_t s = 0; s < streams; ++s) {
        const riff::AviFile::Stream& st = avi.streams[s];
        if (avi.riffs.size() == 1) break;
        if (!st.indexSlot || st.indexSlot->id != riff::fcc("indx")) {
            bad.push_back("stream " + std::to_string(s) + " has no super index");
            continue;
        }
        const riff::SuperIndex sup = riff::SuperIndex::parse(r.data(*st.indexSlot));
        for (uint32_t e = 0; e < sup.entriesInUse && e < sup.entries.size(); ++e) {
            const riff::SuperIndexEntry& se = sup.entries[e];
            const uint32_t ixId = r.u32At(se.offset);
            const uint32_t ixSize = r.u32At(se.offset + 4);
            if ((ixId & 0xFFFF) != (riff::fcc("ix00") & 0xFFFF) || ixSize + 8 != se.size) {
                bad.push_back("super index entry " + std::to_string(e) +
                              " does not point at its index chunk");
                continue;
            }
            const riff::StandardIndex ix =
                riff::StandardIndex::parse(r.bytes(se.offset + 8, ixSize));
            for (const riff::StandardIndexEntry& x : ix.entries) {
                const uint64_t data = ix.baseOffset + x.offset;
                if (r.u32At(data - 8) != ix.chunkId ||
                    r.u32At(data - 4) != (x.size & 0x7FFFFFFF)) {
                    bad.push_back("an index entry does not point at the data of its chunk");
                    break;
                }
                if (s == 0) {
                    ++indexedFrames;
                    // The first 4 bytes of frame i hold i.
                    if (int64_t(r.u32At(data)) != indexedFrames - 1) {
                        bad.push_back("frame " + std::to_string(indexedFrames - 1) +
                                      " is out of order");
                        break;
                    }
                } else {
                    indexedAudio += x.size & 0x7FFFFFFF;
                }
            }
        }
    }
    if (avi.riffs.size() > 1) {
        if (indexedFrames != frames)
            bad.push_back("the standard indexes cover " + std::to_string(indexedFrames) +
                          " frames of " + std::to_string(frames));
        if (streams > 1 && indexedAudio != audioBytes)
            bad.push_back("the standard indexes cover " + std::to_string(indexedAudio) +
                          " audio bytes of " + std::to_string(audioBytes));
    }
    return bad;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: avi_write_tool PATH FRAMES WIDTH HEIGHT FPS AUDIO_RATE CHANNELS "
                     "BITS\n");
        return 2;
    }
    Options o;
    o.path = argv[1];
    o.frames = std::atoi(argv[2]);
    o.width = std::atoi(argv[3]);
    o.height = std::atoi(argv[4]);
    o.fps = std::atoi(argv[5]);
    o.audioRate = std::atoi(argv[6]);
    o.channels = std::atoi(argv[7]);
    o.bits = std::atoi(argv[8]);

    const size_t frameBytes = size_t(o.width) * o.height * 3;
    std::vector<uint8_t> videoBase(frameBytes + 256);
    for (size_t k = 0; k < videoBase.size(); ++k) videoBase[k] = uint8_t(k);
    std::vector<uint8_t> frame(frameBytes);

    const int align = o.channels * o.bits / 8;
    const int64_t maxAudioChunk = o.audioRate ? (int64_t(o.audioRate) / o.fps + 2) * align : 0;
    std::vector<uint8_t> audioBase(size_t(maxAudioChunk) + 251);
    for (size_t m = 0; m < audioBase.size(); ++m) audioBase[m] = uint8_t(m % 251);

    // As an export job does: a failed write ends the loop, and finalize
    // still completes the file from what was written.
    int64_t audioBytes = 0;
    int framesWritten = 0;
    bool writeFailed = false;
    {
        AVIOutputFile f;
        setupStreams(f, streamSetup(o));
        try {
            if (f._init(o.path.c_str(), o.width, o.height, 1, o.audioRate ? 1 : 0, 100000, 1) !=
                1) {
                std::fprintf(stderr, "_init failed\n");
                return 1;
            }
        } catch (const MyError& e) {
            std::fprintf(stderr, "_init error: %s\n", e.messageOrEmpty());
            return 1;
        }
        try {
            int64_t samplesDone = 0;
            for (int i = 0; i < o.frames; ++i) {
                std::memcpy(frame.data(), videoBase.data() + (7 * i) % 256, frameBytes);
                le::put32(frame.data(), 0, uint32_t(i));
                f.videoStream->write(0x10, frame.data(), uint32_t(frameBytes), 1);
                ++framesWritten;
                if (o.audioRate) {
                    const int64_t due = int64_t(i + 1) * o.audioRate / o.fps;
                    const uint32_t bytes = uint32_t((due - samplesDone) * align);
                    f.audioStream->write(0, audioBase.data() + audioBytes % 251, bytes, 0);
                    samplesDone = due;
                    audioBytes += bytes;
                }
            }
        } catch (const MyError& e) {
            std::printf("write error after %d frames: %s\n", framesWritten, e.messageOrEmpty());
            writeFailed = true;
        }
        try {
            if (f.finalize() != 1) {
                std::fprintf(stderr, "finalize failed\n");
                return 1;
            }
        } catch (const MyError& e) {
            std::fprintf(stderr, "finalize error: %s\n", e.messageOrEmpty());
            return 1;
        }
        std::printf("frames %d, audio bytes %lld\n", framesWritten,
                    static_cast<long long>(audioBytes));
    }

    const std::vector<std::string> bad = verify(o.path, framesWritten, audioBytes);
    for (const std::string& b : bad) std::fprintf(stderr, "%s\n", b.c_str());
    if (!bad.empty()) return 1;
    return writeFailed ? 3 : 0;
}
