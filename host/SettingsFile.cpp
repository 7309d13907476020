#include "host/SettingsFile.h"

#include "host/Files.h"
#include "video/OutputSelection.h"

#include "common/LittleEndian.h"

#include <cstdio>

namespace {

// The blob's layout: tag, total size, video FourCC, driver identifier, N and
// the N bytes of the audio format, M and M codec records of FourCC, S and
// three states of S bytes.
constexpr size_t kTagAt = 0, kSizeAt = 4, kFormatBytesAt = 16, kHeaderBytes = 20, kCountBytes = 4;
constexpr size_t kRecordHeaderBytes = 8, kStateSizeAt = 4, kStatesPerRecord = 3;

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

} // namespace

std::string settingsBlobProblem(const std::vector<uint8_t>& blob) {
    const uint64_t size = blob.size();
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
    uint64_t at = kHeaderBytes + uint64_t(le::u32(b, kFormatBytesAt));
    if (at + kCountBytes > size) return "its audio format runs past the end";
    const uint32_t records = le::u32(b, static_cast<size_t>(at));
    at += kCountBytes;
    for (uint32_t i = 0; i < records; ++i) {
        if (at + kRecordHeaderBytes > size)
            return "codec record " + std::to_string(i) + " of " + std::to_string(records) + " runs past the end";
        at += kRecordHeaderBytes + kStatesPerRecord * uint64_t(le::u32(b, static_cast<size_t>(at) + kStateSizeAt));
        if (at > size)
            return "codec record " + std::to_string(i) + " of " + std::to_string(records) + " runs past the end";
    }
    return std::string();
}

bool settingsFileExists(const std::string& file) {
    return GetFileAttributesA(windowsPath(file).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Restored restoreSettings(const Session& session, const std::string& file) {
    Restored r;
    std::vector<uint8_t> blob;
    if (!readFile(windowsPath(file), blob)) {
        r.why = "cannot read " + file;
        return r;
    }
    r.bytes = blob.size();
    const std::vector<uint8_t> before = session.queryState();
    session.setState(blob);
    const std::string problem = settingsBlobProblem(blob);
    // A blob that changed what the plug-in reports was taken, whatever its
    // bytes look like; one with a problem that changed nothing was not.
    r.taken = problem.empty() || session.queryState() != before;
    if (!r.taken) r.why = "the plug-in did not take the settings blob in " + file + ": " + problem;
    return r;
}

bool restoreSettings(const Session& session, const std::string& file, std::string& error) {
    const Restored r = restoreSettings(session, file);
    if (!r.taken) error = r.why;
    return r.taken;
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
