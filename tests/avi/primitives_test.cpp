// The writer's file primitives, driven through the file call seam: the
// header image, positioned and gathered writes, growth of the file ahead of
// the data with the volume's free space, and the FAT volume test.
#include "FakeDisk.h"
#include "WriterProbe.h"
#include "WriterSetup.h"

#include "avi/AVIOutputFile.h"
#include "avi/FileWriter.h"
#include "avi/HeaderImage.h"
#include "common/LittleEndian.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// 64-bit, so that products such as 16 * MiB and sums past 4 GiB are worked out as file offsets
// without overflowing an int.
constexpr int64_t MiB = 1024 * 1024;

// Copies the text into a string so the tests can search it with find and test its start with
// rfind(prefix, 0).
std::string messageOf(const MyError& e) { return e.messageOrEmpty(); }

// ------------------------------------------------------------- header image

TEST(HeaderImage, EndListOnFreshListStoresTheTypeOnly) {
    HeaderImage h;
    const int32_t list = h.beginList(le::fourcc("hdrl"));
    h.endList(list);
    // beginList returned the offset of the LIST id, so the size field is at list + 4 and the list
    // type at list + 8. The size counts what follows the size field, here just the type's 4 bytes.
    EXPECT_EQ(le::u32(h.bytes(), list + 4), 4u)
        << "a list with no content counts its 4-byte type only";
    EXPECT_EQ(le::u32(h.bytes(), list), le::fourcc("LIST"));
    EXPECT_EQ(le::u32(h.bytes(), list + 8), le::fourcc("hdrl"));
    EXPECT_EQ(h.position(), 12);
}

TEST(HeaderImage, EndListLeavesPositionAndSizeAlone) {
    HeaderImage h;
    const int32_t list = h.beginList(le::fourcc("strl"));
    // A null data pointer still takes up the 56 bytes, so the position is now 12 + 8 + 56 = 76.
    // endList must then store 76 - 8 = 68 at list + 4.
    h.writeHeaderChunk(le::fourcc("strh"), nullptr, 56);
    const int32_t pos = h.position();
    // Offset 8 holds the list type, well behind the current end. If size() followed the last write
    // it would drop to 12 here, which is what the size check below rules out.
    h.rewrite(8, "abcd", 4);  // as when a chunk is rewritten in place
    h.setPosition(pos);
    h.endList(list);
    EXPECT_EQ(h.position(), pos);
    EXPECT_EQ(h.size(), pos) << "the highest end written, not the last write's end";
    EXPECT_EQ(le::u32(h.bytes(), list + 4), uint32_t(4 + 8 + 56));
    EXPECT_EQ(std::memcmp(h.bytes() + 8, "abcd", 4), 0);
}

TEST(HeaderImage, OddChunkGetsZeroPadAndReturnsItsOffset) {
    HeaderImage h;
    h.writeHeader("RIFF", 4);
    const uint8_t stale[16] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                               0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // The stale bytes cover offsets 4 to 19. The chunk then puts its id at 4, its size at 8, data
    // at 12 to 14 and its pad at 15. Without the 0xEE fill, an unwritten pad could pass as zero
    // just because the image held zero there.
    h.writeHeader(stale, sizeof stale);  // stale bytes where the pad goes
    h.setPosition(4);
    const uint8_t data[3] = {1, 2, 3};
    const int32_t at = h.writeHeaderChunk(le::fourcc("strf"), data, 3);
    EXPECT_EQ(at, 4);
    EXPECT_EQ(le::u32(h.bytes(), 8), 3u) << "the size does not count the pad byte";
    EXPECT_EQ(h.bytes()[12 + 3], 0) << "the pad byte is zero";
    EXPECT_EQ(h.position(), 4 + 8 + 4) << "the pad byte keeps the next chunk even";
}

TEST(HeaderImage, DataPastTheImageRaisesInsteadOfBeingWritten) {
    HeaderImage h;
    h.setPosition(HeaderImage::kBytes - 8);
    EXPECT_NO_THROW(h.writeHeader("12345678", 8)) << "exactly up to the end fits";
    EXPECT_EQ(h.size(), HeaderImage::kBytes);

    // The first four of these eight bytes would still fit, so this checks that a write is refused
    // as a whole. The image must still hold "5678", the tail of the write before, and the position
    // must not move.
    h.setPosition(HeaderImage::kBytes - 4);
    try {
        h.writeHeader("abcdefgh", 8);
        FAIL() << "8 bytes 4 before the end must not be written";
    } catch (const MyError& e) {
        EXPECT_NE(messageOf(e).find("AVIOutput"), std::string::npos) << messageOf(e);
    }
    EXPECT_EQ(std::memcmp(h.bytes() + HeaderImage::kBytes - 4, "5678", 4), 0)
        << "the image keeps what it held";
    EXPECT_EQ(h.position(), HeaderImage::kBytes - 4);
}

