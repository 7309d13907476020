/*
 * Turns the settings blob from bytes into fields and back, and moves it between a file and the
 * plug-in's session. settingsBlobProblem is the gate: readSettings parses with no bounds checks of
 * its own because that check has passed first, and settingsWarnings and printCodecStates see a
 * blob's fields only through readSettings. A restore notes the plug-in's state, hands the bytes
 * over and then judges the outcome, so its warnings describe the session as it stands afterwards.
 */
#include "host/SettingsFile.h"

#include "host/Choice.h"
#include "host/Console.h"
#include "host/Files.h"
#include "host/Installed.h"
#include "host/source.h"
#include "video/OutputSelection.h"

#include "common/FormatFields.h"
#include "common/LittleEndian.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

namespace {

// The blob's layout: tag, total size, video FourCC, driver identifier, N and
// the N bytes of the audio format, M and M codec records of FourCC, S and
// three states of S bytes.
constexpr size_t kTagAt = 0, kSizeAt = 4, kFourccAt = 8, kDriverAt = 12, kFormatBytesAt = 16, kHeaderBytes = 20,
                 kCountBytes = 4;
// A record is its 8-byte header and three states of S bytes, so S = 100 makes 308 bytes.
constexpr size_t kRecordHeaderBytes = 8, kStateSizeAt = 4, kStatesPerRecord = 3;

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Appends the low byte first whatever the host's byte order: 24 becomes 18 00 00 00 in hex.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

// The checks run in the order of the layout, each one proving that the bytes the next one reads
// are there. Reordering them can read past the end.
std::string settingsBlobProblem(const std::vector<uint8_t>& blob) {
    const uint64_t size = blob.size();
    // The smallest blob has no audio format and no records: 20 header bytes and a zero record
    // count, 24 in all.
    if (size < kHeaderBytes + kCountBytes)
        return "it has " + std::to_string(size) + " bytes, fewer than the " +
               std::to_string(kHeaderBytes + kCountBytes) + " of the smallest settings blob";
    const uint8_t* b = blob.data();
    if (le::u32(b, kTagAt) != SettingsBlobHolder::kTag)
        return "it does not begin with the settings tag " + hex(SettingsBlobHolder::kTag) + " (it begins with " +
               hex(le::u32(b, kTagAt)) + ")";
    if (le::u32(b, kSizeAt) != size)
        return "its size field says " + std::to_string(le::u32(b, kSizeAt)) + " bytes, the file has " +
               std::to_string(size);
    const uint64_t formatBytes = le::u32(b, kFormatBytesAt);
    // The sum is kept in 64 bits, so a format size near 4 GiB cannot wrap round to a small offset
    // and pass the test below.
    uint64_t at = kHeaderBytes + formatBytes;
    if (at + kCountBytes > size) return "its audio format runs past the end";
    // The ACM copies 18 + cbSize bytes of a format other than PCM, so the
    // plug-in refuses a blob that stores fewer; a format too short for the
    // field is not read.
    const uint8_t* format = b + kHeaderBytes;
    // The length test comes first because it is what allows the tag and cbSize to be read. With
    // cbSize 12 the format needs 18 + 12 = 30 bytes, so a stored size of 29 is reported and 30
    // passes.
    if (formatBytes >= wfx::kBytes && le::u16(format, wfx::kFormatTag) != WAVE_FORMAT_PCM &&
        wfx::kBytes + le::u16(format, wfx::kCbSize) > formatBytes)
        return "its audio format's cbSize counts " + std::to_string(le::u16(format, wfx::kCbSize)) +
               " extra bytes, but the blob stores " + std::to_string(formatBytes - wfx::kBytes) +
               " after the format's " + std::to_string(wfx::kBytes);
    const uint32_t records = le::u32(b, static_cast<size_t>(at));
    at += kCountBytes;
    // The count needs no limit of its own: each record uses up at least 8 bytes, so an inflated
    // count ends at the first record that does not fit.
    for (uint32_t i = 0; i < records; ++i) {
        if (at + kRecordHeaderBytes > size)
            return "codec record " + std::to_string(i) + " of " + std::to_string(records) + " runs past the end";
        // S is read at the record's start, before at moves on. The product is 64-bit: S =
        // 0x55555556 times three is 0x100000002, which 32 bits would cut to 2 and let through.
        at += kRecordHeaderBytes + kStatesPerRecord * uint64_t(le::u32(b, static_cast<size_t>(at) + kStateSizeAt));
        if (at > size)
            return "codec record " + std::to_string(i) + " of " + std::to_string(records) + " runs past the end";
    }
    return std::string();
}

// On failure out is left as it was.
bool readSettings(const std::vector<uint8_t>& blob, SettingsContents& out) {
    if (!settingsBlobProblem(blob).empty()) return false;
    const uint8_t* b = blob.data();
    // Clears what an earlier call left, since the records below are appended.
    out = SettingsContents();
    out.fourcc = le::u32(b, kFourccAt);
    out.driverId = le::u32(b, kDriverAt);
    const size_t n = le::u32(b, kFormatBytesAt);
    out.audioFormat.assign(b + kHeaderBytes, b + kHeaderBytes + n);
    size_t at = kHeaderBytes + n;
    const uint32_t records = le::u32(b, at);
    at += kCountBytes;
    for (uint32_t i = 0; i < records; ++i) {
        CodecRecord r;
        r.fourcc = le::u32(b, at);
        const size_t s = le::u32(b, at + kStateSizeAt);
        at += kRecordHeaderBytes;
        // The three states follow one another with no lengths between them, so at must advance by
        // S after each, even when S is 0.
        for (std::vector<uint8_t>& state : r.states) {
            state.assign(b + at, b + at + s);
            at += s;
        }
        out.records.push_back(r);
    }
    return true;
}

// A record stores one length, taken from its first state, so the caller must give all three states
// the same size or a reader will split them in the wrong places. An 18-byte format and one record
// with 10-byte states give 20 + 18 + 4 + 8 + 30 = 80 bytes.
std::vector<uint8_t> writeSettings(const SettingsContents& c) {
    std::vector<uint8_t> out;
    put32(out, SettingsBlobHolder::kTag);
    put32(out, 0);  // the size, below
    put32(out, c.fourcc);
    put32(out, c.driverId);
    put32(out, static_cast<uint32_t>(c.audioFormat.size()));
    out.insert(out.end(), c.audioFormat.begin(), c.audioFormat.end());
    put32(out, static_cast<uint32_t>(c.records.size()));
    for (const CodecRecord& r : c.records) {
        put32(out, r.fourcc);
        put32(out, static_cast<uint32_t>(r.states[0].size()));
        for (const std::vector<uint8_t>& state : r.states) out.insert(out.end(), state.begin(), state.end());
    }
    // The total is known only now; it replaces the zero written above, and settingsBlobProblem
    // rejects a blob where it differs from the real length.
    le::put32(out.data(), kSizeAt, static_cast<uint32_t>(out.size()));
    return out;
}

const char* passName(Pass pass) {
    switch (pass) {
    case Pass::Single: return "single";
    case Pass::First: return "first";
    case Pass::Second: return "second";
    }
    return "?";
}

bool settingsFileExists(const std::string& file) {
    return fileAttributes(file) != INVALID_FILE_ATTRIBUTES;
}

Restored restoreSettings(const Session& session, const std::string& file) {
    Restored r;
    std::vector<uint8_t> blob;
    // Far more than any blob: a codec's states are a few kilobytes.
    constexpr uint64_t kLargestBlob = 16u << 20;
    if (!readFile(file, blob, kLargestBlob)) {
        // Fetched before any message is built, as later calls may change the thread's last error.
        const DWORD e = GetLastError();
        r.why = e == ERROR_FILE_TOO_LARGE ? file + " is larger than any settings blob (more than 16 MiB)"
                                          : "cannot read " + file + ": " + systemText(e);
        return r;
    }
    r.bytes = blob.size();
    // Must come before setState, or there is nothing to compare with.
    const std::vector<uint8_t> before = session.queryState();
    // Even a blob with a problem is handed over, because the plug-in's reaction decides.
    session.setState(blob);
    const std::string problem = settingsBlobProblem(blob);
    // A blob that changed what the plug-in reports was taken, whatever its
    // bytes look like; one with a problem that changed nothing was not.
    r.taken = problem.empty() || session.queryState() != before;
    if (!r.taken) r.why = "the plug-in did not take the settings blob in " + file + ": " + problem;
    if (r.taken) r.warnings = settingsWarnings(session, blob);
    return r;
}

bool restoreSettings(const Session& session, const std::string& file, std::string& error) {
    const Restored r = restoreSettings(session, file);
    if (!r.taken) error = r.why;
    // Warnings are gathered only for a taken blob, so a failure prints none here.
    for (const std::string& w : r.warnings) warn(w);
    return r.taken;
}

bool saveSettings(const Session& session, const std::string& file, size_t* bytes, std::string& error) {
    const std::vector<uint8_t> blob = session.queryState();
    // Set before the checks below, so the caller has the size even when the save fails.
    if (bytes) *bytes = blob.size();
    // Returning here leaves an existing file untouched.
    if (blob.empty()) {
        error = "the plug-in gave no settings blob";
        return false;
    }
    if (!writeFile(file, blob)) {
        error = "cannot write " + file + ": " + systemText(GetLastError());
        return false;
    }
    return true;
}

// Compares what the blob names with what the session now reports, so the blob must already have
// been handed over. A blob that readSettings refuses gives no warnings; video and audio are judged
// apart, so both can warn.
std::vector<std::string> settingsWarnings(const Session& session, const std::vector<uint8_t>& blob) {
    std::vector<std::string> warnings;
    SettingsContents c;
    if (!readSettings(blob, c)) return warnings;
    if (c.fourcc) {
        const Listing video = session.videoListing();
        uint32_t layouts = 0;
        const bool uncompressed = !codecChosen(video) && session.videoDescription(&layouts) == "Uncompressed";
        bool installed = false;
        for (const InstalledCodec& codec : installedCodecs()) installed = installed || codec.fourcc == c.fourcc;
        const std::string named = "the settings blob names video codec '" + fourccText(c.fourcc) + "' (" +
                                  hex(c.fourcc) + ")";
        if (!installed)
            warnings.push_back(named + ", which is not installed: exports will store the video uncompressed");
        else if (uncompressed || !codecChosen(video))
            warnings.push_back(named + ", which is installed but compresses none of the host's layouts at 640x480 "
                               "(see avihost codecs --all): exports with it will likely fail");
    }
    // If the blob names a format but the session's chosen one is not compressed, the plug-in did
    // not find the named format.
    if (!c.audioFormat.empty() && !chosenAudioFormat(session.audioListing()).compressed())
        warnings.push_back("the settings blob names an audio format (" + audioFormatText(c.audioFormat) +
                           ") that no installed ACM driver offers: exports with audio will fail; choose another "
                           "(--audio DRIVER:FORMAT, see avihost audio) or --audio pcm");
    return warnings;
}

std::string stateDigest(const std::vector<uint8_t>& state) {
    // SHA-256 from the system, its first kDigestBytes bytes in hex. A CRC
    // would not do: a state that ends with its own CRC-32 (as MPNG's does)
    // gives the same CRC whatever it holds.
    std::vector<uint8_t> digest(32);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    // Each step runs only if those before it succeeded, and the handles start as null, so the
    // cleanup releases just what was obtained, the hash before its provider.
    bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0;
    BCRYPT_HASH_HANDLE hash = nullptr;
    done = done && BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    done = done && BCryptHashData(hash, const_cast<PUCHAR>(state.data()), static_cast<ULONG>(state.size()), 0) == 0;
    done = done && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done) return "(no SHA-256 from the system)";
    std::string text;
    char pair[3];
    for (size_t i = 0; i < kDigestBytes; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

void printCodecStates(const std::vector<uint8_t>& blob) {
    SettingsContents c;
    if (!readSettings(blob, c)) return;
    std::printf("codec states (the settings blob's record of each usable codec; bytes and SHA-256, its first %u "
                "bytes, per pass):\n",
                static_cast<unsigned>(kDigestBytes));
    if (c.records.empty()) std::printf("  (none)\n");
    for (const CodecRecord& r : c.records) {
        std::printf("  %c %-4s", r.fourcc == c.fourcc ? '*' : ' ', fourccText(r.fourcc).c_str());
        for (Pass pass : {Pass::Single, Pass::First, Pass::Second}) {
            // The values of Pass are the indexes into states, so their order must follow the
            // blob's.
            const std::vector<uint8_t>& state = r.states[static_cast<int>(pass)];
            // The digest's temporary string lives until printf returns, which keeps its c_str
            // valid.
            std::printf("  %s %u bytes %s", passName(pass), static_cast<unsigned>(state.size()),
                        state.empty() ? "-" : stateDigest(state).c_str());
        }
        std::printf("\n");
    }
}
