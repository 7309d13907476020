// The export job: from the host's job record to a finished file. Compile picks
// the stream definitions, ExportJob prepares what the job takes (its own
// codec instance, the compression, the conversion stream, the writer), and
// ExportRun pulls frames and audio from the host until it says the end.
#include "job/Compile.h"

#include "avi/AVIOutputFile.h"
#include "common/Arithmetic.h"
#include "common/FormatFields.h"
#include "common/FourccText.h"
#include "errors/DebugOutput.h"
#include "errors/MyError.h"
#include "job/AudioPacing.h"
#include "job/FirstPass.h"
#include "job/FramePrep.h"
#include "job/HostCalls.h"
#include "job/StreamChecks.h"
#include "job/StreamSetup.h"
#include "video/CodecInstance.h"

#include <vfw.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace {

constexpr int32_t kResultOk = 0;
constexpr int32_t kResultStopped = 2;
constexpr int32_t kResultRefused = 3;
constexpr int32_t kResultFailed = 4;

constexpr int32_t kPassComplete = 5;
constexpr uint16_t kMpegLayer3Tag = 0x55;
// The writer's _init accepts and ignores this; the job always passes it.
constexpr int kReservedArgument = 100000;
// Calls in a row that give no frame after which the drain of a codec that
// holds frames gives up on them. A codec lets go of a held frame within its
// delay (its lookahead, B-frames and threads: tens of frames, a few hundred
// at its most extreme settings), so a codec that has given nothing for this
// many calls keeps what it holds.
constexpr int kDrainPatience = 1024;

// Within a handler: the text of the exception being handled, whatever it is,
// goes to the debugger output.
void sayWhyTheJobFailed() {
    try {
        throw;
    } catch (const MyError& e) {
        debugOut(e.messageOrEmpty());
    } catch (const std::bad_alloc&) {
        debugOut("Out of memory");
    } catch (const std::exception& e) {
        debugOutf("DoCompile: the export failed: %s\n", e.what());
    } catch (...) {
        debugOut("DoCompile: the export failed on an unknown exception\n");
    }
}

int32_t addressOf(const host::StreamDef* d) {
    return d ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(d->address)) : 0;
}

// An uncompressed frame as stored: 24-bit rows padded to whole words,
// planar and packed YUV frames whole, as the host gives them (odd sizes
// keep their last chroma row and pixel pair). videoWritable keeps them
// below the RIFF chunk limit.
uint32_t storedFrameBytes(const host::StreamDef& v, const FrameLayout& layout) {
    return static_cast<uint32_t>(frameImageBytes(layout.compression, static_cast<uint32_t>(layout.bitCount),
                                                 static_cast<uint32_t>(v.width), static_cast<uint32_t>(v.height)));
}

// What a job holds from its preparation on, released when the job ends by
// any way, an exception included, in the order of the job's clean-up: the
// frame buffer, the stream formats, the conversion stream, the compression,
// the codec instance, then the writer (which cuts and closes a file that
// was not finalised).
class JobResources {
public:
    explicit JobResources(JobTools tools) : compressor(tools.compressor), conversion(tools.conversion) {}
    ~JobResources() {
        frameBuffer.reset();
        formats = StreamFormats();
        if (streamOpen) conversion.CloseStream();
        // finish does nothing for a compression already ended.
        if (compressing) compressor.finish();
        codec.reset();
    }
    JobResources(const JobResources&) = delete;
    JobResources& operator=(const JobResources&) = delete;

    // The compression, which the job's end finishes from here on.
    VideoSequenceCompressor& compressorInUse() {
        compressing = true;
        return compressor;
    }
    void streamOpened() { streamOpen = true; }
    AVIOutputFile& createWriter() {
        writer.reset(new AVIOutputFile());
        return *writer;
    }

