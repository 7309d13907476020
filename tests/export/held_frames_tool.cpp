// Exports through a test codec that holds frames back (drivers/vcm_test),
// one per case, and says what each file holds, for the reader test.
//   held_frames_tool DIR CASE...
//   CASE: HOLD:FRAMES:RELEASE:PASSES:AUDIO:LAYOUT
//     RELEASE input | count | never, PASSES one | two, AUDIO audio | mute,
//     LAYOUT yv12 | yuy2 | rgb
// For each case DIR gets NAME.avi (NAME is the case with ':' replaced by
// '-') and NAME.pcm (every PCM byte the host gave). stdout gets
//   case NAME result R given N written C kept K inputs I I ...
//   calls NAME analysis A announced F drain D drain-input-last L
// (A: the codec's calls in the analysis pass, F: lFrameCount of the
// export pass, D: the calls after the host's last frame, L: 1 when every one
// of them was given the host's last frame), then one line
//   problem NAME: TEXT
// for each fault the tool finds itself: the file's structure and indexes,
// a chunk whose bytes are not its input frame's, the reports.
#include "TestHost.h"

#include "common/RiffReader.h"
#include "drivers/vcm_test/TestCodecControl.h"
#include "host/source_pattern.h"
#include "plugin/PluginApp.h"
#include "tests/plugin/PluginAppProbe.h"
#include "video/FrameLayouts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using riff::fcc;
using testcodec::kSlot1;

constexpr uint32_t kRecordBytes = 24;

struct Case {
    std::string name;
    uint32_t hold = 0, frames = 0, release = 0;
    bool twoPass = false, audio = false;
    int32_t layout = 0;
};

bool parseCase(const std::string& text, Case* c) {
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        const size_t colon = text.find(':', at);
        f.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (f.size() != 6) return false;
    c->name = text;
    for (char& ch : c->name)
        if (ch == ':') ch = '-';
    c->hold = static_cast<uint32_t>(std::strtoul(f[0].c_str(), nullptr, 10));
    c->frames = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    if (f[2] == "input") c->release = testcodec::RELEASE_ON_INPUT;
    else if (f[2] == "count") c->release = testcodec::RELEASE_PAST_COUNT;
    else if (f[2] == "never") c->release = testcodec::RELEASE_NEVER;
    else return false;
    c->twoPass = f[3] == "two";
    c->audio = f[4] == "audio";
    c->layout = layoutFromName(f[5]);
    return c->layout != 0 && (f[3] == "one" || c->twoPass) && (c->audio || f[4] == "mute");
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Scripts slot 1 and makes it the plug-in's chosen codec, with the states
// that tell its two passes apart.
bool chooseHoldingCodec(const testcodec::Control& control, const Case& c) {
    testcodec::Script script;
    script.layouts = testcodec::ACCEPT_YUY2 | testcodec::ACCEPT_YV12 | testcodec::ACCEPT_RGB24;
    script.fourcc = testcodec::fourcc('H', 'O', 'L', 'D');
    script.holdFrames = c.hold;
    script.release = c.release;
    script.multipass = 1;
    script.stateSize = 4;
    script.frameSizes[0] = kRecordBytes;
    script.frameSizeCount = 1;
    control.reset();
    control.script(kSlot1, script);
    PluginAppProbe::selection() = OutputSelection();
    CodecCatalogue& codecs = PluginAppProbe::codecs();
    codecs.closeCodecs();
    codecs.enumerateCodecs();
    for (size_t i = 0; i < codecs.allCodecs().size(); ++i) {
        if (codecs.entry(i).installedHandler != kSlot1) continue;
        PluginAppProbe::selection().chooseCodec(static_cast<int>(i));
        const uint8_t first[4] = {1, 1, 1, 1}, second[4] = {2, 2, 2, 2}, single[4] = {0, 0, 0, 0};
        codecs.entry(i).setFirstPassState(first, 4);
        codecs.entry(i).setSecondPassState(second, 4);
        codecs.entry(i).setSinglePassState(single, 4);
        control.clearLog();
        return true;
    }
    return false;
}

// Host frame n as the codec is given it: RGB as 24-bit rows padded to whole
// words, the other layouts as the host gives them.
std::vector<uint8_t> asGiven(const TestHost& host, uint32_t n) {
    const std::vector<uint8_t> frame = host.hostFrame(n);
    if (host.layout != LAYOUT_RGB) return frame;
    const size_t w = static_cast<size_t>(host.width), h = static_cast<size_t>(host.height);
    const size_t row = (w * 3 + 3) & ~static_cast<size_t>(3);
    std::vector<uint8_t> given(row * h, 0);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t k = 0; k < 3; ++k) given[y * row + x * 3 + k] = frame[(y * w + x) * 4 + k];
    return given;
}

