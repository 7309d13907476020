/*
 * Pulls PCM from a source it owns, passes it through one ACM stream and hands out whole 16-bit
 * sample frames. open sizes the input buffer; openStream opens the stream, sizes the output buffer
 * and prepares one header over both, so neither vector may be resized until closeStream has
 * unprepared it. read drains the output buffer and calls convertMore when it is empty, which
 * refills the input from the source and converts it. rewind closes the stream and opens a new one,
 * which also resets the positions and flags.
 */
#include "host/AcmPcmConversion.h"

#include <algorithm>
#include <cstring>

namespace {

// A tenth of a second of source per conversion: short enough to keep the
// buffers small, long enough that a call converts many samples.
constexpr int32_t kChunksPerSecond = 10;
constexpr WORD kOutputBits = 16;

WAVEFORMATEX pcm(int32_t rate, int32_t channels, int32_t bits) {
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = static_cast<WORD>(channels);
    f.nSamplesPerSec = static_cast<DWORD>(rate);
    f.wBitsPerSample = static_cast<WORD>(bits);
    // The size of one sample frame in bytes: 2 channels of 16 bits give 4, and at 44100 Hz 176400
    // bytes a second.
    f.nBlockAlign = static_cast<WORD>(channels * (bits / 8));
    f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
    return f;
}

std::string formatText(const WAVEFORMATEX& f) {
    return std::to_string(f.nSamplesPerSec) + " Hz " + channelsText(f.nChannels) + " " +
           std::to_string(f.wBitsPerSample) + " bits";
}

} // namespace

AcmPcmConversion::AcmPcmConversion(std::unique_ptr<AudioSource> s) : source(std::move(s)) {}

std::unique_ptr<AcmPcmConversion> AcmPcmConversion::open(std::unique_ptr<AudioSource> s, int32_t rate,
                                                         int32_t channels, std::string& error) {
    std::unique_ptr<AcmPcmConversion> c(new AcmPcmConversion(std::move(s)));
    c->from = pcm(c->source->rate, c->source->channels, c->source->bits);
    c->to = pcm(rate, channels, kOutputBits);
    c->rate = rate;
    c->channels = channels;
    c->bits = kOutputBits;
    c->truncation = c->source->truncation;
    // At 44100 Hz this is 4411 frames, or 17644 bytes of 16-bit stereo. The added one keeps the
    // buffer from being empty at a rate below 10.
    const int32_t chunk = c->source->rate / kChunksPerSecond + 1;
    c->in.resize(static_cast<size_t>(chunk) * c->from.nBlockAlign);
    // On failure c is destroyed here, and the source moved into it goes with it.
    if (!c->openStream(error)) return nullptr;
    return c;
}

AcmPcmConversion::~AcmPcmConversion() { closeStream(); }

std::string AcmPcmConversion::description() const {
    return formatText(from) + " to " + formatText(to) + " (the ACM's PCM converter)";
}

