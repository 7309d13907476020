// The writer's file primitives, driven through the file call seam: the
// header image, positioned writes, growth of the file ahead of the data, and
// the FAT volume test.
#include "FakeDisk.h"
#include "WriterSetup.h"

#include "avi/AVIOutputFile.h"
#include "common/LittleEndian.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr int64_t MiB = 1024 * 1024;

// A writer with an open (fake) file and nothing written.
void openRaw(AVIOutputFile& f) {
    f.fileHandle = fileApi().createFile("Z:\\out.avi", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        0, nullptr);
}

std::string messageOf(const MyError& e) { return e.messageOrEmpty(); }

// ------------------------------------------------------------- header image

TEST(HeaderImage, EndListOnFreshListStoresTheTypeOnly) {
    AVIOutputFile f;
    const int32_t list = f.beginList(le::fourcc("hdrl"));
    f.endList(list);
    EXPECT_EQ(le::u32(f.headerImage.get(), list + 4), 4u)
        << "a list with no content counts its 4-byte type only";
    EXPECT_EQ(le::u32(f.headerImage.get(), list), le::fourcc("LIST"));
    EXPECT_EQ(le::u32(f.headerImage.get(), list + 8), le::fourcc("hdrl"));
    EXPECT_EQ(f.filePosition, 12);
}

TEST(HeaderImage, EndListLeavesPositionAndSizeAlone) {
    AVIOutputFile f;
    const int32_t list = f.beginList(le::fourcc("strl"));
    f.writeHeaderChunk(le::fourcc("strh"), nullptr, 56);
    const int64_t pos = f.filePosition;
    f.filePosition = 8;  // as when a chunk is rewritten in place
    f.writeHeader("abcd", 4);
    f.filePosition = pos;
    f.endList(list);
    EXPECT_EQ(f.filePosition, pos);
    EXPECT_EQ(f.headerImageSize, pos) << "the highest end written, not the last write's end";
    EXPECT_EQ(le::u32(f.headerImage.get(), list + 4), uint32_t(4 + 8 + 56));
}

TEST(HeaderImage, OddChunkGetsZeroPadAndReturnsItsOffset) {
    AVIOutputFile f;
    f.writeHeader("RIFF", 4);
    std::memset(f.headerImage.get() + 4, 0xEE, 16);  // stale bytes where the pad goes
    const uint8_t data[3] = {1, 2, 3};
    const int32_t at = f.writeHeaderChunk(le::fourcc("strf"), data, 3);
    EXPECT_EQ(at, 4);
    EXPECT_EQ(le::u32(f.headerImage.get(), 8), 3u) << "the size does not count the pad byte";
    EXPECT_EQ(f.headerImage[12 + 3], 0) << "the pad byte is zero";
    EXPECT_EQ(f.filePosition, 4 + 8 + 4) << "the pad byte keeps the next chunk even";
    EXPECT_EQ(f.headerImageSize, 16);
}

TEST(HeaderImage, DataPastTheImageRaisesInsteadOfBeingWritten) {
    AVIOutputFile f;
    f.filePosition = AVIOutputFile::kHeaderImageBytes - 8;
    EXPECT_NO_THROW(f.writeHeader("12345678", 8)) << "exactly up to the end fits";
    EXPECT_EQ(f.headerImageSize, AVIOutputFile::kHeaderImageBytes);

    f.filePosition = AVIOutputFile::kHeaderImageBytes - 4;
    try {
        f.writeHeader("12345678", 8);
        FAIL() << "8 bytes 4 before the end must not be written";
    } catch (const MyError& e) {
        EXPECT_NE(messageOf(e).find("AVIOutput"), std::string::npos) << messageOf(e);
    }
    EXPECT_EQ(std::memcmp(f.headerImage.get() + AVIOutputFile::kHeaderImageBytes - 4, "5678", 4),
              0)
        << "the image keeps what it held";
    EXPECT_EQ(f.filePosition, AVIOutputFile::kHeaderImageBytes - 4);
}

TEST(HeaderImage, VideoFormatTooLargeForTheHeaderRegionFailsInit) {
    FakeDisk disk;
    AVIOutputFile f;
    f.createStreams();
    std::vector<uint8_t> big(70000, 0x5A);
    f.videoStream->setFormat(big.data(), static_cast<int32_t>(big.size()));
    EXPECT_THROW(f._init("Z:\\big.avi", 64, 48, 1, 0, 100000, 1), MyError);
    EXPECT_LE(f.headerImageSize, AVIOutputFile::kHeaderImageBytes);
    EXPECT_EQ(disk.writeCalls, 0) << "nothing of a header region that does not fit is written";
    EXPECT_FALSE(f.initialized);
    EXPECT_EQ(f.finalize(), 1) << "finalize after a failed _init does nothing";
}

