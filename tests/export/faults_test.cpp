// Failures of the file under the export job, through the writer's seam for
// the kernel's file calls: a write that fails part-way through the export and
// a file that cannot be closed. The job must end with
// result 4, stop reading, and leave a file that holds what came before.
#include "TestHost.h"

#include "avi/FileApi.h"
#include "plugin/PluginApp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The real calls with single entries replaced, installed for one test.
class FileSeam {
public:
    FileSeam() : api(realFileApi()) {}
    ~FileSeam() { setFileApi(nullptr); }
    void install() { setFileApi(&api); }
    FileApi api;
};

// Writes fail once this many bytes have gone into the file.
uint64_t g_budget = 0, g_written = 0;

BOOL writeWithinBudget(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
    if (g_written + size > g_budget) {
        if (written) *written = 0;
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    g_written += size;
    return realFileApi().writeFile(h, data, size, written, ov);
}

BOOL closeButFail(HANDLE h) {
    realFileApi().closeHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

TEST(CompileFaults, AFailingWriteEndsTheJobWithFourAndStopsReading) {
    TempPath out("writefail");
    TestHost h(out);
    h.frames = 50;
    h.width = 64;
    h.height = 48;  // 6,144 bytes a frame
    g_written = 0;
    g_budget = 128750;  // the header region (with its two copies of the stream lists) and some frames
    FileSeam seam;
    seam.api.writeFile = writeWithinBudget;
    seam.install();
    DebugTexts d;
    EXPECT_EQ(h.run(), 4);
    setFileApi(nullptr);
    bool sawWriterText = false;
    for (const std::string& t : d.texts) sawWriterText |= t.rfind("AVIOutput: ", 0) == 0;
    EXPECT_TRUE(sawWriterText) << "the writer's text reaches the debugger output";
    const size_t reads = h.count(HostEvent::ReadVideo);
    EXPECT_LT(reads, 50u) << "the export stops at the failure";
    EXPECT_EQ(h.events.back().kind, HostEvent::ReadVideo) << "nothing is read or reported after the failing write";
    EXPECT_EQ(h.count(HostEvent::FrameReport), reads - 1) << "the frame whose write failed is not reported";
}

TEST(CompileFaults, AFileThatCannotBeClosedFailsWithFour) {
    TempPath out("closefail");
    TestHost h(out);
    h.frames = 4;
    FileSeam seam;
    seam.api.closeHandle = closeButFail;
    seam.install();
    DebugTexts d;
    EXPECT_EQ(h.run(), 4) << "a file that may not be whole is not a success";
    setFileApi(nullptr);
    EXPECT_TRUE(d.contains("AVIOutputFile::finalize() - File closing failed"));
    EXPECT_EQ(h.count(HostEvent::FrameReport), 4u) << "every frame went in before the close";
}

} // namespace
