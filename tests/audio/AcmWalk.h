// An independent walk over the globally installed ACM drivers, as a test's
// own account of what the catalogue should hold: every format whose driver
// accepts the given PCM for a direct conversion, in the order of the walk.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace acmwalk {

struct Accepted {
    HACMDRIVERID driverId = nullptr;
    std::string driverName;
    std::string tagName;
    std::string description;
    uint32_t formatTag = 0;
    uint32_t formatIndex = 0;
    // The structure as delivered, cut to 18 + cbSize bytes.
    std::vector<uint8_t> bytes;
};

struct Walk {
    WAVEFORMATEX pcm = {};
    HACMDRIVER driver = nullptr;
    std::string driverName;
    std::vector<Accepted> accepted;
};

inline BOOL CALLBACK onFormat(HACMDRIVERID id, LPACMFORMATDETAILSA fd, DWORD_PTR inst, DWORD support) {
    Walk& w = *reinterpret_cast<Walk*>(inst);
    if (!(support & ACMDRIVERDETAILS_SUPPORTF_CODEC)) return TRUE;
    if (acmStreamOpen(nullptr, w.driver, &w.pcm, fd->pwfx, nullptr, 0, 0, ACM_STREAMOPENF_QUERY) != 0) return TRUE;
    Accepted a;
    a.driverId = id;
    a.driverName = w.driverName;
    a.formatTag = fd->dwFormatTag;
    a.formatIndex = fd->dwFormatIndex;
    a.description = fd->szFormat;
    ACMFORMATTAGDETAILSA td = {};
    td.cbStruct = sizeof td;
    td.dwFormatTag = fd->dwFormatTag;
    if (acmFormatTagDetailsA(w.driver, &td, ACM_FORMATTAGDETAILSF_FORMATTAG) == 0) a.tagName = td.szFormatTag;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(fd->pwfx);
    size_t size = 18 + static_cast<size_t>(p[16] | (p[17] << 8));
    a.bytes.assign(p, p + size);
    w.accepted.push_back(a);
    return TRUE;
}

inline BOOL CALLBACK onTag(HACMDRIVERID, LPACMFORMATTAGDETAILSA td, DWORD_PTR inst, DWORD) {
    Walk& w = *reinterpret_cast<Walk*>(inst);
    // A buffer far larger than any format, so nothing is cut.
    std::vector<uint8_t> buffer(4096, 0);
    WAVEFORMATEX* f = reinterpret_cast<WAVEFORMATEX*>(buffer.data());
    *f = w.pcm;
    f->wFormatTag = static_cast<WORD>(td->dwFormatTag);
    ACMFORMATDETAILSA fd = {};
    fd.cbStruct = sizeof fd;
    fd.dwFormatTag = td->dwFormatTag;
    fd.pwfx = f;
    fd.cbwfx = static_cast<DWORD>(buffer.size());
    acmFormatEnumA(w.driver, &fd, onFormat, inst, ACM_FORMATENUMF_WFORMATTAG);
    return TRUE;
}

inline BOOL CALLBACK onDriver(HACMDRIVERID id, DWORD_PTR inst, DWORD) {
    Walk& w = *reinterpret_cast<Walk*>(inst);
    ACMDRIVERDETAILSA dd = {};
    dd.cbStruct = sizeof dd;
    if (acmDriverDetailsA(id, &dd, 0) != 0) return TRUE;
    if (acmDriverOpen(&w.driver, id, 0) != 0) return TRUE;
    w.driverName = dd.szLongName;
    ACMFORMATTAGDETAILSA td = {};
    td.cbStruct = sizeof td;
    acmFormatTagEnumA(w.driver, &td, onTag, inst, 0);
    acmDriverClose(w.driver, 0);
    w.driver = nullptr;
    return TRUE;
}

// What 16-bit PCM at rate with channels can be converted to, driver by driver
// in enumeration order.
inline std::vector<Accepted> accepted(int rate, int channels) {
    Walk w;
    w.pcm.wFormatTag = WAVE_FORMAT_PCM;
    w.pcm.nChannels = static_cast<WORD>(channels);
    w.pcm.nSamplesPerSec = static_cast<DWORD>(rate);
    w.pcm.nBlockAlign = static_cast<WORD>(channels * 2);
    w.pcm.nAvgBytesPerSec = w.pcm.nBlockAlign * static_cast<DWORD>(rate);
    w.pcm.wBitsPerSample = 16;
    acmDriverEnum(onDriver, reinterpret_cast<DWORD_PTR>(&w), ACM_DRIVERENUMF_NOLOCAL);
    return w.accepted;
}

// One driver's entry of the catalogue that builds should give.
struct ExpectedEntry {
    HACMDRIVERID driverId = nullptr;
    std::string name;
    std::vector<Accepted> formats;
};

