#include "job/StreamChecks.h"

#include "avi/AVIOutputFile.h"
#include "common/Arithmetic.h"
#include "errors/DebugOutput.h"

#include <cstdint>
#include <limits>

namespace {

constexpr int64_t kWordLimit = 0xFFFF;        // nChannels, nBlockAlign, wBitsPerSample
constexpr int64_t kDwordLimit = 0xFFFFFFFF;   // nAvgBytesPerSec
constexpr int64_t kMicrosecondsPerSecond = 1000000;

} // namespace

bool videoWritable(const host::StreamDef& v) {
    if (v.width <= 0 || v.height <= 0) {
        debugOutf("DoCompile: video size %dx%d is not positive\n", v.width, v.height);
        return false;
    }
    // The host's 32-bit pixels bound every stored layout; a frame must fit
    // one chunk, and the products stay within 32 bits.
    if (int64_t{v.width} * v.height * 4 > AVIOutputFile::kRiffByteLimit) {
        debugOutf("DoCompile: video frames of %dx%d are too large for one chunk\n", v.width, v.height);
        return false;
    }
    if (v.rate <= 0 || v.scale <= 0) {
        debugOutf("DoCompile: video rate %d/%d is not positive\n", v.rate, v.scale);
        return false;
    }
    // The codec and the main header take the frame time in whole
    // microseconds, as a signed 32-bit count (MulDiv's range): a rate that
    // rounds it to 0, or past that range, would reach them as nonsense.
    const int64_t frameTime = mulDivRound(kMicrosecondsPerSecond, v.scale, v.rate);
    if (frameTime < 1 || frameTime > std::numeric_limits<int32_t>::max()) {
        debugOutf("DoCompile: video rate %d/%d gives a frame time of %lld microseconds, outside 1 to 2147483647\n",
                  v.rate, v.scale, static_cast<long long>(frameTime));
        return false;
    }
    return true;
}

bool audioWritable(const host::StreamDef& a) {
    if (a.channels < 1 || a.channels > kWordLimit) {
        debugOutf("DoCompile: audio channel count %d is outside 1 to 65535\n", a.channels);
        return false;
    }
    if (a.samplesPerSec <= 0) {
        debugOutf("DoCompile: audio sample rate %d is not positive\n", a.samplesPerSec);
        return false;
    }
    // The job counts sample frames as bytes / (bits / 8 * channels), the file
    // as nBlockAlign: both agree only for whole bytes.
    if (a.bitsPerSample < 8 || a.bitsPerSample % 8 != 0 || a.bitsPerSample > kWordLimit) {
        debugOutf("DoCompile: audio samples of %d bits are not whole bytes from 8 to 65528 bits\n", a.bitsPerSample);
        return false;
    }
    const int64_t blockAlign = int64_t{a.channels} * (a.bitsPerSample / 8);
    if (blockAlign > kWordLimit) {
        debugOutf("DoCompile: audio sample frames of %d channels of %d bits exceed nBlockAlign's 65535 bytes\n",
                  a.channels, a.bitsPerSample);
        return false;
    }
    if (blockAlign * a.samplesPerSec > kDwordLimit) {
        debugOutf("DoCompile: audio of %d bytes per sample frame at %d Hz exceeds nAvgBytesPerSec\n",
                  static_cast<int32_t>(blockAlign), a.samplesPerSec);
        return false;
    }
    return true;
}
