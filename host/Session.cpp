#include "host/Session.h"

#include "plugin/HostRecords.h"
#include "plugin/HostStringList.h"

#include <cstdio>
#include <cstring>

bool Session::open(const std::string& dllPath) {
    if (!library.load(dllPath)) return false;
    uint8_t info[512] = {};
    library.call(host::FLOUT_GETINFO, info, nullptr);
    displayName.assign(reinterpret_cast<const char*>(info), strnlen(reinterpret_cast<const char*>(info), 256));
    pluginId = le::u32(info, host::info::kId);
    opened = true;
    return true;
}

Session::~Session() {
    if (opened) library.call(host::FLOUT_SHUTDOWN, 0, 0);
}

Listing Session::listing(int32_t code) const {
    Listing out;
    uint32_t slot = 0;
    int32_t reply = 0;
    library.call(code, &slot, &reply);
    void* list = reinterpret_cast<void*>(static_cast<uintptr_t>(slot));
    if (list) {
        for (uint32_t i = 0; i < host::stringCount(list); ++i) out.rows.push_back(host::stringAt(list, i));
        library.call(code, static_cast<int32_t>(slot), -1);
    }
    out.reply = static_cast<uint32_t>(reply);
    return out;
}

Listing Session::videoListing() const { return listing(host::FLOUT_VIDEOCODECS); }
Listing Session::audioListing() const { return listing(host::FLOUT_AUDIOFORMATS); }

std::string Session::videoDescription(uint32_t* layouts) const {
    uint8_t reply[4 + 260] = {};
    library.call(host::FLOUT_QUERY, host::QUERY_VIDEODESC, PluginLibrary::ptrWord(reply));
    if (layouts) *layouts = le::u32(reply, 0);
    return std::string(reinterpret_cast<const char*>(reply + 4), strnlen(reinterpret_cast<const char*>(reply + 4), 256));
}

std::string Session::audioDescription() const {
    char reply[260] = {};
    library.call(host::FLOUT_QUERY, host::QUERY_AUDIODESC, PluginLibrary::ptrWord(reply));
    return std::string(reply, strnlen(reply, 256));
}

std::string Session::extension() const {
    char reply[16] = {};
    library.call(host::FLOUT_QUERY, host::QUERY_EXTENSION, PluginLibrary::ptrWord(reply));
    return std::string(reply, strnlen(reply, sizeof reply));
}

std::vector<uint8_t> Session::queryState() const {
    uint8_t reply[8] = {};
    library.call(host::FLOUT_QUERY, host::QUERY_STATE, PluginLibrary::ptrWord(reply));
    const uint8_t* blob = static_cast<const uint8_t*>(le::ptr(reply, 0));
    uint32_t size = le::u32(reply, 4);
    return blob ? std::vector<uint8_t>(blob, blob + size) : std::vector<uint8_t>();
}

void Session::setState(const std::vector<uint8_t>& blob) const {
    uint8_t pair[8];
    le::putPtr(pair, 0, blob.data());
    le::put32(pair, 4, static_cast<uint32_t>(blob.size()));
    library.call(host::FLOUT_SETSTATE, 0, PluginLibrary::ptrWord(pair));
}

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

void printVideoListing(const Listing& l) {
    std::printf("video codecs (%u rows, selected row %d):\n", static_cast<unsigned>(l.rows.size()),
                static_cast<int32_t>(l.reply));
    for (size_t i = 0; i < l.rows.size(); ++i)
        std::printf("  %c %2u  %s\n", static_cast<int32_t>(i) == static_cast<int32_t>(l.reply) ? '*' : ' ',
                    static_cast<unsigned>(i), l.rows[i].c_str());
}

// The audio listing's rows: per driver its name, label and triple per format,
// and an empty row; then "Uncompressed Audio" and two empty rows.
void printAudioListing(const Listing& l) {
    unsigned driverRow = l.reply & 0xFFFF, formatRow = l.reply >> 16;
    std::printf("audio formats (reply 0x%08X: driver %u, format %s):\n", l.reply, driverRow,
                formatRow == 0xFFFF ? "none" : std::to_string(formatRow).c_str());
    size_t i = 0;
    unsigned driver = 0;
    while (i < l.rows.size()) {
        const std::string& name = l.rows[i++];
        std::printf("  %c %2u  %s\n", driver == driverRow ? '*' : ' ', driver, name.c_str());
        if (name == "Uncompressed Audio") break;
        unsigned format = 0;
        while (i + 1 < l.rows.size() && !l.rows[i].empty()) {
            bool chosen = driver == driverRow && format == formatRow;
            std::printf("      %c %u:%-3u %s  [%s]\n", chosen ? '*' : ' ', driver, format,
                        l.rows[i].c_str(), l.rows[i + 1].c_str());
            i += 2;
            ++format;
        }
        ++i;  // the empty row closing the driver
        ++driver;
    }
}