class Report {
public:
    explicit Report(const std::string& name) : name(name) {}
    void problem(const std::string& text) { std::printf("problem %s: %s\n", name.c_str(), text.c_str()); }

private:
    std::string name;
};

// The video chunks and both kinds of index: no empty chunk is a key frame,
// each chunk is indexed once with its size and flag, and each reported.
void checkIndexes(const ParsedFile& f, const std::vector<const riff::Chunk*>& video,
                  const std::vector<HostEvent>& reports, Report& r) {
    std::vector<bool> keys;
    if (f.avi.idx1) {
        for (const riff::LegacyEntry& e : riff::parseIdx1(f.reader.data(*f.avi.idx1))) {
            if ((e.chunkId & 0xFFFF) != (fcc("00dc") & 0xFFFF)) continue;
            if (e.length == 0 && (e.flags & 0x10)) r.problem("an empty chunk is a key frame in idx1");
            keys.push_back((e.flags & 0x10) != 0);
        }
    }
    for (const riff::Chunk* ix : f.avi.indexChunks()) {
        const riff::StandardIndex si = riff::StandardIndex::parse(f.reader.data(*ix));
        for (const riff::StandardIndexEntry& e : si.entries)
            if ((e.size & 0x7FFFFFFF) == 0 && !(e.size & 0x80000000u))
                r.problem("an empty chunk is a key frame in a standard index");
    }
    if (keys.size() != video.size())
        r.problem("idx1 lists " + std::to_string(keys.size()) + " video chunks of " + std::to_string(video.size()));
    if (reports.size() != video.size())
        r.problem(std::to_string(reports.size()) + " frame reports for " + std::to_string(video.size()) + " chunks");
    for (size_t i = 0; i < video.size() && i < reports.size(); ++i) {
        if (reports[i].bytes != video[i]->size) r.problem("report " + std::to_string(i) + " gives another size");
        if (i < keys.size() && (reports[i].keyFrame != 0) != keys[i])
            r.problem("report " + std::to_string(i) + " gives another key flag than idx1");
    }
}

