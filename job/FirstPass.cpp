// The analysis pass of a two-pass job: every frame goes to the codec once,
// nothing is written and nothing is reported.
#include "job/FirstPass.h"

#include "errors/DebugOutput.h"
#include "errors/MyError.h"
#include "job/HostCalls.h"

namespace {

// What the host answers at the end of the analysis pass.
constexpr int32_t kPassComplete = 5;
constexpr int32_t kJobStopped = 2;
constexpr int32_t kPassFailed = 1;

// Every frame to the codec until the host ends the pass, counted; false
// when the codec failed a frame. Frames the codec holds at the end go into
// its statistics at the end of the pass; nothing else is fed to it, since
// every further picture would count as a frame of the second pass.
bool analyseFrames(const host::HostJob& job, const host::StreamDef& video, VideoSequenceCompressor& compressor,
                   int32_t* last, uint32_t* frames) {
    HostCalls calls(job);
    try {
        const uint8_t* pixels = nullptr;
        while ((*last = calls.readFrame(video.id, &pixels)) == 0) {
            bool keyFrame = false;
            uint32_t size = 0;
            compressor.compressFrame(pixels, &keyFrame, &size);
            ++*frames;
        }
    } catch (const MyError& e) {
        debugOut(e.messageOrEmpty());
        return false;
    }
    return true;
}

} // namespace

int32_t FirstPass(const host::HostJob& job, const host::StreamDef& video, const FrameLayout& layout,
                  const VideoCodecEntry& codec, HIC hic, VideoSequenceCompressor& compressor, uint32_t* frames) {
    *frames = 0;
    // Uncompressed RGB frames are packed into the job's own buffer only
    // during the export; the pass has no use for them.
    if (layout.compression == 0) {
        debugOut("FirstPass: two-pass compression takes YV12 or YUY2 frames; the analysis pass does not run on RGB\n");
        return kPassFailed;
    }
    bool ok = compressor.prepare(codec.fccHandler, hic, video.width, video.height, video.rate, video.scale,
                                 layout.compression, layout.bitCount, codec.state(CodecPass::FirstPass),
                                 codec.stateSize, CodecPass::FirstPass);
    int32_t last = 0;
    if (ok) ok = analyseFrames(job, video, compressor, &last, frames);
    if (ok && last != kPassComplete && last != kJobStopped) {
        debugOutf("FirstPass: the host ended the analysis pass with %d, not 5 (complete) or 2 (stop)\n", last);
        ok = false;
    }
    compressor.finish();
    return ok ? last : kPassFailed;
}
