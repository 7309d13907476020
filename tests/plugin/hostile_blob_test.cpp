// Settings blobs whose stated sizes and counts do not fit the bytes present,
// handed to the DLL as a host hands them over, each placed so that its last
// byte sits just before a page the process may not read. Each is refused
// whole: the state the plug-in reports stays byte for byte what it was, and
// an export afterwards runs with the choice made before, whose audio format
// goes into the file as the catalogue gave it.
#include "audio/AcmWalk.h"
#include "common/GuardedBuffer.h"
#include "common/LittleEndian.h"
#include "common/RiffReader.h"
#include "drivers/acm_test/TestAcmControl.h"
#include "video/PluginHost.h"
#include "video/ScriptedCodecs.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace video_test;

namespace {

// The good blob: codec TST1 with a 4-byte state, the test driver's pattern
// format at 44.1 kHz (20 bytes, cbSize 2). Its offsets:
constexpr size_t kSizeWord = 4;
constexpr size_t kFormat = 20;                 // N at 16, the format's 20 bytes from 20
constexpr size_t kCbSize = kFormat + 16;       // 36
constexpr size_t kCount = kFormat + 20;        // M at 40
constexpr size_t kStateSize = kCount + 4 + 4;  // the record's FourCC at 44, S at 48
constexpr size_t kGoodBytes = kStateSize + 4 + 3 * 4;

struct Field {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
};

void put(std::vector<uint8_t>& b, size_t at, uint32_t v) { le::put32(b.data(), at, v); }

const Field kFields[] = {
    {"the stored size one above the bytes present", [](auto& b) { put(b, kSizeWord, kGoodBytes + 1); }},
    {"the stored size one below the bytes present", [](auto& b) { put(b, kSizeWord, kGoodBytes - 1); }},
    {"fewer bytes than a blob's header", [](auto& b) { b.resize(16); put(b, kSizeWord, 16); }},
    {"N one past the bytes present", [](auto& b) { put(b, 16, kGoodBytes - 23); }},
    {"N near 4 GiB", [](auto& b) { put(b, 16, 0xFFFFFFF0u); }},
    {"cbSize one past the format's bytes", [](auto& b) { le::put16(b.data(), kCbSize, 3); }},
    {"cbSize 65535 in a 20-byte format", [](auto& b) { le::put16(b.data(), kCbSize, 0xFFFF); }},
    {"M one more than the records present", [](auto& b) { put(b, kCount, 2); }},
    {"M of 4 billion", [](auto& b) { put(b, kCount, 0xFFFFFFFFu); }},
    {"the blob cut after M", [](auto& b) { b.resize(kCount + 4); put(b, kSizeWord, kCount + 4); }},
    {"S one past the bytes present", [](auto& b) { put(b, kStateSize, 5); }},
    {"3 x S wrapping in 32 bits", [](auto& b) { put(b, kStateSize, 0x55555556u); }},
    {"S negative as a signed size", [](auto& b) { put(b, kStateSize, 0x80000004u); }},
};

void PrintTo(const Field& f, std::ostream* os) { *os << f.what; }

class HostileBlob : public ScriptedCodecs, public ::testing::WithParamInterface<Field> {};

bool patternFormat(HACMDRIVERID* id, std::vector<uint8_t>* bytes) {
    for (const acmwalk::Accepted& a : acmwalk::accepted(44100, 2))
        if (a.driverName == testacm::kLongName && a.formatTag == testacm::kTagPattern &&
            acmwalk::rateOf(a.bytes) == 44100) {
            *id = a.driverId;
            *bytes = a.bytes;
            return true;
        }
    return false;
}

void setGuarded(const PluginDll& dll, GuardedBuffer& guard, const std::vector<uint8_t>& blob) {
    uint8_t pair[8];
    le::putPtr(pair, 0, guard.place(blob));
    le::put32(pair, 4, static_cast<uint32_t>(blob.size()));
    dll.call(4, 0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(pair)));
}

TEST_P(HostileBlob, IsRefusedWholeAndNothingReadsPastIt) {
    testacm::Control acm;
    ASSERT_TRUE(acm.loaded()) << "the test ACM driver is installed in the prefix";
    script(testcodec::kSlot1, withState(accepting(testcodec::ACCEPT_YUY2), 4, 0x21));
    HACMDRIVERID driver = nullptr;
    std::vector<uint8_t> format;
    ASSERT_TRUE(patternFormat(&driver, &format));
    ASSERT_EQ(format.size(), 20u);
    ASSERT_EQ(le::u16(format.data(), 16), 2u);
    const std::vector<uint8_t> good =
        settingsBlob(testcodec::kSlot1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(driver)), format,
                     {{testcodec::kSlot1, stateBytes(4, 0x40), stateBytes(4, 0x50), stateBytes(4, 0x60)}});
    ASSERT_EQ(good.size(), kGoodBytes);

    PluginDll dll;
    ASSERT_TRUE(dll.ok()) << "cannot load " << FLOUT_DLL;
    dll.getInfo();
    GuardedBuffer guard(4096);
    ASSERT_TRUE(guard.ok());
    setGuarded(dll, guard, good);
    const std::vector<uint8_t> before = dll.queryState();
    ASSERT_EQ(before, good) << "the good blob is taken whole";
    const std::string audioBefore = dll.audioDescription();
    ASSERT_EQ(audioBefore, testacm::kLongName);

    std::vector<uint8_t> hostile = good;
    GetParam().damage(hostile);
    setGuarded(dll, guard, hostile);
    EXPECT_EQ(dll.queryState(), before) << "the state after the hostile blob";
    EXPECT_EQ(dll.audioDescription(), audioBefore);
    EXPECT_EQ(dll.videoDescription(), "Scriptable test codec 1");

    TempPath file("hostile");
    ExportJob job;
    job.path = file.path();
    job.layout = 4;
    job.frames = 3;
    job.audio = true;
    ASSERT_EQ(job.run(dll), 0);
    riff::FileSource source(file.path());
    riff::Reader reader(source);
    riff::AviFile avi(reader);
    ASSERT_TRUE(reader.problems().empty());
    ASSERT_EQ(avi.streams.size(), 2u);
    ASSERT_TRUE(avi.streams[1].strf);
    EXPECT_EQ(reader.data(*avi.streams[1].strf), format) << "the file's audio format is the one chosen before";
}

std::string fieldName(const ::testing::TestParamInfo<Field>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fields, HostileBlob, ::testing::ValuesIn(kFields), fieldName);

} // namespace
