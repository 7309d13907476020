// The host's calls in seeded random orders, run against the DLL under Wine
// with the scriptable test codec and the test ACM driver, and checked after
// every step against a model of what the calls must have done:
//  - the settings blob is the one the model expects, and the blob handed
//    back and asked for again is the same blob;
//  - the listings, the descriptions and each export agree on the codec and
//    the audio format chosen;
//  - many exports make one more call of the host from inside their read of
//    a frame (any entry code but the unload; an export, which is refused);
//    each export runs the codec, the states and the audio format the model
//    held at its start, on an instance of the codec it opens and closes
//    itself, writes the formats of that moment into the file, and leaves no
//    instance of the codec or of the test ACM driver open;
//  - the plug-in holds one open handle per codec, and none after a shutdown.
// Choices run the options dialog, so the program needs a display.
//
//   model_call_order_test [--seed N] [--steps N] [--verbose]
//
// Without --seed the seed is taken from the clock; it is printed first, and
// again with the steps that led to a failure, so that the run can be
// replayed.
#include "tests/audio/AcmWalk.h"
#include "tests/video/PluginHost.h"

#include "common/LittleEndian.h"
#include "common/RiffReader.h"
#include "drivers/acm_test/TestAcmControl.h"
#include "drivers/vcm_test/TestCodecControl.h"
#include "video/VideoCodecEntry.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testcodec::LogEntry;
using video_test::BlobRecord;
using video_test::ExportJob;
using video_test::PluginDll;

constexpr uint32_t kShared = testcodec::fourcc('S', 'A', 'M', 'E');
constexpr uint32_t kUnknown = testcodec::fourcc('Z', 'Z', 'Z', 'Z');
constexpr uint32_t kAllLayouts = LAYOUT_RGB | LAYOUT_YV12 | LAYOUT_YUY2;
constexpr uint32_t kUncompressedLayouts = LAYOUT_RGB | LAYOUT_YUY2;
constexpr int kCodecCount = testcodec::kSlotCount;

// The four codec slots, in the order the catalogue lists them. Two share a
// FourCC and a name; one keeps no state; one has no configuration dialog.
struct SlotCodec {
    uint32_t slot;
    uint32_t fourcc;
    const wchar_t* name;
    const char* description;
    uint32_t layouts;
    int32_t stateSize;
    bool configurable;
};
const SlotCodec kSlotCodecs[kCodecCount] = {
    {testcodec::kSlot1, kShared, L"Same", "Shared FourCC, first", kAllLayouts, 8, true},
    {testcodec::kSlot2, kShared, L"Same", "Shared FourCC, second", LAYOUT_RGB | LAYOUT_YUY2, 8, true},
    {testcodec::kSlot3, testcodec::kSlot3, L"Stateless", "No state", LAYOUT_YUY2, 0, true},
    {testcodec::kSlot4, testcodec::kSlot4, L"Twelve", "Twelve-byte state", LAYOUT_RGB | LAYOUT_YV12, 12, false},
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
    return v;
}

testcodec::Script scriptFor(const SlotCodec& codec, uint8_t stateSeed, uint8_t configuredSeed) {
    testcodec::Script s;
    s.fourcc = codec.fourcc == codec.slot ? 0 : codec.fourcc;
    testcodec::setText(s.name, 16, codec.name);
    for (size_t i = 0; codec.description[i] && i + 1 < 128; ++i) s.description[i] = codec.description[i];
    s.layouts = codec.layouts;
    s.stateSize = codec.stateSize;
    s.hasConfigure = codec.configurable ? 1 : 0;
    const std::vector<uint8_t> state = pattern(testcodec::kMaxState, stateSeed);
    const std::vector<uint8_t> configured = pattern(testcodec::kMaxState, configuredSeed);
    std::copy(state.begin(), state.end(), s.state);
    std::copy(configured.begin(), configured.end(), s.configuredState);
    return s;
}

// ---- The settings blob ----------------------------------------------------------

using Blob = video_test::SettingsBlobFields;

bool parse(const std::vector<uint8_t>& bytes, Blob& out) { return video_test::readSettingsBlob(bytes, out); }

std::vector<uint8_t> write(const Blob& b) { return video_test::settingsBlob(b.fourcc, b.driver, b.audio, b.records); }

// ---- The audio catalogue, from the test's own walk of the drivers -----------

struct Catalogue {
    std::vector<acmwalk::ExpectedEntry> entries;
    std::vector<std::string> rows;