// Builds run one after another into one catalogue: a driver's entry stands
// before every driver first accepted earlier, and a driver's formats stand in
// the reverse order of their acceptance.
inline std::vector<ExpectedEntry> expectedCatalogue(const std::vector<std::vector<Accepted>>& builds) {
    std::vector<ExpectedEntry> firstSeenOrder;
    for (const auto& build : builds) {
        for (const Accepted& a : build) {
            ExpectedEntry* e = nullptr;
            for (ExpectedEntry& x : firstSeenOrder)
                if (x.driverId == a.driverId) e = &x;
            if (!e) {
                firstSeenOrder.push_back(ExpectedEntry{a.driverId, a.driverName, {}});
                e = &firstSeenOrder.back();
            }
            e->formats.push_back(a);
        }
    }
    std::vector<ExpectedEntry> out(firstSeenOrder.rbegin(), firstSeenOrder.rend());
    for (ExpectedEntry& e : out) e.formats = std::vector<Accepted>(e.formats.rbegin(), e.formats.rend());
    return out;
}

// The catalogue of the standard build: 16-bit stereo at 44,100 Hz, then at
// 48,000 Hz.
inline std::vector<ExpectedEntry> expectedStandardCatalogue() {
    return expectedCatalogue({accepted(44100, 2), accepted(48000, 2)});
}

// The rows of the host's audio listing for that catalogue: per entry its
// name, a label and a triple row per format and an empty row; then
// "Uncompressed Audio" and two empty rows.
inline std::vector<std::string> listingRows(const std::vector<ExpectedEntry>& entries) {
    std::vector<std::string> rows;
    for (const ExpectedEntry& entry : entries) {
        rows.push_back(entry.name);
        for (const Accepted& a : entry.formats) {
            rows.push_back(a.tagName + " - " + a.description);
            const auto& f = a.bytes;
            char triple[64];
            std::snprintf(triple, sizeof triple, "%u %u %u", f[8] | (f[9] << 8) | (f[10] << 16) | (f[11] << 24),
                          f[2] | (f[3] << 8), f[4] | (f[5] << 8) | (f[6] << 16) | (f[7] << 24));
            rows.push_back(triple);
        }
        rows.push_back("");
    }
    rows.push_back("Uncompressed Audio");
    rows.push_back("");
    rows.push_back("");
    return rows;
}

// The formats of an entry that agree with another of its formats in their
// first 18 bytes and differ in their extra bytes (an encoder's constant and
// average bit rate variants of one byte rate, say): two choices that are
// easy to mix up.
inline std::vector<uint32_t> twinFormats(const ExpectedEntry& entry) {
    const std::vector<Accepted>& f = entry.formats;
    auto twins = [&](size_t i, size_t j) {
        return i != j && f[i].bytes != f[j].bytes && f[i].bytes.size() >= 18 && f[j].bytes.size() >= 18 &&
               std::equal(f[i].bytes.begin(), f[i].bytes.begin() + 18, f[j].bytes.begin());
    };
    std::vector<uint32_t> out;
    for (size_t i = 0; i < f.size(); ++i)
        for (size_t j = 0; j < f.size(); ++j)
            if (twins(i, j)) {
                out.push_back(static_cast<uint32_t>(i));
                break;
            }
    return out;
}

// The row of the driver's entry; entries.size() when it has none.
inline size_t entryRow(const std::vector<ExpectedEntry>& entries, HACMDRIVERID id) {
    size_t row = 0;
    while (row < entries.size() && entries[row].driverId != id) ++row;
    return row;
}

inline uint32_t rateOf(const std::vector<uint8_t>& f) {
    return static_cast<uint32_t>(f[4] | (f[5] << 8) | (f[6] << 16) | (f[7] << 24));
}

struct Find {
    std::string name;
    HACMDRIVERID id = nullptr;
};

inline BOOL CALLBACK onFind(HACMDRIVERID id, DWORD_PTR inst, DWORD) {
    Find& f = *reinterpret_cast<Find*>(inst);
    ACMDRIVERDETAILSA dd = {};
    dd.cbStruct = sizeof dd;
    if (acmDriverDetailsA(id, &dd, 0) == 0 && f.name == dd.szLongName) f.id = id;
    return TRUE;
}

inline BOOL CALLBACK onCount(HACMDRIVERID, DWORD_PTR inst, DWORD) {
    ++*reinterpret_cast<size_t*>(inst);
    return TRUE;
}

// The number of globally installed drivers.
inline size_t driverCount() {
    size_t n = 0;
    acmDriverEnum(onCount, reinterpret_cast<DWORD_PTR>(&n), ACM_DRIVERENUMF_NOLOCAL);
    return n;
}

// The identifier of the installed driver with this long name, or null.
inline HACMDRIVERID driverNamed(const std::string& longName) {
    Find find{longName};
    acmDriverEnum(onFind, reinterpret_cast<DWORD_PTR>(&find), ACM_DRIVERENUMF_NOLOCAL);
    return find.id;
}

} // namespace acmwalk
