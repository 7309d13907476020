// A four-character code as the texts of the plug-in show it: its four bytes
// in file order, each that is not a printable ASCII character shown as '?',
// so that a code of odd bytes still reads as four characters.
#pragma once

#include <cstdint>
#include <string>

inline std::string fourccText(uint32_t fourcc) {
    std::string text(4, '?');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F) text[static_cast<size_t>(i)] = c;
    }
    return text;
}