TEST(HeaderImage, VideoFormatTooLargeForTheHeaderRegionFailsInit) {
    // Declared before the output file, so it is destroyed after it and any file calls the output
    // file makes while going away still meet the fake disk.
    FakeDisk disk;
    AVIOutputFile f;
    f.createStreams();
    std::vector<uint8_t> big(70000, 0x5A);
    // The 70000-byte format has to go into the header image, which cannot hold it. The disk
    // counters below show that _init finds this out before it creates the file, so no truncated or
    // empty file is left behind.
    f.videoStream->setFormat(big.data(), static_cast<int32_t>(big.size()));
    EXPECT_THROW(f._init("Z:\\big.avi", 64, 48, 1, 0, 100000, 1), MyError);
    EXPECT_FALSE(disk.opened) << "no file for a header region that does not fit";
    EXPECT_EQ(disk.writeCalls, 0);
    EXPECT_EQ(f.finalize(), 1) << "finalize after a failed _init does nothing";
}

// ----------------------------------------------------------------- file output

// A file writer with an open (fake) file and nothing written.
struct OpenFile {
    // The order of these two members matters: w is destroyed first, and its destructor still makes
    // file calls to cut and close the file, so the fake disk has to outlive it.
    FakeDisk disk;
    FileWriter w;
    // A constructor cannot use the fatal ASSERT macros, because they return from the function; a
    // failed create is therefore reported without stopping the test.
    explicit OpenFile(const char* path = "E:\\video\\out.avi") { EXPECT_TRUE(w.create(path)); }
};

// The end that counts is position + length + index reserve. When less than 8 MiB of known file
// lies beyond it, the end is rounded up to a multiple of 8 MiB and another 8 MiB is added. For
// example 8 MiB + 1 rounds up to 16 MiB and gives 24 MiB, while exactly 8 MiB stays and gives 16
// MiB.
TEST(FileOutput, GrowthTargets) {
    struct Case {
        int64_t position, reserve, knownEnd;
        uint32_t length;
        int64_t expectedTarget;  // 0: no size change
        const char* why;
    };
    const Case cases[] = {
        {2 * MiB - 16, 0, 0, 16, 16 * MiB, "end 2 MiB: next 8 MiB multiple plus a step"},
        {8 * MiB - 16, 0, 0, 16, 16 * MiB, "end exactly 8 MiB: 8 MiB plus a step"},
        {8 * MiB - 15, 0, 0, 16, 24 * MiB, "end 8 MiB + 1: 16 MiB plus a step"},
        {1 * MiB, 1 * MiB - 16, 0, 16, 16 * MiB, "the index estimate counts toward the end"},
        {8 * MiB - 16, 0, 16 * MiB, 16, 0, "8 MiB left ahead: no growth"},
        {8 * MiB - 15, 0, 16 * MiB, 16, 24 * MiB, "less than 8 MiB left ahead: grow"},
        {(int64_t(1) << 32) - 16, 0, 0, 16, (int64_t(1) << 32) + 8 * MiB,
         "the target carries into the high part"},
    };
    for (const Case& c : cases) {
        OpenFile o;
        // Gives the writer a file that already reaches past the data; 0 leaves it as a new file
        // with nothing known ahead.
        if (c.knownEnd) {
            ASSERT_TRUE(o.w.extendFileTo(c.knownEnd));
        }
        // Forgets the size change made by the setup above, so what is recorded from here on comes
        // from writeData alone.
        o.disk.setEndOfFileSizes.clear();
        // Seeking moves the write offset without writing data, which lets a case start near 4 GiB
        // at no cost.
        o.w.seekTo(c.position);
        o.w.setIndexReserve(c.reserve);
        uint8_t data[16] = {};
        o.w.writeData(data, c.length);
        if (c.expectedTarget == 0) {
            EXPECT_TRUE(o.disk.setEndOfFileSizes.empty()) << c.why;
        } else {
            ASSERT_EQ(o.disk.setEndOfFileSizes.size(), 1u) << c.why;
            EXPECT_EQ(int64_t(o.disk.setEndOfFileSizes[0]), c.expectedTarget) << c.why;
            EXPECT_EQ(o.w.knownEnd(), c.expectedTarget) << c.why;
        }
        EXPECT_EQ(o.w.position(), c.position + c.length) << c.why;
        // SetEndOfFile cuts or extends at the file pointer, so growing has to move the pointer to
        // the target first. If it were not moved back, the data would land at the target and not
        // at position().
        EXPECT_EQ(int64_t(o.disk.pointer), o.w.position())
            << "the file pointer is back where the data goes: " << c.why;
    }
}

