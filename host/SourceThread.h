// A source opened and read on a thread of its own, into a bounded queue
// that the export takes from: one program writing the video FIFO and the WAV
// FIFO of an export, in whatever order it fills them, never waits on a pipe
// that avihost does not read, as it would when one thread read both in the
// order the plug-in asks for them. The reading keeps at most a few frames
// (or seconds of audio) ahead, and a source that gives nothing for
// kSilentSeconds is named on standard error while avihost waits for it.
#pragma once

#include "host/source.h"

#include <functional>
#include <memory>
#include <string>

constexpr int kSilentSeconds = 10;

struct VideoQueue;
struct AudioQueue;

class ThreadedVideo : public VideoSource {
public:
    using Open = std::function<std::unique_ptr<VideoSource>(std::string& error)>;
    // Starts the thread, which opens the source with open (named name in
    // messages) and reads on.
    ThreadedVideo(const std::string& name, Open open);
    ~ThreadedVideo() override;
    ThreadedVideo(const ThreadedVideo&) = delete;
    ThreadedVideo& operator=(const ThreadedVideo&) = delete;

    // 1 once the source has opened (its fields are then this object's), -1
    // when it could not (error set), 0 before.
    int opened(std::string& error);
    // The source itself, once opened, for what only its kind knows.
    const VideoSource* source() const;
    const std::string& name() const;
    bool canRewind() const override;
    const InputFile* input() const override;

protected:
    const uint8_t* readFrame() override;
    bool restart() override;

private:
    std::unique_ptr<VideoQueue> queue;
    void* thread = nullptr;
};

class ThreadedAudio : public AudioSource {
public:
    using Open = std::function<std::unique_ptr<AudioSource>(std::string& error)>;
    ThreadedAudio(const std::string& name, Open open);
    ~ThreadedAudio() override;
    ThreadedAudio(const ThreadedAudio&) = delete;
    ThreadedAudio& operator=(const ThreadedAudio&) = delete;

    int opened(std::string& error);
    const std::string& name() const;
    uint32_t read(uint8_t* out, uint32_t count) override;
    bool rewind() override;
    bool canRewind() const override;
    const InputFile* input() const override;

private:
    std::unique_ptr<AudioQueue> queue;
    void* thread = nullptr;
};

// Waits until each source given (either may be null) has opened, or one
// could not (false with its error); names a source that keeps avihost
// waiting for kSilentSeconds.
bool awaitOpened(ThreadedVideo* video, ThreadedAudio* audio, std::string& error);
