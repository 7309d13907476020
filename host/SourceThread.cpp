#include "host/SourceThread.h"

#include "host/Console.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// How far the reading runs ahead: frames up to kQueueBytes (a frame larger
// than kLargestQueuedFrame is read when it is asked for, as the process has
// room for few of them), audio up to kAudioSeconds.
constexpr uint64_t kQueueBytes = 64u << 20, kLargestQueuedFrame = kQueueBytes;
constexpr size_t kMostFrames = 16;
constexpr uint32_t kAudioSeconds = 4, kAudioChunksPerSecond = 10;
constexpr uint32_t kMostAudioBytes = 16u << 20;
// A thread that does not end this soon after it was asked to is blocked in
// a read that nothing will answer (a writer that went quiet).
constexpr DWORD kEndWaitMs = 500;
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

enum class Phase { Opening, Open, Failed };

void warnSilent(const std::string& name) {
    warn(name + " has given nothing for " + std::to_string(kSilentSeconds) + " s; avihost waits for it");
}

} // namespace

// What the reading thread and the export share, under the lock.
struct QueueBase {
    std::mutex lock;
    std::condition_variable changed;
    std::string name;
    Phase phase = Phase::Opening;
    std::string error;
    bool stop = false;
    bool rewindAsked = false, rewound = false;
    bool ended = false;  // the source gave its last
    std::string damage, truncation;

    // Waits until ready() holds, naming a source that keeps the export
    // waiting. A Ctrl-C stops the video at the next frame, once the source
    // has given it, as a read of the source itself would.
    template <class Ready>
    void await(std::unique_lock<std::mutex>& held, Ready ready) {
        const auto silentFrom = std::chrono::steady_clock::now() + std::chrono::seconds(kSilentSeconds);
        bool named = false;
        while (!ready()) {
            changed.wait_for(held, kWaitSlice);
            if (!named && !ready() && std::chrono::steady_clock::now() >= silentFrom) {
                named = true;
                held.unlock();
                warnSilent(name);
                held.lock();
            }
        }
    }

    // The producer's side of a rewind asked for: the queue is already
    // empty; the source goes back to its start.
    template <class Source>
    void rewindSource(std::unique_lock<std::mutex>& held, Source& source) {
        held.unlock();
        const bool ok = source.rewind();
        held.lock();
        rewindAsked = false;
        rewound = ok;
        ended = false;
        damage.clear();
        changed.notify_all();
    }

    // The thread's side of a source that did not open: the export hears
    // why. Called with the lock held; false, for the caller to return.
    bool openFailed(const std::string& why) {
        error = why;
        phase = Phase::Failed;
        changed.notify_all();
        return false;
    }

    // The export's side: asks the thread to rewind, and waits for it.
    template <class Clear>
    bool askRewind(Clear clear) {
        std::unique_lock<std::mutex> held(lock);
        clear();
        rewindAsked = true;
        changed.notify_all();
        changed.wait(held, [this] { return !rewindAsked || stop; });
        return rewound;
    }
};

struct VideoQueue : QueueBase {
    ThreadedVideo::Open open;
    std::unique_ptr<VideoSource> source;
    // Frames read ahead, in slots from head on; the export holds the one at
    // head while taken is set.
    std::vector<std::vector<uint8_t>> slots;
    size_t head = 0, filled = 0;
    bool taken = false;
    bool direct = false;  // frames too large to queue: read when asked for

    // Opens the source; false when it cannot be.
    bool openSource(bool readAhead) {
        std::string why;
        std::unique_ptr<VideoSource> s = open(why);
        std::lock_guard<std::mutex> held(lock);
        if (!s) return openFailed(why);
        source = std::move(s);
        const uint64_t frameBytes = hostFrameBytes(source->layout, source->width, source->height);
        direct = !readAhead || frameBytes > kLargestQueuedFrame;
        if (!direct) {
            const uint64_t fit = std::max<uint64_t>(1, kQueueBytes / frameBytes);
            const size_t count = static_cast<size_t>(std::min<uint64_t>(kMostFrames, fit));
            slots.assign(count, std::vector<uint8_t>(static_cast<size_t>(frameBytes)));
        }
        phase = Phase::Open;
        changed.notify_all();
        return true;
    }

