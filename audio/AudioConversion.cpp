// The conversion stream of an export: PCM gathers in sourceBuffer and goes to
// the ACM once enough has come, in one stream opened on the chosen driver.
#include "audio/AudioConversion.h"

#include "audio/AcmCalls.h"
#include "audio/PcmFormat.h"

#include "common/LittleEndian.h"
#include "errors/DebugOutput.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

acmcalls::StreamConvert acmcalls::streamConvert = acmStreamConvert;

static_assert(sizeof(ACMSTREAMHEADER) == 84, "ACMSTREAMHEADER");

AudioConversion::AudioConversion()
    : sourceBuffer(new uint8_t[kBufferBytes]), destBuffer(new uint8_t[kBufferBytes]) {}

AudioConversion::~AudioConversion() { CloseStream(); }

namespace {

// The driver for the texts of a refused stream: its short name in quotes,
// or its identifier when the ACM cannot tell the name (a driver that cannot
// be opened, or none). Built only once a stream is refused: the ACM loads
// and opens the driver to answer for its details.
struct DriverName {
    explicit DriverName(HACMDRIVERID id) {
        ACMDRIVERDETAILSA details = {};
        details.cbStruct = sizeof details;
        if (id && acmDriverDetailsA(id, &details, 0) == MMSYSERR_NOERROR)
            std::snprintf(text, sizeof text, "\"%s\"", details.szShortName);
        else
            std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(id)));
    }
    char text[ACMDRIVERDETAILS_SHORTNAME_CHARS + 2] = {};
};

} // namespace

// Closes whatever a refused stream had opened.
bool AudioConversion::refused() {
    CloseStream();
    return false;
}

bool AudioConversion::OpenStream(HACMDRIVERID driverId, int rate, int channels, int bits,
                                 const WAVEFORMATEX* destFormat) {
    if (stream || driver || !destFormat) {
        debugOut(destFormat ? "AudioCompressor::OpenStream - a conversion stream is already open\n"
                            : "AudioCompressor::OpenStream - no target format\n");
        return false;
    }
    MMRESULT result = acmDriverOpen(&driver, driverId, 0);
    if (result != MMSYSERR_NOERROR) {
        driver = nullptr;
        debugOutf("AudioCompressor::OpenStream - ACM driver %s could not be opened (acmDriverOpen returned %u)\n",
                  DriverName(driverId).text, result);
        return refused();
    }
    WAVEFORMATEX source = pcmFormat(rate, channels, bits);
    result = acmStreamOpen(&stream, driver, &source, const_cast<WAVEFORMATEX*>(destFormat), nullptr, 0, 0,
                           ACM_STREAMOPENF_NONREALTIME);
    if (result != MMSYSERR_NOERROR) {
        stream = nullptr;
        debugOutf("AudioCompressor::OpenStream - ACM driver %s cannot convert %d Hz %d-bit %d-channel PCM to "
                  "format tag 0x%04X at %u Hz, %u channels (acmStreamOpen returned %u)\n",
                  DriverName(driverId).text, rate, bits, channels, destFormat->wFormatTag,
                  static_cast<unsigned>(destFormat->nSamplesPerSec), destFormat->nChannels, result);
        return refused();
    }
    std::memset(&streamHeader, 0, sizeof streamHeader);
    streamHeader.cbStruct = sizeof streamHeader;
    streamHeader.pbSrc = sourceBuffer.get();
    streamHeader.cbSrcLength = kBufferBytes;
    streamHeader.pbDst = destBuffer.get();
    streamHeader.cbDstLength = kBufferBytes;
    result = acmStreamPrepareHeader(stream, &streamHeader, 0);
    if (result != MMSYSERR_NOERROR) {
        debugOutf("AudioCompressor::OpenStream - ACM driver %s could not prepare the stream header "
                  "(acmStreamPrepareHeader returned %u)\n",
                  DriverName(driverId).text, result);
        return refused();
    }
    headerPrepared = true;
    startStream(source, destFormat);
    return true;
}