TEST(FileOutput, NoSecondGrowthAfterAFailedOne) {
    OpenFile o;
    // The 64-byte write asks for 16 MiB, as in GrowthTargets, which a 4 MiB volume cannot give.
    o.disk.capacity = 4 * MiB;  // the first step (to 16 MiB) cannot be had
    uint8_t data[64] = {7};
    o.w.writeData(data, sizeof data);
    EXPECT_EQ(o.disk.setEndOfFileCalls, 0) << "the volume's free space refused the step first";
    EXPECT_TRUE(o.w.growthFailed());
    EXPECT_EQ(o.w.knownEnd(), 0) << "a refused size change leaves knownEnd";
    // Kept to show that the next two writes do not even ask for the free space: the failure is
    // remembered, so a full disk does not cost a query for each chunk.
    const int queries = o.disk.freeSpaceQueries;
    o.w.writeData(data, sizeof data);
    o.w.writeData(data, sizeof data);
    EXPECT_EQ(o.disk.freeSpaceQueries, queries) << "writing goes on without trying to grow again";
    EXPECT_EQ(o.w.position(), 3 * 64) << "the data is written all the same";
    EXPECT_EQ(o.disk.fileSize, 3u * 64);

    // A size change that succeeds later (the writer's exact space check)
    // lets the growth try again, but only once a step's worth of data has
    // been written since: not for every chunk.
    ASSERT_TRUE(o.w.extendFileTo(MiB));
    // This size change fits in the 4 MiB, yet the failure stays remembered, since just 2 * 64
    // bytes have been written after it and a growth step is 8 MiB.
    EXPECT_TRUE(o.w.growthFailed());
    std::vector<uint8_t> step(8 * MiB, 1);
    // The 9 MiB asked for below needs a larger volume than the 4 MiB that made the first growth
    // fail.
    o.disk.capacity = 64 * MiB;
    // writeRaw does not grow the file ahead of the data, so these 8 MiB count as data written
    // since the failure without a growth attempt of their own. The next successful extendFileTo
    // can then clear the flag.
    o.w.writeRaw(step.data(), uint32_t(step.size()));
    ASSERT_TRUE(o.w.extendFileTo(9 * MiB));
    EXPECT_FALSE(o.w.growthFailed());
}

TEST(FileOutput, ExtendFileToEqualKnownEndStillSetsTheSize) {
    OpenFile o;
    ASSERT_TRUE(o.w.extendFileTo(16 * MiB));
    o.disk.setEndOfFileSizes.clear();
    // One byte below knownEnd is already covered, so the result is true although no size change is
    // made; the file is not shortened.
    EXPECT_TRUE(o.w.extendFileTo(16 * MiB - 1));
    EXPECT_TRUE(o.disk.setEndOfFileSizes.empty()) << "only a smaller size returns without a call";
    // Puts the file pointer somewhere other than the end of the file, so that its return after the
    // size change can be told from its being left at 16 MiB.
    o.w.seekTo(1234);
    EXPECT_TRUE(o.w.extendFileTo(16 * MiB));
    ASSERT_EQ(o.disk.setEndOfFileSizes.size(), 1u) << "a size equal to knownEnd is set again";
    EXPECT_EQ(o.disk.setEndOfFileSizes[0], uint64_t(16 * MiB));
    EXPECT_EQ(o.w.position(), 1234);
    EXPECT_EQ(o.disk.pointer, 1234u) << "the file pointer returns to the remembered offset";
}

TEST(FileOutput, ExtendFileToFailureIsAResultNotAnError) {
    OpenFile o;
    o.disk.capacity = MiB;
    o.disk.freeSpaceQueryFails = true;  // the size change alone decides
    ASSERT_TRUE(o.w.extendFileTo(4096));
    // Starts as true so that the check below fails as well if extendFileTo throws before it gives
    // a result.
    bool ok = true;
    EXPECT_NO_THROW(ok = o.w.extendFileTo(2 * MiB));
    EXPECT_FALSE(ok);
    // Both requests reached the size change: with the free-space query failing, the writer does
    // not refuse by itself but lets the 1 MiB disk accept 4096 bytes and turn down 2 MiB.
    EXPECT_EQ(o.disk.setEndOfFileCalls, 2);
    EXPECT_EQ(o.w.knownEnd(), 4096) << "knownEnd stays as it was";
}

