/*
 * Turns the codec and audio format a user asks for into rows of the plug-in's listings, makes the
 * plug-in take them and checks that it did. Rows::find reads both listings and resolves the
 * request against them. applyChoice then goes through the plug-in's options dialog and needs a
 * window, while applyChoiceByBlob edits the settings blob and tries candidates until the listing
 * marks the wanted row. Both end in checkChoice, which reads the listings again and compares them
 * with what was asked.
 */
#include "host/Choice.h"

#include "host/DialogAnswer.h"
#include "host/Installed.h"
#include "host/SettingsFile.h"
#include "host/source.h"

#include "plugin/HostRecords.h"

#include <windows.h>
#include <vfw.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An empty string is no number, so ":3" fails as an audio choice. The cast is needed because
// isdigit is undefined for negative char values.
bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

// The first character lands in the lowest byte: "XVID" gives 0x44495658. Text of another length
// gives 0, so callers check for four characters or for 0 before they compare. Case matters here,
// unlike in sameText.
uint32_t fourccOf(const std::string& text) {
    return text.size() == 4 ? mmioFOURCC(text[0], text[1], text[2], text[3]) : 0;
}

// Why a codec the user named is not in the listing: the VCM may have it
// installed all the same, as a decoder only.
std::string notListed(const std::string& codec) {
    for (const InstalledCodec& c : installedCodecs()) {
        // A codec matches by its name in either case or by its exact FourCC. The length test keeps
        // the 0 of a longer or shorter text from matching a codec whose FourCC is 0.
        if (!sameText(c.name, codec) && !(codec.size() == 4 && c.fourcc == fourccOf(codec))) continue;
        return codec + " (" + fourccText(c.fourcc) + ", " + c.description +
               ") is installed but compresses none of the host's layouts (rgb, yv12, yuy2) at 640x480, so the "
               "plug-in does not list it (see avihost codecs --all)";
    }
    return "no installed codec is " + codec + " (see avihost codecs --all)";
}

// Resolves the text in a fixed order: empty keeps the row the listing marks, digits are a row
// number, then comes "uncompressed", then a name or FourCC. Four digits are therefore read as a
// row and not as a FourCC. The last row is the uncompressed one: of 4 rows, 0 to 2 are codecs and
// 3 is uncompressed.
bool videoRowFor(const Listing& listing, const std::string& codec, int32_t& row, std::string& error) {
    const int32_t uncompressed = static_cast<int32_t>(listing.rows.size()) - 1;
    if (codec.empty()) {
        row = static_cast<int32_t>(listing.reply);
        return true;
    }
    if (allDigits(codec)) {
        // strtol answers a number too large for long with LONG_MAX, which then fails the range
        // test instead of wrapping to a low row.
        row = static_cast<int32_t>(std::strtol(codec.c_str(), nullptr, 10));
        if (row <= uncompressed) return true;
        error = "video row " + codec + " is not in the listing (rows 0 to " + std::to_string(uncompressed) +
                ", see avihost codecs)";
        return false;
    }
    if (sameText(codec, "uncompressed")) {
        row = uncompressed;
        return true;
    }
    // The listing shows codec names only; a FourCC stands for the name its
    // codec reports to the VCM.
    std::string byFourcc;
    for (const InstalledCodec& c : installedCodecs())
        if (codec.size() == 4 && c.fourcc == fourccOf(codec) && byFourcc.empty()) byFourcc = c.name;
    // The first matching row wins when two rows share a name; a row number reaches the later one.
    for (int32_t i = 0; i < uncompressed; ++i) {
        if (sameText(listing.rows[static_cast<size_t>(i)], codec) ||
            (!byFourcc.empty() && listing.rows[static_cast<size_t>(i)] == byFourcc)) {
            row = i;
            return true;
        }
    }
    error = notListed(codec);
    return false;
}

// A format row as the choice's texts name it: "label [triple]".
std::string formatText(const AudioFormatRow& f) { return f.label + " [" + f.triple + "]"; }

