/*
 * Turns the arguments of an export command into an ExportOptions, driven by a table in which each
 * row holds an option's name, its help and the function that parses its value. The parser walks
 * the arguments once, stores values through the rows and records in o.given which options were
 * named. Only then does it check the combinations and decide whether there is audio, since both
 * depend on the whole command line and not on the order of options. Errors travel as text: an
 * empty string means success, and the first problem found is the one returned. The usage text
 * comes from the same table, so a new row shows up in the help by itself.
 */
#include "host/ExportOptions.h"

#include "host/OptionHints.h"
#include "host/source.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Accepts the text only if strtoll consumes all of it: "12x" leaves end on the x, and an empty
// string is refused by its first character. errno is cleared first because strtoll sets it on
// overflow but never resets it. On failure out keeps its value.
bool parseInt(const char* text, int64_t& out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (!*text || *end || errno == ERANGE) return false;
    out = v;
    return true;
}

// A whole number from low to high, or why not.
std::string ranged(const char* text, int64_t low, int64_t high, const char* unit, int64_t& out) {
    // A number that parses but lies out of range has already been written to out here, so callers
    // must go by the returned text and not by out.
    if (parseInt(text, out) && out >= low && out <= high) return std::string();
    return std::string(text) + " is not a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
           (unit[0] ? std::string(" ") + unit : std::string());
}

// The range is checked in 64 bits before the value is narrowed, so a large number is refused
// instead of wrapping into range. The caller's high must itself fit an int32_t. Unlike ranged,
// this leaves out alone on any error.
std::string ranged32(const char* text, int64_t low, int64_t high, const char* unit, int32_t& out) {
    int64_t v = 0;
    std::string why = ranged(text, low, high, unit, v);
    if (why.empty()) out = static_cast<int32_t>(v);
    return why;
}

// rate[/scale] or WxH: two numbers around a separator.
std::string pair32(const char* text, char separator, bool secondOptional, int64_t high, int32_t& first,
                   int32_t& second, const char* what) {
    // The split is at the first separator: "30000/1001" gives "30000" and "1001", while "1/2/3"
    // leaves "2/3" as the second number, which parseInt refuses. Without a separator, where that
    // is allowed, second keeps whatever the caller put in it.
    const char* at = std::strchr(text, separator);
    if (!at && !secondOptional) return std::string(text) + " is not " + what;
    const std::string a = at ? std::string(text, at) : std::string(text);
    if (!ranged32(a.c_str(), 1, high, "", first).empty() || (at && !ranged32(at + 1, 1, high, "", second).empty()))
        return std::string(text) + " is not " + what + " of whole numbers from 1 to " + std::to_string(high);
    return std::string();
}

using Apply = std::string (*)(ExportOptions&, const char* value);

struct OptionDef {
    const char* name;
    const char* value;  // null for a flag
    const char* help;
    // Called with null for a flag and with a real string for an option that has a value name; the
    // rows rely on this and use v unchecked.
    Apply apply;        // empty: taken; else why the value is not usable
};

// A later source replaces an earlier one here without complaint; contradiction finds the clash
// afterwards from the names in o.given. The null test matters because a std::string cannot be
// built from a null pointer.
std::string source(ExportOptions& o, const char* kind, const char* file) {
    o.videoKind = kind;
    o.videoFile = file ? file : "";
    return std::string();
}