// Where growing a file allocates nothing, a size change is granted only
// when the volume's free space covers the part of the file not yet
// written; where it allocates, the same rule holds, and the size change
// itself must succeed too.
TEST(FileOutput, GrowthIsGrantedOnlyWhereTheVolumeHasRoom) {
    struct Case {
        bool allocates;
        uint64_t capacity;
        int64_t size;
        bool granted;
        const char* why;
    };
    // With 3 MiB written, growing to 16 MiB needs 13 MiB free. A capacity of 16 MiB leaves exactly
    // that and is enough; one byte less is refused. In the sparse cases the size change itself
    // would succeed, so the refusal has to come from the free-space check.
    const int64_t written = 3 * MiB;
    const Case cases[] = {
        {false, uint64_t(16 * MiB), 16 * MiB, true, "sparse: free space covers the rest"},
        {false, uint64_t(16 * MiB) - 1, 16 * MiB, false, "sparse: one byte short"},
        {false, uint64_t(written), 16 * MiB, false, "sparse: a full disk"},
        {true, uint64_t(16 * MiB), 16 * MiB, true, "allocating: exactly enough"},
        {true, uint64_t(16 * MiB) - 1, 16 * MiB, false, "allocating: one byte short"},
    };
    for (const Case& c : cases) {
        OpenFile o("\\\\server\\share\\dir\\out.avi");
        o.disk.allocates = c.allocates;
        o.disk.capacity = c.capacity;
        std::vector<uint8_t> data(size_t(written), 1);
        // Written with writeRaw so that knownEnd stays 0 and no growth ahead gets in before the
        // request under test.
        o.w.writeRaw(data.data(), uint32_t(data.size()));
        const int queries = o.disk.freeSpaceQueries;
        EXPECT_EQ(o.w.extendFileTo(c.size), c.granted) << c.why;
        EXPECT_EQ(o.disk.freeSpaceQueries, queries + 1) << "one query per size change: " << c.why;
        EXPECT_EQ(o.disk.freeSpaceDirectoryAsked, L"\\\\server\\share\\dir\\")
            << "the free space of the file's own directory (it may be a mounted volume)";
        EXPECT_EQ(o.w.knownEnd(), c.granted ? c.size : 0) << c.why;
        if (!c.granted) {
            // A refusal must leave no trace: the file still ends where the data ends.
            EXPECT_EQ(o.disk.fileSize, uint64_t(written)) << c.why;
        }
    }
}

// A size asked with room ahead: the file grows by as much of it as the
// volume has room for, and by exactly the size asked when the larger size
// change is refused or the volume cannot tell its free space.
TEST(FileOutput, GrowthAheadTakesWhatTheVolumeHasRoomFor) {
    struct Case {
        bool allocates;
        uint64_t capacity;
        bool queryFails;
        bool firstChangeFails;
        int64_t expectedEnd;  // -1: refused
        const char* why;
    };
    // The free space decides how far past 4 MiB the file goes. Capacity 9 MiB + 5 with 3 MiB
    // written leaves 6 MiB + 5 free, so the file can reach 3 + 6 MiB + 5 = 9 MiB + 5, less than
    // the 12 MiB wished for. At capacity 4 MiB - 1 even the size asked for does not fit, and
    // nothing changes.
    const int64_t written = 3 * MiB, size = 4 * MiB, ahead = 8 * MiB;
    const Case cases[] = {
        {true, uint64_t(64 * MiB), false, false, size + ahead, "room for all of it"},
        {true, uint64_t(9 * MiB + 5), false, false, 9 * MiB + 5, "up to the end of the disk"},
        {false, uint64_t(9 * MiB + 5), false, false, 9 * MiB + 5, "sparse: up to the free space"},
        {true, uint64_t(size), false, false, size, "no room ahead: the size asked"},
        {true, uint64_t(size - 1), false, false, -1, "no room for the size asked"},
        {true, uint64_t(64 * MiB), true, false, size, "a volume that cannot tell"},
        {true, uint64_t(64 * MiB), false, true, size, "the larger size change refused"},
    };
    for (const Case& c : cases) {
        OpenFile o;
        o.disk.allocates = c.allocates;
        o.disk.capacity = c.capacity;
        o.disk.freeSpaceQueryFails = c.queryFails;
        std::vector<uint8_t> data(size_t(written), 1);
        o.w.writeRaw(data.data(), uint32_t(data.size()));
        // The fake counts size changes from the start, so the count so far plus one picks the
        // next, larger change; 0 lets them all through. The writer must then try again with the
        // plain size and succeed at 4 MiB.
        o.disk.failSizeChangeNumber = c.firstChangeFails ? o.disk.setEndOfFileCalls + 1 : 0;
        const bool granted = o.w.extendFileTo(size, ahead);
        EXPECT_EQ(granted, c.expectedEnd >= 0) << c.why;
        EXPECT_EQ(o.w.knownEnd(), c.expectedEnd >= 0 ? c.expectedEnd : 0) << c.why;
        EXPECT_EQ(int64_t(o.disk.fileSize), c.expectedEnd >= 0 ? c.expectedEnd : written) << c.why;
        EXPECT_EQ(o.w.position(), written) << c.why;
        EXPECT_EQ(int64_t(o.disk.pointer), written) << "the file pointer comes back: " << c.why;
    }
}

