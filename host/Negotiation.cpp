/*
 * Compares what the chosen codec and audio format accept with what the sources deliver, and puts a
 * converter in front of a source where they do not match. Both negotiate functions read the choice
 * from the plug-in's settings blob, then ask the system's codec or ACM driver with a query that
 * compresses nothing. On a mismatch the caller's unique_ptr is replaced by a converter that has
 * taken over the old source, so later code reads through the same pointer.
 */
#include "host/Negotiation.h"

#include "host/AcmPcmConversion.h"
#include "host/Choice.h"
#include "host/SettingsFile.h"

#include "common/LittleEndian.h"

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>
#include <vfw.h>

#include <cstring>
#include <vector>

namespace {

constexpr int32_t kRgb = 1, kYv12 = 2, kYuy2 = 4;

// The layouts as the plug-in describes them to a codec.
struct QueriedLayout {
    int32_t layout;
    WORD bitCount;
    DWORD compression;
};
const QueriedLayout kQueried[] = {
    {kRgb, 24, BI_RGB},
    {kYv12, 12, mmioFOURCC('Y', 'V', '1', '2')},
    {kYuy2, 16, mmioFOURCC('Y', 'U', 'Y', '2')},
};

// The fields of a WAVEFORMATEX.
constexpr size_t kTagAt = 0, kChannelsAt = 2, kRateAt = 4, kWaveFormatBytes = 18;

SettingsContents chosenSettings(const Session& session) {
    SettingsContents c;
    // On failure a fresh object is returned, so nothing that readSettings may have stored in c
    // before failing gets out.
    if (!readSettings(session.queryState(), c)) return SettingsContents();
    return c;
}

// Whether an ACM driver makes format from PCM as the source gives it.
bool acmTakes(const AudioSource& audio, std::vector<uint8_t> format) {
    WAVEFORMATEX pcm = {};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = static_cast<WORD>(audio.channels);
    pcm.nSamplesPerSec = static_cast<DWORD>(audio.rate);
    pcm.wBitsPerSample = static_cast<WORD>(audio.bits);
    pcm.nBlockAlign = static_cast<WORD>(audio.blockAlign());
    // Needs nBlockAlign set first: 48000 Hz with 4-byte blocks makes 192000 bytes/s.
    pcm.nAvgBytesPerSec = pcm.nSamplesPerSec * pcm.nBlockAlign;
    // The format as the plug-in hands it to the ACM: its own bytes, with
    // room for the structure's fields where it is shorter.
    if (format.size() < kWaveFormatBytes) format.resize(kWaveFormatBytes, 0);
    // The query flag only asks whether the conversion is possible; no stream is opened, so there
    // is none to close.
    HACMSTREAM none = nullptr;
    return acmStreamOpen(&none, nullptr, &pcm, reinterpret_cast<LPWAVEFORMATEX>(format.data()), nullptr, 0, 0,
                         ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_NONREALTIME) == MMSYSERR_NOERROR;
}

} // namespace

uint32_t codecLayouts(uint32_t fourcc, int32_t width, int32_t height) {
    HIC hic = ICOpen(ICTYPE_VIDEO, fourcc, ICMODE_COMPRESS);
    if (!hic) return 0;
    uint32_t mask = 0;
    for (const QueriedLayout& q : kQueried) {
        BITMAPINFOHEADER bi = {};
        bi.biSize = sizeof bi;
        bi.biWidth = width;
        bi.biHeight = height;
        bi.biPlanes = 1;
        bi.biBitCount = q.bitCount;
        bi.biCompression = q.compression;
        // The zero last argument leaves the output format open, so the codec judges the input
        // alone. One that takes RGB and YUY2 yields 1 | 4 = 5.
        if (ICSendMessage(hic, ICM_COMPRESS_QUERY, reinterpret_cast<DWORD_PTR>(&bi), 0) == ICERR_OK)
            mask |= static_cast<uint32_t>(q.layout);
    }
    ICClose(hic);
    return mask;
}

int32_t nearestLayout(int32_t from, uint32_t mask) {
    // YUV keeps its samples (or its chroma only changes rows) in the other
    // YUV layout; RGB keeps more chroma in 4:2:2.
    const int32_t order[3] = {from == kYv12 ? kYuy2 : kYv12, from == kRgb ? kYuy2 : kRgb, kYuy2};
    for (int32_t layout : order)
        if (layout != from && (mask & static_cast<uint32_t>(layout))) return layout;
    return 0;
}

void negotiateVideo(const Session& session, std::unique_ptr<VideoSource>& video, ConvertedVideo*& converted,
                    std::string& reason) {
    const Listing listing = session.videoListing();
    if (!codecChosen(listing)) return;
    const SettingsContents chosen = chosenSettings(session);
    if (!chosen.fourcc) return;
    const uint32_t mask = codecLayouts(chosen.fourcc, video->width, video->height);
    const int32_t from = video->layout;
    // An empty mask means the codec did not open or accepted no layout, so there is nothing to
    // convert to.
    if (!mask || (mask & static_cast<uint32_t>(from))) return;
    const int32_t to = nearestLayout(from, mask);
    if (converted) {
        // A conversion already in place is redirected instead of wrapped in a second one; this
        // must happen before its first frame is read.
        converted->retarget(to);
    } else {
        // The converter takes the source, which leaves video null, and video then owns the
        // converter. converted is a plain pointer to the same object and must not be deleted.
        converted = new ConvertedVideo(std::move(video), to);
        video.reset(converted);
    }
    reason = "the codec " + listing.rows[listing.reply] + " takes " + layoutListText(mask) + " frames, not " +
             layoutName(from);
}

bool negotiateAudio(const Session& session, std::unique_ptr<AudioSource>& audio, std::string& line,
                    std::string& error) {
    const std::vector<uint8_t> format = chosenSettings(session).audioFormat;
    // The size test comes first because the fields read below lie within these 18 bytes. PCM needs
    // no codec and passes as it is.
    if (format.size() < kWaveFormatBytes || le::u16(format.data(), kTagAt) == WAVE_FORMAT_PCM) return true;
    const int32_t rate = static_cast<int32_t>(le::u32(format.data(), kRateAt));
    const int32_t channels = le::u16(format.data(), kChannelsAt);
    const bool sameLayout = rate == audio->rate && channels == audio->channels;
    // With 16 bits and the same rate and channels, a conversion would only reproduce the PCM
    // already there, so the source stays even if no driver accepts it.
    if (acmTakes(*audio, format) || (sameLayout && audio->bits == 16)) return true;
    // The source is handed over before the outcome is known, so after a false return the caller
    // must not count on audio still holding it.
    std::unique_ptr<AcmPcmConversion> c = AcmPcmConversion::open(std::move(audio), rate, channels, error);
    if (!c) return false;
    const ListedAudioFormat listed = chosenAudioFormat(session.audioListing());
    line = "audio " + c->description() + ", as the chosen format" +
           (listed.label.empty() ? std::string() : " (" + listed.label + ")") + " is " + std::to_string(rate) +
           " Hz " + channelsText(channels);
    audio = std::move(c);
    return true;
}