// Packs the choice as the listing's reply does, with the driver in the low 16 bits and the format
// in the high 16: "1:3" gives 0x00030001. A driver number equal to the count of drivers means
// uncompressed, so with two drivers "pcm" gives 0xFFFF0002. Empty text keeps the current reply.
bool audioReplyFor(const Listing& listing, const std::string& audio, uint32_t& packed, std::string& error) {
    const std::vector<AudioDriverRows> drivers = audioDriversOf(listing);
    const uint32_t pcm = static_cast<uint32_t>(drivers.size());
    if (audio.empty()) {
        packed = listing.reply;
        return true;
    }
    if (sameText(audio, "pcm") || sameText(audio, "uncompressed")) {
        packed = 0xFFFF0000u | pcm;
        return true;
    }
    const std::string problem = audioChoiceProblem(audio);
    if (!problem.empty()) {
        error = "bad value for --audio: " + problem;
        return false;
    }
    const size_t colon = audio.find(':');
    const unsigned long driver = std::strtoul(audio.substr(0, colon).c_str(), nullptr, 10);
    const unsigned long format = std::strtoul(audio.substr(colon + 1).c_str(), nullptr, 10);
    // The driver is tested first, since the second test indexes drivers with it. Numbers that
    // overflow come back from strtoul as ULONG_MAX and fail here as well.
    if (driver >= pcm || format >= drivers[driver].formats.size()) {
        error = "audio row " + audio + " is not in the listing (see avihost audio)";
        return false;
    }
    packed = (static_cast<uint32_t>(format) << 16) | static_cast<uint32_t>(driver);
    return true;
}

// The pointer leads into drivers and lives no longer than that vector does. Null means
// uncompressed audio or a format outside the driver's rows.
const AudioFormatRow* formatRowOf(const std::vector<AudioDriverRows>& drivers, uint32_t packed) {
    const uint32_t driver = packed & 0xFFFF, format = packed >> 16;
    if (driver >= drivers.size() || format >= drivers[driver].formats.size()) return nullptr;
    return &drivers[driver].formats[format];
}

std::string audioText(const std::vector<AudioDriverRows>& drivers, uint32_t packed) {
    if ((packed & 0xFFFF) >= drivers.size()) return "Uncompressed Audio";
    const AudioFormatRow* f = formatRowOf(drivers, packed);
    return f ? formatText(*f) : "";
}

// Why the plug-in did not apply a row, where its texts since `from` say.
std::string pluginReason(const PluginDebugTexts& texts, size_t from) {
    // The first text found decides, and a dialog that could not be created is looked for before
    // the row errors. An empty result means that no reason is known.
    if (texts.said("Options dialog could not be created", from))
        return "the plug-in could not create its options dialog";
    if (texts.said("Video row outside the codec list", from)) return "the plug-in has no such video row";
    if (texts.said("Audio row outside the format list", from)) return "the plug-in has no such audio row";
    return std::string();
}

} // namespace

// Checks the form alone and needs no listing; audioReplyFor checks the range. The split is at the
// first colon, so "1:2:3" fails because "2:3" is not all digits. An empty result means no problem.
std::string audioChoiceProblem(const std::string& audio) {
    if (sameText(audio, "pcm") || sameText(audio, "uncompressed")) return std::string();
    const size_t colon = audio.find(':');
    if (colon == std::string::npos || !allDigits(audio.substr(0, colon)) || !allDigits(audio.substr(colon + 1)))
        return audio + " is not DRIVER:FORMAT (rows as avihost audio numbers them) or pcm";
    return std::string();
}

// True when the marked row lies before the last one, which is uncompressed: with 4 rows, reply 2
// is a codec and reply 3 is not.
bool codecChosen(const Listing& videoListing) {
    return !videoListing.rows.empty() && videoListing.reply + 1 < videoListing.rows.size();
}

std::string videoChoiceText(const Session& session) {
    uint32_t layouts = 0;
    const std::string text = session.videoDescription(&layouts);
    // The frame layouts are added for a codec only.
    if (!codecChosen(session.videoListing())) return text;
    return text + " (takes " + layoutListText(layouts) + " frames)";
}

bool windowsCanBeCreated() {
    // STATIC is a system class, so nothing has to be registered first. Without WS_VISIBLE the
    // probe never shows.
    HWND probe = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleA(nullptr),
                                 nullptr);
    if (!probe) return false;
    DestroyWindow(probe);
    return true;
}

ListedAudioFormat chosenAudioFormat(const Listing& audioListing) {
    ListedAudioFormat out;
    const std::vector<AudioDriverRows> drivers = audioDriversOf(audioListing);
    const AudioFormatRow* f = formatRowOf(drivers, audioListing.reply);
    // The default value goes back when uncompressed audio is marked, and also when the triple does
    // not hold three numbers, so the caller never gets a half-filled format.
    if (!f) return out;
    unsigned long bytes = 0, channels = 0, rate = 0;
    // The triple holds bytes per second, channels and sample rate in that order: "16000 2 44100"
    // is 16000 bytes a second of stereo at 44100 Hz.
    if (std::sscanf(f->triple.c_str(), "%lu %lu %lu", &bytes, &channels, &rate) != 3) return out;
    out.label = f->label;
    out.bytesPerSecond = static_cast<uint32_t>(bytes);
    out.channels = static_cast<uint32_t>(channels);
    out.rate = static_cast<uint32_t>(rate);
    return out;
}