TEST(FileOutput, EachGrowthStepAsksTheVolumeOnce) {
    OpenFile o;
    std::vector<uint8_t> data(64 * 1024, 3);
    // This writes 62.5 MiB. With no index reserve the targets are 16, 24, 32 and so on up to 72
    // MiB, eight size changes for a thousand writes.
    for (int i = 0; i < 1000; ++i) o.w.writeData(data.data(), uint32_t(data.size()));
    EXPECT_GT(o.disk.setEndOfFileCalls, 5);
    EXPECT_EQ(o.disk.freeSpaceQueries, o.disk.setEndOfFileCalls)
        << "one free-space query per growth step, none per write";
}

TEST(FileOutput, WriteFailuresThrowWin32ErrorsWithThePrefix) {
    for (const bool shortWrite : {false, true}) {
        const char* why =
            shortWrite ? "a short write without an error from WriteFile" : "a failed WriteFile";
        OpenFile o;
        uint8_t data[100] = {};
        o.w.writeRaw(data, 10);
        // The ten bytes above were write number 1, so the failure hits the second writeRaw.
        o.disk.failWriteNumber = 2;
        o.disk.shortWrite = shortWrite;
        try {
            o.w.writeRaw(data, 100);
            ADD_FAILURE() << why << " must throw";
        } catch (const MyWin32Error& e) {
            const std::string m = messageOf(e);
            EXPECT_EQ(m.rfind("AVIOutput: ", 0), 0u) << why << ": " << m;
            EXPECT_GT(m.size(), std::strlen("AVIOutput: ")) << "the system's text follows";
        }
        EXPECT_EQ(o.w.position(), 10) << why << ": position not advanced";
        EXPECT_EQ(o.w.highWater(), 10) << why << ": highWater not advanced";
        // A short write has already moved the file pointer past 10. Left there, a retry would land
        // after the partial bytes while position() still said 10.
        EXPECT_EQ(o.disk.pointer, 10u)
            << why << ": the file pointer is put back where the bytes were meant to go";
    }
}

TEST(FileOutput, SeekFailureThrows) {
    OpenFile o;
    o.disk.seekError = ERROR_INVALID_PARAMETER;
    try {
        // The position may change only once the seek has succeeded; otherwise it would name an
        // offset where the file pointer is not.
        o.w.seekTo(5000);
        FAIL() << "a failed seek must throw";
    } catch (const MyWin32Error& e) {
        EXPECT_EQ(messageOf(e).rfind("AVIOutput: ", 0), 0u) << messageOf(e);
    }
    EXPECT_EQ(o.w.position(), 0) << "position not updated";
}

TEST(FileOutput, SeekToLowPartAllOnesIsNoFailure) {
    // 0x1FFFFFFFF: SetFilePointer returns the low part 0xFFFFFFFF, which is
    // INVALID_SET_FILE_POINTER, with no error code.
    OpenFile o;
    // The return value is the same as for a failed call, and just the last error tells them apart.
    // A check of the return value alone would throw here for a good seek.
    EXPECT_NO_THROW(o.w.seekTo(0x1FFFFFFFFLL));
    EXPECT_EQ(o.w.position(), 0x1FFFFFFFFLL);
    EXPECT_EQ(o.disk.pointer, 0x1FFFFFFFFull);
}

// A chunk of up to 64 KiB (id, size, data and pad byte) goes to the file in
// one write from the writer's own buffer; a larger one in three.
TEST(FileOutput, SmallChunksGoOutInOneWrite) {
    struct Case {
        uint32_t size;
        int writes;
    };
    // The largest even data size that fits in one gathered write along with the 8 bytes of id and
    // size. whole - 1 is odd, but its pad byte fills the last place in the buffer, so it still
    // goes out in one write.
    const uint32_t whole = FileWriter::kGatherBytes - 8;
    // Above the limit the number of writes depends on the pad: data and header make two for an
    // even size such as whole + 2, and the pad byte makes a third for an odd one such as whole +
    // 1.
    const Case cases[] = {{0, 1},         {1, 1},         {4096, 1},
                          {whole - 1, 1}, {whole, 1},     {whole + 1, 3},
                          {whole - 2, 1}, {whole + 2, 2}, {3 * whole, 2}};
    for (const Case& c : cases) {
        OpenFile o;
        // One byte longer than the chunk, so that the byte after the data is readable and known.
        // For size 1 it is 18, which would show up as the pad if the writer copied one byte too
        // many.
        std::vector<uint8_t> data(c.size + 1);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
        // Makes the chunk begin at the odd offset 1. The pad must follow from the data size alone
        // and not from where the chunk ends in the file.
        o.w.writeRaw("x", 1);
        const int before = o.disk.writeCalls;
        o.w.writeChunk(le::fourcc("01wb"), data.data(), c.size);
        EXPECT_EQ(o.disk.writeCalls - before, c.writes) << c.size;
        const uint32_t pad = c.size & 1;
        EXPECT_EQ(o.w.position(), int64_t(1 + 8 + c.size + pad)) << c.size;
        std::vector<uint8_t> back(8 + c.size + pad);
        ASSERT_TRUE(o.disk.read(1, back.data(), back.size()));
        EXPECT_EQ(le::u32(back.data(), 0), le::fourcc("01wb"));
        EXPECT_EQ(le::u32(back.data(), 4), c.size);
        EXPECT_EQ(std::memcmp(back.data() + 8, data.data(), c.size), 0) << c.size;
        if (pad) {
            EXPECT_EQ(back.back(), 0) << "the pad byte is zero, whatever follows the data";
        }
    }
}

