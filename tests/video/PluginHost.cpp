/*
 * Loads a plugin DLL and plays the host's part for it in tests. Requests to the plugin go through
 * its single entry point as a code and two 32-bit values, with pointers squeezed into those
 * values. Export runs the other way round: ExportJob::run hands over a job record with two
 * callbacks, and the plugin pulls frames and audio through them while that one call is in
 * progress. The callbacks log what was delivered and reported in the job, where a test can look
 * once run returns. The blob functions write and parse one settings layout and need no DLL.
 */
#include "PluginHost.h"

#include "common/LittleEndian.h"
#include "plugin/HostRecords.h"
#include "plugin/HostStringList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace video_test {

namespace {

// Keeps the low 32 bits of the address, so it round-trips only in a 32-bit process, which the
// four-byte pointer slots below also rely on.
int32_t word(const void* p) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p)); }

// The ids go out in the stream definitions and come back in the callbacks, which tell video from
// audio by nothing else, so they have to differ.
constexpr int32_t kVideoId = 11;
constexpr int32_t kAudioId = 12;

} // namespace

PluginDll::PluginDll(const char* path) {
    module = LoadLibraryA(path);
    if (module)
        entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "floutentry")));
}

// The shutdown call has to come before FreeLibrary, while the plugin's code is still mapped. After
// freeWithoutShutdown both members are null and nothing happens here.
PluginDll::~PluginDll() {
    if (entry) call(host::FLOUT_SHUTDOWN, 0, 0);
    if (module) FreeLibrary(module);
}

// Needs entry to have been found: a failed load or a missing export leaves nothing to call.
int32_t PluginDll::call(int32_t code, int32_t obj, int32_t pos) const { return entry(0, code, obj, pos); }

void PluginDll::getInfo() const {
    uint8_t info[512] = {};
    call(host::FLOUT_GETINFO, word(info), 0);
}

// The plugin gets the address of an eight-byte pair, data pointer then size. The pair lives on
// this stack frame, so it is gone once the call returns.
void PluginDll::setState(const std::vector<uint8_t>& blob) const {
    uint8_t pair[8];
    le::putPtr(pair, 0, blob.data());
    le::put32(pair, 4, static_cast<uint32_t>(blob.size()));
    call(host::FLOUT_SETSTATE, 0, word(pair));
}

std::vector<uint8_t> PluginDll::queryState() const {
    std::vector<uint8_t> blob;
    queryState(blob);
    return blob;
}

int32_t PluginDll::queryState(std::vector<uint8_t>& blob) const {
    uint8_t reply[8] = {};
    const int32_t result = call(host::FLOUT_QUERY, host::QUERY_STATE, word(reply));
    const uint8_t* at = static_cast<const uint8_t*>(le::ptr(reply, 0));
    // Copies the bytes out of the plugin's memory. A null pointer in the reply empties blob, so
    // old contents never pass for an answer.
    blob = at ? std::vector<uint8_t>(at, at + le::u32(reply, 4)) : std::vector<uint8_t>();
    return result;
}

// The same code serves several requests: -1 as the object chooses a row, 0 configures it, and the
// address of a slot asks for the list, as in listing().
void PluginDll::chooseVideo(int32_t row) const { call(host::FLOUT_VIDEOCODECS, -1, row); }
void PluginDll::configureVideo(int32_t row) const { call(host::FLOUT_VIDEOCODECS, 0, row); }
void PluginDll::chooseAudio(uint32_t packedRows) const {
    call(host::FLOUT_AUDIOFORMATS, -1, static_cast<int32_t>(packedRows));
}
void PluginDll::shutdown() const { call(host::FLOUT_SHUTDOWN, 0, 0); }

// Clearing both members keeps the destructor from calling into, or freeing, a module already let
// go.
void PluginDll::freeWithoutShutdown() {
    if (module) FreeLibrary(module);
    module = nullptr;
    entry = nullptr;
}

