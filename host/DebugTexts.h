// The plug-in's debugger output, as a host collects it.
#pragma once

#include <string>
#include <vector>

// The plug-in's texts while the object lives, one line per text without its
// line end; with echo each text also goes to standard error as it comes. The
// plug-in's texts reach OutputDebugStringA, which raises
// DBG_PRINTEXCEPTION_C in this process first; a vectored handler reads them
// there.
class PluginDebugTexts {
public:
    explicit PluginDebugTexts(bool echo = false);
    ~PluginDebugTexts();
    PluginDebugTexts(const PluginDebugTexts&) = delete;
    PluginDebugTexts& operator=(const PluginDebugTexts&) = delete;

    const std::vector<std::string>& texts() const { return collected; }
    // Whether a text since index from contains part.
    bool said(const std::string& part, size_t from = 0) const;
    void note(const char* text);

private:
    std::vector<std::string> collected;
    bool echo;
    void* handler = nullptr;
};
