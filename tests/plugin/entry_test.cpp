// The plug-in as a host sees it: the real DLL loaded with LoadLibrary, driven
// through its two exports, every record read byte by byte.
#include "common/LittleEndian.h"
#include "plugin/HostRecords.h"
#include "plugin/HostStringList.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Entry = int32_t(__cdecl*)(int32_t, int32_t, int32_t, int32_t);
using GetIds = int32_t(__cdecl*)(void*);

// The entry takes its addresses as 32-bit words, so the cast keeps the whole address only in a
// 32-bit process; in a wider one the upper half would be cut off and the DLL would write
// elsewhere.
int32_t word(const void* p) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p)); }

class PluginEntry : public testing::Test {
protected:
    // Runs before each test. A failed ASSERT here makes the framework skip the test body but still
    // run TearDown, which is why that checks the module for null before freeing it.
    void SetUp() override {
        module = LoadLibraryA(FLOUT_DLL);
        ASSERT_NE(module, nullptr) << "cannot load " << FLOUT_DLL;
        entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "floutentry")));
        getids = reinterpret_cast<GetIds>(reinterpret_cast<void*>(GetProcAddress(module, "floutentry_getids")));
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(getids, nullptr);
    }
    void TearDown() override {
        if (module) FreeLibrary(module);
    }

    int32_t call(int32_t code, int32_t obj, int32_t pos) { return entry(0x5A5A5A5A, code, obj, pos); }
    // Puts the plug-in through an info request whose answer the caller does not need. The buffer
    // is larger than the 272-byte record. A failed ASSERT leaves only this helper, so the calling
    // test carries on.
    void getInfo() {
        uint8_t info[512] = {};
        ASSERT_EQ(call(host::FLOUT_GETINFO, word(info), 0), 0);
    }

    struct Listing {
        std::vector<std::string> rows;
        uint32_t reply;
    };
    // Asks for a list and gives it back. The same code serves both: with addresses in both words
    // it fills the slot and the reply, and with the list itself and -1 it releases the list. The
    // rows are copied before the release because the list's memory belongs to the plug-in. The odd
    // start value of the reply makes an unwritten one show up.
    Listing listing(int32_t code) {
        uint32_t slot = 0;
        uint32_t reply = 0x12345678;
        EXPECT_EQ(call(code, word(&slot), word(&reply)), 0);
        Listing out{{}, reply};
        void* list = reinterpret_cast<void*>(static_cast<uintptr_t>(slot));
        EXPECT_NE(list, nullptr);
        if (!list) return out;
        for (uint32_t i = 0; i < host::stringCount(list); ++i) out.rows.push_back(host::stringAt(list, i));
        EXPECT_EQ(call(code, static_cast<int32_t>(slot), -1), 0);
        return out;
    }
    // The answer is a pair of words, the blob's address at 0 and its size at 4. Copying the bytes
    // lets a test compare this state with one queried after further calls. A null address gives an
    // empty vector.
    std::vector<uint8_t> queryState() {
        uint8_t reply[8] = {};
        EXPECT_EQ(call(host::FLOUT_QUERY, host::QUERY_STATE, word(reply)), 0);
        const uint8_t* blob = static_cast<const uint8_t*>(le::ptr(reply, 0));
        return blob ? std::vector<uint8_t>(blob, blob + le::u32(reply, 4)) : std::vector<uint8_t>();
    }
    // Passes the same address and size pair that the state query returns. The call is expected to
    // answer 0 for refused blobs too, so a test learns whether a blob was taken only by querying
    // the state afterwards.
    void setState(const void* blob, uint32_t size, int32_t obj = 0) {
        uint8_t pair[8];
        le::putPtr(pair, 0, blob);
        le::put32(pair, 4, size);
        EXPECT_EQ(call(host::FLOUT_SETSTATE, obj, word(pair)), 0);
    }

    // The two function pointers below point into this module and may be called only until TearDown
    // frees it.
    HMODULE module = nullptr;
    Entry entry = nullptr;
    GetIds getids = nullptr;
};

// The 0xAA fill tells written bytes from untouched ones, and the 28 bytes beyond the record give
// an overrun a place to show.
TEST_F(PluginEntry, InfoRequestFillsOnlyTheListedBytes) {
    uint8_t info[300];
    std::memset(info, 0xAA, sizeof info);
    ASSERT_EQ(call(host::FLOUT_GETINFO, word(info), 0), 0);
    EXPECT_EQ(std::memcmp(info, "AVI Output", 11), 0) << "display name with its NUL, 11 bytes";
    EXPECT_EQ(info[11], 0xAA) << "bytes after the name are left as the host set them";
    EXPECT_EQ(info[255], 0xAA);
    const uint8_t id[4] = {0x32, 0x4C, 0x4D, 0x44};
    EXPECT_EQ(std::memcmp(info + 256, id, 4), 0) << "identifier 0x444D4C32, little-endian";
    EXPECT_EQ(le::u32(info, 260), 1u);
    EXPECT_EQ(le::u32(info, 264), 1u);
    EXPECT_EQ(le::u32(info, 268), 1u);
    EXPECT_EQ(info[272], 0xAA) << "nothing is written past the 272-byte record";
}