// Each option is one row; a new choice is a new row and a field above.
const OptionDef kOptions[] = {
    {"-o", "PATH", "output file (also the first argument that is not an option)",
     [](ExportOptions& o, const char* v) { o.output = v; return std::string(); }},
    {"--pattern", nullptr, "video: the built-in moving pattern with a frame counter (default)",
     [](ExportOptions& o, const char*) { return source(o, "pattern", nullptr); }},
    {"--still", nullptr, "video: frame 0 of the pattern over and over (costs nothing per frame)",
     [](ExportOptions& o, const char*) { return source(o, "still", nullptr); }},
    {"--y4m", "FILE", "video: a YUV4MPEG2 file, FIFO or pipe ('-': standard input); 4:2:0 as yv12, 4:2:2 as yuy2",
     [](ExportOptions& o, const char* v) { return source(o, "y4m", v); }},
    {"--bgra", "FILE", "video: raw 4-byte BGRA pixels, top row first (needs --size; '-': standard input)",
     [](ExportOptions& o, const char* v) { return source(o, "bgra", v); }},
    {"--no-video", nullptr, "no video stream definition (the plug-in refuses such jobs)",
     [](ExportOptions& o, const char*) { return source(o, "none", nullptr); }},
    {"--size", "WxH", "picture size of the pattern or of --bgra (default 640x480)",
     [](ExportOptions& o, const char* v) {
         // The picture check needs both numbers, so it runs only once they have parsed; its
         // objection, if it has one, comes back in why.
         std::string why = pair32(v, 'x', false, 0x7FFFFFFF, o.width, o.height, "a size WxH");
         if (why.empty()) pictureDeliverable(o.width, o.height, why);
         return why;
     }},
    {"--rate", "R[/S]", "frame rate as rate/scale (default 30000/1001; for --y4m it replaces the file's)",
     [](ExportOptions& o, const char* v) {
         // Set before parsing because pair32 leaves the scale alone when there is no slash: "25"
         // must mean 25/1, not 25 over the default scale of 1001.
         o.scale = 1;
         return pair32(v, '/', true, 0x7FFFFFFF, o.rate, o.scale, "a rate R or R/S");
     }},
    {"--frames", "N", "number of video frames (1 to 2147483647)",
     [](ExportOptions& o, const char* v) { return ranged(v, 1, kMaxFrames, "frames", o.frames); }},
    {"--duration", "SECONDS", "length in seconds (default 10 for the pattern)",
     [](ExportOptions& o, const char* v) {
         char* end = nullptr;
         o.duration = std::strtod(v, &end);
         // strtod also reads "inf" and "nan" and turns an overflow such as "1e999" into infinity,
         // so the finite test is needed beside the range. Fractions such as 2.5 pass.
         if (*v && !*end && std::isfinite(o.duration) && o.duration > 0 && o.duration <= 1e9) return std::string();
         return std::string(v) + " is not a number of seconds above 0";
     }},
    {"--layout", "rgb|yv12|yuy2", "pixel layout handed to the plug-in (default: the source's own, or the nearest "
     "the chosen codec takes; another one is converted)",
     [](ExportOptions& o, const char* v) {
         o.layout = layoutFromName(v);
         return o.layout ? std::string() : std::string(v) + " is not rgb, yv12 or yuy2";
     }},
    {"--wav", "FILE", "audio: a PCM WAV file, FIFO or pipe ('-': standard input) instead of the tone",
     [](ExportOptions& o, const char* v) { o.wavFile = v; return std::string(); }},
    {"--tone", nullptr, "audio: the test tone, the default beside the pattern (a video file brings no audio "
     "unless --wav or --tone gives it; so do --audio-rate, --channels and --bits)",
     [](ExportOptions&, const char*) { return std::string(); }},
    {"--audio-rate", "HZ", "tone sample rate (default 48000)",
     [](ExportOptions& o, const char* v) { return ranged32(v, 1, kMaxAudioRate, "Hz", o.audioRate); }},
    {"--channels", "N", "tone channels (default 2)",
     [](ExportOptions& o, const char* v) { return ranged32(v, 1, kMaxChannels, "channels", o.channels); }},
    {"--bits", "N", "tone bits per sample: 8, 16, 24 or 32 (default 16)",
     [](ExportOptions& o, const char* v) {
         int64_t b = 0;
         // The comparison after the cast catches values that wrap: 4294967312 narrows to 16, which
         // would pass as a sample size, but it differs from b and is refused.
         if (parseInt(v, b) && deliverableBits(static_cast<int32_t>(b)) && b == static_cast<int32_t>(b)) {
             o.bits = static_cast<int32_t>(b);
             return std::string();
         }
         return std::string(v) + " is not 8, 16, 24 or 32";
     }},
    {"--no-audio", nullptr, "no audio stream",
     [](ExportOptions& o, const char*) { o.audio = false; return std::string(); }},
    {"--two-pass", nullptr, "ask for the analysis pass before the export",
     [](ExportOptions& o, const char*) { o.twoPass = true; return std::string(); }},
    {"--state", "FILE", "hand this settings blob to the plug-in first; after a choice the blob is written back "
     "to FILE (created when missing)",
     [](ExportOptions& o, const char* v) { o.stateFile = v; return std::string(); }},
    {"--codec", "ROW|NAME|FOURCC", "choose this video codec from the listing (or 'uncompressed') first",
     [](ExportOptions& o, const char* v) { o.choice.codec = v; return std::string(); }},
    {"--audio", "DRIVER:FORMAT", "choose these audio rows from the listing (or 'pcm') first",
     [](ExportOptions& o, const char* v) {
         o.choice.audio = v;
         return audioChoiceProblem(v);
     }},
    {"--configure", nullptr, "run the chosen codec's configuration dialog with the choice (needs a display)",
     [](ExportOptions& o, const char*) { o.choice.configure = true; return std::string(); }},
    {"--verbose", nullptr, "print the plug-in's debugger output as it comes",
     [](ExportOptions& o, const char*) { o.verbose = true; return std::string(); }},
    {"--memory", nullptr, "print the process's peak memory use after the export",
     [](ExportOptions& o, const char*) { o.memory = true; return std::string(); }},
};

