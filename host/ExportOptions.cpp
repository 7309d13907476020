#include "host/ExportOptions.h"

#include "host/Command.h"
#include "host/source.h"

#include <cstdlib>
#include <cstring>

namespace {

bool parseInt(const char* text, int64_t& out) {
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (!*text || *end) return false;
    out = v;
    return true;
}

bool positive32(const char* text, int32_t& out) {
    int64_t v;
    if (!parseInt(text, v) || v <= 0 || v > 0x7FFFFFFF) return false;
    out = static_cast<int32_t>(v);
    return true;
}

using Apply = bool (*)(ExportOptions&, const char* value);

struct OptionDef {
    const char* name;
    const char* value;  // null for a flag
    const char* help;
    Apply apply;
};

// Each option is one row; a new choice is a new row and a field above.
const OptionDef kOptions[] = {
    {"-o", "PATH", "output file (also the first argument that is not an option)",
     [](ExportOptions& o, const char* v) { o.output = v; return true; }},
    {"--pattern", nullptr, "video: the built-in moving pattern with a frame counter (default)",
     [](ExportOptions& o, const char*) { o.videoKind = "pattern"; return true; }},
    {"--still", nullptr, "video: frame 0 of the pattern over and over (costs nothing per frame)",
     [](ExportOptions& o, const char*) { o.videoKind = "still"; return true; }},
    {"--y4m", "FILE", "video: a YUV4MPEG2 file (4:2:0 as yv12, 4:2:2 as yuy2)",
     [](ExportOptions& o, const char* v) { o.videoKind = "y4m"; o.videoFile = v; return true; }},
    {"--bgra", "FILE", "video: raw 4-byte BGRA pixels, top row first (needs --size)",
     [](ExportOptions& o, const char* v) { o.videoKind = "bgra"; o.videoFile = v; return true; }},
    {"--no-video", nullptr, "no video stream definition (the plug-in refuses such jobs)",
     [](ExportOptions& o, const char*) { o.videoKind = "none"; return true; }},
    {"--size", "WxH", "picture size (default 640x480)",
     [](ExportOptions& o, const char* v) {
         const char* x = std::strchr(v, 'x');
         if (!x) return false;
         std::string w(v, x);
         o.sizeGiven = true;
         return positive32(w.c_str(), o.width) && positive32(x + 1, o.height);
     }},
    {"--rate", "R[/S]", "frame rate as rate/scale (default 30000/1001)",
     [](ExportOptions& o, const char* v) {
         const char* slash = std::strchr(v, '/');
         std::string r = slash ? std::string(v, slash) : std::string(v);
         o.scale = 1;
         o.rateGiven = true;
         return positive32(r.c_str(), o.rate) && (!slash || positive32(slash + 1, o.scale));
     }},
    {"--frames", "N", "number of video frames",
     [](ExportOptions& o, const char* v) { return parseInt(v, o.frames) && o.frames >= 0; }},
    {"--duration", "SECONDS", "length in seconds (default 10 for the pattern)",
     [](ExportOptions& o, const char* v) {
         char* end = nullptr;
         o.duration = std::strtod(v, &end);
         return *v && !*end && o.duration >= 0;
     }},
    {"--layout", "rgb|yv12|yuy2", "pixel layout handed to the plug-in (default rgb)",
     [](ExportOptions& o, const char* v) { o.layout = layoutFromName(v); return o.layout != 0; }},
    {"--wav", "FILE", "audio: a PCM WAV file instead of the tone",
     [](ExportOptions& o, const char* v) { o.wavFile = v; o.audio = true; return true; }},
    {"--audio-rate", "HZ", "tone sample rate (default 48000)",
     [](ExportOptions& o, const char* v) { return positive32(v, o.audioRate); }},
    {"--channels", "N", "tone channels (default 2)",
     [](ExportOptions& o, const char* v) { return positive32(v, o.channels) && o.channels <= 8; }},
    {"--bits", "N", "tone bits per sample: 8, 16, 24 or 32 (default 16)",
     [](ExportOptions& o, const char* v) {
         return positive32(v, o.bits) && (o.bits == 8 || o.bits == 16 || o.bits == 24 || o.bits == 32);
     }},
    {"--no-audio", nullptr, "no audio stream",
     [](ExportOptions& o, const char*) { o.audio = false; return true; }},
    {"--two-pass", nullptr, "ask for the analysis pass before the export",
     [](ExportOptions& o, const char*) { o.twoPass = true; return true; }},
    {"--state", "FILE", "hand this settings blob to the plug-in (FLOUT_SETSTATE) first; after a choice "
     "the blob is written back to FILE (created when missing)",
     [](ExportOptions& o, const char* v) { o.stateFile = v; return true; }},
    {"--codec", "ROW|NAME|FOURCC", "choose this video codec from the listing (or 'uncompressed') first",
     [](ExportOptions& o, const char* v) { o.choice.codec = v; return true; }},
    {"--audio", "DRIVER:FORMAT", "choose these audio rows from the listing (or 'pcm') first",
     [](ExportOptions& o, const char* v) { o.choice.audio = v; return true; }},
    {"--configure", nullptr, "run the chosen codec's configuration dialog with the choice",
     [](ExportOptions& o, const char*) { o.choice.configure = true; return true; }},
    {"--verbose", nullptr, "print the plug-in's debugger output as it comes",
     [](ExportOptions& o, const char*) { o.verbose = true; return true; }},
    {"--memory", nullptr, "print the process's peak memory use after the export",
     [](ExportOptions& o, const char*) { o.memory = true; return true; }},
};

} // namespace

bool parseExportOptions(const std::vector<std::string>& args, ExportOptions& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty() || a[0] != '-') {
            if (!o.output.empty()) return fail("more than one output path: " + a) == 0;
            o.output = a;
            continue;
        }
        const OptionDef* def = nullptr;
        for (const OptionDef& d : kOptions)
            if (a == d.name) def = &d;
        if (!def) return fail("unknown option " + a + " (try export --help)") == 0;
        const char* value = nullptr;
        if (def->value) {
            if (i + 1 >= args.size()) return fail(a + " needs " + def->value) == 0;
            value = args[++i].c_str();
        }
        if (!def->apply(o, value)) return fail("bad value for " + a + ": " + (value ? value : "")) == 0;
    }
    if (o.output.empty() && o.videoKind != "none") return fail("no output path given") == 0;
    return true;
}

namespace {

std::string usageText() {
    std::string s = "[options] OUTPUT\n\noptions:\n";
    for (const OptionDef& d : kOptions) {
        std::string left = std::string("  ") + d.name + (d.value ? std::string(" ") + d.value : "");
        if (left.size() < 26) left.resize(26, ' ');
        s += left + " " + d.help + "\n";
    }
    s += "\nSizes and speeds are in MB of 1,000,000 bytes. The result code is printed at the\n"
         "end; the exit status is 0 only for result 0, and 130 after Ctrl-C, which ends the\n"
         "video at the next frame and lets the plug-in finish the file.";
    return s;
}

} // namespace

const std::string& exportUsage() {
    static const std::string text = usageText();
    return text;
}