TEST_F(PluginEntry, IdentifierTableIsAnEmptyZeroTerminatedList) {
    void* slot = nullptr;
    EXPECT_EQ(getids(&slot), 1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*static_cast<const uint32_t*>(slot), 0u);
}

// The reply is a zero-based row index: with four codecs and the uncompressed row it is 4, and with
// no codec installed it is 0.
TEST_F(PluginEntry, VideoListingEndsWithUncompressedAndMarksItWithoutChoice) {
    getInfo();
    Listing l = listing(host::FLOUT_VIDEOCODECS);
    ASSERT_FALSE(l.rows.empty());
    EXPECT_EQ(l.rows.back(), "Uncompressed Video");
    EXPECT_EQ(l.reply, l.rows.size() - 1) << "no codec chosen: the uncompressed row is selected";
}

TEST_F(PluginEntry, AudioListingWithoutChoiceRepliesDriverCountAndNoFormat) {
    getInfo();
    Listing l = listing(host::FLOUT_AUDIOFORMATS);
    ASSERT_GE(l.rows.size(), 3u);
    size_t n = l.rows.size();
    EXPECT_EQ(l.rows[n - 3], "Uncompressed Audio");
    EXPECT_EQ(l.rows[n - 2], "");
    EXPECT_EQ(l.rows[n - 1], "");
    // Each driver contributes its name, two rows per format and an empty row.
    uint32_t drivers = 0;
    // Walks the rows driver by driver, stopping at the three closing rows. One driver with two
    // formats gives a name, four format rows and an empty row, so n is 9: i goes to 1, 3, 5, finds
    // the empty row, moves to 6 and the loop ends with one driver. The expected reply is then
    // 0xFFFF0001.
    for (size_t i = 0; i + 3 < n;) {
        ++i;
        while (!l.rows[i].empty()) i += 2;
        ++i;
        ++drivers;
    }
    EXPECT_EQ(l.reply, 0xFFFF0000u | drivers)
        << "driver half: the index of \"Uncompressed Audio\"; format half: none";
}

// Reads the list's raw memory instead of going through the host helpers, so the layout itself is
// tested: begin, end and capacity end at 4, 8 and 12 of the list, and in each element the text at
// 4, the length at 20 and the capacity at 24.
TEST_F(PluginEntry, StringListElementsHoldShortTextInPlaceAndLongTextOnTheHeap) {
    getInfo();
    uint32_t slot = 0;
    int32_t reply = 0;
    ASSERT_EQ(call(host::FLOUT_AUDIOFORMATS, word(&slot), word(&reply)), 0);
    const uint8_t* list = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(slot));
    ASSERT_NE(list, nullptr);
    uint32_t begin = le::u32(list, 4), end = le::u32(list, 8), capEnd = le::u32(list, 12);
    ASSERT_EQ((end - begin) % 28, 0u) << "elements are 28 bytes";
    EXPECT_GE(capEnd, end);
    const uint8_t* last = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(end)) - 28;
    // The list ends "Uncompressed Audio" (18 bytes, on the heap), "", "".
    EXPECT_EQ(le::u32(last, 20), 0u) << "length of the empty text";
    EXPECT_EQ(le::u32(last, 24), 15u) << "in-place texts have capacity 15";
    EXPECT_EQ(last[4], 0) << "the empty text is stored in place";
    const uint8_t* longOne = last - 2 * 28;
    EXPECT_EQ(le::u32(longOne, 20), 18u);
    EXPECT_GE(le::u32(longOne, 24), 18u) << "heap texts have capacity of at least their length";
    // With a capacity above 15 the bytes at offset 4 hold the address of the text, not the text
    // itself.
    EXPECT_STREQ(static_cast<const char*>(le::ptr(longOne, 4)), "Uncompressed Audio");
    EXPECT_EQ(call(host::FLOUT_AUDIOFORMATS, static_cast<int32_t>(slot), -1), 0);
}

TEST_F(PluginEntry, ReleasingANullListDoesNothing) {
    EXPECT_EQ(call(host::FLOUT_VIDEOCODECS, 0, -1), 0);
    EXPECT_EQ(call(host::FLOUT_AUDIOFORMATS, 0, -1), 0);
    // -1 in both words is the apply sentinel meeting the release one: there
    // is no list at 0xFFFFFFFF to free.
    EXPECT_EQ(call(host::FLOUT_VIDEOCODECS, -1, -1), 0);
    EXPECT_EQ(call(host::FLOUT_AUDIOFORMATS, -1, -1), 0);
}

// The second word is an address and not -1, so this is a request for a list, not a release.
TEST_F(PluginEntry, AudioListingWithNullSlotDoesNothing) {
    getInfo();
    int32_t reply = 77;
    EXPECT_EQ(call(host::FLOUT_AUDIOFORMATS, 0, word(&reply)), 0);
    EXPECT_EQ(reply, 77) << "nothing is written when there is no slot for the list";
}