TEST(HeaderImage, FlushWritesTheImageAtTheStart) {
    FakeDisk disk;
    AVIOutputFile f;
    openRaw(f);
    f.seekTo(100);
    f.filePosition = 0;
    f.writeHeaderChunk(le::fourcc("JUNK"), "xyz", 3);
    f.flushHeaderImage();
    EXPECT_EQ(f.filePosition, 12);
    EXPECT_EQ(f.highWater, 12);
    EXPECT_EQ(disk.pointer, 12u);
    std::vector<uint8_t> b(12);
    ASSERT_TRUE(disk.read(0, b.data(), 12));
    EXPECT_EQ(std::memcmp(b.data(), "JUNK\x03\0\0\0xyz\0", 12), 0);
}

// ----------------------------------------------------------------- file output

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
        FakeDisk disk;
        AVIOutputFile f;
        openRaw(f);
        f.seekTo(c.position);
        f.indexReserve = static_cast<int32_t>(c.reserve);
        f.knownEnd = c.knownEnd;
        uint8_t data[16] = {};
        f.writeData(data, c.length);
        if (c.expectedTarget == 0) {
            EXPECT_EQ(disk.setEndOfFileCalls, 0) << c.why;
        } else {
            ASSERT_EQ(disk.setEndOfFileCalls, 1) << c.why;
            EXPECT_EQ(int64_t(disk.setEndOfFileSizes[0]), c.expectedTarget) << c.why;
            EXPECT_EQ(f.knownEnd, c.expectedTarget) << c.why;
        }
        EXPECT_EQ(f.filePosition, c.position + c.length) << c.why;
        EXPECT_EQ(int64_t(disk.pointer), f.filePosition)
            << "the file pointer is back where the data goes: " << c.why;
    }
}

TEST(FileOutput, NoSecondGrowthAfterAFailedOne) {
    FakeDisk disk;
    disk.capacity = 4 * MiB;  // the first step (to 16 MiB) cannot be had
    AVIOutputFile f;
    openRaw(f);
    uint8_t data[64] = {7};
    f.writeData(data, sizeof data);
    EXPECT_EQ(disk.setEndOfFileCalls, 1);
    EXPECT_TRUE(f.extendFailed);
    EXPECT_EQ(f.knownEnd, 0) << "a failed size change leaves knownEnd";
    f.writeData(data, sizeof data);
    f.writeData(data, sizeof data);
    EXPECT_EQ(disk.setEndOfFileCalls, 1) << "writing goes on without trying to grow again";
    EXPECT_EQ(f.filePosition, 3 * 64) << "the data is written all the same";
    EXPECT_EQ(disk.fileSize, 3u * 64);
}

TEST(FileOutput, ExtendFileToEqualKnownEndStillSetsTheSize) {
    FakeDisk disk;
    AVIOutputFile f;
    openRaw(f);
    f.knownEnd = 16 * MiB;
    EXPECT_TRUE(f.extendFileTo(16 * MiB - 1));
    EXPECT_EQ(disk.setEndOfFileCalls, 0) << "only a smaller size returns without a call";
    f.seekTo(1234);
    EXPECT_TRUE(f.extendFileTo(16 * MiB));
    ASSERT_EQ(disk.setEndOfFileCalls, 1) << "a size equal to knownEnd is set again";
    EXPECT_EQ(disk.setEndOfFileSizes[0], uint64_t(16 * MiB));
    EXPECT_EQ(f.filePosition, 1234);
    EXPECT_EQ(disk.pointer, 1234u) << "the file pointer returns to the remembered offset";
}

TEST(FileOutput, ExtendFileToFailureIsAResultNotAnError) {
    FakeDisk disk;
    disk.capacity = MiB;
    AVIOutputFile f;
    openRaw(f);
    f.knownEnd = 4096;
    bool ok = true;
    EXPECT_NO_THROW(ok = f.extendFileTo(2 * MiB));
    EXPECT_FALSE(ok);
    EXPECT_EQ(f.knownEnd, 4096) << "knownEnd stays as it was";
}

TEST(FileOutput, WriteFailuresThrowWin32ErrorsWithThePrefix) {
    struct Case {
        bool shortWrite;
        const char* why;
    };
    for (const Case c : {Case{false, "a failed WriteFile"},
                         Case{true, "a short write without an error from WriteFile"}}) {
        FakeDisk disk;
        AVIOutputFile f;
        openRaw(f);
        uint8_t data[100] = {};
        f.writeRaw(data, 10);
        disk.failWriteNumber = 2;
        disk.shortWrite = c.shortWrite;
        try {
            f.writeRaw(data, 100);
            ADD_FAILURE() << c.why << " must throw";
        } catch (const MyWin32Error& e) {
            const std::string m = messageOf(e);
            EXPECT_EQ(m.rfind("AVIOutput: ", 0), 0u) << c.why << ": " << m;
            EXPECT_GT(m.size(), std::strlen("AVIOutput: ")) << "the system's text follows";
        }
        EXPECT_EQ(f.filePosition, 10) << c.why << ": position not advanced";
        EXPECT_EQ(f.highWater, 10) << c.why << ": highWater not advanced";
        EXPECT_EQ(disk.pointer, 10u)
            << c.why << ": the file pointer is put back where the bytes were meant to go";
    }
}

