// The analysis pass of a two-pass job: every frame goes to the codec once,
// nothing is written and nothing is reported.
#include "plugin/PluginApp.h"

#include "errors/DebugOutput.h"
#include "errors/MyError.h"
#include "job/HostCalls.h"

namespace {

// What the host answers at the end of the analysis pass.
constexpr int32_t kPassComplete = 5;
constexpr int32_t kJobStopped = 2;
constexpr int32_t kPassFailed = 1;

} // namespace

int32_t PluginApp::FirstPass(const host::HostJob& job, const host::StreamDef& video,
                             uint32_t compression, int32_t bitCount) {
    // Uncompressed RGB frames are packed into the job's own buffer only
    // during the export; the pass has no use for them.
    if (compression == 0) {
        debugOut("FirstPass: two-pass compression takes YV12 or YUY2 frames; the analysis pass does not run on RGB\n");
        return kPassFailed;
    }

    const VideoCodecEntry& codec = selection.video;
    bool ok = videoCompressor.prepare(codec.fccHandler, codec.hic, video.width, video.height, video.rate,
                                      video.scale, compression, bitCount, codec.state(CodecPass::FirstPass),
                                      codec.stateSize, CodecPass::FirstPass);
    int32_t last = 0;
    if (ok) {
        HostCalls calls(job);
        try {
            const uint8_t* pixels = nullptr;
            while ((last = calls.readFrame(video.id, &pixels)) == 0) {
                frameBuffer = pixels;
                bool keyFrame = false;
                uint32_t size = 0;
                videoCompressor.compressFrame(frameBuffer, &keyFrame, &size);
            }
        } catch (const MyError& e) {
            debugOut(e.messageOrEmpty());
            ok = false;
        }
        frameBuffer = nullptr;
        if (ok && last != kPassComplete && last != kJobStopped) {
            debugOutf("FirstPass: the host ended the analysis pass with %d, not 5 (complete) or 2 (stop)\n", last);
            ok = false;
        }
    }
    videoCompressor.finish();
    return ok ? last : kPassFailed;
}
