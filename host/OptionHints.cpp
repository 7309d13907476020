/*
 * Builds the texts for an unknown command-line option and for an output name without the .avi
 * ending. An unknown option is first tested for the --name=value form against the command's own
 * options, then looked up in a table of ffmpeg options, and otherwise reported plainly. Both
 * functions only return strings; printing them is left to the caller.
 */
#include "host/OptionHints.h"

#include <algorithm>
#include <cctype>

namespace {

// One pair of the table: the option exactly as typed for ffmpeg, and the sentence appended when it
// matches.
struct Hint {
    const char* ffmpeg;
    const char* avihost;
};

// ffmpeg's options, each with what avihost's export takes for it.
const Hint kHints[] = {
    {"-i", "avihost export names each source by its kind: --y4m FILE (or -), --bgra FILE --size WxH, --wav FILE"},
    {"-an", "avihost export leaves the audio out with --no-audio"},
    {"-vn", "avihost export leaves the video out with --no-video"},
    {"-c:v", "avihost export chooses the video codec with --codec ROW|NAME|FOURCC (avihost codecs lists them)"},
    {"-codec:v", "avihost export chooses the video codec with --codec ROW|NAME|FOURCC (avihost codecs lists them)"},
    {"-vcodec", "avihost export chooses the video codec with --codec ROW|NAME|FOURCC (avihost codecs lists them)"},
    {"-c", "avihost export chooses the video codec with --codec ROW|NAME|FOURCC and the audio format with --audio "
           "DRIVER:FORMAT|pcm"},
    {"-codec", "avihost export chooses the video codec with --codec ROW|NAME|FOURCC and the audio format with "
               "--audio DRIVER:FORMAT|pcm"},
    {"-c:a", "avihost export chooses the audio format with --audio DRIVER:FORMAT|pcm (avihost audio lists them)"},
    {"-codec:a", "avihost export chooses the audio format with --audio DRIVER:FORMAT|pcm (avihost audio lists them)"},
    {"-acodec", "avihost export chooses the audio format with --audio DRIVER:FORMAT|pcm (avihost audio lists them)"},
    {"-f", "avihost export always writes an AVI file, and reads each source by the option that names it: --y4m, "
           "--bgra, --wav"},
    {"-v", "avihost has no log levels; avihost export --verbose prints the plug-in's debugger output"},
    {"-loglevel", "avihost has no log levels; avihost export --verbose prints the plug-in's debugger output"},
    {"-r", "avihost export sets the frame rate with --rate R[/S]"},
    {"-s", "avihost export sets the picture size with --size WxH"},
    {"-t", "avihost export sets the length with --duration SECONDS"},
    {"-frames:v", "avihost export sets the number of frames with --frames N"},
    {"-vframes", "avihost export sets the number of frames with --frames N"},
    {"-pix_fmt", "avihost export sets the pixel layout with --layout rgb|yv12|yuy2"},
    {"-ar", "avihost export sets the tone's sample rate with --audio-rate HZ"},
    {"-ac", "avihost export sets the tone's channels with --channels N"},
    {"-pass", "avihost export runs the analysis pass first with --two-pass"},
};

// Matches whole names only, so a shortened option is not found.
bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

std::string unknownOptionText(const std::string& arg, const std::vector<std::string>& valueOptions,
                              const std::vector<std::string>& flagOptions) {
    const std::string text = "unknown option " + arg;
    // The first equals sign ends the name, so a value may contain more of them: --y4m=a=b.y4m
    // splits into --y4m and a=b.y4m.
    const size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        const std::string name = arg.substr(0, equals);
        // With --codec among the value options, --codec=MPNG is answered with the form --codec
        // MPNG.
        if (listed(valueOptions, name))
            return text + ": avihost takes an option's value as the next argument: " + name + " " +
                   arg.substr(equals + 1);
        // A name in neither list falls through to the plain text, since no table entry begins with
        // two dashes.
        if (listed(flagOptions, name)) return text + ": " + name + " takes no value";
    }
    // The whole argument must equal the entry, so -c does not answer for -crf, and spellings such
    // as -c:v and -vcodec need entries of their own.
    for (const Hint& h : kHints)
        if (arg == h.ffmpeg) return text + " (as ffmpeg has it): " + h.avihost;
    return text;
}

std::string outputNameWarning(const std::string& output) {
    static const std::string kExtension = ".avi";
    // A name shorter than four characters gets an empty tail, as the subtraction would wrap
    // around; it then counts as lacking the extension.
    std::string tail = output.size() >= kExtension.size() ? output.substr(output.size() - kExtension.size()) : "";
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // An empty output gives no warning; clip.AVI passes because its tail was lowered first.
    if (output.empty() || tail == kExtension) return std::string();
    return output + " does not end in .avi, yet the file written is an AVI file whatever its name";
}
