// Child controls of a dialog, driven only through window messages so that
// they behave the same on every version of the system's controls.
#pragma once

#include <windows.h>

#include <string>

class DialogControl {
public:
    DialogControl() = default;
    virtual ~DialogControl() = default;
    DialogControl(const DialogControl&) = delete;
    DialogControl& operator=(const DialogControl&) = delete;

    void attach(HWND control) { hwnd = control; }
    void detach() { hwnd = nullptr; }
    HWND handle() const { return hwnd; }

    void enable(bool on) const;
    bool isEnabled() const;

protected:
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

private:
    HWND hwnd = nullptr;
};

// A single-selection list box. Rows are numbered from 0; -1 (LB_ERR) means
// no row or a failed request, as the control itself answers.
class ListBox : public DialogControl {
public:
    int add(const std::string& text) const;
    void clear() const;
    // LB_ERR when the row does not exist (the selection is then removed).
    int select(int row) const;
    int selectedRow() const;
};

class PushButton : public DialogControl {};
