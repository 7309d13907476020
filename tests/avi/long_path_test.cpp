// The output path's long-path form, through which the file is created, and
// the path whose root the FAT test asks about.
#include "FakeDisk.h"

#include "avi/FileWriter.h"
#include "avi/LongPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
}

// The current directory as a folder path that a name can follow.
std::wstring currentFolder() {
    std::vector<wchar_t> buffer(GetCurrentDirectoryW(0, nullptr) + 1);
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    std::wstring folder(buffer.data(), n);
    if (folder.empty() || folder.back() != L'\\') folder += L'\\';
    return folder;
}

const std::wstring kLong(L"\\\\?\\");

TEST(LongPath, FormOfPaths) {
    const std::wstring here = currentFolder();
    const std::wstring deep = std::wstring(200, L'a') + L"\\" + std::wstring(200, L'b') + L"\\" +
                              std::wstring(190, L'c') + L"\\out.avi";
    struct Case {
        std::wstring path, form;
    };
    const Case cases[] = {
        {L"D:\\video\\out.avi", kLong + L"D:\\video\\out.avi"},
        {L"D:/video/./x/../out.avi", kLong + L"D:\\video\\out.avi"},
        {L"\\\\server\\share\\out.avi", kLong + L"UNC\\server\\share\\out.avi"},
        {L"//server/share/dir/out.avi", kLong + L"UNC\\server\\share\\dir\\out.avi"},
        {L"out.avi", kLong + here + L"out.avi"},
        {L"video/out.avi", kLong + here + L"video\\out.avi"},
        {L"D:\\" + deep, kLong + L"D:\\" + deep},
        {deep, kLong + here + deep},
        // The system reads these as they stand.
        {L"\\\\?\\D:\\video/out.avi", L"\\\\?\\D:\\video/out.avi"},
        {L"\\\\?\\UNC\\server\\share\\out.avi", L"\\\\?\\UNC\\server\\share\\out.avi"},
        {L"\\\\.\\pipe\\out", L"\\\\.\\pipe\\out"},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(narrow(longPathForm(c.path)), narrow(c.form)) << narrow(c.path);
    EXPECT_EQ(narrow(longPathForm("video/out.avi")), narrow(kLong + here + L"video\\out.avi")) << "from ANSI";
    EXPECT_TRUE(longPathForm(static_cast<const char*>(nullptr)).empty());
}

TEST(LongPath, PathsWhoseRootTheVolumeChecksRead) {
    struct Case {
        const char* path;
        const char* forRoot;
    };
    const Case cases[] = {
        {"E:\\video\\out.avi", "E:\\video\\out.avi"},
        {"E:/video/out.avi", "E:\\video\\out.avi"},
        {"//server/share/dir/out.avi", "\\\\server\\share\\dir\\out.avi"},
        {"\\\\server/share/out.avi", "\\\\server\\share\\out.avi"},
        {"\\\\?\\E:\\out.avi", "E:\\out.avi"},
        {"\\\\?\\UNC\\server\\share\\out.avi", "\\\\server\\share\\out.avi"},
        {"\\\\?\\Volume{1234}\\out.avi", "\\\\?\\Volume{1234}\\out.avi"},
        // On the current directory's volume: asked as they stand.
        {"out.avi", "out.avi"},
        {"video/out.avi", "video/out.avi"},
        {"\\video\\out.avi", "\\video\\out.avi"},
        {"/video/out.avi", "/video/out.avi"},
    };
    for (const Case& c : cases) EXPECT_EQ(volumePathOf(c.path), c.forRoot) << c.path;
}

// The FAT rule asks the volume of the output's root, whatever form the path
// is given in and however long it is.
TEST(LongPath, TheFatTestAsksTheRootOfEveryForm) {
    const std::string deep = std::string(250, 'a') + "\\" + std::string(250, 'b') + "\\out.avi";
    struct Case {
        std::string path;
        const char* root;  // null: none, the current directory's volume
    };
    const Case cases[] = {
        {"E:\\" + deep, "E:\\"},
        {"E:/" + deep, "E:\\"},
        {"//server/share/" + deep, "\\\\server\\share\\"},
        {"\\\\server/share/out.avi", "\\\\server\\share\\"},
        {"\\\\?\\E:\\" + deep, "E:\\"},
        {"\\\\?\\UNC\\server\\share\\" + deep, "\\\\server\\share\\"},
        {deep, nullptr},
        {"a/" + deep, nullptr},
    };
    for (const Case& c : cases) {
        FakeDisk disk;
        disk.fileSystem = "FAT32";
        EXPECT_TRUE(isFatVolume(c.path.c_str())) << c.path;
        EXPECT_EQ(disk.volumeRootGiven, c.root != nullptr) << c.path;
        EXPECT_EQ(disk.volumeRootAsked, c.root ? c.root : "") << c.path;
    }
}

} // namespace