std::vector<std::string> PluginDll::listing(int32_t code, uint32_t* selected) const {
    uint32_t slot = 0;
    uint32_t reply = 0;
    call(code, word(&slot), word(&reply));
    std::vector<std::string> rows;
    void* list = reinterpret_cast<void*>(static_cast<uintptr_t>(slot));
    if (list) {
        for (uint32_t i = 0; i < host::stringCount(list); ++i) rows.push_back(host::stringAt(list, i));
        // Hands the list back with -1 as the position. The rows are copied by then, and list is
        // not touched again.
        call(code, static_cast<int32_t>(slot), -1);
    }
    if (selected) *selected = reply;
    return rows;
}

std::vector<std::string> PluginDll::videoListing(uint32_t* selected) const {
    return listing(host::FLOUT_VIDEOCODECS, selected);
}

std::vector<std::string> PluginDll::audioListing(uint32_t* selected) const {
    return listing(host::FLOUT_AUDIOFORMATS, selected);
}

std::string PluginDll::videoDescription(uint32_t* layouts) const {
    // Four bytes of layouts, then the text. Zeroing makes the text empty if the plugin writes
    // nothing.
    uint8_t reply[4 + 260] = {};
    call(host::FLOUT_QUERY, host::QUERY_VIDEODESC, word(reply));
    if (layouts) *layouts = le::u32(reply, 0);
    return std::string(reinterpret_cast<const char*>(reply + 4));
}

std::string PluginDll::audioDescription() const {
    char reply[260] = {};
    call(host::FLOUT_QUERY, host::QUERY_AUDIODESC, word(reply));
    return std::string(reply);
}

// Header of 20 bytes, audio bytes, record count, then per record a fourcc, a state size s and
// three states of s bytes. With no audio and one 16-byte state that is 24 + 8 + 3 * 16 = 80 bytes.
std::vector<uint8_t> settingsBlob(uint32_t videoFourcc, uint32_t audioDriver, const std::vector<uint8_t>& audio,
                                  const std::vector<BlobRecord>& records) {
    std::vector<uint8_t> blob(24 + audio.size());
    le::put32(blob.data(), 0, 0x00106600);
    le::put32(blob.data(), 8, videoFourcc);
    le::put32(blob.data(), 12, audioDriver);
    le::put32(blob.data(), 16, static_cast<uint32_t>(audio.size()));
    std::copy(audio.begin(), audio.end(), blob.begin() + 20);
    le::put32(blob.data(), 20 + audio.size(), static_cast<uint32_t>(records.size()));
    for (const BlobRecord& r : records) {
        const size_t at = blob.size(), s = r.single.size();
        blob.resize(at + 8 + 3 * s);
        le::put32(blob.data(), at, r.fourcc);
        le::put32(blob.data(), at + 4, static_cast<uint32_t>(s));
        // An empty first or second state falls back to single. One that is given must hold at
        // least s bytes, as exactly s are copied.
        const std::vector<uint8_t>* states[3] = {&r.single, r.first.empty() ? &r.single : &r.first,
                                                 r.second.empty() ? &r.single : &r.second};
        for (size_t k = 0; k < 3; ++k)
            std::copy(states[k]->begin(), states[k]->begin() + static_cast<std::ptrdiff_t>(s),
                      blob.begin() + static_cast<std::ptrdiff_t>(at + 8 + k * s));
    }
    // The total size is written last, when all records are in.
    le::put32(blob.data(), 4, static_cast<uint32_t>(blob.size()));
    return blob;
}

