// The compression of one export job's frame sequence through a VCM codec:
// begun once on the job's codec with the state of its pass, fed every frame,
// ended once.
#pragma once

#include "video/CodecInstance.h"
#include "video/VideoCodecEntry.h"

#include <windows.h>
#include <vfw.h>

#include <cstdint>
#include <memory>
#include <string>

class VideoSequenceCompressor {
public:
    // The frame count announced when the job's length is not known.
    static constexpr int32_t kUnknownFrameCount = 0x0FFFFFFF;

    VideoSequenceCompressor() = default;
    virtual ~VideoSequenceCompressor();
    VideoSequenceCompressor(const VideoSequenceCompressor&) = delete;
    VideoSequenceCompressor& operator=(const VideoSequenceCompressor&) = delete;

    // Sends the pass's state (when given) and begins the sequence, announced
    // as frameCount frames; false, with the reason on the debugger output,
    // when the codec refuses the state, the frames or the begin. fccHandler
    // is the FourCC the codec reports, which names it in those reasons.
    // Without a handle, prepare opens one itself by installedHandler, the
    // handler the codec is installed under (VideoCodecEntry's): the reported
    // FourCC may differ from it, or be another codec's too. finish closes
    // that handle.
    bool prepare(uint32_t fccHandler, HIC hic, int32_t width, int32_t height, int32_t rate,
                 int32_t scale, uint32_t inputCompression, int32_t bitCount, const void* state,
                 int32_t stateSize, CodecPass pass = CodecPass::SinglePass,
                 int32_t frameCount = kUnknownFrameCount, uint32_t installedHandler = 0);
    void init(HIC hic, const BITMAPINFOHEADER* input, const BITMAPINFOHEADER* output,
              int32_t quality, int32_t keyInterval);
    void setFramesInfo(int32_t dataRate, int32_t microSecPerFrame, int32_t frameCount);
    void begin();
    // The returned buffer stays valid until the next call, init or destruction.
    // Null when the codec kept the frame back: a 0-byte answer before the
    // first frame it gave out is a frame still in its pipeline, not a
    // dropped one.
    const void* compressFrame(const void* frame, bool* keyFrame, uint32_t* size);
    // Frames the codec has taken and not yet given out.
    int32_t framesHeld() const { return heldFrames; }
    // One more call for a codec that holds frames, once the job has no
    // further frame: the codec is given frame again (the job's last one),
    // which a codec that lets go on further input takes as a new picture,
    // and one past the announced count ignores. The frame that came out, or
    // null when none did.
    const void* drainFrame(const void* frame, bool* keyFrame, uint32_t* size);
    // Ends the sequence and forgets the codec's handle: the handle is its
    // owner's, who may close it once the job has ended.
    bool finish();
    // Forgets the codec without a message to it: at the process's end its
    // DLL may have been detached already.
    void abandon();
    const BITMAPINFOHEADER* getOutputFormat() const;
    int32_t getOutputFormatSize() const;

private:
    friend class VideoSequenceCompressorProbe;  // tests: the compression's state

    bool applyState(HIC hic, const std::string& name, const void* state, int32_t stateSize, CodecPass pass);
    bool beginSequence(HIC hic, const std::string& name, BITMAPINFOHEADER& input, int32_t rate, int32_t scale,
                       int32_t frameCount);

    BITMAPINFOHEADER* inputHeaderPtr() const;
    BITMAPINFOHEADER* outputHeaderPtr() const;
    // The size limit offered to the codec for the frame frameNumber.
    DWORD frameSizeLimit() const;
    // One ICCompress of the sequence; the compressed size in *size.
    void compressNext(const void* frame, bool* keyFrame, uint32_t* size);

    // Compression state (all zero or null until a job prepares it).
    HIC codec = nullptr;
    uint32_t codecFlags = 0;
    std::unique_ptr<uint8_t[]> inputFormat;
    std::unique_ptr<uint8_t[]> outputFormat;
    std::unique_ptr<uint8_t[]> compressedBuffer;
    std::unique_ptr<uint8_t[]> previousFrame;
    int32_t frameNumber = 0;
    int32_t keyInterval = 0;
    int32_t quality = 0;
    int32_t keyCountdown = 0;
    int32_t frameSizeTarget = 0;
    uint32_t maxCompressedSize = 0;
    bool started = false;
    int32_t sizeSlack = 0;
    std::unique_ptr<uint8_t[]> savedState;
    int32_t savedStateSize = 0;
    // The instance prepare opened itself; finish closes it.
    std::unique_ptr<CodecInstance> ownedInstance;

    // Frames held in the codec's pipeline: the 0-byte answers it gave
    // before its first frame, less the frames given out since the job's
    // last frame. Both start again with each announced sequence.
    int32_t heldFrames = 0;
    bool frameGiven = false;
};
