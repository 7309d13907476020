// A scriptable ACM driver for the tests: it offers MPEG Layer-3 and a pattern
// format, converts 16-bit PCM to them with output bytes a test can check, and
// behaves as the process's script says (TestAcmControl.h).
#include "AcmDriverAbi.h"
#include "TestAcmControl.h"
#include "TestAcmFormats.h"

#include "common/LittleEndian.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

using namespace testacm;

// TestAcmSetScript replaces it as a whole, and the handlers read it afresh at each message. A new
// script therefore changes streams that are already open, except for their output ratio, which
// streamOpen copies into the StreamState.
testacm::Script g_script;
testacm::Stats g_stats;
// Unlike g_stats.conversions, this count runs on across stream opens; only TestAcmSetScript sets
// it back. conversionFails measures the script's failure position against it.
uint32_t g_conversionsSinceScript = 0;
// The message before the current one was a conversion query.
bool g_afterConversionQuery = false;
// Set by streamOpen while it handles a query; DriverProc moves it into g_afterConversionQuery when
// the next message arrives.
bool g_conversionQuery = false;

// One open stream.
struct StreamState {
    // The defaults keep the divisions by srcAlign, blockBytes and den valid; streamOpen overwrites
    // all four values from the formats and the script.
    uint32_t srcAlign = 4;
    uint32_t blockBytes = 4 * kBlockFrames;
    uint64_t num = 1, den = 1;  // output bytes per source byte
    uint64_t consumed = 0;      // source bytes taken so far
    // After every successful conversion this equals consumed * num / den rounded down. outputPos
    // can lag behind it, by the tail kept for the unprepare or by output the script suppressed.
    uint64_t rated = 0;         // output owed for them at num/den
    uint64_t outputPos = 0;     // output bytes written so far
};

// The caller's cbStruct limits the copy, so a caller with a shorter structure gets only the
// leading part. It has to be read before the memcpy, which overwrites it with the source's size;
// the last line then reports the bytes really filled.
template <typename T>
void copyOut(T* dst, const T& src) {
    DWORD n = std::min<DWORD>(dst->cbStruct, sizeof(T));
    std::memcpy(dst, &src, n);
    dst->cbStruct = n;
}

// wcsncpy writes no terminator when the source fills the given length, so the last element is set
// to zero by hand. room counts characters, not bytes, and must be at least 1.
void copyName(WCHAR* dst, size_t room, const wchar_t* src) {
    std::wcsncpy(dst, src, room - 1);
    dst[room - 1] = 0;
}

// The names the tests look the driver up by (TestAcmControl.h).
void copyName(WCHAR* dst, size_t room, const char* src) { std::swprintf(dst, room, L"%hs", src); }

// A zero entry ends the list early. It is tested before the comparison, so a rate of 0 is never
// accepted, and a list that starts with zero refuses every source.
bool rateAccepted(DWORD rate) {
    for (uint32_t r : g_script.acceptedRates) {
        if (r == 0) break;
        if (r == rate) return true;
    }
    return false;
}

// Any tag other than MPEG Layer-3 follows the pattern format's setting.
uint32_t tagNameMode(DWORD tag) {
    return tag == kTagMp3 ? g_script.mp3TagName : g_script.patternTagName;
}

LRESULT driverDetails(ACMDRIVERDETAILSW* out) {
    if (!out) return MMSYSERR_INVALPARAM;
    ACMDRIVERDETAILSW d = {};
    d.cbStruct = sizeof d;
    d.fccType = ACMDRIVERDETAILS_FCCTYPE_AUDIOCODEC;
    d.fccComp = ACMDRIVERDETAILS_FCCCOMP_UNDEFINED;
    d.wMid = MM_UNMAPPED;
    d.wPid = MM_PID_UNMAPPED;
    d.vdwACM = 0x03320000;
    d.vdwDriver = 0x01000000;
    d.fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
    d.cFormatTags = static_cast<DWORD>(tagCount());
    d.cFilterTags = 0;
    copyName(d.szShortName, ACMDRIVERDETAILS_SHORTNAME_CHARS, kShortName);
    copyName(d.szLongName, ACMDRIVERDETAILS_LONGNAME_CHARS, kLongName);
    copyName(d.szCopyright, ACMDRIVERDETAILS_COPYRIGHT_CHARS, L"Test driver of the project");
    copyName(d.szLicensing, ACMDRIVERDETAILS_LICENSING_CHARS, L"For tests only");
    copyName(d.szFeatures, ACMDRIVERDETAILS_FEATURES_CHARS, L"Scriptable conversions");
    copyOut(out, d);
    return MMSYSERR_NOERROR;
}