// Options that each name the video source. A new source needs its name here as well as its row in
// the table, or a second source beside it would go unnoticed and the later one would win.
const char* const kVideoSources[] = {"--pattern", "--still", "--y4m", "--bgra", "--no-video"};

// Options that cannot stand together: the second is meaningless beside the
// first, or one says the opposite of the other.
struct Conflict {
    const char* a;
    const char* b;
    const char* why;
};
// Both names must be spelled exactly as in kOptions, since they are looked up in the set of given
// options. One row covers both orders on the command line; when several rows match, the first is
// reported.
const Conflict kConflicts[] = {
    {"--y4m", "--size", "a Y4M file's header gives its size"},
    {"--frames", "--duration", "both give the length: give one"},
    {"--wav", "--audio-rate", "a WAV file's header gives its rate (convert it first: ffmpeg -i IN.wav -ar HZ OUT.wav)"},
    {"--wav", "--channels", "a WAV file's header gives its channels"},
    {"--wav", "--bits", "a WAV file's header gives its sample size"},
    {"--no-audio", "--wav", "one asks for no audio, the other names it"},
    {"--no-audio", "--audio-rate", "there is no audio to give a rate"},
    {"--no-audio", "--channels", "there is no audio to give channels"},
    {"--no-audio", "--bits", "there is no audio to give a sample size"},
    {"--no-audio", "--tone", "one asks for no audio, the other for the tone"},
    {"--wav", "--tone", "one names a WAV file, the other the tone: give one"},
    {"--no-audio", "--audio", "there is no audio to choose a format for"},
    {"--no-video", "--size", "there is no video to give a size"},
    {"--no-video", "--layout", "there is no video to give a layout"},
    {"--no-video", "--rate", "there is no video to give a rate"},
    {"--no-video", "--frames", "there is no video to count frames of (--duration gives the audio's length)"},
    {"--no-video", "--codec", "there is no video to compress"},
    {"--no-video", "--two-pass", "there is no video to analyse"},
};

// An option that is not one of the table's, with a hint for ffmpeg's.
std::string unknownOption(const std::string& a) {
    // Options that take a value and plain flags are passed on separately, told apart by the null
    // value name.
    std::vector<std::string> valued, flags;
    for (const OptionDef& d : kOptions) (d.value ? valued : flags).push_back(d.name);
    return unknownOptionText(a, valued, flags);
}

