// Control of the scriptable test ACM driver. The driver is installed globally
// in the test Wine prefix (msacm.acmtest); the ACM loads it into the calling
// process, so a test reaches its state through two exported functions of the
// same module. testacm::Control pins the module, so the script survives the
// ACM closing its last instance of the driver.
//
// Unscripted, the driver offers:
//   tag 0x0055 "MPEG Layer-3": stereo, 128 kBit/s at 32,000, 44,100 and
//     48,000 Hz and 192 kBit/s at 44,100 and 48,000 Hz (30-byte formats);
//   tag 0xFFFF "Test Pattern": stereo at 32,000, 44,100 and 48,000 Hz, one
//     byte per sample frame (20-byte formats, cbSize 2);
// and converts 16-bit PCM of the same rate and channel count to any of them,
// in source blocks of 1,152 sample frames (the end flag takes the rest too,
// unless the script says otherwise).
// Output bytes follow patternByte() of their position in the stream.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace testacm {

constexpr const char* kDllName = "acmtest.dll";
constexpr const char* kShortName = "Test ACM";
constexpr const char* kLongName = "Test ACM Driver (scriptable)";
constexpr WORD kTagMp3 = 0x0055;
constexpr WORD kTagPattern = 0xFFFF;
constexpr uint32_t kBlockFrames = 1152;

enum TagNameMode : uint32_t {
    kNameNormal = 0,
    kNameEmpty = 1,       // the tag's details carry an empty name
    // A query for the tag by its value fails when it follows a conversion
    // query, as an application asks for the name of a format it has just
    // tested; the ACM's own query before it enumerates the tag's formats
    // still succeeds (Wine enumerates no format of a tag it cannot query).
    kNameUnreadable = 2,
};

struct Script {
    uint32_t cbStruct = sizeof(Script);
    // Source rates the driver converts from; 0 ends the list.
    uint32_t acceptedRates[8] = {32000, 44100, 48000, 0, 0, 0, 0, 0};
    // Nonzero: any destination rate is accepted from any accepted source rate.
    uint32_t resamples = 0;
    // Upper limit of source bytes consumed by one conversion (whole blocks
    // still apply); 0xFFFFFFFF: no limit, 0: nothing is consumed.
    uint32_t consumeLimit = 0xFFFFFFFF;
    // Nonzero: conversions consume input but produce no bytes.
    uint32_t produceNothing = 0;
    // The n-th conversion after the script was set fails (1-based), and with
    // failAfter every later one too; 0: none fails.
    uint32_t failConversion = 0;
    uint32_t failAfter = 0;
    // Output bytes per source byte as numerator/denominator; 0: from the two
    // formats' nAvgBytesPerSec.
    uint32_t outputNum = 0, outputDen = 0;
    uint32_t patternTagName = kNameNormal;
    uint32_t mp3TagName = kNameNormal;
    uint32_t failDriverOpen = 0;   // DRV_OPEN refuses, so acmDriverOpen fails
    uint32_t failStreamClose = 0;  // ACMDM_STREAM_CLOSE refuses
    // (Wine's acmDriverClose succeeds whatever DRV_CLOSE answers, so a driver
    // cannot make it fail.)
    uint32_t failStreamOpen = 0;   // real stream opens fail, queries still answer
    // Nonzero: an encoder with a delay, as real MPEG Layer-3 encoders are: it
    // keeps back up to this many bytes of the output it owes, ignores the end
    // flag, and hands the bytes kept back out in cbDstLengthUsed when the
    // stream header is unprepared.
    uint32_t unprepareTail = 0;
    // Nonzero: every conversion takes whole blocks of kBlockFrames only, the
    // end flag included (a block codec whose format says nBlockAlign 1).
    uint32_t wholeBlocksOnly = 0;
};

struct Conversion {
    uint32_t srcLength;   // cbSrcLength given
    uint32_t flags;       // fdwConvert
    uint32_t firstWord;   // first four source bytes, little-endian (0 if fewer)
    uint32_t consumed;    // cbSrcLengthUsed reported
    uint32_t produced;    // cbDstLengthUsed reported
    uint32_t failed;      // nonzero when the conversion was refused
};

struct Stats {
    uint32_t cbStruct = sizeof(Stats);
    uint32_t driverOpens = 0, driverCloses = 0;
    uint32_t queries = 0, queriesAccepted = 0;
    uint32_t streamOpens = 0, streamCloses = 0;
    uint32_t conversions = 0;
    // Totals of the stream opened last.
    uint64_t consumed = 0, produced = 0;
    // Adler-32 of every source byte consumed by the stream opened last.
    uint32_t consumedAdler = 1;
    // Headers unprepared, and the bytes handed out then (unprepareTail).
    uint32_t unprepares = 0;
    uint32_t unprepareBytes = 0;
    // The first conversions of the stream opened last.
    static constexpr uint32_t kLog = 256;
    Conversion log[kLog] = {};
};

// A message that reaches the driver after its DLL was detached (a process
// ending with the driver open, whose loader detaches the driver before the
// program that opened it) is not answered: it appends the line
// "ACM AFTER-DETACH <message, hex>" to the file that the environment variable
// ACM_TEST_LOG names, and answers an error.
constexpr char kLogVariable[] = "ACM_TEST_LOG";
constexpr char kAfterDetach[] = "AFTER-DETACH";

// Output byte at position p of a stream (p counts from 0 at its opening).
inline uint8_t patternByte(uint64_t p) { return static_cast<uint8_t>(p % 251); }

inline uint32_t adler32(uint32_t adler, const uint8_t* data, size_t n) {
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    for (size_t i = 0; i < n; ++i) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

using SetScriptProc = BOOL(WINAPI*)(const Script*);
using GetStatsProc = BOOL(WINAPI*)(Stats*);

// Loads (and pins) the driver module and sets its script; the destructor
// restores the unscripted behaviour.
class Control {
public:
    Control() {
        module = LoadLibraryA(kDllName);
        if (module) {
            setScript = reinterpret_cast<SetScriptProc>(GetProcAddress(module, "TestAcmSetScript"));
            getStats = reinterpret_cast<GetStatsProc>(GetProcAddress(module, "TestAcmGetStats"));
        }
    }
    ~Control() {
        if (setScript) {
            Script unscripted;
            setScript(&unscripted);
        }
        if (module) FreeLibrary(module);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool loaded() const { return setScript && getStats; }
    // Also clears the statistics.
    bool set(const Script& script) const { return setScript && setScript(&script); }
    Stats stats() const {
        Stats s;
        if (getStats) getStats(&s);
        return s;
    }

private:
    HMODULE module = nullptr;
    SetScriptProc setScript = nullptr;
    GetStatsProc getStats = nullptr;
};

} // namespace testacm
