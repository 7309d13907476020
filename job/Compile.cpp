// The export job: from the host's job record to a finished file. Compile picks
// the stream definitions, DoCompile prepares the compressors and the writer,
// and ExportRun pulls frames and audio from the host until it says the end.
#include "plugin/PluginApp.h"

#include "avi/AVIOutputFile.h"
#include "errors/DebugOutput.h"
#include "errors/MyError.h"
#include "job/AudioPacing.h"
#include "common/FormatFields.h"
#include "job/FramePrep.h"
#include "job/HostCalls.h"

#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr int32_t kResultOk = 0;
constexpr int32_t kResultStopped = 2;
constexpr int32_t kResultRefused = 3;
constexpr int32_t kResultFailed = 4;

constexpr int32_t kPassComplete = 5;
constexpr uint32_t kKeyFrameFlag = 0x10;
constexpr uint16_t kMpegLayer3Tag = 0x55;
// The writer's _init accepts and ignores this; the job always passes it.
constexpr int kReservedArgument = 100000;

int32_t addressOf(const host::StreamDef* d) {
    return d ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(d->address)) : 0;
}

// Frame sizes below the RIFF chunk limit: a frame larger than that could not
// be written as one chunk, and larger products would wrap in 32 bits.
bool usableVideo(const host::StreamDef& v) {
    return v.width > 0 && v.height > 0 &&
           static_cast<uint64_t>(v.width) * static_cast<uint64_t>(v.height) * 4 <= AVIOutputFile::kRiffByteLimit;
}

// The sample frame size divides every byte count the host delivers.
bool usableAudio(const host::StreamDef& a) { return a.channels >= 1 && a.bitsPerSample >= 8; }

// An uncompressed frame as stored: 24-bit rows padded to whole words,
// planar and packed YUV frames as the host gives them. usableVideo keeps
// both below the RIFF chunk limit.
uint32_t storedFrameBytes(const host::StreamDef& v, const FrameLayout& layout) {
    const uint32_t width = static_cast<uint32_t>(v.width), height = static_cast<uint32_t>(v.height);
    if (v.layout == LAYOUT_RGB) return rgb24RowBytes(width) * height;
    return static_cast<uint32_t>(uint64_t{width} * height * static_cast<uint32_t>(layout.bitCount) / 8);
}

int32_t clampToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// One export from the writer's _init to its finalize: the loop over the
// host's frames and audio and what has to happen to the audio at the end.
class ExportRun {
public:
    ExportRun(PluginApp& app, const host::HostJob& job, const host::StreamDef& video, const FrameLayout& layout,
              const host::StreamDef* audio, bool useCodec, bool convertAudio)
        : app(app), video(video), audio(audio), useCodec(useCodec), convertAudio(convertAudio),
          rgb(video.layout == LAYOUT_RGB), calls(job), rawFrameBytes(storedFrameBytes(video, layout)),
          sampleFrameBytes(audio ? static_cast<uint32_t>(audio->bitsPerSample / 8) * audio->channels : 0) {}

    void exportAll(const char* path);
    void flushAudio();
    void correctMpegRate();
    void finalizeFile();

    bool ok = true;

private:
    bool transferFrame();
    bool transferAudio();
    uint32_t convertAndWrite(const uint8_t* pcm, uint32_t bytes);
    uint32_t writeAudio(const void* data, uint32_t size);
    uint32_t writeConverted(const void* data, unsigned size);
    void checkConversion() const;
    void write(AVIOutputStream& stream, uint32_t flags, const void* data, uint32_t size, int samples);
    void caught(const char* text);

    PluginApp& app;
    const host::StreamDef& video;
    const host::StreamDef* audio;
    const bool useCodec, convertAudio;
    const bool rgb;
    HostCalls calls;
    const uint32_t rawFrameBytes;
    const uint32_t sampleFrameBytes;

    int64_t iteration = 0;  // loop passes completed: the frames written
    uint64_t framesIn = 0;  // PCM sample frames received from the host
    uint64_t bytesOut = 0;  // bytes the conversion stream produced
    bool initialized = false;
    // Set while a chunk is being written and left set when the write threw:
    // the file's end is then uncertain and nothing more may be appended.
    bool writerFailed = false;
};

void ExportRun::caught(const char* text) {
    debugOut(text);
    ok = false;
}

void ExportRun::write(AVIOutputStream& stream, uint32_t flags, const void* data, uint32_t size, int samples) {
    writerFailed = true;
    stream.write(flags, data, size, samples);
    writerFailed = false;
}

void ExportRun::exportAll(const char* path) {
    try {
        if (!app.writer->_init(path, video.width, video.height, 1, audio ? 1 : 0, kReservedArgument, 1)) {
            ok = false;
            return;
        }
        initialized = true;
        bool videoEnded = false;
        for (;;) {
            if (!transferFrame()) {
                videoEnded = true;
                break;
            }
            if (audio && !transferAudio()) break;
            calls.reportProgress(app.writer->filePosition());
            ++iteration;
        }
        // Each pass asks for the audio up to the start of the frame it
        // wrote; the audio that plays during the last frame comes here.
        if (videoEnded && audio &&
            audioTarget(iteration, audio->samplesPerSec, video.rate, video.scale) > static_cast<int64_t>(framesIn))
            transferAudio();
    } catch (const MyError& e) {
        caught(e.messageOrEmpty());
    } catch (const std::bad_alloc&) {
        caught("Out of memory");
    }
}

