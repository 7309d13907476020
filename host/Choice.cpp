#include "host/Choice.h"

#include "plugin/HostRecords.h"

#include <windows.h>
#include <vfw.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

// The listing shows codec names only; a FourCC is turned into the name its
// codec reports, as the VCM knows it.
std::string codecNameOf(const std::string& fourcc) {
    if (fourcc.size() != 4) return std::string();
    const DWORD fcc = mmioFOURCC(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    HIC hic = ICOpen(ICTYPE_VIDEO, fcc, ICMODE_QUERY);
    if (!hic) return std::string();
    ICINFO info = {};
    info.dwSize = sizeof info;
    std::string name;
    if (ICGetInfo(hic, &info, sizeof info)) {
        char text[64] = {};
        WideCharToMultiByte(CP_THREAD_ACP, 0, info.szName, -1, text, sizeof text, nullptr, nullptr);
        name = text;
    }
    ICClose(hic);
    return name;
}

bool videoRowFor(const Listing& listing, const std::string& codec, int32_t& row, std::string& error) {
    const int32_t uncompressed = static_cast<int32_t>(listing.rows.size()) - 1;
    if (codec.empty()) {
        row = static_cast<int32_t>(listing.reply);
        return true;
    }
    if (allDigits(codec)) {
        row = static_cast<int32_t>(std::strtol(codec.c_str(), nullptr, 10));
        if (row <= uncompressed) return true;
        error = "video row " + codec + " is not in the listing";
        return false;
    }
    if (sameText(codec, "uncompressed")) {
        row = uncompressed;
        return true;
    }
    const std::string byFourcc = codecNameOf(codec);
    for (int32_t i = 0; i < uncompressed; ++i) {
        if (sameText(listing.rows[static_cast<size_t>(i)], codec) ||
            (!byFourcc.empty() && listing.rows[static_cast<size_t>(i)] == byFourcc)) {
            row = i;
            return true;
        }
    }
    error = "no listed codec is " + codec;
    return false;
}

// The audio listing: per driver its name, a label and a triple per format and
// an empty row; then "Uncompressed Audio" and two empty rows.
struct AudioRows {
    std::vector<std::vector<std::string>> formats;  // per driver: label + " [" + triple + "]"
};

AudioRows audioRowsOf(const Listing& listing) {
    AudioRows out;
    size_t i = 0;
    while (i < listing.rows.size() && listing.rows[i] != "Uncompressed Audio") {
        ++i;  // the driver's name
        std::vector<std::string> formats;
        while (i + 1 < listing.rows.size() && !listing.rows[i].empty()) {
            formats.push_back(listing.rows[i] + " [" + listing.rows[i + 1] + "]");
            i += 2;
        }
        out.formats.push_back(formats);
        ++i;  // the empty row closing the driver
    }
    return out;
}

bool audioReplyFor(const Listing& listing, const std::string& audio, uint32_t& packed, std::string& error) {
    const AudioRows rows = audioRowsOf(listing);
    const uint32_t pcm = static_cast<uint32_t>(rows.formats.size());
    if (audio.empty()) {
        packed = listing.reply;
        return true;
    }
    if (sameText(audio, "pcm") || sameText(audio, "uncompressed")) {
        packed = 0xFFFF0000u | pcm;
        return true;
    }
    const size_t colon = audio.find(':');
    if (colon == std::string::npos || !allDigits(audio.substr(0, colon)) || !allDigits(audio.substr(colon + 1))) {
        error = "--audio takes DRIVER:FORMAT rows or pcm, not " + audio;
        return false;
    }
    const unsigned long driver = std::strtoul(audio.substr(0, colon).c_str(), nullptr, 10);
    const unsigned long format = std::strtoul(audio.substr(colon + 1).c_str(), nullptr, 10);
    if (driver >= pcm || format >= rows.formats[driver].size()) {
        error = "audio row " + audio + " is not in the listing";
        return false;
    }
    packed = (static_cast<uint32_t>(format) << 16) | static_cast<uint32_t>(driver);
    return true;
}

std::string audioText(const AudioRows& rows, uint32_t packed) {
    const uint32_t driver = packed & 0xFFFF, format = packed >> 16;
    if (driver >= rows.formats.size()) return "Uncompressed Audio";
    if (format >= rows.formats[driver].size()) return "";
    return rows.formats[driver][format];
}

PluginDebugTexts* g_debugTexts = nullptr;

LONG CALLBACK collectDebugText(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (g_debugTexts && r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2) {
        const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
        if (text) g_debugTexts->note(text);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

bool applyChoice(const Session& session, const ChoiceRequest& request, ChoiceResult& result,
                 std::string& error) {
    const Listing video = session.videoListing();
    int32_t videoRow = 0;
    if (!videoRowFor(video, request.codec, videoRow, error)) return false;
    const Listing audio = session.audioListing();
    uint32_t audioPacked = 0;
    if (!audioReplyFor(audio, request.audio, audioPacked, error)) return false;

    // The video choice first: each choice also applies the rows last given
    // for the other list, which in a new process are row 0.
    session.plugin().call(host::FLOUT_VIDEOCODECS, request.configure ? 0 : -1, videoRow);
    session.plugin().call(host::FLOUT_AUDIOFORMATS, -1, static_cast<int32_t>(audioPacked));

    const Listing videoAfter = session.videoListing();
    const Listing audioAfter = session.audioListing();
    result.videoRow = static_cast<int32_t>(videoAfter.reply);
    result.videoRowText = result.videoRow >= 0 && static_cast<size_t>(result.videoRow) < videoAfter.rows.size()
                              ? videoAfter.rows[static_cast<size_t>(result.videoRow)]
                              : "";
    result.audioReply = audioAfter.reply;
    const AudioRows rowsAfter = audioRowsOf(audioAfter);
    result.audioRowText = audioText(rowsAfter, audioAfter.reply);

    if (result.videoRow != videoRow) {
        error = "the plug-in did not take video row " + std::to_string(videoRow) + " (it reports row " +
                std::to_string(result.videoRow) + ")";
        return false;
    }
    // A format listed twice (offered for both source rates) is reported as
    // its last copy; the same texts are the same format.
    const std::string wanted = audioText(audioRowsOf(audio), audioPacked);
    if ((audioAfter.reply & 0xFFFF) != (audioPacked & 0xFFFF) || result.audioRowText != wanted) {
        error = "the plug-in did not take the audio rows (it reports " + result.audioRowText + ")";
        return false;
    }
    return true;
}

std::string windowsPath(const std::string& path) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version");
    if (path.empty() || path[0] != '/' || !wine) return path;
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

bool settingsFileExists(const std::string& file) {
    return GetFileAttributesA(windowsPath(file).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool restoreSettings(const Session& session, const std::string& file, std::string& error) {
    std::vector<uint8_t> blob;
    if (!readFile(windowsPath(file), blob)) {
        error = "cannot read " + file;
        return false;
    }
    session.setState(blob);
    return true;
}

bool saveSettings(const Session& session, const std::string& file, size_t* bytes, std::string& error) {
    const std::vector<uint8_t> blob = session.queryState();
    if (bytes) *bytes = blob.size();
    if (blob.empty()) {
        error = "the plug-in gave no settings blob";
        return false;
    }
    if (!writeFile(windowsPath(file), blob)) {
        error = "cannot write " + file;
        return false;
    }
    return true;
}

PluginDebugTexts::PluginDebugTexts(bool echo) : echo(echo) {
    g_debugTexts = this;
    handler = AddVectoredExceptionHandler(1, collectDebugText);
}

PluginDebugTexts::~PluginDebugTexts() {
    if (handler) RemoveVectoredExceptionHandler(handler);
    g_debugTexts = nullptr;
}

void PluginDebugTexts::note(const char* text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (echo) std::fprintf(stderr, "plug-in: %s\n", line.c_str());
    collected.push_back(line);
}