// A chunk larger than one gathered write goes out data first and its id and
// size last: a kill between its writes leaves zeros where its header goes
// (as the growth ahead of the data left them), never a header that readers
// that scan the file could take for a whole chunk.
TEST(FileOutput, AChunkTornByAKillHasNoHeader) {
    const uint32_t whole = FileWriter::kGatherBytes - 8;
    for (const uint32_t size : {whole + 1, whole + 2, 3 * whole + 1}) {
        std::vector<uint8_t> data(size, 0x5A);
        int writes = 0;
        {
            // An undisturbed run to learn how many writes this size takes. It has its own block so
            // that its fake disk is gone before the next one is set up.
            OpenFile o;
            o.w.writeChunk(le::fourcc("00dc"), data.data(), size);
            writes = o.disk.writeCalls;
        }
        // With a single write there would be no state between writes to examine, and the loop
        // below would check just the finished chunk.
        ASSERT_GE(writes, 2) << size;
        for (int kill = 1; kill <= writes; ++kill) {
            OpenFile o;
            // The chunk is written as usual, but what the disk holds is frozen after the given
            // write, as if the process had died there.
            o.disk.killAfterWrite = kill;
            o.w.writeChunk(le::fourcc("00dc"), data.data(), size);
            uint8_t h[8] = {};
            ASSERT_TRUE(o.disk.read(0, h, sizeof h)) << size;
            // The header is the last write, so it may be seen only when all writes got through.
            // Before that both fields must be zero, even though the data may already be complete.
            if (kill < writes) {
                EXPECT_EQ(le::u32(h, 0), 0u) << size << ", killed after write " << kill << " of " << writes;
                EXPECT_EQ(le::u32(h, 4), 0u) << size << ", killed after write " << kill << " of " << writes;
            } else {
                EXPECT_EQ(le::u32(h, 0), le::fourcc("00dc")) << size;
                EXPECT_EQ(le::u32(h, 4), size) << size;
            }
        }
    }
}

TEST(FileOutput, FailedChunkWriteLeavesThePositionAtItsStart) {
    // The two sizes take the two ways through writeChunk: 1001 bytes are gathered into one write,
    // 200001 bytes are too many for that and go out in several.
    for (const uint32_t size : {1001u, 200001u}) {
        for (const bool shortWrite : {false, true}) {
            OpenFile o;
            o.w.writeRaw("abcd", 4);
            std::vector<uint8_t> data(size, 9);
            // Write numbers count from the creation of the disk, so this is the first write of the
            // chunk.
            o.disk.failWriteNumber = o.disk.writeCalls + 1;
            o.disk.shortWrite = shortWrite;
            EXPECT_THROW(o.w.writeChunk(le::fourcc("00dc"), data.data(), size), MyWin32Error);
            EXPECT_EQ(o.w.position(), 4) << size;
            o.w.takeBackTo(4);
            // If bytes of the failed chunk were still waiting in the buffer, they would go out
            // with this one and the position would pass 14.
            o.w.writeChunk(le::fourcc("00dc"), data.data(), 2);
            EXPECT_EQ(o.w.position(), 4 + 8 + 2) << "nothing gathered for the failed chunk remains";
        }
    }
}

TEST(FileOutput, RealFileWritesAndGrows) {
    // The same primitives on a real file through the real calls.
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string path = std::string(dir) + "avi_primitives_real.bin";
    {
        FileWriter w;
        ASSERT_TRUE(w.create(path.c_str()));
        uint8_t data[1000];
        for (int i = 0; i < 1000; ++i) data[i] = uint8_t(i);
        w.writeData(data, 1000);
        EXPECT_EQ(w.knownEnd(), 16 * MiB);
        // The writer still has the file open for writing, so this open has to share write access
        // or it would fail with a sharing violation.
        HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(r, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileSize(r, nullptr), DWORD(16 * MiB)) << "grown ahead of the data";
        CloseHandle(r);
    }  // the destructor cuts the file at the highest offset written
    // Write access is not shared this time, so the open also shows that the writer's destructor
    // closed its handle.
    HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(r, nullptr), 1000u) << "the growth is cut off when the writer goes";
    uint8_t back[1000];
    DWORD got = 0;
    ReadFile(r, back, 1000, &got, nullptr);
    CloseHandle(r);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(back[999], uint8_t(999 & 0xFF));
    DeleteFileA(path.c_str());
}

