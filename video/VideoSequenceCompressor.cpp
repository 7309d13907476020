// The compression side of VideoSequenceCompressor: one export job's frames
// through one VCM codec, as a sequence begun once and ended once.
#include "video/VideoSequenceCompressor.h"

#include "common/Arithmetic.h"
#include "common/Bytes.h"
#include "common/FourccText.h"
#include "common/LittleEndian.h"
#include "errors/DebugOutput.h"
#include "errors/MyError.h"
#include "video/CodecState.h"
#include "video/FrameLayouts.h"

#include <cstring>
#include <new>
#include <string>

static_assert(sizeof(ICCOMPRESSFRAMES) == 64, "ICCOMPRESSFRAMES as codecs read it");

namespace {

constexpr char kInfoError[] = "Unable to retrieve video compressor information.";
constexpr char kMemoryError[] = "VideoSequenceCompressor::init - Memory allocation error";
constexpr char kBeginError[] = "Unable to start video compression";
constexpr char kFrameError[] = "Video compression";

constexpr DWORD kFirstFrameLimit = 0xFFFFFF;
constexpr int32_t kJobQuality = 10000;
constexpr int32_t kJobKeyInterval = 1;
constexpr int32_t kJobDataRate = 1000000;

[[noreturn]] void raise(const char* text) { throw MyError("%s", text); }

std::unique_ptr<uint8_t[]> allocate(size_t n) {
    std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[n ? n : 1]());
    if (!p) raise(kMemoryError);
    return p;
}

size_t formatBytes(const BITMAPINFOHEADER* bi) {
    return static_cast<size_t>(bi->biSize) + 4 * static_cast<size_t>(bi->biClrUsed);
}

std::unique_ptr<uint8_t[]> copyFormat(const BITMAPINFOHEADER* bi) {
    try {
        return copyOfBytes(bi, formatBytes(bi));
    } catch (const std::bad_alloc&) {
        raise(kMemoryError);
    }
}

// One whole frame of the given format. The headers built for a job leave
// biSizeImage 0, so the size follows from the layout, odd sizes included.
size_t frameBytes(const BITMAPINFOHEADER* bi) {
    if (bi->biSizeImage) return bi->biSizeImage;
    const uint64_t w = static_cast<uint64_t>(bi->biWidth < 0 ? -static_cast<int64_t>(bi->biWidth) : bi->biWidth);
    const uint64_t h = static_cast<uint64_t>(bi->biHeight < 0 ? -static_cast<int64_t>(bi->biHeight) : bi->biHeight);
    return static_cast<size_t>(frameImageBytes(bi->biCompression, bi->biBitCount, w, h));
}

BITMAPINFOHEADER inputHeader(int32_t width, int32_t height, uint32_t compression, int32_t bitCount) {
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = width;
    bi.biHeight = height;
    bi.biPlanes = 1;
    bi.biBitCount = static_cast<WORD>(bitCount);
    bi.biCompression = compression;
    return bi;
}

// The codec's announced output format, fetched into a buffer of the size it
// announced. The header and its palette must lie inside that buffer, since
// both are copied as the stream format.
std::unique_ptr<uint8_t[]> fetchOutputFormat(HIC hic, BITMAPINFOHEADER* input) {
    LRESULT size = ICSendMessage(hic, ICM_COMPRESS_GET_FORMAT, reinterpret_cast<DWORD_PTR>(input), 0);
    if (size < static_cast<LRESULT>(sizeof(BITMAPINFOHEADER))) return nullptr;
    std::unique_ptr<uint8_t[]> format(new (std::nothrow) uint8_t[static_cast<size_t>(size)]());
    if (!format) return nullptr;
    if (ICSendMessage(hic, ICM_COMPRESS_GET_FORMAT, reinterpret_cast<DWORD_PTR>(input),
                      reinterpret_cast<DWORD_PTR>(format.get())) != ICERR_OK)
        return nullptr;
    const BITMAPINFOHEADER* bi = reinterpret_cast<const BITMAPINFOHEADER*>(format.get());
    const uint64_t needed = static_cast<uint64_t>(bi->biSize) + 4 * static_cast<uint64_t>(bi->biClrUsed);
    if (bi->biSize < sizeof(BITMAPINFOHEADER) || needed > static_cast<uint64_t>(size)) return nullptr;
    return format;
}

// The job a state is for, as a refusal names it.
const char* passName(CodecPass pass) {
    switch (pass) {
    case CodecPass::FirstPass: return "the first pass";
    case CodecPass::SecondPass: return "the second pass";
    case CodecPass::SinglePass: break;
    }
    return "a one-pass job";
}