// A stream begins with nothing pending, carried or padded.
void AudioConversion::startStream(const WAVEFORMATEX& source, const WAVEFORMATEX* destFormat) {
    pendingBytes = 0;
    carryData = nullptr;
    carrySize = 0;
    failed = false;
    pcmBlockAlign = source.nBlockAlign;
    pcmBytesPerSecond = source.nAvgBytesPerSec;
    destBlockAlign = std::max<DWORD>(le::u16(destFormat, 12), 1);
    silence = source.wBitsPerSample == 8 ? 0x80 : 0;  // 8-bit PCM is unsigned
    paddingBytes = silenceTaken = 0;
    flushStalled = false;
}

void AudioConversion::fail(const char* text, unsigned code) {
    failed = true;
    debugOutf(text, code);
}

bool AudioConversion::ConvertBlock(const void* data, int size, const void** output, unsigned* outputSize) {
    *output = nullptr;
    *outputSize = 0;
    if (!stream || failed) return false;
    if (carrySize > 0) {
        // The rest of the previous block pointed into the host's memory, which
        // is gone now; its audio cannot be recovered.
        fail("Audio conversion failed: %u bytes of a block were never taken\n", static_cast<unsigned>(carrySize));
        carrySize = 0;
        carryData = nullptr;
        return false;
    }
    if (size < 0 || (size > 0 && !data)) size = 0;
    return takeAndConvert(static_cast<const uint8_t*>(data), size, output, outputSize);
}

bool AudioConversion::ConvertMore(const void** output, unsigned* outputSize) {
    *output = nullptr;
    *outputSize = 0;
    if (!stream || failed || carrySize == 0) return false;
    return takeAndConvert(carryData, carrySize, output, outputSize);
}

// Appends what fits of the block and converts once the threshold is reached;
// what did not fit waits in carryData for ConvertMore.
bool AudioConversion::takeAndConvert(const uint8_t* data, int32_t size, const void** output,
                                     unsigned* outputSize) {
    const int32_t room = static_cast<int32_t>(kBufferBytes) - pendingBytes;
    const int32_t taken = std::min(size, room);
    if (taken > 0) std::memcpy(sourceBuffer.get() + pendingBytes, data, static_cast<size_t>(taken));
    pendingBytes += taken;
    carryData = taken < size ? data + taken : nullptr;
    carrySize = size - taken;
    if (pendingBytes < static_cast<int32_t>(kConvertThreshold)) return false;
    return convertPending(ACM_STREAMCONVERTF_BLOCKALIGN, output, outputSize);
}

// One conversion of everything pending; the codec's unconsumed rest moves to
// the front of sourceBuffer.
bool AudioConversion::convertPending(DWORD flags, const void** output, unsigned* outputSize) {
    streamHeader.cbSrcLength = static_cast<DWORD>(pendingBytes);
    streamHeader.cbSrcLengthUsed = 0;
    streamHeader.cbDstLengthUsed = 0;
    MMRESULT result = acmcalls::streamConvert(stream, &streamHeader, flags);
    if (result != MMSYSERR_NOERROR) {
        fail("Audio conversion failed: acmStreamConvert returned %u\n", result);
        return false;
    }
    if (!(streamHeader.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE)) {
        fail("Audio conversion failed: the codec did not complete the conversion\n");
        return false;
    }
    const int32_t used = static_cast<int32_t>(std::min<DWORD>(streamHeader.cbSrcLengthUsed, pendingBytes));
    if (used == 0 && pendingBytes == static_cast<int32_t>(kBufferBytes)) {
        fail("Audio conversion failed: the codec takes no more input\n");
        return false;
    }
    // Silence only ever follows the host's bytes, so the codec takes it last.
    const uint32_t hostBefore = hostBytesPending();
    if (static_cast<uint32_t>(used) > hostBefore) silenceTaken += static_cast<uint32_t>(used) - hostBefore;
    std::memmove(sourceBuffer.get(), sourceBuffer.get() + used, static_cast<size_t>(pendingBytes - used));
    pendingBytes -= used;
    *output = streamHeader.pbDst;
    *outputSize = std::min<DWORD>(streamHeader.cbDstLengthUsed, kBufferBytes);
    return true;
}