std::string contradiction(const ExportOptions& o) {
    std::string sources;
    int count = 0;
    for (const char* s : kVideoSources)
        if (o.has(s)) {
            // The count is zero for the first name only, so the text grows as "--pattern and
            // --y4m".
            sources += std::string(count++ ? " and " : "") + s;
        }
    if (count > 1) return sources + " each name the video: give one";
    // The second name leads the sentence: "--size does not go with --y4m: a Y4M file's header
    // gives its size". The reasons in the table are worded for that order.
    for (const Conflict& c : kConflicts)
        if (o.has(c.a) && o.has(c.b)) return std::string(c.b) + " does not go with " + c.a + ": " + c.why;
    // Asks whether --size was given instead of looking at width and height, which hold a default
    // size that would misread a raw file.
    if (o.videoKind == "bgra" && !o.has("--size")) return "--bgra needs --size: a raw file does not say its size";
    // A job without video may go on without a path.
    if (o.output.empty() && o.videoKind != "none") return "no output path given";
    if (o.output == "-") return "the output cannot be standard output: the plug-in goes back to write the headers";
    return std::string();
}

} // namespace

// Expects a freshly made o, because the output path and the set of given options carry over from
// what is already in it. After an error o is only partly filled.
std::string parseExportOptions(const std::vector<std::string>& args, ExportOptions& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" is taken as a path here, so that contradiction can refuse it with its own
        // reason.
        if (a.empty() || a[0] != '-' || a == "-") {
            if (!o.output.empty()) return "more than one output path: " + o.output + " and " + a;
            o.output = a;
            continue;
        }
        const OptionDef* def = nullptr;
        // Names must match in full: there are no abbreviations and no "--name=value" form.
        for (const OptionDef& d : kOptions)
            if (a == d.name) def = &d;
        if (!def) return unknownOption(a);
        if (o.given.count(a)) return a + " is given twice";
        o.given.insert(a);
        const char* value = nullptr;
        if (def->value) {
            if (i + 1 >= args.size()) return a + " needs " + def->value;
            // The next argument is taken whatever it looks like, which lets "--wav -" name
            // standard input. The pointer stays good because args outlives the call to apply.
            value = args[++i].c_str();
        }
        const std::string why = def->apply(o, value);
        if (!why.empty()) return "bad value for " + a + ": " + why;
    }
    const std::string why = contradiction(o);
    // Audio comes from a WAV file, or as the tone beside the pattern or
    // wherever it is asked for; a video file brings none of its own.
    const bool toneAsked = o.patternVideo() || o.videoKind == "none" || o.has("--tone") || o.has("--audio-rate") ||
                           o.has("--channels") || o.has("--bits");
    // This only ever turns audio off, so --no-audio stands. With "--y4m FILE" alone there is no
    // audio; adding "--channels 1" brings in the tone.
    if (o.wavFile.empty() && !toneAsked) o.audio = false;
    return why;
}

namespace {

std::string usageText() {
    std::string s = "[options] OUTPUT\n\noptions:\n";
    for (const OptionDef& d : kOptions) {
        std::string left = std::string("  ") + d.name + (d.value ? std::string(" ") + d.value : "");
        // Pads the left column to 26 characters so that the help texts line up. The size test
        // keeps resize from cutting off a longer entry.
        if (left.size() < 26) left.resize(26, ' ');
        s += left + " " + d.help + "\n";
    }
    // These two have no row in kOptions, so their lines are padded by hand to start in the same
    // column as the other help texts.
    s += "  -y / -n                  overwrite an existing OUTPUT / never overwrite it (without either,\n"
         "                           avihost asks on a terminal and refuses elsewhere)\n";
    s += "\nSizes and speeds are in MB of 1,000,000 bytes. The result code is printed at the\n"
         "end; the exit status is 0 only for result 0, and 130 after Ctrl-C, which ends the\n"
         "video at the next frame and lets the plug-in finish the file (a fourth Ctrl-C ends\n"
         "at once, leaving the file unfinished), 143 and 129 after SIGTERM and SIGHUP, which\n"
         "build/wine-run hands on as Ctrl-C; 139 when the plug-in or a codec crashes, which\n"
         "may leave the file incomplete.";
    return s;
}

} // namespace

const std::string& exportUsage() {
    // Built on the first call and kept until the program ends, so the reference, and a pointer
    // into its text, stay valid for callers that store them.
    static const std::string text = usageText();
    return text;
}
