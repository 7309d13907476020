// The error objects: bounded formatting, the two-step Win32 message and copies
// that own their text.
#include "errors/MyError.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

TEST(MyError, FormatsWithArguments) {
    MyError e("%s error: couldn't add chunk to index", "AVIOutput");
    EXPECT_STREQ(e.message(), "AVIOutput error: couldn't add chunk to index");
}

// The letters repeat every 26 places, so comparing with the first 255 input characters would show
// text that was shifted or dropped, not just a wrong length. The last one kept is index 254, and
// 254 % 26 is 20, which gives 'u'.
TEST(MyError, LongExpansionKeepsExactlyTheFirst255Characters) {
    std::string longText(400, 'x');
    for (size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char>('a' + i % 26);
    MyError e("%s", longText.c_str());
    ASSERT_NE(e.message(), nullptr);
    EXPECT_EQ(std::strlen(e.message()), 255u) << "the message buffer holds 255 characters and a terminator";
    EXPECT_EQ(std::string(e.message()), longText.substr(0, 255));
}

TEST(MyError, CopyOwnsItsOwnText) {
    // The original is on the heap so that it can be deleted before the copy is read. A copy that
    // shared its pointer would then be reading freed memory.
    MyError* original = new MyError("text %d", 42);
    MyError copy(*original);
    EXPECT_NE(copy.message(), original->message()) << "each copy has its own buffer";
    delete original;
    EXPECT_STREQ(copy.message(), "text 42") << "the copy outlives the original";
}

TEST(MyMemoryError, ReadsOutOfMemory) {
    MyMemoryError e;
    EXPECT_STREQ(e.message(), "Out of memory");
}

TEST(MyWin32Error, PrefixIsExpandedThenTheSystemTextAppended) {
    // The first expansion turns this into "AVIOutput: %s"; the doubled percent sign is what leaves
    // a place for the system text in the second step.
    MyWin32Error e("%s: %%s", ERROR_FILE_NOT_FOUND, "AVIOutput");
    ASSERT_NE(e.message(), nullptr);
    std::string text = e.message();
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check.
    EXPECT_EQ(text.rfind("AVIOutput: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::strlen("AVIOutput: ")) << "the system's description follows the prefix";
    EXPECT_EQ(text.find('\n'), std::string::npos) << "the final line end of the system text is stripped";
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(MyWin32Error, CodeWithoutSystemTextNamesTheCode) {
    // 0x2000ABCD has the customer bit set: no system message exists for it.
    MyWin32Error e("%s: %%s", 0x2000ABCDu, "AVIOutput");
    EXPECT_STREQ(e.message(), "AVIOutput: error 0x2000ABCD");
}

// One line end is either "\r\n" or a lone "\n". Two in a row lose only the last, and the empty and
// one-character inputs cover the start of the buffer, where there is no earlier character to look
// at.
TEST(MyWin32Error, SystemTextLosesOneFinalLineEnd) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"Access is denied.\r\n", "Access is denied."},
        {"Access is denied.\n", "Access is denied."},
        {"\n", ""},
        {"two\r\n\r\n", "two\r\n"},
        {"no line end", "no line end"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The text is stripped in place, so each literal is first copied into writable memory.
        char buffer[64];
        std::strcpy(buffer, c.in);
        stripFinalLineEnd(buffer);
        EXPECT_STREQ(buffer, c.out) << "input " << testing::PrintToString(std::string(c.in));
    }
}

TEST(MyError, ThrownDerivedObjectsArriveAsMyErrorWithTheirText) {
    // Catching by value copies only the MyError part of the thrown object, so the text has to be
    // held by the base class and survive that copy.
    try {
        throw MyMemoryError();
    } catch (MyError e) {
        EXPECT_STREQ(e.message(), "Out of memory");
    }
    try {
        throw MyWin32Error("%s: %%s", ERROR_DISK_FULL, "AVIOutput");
    } catch (MyError e) {
        ASSERT_NE(e.message(), nullptr);
        EXPECT_EQ(std::string(e.message()).rfind("AVIOutput: ", 0), 0u);
    }
}
