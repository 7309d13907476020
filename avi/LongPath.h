// The output path in the forms the system takes it. The job record carries
// paths of up to 1,023 bytes in the ANSI code page, but the ANSI file calls
// stop at MAX_PATH (260) characters. The wide calls take longer paths in the
// long-path form, which the system reads as it stands: absolute, with
// backslashes only, behind the prefix \\?\ ("\\?\C:\video\out.avi") or, for
// a share, \\?\UNC\ ("\\?\UNC\server\share\out.avi"). So the path is made
// absolute first, from the current directory, with its forward slashes,
// "." and ".." resolved as the system resolves them in a plain path.
#pragma once

#include <string>

// The long-path form of a path, for the wide file calls. A path already in
// that form, or one in the device namespace (\\.\, also what a reserved
// device name such as NUL becomes), is given as it stands. Empty when the
// path cannot be made absolute.
std::wstring longPathForm(const std::wstring& path);
// The same for a path in the ANSI code page.
std::wstring longPathForm(const char* path);

// The path as the volume checks read its root: a path that names its volume
// (a drive letter and a colon, or two slashes or backslashes) in its
// absolute form, with backslashes and without the long-path prefix before a
// drive or a share ("C:\video\out.avi", "\\server\share\out.avi"; a volume
// named by its GUID keeps it); any other path (relative,
// or rooted on the current drive) as it stands, since it lies on the current
// directory's volume.
std::string volumePathOf(const char* path);