bool ExportRun::transferFrame() {
    const uint8_t* pixels = nullptr;
    if (calls.readFrame(video.id, &pixels) != 0) return false;
    if (rgb) {
        ConvertFrameRgb32To24(pixels, app.ownedFrameBuffer.get(), static_cast<uint32_t>(video.width),
                              static_cast<uint32_t>(video.height));
        app.frameBuffer = app.ownedFrameBuffer.get();
    } else {
        app.frameBuffer = pixels;
    }
    const void* data = app.frameBuffer;
    uint32_t size = rawFrameBytes;
    bool keyFrame = true;
    if (useCodec) data = app.videoCompressor.compressFrame(app.frameBuffer, &keyFrame, &size);
    write(*app.writer->videoStream, keyFrame ? kKeyFrameFlag : 0, data, size, 1);
    calls.reportFrame(video.id, keyFrame, size);
    return true;
}

bool ExportRun::transferAudio() {
    const int64_t target = audioTarget(iteration, audio->samplesPerSec, video.rate, video.scale);
    const int32_t wanted = clampToInt32(target - static_cast<int64_t>(framesIn));
    const uint8_t* pcm = nullptr;
    uint32_t bytes = 0;
    if (calls.readAudio(audio->id, wanted, &pcm, &bytes) != 0) return false;
    framesIn += bytes / sampleFrameBytes;
    const uint32_t written = convertAudio ? convertAndWrite(pcm, bytes) : writeAudio(pcm, bytes);
    calls.reportAudio(audio->id, written);
    return true;
}

uint32_t ExportRun::writeAudio(const void* data, uint32_t size) {
    if (size == 0) return 0;
    write(*app.writer->audioStream, 0, data, size, 0);
    return size;
}

uint32_t ExportRun::writeConverted(const void* data, unsigned size) {
    bytesOut += size;
    return writeAudio(data, size);
}

// A failed conversion gives no output and no further piece; the check after
// the last call ends the job.
void ExportRun::checkConversion() const {
    if (app.audioCompressor.conversionFailed()) throw MyError("Audio conversion failed");
}

// A block that did not fit into the conversion stream's buffer is converted
// in pieces; every piece becomes its own chunk.
uint32_t ExportRun::convertAndWrite(const uint8_t* pcm, uint32_t bytes) {
    AudioCompressor& ac = app.audioCompressor;
    const void* out = nullptr;
    unsigned outSize = 0;
    ac.ConvertBlock(pcm, static_cast<int>(bytes), &out, &outSize);
    uint32_t written = writeConverted(out, outSize);
    while (ac.ConvertMore(&out, &outSize)) written += writeConverted(out, outSize);
    checkConversion();
    return written;
}

// Audio still pending in the conversion stream is converted with the end
// flag and written as the last chunks, also after a failure that left the
// file writable.
void ExportRun::flushAudio() {
    if (!convertAudio || !initialized || writerFailed || app.audioCompressor.conversionFailed()) return;
    try {
        AudioCompressor& ac = app.audioCompressor;
        const void* out = nullptr;
        unsigned outSize = 0;
        uint32_t flushed = 0;
        bool more;
        do {
            more = ac.Flush(&out, &outSize);
            flushed += writeConverted(out, outSize);
        } while (more);
        checkConversion();
        if (flushed != 0) calls.reportAudio(audio->id, flushed);
    } catch (const MyError& e) {
        caught(e.messageOrEmpty());
    } catch (const std::bad_alloc&) {
        caught("Out of memory");
    }
}

// MPEG Layer-3 codecs announce a nominal byte rate; the headers get the rate
// measured over the whole job. Without any audio received there is nothing
// to measure, and the codec's value stays.
void ExportRun::correctMpegRate() {
    if (!audio || !convertAudio || framesIn == 0) return;
    AVIAudioOutputStream* s = app.writer->audioStream.get();
    if (!s || !s->format || s->formatSize < static_cast<int32_t>(wfx::kBytes) ||
        le::u16(s->format.get(), wfx::kFormatTag) != kMpegLayer3Tag)
        return;
    const uint32_t rate = static_cast<uint32_t>(
        mulDivRound(static_cast<int64_t>(bytesOut), audio->samplesPerSec, static_cast<int64_t>(framesIn)));
    le::put32(s->format.get(), wfx::kAvgBytesPerSec, rate);
    le::put32(s->header, strh::kRate, rate);
}

void ExportRun::finalizeFile() {
    try {
        // 0 means the headers could not be completed: the file is not whole.
        if (!app.writer->finalize()) ok = false;
    } catch (const MyError& e) {
        caught(e.messageOrEmpty());
    } catch (const std::bad_alloc&) {
        caught("Out of memory");
    }
}

} // namespace

