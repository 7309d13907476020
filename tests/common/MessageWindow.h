// A message-only window of the test's, as a host has one for a codec to
// report to: WM_APP runs the test's function, whose result answers the
// message, and is counted; WM_CLOSE destroys the window (for one whose
// thread takes its messages until it goes).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

class MessageWindow {
public:
    explicit MessageWindow(std::function<LRESULT()> onApp) : onApp(std::move(onApp)) {
        WNDCLASSW c = {};
        c.lpfnWndProc = &MessageWindow::proc;
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = L"flout-test-message-window";
        RegisterClassW(&c);  // a second window finds the class registered
        window = CreateWindowW(c.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, c.hInstance, nullptr);
        if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~MessageWindow() {
        if (window) DestroyWindow(window);
    }
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Null once WM_CLOSE has destroyed it.
    HWND handle() const { return window; }
    // The handle as a test codec's script carries it.
    uint32_t value() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)); }

    // WM_APP messages taken, and those whose function has returned.
    std::atomic<int> calls{0}, finished{0};

private:
    static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM a, LPARAM b) {
        MessageWindow* self = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        if (self && msg == WM_APP) {
            ++self->calls;
            const LRESULT answer = self->onApp();
            ++self->finished;
            return answer;
        }
        if (self && msg == WM_CLOSE) {
            DestroyWindow(w);
            self->window = nullptr;
            return 0;
        }
        return DefWindowProcW(w, msg, a, b);
    }

    std::function<LRESULT()> onApp;
    HWND window = nullptr;
};