    void run() {
        if (!openSource(true) || direct) return;
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [this] { return stop || rewindAsked || (!ended && filled < slots.size()); });
            if (stop) return;
            if (rewindAsked) {
                rewindSource(held, *source);
                continue;
            }
            std::vector<uint8_t>& slot = slots[(head + filled) % slots.size()];
            held.unlock();
            const uint8_t* frame = source->next();
            if (frame) std::memcpy(slot.data(), frame, slot.size());
            held.lock();
            if (rewindAsked) continue;  // what was read is before the start
            if (frame) {
                ++filled;
            } else {
                ended = true;
                damage = source->damage;
                truncation = source->truncation;
            }
            changed.notify_all();
        }
    }
};

struct AudioQueue : QueueBase {
    ThreadedAudio::Open open;
    std::unique_ptr<AudioSource> source;
    // A ring of sample frames: held bytes from head on.
    std::vector<uint8_t> ring;
    size_t head = 0, held = 0, block = 1, chunk = 1;

    bool openSource() {
        std::string why;
        std::unique_ptr<AudioSource> s = open(why);
        std::lock_guard<std::mutex> guard(lock);
        if (!s) return openFailed(why);
        source = std::move(s);
        block = source->blockAlign();
        const uint64_t perSecond = static_cast<uint64_t>(source->rate) * block;
        const uint64_t bytes = std::min<uint64_t>(perSecond * kAudioSeconds, kMostAudioBytes);
        ring.assign(static_cast<size_t>(std::max<uint64_t>(bytes / block, 1) * block), 0);
        chunk = std::max<size_t>(1, static_cast<size_t>(source->rate / kAudioChunksPerSecond)) * block;
        phase = Phase::Open;
        changed.notify_all();
        return true;
    }

    void run() {
        if (!openSource()) return;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return stop || rewindAsked || (!ended && ring.size() - held >= block); });
            if (stop) return;
            if (rewindAsked) {
                rewindSource(guard, *source);
                continue;
            }
            // The free part that follows the held bytes without wrapping.
            const size_t tail = (head + held) % ring.size();
            const size_t room = std::min({ring.size() - held, ring.size() - tail, chunk});
            guard.unlock();
            const uint32_t got = source->read(ring.data() + tail, static_cast<uint32_t>(room / block));
            guard.lock();
            if (rewindAsked) continue;
            if (got) {
                held += static_cast<size_t>(got) * block;
            } else {
                ended = true;
                damage = source->damage;
                truncation = source->truncation;
            }
            changed.notify_all();
        }
    }
};

namespace {

template <class Queue>
unsigned long __stdcall runQueue(void* queue) {
    static_cast<Queue*>(queue)->run();
    return 0;
}

template <class Queue>
void* startThread(Queue* queue) {
    return CreateThread(nullptr, 0, runQueue<Queue>, queue, 0, nullptr);
}

// Asks the thread to end and waits a while: one blocked in a read that
// nothing answers keeps its queue, which is then left to it.
template <class Queue>
void endThread(void* thread, std::unique_ptr<Queue>& queue) {
    {
        std::lock_guard<std::mutex> held(queue->lock);
        queue->stop = true;
        queue->changed.notify_all();
    }
    if (!thread) return;
    if (WaitForSingleObject(thread, kEndWaitMs) != WAIT_OBJECT_0) queue.release();
    CloseHandle(thread);
}

template <class Queue>
int openedState(Queue& q, std::string& error) {
    std::lock_guard<std::mutex> held(q.lock);
    if (q.phase == Phase::Failed) error = q.error;
    return q.phase == Phase::Open ? 1 : q.phase == Phase::Failed ? -1 : 0;
}

} // namespace

ThreadedVideo::ThreadedVideo(const std::string& name, Open open) : queue(new VideoQueue()) {
    queue->name = name;
    queue->open = std::move(open);
    thread = startThread(queue.get());
    if (!thread) queue->openSource(false);  // no thread to be had: opened here, read when asked
}

ThreadedVideo::~ThreadedVideo() { endThread(thread, queue); }

int ThreadedVideo::opened(std::string& error) {
    const int state = openedState(*queue, error);
    if (state == 1 && layout == 0) {
        const VideoSource& s = *queue->source;
        width = s.width;
        height = s.height;
        layout = s.layout;
        rate = s.rate;
        scale = s.scale;
        frameCount = s.frameCount;
        fullRange = s.fullRange;
        truncation = s.truncation;
    }
    return state;
}

