// The audio format catalogue: every format that a globally installed ACM
// driver can produce directly from the host's PCM, grouped by driver.
#include "audio/AudioCatalogue.h"

#include "audio/AcmCalls.h"
#include "audio/PcmFormat.h"

#include "common/LittleEndian.h"
#include "errors/DebugOutput.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

acmcalls::DriverClose acmcalls::catalogueDriverClose = acmDriverClose;

namespace {

constexpr size_t kWaveFormatBytes = 18;  // WAVEFORMATEX up to and with cbSize

// One walk of the drivers for one PCM source: the driver being walked and
// the catalogue it adds to. The callbacks get it as their instance data.
struct Walk {
    AudioCatalogue& catalogue;
    int32_t rate, channels, bits;
    HACMDRIVER driver = nullptr;
    char driverName[128] = {};
    // Size of the scratch format buffer of the tag being walked.
    size_t scratchSize = 0;
};

Walk& walkOf(DWORD_PTR instance) { return *reinterpret_cast<Walk*>(instance); }

// The ACM's records as the drivers and the stored details expect them.
static_assert(sizeof(ACMDRIVERDETAILSA) == 920, "ACMDRIVERDETAILSA");
static_assert(sizeof(ACMFORMATTAGDETAILSA) == 72, "ACMFORMATTAGDETAILSA");
static_assert(sizeof(ACMFORMATDETAILSA) == 152, "ACMFORMATDETAILSA");
static_assert(sizeof(WAVEFORMATEX) == kWaveFormatBytes, "WAVEFORMATEX");

std::string boundedText(const char* text, size_t room) { return std::string(text, strnlen(text, room)); }

// The ACM reports the caller's whole buffer as the format's size (cbwfx), so
// the bytes past the format's own structure are whatever the buffer held.
// The format's own length is 18 + cbSize; it is kept whenever cbSize fits in
// what was delivered, which is also the length the ACM reports elsewhere.
size_t formatLength(const uint8_t* format, size_t delivered) {
    if (delivered < kWaveFormatBytes) return delivered;
    size_t own = kWaveFormatBytes + le::u16(format, 16);
    return own <= delivered ? own : delivered;
}

BOOL CALLBACK acmFormatEnumCallback(HACMDRIVERID driverId, LPACMFORMATDETAILSA details, DWORD_PTR instance,
                                    DWORD support);
BOOL CALLBACK acmFormatTagEnumCallback(HACMDRIVERID driverId, LPACMFORMATTAGDETAILSA details,
                                       DWORD_PTR instance, DWORD support);

BOOL CALLBACK acmDriverEnumCallback(HACMDRIVERID driverId, DWORD_PTR instance, DWORD) {
    ACMDRIVERDETAILSA details = {};
    details.cbStruct = sizeof details;
    acmDriverDetailsA(driverId, &details, 0);
    if (!instance) return TRUE;
    Walk& walk = walkOf(instance);

    HACMDRIVER driver = nullptr;
    if (acmDriverOpen(&driver, driverId, 0) != MMSYSERR_NOERROR) {
        debugOut(" acmDriverEnumCallback - Error opening ACM driver ");
        return TRUE;
    }
    walk.driver = driver;
    std::snprintf(walk.driverName, sizeof walk.driverName, "%.*s", static_cast<int>(sizeof details.szLongName),
                  details.szLongName);

    ACMFORMATTAGDETAILSA tag = {};
    tag.cbStruct = sizeof tag;
    acmFormatTagEnumA(driver, &tag, acmFormatTagEnumCallback, instance, 0);

    if (acmcalls::catalogueDriverClose(driver, 0) != MMSYSERR_NOERROR)
        debugOut("acmDriverEnumCallback - Couldnt close driver\n");
    walk.driver = nullptr;
    return TRUE;
}

BOOL CALLBACK acmFormatTagEnumCallback(HACMDRIVERID, LPACMFORMATTAGDETAILSA tag, DWORD_PTR instance, DWORD) {
    Walk& walk = walkOf(instance);
    DWORD largest = 0;
    if (acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &largest) != MMSYSERR_NOERROR) largest = 0;
    // Zeroed, so that no earlier memory travels into a stored format.
    std::vector<uint8_t> scratch(std::max<size_t>({largest, tag->cbFormatSize, kWaveFormatBytes}), 0);

    WAVEFORMATEX templ = pcmFormat(walk.rate, walk.channels, walk.bits);
    templ.wFormatTag = static_cast<WORD>(tag->dwFormatTag);
    std::memcpy(scratch.data(), &templ, kWaveFormatBytes);

    ACMFORMATDETAILSA details = {};
    details.cbStruct = sizeof details;
    details.dwFormatIndex = 0;
    details.dwFormatTag = tag->dwFormatTag;
    details.fdwSupport = 0;
    details.pwfx = reinterpret_cast<WAVEFORMATEX*>(scratch.data());
    details.cbwfx = static_cast<DWORD>(scratch.size());
    details.szFormat[0] = 0;
    walk.scratchSize = scratch.size();
    acmFormatEnumA(walk.driver, &details, acmFormatEnumCallback, instance, ACM_FORMATENUMF_WFORMATTAG);
    walk.scratchSize = 0;
    return TRUE;
}

AudioCodecEntry& entryFor(Walk& walk, HACMDRIVERID driverId) {
    std::vector<AudioCodecEntry>& entries = walk.catalogue.entries;
    for (AudioCodecEntry& e : entries)
        if (e.driverId == driverId) return e;
    AudioCodecEntry fresh;
    std::memcpy(fresh.name, walk.driverName, sizeof fresh.name);
    fresh.name[sizeof fresh.name - 1] = 0;
    fresh.driverId = driverId;
    entries.insert(entries.begin(), std::move(fresh));
    return entries.front();
}