// Completes the pending tail with silence, so that a codec that converts
// whole blocks only takes the last one. The first try completes the source
// block that acmStreamSize gives for one destination block. A codec whose
// blocks are larger than that (a block alignment of 1 says nothing about
// them) or that names none gets the tail doubled on each later try, while
// the silence stays within one second of audio and the buffer. False when
// no try is left.
bool AudioConversion::padTail() {
    const uint32_t pending = static_cast<uint32_t>(pendingBytes);
    const uint32_t frame = static_cast<uint32_t>(std::max(pcmBlockAlign, 1));
    auto roundUp = [](uint32_t n, uint32_t unit) { return n % unit ? n + unit - n % unit : n; };
    uint32_t target = pending;
    DWORD block = 0;
    // Every try adds silence, so none has been made while none was added.
    if (paddingBytes == 0 &&
        acmStreamSize(stream, destBlockAlign, &block, ACM_STREAMSIZEF_DESTINATION) == MMSYSERR_NOERROR && block != 0)
        target = roundUp(pending, block);
    const bool firstBlock = target > pending;
    if (!firstBlock) target = roundUp(std::max(pending * 2, frame), frame);
    const uint32_t room = kBufferBytes - kBufferBytes % frame;
    if (target > room) target = room;
    if (target <= pending || (!firstBlock && paddingBytes + (target - pending) > pcmBytesPerSecond)) return false;

    const uint32_t pad = target - pending;
    std::memset(sourceBuffer.get() + pending, silence, pad);
    pendingBytes = static_cast<int32_t>(target);
    paddingBytes += pad;
    return true;
}

bool AudioConversion::Flush(const void** output, unsigned* outputSize) {
    if (ConvertMore(output, outputSize)) return true;
    if (!stream || failed || hostBytesPending() == 0) return false;
    if (flushStalled && !padTail()) {
        // Less than one sample frame is no sound; anything more is audio of
        // the host that will never reach the file.
        const uint32_t left = hostBytesPending();
        if (left >= static_cast<uint32_t>(pcmBlockAlign))
            fail("Audio conversion failed: the codec left %u bytes at the end unconverted\n", left);
        return false;
    }
    const int32_t before = pendingBytes;
    if (!convertPending(ACM_STREAMCONVERTF_END, output, outputSize)) return false;
    flushStalled = pendingBytes == before;
    return true;
}

bool AudioConversion::Drain(const void** output, unsigned* outputSize) {
    *output = nullptr;
    *outputSize = 0;
    if (!stream || !headerPrepared) return false;
    unprepareHeader();
    const DWORD delivered = std::min<DWORD>(streamHeader.cbDstLengthUsed, kBufferBytes);
    if (failed || delivered == 0) return false;
    *output = destBuffer.get();
    *outputSize = delivered;
    return true;
}

uint32_t AudioConversion::paddedFrames() const {
    return pcmBlockAlign > 0 ? silenceTaken / static_cast<uint32_t>(pcmBlockAlign) : 0;
}

// The ACM requires the prepared lengths back before a header is unprepared.
// Whatever the driver delivers then lands in cbDstLengthUsed.
void AudioConversion::unprepareHeader() {
    streamHeader.cbSrcLength = kBufferBytes;
    streamHeader.cbDstLength = kBufferBytes;
    streamHeader.cbDstLengthUsed = 0;
    acmStreamUnprepareHeader(stream, &streamHeader, 0);
    headerPrepared = false;
}

bool AudioConversion::CloseStream() {
    if (stream) {
        if (headerPrepared) unprepareHeader();
        acmStreamClose(stream, 0);
    }
    if (driver) acmDriverClose(driver, 0);
    stream = nullptr;
    driver = nullptr;
    headerPrepared = false;
    pendingBytes = 0;
    carryData = nullptr;
    carrySize = 0;
    return true;
}

void AudioConversion::abandonStream() {
    stream = nullptr;
    driver = nullptr;
    headerPrepared = false;
}
