// A look inside the plug-in's state for tests that link the plug-in's code:
// the catalogues, the choice, the pending rows, and what an export borrows.
#pragma once

#include "plugin/PluginApp.h"

class PluginAppProbe {
public:
    static CodecCatalogue& codecs(PluginApp& app = theApp()) { return app.codecs; }
    static AudioCatalogue& audioFormats(PluginApp& app = theApp()) { return app.audioFormats; }
    static OutputSelection& selection(PluginApp& app = theApp()) { return app.selection; }
    static PendingChoice& pending(PluginApp& app = theApp()) { return app.pending; }
    static VideoSequenceCompressor& compressor(PluginApp& app = theApp()) { return app.compressor; }
    static AudioConversion& conversion(PluginApp& app = theApp()) { return app.conversion; }
    static bool exporting(PluginApp& app = theApp()) { return app.exporting; }
    // The plug-in as it is at load: no codec known, nothing chosen, the
    // pending rows 0. The codecs' handles are closed first.
    static void reset(PluginApp& app = theApp()) {
        app.codecs.closeCodecs();
        app.codecs = CodecCatalogue();
        app.selection = OutputSelection();
        app.pending = PendingChoice();
    }
    static void refreshCatalogues(PluginApp& app = theApp()) {
        const CallLock::Held held(app.lock);
        app.RefreshCatalogues();
    }
    // The chosen codec's catalogue entry, or null for uncompressed video.
    static const VideoCodecEntry* chosenCodec(PluginApp& app = theApp()) {
        return ::chosenCodec(app.selection, app.codecs);
    }
    // The two texts of the current choice, as the queries give them.
    static std::string videoDescription(PluginApp& app = theApp()) {
        uint8_t reply[4 + 256] = {};
        app.Query(host::QUERY_VIDEODESC, reply);
        return reinterpret_cast<const char*>(reply + 4);
    }
    static uint32_t videoLayouts(PluginApp& app = theApp()) {
        uint8_t reply[4 + 256] = {};
        app.Query(host::QUERY_VIDEODESC, reply);
        return le::u32(reply, 0);
    }
    static std::string audioDescription(PluginApp& app = theApp()) {
        char reply[256] = {};
        app.Query(host::QUERY_AUDIODESC, reply);
        return reply;
    }
    // The usable row of a catalogue entry of that FourCC chosen as the codec.
    static bool chooseUsable(int row, PluginApp& app = theApp()) {
        const int index = app.codecs.entryOfRow(row);
        if (index < 0) return false;
        app.selection.chooseCodec(index);
        return true;
    }
};