std::string tagName(HACMDRIVER driver, DWORD formatTag) {
    ACMFORMATTAGDETAILSA tag = {};
    tag.cbStruct = sizeof tag;
    tag.dwFormatTag = formatTag;
    acmFormatTagDetailsA(driver, &tag, ACM_FORMATTAGDETAILSF_FORMATTAG);
    return boundedText(tag.szFormatTag, sizeof tag.szFormatTag);
}

BOOL CALLBACK acmFormatEnumCallback(HACMDRIVERID driverId, LPACMFORMATDETAILSA details, DWORD_PTR instance,
                                    DWORD support) {
    Walk& walk = walkOf(instance);
    if (!(support & ACMDRIVERDETAILS_SUPPORTF_CODEC)) return TRUE;

    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(details->pwfx);
    const uint32_t rate = le::u32(bytes, 4);
    if (rate != static_cast<uint32_t>(walk.rate) && walk.rate != 44100 && walk.rate != 48000) return TRUE;
    WAVEFORMATEX source = pcmFormat(walk.rate, walk.channels, walk.bits);
    if (acmStreamOpen(nullptr, walk.driver, &source, details->pwfx, nullptr, 0, 0, ACM_STREAMOPENF_QUERY) !=
        MMSYSERR_NOERROR)
        return TRUE;

    // Never past the scratch buffer, whatever size the enumeration reports.
    size_t delivered = std::min<size_t>(details->cbwfx, walk.scratchSize);
    size_t length = formatLength(bytes, delivered);
    if (length < kWaveFormatBytes) return TRUE;

    AudioCodecEntry& entry = entryFor(walk, driverId);
    entry.formatBytes.insert(entry.formatBytes.begin(), std::vector<uint8_t>(bytes, bytes + length));
    ACMFORMATDETAILSA stored = *details;
    stored.pwfx = nullptr;  // scratch memory of this build only
    entry.formatDetails.insert(entry.formatDetails.begin(), stored);
    entry.tagNames.insert(entry.tagNames.begin(), tagName(walk.driver, le::u16(bytes, 0)));
    return TRUE;
}

} // namespace

std::string AudioCodecEntry::formatLabel(size_t k) const {
    const ACMFORMATDETAILSA& d = formatDetails[k];
    return tagNames[k] + " - " + boundedText(d.szFormat, sizeof d.szFormat);
}

std::string AudioCodecEntry::formatTriple(size_t k) const {
    const std::vector<uint8_t>& f = formatBytes[k];
    if (f.size() < kWaveFormatBytes) return std::string();
    char text[48];
    std::snprintf(text, sizeof text, "%i %i %i", static_cast<int>(le::u32(f.data(), 8)),
                  static_cast<int>(le::u16(f.data(), 2)), static_cast<int>(le::u32(f.data(), 4)));
    return text;
}

bool AudioCatalogue::EnumerateFormats(int rate, int channels, int bits, bool reset) {
    if (reset) entries.clear();
    Walk walk{*this, rate, channels, bits};
    acmDriverEnum(acmDriverEnumCallback, reinterpret_cast<DWORD_PTR>(&walk), ACM_DRIVERENUMF_NOLOCAL);
    return true;
}

void AudioCatalogue::build() {
    EnumerateFormats(44100, 2, 16, true);
    EnumerateFormats(48000, 2, 16, false);
}

bool AudioCatalogue::SameFormat(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize) {
    if (!a || !b || aSize < kWaveFormatBytes || bSize < kWaveFormatBytes) return false;
    const size_t length = formatLength(a, aSize);
    return length == formatLength(b, bSize) && std::memcmp(a, b, length) == 0;
}

// Formats that differ only in their extra bytes are different choices (an
// encoder's constant and average bit rate variants of one byte rate, say),
// so a format that agrees whole is taken first. Only when none does is the
// stored format matched by its fields, for a driver whose extra bytes
// changed since the choice was stored.
bool AudioCatalogue::FindFormat(HACMDRIVERID driverId, const WAVEFORMATEX* format, int size, int* entryIndex,
                                 int* formatIndex) const {
    if (!format || size < static_cast<int>(kWaveFormatBytes) || entries.empty()) return false;
    const uint8_t* given = reinterpret_cast<const uint8_t*>(format);
    auto sameFields = [given](const std::vector<uint8_t>& stored) {
        const uint8_t* s = stored.data();
        return le::u16(s, 0) == le::u16(given, 0) && le::u16(s, 14) == le::u16(given, 14) &&
               le::u32(s, 4) == le::u32(given, 4) && le::u16(s, 2) == le::u16(given, 2) &&
               le::u32(s, 8) == le::u32(given, 8);
    };
    auto sameWhole = [given, size](const std::vector<uint8_t>& stored) {
        return SameFormat(stored.data(), stored.size(), given, static_cast<size_t>(size));
    };
    for (bool whole : {true, false}) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const AudioCodecEntry& entry = entries[i];
            if (entry.driverId != driverId) continue;
            for (size_t k = 0; k < entry.formatBytes.size(); ++k) {
                const std::vector<uint8_t>& stored = entry.formatBytes[k];
                if (stored.size() < kWaveFormatBytes || !(whole ? sameWhole(stored) : sameFields(stored))) continue;
                if (entryIndex) *entryIndex = static_cast<int>(i);
                if (formatIndex) *formatIndex = static_cast<int>(k);
                return true;
            }
        }
    }
    return false;
}
