// Sources read on threads of their own: what the export takes from the
// queue is, byte for byte and in order, what the source gives, past the
// queue's wrap-around and again after a rewind; damage met by the reading
// thread reaches the export with the frames before it; and the frames come
// without an allocation each.
#include "host/SourceThread.h"
#include "host/source_wav.h"
#include "host/source_y4m.h"

#include "common/TempPath.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Every operator new of the program, from any thread.
std::atomic<size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t bytes) {
    ++g_allocations;
    if (void* p = HeapAlloc(GetProcessHeap(), 0, bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int32_t kW = 33, kH = 17;
constexpr size_t kLuma = 33 * 17, kChroma = 17 * 9, kFrameBytes = kLuma + 2 * kChroma;

uint8_t sample(size_t i, int frame) { return static_cast<uint8_t>(i * 7 + frame); }

// A 4:2:0 Y4M file of frames (more than the queue holds), frame damaged
// giving a damaged FRAME marker.
void writeY4m(const std::string& path, int frames, int damaged = -1) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 C420mpeg2\n", kW, kH);
    std::vector<uint8_t> planes(kFrameBytes);
    for (int n = 0; n < frames; ++n) {
        for (size_t i = 0; i < kFrameBytes; ++i) planes[i] = sample(i, n);
        std::fputs(n == damaged ? "FRAMX\n" : "FRAME\n", f);
        std::fwrite(planes.data(), 1, planes.size(), f);
    }
    std::fclose(f);
}

// YV12 as the host delivers the file's frame n: Y, then V, then U.
bool isFrame(const uint8_t* got, int n) {
    for (size_t i = 0; i < kLuma; ++i)
        if (got[i] != sample(i, n)) return false;
    for (size_t i = 0; i < kChroma; ++i)
        if (got[kLuma + i] != sample(kLuma + kChroma + i, n) || got[kLuma + kChroma + i] != sample(kLuma + i, n))
            return false;
    return true;
}

std::unique_ptr<ThreadedVideo> threadedY4m(const std::string& path) {
    std::unique_ptr<ThreadedVideo> v(new ThreadedVideo(path, [path](std::string& e) -> std::unique_ptr<VideoSource> {
        return Y4mVideo::open(path, e);
    }));
    std::string error;
    EXPECT_TRUE(awaitOpened(v.get(), nullptr, error)) << error;
    return v;
}

TEST(ThreadedVideo, FramesComeInOrderPastTheQueueAndAgainAfterARewind) {
    TempPath file("host-thread-y4m");
    const int frames = 40;
    writeY4m(file.path(), frames);
    std::unique_ptr<ThreadedVideo> video = threadedY4m(file.path());
    ASSERT_EQ(video->width, kW);
    ASSERT_EQ(video->layout, 2);
    ASSERT_EQ(video->frameCount, frames);
    size_t allocations = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int n = 0; n < frames; ++n) {
            const size_t before = g_allocations;
            const uint8_t* got = video->next();
            if (n > 1) allocations += g_allocations - before;
            ASSERT_NE(got, nullptr) << "pass " << pass << ", frame " << n;
            ASSERT_TRUE(isFrame(got, n)) << "pass " << pass << ", frame " << n;
        }
        EXPECT_EQ(video->next(), nullptr);
        EXPECT_TRUE(video->damage.empty()) << video->damage;
        ASSERT_TRUE(video->rewind());
    }
    EXPECT_EQ(allocations, 0u);
}

TEST(ThreadedVideo, DamageMetAheadComesAfterTheFramesBeforeIt) {
    TempPath file("host-thread-damaged");
    writeY4m(file.path(), 30, 20);
    std::string error;
    std::unique_ptr<Y4mVideo> direct = Y4mVideo::open(file.path(), error);
    ASSERT_TRUE(direct) << error;
    for (int n = 0; n < 20; ++n) ASSERT_NE(direct->next(), nullptr);
    ASSERT_EQ(direct->next(), nullptr);
    ASSERT_FALSE(direct->damage.empty());

    std::unique_ptr<ThreadedVideo> video = threadedY4m(file.path());
    for (int n = 0; n < 20; ++n) {
        const uint8_t* got = video->next();
        ASSERT_TRUE(got && isFrame(got, n)) << "frame " << n;
        // The reading thread is past the damage by now, but the export
        // learns of it only where it is.
        EXPECT_TRUE(video->damage.empty()) << "frame " << n;
    }
    EXPECT_EQ(video->next(), nullptr);
    EXPECT_EQ(video->damage, direct->damage);
}

TEST(ThreadedVideo, ASourceThatCannotBeOpenedSaysWhy) {
    ThreadedVideo video("missing", [](std::string& e) -> std::unique_ptr<VideoSource> {
        e = "cannot open missing: no such file";
        return nullptr;
    });
    std::string error;
    EXPECT_FALSE(awaitOpened(&video, nullptr, error));
    EXPECT_EQ(error, "cannot open missing: no such file");
}

TEST(ThreadedAudio, SamplesComeInOrderPastTheRingAndAgainAfterARewind) {
    // 10 s of 8 kHz mono through a ring of 4 s, in reads of odd sizes.
    const uint32_t rate = 8000, total = rate * 10;
    TempPath file("host-thread-wav");
    {
        std::vector<uint8_t> wav(44 + 2 * total);
        auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) wav[at + i] = uint8_t(v >> (8 * i)); };
        std::memcpy(wav.data(), "RIFF\0\0\0\0WAVEfmt ", 16);
        put32(4, static_cast<uint32_t>(wav.size() - 8));
        put32(16, 16);
        put32(20, 1 | (1u << 16));  // PCM, mono
        put32(24, rate);
        put32(28, rate * 2);
        put32(32, 2 | (16u << 16));  // 2 bytes a sample frame, 16 bits
        std::memcpy(wav.data() + 36, "data", 4);
        put32(40, 2 * total);
        for (uint32_t i = 0; i < total; ++i) {
            wav[44 + 2 * i] = uint8_t(i * 3);
            wav[45 + 2 * i] = uint8_t((i * 3) >> 8);
        }
        std::FILE* f = std::fopen(file.path().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(wav.data(), 1, wav.size(), f);
        std::fclose(f);
    }
    const std::string path = file.path();
    ThreadedAudio audio(path, [path](std::string& e) -> std::unique_ptr<AudioSource> { return WavAudio::open(path, e); });
    std::string error;
    ASSERT_TRUE(awaitOpened(nullptr, &audio, error)) << error;
    ASSERT_EQ(audio.rate, static_cast<int32_t>(rate));
    std::vector<uint8_t> out(2 * 777);
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t at = 0;
        for (;;) {
            const uint32_t got = audio.read(out.data(), 777);
            ASSERT_TRUE(got == 777 || got == total - at) << "at " << at << ": " << got;
            for (uint32_t i = 0; i < got; ++i)
                ASSERT_EQ(out[2 * i] | (out[2 * i + 1] << 8), static_cast<int>(((at + i) * 3) & 0xFFFF))
                    << "pass " << pass << ", sample frame " << at + i;
            at += got;
            if (got < 777) break;
        }
        EXPECT_EQ(at, total);
        EXPECT_EQ(audio.read(out.data(), 777), 0u);
        ASSERT_TRUE(audio.rewind());
    }
}

}  // namespace