// Each query kind is first reduced to an index into the tag table, and the answer is then built in
// one place from that entry.
LRESULT formatTagDetails(ACMFORMATTAGDETAILSW* io, DWORD flags) {
    if (!io) return MMSYSERR_INVALPARAM;
    size_t index = 0;
    switch (flags & ACM_FORMATTAGDETAILSF_QUERYMASK) {
    case ACM_FORMATTAGDETAILSF_INDEX:
        if (io->dwFormatTagIndex >= tagCount()) return ACMERR_NOTPOSSIBLE;
        index = io->dwFormatTagIndex;
        break;
    case ACM_FORMATTAGDETAILSF_FORMATTAG: {
        const TagInfo* t = findTag(io->dwFormatTag);
        // The unreadable mode refuses the lookup only when the message just before was a
        // conversion query. At other times the same tag is found as usual.
        if (!t || (tagNameMode(t->tag) == kNameUnreadable && g_afterConversionQuery)) return ACMERR_NOTPOSSIBLE;
        // The subtraction gives the index only while findTag returns a pointer into the same
        // contiguous table that tagAt reads.
        index = static_cast<size_t>(t - &tagAt(0));
        break;
    }
    case ACM_FORMATTAGDETAILSF_LARGESTSIZE:
        // An unknown tag asks for the largest structure over all tags, a given one for the largest
        // within that tag.
        if (io->dwFormatTag == WAVE_FORMAT_UNKNOWN) {
            index = 0;  // MPEG Layer-3 has the larger structure
        } else {
            const TagInfo* t = findTag(io->dwFormatTag);
            if (!t) return ACMERR_NOTPOSSIBLE;
            index = static_cast<size_t>(t - &tagAt(0));
        }
        break;
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
    const TagInfo& t = tagAt(index);
    ACMFORMATTAGDETAILSW d = {};
    d.cbStruct = sizeof d;
    d.dwFormatTagIndex = static_cast<DWORD>(index);
    d.dwFormatTag = t.tag;
    d.cbFormatSize = t.formatSize;
    d.fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
    d.cStandardFormats = t.formatCount;
    // In every other mode the name stays the empty string that the zeroed structure began with,
    // while the rest of the answer is unchanged.
    if (tagNameMode(t.tag) == kNameNormal)
        copyName(d.szFormatTag, ACMFORMATTAGDETAILS_FORMATTAG_CHARS, t.name);
    copyOut(io, d);
    return MMSYSERR_NOERROR;
}

void describe(const FormatInfo& f, WCHAR* out) {
    std::swprintf(out, ACMFORMATDETAILS_FORMAT_CHARS, L"%hs", f.description);
}

LRESULT formatDetails(ACMFORMATDETAILSW* io, DWORD flags) {
    if (!io || !io->pwfx) return MMSYSERR_INVALPARAM;
    switch (flags & ACM_FORMATDETAILSF_QUERYMASK) {
    case ACM_FORMATDETAILSF_INDEX: {
        const TagInfo* t = findTag(io->dwFormatTag);
        // dwFormatIndex counts within the tag, not over all formats, and must be below the
        // cFormatTags entry's own format count.
        if (!t || io->dwFormatIndex >= t->formatCount) return ACMERR_NOTPOSSIBLE;
        const FormatInfo& f = t->formats[io->dwFormatIndex];
        if (!writeFormat(f, io->dwFormatIndex, reinterpret_cast<uint8_t*>(io->pwfx), io->cbwfx))
            return MMSYSERR_INVALPARAM;
        // On input cbwfx is the room in pwfx, on output the size of the structure written there,
        // so it may change only after writeFormat has checked the room.
        io->cbwfx = t->formatSize;
        io->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        describe(f, io->szFormat);
        return MMSYSERR_NOERROR;
    }
    case ACM_FORMATDETAILSF_FORMAT: {
        const FormatInfo* f = findFormat(*io->pwfx);
        if (!f) return ACMERR_NOTPOSSIBLE;
        io->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        describe(*f, io->szFormat);
        return MMSYSERR_NOERROR;
    }
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

// Channel count and block alignment have to agree: with 16-bit samples, mono needs nBlockAlign 2
// and stereo 4. The rate must also be in the script's list.
bool sourceAccepted(const WAVEFORMATEX& src) {
    return src.wFormatTag == WAVE_FORMAT_PCM && src.wBitsPerSample == 16 &&
           (src.nChannels == 1 || src.nChannels == 2) && src.nBlockAlign == src.nChannels * 2 &&
           rateAccepted(src.nSamplesPerSec);
}

// The channel count must match in every case. Rates may differ only when the script lets the
// driver resample.
bool pairAccepted(const WAVEFORMATEX& src, const WAVEFORMATEX& dst) {
    if (!sourceAccepted(src)) return false;
    const FormatInfo* f = findFormat(dst);
    if (!f || f->channels != src.nChannels) return false;
    return g_script.resamples || f->rate == src.nSamplesPerSec;
}

// Suggests the first format of the asked tag (MPEG Layer-3 by default) at the
// source's rate and channel count.
LRESULT formatSuggest(acmdrv::FormatSuggest* s) {
    if (!s || !s->pwfxSrc || !s->pwfxDst || !sourceAccepted(*s->pwfxSrc)) return ACMERR_NOTPOSSIBLE;
    // pwfxDst is read for its tag only when the flag says the caller filled that field in;
    // otherwise it is output alone.
    DWORD tag = (s->fdwSuggest & ACM_FORMATSUGGESTF_WFORMATTAG) ? s->pwfxDst->wFormatTag : kTagMp3;
    const TagInfo* t = findTag(tag);
    if (!t) return ACMERR_NOTPOSSIBLE;
    for (DWORD i = 0; i < t->formatCount; ++i) {
        const FormatInfo& f = t->formats[i];
        // The first match in table order wins, so among formats that differ only in byte rate or
        // flags the table's order decides the suggestion.
        if (f.rate != s->pwfxSrc->nSamplesPerSec || f.channels != s->pwfxSrc->nChannels) continue;
        return writeFormat(f, i, reinterpret_cast<uint8_t*>(s->pwfxDst), s->cbwfxDst) ? MMSYSERR_NOERROR
                                                                                    : MMSYSERR_INVALPARAM;
    }
    return ACMERR_NOTPOSSIBLE;
}

LRESULT streamOpen(acmdrv::StreamInstance* si) {
    if (!si || !si->pwfxSrc || !si->pwfxDst) return MMSYSERR_INVALPARAM;
    const bool query = (si->fdwOpen & ACM_STREAMOPENF_QUERY) != 0;
    if (query) {
        ++g_stats.queries;
        // Set before the formats are checked, so a refused query counts as a conversion query as
        // well.
        g_conversionQuery = true;
    }
    if (!pairAccepted(*si->pwfxSrc, *si->pwfxDst)) return ACMERR_NOTPOSSIBLE;
    if (query) {
        ++g_stats.queriesAccepted;
        return MMSYSERR_NOERROR;
    }
    // This comes after the query has returned, so a script can have the driver accept a pair when
    // asked and still fail the real open.
    if (g_script.failStreamOpen) return ACMERR_NOTPOSSIBLE;
    StreamState* s = new (std::nothrow) StreamState;
    if (!s) return MMSYSERR_NOMEM;
    s->srcAlign = si->pwfxSrc->nBlockAlign;
    s->blockBytes = s->srcAlign * kBlockFrames;
    // Both numbers must be nonzero to replace the ratio of the two byte rates. That ratio is, for
    // instance, 16000/176400 for a 128 kbit/s target and 44100 Hz 16-bit stereo.
    if (g_script.outputNum && g_script.outputDen) {
        s->num = g_script.outputNum;
        s->den = g_script.outputDen;
    } else {
        s->num = si->pwfxDst->nAvgBytesPerSec;
        s->den = si->pwfxSrc->nAvgBytesPerSec;
    }
    // The instance owns the state from here until streamClose deletes it; the other stream
    // messages find it through dwDriver.
    si->dwDriver = reinterpret_cast<DWORD_PTR>(s);
    ++g_stats.streamOpens;
    // These figures describe the latest stream only, while the counts of queries, opens and closes
    // keep adding up until the next script. With conversions at 0, the log is filled from its
    // first entry again.
    g_stats.consumed = 0;
    g_stats.produced = 0;
    // An Adler-32 checksum starts from 1, not 0.
    g_stats.consumedAdler = 1;
    g_stats.conversions = 0;
    return MMSYSERR_NOERROR;
}

LRESULT streamClose(acmdrv::StreamInstance* si) {
    if (!si) return MMSYSERR_INVALPARAM;
    // The state and dwDriver stay as they are, so a later close can still free them. The failed
    // attempt is not counted in streamCloses.
    if (g_script.failStreamClose) return MMSYSERR_ERROR;  // the ACM keeps the stream
    delete reinterpret_cast<StreamState*>(si->dwDriver);
    si->dwDriver = 0;
    ++g_stats.streamCloses;
    return MMSYSERR_NOERROR;
}

LRESULT streamSize(acmdrv::StreamInstance* si, acmdrv::StreamSize* ss) {
    StreamState* s = si ? reinterpret_cast<StreamState*>(si->dwDriver) : nullptr;
    if (!s || !ss) return MMSYSERR_INVALPARAM;
    if ((ss->fdwSize & ACM_STREAMSIZEF_QUERYMASK) == ACM_STREAMSIZEF_SOURCE) {
        // Rounded up, so that the destination holds the fraction too: at 16000/176400, 4608 source
        // bytes give 417.96 and the answer is 418. The product is formed in 64 bits because num
        // is.
        ss->cbDstLength = static_cast<DWORD>((ss->cbSrcLength * s->num + s->den - 1) / s->den);
        return ss->cbDstLength ? MMSYSERR_NOERROR : ACMERR_NOTPOSSIBLE;
    }
    // The other direction rounds down, first to bytes and then to whole sample frames: at the same
    // ratio, 100 destination bytes give 1102, then 1100 with a 4-byte frame. A result of zero is
    // reported as not possible.
    uint64_t src = ss->cbDstLength * s->den / s->num;
    src -= src % s->srcAlign;
    ss->cbSrcLength = static_cast<DWORD>(src);
    return src ? MMSYSERR_NOERROR : ACMERR_NOTPOSSIBLE;
}

bool conversionFails() {
    // streamConvert has already counted the current conversion, so the first one is number 1. With
    // failConversion at 3, only the third fails, or the third and all later ones if failAfter is
    // set; 0 turns failures off.
    uint32_t n = g_conversionsSinceScript;
    if (!g_script.failConversion) return false;
    return g_script.failAfter ? n >= g_script.failConversion : n == g_script.failConversion;
}

// Source bytes this conversion takes: whole blocks with the block-align flag,
// whole sample frames otherwise, everything with the end flag (unless the
// script has the driver ignore it or take whole blocks only).
uint32_t sourceTaken(const StreamState& s, uint32_t length, DWORD flags) {
    const bool end = (flags & ACM_STREAMCONVERTF_END) != 0 && !g_script.unprepareTail && !g_script.wholeBlocksOnly;
    const bool blocks = g_script.wholeBlocksOnly || ((flags & ACM_STREAMCONVERTF_BLOCKALIGN) && !end);
    const uint32_t unit = blocks ? s.blockBytes : s.srcAlign;
    // With 4-byte frames, a length of 10 gives 8, or 10 with the end flag in effect.
    uint32_t take = end ? length : length - length % unit;
    // The limit is itself cut to whole units, so one smaller than a unit takes nothing.
    if (g_script.consumeLimit < take) take = g_script.consumeLimit - g_script.consumeLimit % unit;
    return take;
}

LRESULT streamConvert(acmdrv::StreamInstance* si, acmdrv::StreamHeader* h) {
    StreamState* s = si ? reinterpret_cast<StreamState*>(si->dwDriver) : nullptr;
    if (!s || !h) return MMSYSERR_INVALPARAM;
    ++g_stats.conversions;
    ++g_conversionsSinceScript;
    Conversion rec = {};
    rec.srcLength = h->cbSrcLength;
    rec.flags = h->fdwConvert;
    if (h->cbSrcLength >= 4) rec.firstWord = le::u32(h->pbSrc, 0);
    // A failure leaves consumed, rated and outputPos alone, so the stream can go on with the same
    // source bytes. The attempt still counts and is logged.
    if (conversionFails()) {
        rec.failed = 1;
        if (g_stats.conversions <= Stats::kLog) g_stats.log[g_stats.conversions - 1] = rec;
        h->cbSrcLengthUsed = 0;
        h->cbDstLengthUsed = 0;
        return MMSYSERR_ERROR;
    }
    uint32_t take = sourceTaken(*s, h->cbSrcLength, h->fdwConvert);
    // The total is rounded, not each conversion, so fractions carry over. At 16000/176400, two
    // conversions of 4608 bytes owe 417 and then 418, since the total after the second is 835.
    uint64_t owed = (s->consumed + take) * s->num / s->den - s->rated;
    // Never more than the destination holds: take less source instead.
    while (owed > h->cbDstLength && take > 0) {
        // The min keeps take from wrapping below zero when the end flag let in a partial frame: 10
        // goes to 6, 2 and 0. At 0 nothing is owed, because rated already covers consumed.
        take -= std::min<uint32_t>(take, s->srcAlign);
        owed = (s->consumed + take) * s->num / s->den - s->rated;
    }
    uint32_t out = g_script.produceNothing ? 0 : static_cast<uint32_t>(owed);
    // An encoder with a delay keeps the last bytes it owes for the unprepare.
    if (g_script.unprepareTail && !g_script.produceNothing) {
        const uint64_t total = s->rated + owed;
        // With a tail of 100 and totals of 417 and then 835, due is 317 and then 735, so the
        // conversions write 317 and 418 bytes. Until the total passes the tail, nothing comes out.
        const uint64_t due = total > g_script.unprepareTail ? total - g_script.unprepareTail : 0;
        out = due > s->outputPos ? static_cast<uint32_t>(due - s->outputPos) : 0;
    }
    // The pattern follows the position in the stream, not in the buffer, so the output is the same
    // however the source is split into conversions.
    for (uint32_t i = 0; i < out; ++i) h->pbDst[i] = patternByte(s->outputPos + i);
    g_stats.consumedAdler = adler32(g_stats.consumedAdler, h->pbSrc, take);
    s->consumed += take;
    // Adds what was owed, not what was written; the difference to outputPos is what
    // streamUnprepare hands out.
    s->rated += owed;
    s->outputPos += out;
    g_stats.consumed += take;
    g_stats.produced += out;
    h->cbSrcLengthUsed = take;
    h->cbDstLengthUsed = out;
    rec.consumed = take;
    rec.produced = out;
    if (g_stats.conversions <= Stats::kLog) g_stats.log[g_stats.conversions - 1] = rec;
    return MMSYSERR_NOERROR;
}

// With unprepareTail, what the encoder kept back comes out here, as far as
// the destination holds it.
LRESULT streamUnprepare(acmdrv::StreamInstance* si, acmdrv::StreamHeader* h) {
    // Counted before the checks, so calls answered as not supported are included.
    ++g_stats.unprepares;
    StreamState* s = si ? reinterpret_cast<StreamState*>(si->dwDriver) : nullptr;
    if (!g_script.unprepareTail || !s || !h) return MMSYSERR_NOTSUPPORTED;
    const uint64_t kept = s->rated - s->outputPos;
    // What does not fit stays owed: with 100 bytes kept and room for 60, this call writes 60 and
    // another unprepare the remaining 40.
    const uint32_t out = static_cast<uint32_t>(std::min<uint64_t>(kept, h->cbDstLength));
    for (uint32_t i = 0; i < out; ++i) h->pbDst[i] = patternByte(s->outputPos + i);
    s->outputPos += out;
    g_stats.produced += out;
    g_stats.unprepareBytes += out;
    h->cbDstLengthUsed = out;
    return MMSYSERR_NOERROR;
}

} // namespace

extern "C" BOOL WINAPI TestAcmSetScript(const testacm::Script* script) {
    // The size check refuses a caller built with a different layout of the structure, before
    // anything is changed.
    if (!script || script->cbStruct != sizeof(testacm::Script)) return FALSE;
    g_script = *script;
    g_stats = testacm::Stats();
    g_conversionsSinceScript = 0;
    return TRUE;
}

extern "C" BOOL WINAPI TestAcmGetStats(testacm::Stats* out) {
    // The caller must set cbStruct before the call; on a mismatch nothing is written.
    if (!out || out->cbStruct != sizeof(testacm::Stats)) return FALSE;
    *out = g_stats;
    return TRUE;
}

// --- messages after the DLL's detach ----------------------------------------

namespace {

bool g_detached = false;

void noteAfterDetach(UINT msg) {
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA(kLogVariable, path, sizeof path);
    // Zero means that the variable is unset or empty. A value too long for the buffer returns the
    // size it needs, which is at least the buffer's.
    if (length == 0 || length >= sizeof path) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "ACM %s %x\n", kAfterDetach, msg);
    // With FILE_APPEND_DATA as the only write access, each write lands at the end of the file, and
    // the sharing flags let others keep it open meanwhile.
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, line, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(f);
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) g_detached = true;
    return TRUE;
}

extern "C" LRESULT WINAPI DriverProc(DWORD_PTR driverId, HDRVR driver, UINT msg,
                                                           LPARAM lParam1, LPARAM lParam2) {
    // Checked first, so that a late message reaches neither the script, the statistics nor a
    // stream.
    if (g_detached) {
        noteAfterDetach(msg);
        return MMSYSERR_ERROR;
    }
    // Has to run before the switch, where streamOpen may set g_conversionQuery again. Every
    // message shifts the flag, so it holds for exactly one message after the query.
    g_afterConversionQuery = g_conversionQuery;
    g_conversionQuery = false;
    switch (msg) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_ENABLE:
    case DRV_DISABLE:
        return 1;
    case DRV_OPEN:
        // Zero tells the system that the open failed, so driverOpens counts successful opens only.
        if (g_script.failDriverOpen) return 0;
        ++g_stats.driverOpens;
        if (lParam2) reinterpret_cast<acmdrv::OpenDesc*>(lParam2)->dwError = MMSYSERR_NOERROR;
        // Every open gets the same identifier; there is no state per driver instance, and all
        // opens share the script and statistics.
        return 1;
    case DRV_CLOSE:
        ++g_stats.driverCloses;
        return 1;
    case DRV_QUERYCONFIGURE:
        return 0;
    case DRV_CONFIGURE:
        return DRVCNF_OK;
    case DRV_INSTALL:
    case DRV_REMOVE:
        return DRVCNF_OK;
    case acmdrv::kDriverNotify:
        return MMSYSERR_NOERROR;
    case acmdrv::kDriverDetails:
        return driverDetails(reinterpret_cast<ACMDRIVERDETAILSW*>(lParam1));
    case acmdrv::kFormatTagDetails:
        return formatTagDetails(reinterpret_cast<ACMFORMATTAGDETAILSW*>(lParam1), static_cast<DWORD>(lParam2));
    case acmdrv::kFormatDetails:
        return formatDetails(reinterpret_cast<ACMFORMATDETAILSW*>(lParam1), static_cast<DWORD>(lParam2));
    case acmdrv::kFormatSuggest:
        return formatSuggest(reinterpret_cast<acmdrv::FormatSuggest*>(lParam1));
    case acmdrv::kStreamOpen:
        return streamOpen(reinterpret_cast<acmdrv::StreamInstance*>(lParam1));
    case acmdrv::kStreamClose:
        return streamClose(reinterpret_cast<acmdrv::StreamInstance*>(lParam1));
    case acmdrv::kStreamSize:
        return streamSize(reinterpret_cast<acmdrv::StreamInstance*>(lParam1),
                          reinterpret_cast<acmdrv::StreamSize*>(lParam2));
    case acmdrv::kStreamConvert:
        return streamConvert(reinterpret_cast<acmdrv::StreamInstance*>(lParam1),
                             reinterpret_cast<acmdrv::StreamHeader*>(lParam2));
    case acmdrv::kStreamUnprepare:
        return streamUnprepare(reinterpret_cast<acmdrv::StreamInstance*>(lParam1),
                               reinterpret_cast<acmdrv::StreamHeader*>(lParam2));
    case acmdrv::kStreamPrepare:
    case acmdrv::kStreamReset:
        // Neither message touches the StreamState, so after a reset the positions and the output
        // pattern run on.
        return MMSYSERR_NOTSUPPORTED;
    default:
        // Unhandled messages from kBase upwards are answered here; only those below it go to the
        // system's default handler.
        if (msg >= acmdrv::kBase) return MMSYSERR_NOTSUPPORTED;
        return DefDriverProc(driverId, driver, msg, lParam1, lParam2);
    }
}
