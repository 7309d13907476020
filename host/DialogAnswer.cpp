#include "host/DialogAnswer.h"

#include <windows.h>

#include <cstring>

namespace {

// The dialogs run on the thread that sends ICM_CONFIGURE, so one watch per
// thread at a time is all there is.
thread_local HHOOK t_hook = nullptr;
thread_local int t_lastAnswer = 0;  // IDOK, IDCANCEL or 0 (none yet)

bool isDialog(HWND window) {
    char name[16] = {};
    return GetClassNameA(window, name, sizeof name) > 0 && std::strcmp(name, "#32770") == 0;
}

LRESULT CALLBACK onMessage(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        const CWPSTRUCT* m = reinterpret_cast<const CWPSTRUCT*>(lParam);
        // A button's notification other than a click (focus, for one) is no
        // answer.
        if (m->message == WM_COMMAND && HIWORD(m->wParam) == BN_CLICKED &&
            (LOWORD(m->wParam) == IDOK || LOWORD(m->wParam) == IDCANCEL) && isDialog(m->hwnd))
            t_lastAnswer = LOWORD(m->wParam);
    }
    return CallNextHookEx(t_hook, code, wParam, lParam);
}

} // namespace

DialogAnswerWatch::DialogAnswerWatch() {
    t_lastAnswer = 0;
    t_hook = SetWindowsHookExA(WH_CALLWNDPROC, onMessage, nullptr, GetCurrentThreadId());
}

DialogAnswerWatch::~DialogAnswerWatch() {
    if (t_hook) UnhookWindowsHookEx(t_hook);
    t_hook = nullptr;
}

bool DialogAnswerWatch::cancelled() const { return t_lastAnswer == IDCANCEL; }

std::string configurationCancelledText() {
    return "the codec's configuration dialog was cancelled: every state is as it was";
}