namespace {

// The listings and the rows a request names in them.
struct Rows {
    Listing video, audio;
    int32_t videoRow = 0;
    uint32_t audioPacked = 0;

    // The listings are kept because row numbers have a meaning only within them; checkChoice later
    // takes the wanted audio text from this copy. The video text is resolved first, so its error
    // is the one reported when both are wrong.
    bool find(const Session& session, const ChoiceRequest& request, std::string& error) {
        video = session.videoListing();
        audio = session.audioListing();
        return videoRowFor(video, request.codec, videoRow, error) &&
               audioReplyFor(audio, request.audio, audioPacked, error);
    }
};

// What the plug-in reports after a choice, against what was asked.
bool checkChoice(const Session& session, const Rows& asked, const std::string& reason, ChoiceResult& result,
                 std::string& error) {
    const int32_t videoRow = asked.videoRow;
    const uint32_t audioPacked = asked.audioPacked;
    const Listing videoAfter = session.videoListing();
    const Listing audioAfter = session.audioListing();
    // The result is filled before anything is compared, so a caller that gets false can still show
    // which rows the plug-in reports.
    result.videoRow = static_cast<int32_t>(videoAfter.reply);
    result.videoRowText = result.videoRow >= 0 && static_cast<size_t>(result.videoRow) < videoAfter.rows.size()
                              ? videoAfter.rows[static_cast<size_t>(result.videoRow)]
                              : "";
    result.audioReply = audioAfter.reply;
    const std::vector<AudioDriverRows> driversAfter = audioDriversOf(audioAfter);
    result.audioRowText = audioText(driversAfter, audioAfter.reply);
    if (result.videoRow != videoRow) {
        error = "the plug-in did not take video row " + std::to_string(videoRow) + " (it reports row " +
                std::to_string(result.videoRow) + ")" + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    // A format listed twice (offered for both source rates) is reported as
    // its last copy; the same texts are the same format.
    const std::string wanted = audioText(audioDriversOf(asked.audio), audioPacked);
    // The driver must be the same, but the format may differ if its text does not. If formats 2
    // and 5 of driver 1 read alike, 0x00020001 was asked and 0x00050001 is reported, the choice
    // counts as taken.
    if ((audioAfter.reply & 0xFFFF) != (audioPacked & 0xFFFF) || result.audioRowText != wanted) {
        error = "the plug-in did not take the audio rows (it reports " + result.audioRowText + ")" +
                (reason.empty() ? "" : ": " + reason);
        return false;
    }
    return true;
}

} // namespace

bool applyChoice(const Session& session, const ChoiceRequest& request, const PluginDebugTexts& texts,
                 ChoiceResult& result, std::string& error) {
    Rows rows;
    // Names are resolved before the window probe, so a misspelt codec is reported as such even
    // without a display.
    if (!rows.find(session, request, error)) return false;
    if (!windowsCanBeCreated()) {
        // Under Wine the display is the X server named by DISPLAY; Wine's
        // desktop keeps the display of the program that began the session.
        const bool display = GetEnvironmentVariableA("DISPLAY", nullptr, 0) > 0;
        error = std::string("cannot apply the choice: the plug-in applies it through its options dialog, and no "
                            "window can be created here (") +
                (display ? "the Wine session of this prefix began without a display: wait for it to end, or run "
                           "through build/wine-run)"
                 : request.configure
                     ? "no display: the codec's dialog waits for someone at a desktop, so set DISPLAY; export --codec "
                       "and --audio choose without one)"
                     : "no display: run under xvfb-run -a, or set DISPLAY; export --codec and --audio choose without "
                       "one)");
        return false;
    }

    // The video choice first: each choice also applies the rows last given
    // for the other list, which in a new process are row 0.
    const size_t textsBefore = texts.texts().size();
    {
        // The codec's dialog runs inside this call, on this thread.
        const DialogAnswerWatch answer;
        session.plugin().call(host::FLOUT_VIDEOCODECS, request.configure ? 0 : -1, rows.videoRow);
        // The answer has to be read while the watch still exists, hence the inner block. A
        // cancelled dialog returns before the audio rows are sent.
        if (request.configure && answer.cancelled()) {
            error = configurationCancelledText();
            return false;
        }
    }
    // The cast keeps the bits: 0xFFFF0002 travels as -65534.
    session.plugin().call(host::FLOUT_AUDIOFORMATS, -1, static_cast<int32_t>(rows.audioPacked));

    // Only texts that came after textsBefore count as a reason, so a message from an earlier
    // choice is not blamed for this one.
    return checkChoice(session, rows, pluginReason(texts, textsBefore), result, error);
}

namespace {

// The codecs that may stand behind a listed name, by FourCC (a codec asked
// for by FourCC first).
std::vector<uint32_t> fourccsOfRow(const std::string& rowName, const std::string& asked) {
    std::vector<uint32_t> out;
    // Any text of four characters is tried as a FourCC, even if it was meant as a name or a row
    // number; the caller sees from the listing whether it led to the wanted row.
    if (fourccOf(asked)) out.push_back(fourccOf(asked));
    for (const InstalledCodec& c : installedCodecs())
        if (c.name == rowName && std::find(out.begin(), out.end(), c.fourcc) == out.end()) out.push_back(c.fourcc);
    return out;
}

// The driver id and the format bytes stay together because setChoice writes both into the blob.
struct FormatCandidate {
    uint32_t driverId;
    std::vector<uint8_t> bytes;
};

// The installed formats that a listed audio row may stand for: same driver
// name, same label and triple.
std::vector<FormatCandidate> formatsOfRow(const std::string& driverName, const AudioFormatRow& row) {
    // More than one installed format can share these texts, so the caller tries them in turn.
    std::vector<FormatCandidate> out;
    for (const InstalledAudioDriver& d : installedAudioDrivers()) {
        if (d.name != driverName) continue;
        for (const InstalledAudioFormat& f : d.formats)
            if (f.label == row.label && f.triple == row.triple) out.push_back({d.driverId, f.bytes});
    }
    return out;
}

// The plug-in's blob with these fields changed, handed back to it.
void setChoice(const Session& session, const uint32_t* fourcc, const FormatCandidate* format, bool pcm) {
    // Reads the whole state, changes the given fields and writes it back, so the other settings
    // survive. A null pointer leaves its field alone. If the state cannot be read, nothing is set,
    // and callers notice only through the listings they read next.
    SettingsContents c;
    if (!readSettings(session.queryState(), c)) return;
    if (fourcc) c.fourcc = *fourcc;
    if (format) {
        c.driverId = format->driverId;
        c.audioFormat = format->bytes;
    }
    if (pcm) c.audioFormat.clear();
    session.setState(writeSettings(c));
}

} // namespace

bool applyChoiceByBlob(const Session& session, const ChoiceRequest& request, ChoiceResult& result,
                       std::string& error) {
    Rows rows;
    if (!rows.find(session, request, error)) return false;
    const Listing& video = rows.video;
    const int32_t videoRow = rows.videoRow;
    const uint32_t audioPacked = rows.audioPacked;

    const int32_t uncompressed = static_cast<int32_t>(video.rows.size()) - 1;
    // A part of the request that is empty is left untouched, while applyChoice sends the current
    // row again.
    if (!request.codec.empty()) {
        // Uncompressed video is written as FourCC 0.
        if (videoRow == uncompressed) {
            const uint32_t none = 0;
            setChoice(session, &none, nullptr, false);
        } else {
            const std::string& name = video.rows[static_cast<size_t>(videoRow)];
            for (uint32_t fourcc : fourccsOfRow(name, request.codec)) {
                setChoice(session, &fourcc, nullptr, false);
                // The listing is read after each attempt, because the blob holds a FourCC and only
                // the plug-in's reply tells which row it stands for.
                if (session.videoListing().reply == static_cast<uint32_t>(videoRow)) break;
            }
            const uint32_t marked = session.videoListing().reply;
            // Another row of the same name is marked, so trying further FourCCs cannot reach the
            // wanted one. Any other mismatch is left to checkChoice.
            if (marked != static_cast<uint32_t>(videoRow) && marked < video.rows.size() &&
                video.rows[marked] == name) {
                error = "video row " + std::to_string(videoRow) + " has the name and FourCC of row " +
                        std::to_string(marked) + ", and a settings blob names a codec by its FourCC alone: choose it "
                        "with avihost choose, through the options dialog (which needs a display)";
                return false;
            }
        }
    }
    const std::vector<AudioDriverRows> drivers = audioDriversOf(rows.audio);
    const uint32_t driver = audioPacked & 0xFFFF;
    if (!request.audio.empty()) {
        if (driver >= drivers.size()) {
            setChoice(session, nullptr, nullptr, true);
        } else {
            // Both indexes are in range: audioReplyFor has checked them against this same listing,
            // and the uncompressed case was taken above.
            const AudioFormatRow& row = drivers[driver].formats[audioPacked >> 16];
            for (const FormatCandidate& f : formatsOfRow(drivers[driver].name, row)) {
                setChoice(session, nullptr, &f, false);
                // For a format listed twice the reply may name the other copy. The loop then runs
                // through the candidates without a match, and checkChoice decides by the text.
                if (session.audioListing().reply == audioPacked) break;
            }
        }
    }
    // This path collects no debug texts, so a failure is reported without a reason.
    return checkChoice(session, rows, std::string(), result, error);
}