// Returns true only if the sizes add up to exactly the blob's length, so trailing bytes fail too.
// A failure among the records leaves out partly filled.
bool readSettingsBlob(const std::vector<uint8_t>& bytes, SettingsBlobFields& out) {
    if (bytes.size() < 24 || le::u32(bytes.data(), 4) != bytes.size()) return false;
    const uint32_t n = le::u32(bytes.data(), 16);
    // Summed in 64 bits, so a huge n cannot wrap round and pass.
    if (24 + static_cast<uint64_t>(n) > bytes.size()) return false;
    out = SettingsBlobFields();
    out.fourcc = le::u32(bytes.data(), 8);
    out.driver = le::u32(bytes.data(), 12);
    out.audio.assign(bytes.begin() + 20, bytes.begin() + 20 + n);
    size_t at = 20 + n;
    const uint32_t m = le::u32(bytes.data(), at);
    at += 4;
    for (uint32_t i = 0; i < m; ++i) {
        if (at + 8 > bytes.size()) return false;
        const uint32_t s = le::u32(bytes.data(), at + 4);
        if (at + 8 + 3 * static_cast<uint64_t>(s) > bytes.size()) return false;
        auto state = [&](size_t k) {
            return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8 + k * s),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(at + 8 + (k + 1) * s));
        };
        out.records.push_back({le::u32(bytes.data(), at), state(0), state(1), state(2)});
        at += 8 + 3 * static_cast<size_t>(s);
    }
    return at == bytes.size();
}

std::vector<uint8_t> selectionBlob(uint32_t fourcc, const std::vector<uint8_t>& single,
                                   const std::vector<uint8_t>& first, const std::vector<uint8_t>& second) {
    if (single.empty()) return settingsBlob(fourcc, 0, {}, {});
    return settingsBlob(fourcc, 0, {}, {{fourcc, single, first, second}});
}

// Odd sizes round up. For 5 x 3, layout 2 gives 15 + 2 * 3 * 2 = 27 bytes and layout 4 gives 3 * 4
// * 3 = 36.
uint32_t ExportJob::frameBytes(int32_t layout, int32_t width, int32_t height) {
    const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    switch (layout) {
    case 1: return pixels * 4;
    case 2: return pixels + 2 * ((static_cast<uint32_t>(width) + 1) / 2) * ((static_cast<uint32_t>(height) + 1) / 2);
    case 4: return (static_cast<uint32_t>(width) + 1) / 2 * 4 * static_cast<uint32_t>(height);
    default: return pixels * 4;
    }
}

// Resets the results first, so a job can be run again. The definitions, stream table and record
// are locals, valid only until the call returns.
int32_t ExportJob::run(const PluginDll& dll) {
    pixels.assign(frameBytes(layout, width, height), 0);
    pcm.assign(1 << 20, 0);
    audioDelivered = 0;
    audioBytes.clear();
    reports.clear();
    deliveredFrames.clear();
    analysisReads = exportReads = 0;
    analysing = twoPass;
    position = 0;

    uint8_t videoDef[32] = {}, audioDef[32] = {};
    le::put32(videoDef, host::streamdef::kType, host::streamdef::kTypeVideo);
    le::put32(videoDef, host::streamdef::kId, kVideoId);
    le::put32(videoDef, host::streamdef::kWidth, static_cast<uint32_t>(width));
    le::put32(videoDef, host::streamdef::kHeight, static_cast<uint32_t>(height));
    le::put32(videoDef, host::streamdef::kLayout, static_cast<uint32_t>(layout));
    le::put32(videoDef, host::streamdef::kRate, static_cast<uint32_t>(rate));
    le::put32(videoDef, host::streamdef::kScale, static_cast<uint32_t>(scale));
    le::put32(audioDef, host::streamdef::kType, host::streamdef::kTypeAudio);
    le::put32(audioDef, host::streamdef::kId, kAudioId);
    le::put32(audioDef, host::streamdef::kChannels, static_cast<uint32_t>(channels));
    le::put32(audioDef, host::streamdef::kSamplesPerSec, static_cast<uint32_t>(samplesPerSec));
    le::put32(audioDef, host::streamdef::kBitsPerSample, static_cast<uint32_t>(bitsPerSample));
    uint8_t streams[8];
    le::putPtr(streams, 0, videoDef);
    le::putPtr(streams, 4, audioDef);

    std::vector<uint8_t> record(host::job::kSize, 0);
    le::putPtr(record.data(), host::job::kContext, this);
    // A count of 1 leaves the audio definition out, though its pointer is still in the table.
    le::put32(record.data(), host::job::kStreamCount, audio ? 2 : 1);
    le::putPtr(record.data(), host::job::kStreams, streams);
    le::put32(record.data(), host::job::kTwoPass, twoPass ? 1 : 0);
    std::snprintf(reinterpret_cast<char*>(&record[host::job::kPath]), host::job::kPathSize, "%s", path.c_str());
    le::putPtr(record.data(), host::job::kReadProc, reinterpret_cast<const void*>(&ExportJob::readProc));
    le::putPtr(record.data(), host::job::kReportProc, reinterpret_cast<const void*>(&ExportJob::reportProc));
    return dll.call(host::FLOUT_COMPILE, word(record.data()), 0);
}

