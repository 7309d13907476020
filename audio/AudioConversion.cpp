// The conversion stream of an export: PCM gathers in sourceBuffer and goes to
// the ACM once enough has come, in one stream opened on the chosen driver.
#include "audio/AudioCompressor.h"

#include "audio/AcmCalls.h"
#include "audio/PcmFormat.h"

#include "common/LittleEndian.h"
#include "errors/DebugOutput.h"

#include <algorithm>
#include <cstring>

acmcalls::StreamConvert acmcalls::streamConvert = acmStreamConvert;

static_assert(sizeof(ACMSTREAMHEADER) == 84, "ACMSTREAMHEADER");

AudioCompressor::AudioCompressor()
    : sourceBuffer(new uint8_t[kBufferBytes]), destBuffer(new uint8_t[kBufferBytes]) {}

AudioCompressor::~AudioCompressor() {
    if (stream) CloseStream();
}

bool AudioCompressor::OpenStream(HACMDRIVERID driverId, int rate, int channels, int bits,
                                 const WAVEFORMATEX* destFormat) {
    if (stream || !destFormat) return false;
    HACMDRIVER driver = nullptr;
    if (acmDriverOpen(&driver, driverId, 0) != MMSYSERR_NOERROR) return false;
    currentDriver = driver;

    WAVEFORMATEX source = pcmFormat(rate, channels, bits);
    HACMSTREAM opened = nullptr;
    if (acmStreamOpen(&opened, currentDriver, &source, const_cast<WAVEFORMATEX*>(destFormat), nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
        acmDriverClose(currentDriver, 0);
        currentDriver = nullptr;
        return false;
    }
    std::memset(&streamHeader, 0, sizeof streamHeader);
    streamHeader.cbStruct = sizeof streamHeader;
    streamHeader.pbSrc = sourceBuffer.get();
    streamHeader.cbSrcLength = kBufferBytes;
    streamHeader.pbDst = destBuffer.get();
    streamHeader.cbDstLength = kBufferBytes;
    if (acmStreamPrepareHeader(opened, &streamHeader, 0) != MMSYSERR_NOERROR) {
        acmStreamClose(opened, 0);
        acmDriverClose(currentDriver, 0);
        currentDriver = nullptr;
        return false;
    }
    stream = opened;
    pendingBytes = 0;
    carryData = nullptr;
    carrySize = 0;
    failed = false;
    pcmBlockAlign = source.nBlockAlign;
    destBlockAlign = std::max<DWORD>(le::u16(destFormat, 12), 1);
    silence = bits == 8 ? 0x80 : 0;  // 8-bit PCM is unsigned
    paddingBytes = 0;
    flushStalled = false;
    return true;
}

void AudioCompressor::fail(const char* text, unsigned code) {
    failed = true;
    debugOutf(text, code);
}

bool AudioCompressor::ConvertBlock(const void* data, int size, const void** output, unsigned* outputSize) {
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

bool AudioCompressor::ConvertMore(const void** output, unsigned* outputSize) {
    *output = nullptr;
    *outputSize = 0;
    if (!stream || failed || carrySize == 0) return false;
    return takeAndConvert(carryData, carrySize, output, outputSize);
}

// Appends what fits of the block and converts once the threshold is reached;
// what did not fit waits in carryData for ConvertMore.
bool AudioCompressor::takeAndConvert(const uint8_t* data, int32_t size, const void** output,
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
bool AudioCompressor::convertPending(DWORD flags, const void** output, unsigned* outputSize) {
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
    std::memmove(sourceBuffer.get(), sourceBuffer.get() + used, static_cast<size_t>(pendingBytes - used));
    pendingBytes -= used;
    *output = streamHeader.pbDst;
    *outputSize = std::min<DWORD>(streamHeader.cbDstLengthUsed, kBufferBytes);
    return true;
}

// Completes the pending tail to a whole source block of the codec (the PCM
// that makes one destination block) with silence. Once per job: a codec that
// takes nothing of a completed block will not take it later either.
bool AudioCompressor::padToWholeBlock() {
    uint32_t pad = 0;
    DWORD block = 0;
    if (paddingBytes == 0 &&
        acmStreamSize(stream, destBlockAlign, &block, ACM_STREAMSIZEF_DESTINATION) == MMSYSERR_NOERROR &&
        block != 0) {
        const uint32_t rest = static_cast<uint32_t>(pendingBytes) % block;
        pad = rest ? block - rest : 0;
    }
    if (pad == 0 || static_cast<uint32_t>(pendingBytes) + pad > kBufferBytes) {
        fail("Audio conversion failed: the codec left %u bytes at the end unconverted\n",
             static_cast<unsigned>(pendingBytes));
        return false;
    }
    std::memset(sourceBuffer.get() + pendingBytes, silence, pad);
    pendingBytes += static_cast<int32_t>(pad);
    paddingBytes += pad;
    return true;
}

bool AudioCompressor::Flush(const void** output, unsigned* outputSize) {
    if (ConvertMore(output, outputSize)) return true;
    if (!stream || failed || pendingBytes == 0) return false;
    if (flushStalled && !padToWholeBlock()) return false;
    const int32_t before = pendingBytes;
    if (!convertPending(ACM_STREAMCONVERTF_END, output, outputSize)) return false;
    flushStalled = pendingBytes == before;
    return true;
}

uint32_t AudioCompressor::paddedFrames() const {
    return pcmBlockAlign > 0 ? paddingBytes / static_cast<uint32_t>(pcmBlockAlign) : 0;
}

bool AudioCompressor::CloseStream() {
    if (stream) {
        streamHeader.cbSrcLength = kBufferBytes;
        acmStreamUnprepareHeader(stream, &streamHeader, 0);
        acmStreamClose(stream, 0);
    }
    if (currentDriver) acmDriverClose(currentDriver, 0);
    stream = nullptr;
    currentDriver = nullptr;
    pendingBytes = 0;
    carryData = nullptr;
    carrySize = 0;
    return true;
}