// The frames a job hands in, as a refusal names them.
const char* inputName(uint32_t compression) {
    if (compression == kCompressionYV12) return "YV12";
    if (compression == kCompressionYUY2) return "YUY2";
    return "24-bit RGB";
}

struct BeginRequest {
    HIC codec;
    const BITMAPINFOHEADER* input;
    const BITMAPINFOHEADER* output;
    LRESULT result;
};

// Some codecs keep per-thread state from their begin message on; the begin
// runs on a thread of its own that ends before compression starts.
DWORD WINAPI sendCompressBegin(LPVOID parameter) {
    BeginRequest* request = static_cast<BeginRequest*>(parameter);
    request->result = ICSendMessage(request->codec, ICM_COMPRESS_BEGIN,
                                    reinterpret_cast<DWORD_PTR>(request->input),
                                    reinterpret_cast<DWORD_PTR>(request->output));
    return 0;
}

// Waits for the begin's thread to end. A codec may send messages to windows
// of the calling thread meanwhile (its dialog or log window has the host's as
// owner, or it reports to the host's window), and a sent message waits until
// its window's thread takes it: those are handled here, or the two threads
// would wait for each other. Posted messages stay in the queue for the
// host's own loop.
void waitHandlingSentMessages(HANDLE thread) {
    for (;;) {
        const DWORD woke = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE);
        if (woke == WAIT_OBJECT_0 + 1) {
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            continue;
        }
        if (woke != WAIT_OBJECT_0) WaitForSingleObject(thread, INFINITE);
        return;
    }
}

} // namespace

VideoSequenceCompressor::~VideoSequenceCompressor() { finish(); }

BITMAPINFOHEADER* VideoSequenceCompressor::inputHeaderPtr() const {
    return reinterpret_cast<BITMAPINFOHEADER*>(inputFormat.get());
}
BITMAPINFOHEADER* VideoSequenceCompressor::outputHeaderPtr() const {
    return reinterpret_cast<BITMAPINFOHEADER*>(outputFormat.get());
}

bool VideoSequenceCompressor::prepare(uint32_t fccHandler, HIC hic, int32_t width, int32_t height,
                                      int32_t rate, int32_t scale, uint32_t inputCompression,
                                      int32_t bitCount, const void* state, int32_t stateSize, CodecPass pass,
                                      int32_t frameCount, uint32_t installedHandler) {
    // A job left begun would otherwise never see its end messages.
    if (started) finish();

    const std::string name = fourccText(fccHandler);
    std::unique_ptr<CodecInstance> opened;
    if (!hic) {
        opened.reset(new CodecInstance(installedHandler));
        hic = opened->get();
        if (!hic) {
            debugOutf("VideoSequenceCompressor::prepare - codec %s could not be opened\n", name.c_str());
            return false;
        }
    }
    BITMAPINFOHEADER input = inputHeader(width, height, inputCompression, bitCount);
    const bool begun =
        applyState(hic, name, state, stateSize, pass) && beginSequence(hic, name, input, rate, scale, frameCount);
    if (begun) {
        ownedInstance = std::move(opened);
    } else {
        // A sequence that did not begin keeps no handle of the job's; one
        // opened here closes on the way out.
        codec = nullptr;
    }
    return begun;
}

// A codec that refuses the state of a pass would run the pass with settings
// nobody chose for it.
bool VideoSequenceCompressor::applyState(HIC hic, const std::string& name, const void* state, int32_t stateSize,
                                         CodecPass pass) {
    if (!state) return true;
    const LRESULT answer =
        ICSendMessage(hic, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(state), static_cast<DWORD_PTR>(stateSize));
    if (answer >= 0) return true;
    debugOutf("VideoSequenceCompressor::prepare - codec %s refused the state for %s (ICM_SETSTATE answered %ld)\n",
              name.c_str(), passName(pass), static_cast<long>(answer));
    return false;
}

// The codec's answers to the frames of one job, and the begin of its
// sequence. prepare reports failure as false; the reason goes to the
// debugger output only.
bool VideoSequenceCompressor::beginSequence(HIC hic, const std::string& name, BITMAPINFOHEADER& input, int32_t rate,
                                            int32_t scale, int32_t frameCount) {
    if (ICSendMessage(hic, ICM_COMPRESS_QUERY, reinterpret_cast<DWORD_PTR>(&input), 0) != ICERR_OK) {
        debugOutf("VideoSequenceCompressor::prepare - codec %s does not accept %s frames of %dx%d\n", name.c_str(),
                  inputName(input.biCompression), static_cast<int>(input.biWidth), static_cast<int>(input.biHeight));
        return false;
    }
    const std::unique_ptr<uint8_t[]> output = fetchOutputFormat(hic, &input);
    if (!output) {
        debugOutf("VideoSequenceCompressor::prepare - codec %s gave no usable output format for %s frames of "
                  "%dx%d\n", name.c_str(), inputName(input.biCompression), static_cast<int>(input.biWidth),
                  static_cast<int>(input.biHeight));
        return false;
    }
    try {
        init(hic, &input, reinterpret_cast<const BITMAPINFOHEADER*>(output.get()), kJobQuality, kJobKeyInterval);
        setFramesInfo(kJobDataRate, MulDiv(1000000, scale, rate), frameCount);
        begin();
    } catch (const MyError& e) {
        debugOutf("VideoSequenceCompressor::prepare - codec %s: %s\n", name.c_str(), e.messageOrEmpty());
        return false;
    }
    return true;
}