int32_t __cdecl ExportJob::readProc(void* context, int32_t id, void* request) {
    ExportJob* job = static_cast<ExportJob*>(context);
    return id == kVideoId ? job->readVideo(request) : job->readAudio(request);
}

int32_t ExportJob::readVideo(void* request) {
    // The read after the last frame ends a pass and rewinds. With two passes and 3 frames, reads 1
    // to 3 deliver 0, 1, 2, read 4 returns analysisEnd, reads 5 to 7 deliver 0, 1, 2 again and
    // read 8 returns exportEnd.
    if (position == frames) {
        position = 0;
        if (analysing) {
            analysing = false;
            return analysisEnd;
        }
        return exportEnd;
    }
    (analysing ? analysisReads : exportReads) += 1;
    if (duringFrame) duringFrame(position, analysing);
    // Every frame reuses the one buffer, so its pixels last only until the next read.
    if (fill) fill(position, pixels.data());
    deliveredFrames.push_back(position);
    ++position;
    le::putPtr(request, host::frame_request::kPixels, pixels.data());
    return 0;
}

int32_t ExportJob::readAudio(void* request) {
    const int32_t wanted = le::i32(request, host::audio_request::kWanted);
    const uint32_t block = static_cast<uint32_t>(channels * bitsPerSample / 8);
    const uint32_t given = audioFrames ? audioFrames(wanted) : (wanted > 0 ? static_cast<uint32_t>(wanted) : 0);
    // Rounds down to whole blocks that fit pcm. With 6-byte blocks the 1048576-byte buffer holds
    // 174762 of them, 1048572 bytes. A block of 0 delivers nothing and avoids the division.
    uint32_t bytes = block ? std::min<uint32_t>(given, static_cast<uint32_t>(pcm.size()) / block) * block : 0;
    // audioDelivered counts blocks, so this is the byte offset in the whole stream, and the
    // pattern runs on across reads of any size.
    const uint64_t at = audioDelivered * block;
    for (uint32_t i = 0; i < bytes; ++i) pcm[i] = audioByte(at + i);
    audioBytes.insert(audioBytes.end(), pcm.begin(), pcm.begin() + bytes);
    if (block) audioDelivered += bytes / block;
    le::putPtr(request, host::audio_request::kData, pcm.data());
    le::put32(request, host::audio_request::kBytes, bytes);
    return 0;
}

int32_t __cdecl ExportJob::reportProc(void* context, int32_t id, void* report) {
    ExportJob* job = static_cast<ExportJob*>(context);
    // Keeps the five words of each video report in order; reports for other ids are acknowledged
    // but not stored.
    if (id == kVideoId)
        job->reports.push_back({le::u32(report, 0), le::u32(report, 4), le::u32(report, 8), le::u32(report, 12),
                                le::u32(report, 16)});
    return 0;
}

} // namespace video_test