TEST(FileOutput, SeekFailureThrows) {
    FakeDisk disk;
    AVIOutputFile f;
    openRaw(f);
    disk.seekError = ERROR_INVALID_PARAMETER;
    try {
        f.seekTo(5000);
        FAIL() << "a failed seek must throw";
    } catch (const MyWin32Error& e) {
        EXPECT_EQ(messageOf(e).rfind("AVIOutput: ", 0), 0u) << messageOf(e);
    }
    EXPECT_EQ(f.filePosition, 0) << "position not updated";
}

TEST(FileOutput, SeekToLowPartAllOnesIsNoFailure) {
    // 0x1FFFFFFFF: SetFilePointer returns the low part 0xFFFFFFFF, which is
    // INVALID_SET_FILE_POINTER, with no error code.
    FakeDisk disk;
    AVIOutputFile f;
    openRaw(f);
    EXPECT_NO_THROW(f.seekTo(0x1FFFFFFFFLL));
    EXPECT_EQ(f.filePosition, 0x1FFFFFFFFLL);
    EXPECT_EQ(disk.pointer, 0x1FFFFFFFFull);
}

TEST(FileOutput, RealFileWritesAndGrows) {
    // The same primitives on a real file through the real calls.
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string path = std::string(dir) + "avi_primitives_real.bin";
    {
        AVIOutputFile f;
        f.fileHandle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(f.fileHandle, INVALID_HANDLE_VALUE);
        uint8_t data[1000];
        for (int i = 0; i < 1000; ++i) data[i] = uint8_t(i);
        f.writeData(data, 1000);
        EXPECT_EQ(f.knownEnd, 16 * MiB);
        HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(r, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileSize(r, nullptr), DWORD(16 * MiB)) << "grown ahead of the data";
        CloseHandle(r);
    }  // the destructor cuts the file at the highest offset written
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

// ------------------------------------------------------- opening and closing

TEST(FileOutput, InitCreatesTheFileForSequentialWritingShareableForReading) {
    FakeDisk disk;
    AVIOutputFile f;
    setupStreams(f, StreamSetup{});
    ASSERT_EQ(f._init("E:\\v\\out.avi", 64, 48, 1, 1, 100000, 1), 1);
    EXPECT_EQ(disk.createdPath, "E:\\v\\out.avi");
    EXPECT_EQ(disk.createAccess, DWORD(GENERIC_WRITE));
    EXPECT_EQ(disk.createShare, DWORD(FILE_SHARE_READ));
    EXPECT_EQ(disk.createDisposition, DWORD(CREATE_ALWAYS)) << "the file is created anew";
    EXPECT_EQ(disk.createFlags, DWORD(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN));
    EXPECT_EQ(disk.volumeRootAsked, "E:\\") << "the FAT test asks the output's volume";
    EXPECT_EQ(f.knownEnd, int64_t(disk.fileSize)) << "knownEnd is the file's size after _init";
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
    EXPECT_EQ(f.fileHandle, nullptr) << "the handle is not closed a second time";
    EXPECT_EQ(f.finalize(), 1) << "finalize runs once";
}

// ---------------------------------------------------------------------- volume

TEST(Volume, RootOfPaths) {
    struct Case {
        const char* path;
        const char* root;  // null: absent
    };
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
            ASSERT_TRUE(root.has_value()) << name;
            EXPECT_EQ(*root, c.root) << name;
        }
    }
}

TEST(Volume, RootLongerThanMaxPathIsAbsent) {
    std::string path = "\\\\" + std::string(300, 's') + "\\share\\x.avi";
    EXPECT_FALSE(volumeRoot(path.c_str()).has_value());
}

TEST(Volume, FatFileSystemNames) {
    struct Case {
        const char* fileSystem;
        bool fails;
        bool fat;
    };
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
    EXPECT_TRUE(isFatVolume("out.avi"));
    EXPECT_FALSE(disk.volumeRootGiven) << "no root: the system uses the current directory";
}

BOOL realVolumeAnswer = FALSE;
std::string realFileSystem;
BOOL recordingVolumeQuery(LPCSTR root, LPSTR name, DWORD nameSize, LPDWORD serial,
                          LPDWORD maxComponent, LPDWORD fsFlags, LPSTR fsName, DWORD fsNameSize) {
    realVolumeAnswer = realFileApi().getVolumeInformation(root, name, nameSize, serial,
                                                          maxComponent, fsFlags, fsName,
                                                          fsNameSize);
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
    setFileApi(nullptr);
    ASSERT_TRUE(realVolumeAnswer) << "the real query answers for Z:";
    EXPECT_FALSE(realFileSystem.empty());
    EXPECT_FALSE(fat) << realFileSystem;
}

} // namespace
