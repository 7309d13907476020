/*
 * Wraps a child window's handle and turns list box calls into messages, all through send, which
 * covers the unbound case.
 */
#include "ui/DialogControls.h"

void DialogControl::enable(bool on) const {
    if (hwnd) EnableWindow(hwnd, on ? TRUE : FALSE);
}

bool DialogControl::isEnabled() const { return hwnd && IsWindowEnabled(hwnd); }

LRESULT DialogControl::send(UINT message, WPARAM wParam, LPARAM lParam) const {
    // An unbound control answers like a list box that has nothing.
    if (!hwnd) return LB_ERR;
    return SendMessageA(hwnd, message, wParam, lParam);
}

int ListBox::add(const std::string& text) const {
    return static_cast<int>(send(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
}

void ListBox::clear() const { send(LB_RESETCONTENT); }

int ListBox::select(int row) const {
    // Row -1 removes the selection, and the control answers LB_ERR for it just as for a bad row.
    return static_cast<int>(send(LB_SETCURSEL, static_cast<WPARAM>(row)));
}

int ListBox::selectedRow() const { return static_cast<int>(send(LB_GETCURSEL)); }