    void build() {
        entries = acmwalk::expectedStandardCatalogue();
        rows = acmwalk::listingRows(entries);
    }
    // Formats of one driver that agree in their first 18 bytes and differ in
    // their extra bytes (entry, format): two choices that are easy to mix up.
    std::vector<std::pair<uint32_t, uint32_t>> twins() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t e = 0; e < entries.size(); ++e)
            for (uint32_t format : acmwalk::twinFormats(entries[e])) out.emplace_back(e, format);
        return out;
    }
    uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
    static uint32_t word(HACMDRIVERID id) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id)); }
    const std::vector<uint8_t>& bytes(int entry, int format) const {
        return entries[static_cast<size_t>(entry)].formats[static_cast<size_t>(format)].bytes;
    }
    // The row of the format a blob stores; false when the catalogue has none.
    bool find(uint32_t driver, const std::vector<uint8_t>& format, int& entry, int& index) const {
        for (size_t e = 0; e < entries.size(); ++e) {
            if (word(entries[e].driverId) != driver) continue;
            for (size_t k = 0; k < entries[e].formats.size(); ++k) {
                if (entries[e].formats[k].bytes != format) continue;
                entry = static_cast<int>(e);
                index = static_cast<int>(k);
                return true;
            }
        }
        return false;
    }
};

// ---- The model ----------------------------------------------------------------

struct CodecStates {
    std::vector<uint8_t> single, first, second;
    bool present = false;  // a codec without state may hold present, empty states
};

struct Model {
    CodecStates codec[kCodecCount];
    uint8_t configuredSeed[kCodecCount] = {};
    int selected = -1;  // the codec the selection was copied from
    bool compressed = false;
    uint32_t layouts = 0;
    int audioEntry = -1, audioFormat = -1;  // -1: PCM
    uint32_t driver = 0;
    int32_t pendingVideo = 0;
    uint32_t pendingAudioEntry = 0, pendingAudioFormat = 0;
    bool configureRequested = false;
    bool live = true;  // codec handles open (no shutdown since the info request)

    const SlotCodec* chosen() const { return compressed ? &kSlotCodecs[selected] : nullptr; }
    int listedRow() const { return compressed ? selected : kCodecCount; }

    std::vector<uint8_t> blob(const Catalogue& catalogue) const {
        Blob b;
        b.fourcc = compressed ? kSlotCodecs[selected].fourcc : 0;
        b.driver = driver;
        if (audioEntry >= 0) b.audio = catalogue.bytes(audioEntry, audioFormat);
        for (int i = 0; i < kCodecCount; ++i) {
            const CodecStates& s = codec[i];
            const size_t n = static_cast<size_t>(kSlotCodecs[i].stateSize);
            auto orZeros = [&](const std::vector<uint8_t>& v) { return s.present ? v : std::vector<uint8_t>(n); };
            b.records.push_back({kSlotCodecs[i].fourcc, orZeros(s.single), orZeros(s.first), orZeros(s.second)});
        }
        return write(b);
    }

    // A state request with a blob the plug-in accepts.
    void apply(const Blob& b, const Catalogue& catalogue) {
        audioEntry = audioFormat = -1;
        if (!b.audio.empty() && !catalogue.find(b.driver, b.audio, audioEntry, audioFormat))
            audioEntry = audioFormat = -1;
        driver = b.driver;
        std::vector<std::pair<uint32_t, int>> seen;
        for (const BlobRecord& r : b.records) {
            int occurrence = 0;
            for (auto& s : seen)
                if (s.first == r.fourcc) occurrence = s.second++;
            if (occurrence == 0) seen.emplace_back(r.fourcc, 1);
            const int target = codecOf(r.fourcc, occurrence);
            // The codec is asked for its state size, which needs its handle.
            if (target < 0 || !live || static_cast<int32_t>(r.single.size()) != kSlotCodecs[target].stateSize) continue;
            codec[target] = {r.single, r.first, r.second, true};
        }
        const int first = codecOf(b.fourcc, 0);
        if (b.fourcc == 0 || first < 0) {
            compressed = false;
            layouts = kUncompressedLayouts;
            return;
        }
        if (!(compressed && kSlotCodecs[selected].fourcc == b.fourcc)) selected = first;
        compressed = true;
        layouts = kSlotCodecs[selected].layouts;
    }

    static int codecOf(uint32_t fourcc, int occurrence) {
        for (int i = 0; i < kCodecCount; ++i)
            if (kSlotCodecs[i].fourcc == fourcc && occurrence-- == 0) return i;
        return -1;
    }