// Each query has its own reply shape: a mask word followed by text for video, bare text for audio,
// and a fixed four bytes, NUL included, for the extension.
TEST_F(PluginEntry, QueriesAnswerDescriptionsAndExtension) {
    getInfo();
    uint8_t video[300];
    std::memset(video, 0xAA, sizeof video);
    ASSERT_EQ(call(host::FLOUT_QUERY, host::QUERY_VIDEODESC, word(video)), 0);
    EXPECT_EQ(le::u32(video, 0), 0u) << "no codec chosen: the selection's layout mask is 0";
    EXPECT_STREQ(reinterpret_cast<const char*>(video + 4), "Uncompressed");

    char audio[300];
    ASSERT_EQ(call(host::FLOUT_QUERY, host::QUERY_AUDIODESC, word(audio)), 0);
    EXPECT_STREQ(audio, "Uncompressed");

    char ext[8];
    std::memset(ext, 0xAA, sizeof ext);
    ASSERT_EQ(call(host::FLOUT_QUERY, host::QUERY_EXTENSION, word(ext)), 0);
    EXPECT_EQ(std::memcmp(ext, "avi", 4), 0);
    EXPECT_EQ(static_cast<uint8_t>(ext[4]), 0xAA) << "four bytes exactly";
}

TEST_F(PluginEntry, UnknownCodesAndSubCodesReturnZeroAndTouchNothing) {
    getInfo();
    uint8_t reply[16];
    std::memset(reply, 0xAA, sizeof reply);
    EXPECT_EQ(call(host::FLOUT_QUERY, 4, word(reply)), 0);
    EXPECT_EQ(call(host::FLOUT_QUERY, -3, word(reply)), 0);
    // The buffer goes in both words, so a write through either one would show in the check below.
    EXPECT_EQ(call(7, word(reply), word(reply)), 0);
    EXPECT_EQ(call(-1, 0, 0), 0);
    for (uint8_t b : reply) EXPECT_EQ(b, 0xAA);
}

// A blob as the host keeps it: no codec, an 18-byte audio format of driver 7
// without extra bytes.
std::vector<uint8_t> audioOnlyBlob() {
    // Five header words make 20 bytes, the format takes 18 from offset 20, and the record count
    // takes the last 4 at offset 38, 42 in all.
    std::vector<uint8_t> b(24 + 18);
    le::put32(b.data(), 0, 0x00106600);
    le::put32(b.data(), 4, static_cast<uint32_t>(b.size()));
    le::put32(b.data(), 8, 0);
    le::put32(b.data(), 12, 7);
    le::put32(b.data(), 16, 18);
    // Distinct byte values make a shifted or partly copied format differ from the original.
    for (int i = 0; i < 16; ++i) b[20 + i] = static_cast<uint8_t>(i + 1);
    le::put16(b.data(), 36, 0);  // cbSize: no extra bytes
    le::put32(b.data(), 38, 0);
    return b;
}

TEST_F(PluginEntry, StateRoundTripsThroughTheHost) {
    getInfo();
    std::vector<uint8_t> blob = audioOnlyBlob();
    setState(blob.data(), static_cast<uint32_t>(blob.size()));
    EXPECT_EQ(queryState(), blob) << "the state query hands back what the state request applied";
}

TEST_F(PluginEntry, RejectedBlobsLeaveTheStateUnchanged) {
    getInfo();
    std::vector<uint8_t> good = audioOnlyBlob();
    setState(good.data(), static_cast<uint32_t>(good.size()));
    const std::vector<uint8_t> before = queryState();
    // Without a state in place, the final comparison would hold even if no blob had ever been
    // applied.
    ASSERT_FALSE(before.empty());

    std::vector<uint8_t> wrongTag = good;
    le::put32(wrongTag.data(), 0, 0x00106601);
    std::vector<uint8_t> wrongSize = good;
    le::put32(wrongSize.data(), 4, static_cast<uint32_t>(good.size() + 1));
    std::vector<uint8_t> other = good;
    // Well formed, but with driver 9 instead of 7, so if one of the calls that pass it below were
    // applied, the query would return a different blob.
    le::put32(other.data(), 12, 9);

    setState(nullptr, static_cast<uint32_t>(good.size()));
    setState(other.data(), 0);
    setState(wrongTag.data(), static_cast<uint32_t>(wrongTag.size()));
    setState(wrongSize.data(), static_cast<uint32_t>(wrongSize.size()));
    setState(other.data(), static_cast<uint32_t>(other.size()), 1);  // obj must be 0
    // Here the pair itself is missing, whereas the first call above hands over a pair whose blob
    // address is null.
    EXPECT_EQ(call(host::FLOUT_SETSTATE, 0, 0), 0) << "a null pair is refused";
    EXPECT_EQ(queryState(), before);
}

TEST_F(PluginEntry, CompileWithoutStreamsIsRefusedWithResult3) {
    getInfo();
    uint8_t job[1060] = {};
    // A refused compile is reported through the return value, unlike a refused state request,
    // which still returns 0.
    EXPECT_EQ(call(host::FLOUT_COMPILE, word(job), 0), 3);
}

} // namespace