    VideoSequenceCompressor& compressor;
    AudioConversion& conversion;
    // Declared before codec: members go in reverse, the writer last. The
    // job's own instance of the chosen codec.
    std::unique_ptr<AVIOutputFile> writer;
    std::unique_ptr<CodecInstance> codec;
    StreamFormats formats;
    // The job's own frame buffer (LAYOUT_RGB), with room for the host's
    // 32-bit pixels.
    std::unique_ptr<uint8_t[]> frameBuffer;
    // The job's copy of the host's last YUV frame, for a codec that holds
    // frames: the host's frame is gone with the next call into the host.
    // Made only once the codec holds a frame.
    std::unique_ptr<uint8_t[]> lastFrame;

private:
    bool compressing = false, streamOpen = false;
};

// One export from the writer's _init to its finalize: the loop over the
// host's frames and audio and what has to happen to the audio at the end.
class ExportRun {
public:
    ExportRun(JobResources& res, const host::HostJob& job, const host::StreamDef& video, const FrameLayout& layout,
              const host::StreamDef* audio, bool useCodec, bool convertAudio)
        : res(res), writer(*res.writer), video(video), audio(audio), useCodec(useCodec), convertAudio(convertAudio),
          rgb(video.layout == LAYOUT_RGB), calls(job), rawFrameBytes(storedFrameBytes(video, layout)),
          sampleFrameBytes(audio ? static_cast<uint32_t>(audio->bitsPerSample / 8) * audio->channels : 0) {}

    void exportAll(const char* path);
    void finishAudio();
    void correctMpegRate();
    void finalizeFile();

    bool ok = true;

private:
    void loop();
    bool transferFrame();
    void keepForDrain(const uint8_t* pixels);
    void writeFrame(const void* data, uint32_t size, bool keyFrame);
    void drainHeldFrames();
    bool transferAudio(int64_t target);
    void readAudioToTheEnd(int64_t end);
    uint32_t convertAndWrite(const uint8_t* pcm, uint32_t bytes);
    uint32_t writeAudio(const void* data, uint32_t size);
    uint32_t writeConverted(const void* data, unsigned size);
    void checkConversion() const;
    void write(AVIOutputStream& stream, uint32_t flags, const void* data, uint32_t size, int samples);
    void caught(const char* text);
    // Within a handler: the exception being handled ends the export.
    void caught();

    JobResources& res;
    AVIOutputFile& writer;
    const host::StreamDef& video;
    const host::StreamDef* audio;
    const bool useCodec, convertAudio;
    const bool rgb;
    HostCalls calls;
    const uint32_t rawFrameBytes;
    const uint32_t sampleFrameBytes;