const VideoSource* ThreadedVideo::source() const { return queue->source.get(); }
const std::string& ThreadedVideo::name() const { return queue->name; }
const std::string& ThreadedAudio::name() const { return queue->name; }
bool ThreadedVideo::canRewind() const { return queue->source && queue->source->canRewind(); }
const InputFile* ThreadedVideo::input() const { return queue->source ? queue->source->input() : nullptr; }

const uint8_t* ThreadedVideo::readFrame() {
    VideoQueue& q = *queue;
    if (q.direct) {
        const uint8_t* frame = q.source->next();
        damage = q.source->damage;
        truncation = q.source->truncation;
        return frame;
    }
    std::unique_lock<std::mutex> held(q.lock);
    if (q.taken) {
        q.taken = false;
        q.head = (q.head + 1) % q.slots.size();
        --q.filled;
        q.changed.notify_all();
    }
    q.await(held, [&q] { return q.filled > 0 || q.ended; });
    if (q.filled == 0) {
        damage = q.damage;
        truncation = q.truncation;
        return nullptr;
    }
    q.taken = true;
    return q.slots[q.head].data();
}

bool ThreadedVideo::restart() {
    VideoQueue& q = *queue;
    damage.clear();
    if (q.direct) return q.source->rewind();
    return q.askRewind([&q] {
        q.head = q.filled = 0;
        q.taken = false;
    });
}

ThreadedAudio::ThreadedAudio(const std::string& name, Open open) : queue(new AudioQueue()) {
    queue->name = name;
    queue->open = std::move(open);
    thread = startThread(queue.get());
    if (!thread) queue->openSource();
}

ThreadedAudio::~ThreadedAudio() { endThread(thread, queue); }

int ThreadedAudio::opened(std::string& error) {
    const int state = openedState(*queue, error);
    if (state == 1 && rate == 0) {
        const AudioSource& s = *queue->source;
        rate = s.rate;
        channels = s.channels;
        bits = s.bits;
        truncation = s.truncation;
    }
    return state;
}

bool ThreadedAudio::canRewind() const { return queue->source && queue->source->canRewind(); }
const InputFile* ThreadedAudio::input() const { return queue->source ? queue->source->input() : nullptr; }

uint32_t ThreadedAudio::read(uint8_t* out, uint32_t count) {
    AudioQueue& q = *queue;
    if (!thread) return q.source->read(out, count);
    const size_t want = static_cast<size_t>(count) * q.block;
    size_t got = 0;
    std::unique_lock<std::mutex> held(q.lock);
    while (got < want) {
        q.await(held, [&q] { return q.held > 0 || q.ended; });
        if (q.held == 0) {
            damage = q.damage;
            truncation = q.truncation;
            break;
        }
        const size_t take = std::min({want - got, q.held, q.ring.size() - q.head});
        std::memcpy(out + got, q.ring.data() + q.head, take);
        got += take;
        q.head = (q.head + take) % q.ring.size();
        q.held -= take;
        q.changed.notify_all();
    }
    return static_cast<uint32_t>(got / q.block);
}

bool ThreadedAudio::rewind() {
    AudioQueue& q = *queue;
    damage.clear();
    if (!thread) return q.source->rewind();
    return q.askRewind([&q] { q.head = q.held = 0; });
}

bool awaitOpened(ThreadedVideo* video, ThreadedAudio* audio, std::string& error) {
    const DWORD start = GetTickCount();
    bool named = false;
    for (;;) {
        std::string videoError, audioError;
        const int v = video ? video->opened(videoError) : 1;
        const int a = audio ? audio->opened(audioError) : 1;
        if (v < 0 || a < 0) {
            error = v < 0 ? videoError : audioError;
            return false;
        }
        if (v > 0 && a > 0) return true;
        if (!named && GetTickCount() - start >= static_cast<DWORD>(kSilentSeconds) * 1000) {
            named = true;
            for (const std::string* name : {v == 0 ? &video->name() : nullptr, a == 0 ? &audio->name() : nullptr})
                if (name) warnSilent(*name);
        }
        Sleep(20);
    }
}