void runCase(const testcodec::Control& control, const Case& c, const std::string& dir) {
    Report r(c.name);
    if (!chooseHoldingCodec(control, c)) {
        r.problem("the test codec is not in the catalogue");
        return;
    }
    TestHost host;
    host.layout = c.layout;
    host.width = 32;
    host.height = 18;
    host.frames = c.frames;
    host.audio = c.audio;
    host.twoPass = c.twoPass;
    host.path = dir + "\\" + c.name + ".avi";
    DebugTexts debug;
    const int32_t result = host.run();
    if (!writeFile(dir + "\\" + c.name + ".pcm", host.pcm)) r.problem("cannot write the PCM reference");

    const ParsedFile f(host.path);
    for (const std::string& p : f.reader.problems()) r.problem("structure: " + p);
    for (const std::string& p : f.avi.problems) r.problem("layout: " + p);
    std::vector<const riff::Chunk*> video;
    for (const riff::Chunk* ch : f.avi.dataChunks())
        if ((ch->id & 0xFFFF) == (fcc("00dc") & 0xFFFF)) video.push_back(ch);
    if (f.avi.mainHeader.totalFrames != video.size()) r.problem("avih counts another number of frames");
    if (!f.avi.streams.empty() && f.avi.streams[0].header.length != video.size())
        r.problem("the video header counts another number of frames");
    if (f.avi.dmlh && riff::rd32(f.reader.data(*f.avi.dmlh).data()) != video.size())
        r.problem("dmlh counts another number of frames");
    checkIndexes(f, video, host.only(HostEvent::FrameReport), r);

    std::string inputs;
    for (size_t i = 0; i < video.size(); ++i) {
        const std::vector<uint8_t> d = f.reader.data(*video[i]);
        if (d.size() != kRecordBytes) {
            r.problem("chunk " + std::to_string(i) + " has " + std::to_string(d.size()) + " bytes");
            inputs += " -1";
            continue;
        }
        const uint32_t input = riff::rd32(&d[testcodec::held_record::kInput]);
        inputs += " " + std::to_string(input);
        if (riff::rd32(&d[testcodec::held_record::kSlot]) != kSlot1) r.problem("chunk " + std::to_string(i) + " is not the codec's");
        const std::vector<uint8_t> given = asGiven(host, input);
        if (input >= c.frames ||
            riff::rd32(&d[testcodec::held_record::kHash]) != testcodec::pictureHash(given.data(), given.size()))
            r.problem("chunk " + std::to_string(i) + " is not the encoding of host frame " + std::to_string(input));
    }

    // The codec's calls: the analysis pass is the sequence before the last
    // ICM_COMPRESS_BEGIN; the drain the export's calls past the host's frames.
    const std::vector<testcodec::LogEntry> log = control.logOf(kSlot1);
    size_t exportBegin = 0;
    int32_t announced = -1;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].msg == ICM_COMPRESS_BEGIN) exportBegin = i;
    size_t analysisCalls = 0, drainCalls = 0;
    bool drainLast = true;
    const std::vector<uint8_t> lastFrameBytes = asGiven(host, c.frames ? c.frames - 1 : 0);
    for (size_t i = 0; i < log.size(); ++i) {
        const testcodec::LogEntry& e = log[i];
        // lFrameCount of the last announcement before the export's begin.
        if (e.msg == ICM_COMPRESS_FRAMES_INFO && i < exportBegin && e.byteCount >= 28)
            announced = static_cast<int32_t>(riff::rd32(&e.bytes[24]));
        if (e.msg != ICM_COMPRESS) continue;
        if (i < exportBegin) {
            ++analysisCalls;
        } else if (e.detail[2] >= c.frames) {
            ++drainCalls;
            uint32_t h = 0;
            std::memcpy(&h, e.bytes, 4);
            if (h != testcodec::pictureHash(lastFrameBytes.data(), lastFrameBytes.size())) drainLast = false;
        }
    }
    int kept = 0;
    for (const std::string& t : debug.texts) {
        const size_t at = t.find("the codec kept back ");
        if (at != std::string::npos) kept = std::atoi(t.c_str() + at + std::strlen("the codec kept back "));
    }
    std::printf("case %s result %d given %u written %u kept %d inputs%s\n", c.name.c_str(), result, c.frames,
                static_cast<unsigned>(video.size()), kept, inputs.c_str());
    std::printf("calls %s analysis %u announced %d drain %u drain-input-last %d\n", c.name.c_str(),
                static_cast<unsigned>(analysisCalls), announced, static_cast<unsigned>(drainCalls), drainLast ? 1 : 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: held_frames_tool DIR HOLD:FRAMES:RELEASE:PASSES:AUDIO:LAYOUT...\n");
        return 1;
    }
    testcodec::Control control;
    if (!control.ok()) {
        std::fprintf(stderr, "the test codec is not installed\n");
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        Case c;
        if (!parseCase(argv[i], &c)) {
            std::fprintf(stderr, "bad case %s\n", argv[i]);
            return 1;
        }
        runCase(control, c, argv[1]);
    }
    PluginAppProbe::selection() = OutputSelection();
    PluginAppProbe::codecs().closeCodecs();
    control.reset();
    std::fflush(stdout);
    return 0;
}