void VideoSequenceCompressor::init(HIC hic, const BITMAPINFOHEADER* input, const BITMAPINFOHEADER* output,
                                   int32_t quality, int32_t keyInterval) {
    // Nothing of an earlier job's codec survives into this one.
    inputFormat.reset();
    outputFormat.reset();
    compressedBuffer.reset();
    previousFrame.reset();
    savedState.reset();
    savedStateSize = 0;
    maxCompressedSize = 0;

    codec = hic;
    inputFormat = copyFormat(input);
    outputFormat = copyFormat(output);
    this->keyInterval = keyInterval;
    keyCountdown = 1;

    ICINFO info = {};
    info.dwSize = sizeof info;
    if (!ICGetInfo(codec, &info, sizeof info)) raise(kInfoError);
    codecFlags = info.dwFlags;

    if ((codecFlags & VIDCF_TEMPORAL) && !(codecFlags & VIDCF_FASTTEMPORALC))
        previousFrame = allocate(frameBytes(inputHeaderPtr()));

    this->quality = (codecFlags & VIDCF_QUALITY) ? quality : 0;

    LRESULT worstCase = ICSendMessage(codec, ICM_COMPRESS_GET_SIZE, reinterpret_cast<DWORD_PTR>(inputHeaderPtr()),
                                      reinterpret_cast<DWORD_PTR>(outputHeaderPtr()));
    // Without a worst case there is no buffer the codec could safely fill.
    if (worstCase <= 0) raise(kInfoError);
    maxCompressedSize = static_cast<uint32_t>(worstCase);
    compressedBuffer = allocate(maxCompressedSize);

    CodecState state;
    try {
        state = readCodecState(codec);
    } catch (const std::bad_alloc&) {
        raise(kMemoryError);
    }
    if (state.bytes) {
        // The fetch answers a byte count; more than the buffer holds is not
        // in it.
        savedStateSize = static_cast<int32_t>(state.fetched > state.size ? state.size : state.fetched);
        savedState = std::move(state.bytes);
        if (savedStateSize != 0)
            ICSendMessage(codec, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(savedState.get()),
                          static_cast<DWORD_PTR>(savedStateSize));
    }

    frameSizeTarget = 0;
    sizeSlack = 0;
}

void VideoSequenceCompressor::setFramesInfo(int32_t dataRate, int32_t microSecPerFrame, int32_t frameCount) {
    // A new sequence: nothing is held yet.
    heldFrames = 0;
    frameGiven = false;
    frameSizeTarget = (dataRate != 0 && (codecFlags & VIDCF_CRUNCH)) ? MulDiv(dataRate, microSecPerFrame, 1000000) : 0;

    ICCOMPRESSFRAMES frames;
    std::memset(&frames, 0, sizeof frames);
    // Codecs of this interface's first generation find the key rate through
    // dwFlags, which holds the address of lKeyRate.
    frames.dwFlags = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&frames.lKeyRate));
    frames.lStartFrame = 0;
    frames.lFrameCount = frameCount;
    frames.lQuality = quality;
    frames.lDataRate = dataRate;
    frames.lKeyRate = keyInterval;
    frames.dwRate = 1000000;
    frames.dwScale = static_cast<DWORD>(microSecPerFrame);
    ICSendMessage(codec, ICM_COMPRESS_FRAMES_INFO, reinterpret_cast<DWORD_PTR>(&frames), sizeof frames);
}

void VideoSequenceCompressor::begin() {
    BeginRequest request = {codec, inputHeaderPtr(), outputHeaderPtr(), ICERR_ERROR};
    HANDLE thread = CreateThread(nullptr, 0, sendCompressBegin, &request, 0, nullptr);
    if (!thread) raise(kBeginError);
    waitHandlingSentMessages(thread);
    CloseHandle(thread);
    if (request.result != ICERR_OK) raise(kBeginError);

    if (previousFrame &&
        ICSendMessage(codec, ICM_DECOMPRESS_BEGIN, reinterpret_cast<DWORD_PTR>(outputHeaderPtr()),
                      reinterpret_cast<DWORD_PTR>(inputHeaderPtr())) != ICERR_OK) {
        ICSendMessage(codec, ICM_COMPRESS_END, 0, 0);
        raise(kBeginError);
    }
    started = true;
    frameNumber = 0;
}

