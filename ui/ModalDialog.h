// A modal dialog on a dialog template resource of this module. The system's
// dialog manager runs the modal loop; one static procedure hands every
// message to the object, and a table routes control notifications to member
// handlers.
#pragma once

#include "ui/DataExchange.h"

#include <windows.h>

#include <cstddef>
#include <exception>

class ModalDialog;

using CommandHandler = void (ModalDialog::*)();

// One row of a dialog's notification table: a WM_COMMAND notification code
// (LBN_SELCHANGE, BN_CLICKED, ...) from one control, and its handler.
struct CommandRoute {
    UINT notifyCode;
    int controlId;
    CommandHandler handler;
};

struct CommandMap {
    const CommandRoute* routes;
    size_t count;
};

// Builds a table row from a handler of a derived dialog class.
template <class Dialog>
constexpr CommandRoute onCommand(UINT notifyCode, int controlId, void (Dialog::*handler)()) {
    return CommandRoute{notifyCode, controlId, static_cast<CommandHandler>(handler)};
}

class ModalDialog {
public:
    // With no owner, runModal uses the calling thread's active window.
    explicit ModalDialog(UINT templateId, HWND owner = nullptr);
    virtual ~ModalDialog();
    ModalDialog(const ModalDialog&) = delete;
    ModalDialog& operator=(const ModalDialog&) = delete;

    // Creates the dialog from the template and runs it until it ends.
    // Returns the result given to endDialog, or -1 when the dialog could not
    // be created. An exception thrown by a handler ends the dialog and is
    // thrown again from here, never through the system's frames.
    INT_PTR runModal();

    // The dialog's window while it exists, else null.
    HWND window() const { return hwnd; }
    // Whether the last runModal created the window (it reached WM_INITDIALOG).
    bool wasCreated() const { return created; }
    UINT templateId() const { return resourceId; }
    void endDialog(INT_PTR result);

    // Runs exchangeData in one direction; false when a control was missing.
    bool exchange(bool fromControls);

protected:
    // Derived dialogs override these in this order.
    virtual const CommandMap& commandMap() const;
    virtual void exchangeData(DataExchange& dx);
    // WM_INITDIALOG: moves the members to the controls. The result is what
    // the dialog manager expects (TRUE: give the default control the focus).
    virtual BOOL OnInitDialog();
    // IDOK: moves the controls' values to the members, then ends with IDOK.
    virtual void OnOK();
    // IDCANCEL: ends with IDCANCEL.
    virtual void OnCancel();

private:
    static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    bool routeCommand(UINT notifyCode, int controlId);

    UINT resourceId;
    HWND owner;
    HWND hwnd = nullptr;
    bool created = false;
    std::exception_ptr failure;
};
