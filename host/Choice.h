// A choice applied as a host's options page applies it: the host lists the
// codecs and audio formats, the user picks rows, and the host hands the rows
// back (function codes 5 and 6 with -1, or 5 with 0 to configure the codec).
// The settings blob is kept in a file between runs, as a host keeps it.
#pragma once

#include "host/Session.h"

#include <cstdint>
#include <string>
#include <vector>

struct ChoiceRequest {
    // A video row, "uncompressed", a codec name as listed, or a FourCC;
    // empty keeps the codec the plug-in reports as chosen.
    std::string codec;
    // DRIVER:FORMAT rows as the audio listing numbers them, or "pcm"; empty
    // keeps the format the plug-in reports as chosen.
    std::string audio;
    // Run the codec's configuration dialog while applying the video row.
    bool configure = false;

    bool any() const { return !codec.empty() || !audio.empty() || configure; }
};

struct ChoiceResult {
    int32_t videoRow = -1;
    std::string videoRowText;
    uint32_t audioReply = 0;  // driver row in bits 0..15, format row in 16..31
    std::string audioRowText;
};

// Lists, applies the video row and then the audio rows, and lists again to
// see that the plug-in took them. False with error() text otherwise.
bool applyChoice(const Session& session, const ChoiceRequest& request, ChoiceResult& result,
                 std::string& error);

// A Linux path as the Windows side sees it (the Wine drive of the root).
std::string windowsPath(const std::string& path);

// Whether a settings file is there, its path taken as windowsPath takes it.
bool settingsFileExists(const std::string& file);
// The state request with the blob from file, and the state query into it.
bool restoreSettings(const Session& session, const std::string& file, std::string& error);
bool saveSettings(const Session& session, const std::string& file, size_t* bytes, std::string& error);

// The plug-in's debugger output while the object lives, one line per text
// without its line end; with echo each text also goes to standard error as
// it comes. The plug-in's texts reach OutputDebugStringA, which raises
// DBG_PRINTEXCEPTION_C in this process first; a vectored handler reads them
// there.
class PluginDebugTexts {
public:
    explicit PluginDebugTexts(bool echo = false);
    ~PluginDebugTexts();
    PluginDebugTexts(const PluginDebugTexts&) = delete;
    PluginDebugTexts& operator=(const PluginDebugTexts&) = delete;

    const std::vector<std::string>& texts() const { return collected; }
    void note(const char* text);

private:
    std::vector<std::string> collected;
    bool echo;
    void* handler = nullptr;
};
