// The conversion stream of an export: the host's PCM gathers in a source
// buffer and goes to the ACM once enough has come, through one stream on a
// driver instance the stream opens, owns and closes itself.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstdint>
#include <memory>

class AudioConversion {
public:
    static constexpr uint32_t kBufferBytes = 524287;
    static constexpr uint32_t kConvertThreshold = 32768;

    AudioConversion();
    virtual ~AudioConversion();
    AudioConversion(const AudioConversion&) = delete;
    AudioConversion& operator=(const AudioConversion&) = delete;

    bool OpenStream(HACMDRIVERID driverId, int rate, int channels, int bits, const WAVEFORMATEX* destFormat);
    // Takes one block of PCM; true when a conversion ran, with output and
    // outputSize describing its bytes in destBuffer (valid until the next
    // conversion call or CloseStream). A block larger than the room left is
    // taken in pieces: after ConvertBlock, call ConvertMore until it returns
    // false, writing each output it gives.
    bool ConvertBlock(const void* data, int size, const void** output, unsigned* outputSize);
    bool ConvertMore(const void** output, unsigned* outputSize);
    // At the end of the job: converts what is still pending with the end flag.
    // Call until it returns false, writing each output it gives (an output
    // may be empty; false comes with none). A codec that converts whole
    // blocks only gets its last block completed with silence; paddedFrames()
    // tells how many sample frames of silence it took. Only audio of the host
    // that the codec never takes is a failure; silence it leaves is not.
    bool Flush(const void** output, unsigned* outputSize);
    // After Flush: unprepares the stream header. An encoder that holds back
    // its last bytes until then hands them out here; true with those bytes.
    bool Drain(const void** output, unsigned* outputSize);
    // Set when a conversion failed or could make no progress; the export must
    // then end as failed. The reason has gone to the debugger output.
    bool conversionFailed() const { return failed; }
    uint32_t paddedFrames() const;
    // Unprepares the header and closes the stream and its driver instance.
    bool CloseStream();
    // Forgets the stream and its driver instance without a call to the ACM:
    // at the process's end the driver's DLL may have been detached already.
    void abandonStream();

    bool isOpen() const { return stream != nullptr; }

private:
    friend class AudioConversionProbe;  // tests: the stream's state

    bool takeAndConvert(const uint8_t* data, int32_t size, const void** output, unsigned* outputSize);
    bool convertPending(DWORD flags, const void** output, unsigned* outputSize);
    bool padTail();
    // Silence is added only after the host's last bytes and taken only after
    // them, so what the codec has not taken of it is still pending.
    uint32_t hostBytesPending() const {
        return static_cast<uint32_t>(pendingBytes) - (paddingBytes - silenceTaken);
    }
    void unprepareHeader();
    void fail(const char* text, unsigned code = 0);
    bool refused();
    void startStream(const WAVEFORMATEX& source, const WAVEFORMATEX* destFormat);

    std::unique_ptr<uint8_t[]> sourceBuffer;
    std::unique_ptr<uint8_t[]> destBuffer;
    ACMSTREAMHEADER streamHeader = {};
    HACMSTREAM stream = nullptr;
    // The driver instance the stream was opened on; this stream's alone.
    HACMDRIVER driver = nullptr;
    int32_t pendingBytes = 0;

    // Rest of a block that did not fit into sourceBuffer (ConvertMore).
    const uint8_t* carryData = nullptr;
    int32_t carrySize = 0;
    bool failed = false;

    // The PCM of the open stream.
    int32_t pcmBlockAlign = 0;
    uint32_t pcmBytesPerSecond = 0;
    DWORD destBlockAlign = 1;
    uint8_t silence = 0;
    bool headerPrepared = false;
    // The end of the stream: silence added after the host's last bytes, and
    // how much of it the codec took.
    uint32_t paddingBytes = 0;
    uint32_t silenceTaken = 0;
    // Flush: the last conversion with the end flag took nothing.
    bool flushStalled = false;
};