DWORD VideoSequenceCompressor::frameSizeLimit() const {
    if (frameNumber == 0) return kFirstFrameLimit;
    if (frameSizeTarget == 0) return 0;
    int32_t limit = frameSizeTarget + (sizeSlack >> 2);
    if (limit < (frameSizeTarget >> 1)) limit = frameSizeTarget >> 1;
    return static_cast<DWORD>(limit);
}

const void* VideoSequenceCompressor::compressFrame(const void* frame, bool* keyFrame, uint32_t* size) {
    compressNext(frame, keyFrame, size);
    if (*size != 0) {
        frameGiven = true;
    } else if (!frameGiven) {
        ++heldFrames;
        return nullptr;
    }
    return compressedBuffer.get();
}

const void* VideoSequenceCompressor::drainFrame(const void* frame, bool* keyFrame, uint32_t* size) {
    compressNext(frame, keyFrame, size);
    if (*size == 0) return nullptr;
    frameGiven = true;
    if (heldFrames > 0) --heldFrames;
    return compressedBuffer.get();
}

void VideoSequenceCompressor::compressNext(const void* frame, bool* keyFrame, uint32_t* size) {
    if (!started) raise(kFrameError);

    bool forceKey;
    if (keyInterval == 0) {
        forceKey = frameNumber == 0;
    } else {
        forceKey = --keyCountdown <= 0;
        if (forceKey) keyCountdown = keyInterval;
    }

    BITMAPINFOHEADER* in = inputHeaderPtr();
    BITMAPINFOHEADER* out = outputHeaderPtr();
    const DWORD limit = frameSizeLimit();
    const DWORD announcedSize = out->biSizeImage;
    DWORD indexFlags = forceKey ? AVIIF_KEYFRAME : 0;
    DWORD chunkId = 0;

    DWORD answer = ICCompress(codec, forceKey ? ICCOMPRESS_KEYFRAME : 0, out, compressedBuffer.get(), in,
                              const_cast<void*>(frame), &chunkId, &indexFlags, frameNumber, limit,
                              static_cast<DWORD>(quality), forceKey ? nullptr : in,
                              forceKey ? nullptr : previousFrame.get());
    ++frameNumber;
    const uint32_t produced = out->biSizeImage;

    // A temporal codec predicts the next frame from this one as it will be
    // decoded, not as it went in.
    if (answer == ICERR_OK && previousFrame && (keyInterval == 0 || keyCountdown > 1))
        answer = ICDecompress(codec, (indexFlags & AVIIF_KEYFRAME) ? 0 : ICDECOMPRESS_NOTKEYFRAME, out,
                              compressedBuffer.get(), in, previousFrame.get());

    out->biSizeImage = announcedSize;
    // A size beyond the buffer would send bytes the codec never wrote.
    if (answer != ICERR_OK || produced > maxCompressedSize) raise(kFrameError);

    if (frameSizeTarget != 0)
        sizeSlack = clampToInt32(static_cast<int64_t>(sizeSlack) + frameSizeTarget - static_cast<int64_t>(produced));

    *keyFrame = (indexFlags & AVIIF_KEYFRAME) != 0;
    if (*keyFrame) keyCountdown = keyInterval;
    *size = produced;
}

bool VideoSequenceCompressor::finish() {
    if (started) {
        if (previousFrame) ICSendMessage(codec, ICM_DECOMPRESS_END, 0, 0);
        // What the codec still holds is lost from here on.
        ICSendMessage(codec, ICM_COMPRESS_END, 0, 0);
        started = false;
        heldFrames = 0;
        frameGiven = false;
        // The codec leaves the job in the state it had when init read it.
        if (savedStateSize != 0 && savedState)
            ICSendMessage(codec, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(savedState.get()),
                          static_cast<DWORD_PTR>(savedStateSize));
    }
    ownedInstance.reset();
    codec = nullptr;
    return true;
}

void VideoSequenceCompressor::abandon() {
    started = false;
    codec = nullptr;
    // Neither closed nor freed: the system reclaims both with the process.
    static_cast<void>(ownedInstance.release());
}

const BITMAPINFOHEADER* VideoSequenceCompressor::getOutputFormat() const { return outputHeaderPtr(); }

int32_t VideoSequenceCompressor::getOutputFormatSize() const {
    return outputFormat ? static_cast<int32_t>(formatBytes(outputHeaderPtr())) : 0;
}
