/*
 * Looks each control up by id; a missing one clears the completion flag and leaves the caller's
 * member untouched.
 */
#include "ui/DataExchange.h"

#include "ui/DialogControls.h"

#include <vector>

HWND DataExchange::item(int id) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) complete = false;
    return control;
}

void DataExchange::control(int id, DialogControl& member) {
    if (HWND control = item(id)) member.attach(control);
}

void DataExchange::text(int id, std::string& value) {
    HWND control = item(id);
    if (!control) return;
    if (!reading) {
        SetWindowTextA(control, value.c_str());
        return;
    }
    int length = GetWindowTextLengthA(control);
    // One char more than the length holds the terminator, so an empty text still gets a one-byte
    // buffer.
    std::vector<char> buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
    int got = GetWindowTextA(control, buffer.data(), static_cast<int>(buffer.size()));
    value.assign(buffer.data(), static_cast<size_t>(got > 0 ? got : 0));
}
