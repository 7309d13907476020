// A test program that ends in each of the ways a test program can end, for
// the check that the test runner's verdict tells them apart. The first
// argument names the way; GoogleTest takes the rest.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string way;

void fault() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

DWORD WINAPI idle(void*) { return 0; }
DWORD WINAPI faulting(void*) {
    fault();
    return 0;
}

void runThread(LPTHREAD_START_ROUTINE body) {
    HANDLE t = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

TEST(CrashProbe, EndsAsAsked) {
    if (way == "pass") return;
    if (way == "fail") {
        ADD_FAILURE() << "a failed expectation";
        return;
    }
    if (way == "fault-after-thread") {
        // The case Wine reports with exit status 0.
        runThread(idle);
        fault();
    } else if (way == "fault-on-thread") {
        runThread(faulting);
    } else if (way == "fault-unguarded") {
        // Without the test programs' own filter only Wine's report of the
        // fault is left to go by.
        SetUnhandledExceptionFilter(nullptr);
        runThread(idle);
        fault();
    } else if (way == "exit-early") {
        ExitProcess(0);
    } else if (way == "fault-at-exit") {
        // After GoogleTest's summary: only the report of the fault tells.
        std::atexit([] {
            SetUnhandledExceptionFilter(nullptr);
            runThread(idle);
            fault();
        });
        return;
    }
    ADD_FAILURE() << "still running after '" << way << "'";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: crash_probe pass|fail|fault-after-thread|fault-on-thread|"
                             "fault-unguarded|exit-early|fault-at-exit [gtest options]\n");
        return 2;
    }
    way = argv[1];
    argv[1] = argv[0];
    int rest = argc - 1;
    testing::InitGoogleTest(&rest, argv + 1);
    return RUN_ALL_TESTS();
}
