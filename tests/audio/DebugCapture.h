// Collects the texts sent to the debugger output while it lives.
#pragma once

#include "errors/DebugOutput.h"

#include <string>
#include <vector>

// Registers its own address as the sink's context, so it can't be copied. The destructor clears
// the sink instead of restoring an earlier one, so captures must not be nested.
struct DebugCapture {
    std::vector<std::string> texts;
    DebugCapture() { setDebugSink(&DebugCapture::sink, this); }
    ~DebugCapture() { setDebugSink(nullptr, nullptr); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& t : texts) n += t == text;
        return n;
    }
    // A text shorter than the prefix compares unequal; an empty prefix matches any text.
    bool anyStartsWith(const std::string& prefix) const {
        for (const std::string& t : texts)
            if (t.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

private:
    static void sink(const char* text, void* self) {
        static_cast<DebugCapture*>(self)->texts.push_back(text);
    }
};
