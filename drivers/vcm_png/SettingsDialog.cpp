/*
 * Fills four drop-down lists from a copy of the settings, runs a modal dialog on that copy and
 * hands it back only when the user presses OK. Everything rests on the row number being the
 * setting's value, so the texts must stay in the order of the values, and a list that sorted its
 * rows would break it. The copy's address travels as the dialog parameter, is kept in the window's
 * DWLP_USER slot and is fetched again on OK.
 */
#include "SettingsDialog.h"

#include "PngFormat.h"
#include "PngResource.h"

#include <cwchar>

namespace mpng {
namespace {

const wchar_t* const kStrategies[] = {L"Normal (zlib's default)", L"Filtered", L"Huffman codes only",
                                      L"Run-length (fastest)"};
const wchar_t* const kFilters[] = {L"None",
                                   L"Sub",
                                   L"Up",
                                   L"Average",
                                   L"Paeth",
                                   L"Per row: smallest sum of differences",
                                   L"Per row: smallest estimated size"};
static_assert(sizeof kStrategies / sizeof *kStrategies == kMaxStrategy + 1, "one text per strategy");
static_assert(sizeof kFilters / sizeof *kFilters == png::FILTER_ESTIMATED + 1, "one text per filter");

// Finds the module by the address of this very function, so that the dialog template is looked up
// in the DLL and not in the host program. The reference count is left alone, so the handle must
// not be freed.
HMODULE thisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&thisModule), &module);
    return module;
}

void addItem(HWND dialog, int id, const wchar_t* text) {
    SendDlgItemMessageW(dialog, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

void fill(HWND dialog, const Settings& s) {
    wchar_t text[64];
    for (unsigned level = 0; level <= kMaxLevel; ++level) {
        const wchar_t* what = level == 0 ? L" (store)" : level == 1 ? L" (fastest)" : level == 9 ? L" (smallest)" : L"";
        std::swprintf(text, sizeof text / sizeof *text, L"%u%ls", level, what);
        addItem(dialog, IDC_MPNG_LEVEL, text);
    }
    for (const wchar_t* t : kStrategies) addItem(dialog, IDC_MPNG_STRATEGY, t);
    for (const wchar_t* t : kFilters) addItem(dialog, IDC_MPNG_FILTER, t);
    std::swprintf(text, sizeof text / sizeof *text, L"One per core (%u here)", machineCores());
    addItem(dialog, IDC_MPNG_THREADS, text);
    for (unsigned n = 1; n <= kMaxThreads; ++n) {
        std::swprintf(text, sizeof text / sizeof *text, L"%u", n);
        addItem(dialog, IDC_MPNG_THREADS, text);
    }
    // Row k of each list is the setting's value k (threads: 0 is one per core).
    SendDlgItemMessageW(dialog, IDC_MPNG_LEVEL, CB_SETCURSEL, s.level, 0);
    SendDlgItemMessageW(dialog, IDC_MPNG_STRATEGY, CB_SETCURSEL, s.strategy, 0);
    SendDlgItemMessageW(dialog, IDC_MPNG_FILTER, CB_SETCURSEL, s.filter, 0);
    SendDlgItemMessageW(dialog, IDC_MPNG_THREADS, CB_SETCURSEL, s.threads, 0);
}

// CB_GETCURSEL answers -1 when no row is selected. The fallback then keeps the earlier value,
// where the cast would have made 255 of it.
uint8_t selected(HWND dialog, int id, uint8_t fallback) {
    const LRESULT row = SendDlgItemMessageW(dialog, id, CB_GETCURSEL, 0, 0);
    return row < 0 ? fallback : static_cast<uint8_t>(row);
}

INT_PTR CALLBACK dialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        fill(dialog, *reinterpret_cast<const Settings*>(lParam));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            Settings& s = *reinterpret_cast<Settings*>(GetWindowLongPtrW(dialog, DWLP_USER));
            s.level = selected(dialog, IDC_MPNG_LEVEL, s.level);
            s.strategy = selected(dialog, IDC_MPNG_STRATEGY, s.strategy);
            s.filter = selected(dialog, IDC_MPNG_FILTER, s.filter);
            s.threads = selected(dialog, IDC_MPNG_THREADS, s.threads);
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

} // namespace

bool runSettingsDialog(HWND parent, Settings& settings, bool* shown) {
    Settings choice = settings;
    // The call blocks until EndDialog, so the pointer to the local copy stays valid for the
    // dialog's whole life. A dialog that cannot be made gives 0 or -1, neither of which is IDOK or
    // IDCANCEL, and that is how *shown becomes false.
    const INT_PTR result = DialogBoxParamW(thisModule(), MAKEINTRESOURCEW(IDD_MPNG_SETTINGS), parent, &dialogProc,
                                           reinterpret_cast<LPARAM>(&choice));
    *shown = result == IDOK || result == IDCANCEL;
    if (result != IDOK) return false;
    settings = choice;
    return true;
}

} // namespace mpng