int32_t PluginApp::Compile(const void* hostJob) {
    debugOut("compile: parsing defs\n");
    const host::HostJob job = host::readHostJob(hostJob);
    host::StreamDef video, audio;
    bool hasVideo = false, hasAudio = false;
    for (uint32_t i = 0; i < job.streamCount; ++i) {
        const void* p = job.streamAt(i);
        if (!p) continue;
        const host::StreamDef d = host::readStreamDef(p);
        debugOutf("compile: stream %d, type %d, streamdef %d", static_cast<int32_t>(i), static_cast<int32_t>(d.type),
                  addressOf(&d));
        if (d.type == host::streamdef::kTypeVideo) {
            video = d;
            hasVideo = true;
        } else if (d.type == host::streamdef::kTypeAudio) {
            audio = d;
            hasAudio = true;
        }
    }
    const host::StreamDef* vd = hasVideo ? &video : nullptr;
    const host::StreamDef* ad = hasAudio ? &audio : nullptr;
    debugOutf("compile: streamcount=%d vd=%d ad=%d\n", static_cast<int32_t>(job.streamCount), addressOf(vd),
              addressOf(ad));
    if (!vd && !ad) return kResultRefused;
    return DoCompile(job, vd, ad);
}

int32_t PluginApp::DoCompile(const host::HostJob& job, const host::StreamDef* video,
                             const host::StreamDef* audio) {
    debugOutf("DoCompile: vd=%d ad=%d", addressOf(video), addressOf(audio));
    // The file always has a video stream: an audio-only job has nothing to
    // hang its audio on.
    if (!video) return kResultRefused;
    const FrameLayout* layout = findFrameLayout(video->layout);
    if (!layout || !usableVideo(*video) || (audio && !usableAudio(*audio))) return kResultRefused;

    if (job.twoPass) {
        const int32_t pass = FirstPass(job, *video, layout->compression, layout->bitCount);
        if (pass == kResultStopped) return kResultStopped;
        if (pass != kPassComplete) return kResultFailed;
    }

    const VideoCodecEntry& codec = selection.video;
    const bool useCodec = codec.fccHandler != 0;
    if (useCodec) {
        const uint8_t* state = job.twoPass ? codec.secondPassState.get() : codec.singlePassState.get();
        if (!videoCompressor.prepare(codec.fccHandler, codec.hic, video->width, video->height, video->rate,
                                     video->scale, layout->compression, layout->bitCount, state, codec.stateSize))
            return kResultFailed;
    }
    const bool convertAudio = audio && !selection.audioFormatBytes.empty();
    if (convertAudio &&
        (selection.audioFormatBytes.size() < wfx::kBytes ||
         !audioCompressor.OpenStream(
             selection.audioDriver(), audio->samplesPerSec,
             audio->channels, audio->bitsPerSample,
             reinterpret_cast<const WAVEFORMATEX*>(selection.audioFormatBytes.data())))) {
        if (useCodec) videoCompressor.finish();
        return kResultFailed;
    }

    // The host's path, bounded by its field in the job record.
    char path[host::job::kPathSize + 1];
    const size_t pathLength = strnlen(job.path, host::job::kPathSize);
    std::memcpy(path, job.path, pathLength);
    path[pathLength] = '\0';

    auto releaseFormats = [this] {
        audioFormat.reset();
        audioFormatSize = 0;
        videoFormat.reset();
        videoFormatSize = 0;
    };
    auto abandon = [&] {
        releaseFormats();
        if (convertAudio) audioCompressor.CloseStream();
        if (useCodec) videoCompressor.finish();
        writer = nullptr;
        return kResultFailed;
    };

    std::unique_ptr<AVIOutputFile> file;
    try {
        if (!PrepareFormats(video, audio, layout->compression, layout->bitCount)) return abandon();
        file.reset(new AVIOutputFile());
        writer = file.get();
        SetupStreamHeaders(video, audio);
        frameBuffer = nullptr;
        // Room for the host's 32-bit pixels; the 24-bit rows, padding
        // included, fit, and the pad bytes stay 0 from here on.
        if (video->layout == LAYOUT_RGB)
            ownedFrameBuffer.reset(new uint8_t[static_cast<size_t>(video->width) * video->height * 4]());
    } catch (const std::bad_alloc&) {
        debugOut("Out of memory");
        ownedFrameBuffer.reset();
        file.reset();
        return abandon();
    }

    ExportRun run(*this, job, *video, *layout, audio, useCodec, convertAudio);
    run.exportAll(path);
    run.flushAudio();

    ownedFrameBuffer.reset();
    frameBuffer = nullptr;
    run.correctMpegRate();
    run.finalizeFile();
    releaseFormats();
    if (convertAudio) audioCompressor.CloseStream();
    if (useCodec) videoCompressor.finish();
    file.reset();
    writer = nullptr;
    return run.ok ? kResultOk : kResultFailed;
}