// The replaced call is a plain function with no room for a context pointer, so it leaves its
// results in these globals for the test to read.
BOOL realFreeSpaceAnswer = FALSE;
uint64_t realFreeBytes = 0;
BOOL recordingFreeSpace(LPCWSTR dir, PULARGE_INTEGER available, PULARGE_INTEGER total,
                        PULARGE_INTEGER totalFree) {
    // Passes the query on to the real system and hands back its answer unchanged, so the writer
    // behaves just as it would without the recording.
    realFreeSpaceAnswer = realFileApi().getDiskFreeSpaceEx(dir, available, total, totalFree);
    realFreeBytes = realFreeSpaceAnswer && available ? available->QuadPart : 0;
    return realFreeSpaceAnswer;
}

TEST(FileOutput, RealFreeSpaceQueryAnswersForTheFilesDirectory) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    const std::string path = std::string(dir) + "avi_primitives_free.bin";
    // A copy of the real table with one entry replaced: the other calls still go to the real file
    // system.
    FileApi recording = realFileApi();
    recording.getDiskFreeSpaceEx = recordingFreeSpace;
    setFileApi(&recording);
    {
        FileWriter w;
        ASSERT_TRUE(w.create(path.c_str()));
        // A true result does not show that the query worked, since the writer falls back on the
        // size change alone when the volume cannot tell its free space. That is why the recorded
        // answer is checked below.
        EXPECT_TRUE(w.extendFileTo(MiB));
    }
    // Done after the block above, so the writer's destructor has already made its last calls
    // through the recording table.
    setFileApi(nullptr);
    DeleteFileA(path.c_str());
    ASSERT_TRUE(realFreeSpaceAnswer) << "the real query answers for " << dir;
    EXPECT_GT(realFreeBytes, uint64_t(MiB));
}

// ------------------------------------------------------- opening and closing

TEST(FileOutput, InitCreatesTheFileForSequentialWritingShareableForReading) {
    FakeDisk disk;
    AVIOutputFile f;
    setupStreams(f, StreamSetup{});
    // _init returns 1 on success. The test stops here otherwise, because the recorded create
    // arguments would mean nothing.
    ASSERT_EQ(f._init("E:\\v\\out.avi", 64, 48, 1, 1, 100000, 1), 1);
    EXPECT_EQ(disk.createdPath, "E:\\v\\out.avi");
    EXPECT_EQ(disk.createAccess, DWORD(GENERIC_WRITE));
    EXPECT_EQ(disk.createShare, DWORD(FILE_SHARE_READ));
    EXPECT_EQ(disk.createDisposition, DWORD(CREATE_ALWAYS)) << "the file is created anew";
    EXPECT_EQ(disk.createFlags, DWORD(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN));
    EXPECT_EQ(disk.volumeRootAsked, "E:\\") << "the FAT test asks the output's volume";
    EXPECT_EQ(AVIOutputFileProbe::file(f).knownEnd(), int64_t(disk.fileSize))
        << "knownEnd is the file's size after _init";
}

TEST(FileOutput, FailedCloseRaisesTheClosingError) {
    FakeDisk disk;
    disk.closeFails = true;
    AVIOutputFile f;
    setupStreams(f, StreamSetup{});
    ASSERT_EQ(f._init("E:\\out.avi", 64, 48, 1, 1, 100000, 1), 1);
    try {
        f.finalize();
        FAIL() << "a failed CloseHandle must be reported";
    } catch (const MyError& e) {
        EXPECT_STREQ(e.messageOrEmpty(), "AVIOutputFile::finalize() - File closing failed");
    }
    // The writer gives up the handle even though CloseHandle failed; trying again with it could
    // hit another object that has been given the same handle value.
    EXPECT_FALSE(AVIOutputFileProbe::file(f).isOpen()) << "the handle is not closed a second time";
    // The result 0 differs from the 1 that finalize gives after a failed _init: here a file was
    // written, and its closing went wrong.
    EXPECT_EQ(f.finalize(), 0) << "a second finalize does not report the file complete";
}

// ---------------------------------------------------------------------- volume

