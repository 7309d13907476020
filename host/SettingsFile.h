// The settings blob kept in a file between runs, as a host keeps it: handed
// to the plug-in with the state request and fetched with the state query.
// The host reads and writes the blob's fields itself where it must: to make
// a choice without the options dialog (a FourCC and an audio format the
// plug-in matches whole), to put one pass's configured state in its place,
// and to tell the user what a blob names.
#pragma once

#include "host/Session.h"

#include <cstdint>
#include <string>
#include <vector>

// Why the plug-in does not take these bytes as a settings blob (its tag, its
// stored size, counts that run past the end, or an audio format whose cbSize
// counts more extra bytes than it stores), or empty when they are one.
std::string settingsBlobProblem(const std::vector<uint8_t>& blob);

// The fields of a well-formed blob.
struct CodecRecord {
    uint32_t fourcc = 0;
    std::vector<uint8_t> states[3];  // single pass, first pass, second pass
};
struct SettingsContents {
    uint32_t fourcc = 0;    // the chosen codec; 0 uncompressed
    uint32_t driverId = 0;  // the chosen audio format's driver
    std::vector<uint8_t> audioFormat;  // empty: PCM
    std::vector<CodecRecord> records;
};
// False for bytes with a problem (settingsBlobProblem).
bool readSettings(const std::vector<uint8_t>& blob, SettingsContents& out);
std::vector<uint8_t> writeSettings(const SettingsContents& contents);

// The passes as the blob orders a codec's states.
enum class Pass { Single = 0, First = 1, Second = 2 };
const char* passName(Pass pass);

struct Restored {
    size_t bytes = 0;
    bool taken = false;
    std::string why;  // when not taken: the reason, or the file's problem
    // What the blob names that is not installed, and what happens instead.
    std::vector<std::string> warnings;
};

// Whether a settings file is there, its path taken as fileCallPath takes it.
bool settingsFileExists(const std::string& file);
// The state request with the blob from file. The plug-in answers nothing, so
// whether it took the blob is judged from the blob and from what the state
// query says before and after.
Restored restoreSettings(const Session& session, const std::string& file);
// restoreSettings that fails with one line unless the blob was taken, and
// prints its warnings.
bool restoreSettings(const Session& session, const std::string& file, std::string& error);
// The state query into file.
bool saveSettings(const Session& session, const std::string& file, size_t* bytes, std::string& error);

// What a taken blob names that the plug-in could not take as it is: a codec
// that is not installed or compresses nothing, an audio format no driver
// offers; each with what an export does instead.
std::vector<std::string> settingsWarnings(const Session& session, const std::vector<uint8_t>& blob);

// A short digest of a state, for telling states apart: the first
// kDigestBytes bytes of its SHA-256, in hex (16 digits).
constexpr size_t kDigestBytes = 8;
std::string stateDigest(const std::vector<uint8_t>& state);

// The codec records of a blob as info shows them: per codec its three
// states apart, each with its size and digest, the chosen codec marked.
void printCodecStates(const std::vector<uint8_t>& blob);