    int64_t iteration = 0;  // loop passes completed
    uint32_t framesGiven = 0;  // video frames the host gave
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

void ExportRun::caught() {
    sayWhyTheJobFailed();
    ok = false;
}

void ExportRun::write(AVIOutputStream& stream, uint32_t flags, const void* data, uint32_t size, int samples) {
    writerFailed = true;
    stream.write(flags, data, size, samples);
    writerFailed = false;
}

void ExportRun::exportAll(const char* path) {
    try {
        if (!writer._init(path, video.width, video.height, 1, audio ? 1 : 0, kReservedArgument, 1)) {
            debugOut("DoCompile: the writer could not set up the file's streams and indexes\n");
            ok = false;
            return;
        }
        initialized = true;
        loop();
    } catch (...) {
        caught();
    }
}

void ExportRun::loop() {
    for (;;) {
        if (!transferFrame()) break;
        if (audio && !transferAudio(audioTarget(iteration, audio->samplesPerSec, video.rate, video.scale))) {
            drainHeldFrames();
            return;
        }
        calls.reportProgress(writer.filePosition());
        ++iteration;
    }
    drainHeldFrames();
    // Each pass asks for the audio up to the start of the frame it wrote, in
    // steps of the scale; the audio up to the exact end of the last frame
    // comes here.
    if (audio) readAudioToTheEnd(audioEnd(iteration, audio->samplesPerSec, video.rate, video.scale));
}

// A host may give fewer sample frames than asked for, so the audio of the
// last frame is asked for until it has all come, or the host gives nothing
// more or ends.
void ExportRun::readAudioToTheEnd(int64_t end) {
    while (static_cast<int64_t>(framesIn) < end) {
        const uint64_t before = framesIn;
        if (!transferAudio(end) || framesIn == before) return;
    }
}

bool ExportRun::transferFrame() {
    const uint8_t* pixels = nullptr;
    if (calls.readFrame(video.id, &pixels) != 0) return false;
    if (rgb) {
        ConvertFrameRgb32To24(pixels, res.frameBuffer.get(), static_cast<uint32_t>(video.width),
                              static_cast<uint32_t>(video.height));
        pixels = res.frameBuffer.get();
    }
    const void* data = pixels;
    uint32_t size = rawFrameBytes;
    bool keyFrame = true;
    ++framesGiven;
    if (useCodec) {
        data = res.compressor.compressFrame(pixels, &keyFrame, &size);
        keepForDrain(pixels);
        // Kept back by the codec: its chunk is written when it comes out.
        if (!data) return true;
    }
    writeFrame(data, size, keyFrame);
    return true;
}

// The last frame stays readable for the drain. RGB frames are converted
// into the job's own buffer already; codecs that hold nothing cost nothing.
void ExportRun::keepForDrain(const uint8_t* pixels) {
    if (rgb || res.compressor.framesHeld() == 0) return;
    if (!res.lastFrame) res.lastFrame.reset(new uint8_t[rawFrameBytes]);
    std::memcpy(res.lastFrame.get(), pixels, rawFrameBytes);
}

void ExportRun::writeFrame(const void* data, uint32_t size, bool keyFrame) {
    // An empty chunk (a dropped frame) holds nothing a reader could start
    // decoding at, whatever the codec said of it.
    const bool key = keyFrame && size != 0;
    write(*writer.videoStream, key ? AVIOutputStream::kKeyFrameFlag : 0, data, size, 1);
    calls.reportFrame(video.id, key, size);
}

// A codec that holds frames gives them out only when called again once the
// host's frames have ended: with the last frame as its input (a codec that
// lets go on further input takes these copies as new pictures, which it
// then holds in their place) and past the announced frame count (where it
// encodes no picture). The drain ends when every frame the host gave is
// out, or when the codec has given nothing for kDrainPatience calls in a
// row; then the file ends without the frames it kept, and the job says so.
void ExportRun::drainHeldFrames() {
    if (!useCodec || res.compressor.framesHeld() == 0) return;
    VideoSequenceCompressor& vc = res.compressor;
    const void* last = rgb ? res.frameBuffer.get() : res.lastFrame.get();
    int idle = 0;
    while (vc.framesHeld() > 0 && idle < kDrainPatience) {
        bool keyFrame = false;
        uint32_t size = 0;
        const void* data = vc.drainFrame(last, &keyFrame, &size);
        if (!data) {
            ++idle;
            continue;
        }
        idle = 0;
        writeFrame(data, size, keyFrame);
    }
    if (vc.framesHeld() == 0) return;
    debugOutf("DoCompile: the codec kept back %d of the %u frames it was given (nothing came out of %d further "
              "calls); the file ends without them\n",
              static_cast<int>(vc.framesHeld()), static_cast<unsigned>(framesGiven), kDrainPatience);
    ok = false;
}

bool ExportRun::transferAudio(int64_t target) {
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
    write(*writer.audioStream, 0, data, size, 0);
    return size;
}

uint32_t ExportRun::writeConverted(const void* data, unsigned size) {
    bytesOut += size;
    return writeAudio(data, size);
}

// A failed conversion gives no output and no further piece; the check after
// the last call ends the job.
void ExportRun::checkConversion() const {
    if (res.conversion.conversionFailed()) throw MyError("Audio conversion failed");
}

// A block that did not fit into the conversion stream's buffer is converted
// in pieces; every piece becomes its own chunk.
uint32_t ExportRun::convertAndWrite(const uint8_t* pcm, uint32_t bytes) {
    AudioConversion& ac = res.conversion;
    const void* out = nullptr;
    unsigned outSize = 0;
    ac.ConvertBlock(pcm, static_cast<int>(bytes), &out, &outSize);
    uint32_t written = writeConverted(out, outSize);
    while (ac.ConvertMore(&out, &outSize)) written += writeConverted(out, outSize);
    checkConversion();
    return written;
}

// Audio still pending in the conversion stream is converted with the end
// flag and written as the last chunks, then whatever the encoder hands out
// when its header is unprepared, also after a failure that left the file
// writable. The host hears of all of it in one report.
void ExportRun::finishAudio() {
    if (!convertAudio || !initialized || writerFailed || res.conversion.conversionFailed()) return;
    try {
        AudioConversion& ac = res.conversion;
        const void* out = nullptr;
        unsigned outSize = 0;
        uint32_t flushed = 0;
        while (ac.Flush(&out, &outSize)) flushed += writeConverted(out, outSize);
        checkConversion();
        if (ac.Drain(&out, &outSize)) flushed += writeConverted(out, outSize);
        if (flushed != 0) calls.reportAudio(audio->id, flushed);
    } catch (...) {
        caught();
    }
}

// MPEG Layer-3 codecs announce a nominal byte rate; the headers get the rate
// measured over the whole job. Without any audio received there is nothing
// to measure, and the codec's value stays.
void ExportRun::correctMpegRate() {
    if (!audio || !convertAudio || framesIn == 0) return;
    AVIAudioOutputStream* s = writer.audioStream.get();
    if (!s || !s->format() || s->formatSize() < static_cast<int32_t>(wfx::kBytes) ||
        le::u16(s->format(), wfx::kFormatTag) != kMpegLayer3Tag)
        return;
    const uint32_t rate = static_cast<uint32_t>(
        mulDivRound(static_cast<int64_t>(bytesOut), audio->samplesPerSec, static_cast<int64_t>(framesIn)));
    s->setAverageBytesPerSec(rate);
}

void ExportRun::finalizeFile() {
    try {
        // 0 means the headers could not be completed: the file is not whole.
        if (!writer.finalize()) caught("DoCompile: the writer could not complete the stream headers\n");
    } catch (...) {
        caught();
    }
}

// One job's preparation, from the definitions the host gave to the writer
// ready for its _init; any early return happens before the file exists.
class ExportJob {
public:
    ExportJob(const host::HostJob& job, const JobChoice& choice, JobTools tools)
        : job(job), choice(choice), res(tools) {}
    int32_t run(const host::StreamDef* video, const host::StreamDef* audio);

private:
    int32_t prepareVideo(const host::StreamDef& video, const FrameLayout& layout);
    bool prepareAudio(const host::StreamDef& audio);
    void createFile(const host::StreamDef& video, const FrameLayout& layout, const host::StreamDef* audio);