    // One launch of the options dialog with the pending rows.
    void launch(const Catalogue& catalogue) {
        const bool uncompressedVideo = pendingVideo == kCodecCount;
        const bool videoRow = pendingVideo >= 0 && pendingVideo < kCodecCount;
        if (configureRequested && videoRow) {
            const int c = pendingVideo;
            if (live && kSlotCodecs[c].configurable && kSlotCodecs[c].stateSize > 0)
                codec[c].single = pattern(static_cast<size_t>(kSlotCodecs[c].stateSize), configuredSeed[c]);
            configureRequested = false;
        }
        if (uncompressedVideo) {
            compressed = false;
            layouts = kUncompressedLayouts;
        } else if (videoRow) {
            selected = pendingVideo;
            compressed = true;
            layouts = kSlotCodecs[selected].layouts;
        }
        if (pendingAudioEntry == catalogue.count()) {
            audioEntry = audioFormat = -1;
        } else if (pendingAudioEntry < catalogue.count() &&
                   pendingAudioFormat < catalogue.entries[pendingAudioEntry].formats.size()) {
            audioEntry = static_cast<int>(pendingAudioEntry);
            audioFormat = static_cast<int>(pendingAudioFormat);
            driver = Catalogue::word(catalogue.entries[pendingAudioEntry].driverId);
        }
    }

    // The plug-in as it is at load, before the info request and the state
    // request that every session of this test begins with.
    void reload() {
        for (int i = 0; i < kCodecCount; ++i) codec[i].present = kSlotCodecs[i].stateSize > 0;
        selected = -1;
        compressed = false;
        layouts = 0;
        audioEntry = audioFormat = -1;
        driver = 0;
        pendingVideo = 0;
        pendingAudioEntry = pendingAudioFormat = 0;
        configureRequested = false;
        live = true;
    }
};

// ---- The run ------------------------------------------------------------------

class Failure {
public:
    bool failed() const { return !text.empty(); }
    const std::string& what() const { return text; }
    template <typename A, typename B>
    void equal(const A& got, const B& want, const std::string& what) {
        if (!failed() && !(got == want)) text = what;
    }
    void that(bool ok, const std::string& what) {
        if (!failed() && !ok) text = what;
    }

private:
    std::string text;
};

