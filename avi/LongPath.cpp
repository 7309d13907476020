/*
 * Converts paths between the ANSI code page and wide characters, and between plain and prefixed
 * forms. longPathForm makes the path absolute and then chooses a prefix by its shape; volumePathOf
 * runs the same conversion and strips the prefix again. Failures inside the helpers come back as
 * empty strings, which longPathForm passes on and volumePathOf replaces with the path it was
 * given.
 */
#include "avi/LongPath.h"

#include <windows.h>

#include <cwchar>

namespace {

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongSharePrefix[] = L"\\\\?\\UNC\\";
constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";
constexpr wchar_t kSharePrefix[] = L"\\\\";

bool startsWith(const std::wstring& s, const wchar_t* prefix) {
    // compare stops at the end of s, so a string shorter than the prefix is simply unequal.
    return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

bool isSlash(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::wstring widen(const char* s) {
    if (!s || !*s) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    // With a length of -1 the count includes the terminating null: 0 means failure and 1 an empty
    // string. The null is cut off below.
    if (n <= 1) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, s, -1, &w[0], n) != n) return {};
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr) != n) return {};
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

// The absolute path as the system makes it for a plain path; empty when it
// cannot.
std::wstring fullPath(const std::wstring& path) {
    if (path.empty()) return {};
    // With no buffer the call returns the size needed, terminating null included.
    DWORD capacity = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    // A second try covers a current directory that grew in between.
    for (int attempt = 0; attempt < 2 && capacity != 0; ++attempt) {
        std::wstring full(capacity, L'\0');
        const DWORD length = GetFullPathNameW(path.c_str(), capacity, &full[0], nullptr);
        if (length == 0) return {};
        // On success the length leaves out the null, so it is below the capacity: 4 against 5 for
        // "C:\a". Otherwise it is the larger size needed, used for the second try.
        if (length < capacity) {
            full.resize(length);
            return full;
        }
        capacity = length;
    }
    return {};
}

// A path the system reads as it stands, without making it absolute.
bool takenAsItStands(const std::wstring& path) {
    return startsWith(path, kLongPrefix) || startsWith(path, kDevicePrefix);
}

} // namespace

std::wstring longPathForm(const std::wstring& path) {
    if (takenAsItStands(path)) return path;
    const std::wstring full = fullPath(path);
    // Tested again because making a path absolute can itself yield a device path, which must not
    // get a second prefix.
    if (full.empty() || takenAsItStands(full)) return full;
    // The two leading backslashes give way to the prefix: "\\server\share" becomes
    // "\\?\UNC\server\share".
    if (startsWith(full, kSharePrefix)) return kLongSharePrefix + full.substr(std::wcslen(kSharePrefix));
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return kLongPrefix + full;
    return full;
}

std::wstring longPathForm(const char* path) { return longPathForm(widen(path)); }

std::string volumePathOf(const char* path) {
    if (!path) return {};
    // The second character is read only when the first matched, so an empty path is not read past
    // its null.
    const bool namesDrive = isDriveLetter(path[0]) && path[1] == ':';
    const bool namesShare = isSlash(path[0]) && isSlash(path[1]);
    if (!namesDrive && !namesShare) return path;
    std::wstring form = longPathForm(path);
    // The share prefix must be tested first, since it begins with the plain long prefix too.
    if (startsWith(form, kLongSharePrefix))
        form = kSharePrefix + form.substr(std::wcslen(kLongSharePrefix));
    else if (startsWith(form, kLongPrefix) && form.size() >= 6 && form[5] == L':')
        form = form.substr(std::wcslen(kLongPrefix));
    const std::string absolute = narrow(form);
    return absolute.empty() ? std::string(path) : absolute;
}
