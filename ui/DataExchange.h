// Moves a dialog's values between its members and its controls in one
// direction: binds control members to their windows and copies texts.
#pragma once

#include <windows.h>

#include <string>

class DialogControl;

class DataExchange {
public:
    DataExchange(HWND dialog, bool fromControls) : dialog(dialog), reading(fromControls) {}

    // True when the values travel from the controls into the members.
    bool fromControls() const { return reading; }
    // False once any control named in the exchange was missing.
    bool ok() const { return complete; }

    void control(int id, DialogControl& member);
    void text(int id, std::string& value);

private:
    HWND item(int id);

    HWND dialog;
    bool reading;
    bool complete = true;
};