    const host::HostJob& job;
    const JobChoice& choice;
    JobResources res;
};

int32_t ExportJob::run(const host::StreamDef* video, const host::StreamDef* audio) {
    debugOutf("DoCompile: vd=%d ad=%d", addressOf(video), addressOf(audio));
    // The file always has a video stream: an audio-only job has nothing to
    // hang its audio on.
    if (!video) {
        debugOut("DoCompile: no video stream definition; the file needs one to carry the audio\n");
        return kResultRefused;
    }
    const FrameLayout* layout = findFrameLayout(video->layout);
    if (!layout) {
        debugOutf("DoCompile: video layout %d is not 1 (RGB), 2 (YV12) or 4 (YUY2)\n", video->layout);
        return kResultRefused;
    }
    if (!videoWritable(*video) || (audio && !audioWritable(*audio))) return kResultRefused;

    const int32_t prepared = prepareVideo(*video, *layout);
    if (prepared != kResultOk) return prepared;
    const bool convertAudio = audio && !choice.audioFormat.empty();
    if (convertAudio && !prepareAudio(*audio)) return kResultFailed;
    if (!PrepareFormats(res.formats, video, audio, *layout, choice.useCodec ? &res.compressor : nullptr,
                        choice.audioFormat)) {
        debugOut("DoCompile: the codec gave no output format to store\n");
        return kResultFailed;
    }
    createFile(*video, *layout, audio);

    // The host's path, bounded by its field in the job record.
    char path[host::job::kPathSize + 1];
    const size_t pathLength = strnlen(job.path, host::job::kPathSize);
    std::memcpy(path, job.path, pathLength);
    path[pathLength] = '\0';

    ExportRun exporting(res, job, *video, *layout, audio, choice.useCodec, convertAudio);
    exporting.exportAll(path);
    exporting.finishAudio();
    exporting.correctMpegRate();
    exporting.finalizeFile();
    return exporting.ok ? kResultOk : kResultFailed;
}

// The codec's own instance, the analysis pass of a two-pass job and the
// compression of the export pass.
int32_t ExportJob::prepareVideo(const host::StreamDef& video, const FrameLayout& layout) {
    // Without a codec there is nothing to analyse: a two-pass job is a
    // single pass of uncompressed frames.
    if (!choice.useCodec) return kResultOk;
    const VideoCodecEntry& codec = choice.codec;
    res.codec.reset(new CodecInstance(codec.installedHandler));
    if (!res.codec->get()) {
        debugOutf("DoCompile: codec %s could not be opened\n", fourccText(codec.fccHandler).c_str());
        return kResultFailed;
    }
    VideoSequenceCompressor& compressor = res.compressorInUse();
    const bool twoPass = job.twoPass != 0;
    // The second pass is announced as long as the analysis pass found the
    // job, which a codec that plans its rate from the first pass's
    // statistics requires, and which lets it give out the frames it holds
    // on the calls past that count.
    int32_t frameCount = VideoSequenceCompressor::kUnknownFrameCount;
    if (twoPass) {
        uint32_t analysed = 0;
        const int32_t pass = FirstPass(job, video, layout, codec, res.codec->get(), compressor, &analysed);
        if (pass == kResultStopped) return kResultStopped;
        if (pass != kPassComplete) return kResultFailed;
        frameCount = clampToInt32(static_cast<int64_t>(analysed));
    }
    const CodecPass pass = twoPass ? CodecPass::SecondPass : CodecPass::SinglePass;
    if (!compressor.prepare(codec.fccHandler, res.codec->get(), video.width, video.height, video.rate, video.scale,
                            layout.compression, layout.bitCount, codec.state(pass), codec.stateSize, pass,
                            frameCount))
        return kResultFailed;
    return kResultOk;
}

bool ExportJob::prepareAudio(const host::StreamDef& audio) {
    if (choice.audioFormat.size() < wfx::kBytes) {
        debugOutf("DoCompile: the chosen audio format has %u bytes, fewer than a WAVEFORMATEX\n",
                  static_cast<unsigned>(choice.audioFormat.size()));
        return false;
    }
    if (!res.conversion.OpenStream(choice.audioDriver, audio.samplesPerSec, audio.channels, audio.bitsPerSample,
                                   reinterpret_cast<const WAVEFORMATEX*>(choice.audioFormat.data())))
        return false;
    res.streamOpened();
    return true;
}

void ExportJob::createFile(const host::StreamDef& video, const FrameLayout& layout, const host::StreamDef* audio) {
    SetupStreamHeaders(res.createWriter(), res.formats, &video, audio, choice.useCodec);
    // Room for the host's 32-bit pixels; the 24-bit rows, padding included,
    // fit, and the pad bytes stay 0 from here on.
    if (layout.layout == static_cast<int32_t>(LAYOUT_RGB))
        res.frameBuffer.reset(new uint8_t[static_cast<size_t>(video.width) * video.height * 4]());
}

} // namespace

int32_t CompileJob(const void* hostJob, const JobChoice& choice, JobTools tools) {
    if (!hostJob) {
        debugOut("compile: no job record\n");
        return kResultRefused;
    }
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
    if (!vd && !ad) {
        debugOut("compile: no stream definition of type 0 (video) or 1 (audio)\n");
        return kResultRefused;
    }
    // The job's resources are released on the way out; what is caught here
    // has already ended the job.
    try {
        return ExportJob(job, choice, tools).run(vd, ad);
    } catch (...) {
        sayWhyTheJobFailed();
    }
    return kResultFailed;
}
