/*
 * Runs a template dialog through the system's modal loop and routes its messages to one object.
 * runModal passes the object as the creation parameter, dialogProc stores it with the window and
 * calls handle, and handle tries the derived class's command table before the built-in OK and
 * Cancel. An exception from a handler is parked in failure, ends the dialog and is rethrown once
 * DialogBoxParamA has returned.
 */
#include "ui/ModalDialog.h"

#include "ui/AppObject.h"

namespace {

// Zero rows, so the loop in routeCommand ends before it touches the null pointer.
const CommandMap kEmptyMap = {nullptr, 0};

} // namespace

ModalDialog::ModalDialog(UINT templateId, HWND owner) : resourceId(templateId), owner(owner) {}

ModalDialog::~ModalDialog() = default;

INT_PTR ModalDialog::runModal() {
    HWND parent = owner ? owner : GetActiveWindow();
    failure = nullptr;
    created = false;
    INT_PTR result = DialogBoxParamA(AppObject::moduleInstance(), MAKEINTRESOURCEA(resourceId),
                                     parent, &ModalDialog::dialogProc,
                                     reinterpret_cast<LPARAM>(this));
    // After a failure dialogProc stops forwarding messages, WM_NCDESTROY included, so the handle
    // is also cleared here.
    hwnd = nullptr;
    if (failure) {
        std::exception_ptr pending = failure;
        failure = nullptr;
        std::rethrow_exception(pending);
    }
    return result;
}

void ModalDialog::endDialog(INT_PTR result) {
    if (hwnd) EndDialog(hwnd, result);
}

bool ModalDialog::exchange(bool fromControls) {
    if (!hwnd) return false;
    DataExchange dx(hwnd, fromControls);
    exchangeData(dx);
    return dx.ok();
}

const CommandMap& ModalDialog::commandMap() const { return kEmptyMap; }

void ModalDialog::exchangeData(DataExchange&) {}

BOOL ModalDialog::OnInitDialog() {
    exchange(false);
    return TRUE;
}

void ModalDialog::OnOK() {
    // A missing control keeps the dialog open.
    if (!exchange(true)) return;
    endDialog(IDOK);
}

void ModalDialog::OnCancel() { endDialog(IDCANCEL); }

INT_PTR CALLBACK ModalDialog::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The window finds its object in DWLP_USER, set at WM_INITDIALOG, the
    // first message that carries the creation parameter; earlier messages
    // (WM_SETFONT) go to the dialog manager's defaults.
    ModalDialog* self;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<ModalDialog*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        self->hwnd = window;
        self->created = true;
    } else {
        self = reinterpret_cast<ModalDialog*>(GetWindowLongPtrA(window, DWLP_USER));
    }
    if (!self) return FALSE;
    // After a handler failed, the window only waits to be destroyed.
    if (self->failure) return FALSE;
    try {
        return self->handle(message, wParam, lParam);
    } catch (...) {
        self->failure = std::current_exception();
        // This -1 does not reach the caller of runModal, because the stored exception is thrown
        // instead.
        EndDialog(window, -1);
        return TRUE;
    }
}

INT_PTR ModalDialog::handle(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND: {
        const UINT code = HIWORD(wParam);
        const int id = LOWORD(wParam);
        // The table comes first, so a derived dialog can take over IDOK or IDCANCEL with a row of
        // its own.
        if (routeCommand(code, id)) return TRUE;
        if (code == BN_CLICKED && id == IDOK) {
            OnOK();
            return TRUE;
        }
        if (code == BN_CLICKED && id == IDCANCEL) {
            OnCancel();
            return TRUE;
        }
        return FALSE;
    }
    case WM_NCDESTROY:
        hwnd = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

bool ModalDialog::routeCommand(UINT notifyCode, int controlId) {
    const CommandMap& map = commandMap();
    // The first matching row wins; a second row for the same code and control is not reached.
    for (size_t i = 0; i < map.count; ++i) {
        const CommandRoute& route = map.routes[i];
        if (route.notifyCode == notifyCode && route.controlId == controlId) {
            (this->*route.handler)();
            return true;
        }
    }
    return false;
}
