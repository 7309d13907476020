/*
 * Speaks the plug-in's request protocol and turns its raw replies into strings, vectors and
 * listings. open must succeed before any request is made, and the destructor sends the shutdown
 * request only after such an open. Requests pass the address of a zeroed reply buffer as a 32-bit
 * word, and the results are copied out before the method returns. The free functions at the end
 * work on a copied Listing alone and split or print its rows.
 */
#include "host/Session.h"

#include "plugin/HostRecords.h"
#include "plugin/HostStringList.h"

#include <cstdio>
#include <cstring>

bool Session::open(const std::string& dllPath) {
    if (!library.load(dllPath)) return false;
    uint8_t info[512] = {};
    library.call(host::FLOUT_GETINFO, info, nullptr);
    // The length is bounded, so a name that fills its 256 bytes without a terminating zero is
    // still read correctly.
    displayName.assign(reinterpret_cast<const char*>(info), strnlen(reinterpret_cast<const char*>(info), 256));
    pluginId = le::u32(info, host::info::kId);
    opened = true;
    return true;
}

Session::~Session() {
    // The library member is destroyed after this body, so the DLL is still loaded when it gets the
    // request.
    if (opened) library.call(host::FLOUT_SHUTDOWN, 0, 0);
}

Listing Session::listing(int32_t code) const {
    Listing out;
    uint32_t slot = 0;
    int32_t reply = 0;
    // The first call puts the address of a list into slot and a number into reply. The second,
    // with the list and -1, releases it, so the rows must be copied in between.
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
    // The reply starts with a 32-bit layout mask, followed by the text. A caller that does not
    // want the mask passes null.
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
    // The reply is an address and a size; a null address gives an empty vector.
    const uint8_t* blob = static_cast<const uint8_t*>(le::ptr(reply, 0));
    uint32_t size = le::u32(reply, 4);
    return blob ? std::vector<uint8_t>(blob, blob + size) : std::vector<uint8_t>();
}

void Session::setState(const std::vector<uint8_t>& blob) const {
    uint8_t pair[8];
    // The plug-in gets the address of the vector's own bytes, not a copy, so blob must stay
    // unchanged during the call.
    le::putPtr(pair, 0, blob.data());
    le::put32(pair, 4, static_cast<uint32_t>(blob.size()));
    library.call(host::FLOUT_SETSTATE, 0, PluginLibrary::ptrWord(pair));
}

void printVideoListing(const Listing& l) {
    // The reply is taken as signed, so -1 matches no row and none is marked.
    std::printf("video codecs (%u rows, selected row %d):\n", static_cast<unsigned>(l.rows.size()),
                static_cast<int32_t>(l.reply));
    for (size_t i = 0; i < l.rows.size(); ++i)
        std::printf("  %c %2u  %s\n", static_cast<int32_t>(i) == static_cast<int32_t>(l.reply) ? '*' : ' ',
                    static_cast<unsigned>(i), l.rows[i].c_str());
}

std::vector<AudioDriverRows> audioDriversOf(const Listing& l) {
    std::vector<AudioDriverRows> drivers;
    size_t i = 0;
    while (i < l.rows.size() && l.rows[i] != "Uncompressed Audio") {
        AudioDriverRows d;
        d.name = l.rows[i++];
        // Formats come as two rows each, up to an empty row. The bound on i + 1 keeps a list that
        // ends early from being read past its end.
        while (i + 1 < l.rows.size() && !l.rows[i].empty()) {
            d.formats.push_back({l.rows[i], l.rows[i + 1]});
            i += 2;
        }
        ++i;  // the empty row closing the driver
        drivers.push_back(d);
    }
    return drivers;
}

void printAudioListing(const Listing& l) {
    // The reply packs two row numbers: 0x00020001 means driver 1, format 2.
    const unsigned driverRow = l.reply & 0xFFFF, formatRow = l.reply >> 16;
    const std::vector<AudioDriverRows> drivers = audioDriversOf(l);
    std::printf("audio formats (--audio DRIVER:FORMAT, * marks the choice, [bytes/s channels Hz]):\n");
    for (unsigned d = 0; d < drivers.size(); ++d) {
        std::printf("  %c %2u  %s\n", d == driverRow ? '*' : ' ', d, drivers[d].name.c_str());
        for (unsigned f = 0; f < drivers[d].formats.size(); ++f)
            std::printf("      %c %u:%-3u %s  [%s]\n", d == driverRow && f == formatRow ? '*' : ' ', d, f,
                        drivers[d].formats[f].label.c_str(), drivers[d].formats[f].triple.c_str());
    }
    // Uncompressed audio takes the number after the last driver: with three drivers, numbered 0 to
    // 2, it is row 3.
    const unsigned pcm = static_cast<unsigned>(drivers.size());
    std::printf("  %c %2u  Uncompressed Audio\n", driverRow == pcm ? '*' : ' ', pcm);
}
