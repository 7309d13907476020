// The state query's blob across the host's threads, in this process, with
// blob memory that faults once released: each blob ends just before a page
// the process may not touch, and its pages are decommitted (and never handed
// out again) when the plug-in releases it. A thread may read the blob it was
// handed until its own next state query or the unload, whatever the other
// threads ask for meanwhile.
#include "plugin/PluginApp.h"

#include "common/LittleEndian.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPage = 4096;

// The blobs the plug-in has released so far. The plug-in's own holder
// releases the last ones at the process's end, after this file's objects
// would have gone: these live on.
std::mutex& memoryLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::set<const uint8_t*>& releasedBlobs() {
    static std::set<const uint8_t*>* blobs = new std::set<const uint8_t*>;
    return *blobs;
}

uint8_t* guardedAllocate(size_t bytes) {
    const size_t pages = (bytes + kPage - 1) / kPage + 1;
    uint8_t* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * kPage, MEM_RESERVE | MEM_COMMIT,
                                                       PAGE_READWRITE));
    if (!base) return nullptr;
    DWORD old = 0;
    VirtualProtect(base + (pages - 1) * kPage, kPage, PAGE_NOACCESS, &old);
    return base + (pages - 1) * kPage - bytes;
}

void guardedRelease(uint8_t* bytes) {
    MEMORY_BASIC_INFORMATION region = {};
    VirtualQuery(bytes, &region, sizeof region);
    // Decommitted but still reserved: no later allocation lands there, so a
    // read of a released blob always faults.
    VirtualFree(region.AllocationBase, 0, MEM_DECOMMIT);
    const std::lock_guard<std::mutex> held(memoryLock());
    releasedBlobs().insert(bytes);
}

bool released(const uint8_t* blob) {
    const std::lock_guard<std::mutex> held(memoryLock());
    return releasedBlobs().count(blob) != 0;
}

struct Handed {
    const uint8_t* blob = nullptr;
    uint32_t size = 0;
};

Handed queryState() {
    uint8_t reply[8] = {};
    EXPECT_EQ(theApp().Query(host::QUERY_STATE, reply), 0);
    return Handed{static_cast<const uint8_t*>(le::ptr(reply, 0)), le::u32(reply, 4)};
}

// Reads every byte of the blob, as a host that copies it: a released blob
// faults here, which ends the test as a crash.
std::vector<uint8_t> readWhole(const Handed& h) { return std::vector<uint8_t>(h.blob, h.blob + h.size); }

bool wellFormed(const std::vector<uint8_t>& blob) {
    return blob.size() >= 24 && le::u32(blob.data(), 0) == SettingsBlobHolder::kTag &&
           le::u32(blob.data(), 4) == blob.size();
}

// A host thread that makes each call it is given when told, and waits
// (bounded) between them.
class HostThread {
public:
    HostThread() : go(CreateEventA(nullptr, FALSE, FALSE, nullptr)), done(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        thread = std::thread([this] {
            for (;;) {
                if (WaitForSingleObject(go, 20000) != WAIT_OBJECT_0) return;
                if (!work) return;
                work();
                SetEvent(done);
            }
        });
    }
    ~HostThread() {
        work = nullptr;
        SetEvent(go);
        thread.join();
        CloseHandle(go);
        CloseHandle(done);
    }
    // Runs the call on this thread and waits until it has returned.
    bool run(std::function<void()> call) {
        work = std::move(call);
        SetEvent(go);
        return WaitForSingleObject(done, 20000) == WAIT_OBJECT_0;
    }

private:
    HANDLE go, done;
    std::function<void()> work;
    std::thread thread;
};

class BlobThreads : public testing::Test {
protected:
    void SetUp() override {
        real = {settingsblob::allocate, settingsblob::release};
        settingsblob::allocate = guardedAllocate;
        settingsblob::release = guardedRelease;
    }
    void TearDown() override {
        settingsblob::allocate = real.first;
        settingsblob::release = real.second;
    }
    std::pair<settingsblob::Allocate, settingsblob::Release> real;
};

// Once, the holder kept one blob for the whole plug-in: the next query from
// any thread released the blob another thread was still reading.
TEST_F(BlobThreads, EachThreadReadsItsBlobWhileAnotherThreadQueries) {
    HostThread other;
    const Handed mine = queryState();
    ASSERT_NE(mine.blob, nullptr);
    Handed theirs;
    ASSERT_TRUE(other.run([&] { theirs = queryState(); }));
    ASSERT_NE(theirs.blob, nullptr);
    EXPECT_NE(theirs.blob, mine.blob);

    EXPECT_FALSE(released(mine.blob)) << "the other thread's query ended this thread's blob";
    EXPECT_TRUE(wellFormed(readWhole(mine)));
    ASSERT_TRUE(other.run([&] { EXPECT_TRUE(wellFormed(readWhole(theirs))); }));

    // A thread's next query ends its own blob, and only that one.
    const Handed next = queryState();
    EXPECT_TRUE(released(mine.blob)) << "the thread's blob before is released by its next query";
    EXPECT_FALSE(released(theirs.blob));
    EXPECT_TRUE(wellFormed(readWhole(next)));
    ASSERT_TRUE(other.run([&] { EXPECT_TRUE(wellFormed(readWhole(theirs))); }));
}

// A thread identifier may name a new thread once its thread has ended; the
// blob of the ended thread is not the new thread's to end.
TEST_F(BlobThreads, AThreadThatHasEndedKeepsItsBlobUntilTheUnload) {
    Handed first;
    std::thread([&] { first = queryState(); }).join();
    ASSERT_NE(first.blob, nullptr);
    for (int i = 0; i < 8; ++i) std::thread([] { queryState(); }).join();
    EXPECT_FALSE(released(first.blob));
    EXPECT_TRUE(wellFormed(readWhole(first)));
}

// The unload (the holder's end) releases the blob of every thread.
TEST_F(BlobThreads, TheUnloadReleasesTheBlobOfEveryThread) {
    CodecCatalogue codecs;
    std::vector<const uint8_t*> handed;
    {
        SettingsBlobHolder holder;
        auto build = [&] {
            const uint8_t* blob = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(holder.buildSettings(&blob, &size, 0, 0, {}, codecs));
            handed.push_back(blob);
        };
        build();
        std::thread(build).join();
        std::thread(build).join();
        ASSERT_EQ(handed.size(), 3u);
        for (const uint8_t* blob : handed) EXPECT_FALSE(released(blob));
    }
    for (const uint8_t* blob : handed) EXPECT_TRUE(released(blob));
}

} // namespace
