/*
 * Drives the plug-in's audio choice through its own state request and checks the AVI file an
 * export wrote. Choosing looks a format up in the live catalogue and sends it as a settings blob.
 * Reading back gathers the audio stream's header, format and data, then compares them with each
 * other and with the file's indexes. Mismatches are collected as texts in the result, so one run
 * can report several.
 */
#include "ExportCase.h"

#include "SettingsBlob.h"

#include "common/RiffReader.h"
#include "plugin/PluginApp.h"
#include "tests/plugin/PluginAppProbe.h"

#include <cstring>

namespace audioexport {

using riff::fcc;

namespace {

// The pair holds the blob's address at 0 and its size at 4, as SetState reads them; an address
// therefore takes 4 bytes.
void setState(const std::vector<uint8_t>& blob) {
    uint8_t pair[8];
    le::putPtr(pair, 0, blob.data());
    le::put32(pair, 4, static_cast<uint32_t>(blob.size()));
    theApp().SetState(0, pair);
}

} // namespace

// GetInfo rebuilds the catalogue before the search. The first format with the driver name, tag and
// sample rate wins; an avgBytesPerSec of 0 accepts any byte rate.
bool choose(const Choice& choice, std::vector<uint8_t>* formatBytes) {
    uint8_t info[512] = {};
    theApp().GetInfo(info);
    for (const AudioCodecEntry& e : PluginAppProbe::audioFormats().entries) {
        if (choice.driverName != e.name) continue;
        for (size_t k = 0; k < e.formatCount(); ++k) {
            const std::vector<uint8_t>& f = e.formatBytes[k];
            if (le::u16(f.data(), 0) != choice.tag || le::u32(f.data(), 4) != choice.rate) continue;
            if (choice.avgBytesPerSec && le::u32(f.data(), 8) != choice.avgBytesPerSec) continue;
            setState(audiotest::settingsBlob(audiotest::idWord(e.driverId), f));
            if (formatBytes) *formatBytes = f;
            // SetState returns 0 whether or not it took the blob, so only the stored bytes show
            // that the choice arrived.
            return PluginAppProbe::selection().audioFormatBytes == f;
        }
    }
    return false;
}

// Without format bytes the audio listing marks its "Uncompressed Audio" row.
void chooseUncompressed() { setState(audiotest::settingsBlob(0, {})); }

Written readBack(const std::string& path) {
    Written w;
    riff::FileSource source(path);
    if (!source.isOpen()) {
        w.problems.push_back("the file cannot be opened");
        return w;
    }
    riff::Reader reader(source);
    for (const std::string& p : reader.problems()) w.problems.push_back("RIFF: " + p);
    riff::AviFile avi(reader);
    for (const std::string& p : avi.problems) w.problems.push_back("AVI: " + p);
    // The checks below read stream 1 through these pointers, so a file without them ends here with
    // the problems found so far.
    if (avi.streams.size() != 2 || !avi.streams[1].strf || !avi.streams[1].strh) {
        w.problems.push_back("not a video and an audio stream");
        return w;
    }
    const riff::AviFile::Stream& a = avi.streams[1];
    if (a.header.type != fcc("auds")) w.problems.push_back("stream 1 is not \"auds\"");
    w.format = reader.data(*a.strf);
    w.scale = a.header.scale;
    w.rate = a.header.rate;
    w.length = a.header.length;
    w.sampleSize = a.header.sampleSize;

    // The audio chunks, and each RIFF chunk's share for the legacy index.
    std::vector<std::vector<uint32_t>> perRiff(avi.movis.size());
    // Sizes are kept per RIFF chunk as well as in total, because idx1 is compared with the first
    // one alone while the standard indexes are compared with the whole file.
    for (size_t r = 0; r < avi.movis.size(); ++r) {
        if (!avi.movis[r]) continue;
        for (const riff::Chunk& c : avi.movis[r]->children) {
            if (c.id != fcc("01wb")) continue;
            std::vector<uint8_t> d = reader.data(c);
            w.audio.insert(w.audio.end(), d.begin(), d.end());
            w.chunkSizes.push_back(c.size);
            perRiff[r].push_back(c.size);
            if (c.size == 0) w.problems.push_back("an audio chunk of 0 bytes");
        }
    }
    if (avi.idx1) {
        std::vector<uint32_t> listed;
        for (const riff::LegacyEntry& e : riff::parseIdx1(reader.data(*avi.idx1)))
            if (e.chunkId == fcc("01wb")) listed.push_back(e.length);
        if (!perRiff.empty() && listed != perRiff[0])
            w.problems.push_back("idx1 does not list the audio chunks of the first RIFF chunk");
    } else {
        w.problems.push_back("no idx1");
    }
    std::vector<uint32_t> indexed;
    for (const riff::Chunk* c : avi.indexChunks()) {
        if (c->id != fcc("ix01")) continue;
        riff::StandardIndex ix = riff::StandardIndex::parse(reader.data(*c));
        // Bit 31 of an index size is the flag for a non-key frame, not part of the length:
        // 0x80000400 stands for 1,024 bytes. The second bound stops at the entries actually
        // parsed.
        for (uint32_t i = 0; i < ix.entriesInUse && i < ix.entries.size(); ++i)
            indexed.push_back(ix.entries[i].size & 0x7FFFFFFF);
    }
    // A file of one RIFF chunk keeps the OpenDML index slots as "JUNK" and
    // has no standard indexes; otherwise they list every audio chunk.
    const bool openDml = a.indexSlot && a.indexSlot->id == fcc("indx");
    // Sizes must agree in number and order: chunks of 400 and 300 bytes don't match entries of 300
    // and 400.
    if (openDml ? indexed != w.chunkSizes : !indexed.empty())
        w.problems.push_back("the standard indexes do not list the audio chunks (" + std::to_string(indexed.size()) +
                             " entries for " + std::to_string(w.chunkSizes.size()) + " chunks)");
    if (!openDml && avi.riffs.size() > 1) w.problems.push_back("several RIFF chunks without an OpenDML index");

    // 18 bytes reach through cbSize, so the reads of nAvgBytesPerSec at 8 and nBlockAlign at 12
    // stay inside the format.
    if (w.format.size() >= 18) {
        const uint32_t blockAlign = le::u16(w.format.data(), 12);
        if (w.scale != blockAlign || w.sampleSize != blockAlign)
            w.problems.push_back("strh dwScale and dwSampleSize are not nBlockAlign");
        if (w.rate != le::u32(w.format.data(), 8)) w.problems.push_back("strh dwRate is not nAvgBytesPerSec");
        const bool emptyStream = w.audio.empty() && w.length <= 1;  // an empty stream claims one unit
        // The division drops a partial block: 4,800 bytes at a block of 1,152 give a length of 4.
        // A block size of 0 skips the check and so the division.
        if (blockAlign && !emptyStream && w.length != w.audio.size() / blockAlign)
            w.problems.push_back("strh dwLength is not the audio bytes over nBlockAlign");
    } else {
        w.problems.push_back("strf shorter than a WAVEFORMATEX");
    }
    return w;
}

} // namespace audioexport
