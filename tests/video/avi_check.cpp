// avi_check FILE FRAMES FOURCC: reads an exported AVI with the structure
// reader and checks what a compressed export must hold: the RIFF tree, the
// video stream's handler and format, FRAMES video chunks in every index,
// each a key frame, and for "MPNG" a PNG image in every chunk. Prints every
// problem found; the exit status is 0 only when there is none.
#include "common/RiffReader.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> problems;

void check(bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
}

uint32_t fourccOf(const char* text) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && text[i]; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
    return v;
}

void checkIndexes(const riff::Reader& reader, const riff::AviFile& avi, uint32_t frames) {
    uint32_t legacy = 0;
    if (avi.idx1) {
        for (const riff::LegacyEntry& e : riff::parseIdx1(reader.data(*avi.idx1))) {
            if (e.chunkId != riff::fcc("00dc")) continue;
            ++legacy;
            check((e.flags & 0x10) != 0, "idx1: a video entry without AVIIF_KEYFRAME");
        }
    } else {
        problems.push_back("no idx1");
    }
    // Only the first RIFF chunk is covered by idx1; a short export has one.
    if (avi.riffs.size() == 1) check(legacy == frames, "idx1 lists " + std::to_string(legacy) + " video chunks");

    // The OpenDML indexes are written once the file needs a second RIFF
    // chunk; a file of one RIFF chunk keeps the placeholder.
    const riff::AviFile::Stream& video = avi.streams[0];
    if (avi.riffs.size() == 1) {
        check(video.indexSlot && video.indexSlot->id == riff::fcc("JUNK"), "no index placeholder after strf");
        return;
    }
    if (!video.indexSlot || video.indexSlot->id != riff::fcc("indx")) {
        problems.push_back("the video stream has no OpenDML super index");
        return;
    }
    const riff::SuperIndex super = riff::SuperIndex::parse(reader.data(*video.indexSlot));
    check(super.chunkId == riff::fcc("00dc"), "indx names another chunk id");
    uint64_t duration = 0;
    for (uint32_t i = 0; i < super.entriesInUse && i < super.entries.size(); ++i) duration += super.entries[i].duration;
    check(duration == frames, "indx durations add up to " + std::to_string(duration));

    uint32_t standard = 0;
    for (const riff::Chunk* c : avi.indexChunks()) {
        const riff::StandardIndex ix = riff::StandardIndex::parse(reader.data(*c));
        if (ix.chunkId != riff::fcc("00dc")) continue;
        for (uint32_t i = 0; i < ix.entriesInUse && i < ix.entries.size(); ++i) {
            ++standard;
            check((ix.entries[i].size & 0x80000000u) == 0, "ix00: a video entry marked as not a key frame");
        }
    }
    check(standard == frames, "the standard indexes list " + std::to_string(standard) + " video chunks");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: avi_check FILE FRAMES FOURCC\n");
        return 2;
    }
    const uint32_t frames = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const uint32_t fourcc = fourccOf(argv[3]);
    riff::FileSource src(argv[1]);
    if (!src.isOpen()) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    riff::Reader reader(src);
    for (const std::string& p : reader.problems()) problems.push_back("structure: " + p);
    riff::AviFile avi(reader);
    for (const std::string& p : avi.problems) problems.push_back("avi: " + p);

    if (!avi.streams.empty() && avi.streams[0].strf) {
        const riff::AviFile::Stream& video = avi.streams[0];
        check(video.header.type == riff::fcc("vids"), "stream 0 is not video");
        check(video.header.handler == fourcc, "strh fccHandler is " + riff::fccText(video.header.handler));
        check(video.header.length == frames, "strh dwLength is " + std::to_string(video.header.length));
        check(avi.mainHeader.totalFrames == frames, "avih dwTotalFrames is " + std::to_string(avi.mainHeader.totalFrames));
        const std::vector<uint8_t> strf = reader.data(*video.strf);
        check(strf.size() >= 40 && riff::rd32(&strf[16]) == fourcc, "strf biCompression is not " + std::string(argv[3]));

        uint32_t chunks = 0;
        for (const riff::Chunk* c : avi.dataChunks()) {
            if (c->id != riff::fcc("00dc")) continue;
            ++chunks;
            if (fourcc == riff::fcc("MPNG")) {
                const std::vector<uint8_t> head = reader.data(*c, 8);
                static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
                check(head.size() == 8 && std::equal(head.begin(), head.end(), signature),
                      "video chunk " + std::to_string(chunks - 1) + " is not a PNG image");
            }
        }
        check(chunks == frames, "the movi lists hold " + std::to_string(chunks) + " video chunks");
        checkIndexes(reader, avi, frames);
    } else {
        problems.push_back("no video stream format");
    }

    for (const std::string& p : problems) std::printf("problem: %s\n", p.c_str());
    std::printf("%s: %zu problem(s), %zu RIFF chunk(s), %zu stream(s)\n", argv[1], problems.size(), avi.riffs.size(),
                avi.streams.size());
    return problems.empty() ? 0 : 1;
}
