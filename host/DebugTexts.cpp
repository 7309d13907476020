/*
 * Collects debugger output by watching for the exception that carries it and passing the text to
 * the one registered object. That object is reached through a global, so only one can collect at a
 * time.
 */
#include "host/DebugTexts.h"

#include "host/Console.h"

#include <windows.h>

namespace {

PluginDebugTexts* g_debugTexts = nullptr;

LONG CALLBACK collectDebugText(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (g_debugTexts && r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2) {
        // For this exception the first parameter is the text's length and the second its address.
        const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
        if (text) g_debugTexts->note(text);
    }
    // The exception is only observed; the search goes on to the handlers that normally deal with
    // it.
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

PluginDebugTexts::PluginDebugTexts(bool echo) : echo(echo) {
    g_debugTexts = this;
    handler = AddVectoredExceptionHandler(1, collectDebugText);
}

PluginDebugTexts::~PluginDebugTexts() {
    if (handler) RemoveVectoredExceptionHandler(handler);
    g_debugTexts = nullptr;
}

bool PluginDebugTexts::said(const std::string& part, size_t from) const {
    for (size_t i = from; i < collected.size(); ++i)
        if (collected[i].find(part) != std::string::npos) return true;
    return false;
}

void PluginDebugTexts::note(const char* text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (echo) errorLine("plug-in: " + line);
    collected.push_back(line);
}