std::string hex(const std::vector<uint8_t>& v) {
    std::string s;
    char b[4];
    for (uint8_t x : v) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

class Run {
public:
    Run(uint32_t seed, int steps, bool verbose) : rng(seed), seed(seed), steps(steps), verbose(verbose) {}

    int go() {
        if (!control.ok() || !acm.loaded()) {
            std::printf("the test codec or the test ACM driver is not installed in this prefix\n");
            return 1;
        }
        control.reset();
        self = control.instance();
        for (int i = 0; i < kCodecCount; ++i) {
            model.configuredSeed[i] = static_cast<uint8_t>(0xC0 + 0x10 * i);
            control.script(kSlotCodecs[i].slot, scriptFor(kSlotCodecs[i], static_cast<uint8_t>(0x10 * (i + 1)),
                                                     model.configuredSeed[i]));
            model.codec[i].present = kSlotCodecs[i].stateSize > 0;
            const size_t n = static_cast<size_t>(kSlotCodecs[i].stateSize);
            const std::vector<uint8_t> initial = pattern(n, static_cast<uint8_t>(0x10 * (i + 1)));
            model.codec[i].single = model.codec[i].first = model.codec[i].second = initial;
        }
        catalogue.build();
        if (catalogue.entries.empty()) {
            std::printf("no ACM driver converts the host's PCM here\n");
            return 1;
        }
        twins = catalogue.twins();
        // A copy of the DLL is a module of its own: the second run.
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const std::string twinPath =
            std::string(temp) + "flout-model-" + std::to_string(GetCurrentProcessId()) + ".dll";
        if (!CopyFileA(FLOUT_DLL, twinPath.c_str(), FALSE)) {
            std::printf("cannot copy the plug-in to %s\n", twinPath.c_str());
            return 1;
        }
        twin.reset(new PluginDll(twinPath.c_str()));
        if (!twin->ok()) {
            std::printf("cannot load %s\n", twinPath.c_str());
            return 1;
        }
        twin->getInfo();
        load();
        note("load, info request");
        checkAfterStep();
        for (step = 1; step <= steps && !check.failed(); ++step) {
            one();
            if (!check.failed()) checkAfterStep();
            if (check.failed()) break;
        }
        dll.reset();
        twin.reset();
        DeleteFileA(twinPath.c_str());
        control.reset();
        if (check.failed()) {
            std::printf("FAILED at step %d: %s\n", step, check.what().c_str());
            std::printf("the steps up to it:\n");
            for (const std::string& h : history) std::printf("  %s\n", h.c_str());
            std::printf("replay with: --seed %u --steps %d\n", seed, step);
            return 1;
        }
        std::printf("%d steps passed (seed %u): %s\n", steps, seed, counts().c_str());
        return 0;
    }

private:
    std::mt19937 rng;
    const uint32_t seed;
    const int steps;
    const bool verbose;
    int step = 0;
    std::string prefix;  // where a call inside an export was made
    testcodec::Control control{testcodec::kSlot1};
    // The test ACM driver counts the instances opened and closed of it.
    testacm::Control acm;
    uint32_t self = 0;
    std::unique_ptr<PluginDll> dll;
    std::unique_ptr<PluginDll> twin;
    Catalogue catalogue;
    Model model;
    Failure check;
    std::deque<std::string> history;
    std::vector<std::vector<uint8_t>> keptBlobs;
    std::vector<std::pair<uint32_t, uint32_t>> twins;
    std::set<uint32_t> open[kCodecCount];
    std::vector<LogEntry> log = std::vector<LogEntry>(testcodec::kLogCapacity);
    std::vector<LogEntry> lastLog;
    int opCount[16] = {};
    DWORD opTime[16] = {};
    DWORD checkTime = 0;

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }

    void note(const std::string& what) {
        history.push_back("step " + std::to_string(step) + ": " + prefix + what);
        if (history.size() > 25) history.pop_front();
        if (verbose) std::printf("%s\n", history.back().c_str());
    }

    void load() {
        dll.reset();
        dll.reset(new PluginDll());
        check.that(dll->ok(), "the plug-in does not load");
        dll->getInfo();
    }

    // The codec messages since the last call, with the open handles they
    // leave, the log cleared for the next step.
    void drainLog() {
        const LRESULT n = ICSendMessage(control.handle(), testcodec::MSG_READ_LOG,
                                        reinterpret_cast<DWORD_PTR>(log.data()), testcodec::kLogCapacity);
        control.clearLog();
        lastLog.assign(log.begin(), log.begin() + (n > 0 ? n : 0));
        check.that(n < testcodec::kLogCapacity, "the codec's log overflowed within one step");
        for (const LogEntry& e : lastLog) {
            if (e.instance == self || e.instance == 0) continue;
            const int c = codecOfSlot(e.slot);
            if (c < 0) continue;
            if (e.msg == DRV_OPEN && e.answer) open[c].insert(e.instance);
            if (e.msg == DRV_CLOSE) open[c].erase(e.instance);
        }
    }

    static int codecOfSlot(uint32_t slot) {
        for (int i = 0; i < kCodecCount; ++i)
            if (kSlotCodecs[i].slot == slot) return i;
        return -1;
    }

    // ---- what every step is checked for ----

    void checkAfterStep() {
        const DWORD start = GetTickCount();
        checkAll();
        checkTime += GetTickCount() - start;
    }

    void checkAll() {
        drainLog();
        // The other run holds one handle per codec throughout.
        for (int c = 0; c < kCodecCount; ++c)
            check.equal(open[c].size(), model.live ? 2u : 1u,
                        "open handles of codec " + std::to_string(c) + (model.live ? "" : " after the shutdown"));

        uint32_t layouts = 0;
        const std::string video = dll->videoDescription(&layouts);
        check.equal(video, model.chosen() ? model.chosen()->description : "Uncompressed", "the video description");
        check.equal(layouts, model.layouts, "the layouts the description reports");
        check.equal(dll->audioDescription(),
                    model.audioEntry >= 0 ? catalogue.entries[static_cast<size_t>(model.audioEntry)].name
                                          : std::string("Uncompressed"),
                    "the audio description");

        std::vector<uint8_t> blob;
        check.equal(dll->queryState(blob), 0, "the state query's result");
        const std::vector<uint8_t> want = model.blob(catalogue);
        check.that(blob == want, "the settings blob: got " + hex(blob) + ", the model expects " + hex(want));
        // Another run of the plug-in (a module of its own) takes the blob and
        // gives it back unchanged. Handing it back here is a step of its own:
        // done after every step, it would mend what the next step must find.
        twin->setState(blob);
        std::vector<uint8_t> again;
        twin->queryState(again);
        check.that(again == blob, "the blob through another run of the plug-in: " + hex(again));
        if (keptBlobs.size() < 24)
            keptBlobs.push_back(blob);
        else
            keptBlobs[below(24)] = blob;
        drainLog();
    }

    // ---- the steps ----

    // Choices, listings and info requests cost tens of milliseconds each
    // (a dialog window, a walk of every ACM driver); the cheap calls come
    // more often, so that a few thousand steps take well under a minute.
    void one() {
        const uint32_t r = below(200);
        if (r < 12) return op(0, [&] { chooseVideo(); });
        if (r < 20) return op(1, [&] { configure(); });
        if (r < 28) return op(2, [&] { chooseAudio(); });
        if (r < 70) return op(3, [&] { exportJob(); });
        if (r < 106) return op(4, [&] { restoreVariant(); });
        if (r < 120) return op(5, [&] { restoreDamaged(); });
        if (r < 134) return op(6, [&] { restoreKept(); });
        if (r < 150) return op(13, [&] { restoreOwn(); });
        if (r < 153) return op(7, [&] { listVideo(); });
        if (r < 156) return op(8, [&] { listAudio(); });
        if (r < 161) return op(9, [&] { infoRequest(); });
        if (r < 168) return op(10, [&] { shutdown(); });
        if (r < 170) return op(11, [&] { reload(); });
        return op(12, [&] { queryOnly(); });
    }

    template <typename F>
    void op(int kind, F f) {
        ++opCount[kind];
        const DWORD start = GetTickCount();
        f();
        opTime[kind] += GetTickCount() - start;
    }

    std::string counts() const {
        static const char* names[] = {"video choices", "configurations", "audio choices", "exports",
                                      "state requests", "damaged state requests", "earlier blobs",
                                      "video listings", "audio listings", "info requests", "shutdowns",
                                      "reloads", "queries", "own blobs"};
        std::ostringstream out;
        for (int i = 0; i < 14; ++i)
            out << (i ? ", " : "") << opCount[i] << " " << names[i] << " (" << opTime[i] << " ms)";
        out << "; checks " << checkTime << " ms";
        return out.str();
    }

    // A row of the video list; -1 is not one (with -1 in the other word it
    // is the release request, which frees nothing).
    int32_t videoRow() {
        const uint32_t r = below(20);
        if (r == 0) return -2;
        if (r == 1) return kCodecCount + 1 + static_cast<int32_t>(below(3));
        if (r < 5) return kCodecCount;  // the uncompressed row
        return static_cast<int32_t>(below(kCodecCount));
    }

    void chooseVideo() {
        const int32_t row = videoRow();
        note("choose video row " + std::to_string(row));
        dll->chooseVideo(row);
        model.pendingVideo = row;
        model.launch(catalogue);
    }

    void configure() {
        const int32_t row = videoRow();
        // What the codec's dialog will leave: new for each configuration.
        if (row >= 0 && row < kCodecCount) {
            model.configuredSeed[row] = static_cast<uint8_t>(rng());
            control.script(kSlotCodecs[row].slot, scriptFor(kSlotCodecs[row], static_cast<uint8_t>(rng()),
                                                       model.configuredSeed[row]));
        }
        note("choose and configure video row " + std::to_string(row));
        dll->configureVideo(row);
        model.configureRequested = true;
        model.pendingVideo = row;
        model.launch(catalogue);
    }

    void chooseAudio() {
        uint32_t entry, format;
        const uint32_t r = below(20);
        if (r < 3) {
            entry = catalogue.count();  // PCM
            format = below(2) ? 0xFFFF : 0;
        } else if (r == 3) {
            entry = catalogue.count() + 1;
            format = 0;
        } else if (r < 9 && !twins.empty()) {
            const auto& t = twins[below(static_cast<uint32_t>(twins.size()))];
            entry = t.first;
            format = t.second;
        } else {
            entry = below(catalogue.count());
            const uint32_t formats = static_cast<uint32_t>(catalogue.entries[entry].formats.size());
            format = r == 4 ? formats : below(formats);
        }
        note("choose audio entry " + std::to_string(entry) + " format " + std::to_string(format));
        dll->chooseAudio((format << 16) | entry);
        model.pendingAudioEntry = entry;
        model.pendingAudioFormat = format;
        model.launch(catalogue);
        // Only the listing tells formats of one driver apart.
        if (chance(30)) listAudio();
    }

    void queryOnly() { note("state query"); }

    void listVideo() {
        note("video listing");
        uint32_t row = 0;
        const std::vector<std::string> rows = dll->videoListing(&row);
        std::vector<std::string> want;
        for (const SlotCodec& s : kSlotCodecs) {
            std::string name;
            for (const wchar_t* p = s.name; *p; ++p) name.push_back(static_cast<char>(*p));
            want.push_back(name);
        }
        want.push_back("Uncompressed Video");
        check.equal(rows, want, "the video listing's rows");
        check.equal(row, static_cast<uint32_t>(model.listedRow()), "the video listing's chosen row");
    }

    void listAudio() {
        note("audio listing");
        uint32_t reply = 0;
        const std::vector<std::string> rows = dll->audioListing(&reply);
        check.equal(rows, catalogue.rows, "the audio listing's rows");
        const uint32_t want = model.audioEntry >= 0
                                  ? (static_cast<uint32_t>(model.audioFormat) << 16) |
                                        static_cast<uint32_t>(model.audioEntry)
                                  : 0xFFFF0000u | catalogue.count();
        check.equal(reply, want, "the audio listing's chosen rows");
    }

    void infoRequest() {
        note("info request");
        dll->getInfo();
        model.live = true;
    }

    void shutdown() {
        note("shutdown");
        dll->shutdown();
        model.live = false;
    }

    // The host ends and starts again, restoring the blob it kept.
    void reload() {
        std::vector<uint8_t> blob;
        dll->queryState(blob);
        note("unload, load, info request, state request with the blob kept");
        drainLog();
        load();
        dll->setState(blob);
        model.reload();
        Blob parsed;
        check.that(parse(blob, parsed), "the kept blob does not parse");
        model.apply(parsed, catalogue);
    }

    // Well-formed blobs that a host may hold: from another session, with a
    // record the codec no longer takes, for a codec not installed, and so on.
    void restoreVariant() {
        Blob b;
        parse(model.blob(catalogue), b);
        std::string what;
        switch (below(6)) {
        case 0:
            what = "new states for every codec";
            for (BlobRecord& r : b.records) {
                r.single = pattern(r.single.size(), static_cast<uint8_t>(rng()));
                r.first = pattern(r.single.size(), static_cast<uint8_t>(rng()));
                r.second = pattern(r.single.size(), static_cast<uint8_t>(rng()));
            }
            break;
        case 1:
            what = "the records of the shared FourCC swapped";
            std::swap(b.records[0], b.records[1]);
            break;
        case 2: {
            what = "a record of another state size";
            BlobRecord& r = b.records[3];
            const size_t n = r.single.size() + 1;
            r.single = pattern(n, 1);
            r.first = pattern(n, 2);
            r.second = pattern(n, 3);
            break;
        }
        case 3:
            what = "a record for a codec not installed first";
            b.records.insert(b.records.begin(), BlobRecord{kUnknown, pattern(5, 9), pattern(5, 9), pattern(5, 9)});
            break;
        case 4:
            what = "a video codec not installed";
            b.fourcc = kUnknown;
            break;
        default: {
            const int c = static_cast<int>(below(kCodecCount));
            what = "codec " + std::to_string(c) + "'s FourCC as the video codec";
            b.fourcc = kSlotCodecs[c].fourcc;
            break;
        }
        }
        note("state request: " + what);
        dll->setState(write(b));
        model.apply(b, catalogue);
    }

    // Blobs the plug-in must refuse whole: the selection and every state stay.
    void restoreDamaged() {
        std::vector<uint8_t> b = model.blob(catalogue);
        std::string what;
        switch (below(5)) {
        case 0:
            what = "wrong tag";
            b[0] ^= 0x01;
            break;
        case 1:
            what = "stored size one more than given";
            le::put32(b.data(), 4, static_cast<uint32_t>(b.size() + 1));
            break;
        case 2: {
            what = "cut short";
            b.resize(8 + below(static_cast<uint32_t>(b.size() - 8)));
            if (b.size() >= 8) le::put32(b.data(), 4, static_cast<uint32_t>(b.size()));
            break;
        }
        case 3:
            what = "one record more than there are";
            le::put32(b.data(), 20 + le::u32(b.data(), 16), kCodecCount + 1);
            break;
        default:
            what = "a state size past the end";
            le::put32(b.data(), 24 + le::u32(b.data(), 16) + 4, 0x10000);
            break;
        }
        note("damaged state request: " + what);
        dll->setState(b);
    }

    // The host hands back the blob it was just given: nothing may change.
    void restoreOwn() {
        std::vector<uint8_t> blob;
        dll->queryState(blob);
        note("state request with the blob just queried");
        dll->setState(blob);
        Blob parsed;
        check.that(parse(blob, parsed), "the plug-in's blob does not parse");
        model.apply(parsed, catalogue);
        std::vector<uint8_t> again;
        dll->queryState(again);
        check.that(again == blob, "the blob after handing it back: " + hex(again));
    }

    void restoreKept() {
        if (keptBlobs.empty()) return;
        const std::vector<uint8_t>& b = keptBlobs[below(static_cast<uint32_t>(keptBlobs.size()))];
        note("state request with an earlier blob");
        dll->setState(b);
        Blob parsed;
        if (parse(b, parsed)) model.apply(parsed, catalogue);
    }

    // ---- exports ----

    // An export, sometimes with one more call of the host made from inside
    // its read of a frame (of the analysis pass or of the export). The job
    // runs with what the model held at its start; the call inside changes
    // the model for the steps after it.
    void exportJob() {
        const Model taken = model;
        const SlotCodec* codec = taken.chosen();
        const uint32_t allowed = taken.layouts ? taken.layouts : LAYOUT_RGB;
        std::vector<int32_t> layouts;
        for (uint32_t l : {LAYOUT_RGB, LAYOUT_YV12, LAYOUT_YUY2})
            if (allowed & l) layouts.push_back(static_cast<int32_t>(l));
        ExportJob job;
        job.width = 32;
        job.height = 16;
        job.frames = 2;
        job.layout = layouts[below(static_cast<uint32_t>(layouts.size()))];
        // Two passes need a codec and YUV frames; asked for without a codec,
        // the job is a single pass of uncompressed frames.
        job.twoPass = codec ? job.layout != static_cast<int32_t>(LAYOUT_RGB) && chance(30) : chance(20);
        job.audio = chance(70);
        if (job.audio && taken.audioEntry >= 0)
            job.samplesPerSec =
                static_cast<int32_t>(acmwalk::rateOf(catalogue.bytes(taken.audioEntry, taken.audioFormat)));
        TempPath file("model");
        job.path = file.path();
        note(std::string("export, layout ") + std::to_string(job.layout) + (job.twoPass ? ", two-pass" : "") +
             (job.audio ? ", with audio" : ""));
        if (chance(60)) {
            const bool inAnalysis = codec && job.twoPass && chance(50);
            const uint32_t at = below(job.frames);
            job.duringFrame = [this, at, inAnalysis](uint32_t n, bool analysing) {
                if (n != at || analysing != inAnalysis) return;
                const std::string where = std::string("  inside the export, at frame ") + std::to_string(n) +
                                          (analysing ? " of the analysis pass" : "") + ": ";
                nestedCall(where);
            };
        }
        drainLog();
        acm.set(testacm::Script());
        const int32_t result = job.run(*dll);
        drainLog();
        const testacm::Stats acmStats = acm.stats();
        check.equal(acmStats.driverOpens, acmStats.driverCloses, "instances of the test ACM driver left open");
        check.equal(acmStats.streamOpens, acmStats.streamCloses, "conversion streams left open");

        check.equal(result, 0, "the export's result");
        if (result != 0) return;
        if (codec)
            checkCodecMessages(taken, *codec, job);
        else
            checkNoCodecCompressed();
        checkFile(job, taken);
    }

    // One call of any entry code, as a host may make it from a callback of
    // a running export: every step but the unload, and an export, which is
    // refused while one runs.
    void nestedCall(const std::string& where) {
        prefix = where;
        switch (below(14)) {
        case 0: chooseVideo(); break;
        case 1: configure(); break;
        case 2: chooseAudio(); break;
        case 3: restoreVariant(); break;
        case 4: restoreDamaged(); break;
        case 5: restoreKept(); break;
        case 6: restoreOwn(); break;
        case 7: listVideo(); break;
        case 8: listAudio(); break;
        case 9: infoRequest(); break;
        case 10: shutdown(); break;
        case 11: describe(); break;
        default: secondExport(); break;
        }
        prefix.clear();
    }

    // The descriptions and the layouts the model holds.
    void describe() {
        note("the descriptions");
        uint32_t layouts = 0;
        const std::string video = dll->videoDescription(&layouts);
        check.equal(video, model.chosen() ? model.chosen()->description : "Uncompressed", "the video description");
        check.equal(layouts, model.layouts, "the layouts the description reports");
    }

    // A second export while one runs: refused, with no file and no read.
    void secondExport() {
        note("a second export");
        TempPath file("model-second");
        ExportJob second;
        second.width = 16;
        second.height = 8;
        second.frames = 1;
        second.path = file.path();
        check.equal(second.run(*dll), 4, "a second export while one runs");
        check.that(!file.exists(), "the refused export created a file");
        check.equal(second.exportReads + second.analysisReads, 0u, "the refused export read frames");
    }

    // An uncompressed job, also one asked for two passes, sends no frame to
    // any codec, the one chosen before included, and opens none.
    void checkNoCodecCompressed() {
        for (const LogEntry& e : lastLog)
            if (e.instance != self)
                check.that(e.msg != ICM_COMPRESS && e.msg != ICM_COMPRESS_BEGIN, "an uncompressed job used a codec");
    }

    // The job opened one instance of the codec chosen at its start, sent it
    // every frame with the states of that moment, and closed it.
    void checkCodecMessages(const Model& taken, const SlotCodec& codec, const ExportJob& job) {
        const int c = static_cast<int>(&codec - kSlotCodecs);
        std::set<uint32_t> compressing;
        for (const LogEntry& e : lastLog)
            if (e.instance != self && e.msg == ICM_COMPRESS) {
                check.equal(e.slot, codec.slot, "a codec that was not chosen at the start compressed frames");
                compressing.insert(e.instance);
            }
        check.equal(compressing.size(), 1u, "instances that compressed frames");
        if (compressing.size() != 1) return;
        const uint32_t instance = *compressing.begin();
        std::vector<std::vector<uint8_t>> states;
        size_t compressed = 0, opened = 0, closed = 0;
        for (const LogEntry& e : lastLog) {
            if (e.instance != instance) continue;
            if (e.msg == DRV_OPEN) ++opened;
            if (e.msg == DRV_CLOSE) ++closed;
            if (e.msg == ICM_SETSTATE) states.emplace_back(e.bytes, e.bytes + e.byteCount);
            if (e.msg == ICM_COMPRESS) ++compressed;
        }
        check.equal(compressed, static_cast<size_t>(job.frames * (job.twoPass ? 2 : 1)), "frames compressed");
        check.that(opened == 1 && closed == 1, "the job opens its own instance of the codec and closes it");
        const CodecStates& s = taken.codec[c];
        if (!s.present) {
            check.that(states.empty(), "a codec without state was handed one");
            return;
        }
        check.that(!states.empty(), "the codec was not given its state");
        if (states.empty()) return;
        check.that(states.front() == (job.twoPass ? s.first : s.single),
                   "the state the job began with: " + hex(states.front()));
        check.that(states.back() == (job.twoPass ? s.second : s.single),
                   "the state the job ended with: " + hex(states.back()));
    }

    void checkFile(const ExportJob& job, const Model& taken) {
        const SlotCodec* codec = taken.chosen();
        riff::FileSource source(job.path);
        riff::Reader reader(source);
        riff::AviFile avi(reader);
        check.that(reader.problems().empty() && avi.problems.empty(), "the file's structure");
        check.equal(avi.streams.size(), job.audio ? 2u : 1u, "the file's streams");
        if (avi.streams.empty() || !avi.streams[0].strf) return;
        const std::vector<uint8_t> video = reader.data(*avi.streams[0].strf);
        uint32_t want = codec ? codec->fourcc : 0;
        if (!codec && job.layout == static_cast<int32_t>(LAYOUT_YV12)) want = le::fourcc("YV12");
        if (!codec && job.layout == static_cast<int32_t>(LAYOUT_YUY2)) want = le::fourcc("YUY2");
        check.that(video.size() >= 40 && le::u32(video.data(), 16) == want, "the video format's compression");
        if (!job.audio || avi.streams.size() < 2 || !avi.streams[1].strf) return;
        std::vector<uint8_t> audio = reader.data(*avi.streams[1].strf);
        if (taken.audioEntry < 0) {
            check.that(audio.size() >= 16 && le::u16(audio.data(), 0) == WAVE_FORMAT_PCM, "PCM in the file");
            return;
        }
        std::vector<uint8_t> chosen = catalogue.bytes(taken.audioEntry, taken.audioFormat);
        // MPEG Layer-3 gets the byte rate measured over the job.
        if (chosen.size() >= 12 && le::u16(chosen.data(), 0) == WAVE_FORMAT_MPEGLAYER3 && audio.size() >= 12)
            std::copy(audio.begin() + 8, audio.begin() + 12, chosen.begin() + 8);
        check.that(audio == chosen, "the audio format in the file: " + hex(audio));
    }
};

} // namespace

int main(int argc, char** argv) {
    uint32_t seed = static_cast<uint32_t>(GetTickCount()) ^ (static_cast<uint32_t>(GetCurrentProcessId()) << 16);
    int steps = 2000;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc)
            seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--steps" && i + 1 < argc)
            steps = std::atoi(argv[++i]);
        else if (a == "--verbose")
            verbose = true;
        else {
            std::printf("usage: %s [--seed N] [--steps N] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    std::printf("seed %u, %d steps\n", seed, steps);
    std::fflush(stdout);
    return Run(seed, steps, verbose).go();
}