TEST(Volume, RootOfPaths) {
    struct Case {
        const char* path;
        const char* root;  // null: absent
    };
    // Drive paths give the letter, a colon and a backslash even for "Z:out.avi", which has no
    // backslash of its own. Network paths give server and share, with the closing backslash added
    // where the path ends early. A path that names no volume, "\video\out.avi" among them, has no
    // root.
    const Case cases[] = {
        {"D:\\video\\out.avi", "D:\\"},
        {"d:\\out.avi", "d:\\"},
        {"Z:out.avi", "Z:\\"},
        {"c:", "c:\\"},
        {"\\\\server\\share\\dir\\file.avi", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share\\"},
        {"\\\\server", "\\\\server\\"},
        {"out.avi", nullptr},
        {"video\\out.avi", nullptr},
        {"\\video\\out.avi", nullptr},
        {"1:\\out.avi", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> root = volumeRoot(c.path);
        const std::string name = c.path ? c.path : "(null)";
        if (!c.root) {
            EXPECT_FALSE(root.has_value()) << name << " -> " << root.value_or("");
        } else {
            // Fatal, because the next line dereferences the optional.
            ASSERT_TRUE(root.has_value()) << name;
            EXPECT_EQ(*root, c.root) << name;
        }
    }
}

TEST(Volume, DirectoryOfPaths) {
    struct Case {
        const char* path;
        const char* directory;
    };
    // The result runs up to and including the last separator, a slash of either kind or, failing
    // that, the drive's colon. "Z:" therefore stays without a backslash: it means the current
    // directory on Z, not its root.
    const Case cases[] = {
        {"D:\\video\\out.avi", "D:\\video\\"},
        {"Z:\\out.avi", "Z:\\"},
        {"Z:out.avi", "Z:"},
        {"\\\\server\\share\\dir\\file.avi", "\\\\server\\share\\dir\\"},
        {"video/out.avi", "video/"},
        {"out.avi", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(directoryOf(c.path), c.directory) << (c.path ? c.path : "(null)");
}

TEST(Volume, RootLongerThanMaxPathIsAbsent) {
    // The root would be 2 + 300 + 7 = 309 characters, more than the 260 of MAX_PATH.
    std::string path = "\\\\" + std::string(300, 's') + "\\share\\x.avi";
    EXPECT_FALSE(volumeRoot(path.c_str()).has_value());
}

TEST(Volume, FatFileSystemNames) {
    struct Case {
        const char* fileSystem;
        bool fails;
        bool fat;
    };
    // The names that count begin with FAT in upper or lower case; exFAT contains the letters but
    // does not begin with them. In the last case the name would match, but a failed query must
    // answer false.
    const Case cases[] = {
        {"FAT32", false, true}, {"fat", false, true},   {"FAT", false, true},
        {"Fat16", false, true}, {"NTFS", false, false}, {"exFAT", false, false},
        {"FA", false, false},   {"", false, false},     {"FAT32", true, false},
    };
    for (const Case& c : cases) {
        FakeDisk disk;
        disk.fileSystem = c.fileSystem;
        disk.volumeQueryFails = c.fails;
        EXPECT_EQ(isFatVolume("E:\\out.avi"), c.fat)
            << c.fileSystem << (c.fails ? " (query fails)" : "");
        EXPECT_TRUE(disk.volumeRootGiven);
        EXPECT_EQ(disk.volumeRootAsked, "E:\\");
    }
}

TEST(Volume, RelativePathAsksTheCurrentDirectorysVolume) {
    FakeDisk disk;
    disk.fileSystem = "FAT32";
    // volumeRoot finds no root in a bare file name, so the query is made with a null root instead
    // of being skipped.
    EXPECT_TRUE(isFatVolume("out.avi"));
    EXPECT_FALSE(disk.volumeRootGiven) << "no root: the system uses the current directory";
}

BOOL realVolumeAnswer = FALSE;
std::string realFileSystem;
BOOL recordingVolumeQuery(LPCSTR root, LPSTR name, DWORD nameSize, LPDWORD serial,
                          LPDWORD maxComponent, LPDWORD fsFlags, LPSTR fsName, DWORD fsNameSize) {
    realVolumeAnswer = realFileApi().getVolumeInformation(
        root, name, nameSize, serial, maxComponent, fsFlags, fsName, fsNameSize);
    // The name is kept only from a successful call, as the buffer's content means nothing after a
    // failed one.
    realFileSystem = realVolumeAnswer && fsName ? fsName : "";
    return realVolumeAnswer;
}

TEST(Volume, RealQueryOnTheLinuxDrive) {
    // Wine's Z: drive is not FAT; the real call must not report it as such.
    // A failed query would also answer false, so the call's own answer is
    // checked too.
    FileApi recording = realFileApi();
    recording.getVolumeInformation = recordingVolumeQuery;
    setFileApi(&recording);
    const bool fat = isFatVolume("Z:\\tmp\\x.avi");
    // Put back before the assertion below, which leaves the test when it fails; the table is a
    // local variable and must not stay in use after that.
    setFileApi(nullptr);
    ASSERT_TRUE(realVolumeAnswer) << "the real query answers for Z:";
    EXPECT_FALSE(realFileSystem.empty());
    EXPECT_FALSE(fat) << realFileSystem;
}

}  // namespace
