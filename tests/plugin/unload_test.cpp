// The handles the plug-in holds open between calls, when the host ends it
// without a shutdown. A host that frees the library with FreeLibrary gets
// every codec handle and ACM driver and stream closed, so that a host
// loading and freeing the plug-in again and again holds no more open than
// before. A host whose process ends with them open gets no message from the
// plug-in to a codec or ACM driver whose DLL the loader has detached first.
#include "tests/plugin/PatternChoice.h"
#include "tests/video/PluginHost.h"
#include "tests/video/ScriptedCodecs.h"

#include "drivers/acm_test/AcmDriverAbi.h"
#include "drivers/acm_test/TestAcmControl.h"

#include <windows.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace video_test;
using testcodec::ACCEPT_RGB24;
using testcodec::kSlot1;

namespace {

class Unload : public ScriptedCodecs {
protected:
    void SetUp() override {
        ScriptedCodecs::SetUp();
        ASSERT_TRUE(acm.loaded()) << "the test ACM driver is installed in the prefix";
        ASSERT_TRUE(acm.set(testacm::Script()));
    }

    testacm::Control acm;
};

// Each round: the info request opens every installed codec (four slots of
// the test codec), a listing refilters them, and an export with audio runs
// on an instance of its own; then the library is freed without a shutdown.
// Once the catalogue closed its handles only on a shutdown or the next info
// request of the same library, so every round left four instances open.
TEST_F(Unload, FreeingThePluginWithoutAShutdownClosesEveryHandle) {
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"One"), 4, 0x10));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        control.clearLog();
        ASSERT_TRUE(acm.set(testacm::Script()));
        {
            PluginDll dll;
            ASSERT_TRUE(dll.ok()) << "cannot load " << FLOUT_DLL;
            dll.getInfo();
            const std::vector<uint8_t> choice = plugin_test::patternChoice(kSlot1);
            ASSERT_FALSE(choice.empty());
            dll.setState(choice);
            ASSERT_EQ(dll.videoListing().size(), 2u) << "the scripted codec and uncompressed video";
            TempPath file("unload");
            ExportJob job;
            job.path = file.path();
            job.frames = 3;
            job.audio = true;
            ASSERT_EQ(job.run(dll), 0);
            EXPECT_EQ(leftOpen().size(), testcodec::kSlotCount) << "the catalogue's instances, one per slot";
            dll.freeWithoutShutdown();
        }
        EXPECT_TRUE(leftOpen().empty()) << leftOpen().size() << " instances left open by the freed plug-in";
        const testacm::Stats st = acm.stats();
        EXPECT_EQ(st.streamOpens, 1u);
        EXPECT_EQ(st.streamCloses, st.streamOpens);
        EXPECT_EQ(st.driverCloses, st.driverOpens) << "every instance of the ACM driver was closed";
    }
}

// The messages of the lines "ACM AFTER-DETACH <hex>" that are stream
// messages. Wine's ACM itself closes, disables and frees a driver still open
// when its own DLL is detached (it sends those after the driver's detach);
// only a program's calls send the stream messages.
std::vector<UINT> streamMessagesAfterDetach(const std::string& log) {
    std::vector<UINT> out;
    std::istringstream lines(log);
    std::string who, what;
    unsigned msg = 0;
    while (lines >> who >> what >> std::hex >> msg)
        if (msg >= acmdrv::kStreamOpen && msg <= acmdrv::kStreamUpdate) out.push_back(msg);
    return out;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The exit host (exit_host.cpp) in a process of its own, with the test
// codec scripted and both drivers' logs in files.
struct ExitRun {
    bool finished = false;
    DWORD status = 0;
    std::string codecLog, acmLog;
};

ExitRun runExitHost(const char* mode) {
    ExitRun run;
    TempPath scriptFile("exit-script"), codecLog("exit-codec-log"), acmLog("exit-acm-log"), avi("exit-avi");
    {
        std::ofstream script(scriptFile.path(), std::ios::binary);
        script << "TST1 layouts=1 state=10111213\n";
    }
    SetEnvironmentVariableA(testcodec::kScriptVariable, scriptFile.path().c_str());
    SetEnvironmentVariableA(testcodec::kLogVariable, codecLog.path().c_str());
    SetEnvironmentVariableA(testacm::kLogVariable, acmLog.path().c_str());
    std::string command = std::string("\"") + EXIT_HOST + "\" " + mode + " \"" + FLOUT_DLL + "\" \"" + avi.path() + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const BOOL created =
        CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA(testcodec::kScriptVariable, nullptr);
    SetEnvironmentVariableA(testcodec::kLogVariable, nullptr);
    SetEnvironmentVariableA(testacm::kLogVariable, nullptr);
    EXPECT_TRUE(created) << "cannot start " << EXIT_HOST;
    if (!created) return run;
    // A plug-in that waits on a detached driver at the end hangs the process.
    run.finished = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    if (!run.finished) TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    run.codecLog = readAll(codecLog.path());
    run.acmLog = readAll(acmLog.path());
    return run;
}

// At the process's end the loader detaches the codec and ACM DLLs, loaded
// after the plug-in, before the plug-in; what the plug-in sends them then
// runs code of a DLL that has ended. The process ends when its host says,
// with the status it gives, and no driver hears from the plug-in after its
// detach. A process in which nothing else holds the codecs frees their DLLs
// while the plug-in is freed, and goes on.
TEST_F(Unload, AProcessThatEndsWithHandlesOpenSendsNothingToDetachedDrivers) {
    struct Case {
        const char* mode;
        const char* open;
    } cases[] = {
        {"info", "the catalogue's codecs"},
        {"export", "an export's codec instance, begun, and its conversion stream"},
        {"reload", "nothing, after three rounds of a plug-in freed with its codecs open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ending with ") + c.open + " open");
        const ExitRun run = runExitHost(c.mode);
        ASSERT_TRUE(run.finished) << "the process did not end";
        EXPECT_EQ(run.status, 7u) << "the status the host ended with";
        if (std::string(c.mode) != "info") {
            EXPECT_NE(run.codecLog.find("TST1 COMPRESS_BEGIN"), std::string::npos) << "the export had begun";
        }
        EXPECT_EQ(run.codecLog.find(testcodec::kAfterDetach), std::string::npos) << run.codecLog;
        EXPECT_TRUE(streamMessagesAfterDetach(run.acmLog).empty()) << run.acmLog;
    }
}

} // namespace