bool AcmPcmConversion::openStream(std::string& error) {
    // Any driver that converts the pair: for PCM to PCM that is the
    // system's converter.
    const MMRESULT opened = acmStreamOpen(&stream, nullptr, &from, &to, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    if (opened != MMSYSERR_NOERROR) {
        // closeStream takes a null stream as nothing to close, so the destructor can run after a
        // failed opening.
        stream = nullptr;
        error = "the ACM's PCM converter cannot convert " + formatText(from) + " to " + formatText(to) +
                " (acmStreamOpen answered " + std::to_string(opened) + ")";
        return false;
    }
    DWORD outBytes = 0;
    if (acmStreamSize(stream, static_cast<DWORD>(in.size()), &outBytes, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR ||
        outBytes == 0) {
        error = "the ACM's PCM converter gives no output size for " + formatText(from) + " to " + formatText(to);
        closeStream();
        return false;
    }
    // Room for what the end of the stream may add.
    out.resize(outBytes + 4096);
    header = {};
    header.cbStruct = sizeof header;
    header.pbSrc = in.data();
    header.cbSrcLength = static_cast<DWORD>(in.size());
    header.pbDst = out.data();
    header.cbDstLength = static_cast<DWORD>(out.size());
    if (acmStreamPrepareHeader(stream, &header, 0) != MMSYSERR_NOERROR) {
        error = "the ACM's PCM converter does not take buffers for " + formatText(from) + " to " + formatText(to);
        closeStream();
        return false;
    }
    prepared = true;
    inHeld = outBegin = outEnd = 0;
    started = sourceEnded = finished = false;
    return true;
}

void AcmPcmConversion::closeStream() {
    if (!stream) return;
    if (prepared) {
        // convertMore lowers cbSrcLength to the bytes held, but the ACM wants a header unprepared
        // with the lengths it was prepared with.
        header.cbSrcLength = static_cast<DWORD>(in.size());
        header.cbDstLength = static_cast<DWORD>(out.size());
        acmStreamUnprepareHeader(stream, &header, 0);
        prepared = false;
    }
    acmStreamClose(stream, 0);
    stream = nullptr;
}

bool AcmPcmConversion::convertMore() {
    if (finished) return false;
    if (!sourceEnded) {
        // New data goes behind the bytes the converter left last time. Without room got is 0
        // although the source has not ended, so sourceEnded also needs room.
        const uint32_t room = static_cast<uint32_t>((in.size() - inHeld) / from.nBlockAlign);
        const uint32_t got = room ? source->read(in.data() + inHeld, room) : 0;
        inHeld += static_cast<size_t>(got) * from.nBlockAlign;
        damage = source->damage;
        if (room && got == 0) sourceEnded = true;
    }
    header.cbSrcLength = static_cast<DWORD>(inHeld);
    header.cbDstLength = static_cast<DWORD>(out.size());
    header.cbSrcLengthUsed = header.cbDstLengthUsed = 0;
    // BLOCKALIGN lets the converter take whole blocks and leave the rest for the next call. Once
    // the source has ended, END replaces it so that the remainder comes out too. START goes with
    // the first conversion after an opening.
    DWORD flags = ACM_STREAMCONVERTF_BLOCKALIGN;
    if (!started) flags |= ACM_STREAMCONVERTF_START;
    if (sourceEnded) flags = ACM_STREAMCONVERTF_END | (started ? 0 : ACM_STREAMCONVERTF_START);
    started = true;
    if (acmStreamConvert(stream, &header, flags) != MMSYSERR_NOERROR) {
        finished = true;
        return false;
    }
    const size_t used = header.cbSrcLengthUsed <= inHeld ? header.cbSrcLengthUsed : inHeld;
    // The unconverted tail moves to the front, where the next read continues behind it; the ranges
    // may overlap, hence memmove.
    std::memmove(in.data(), in.data() + used, inHeld - used);
    inHeld -= used;
    outBegin = 0;
    outEnd = header.cbDstLengthUsed <= out.size() ? header.cbDstLengthUsed : out.size();
    // At the end, what the converter leaves is less than one of its blocks.
    // A converter that takes nothing from a full buffer would take nothing
    // ever.
    if (outEnd == 0 && (sourceEnded ? used == 0 || inHeld == 0 : used == 0 && inHeld == in.size())) finished = true;
    // True with an empty output buffer means that the converter took input without giving any yet:
    // read then copies nothing and calls again.
    return outEnd > 0 || !finished;
}

uint32_t AcmPcmConversion::read(uint8_t* dest, uint32_t count) {
    const size_t block = to.nBlockAlign;
    size_t want = static_cast<size_t>(count) * block, got = 0;
    while (got < want) {
        if (outBegin == outEnd && !convertMore()) break;
        // Whole frames are copied: with 4-byte frames, 10 converted bytes give 8.
        const size_t take = std::min(want - got, (outEnd - outBegin) / block * block);
        std::memcpy(dest + got, out.data() + outBegin, take);
        outBegin += take;
        got += take;
        // A partial sample frame left over is none the converter gives.
        if (outEnd - outBegin < block) outBegin = outEnd;
    }
    return static_cast<uint32_t>(got / block);
}

bool AcmPcmConversion::rewind() {
    // The converter's state (where it is between two source samples)
    // starts again with a stream of its own.
    closeStream();
    std::string error;
    // When the source cannot go back, openStream is not reached and the stream stays closed. The
    // error text is dropped; the caller gets false.
    return source->rewind() && openStream(error);
}
