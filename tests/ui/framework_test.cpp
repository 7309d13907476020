// The dialog framework on a real dialog manager: a probe dialog on template
// 1000 (compiled into this program) runs a script inside WM_INITDIALOG,
// where the window exists but has not been shown, and ends itself.
#include "ui/AppObject.h"
#include "ui/DialogControls.h"
#include "ui/ModalDialog.h"
#include "ui/OptionsDialogIds.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The overrides note what they see in calls, so a test reads the order of events after runModal
// has returned. The script runs while the dialog manager is still setting the dialog up, and it
// has to end the dialog itself, directly or through a button's notification: nobody is there to
// press a button on the hidden window.
class ProbeDialog : public ModalDialog {
public:
    using Script = std::function<void(ProbeDialog&)>;

    explicit ProbeDialog(Script script, UINT templateId = IDD_OPTIONS)
        : ModalDialog(templateId), script(std::move(script)) {}

    // Sends a control notification the way a control sends it to its dialog.
    LRESULT notify(int id, UINT code) {
        // WM_COMMAND carries the control identifier in the low word of wParam, the notification
        // code in the high word and the control's window in lParam. SendMessage returns only after
        // the dialog has handled it, so the script can look at calls on its next line.
        return SendMessageA(window(), WM_COMMAND, MAKEWPARAM(id, code),
                            reinterpret_cast<LPARAM>(GetDlgItem(window(), id)));
    }
    std::string staticText(int id) {
        char text[256] = {};
        GetDlgItemTextA(window(), id, text, sizeof text);
        return text;
    }

    std::vector<std::string> calls;
    std::string fourcc = "init", driver;
    ListBox videoList;
    PushButton configureButton;
    bool nameMissingControl = false;
    // Starts as true, the value the hidden-window test refuses, so that test cannot pass unless
    // OnInitDialog has run.
    bool initVisible = true;
    // Keeps the handle beyond the run: window() is null by then, and IsWindow needs the old value
    // to show that the window was destroyed.
    HWND initWindow = nullptr;

protected:
    // The map is returned by reference, so it and the routes it is built from are static and
    // outlive the call.
    const CommandMap& commandMap() const override {
        static const CommandRoute routes[] = {
            onCommand(LBN_SELCHANGE, IDC_VIDEO_LIST, &ProbeDialog::onSelchange),
            onCommand(LBN_DBLCLK, IDC_VIDEO_LIST, &ProbeDialog::onDblclk),
            onCommand(BN_CLICKED, IDC_CONFIGURE, &ProbeDialog::onClicked),
        };
        // The 3 is the number of rows in routes and has to be changed along with them.
        static const CommandMap map = {routes, 3};
        return map;
    }
    // Serves both directions: dx decides whether the members go to the controls or come back. The
    // first two entries bind the wrapper objects, which a script can use only after the first
    // exchange.
    void exchangeData(DataExchange& dx) override {
        calls.push_back(dx.fromControls() ? "exchange from controls" : "exchange to controls");
        dx.control(IDC_VIDEO_LIST, videoList);
        dx.control(IDC_CONFIGURE, configureButton);
        dx.text(IDC_FOURCC_TEXT, fourcc);
        dx.text(IDC_DRIVER_TEXT, driver);
        // Comes last, so the real controls have had their turn before the identifier that the
        // template lacks is met.
        if (nameMissingControl) dx.text(4321, driver);
    }
    BOOL OnInitDialog() override {
        // The base class goes first: its exchange binds videoList and configureButton and fills
        // the statics, which the script relies on.
        BOOL result = ModalDialog::OnInitDialog();
        initWindow = window();
        initVisible = IsWindowVisible(window()) != FALSE;
        script(*this);
        return result;
    }
    void OnCancel() override {
        // endDialog(IDCANCEL) does not pass through here, which is why the other tests can end
        // with it and still compare calls exactly.
        calls.push_back("cancel");
        ModalDialog::OnCancel();
    }

private:
    void onSelchange() { calls.push_back("selchange"); }
    void onDblclk() { calls.push_back("dblclk"); }
    void onClicked() { calls.push_back("clicked"); }

    Script script;
};

TEST(AppObject, ModuleInstanceIsTheModuleHoldingTheCode) {
    EXPECT_EQ(AppObject::moduleInstance(), GetModuleHandleA(nullptr))
        << "linked into this program, the framework's module is the program itself, "
           "so the template compiled into it is found";
}

TEST(ModalDialog, RunsHiddenAndReturnsTheResultGivenToEndDialog) {
    ProbeDialog dialog([](ProbeDialog& d) { d.endDialog(77); });
    EXPECT_EQ(dialog.runModal(), 77);
    EXPECT_TRUE(dialog.wasCreated());
    EXPECT_NE(dialog.initWindow, nullptr) << "OnInitDialog runs with the window in place";
    EXPECT_FALSE(dialog.initVisible) << "the template is not visible and nothing showed it";
    EXPECT_EQ(dialog.window(), nullptr) << "the window is gone once the modal run has returned";
    EXPECT_FALSE(IsWindow(dialog.initWindow));
    ASSERT_FALSE(dialog.calls.empty());
    EXPECT_EQ(dialog.calls.front(), "exchange to controls")
        << "the default initialisation moves the members into the controls";
}

TEST(ModalDialog, MovesTextsToTheStaticsAndBindsControls) {
    std::string shown;
    HWND boundList = nullptr, realList = nullptr;
    ProbeDialog dialog([&](ProbeDialog& d) {
        shown = d.staticText(IDC_FOURCC_TEXT);
        boundList = d.videoList.handle();
        realList = GetDlgItem(d.window(), IDC_VIDEO_LIST);
        d.endDialog(IDCANCEL);
    });
    dialog.runModal();
    EXPECT_EQ(shown, "init");
    EXPECT_EQ(boundList, realList);
    EXPECT_NE(realList, nullptr);
}

TEST(ModalDialog, RoutesNotificationsByCodeAndControl) {
    ProbeDialog dialog([](ProbeDialog& d) {
        // Drops the entry of the opening exchange, so that what remains comes from the
        // notifications below.
        d.calls.clear();
        d.notify(IDC_VIDEO_LIST, LBN_SELCHANGE);
        d.notify(IDC_VIDEO_LIST, LBN_DBLCLK);
        d.notify(IDC_CONFIGURE, BN_CLICKED);
        d.notify(IDC_AUDIO_LIST, LBN_SELCHANGE);   // no route for this control
        d.notify(IDC_VIDEO_LIST, LBN_SETFOCUS);    // no route for this code
        d.notify(IDC_CONFIGURE_FIRST, BN_CLICKED); // no route for this button
        d.endDialog(IDCANCEL);
    });
    dialog.runModal();
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"selchange", "dblclk", "clicked"}))
        << "each row of the table fires for its own code and control only";
}

TEST(ModalDialog, RealListBoxSendsItsSelectionChangeThroughTheMap) {
    // A click is what makes a list box send LBN_SELCHANGE; LB_SETCURSEL does not.
    ProbeDialog dialog([](ProbeDialog& d) {
        d.videoList.add("first");
        d.videoList.add("second");
        d.calls.clear();
        HWND list = d.videoList.handle();
        RECT row{};
        // Asks the list where row 1 is drawn, so the click does not depend on the font or the row
        // height. Two pixels in from the corner lies inside the row.
        SendMessageA(list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&row));
        LPARAM at = MAKELPARAM(row.left + 2, row.top + 2);
        SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageA(list, WM_LBUTTONUP, 0, at);
        // Added after the click, so the expected order, selchange and then row 1, also shows that
        // the handler ran within the messages sent above.
        d.calls.push_back("row " + std::to_string(d.videoList.selectedRow()));
        d.endDialog(IDCANCEL);
    });
    dialog.runModal();
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"selchange", "row 1"}));
}

TEST(ModalDialog, DefaultOkReadsTheControlsAndEndsWithOk) {
    ProbeDialog dialog([](ProbeDialog& d) {
        SetDlgItemTextA(d.window(), IDC_FOURCC_TEXT, "MPNG");
        SetDlgItemTextA(d.window(), IDC_DRIVER_TEXT, "mpng.dll");
        d.notify(IDOK, BN_CLICKED);
    });
    EXPECT_EQ(dialog.runModal(), IDOK);
    EXPECT_EQ(dialog.fourcc, "MPNG") << "OK moves the statics' texts into the members";
    EXPECT_EQ(dialog.driver, "mpng.dll");
}

TEST(ModalDialog, DefaultCancelEndsWithCancelAndReadsNothing) {
    ProbeDialog dialog([](ProbeDialog& d) {
        SetDlgItemTextA(d.window(), IDC_FOURCC_TEXT, "MPNG");
        d.notify(IDCANCEL, BN_CLICKED);
    });
    EXPECT_EQ(dialog.runModal(), IDCANCEL);
    EXPECT_EQ(dialog.fourcc, "init") << "Cancel leaves the members as they were";
    EXPECT_EQ(dialog.calls.back(), "cancel");
}

TEST(ModalDialog, OkWithAMissingControlDoesNotEnd) {
    ProbeDialog dialog([](ProbeDialog& d) {
        // Set only now, after the opening exchange has succeeded, so that the exchange made by OK
        // is the one to meet the missing control.
        d.nameMissingControl = true;
        d.notify(IDOK, BN_CLICKED);
        d.calls.push_back(IsWindow(d.window()) ? "still running" : "ended");
        d.endDialog(55);
    });
    EXPECT_EQ(dialog.runModal(), 55) << "a failed exchange keeps the dialog open, as OK must not end it";
    EXPECT_EQ(dialog.calls.back(), "still running");
}

TEST(ModalDialog, ExchangeReportsAMissingControl) {
    bool complete = true, incomplete = true;
    ProbeDialog dialog([&](ProbeDialog& d) {
        complete = d.exchange(false);
        d.nameMissingControl = true;
        incomplete = d.exchange(false);
        d.endDialog(IDCANCEL);
    });
    dialog.runModal();
    EXPECT_TRUE(complete);
    EXPECT_FALSE(incomplete) << "control 4321 is not in the template";
}

TEST(ModalDialog, MissingTemplateIsReportedAsNotCreated) {
    bool ran = false;
    ProbeDialog dialog([&](ProbeDialog&) { ran = true; }, 4242);
    EXPECT_EQ(dialog.runModal(), -1) << "DialogBoxParam answers -1 when it cannot create the dialog";
    EXPECT_FALSE(dialog.wasCreated());
    EXPECT_FALSE(ran);
}

TEST(ModalDialog, HandlerExceptionEndsTheDialogAndReachesTheCaller) {
    HWND seen = nullptr;
    ProbeDialog dialog([&](ProbeDialog& d) {
        // Saved before the throw, because window() no longer gives the handle once runModal has
        // passed the exception on.
        seen = d.window();
        throw std::runtime_error("handler failed");
    });
    EXPECT_THROW(dialog.runModal(), std::runtime_error)
        << "an exception must not unwind through the system's dialog manager, "
           "but its caller still has to learn of it";
    EXPECT_FALSE(IsWindow(seen));
    EXPECT_EQ(dialog.window(), nullptr);
}

TEST(ListBox, WorksThroughItsMessages) {
    std::vector<int> got;
    // LB_GETCOUNT gives a count or LB_ERR, which is -1, so -2 can only mean that the script did
    // not get there.
    int countAfterClear = -2;
    ProbeDialog dialog([&](ProbeDialog& d) {
        ListBox& list = d.videoList;
        got.push_back(list.add("a"));
        got.push_back(list.add("b"));
        got.push_back(list.add("c"));
        got.push_back(list.selectedRow());  // nothing selected yet
        // select answers the row it selected, here 2, and LB_ERR for row 3 of a list whose rows
        // are 0 to 2. After clear even row 0 is refused, so the eight results are 0, 1, 2, LB_ERR,
        // 2, 2, LB_ERR, LB_ERR.
        got.push_back(list.select(2));
        got.push_back(list.selectedRow());
        got.push_back(list.select(3));      // no such row
        list.clear();
        countAfterClear = static_cast<int>(SendMessageA(list.handle(), LB_GETCOUNT, 0, 0));
        got.push_back(list.select(0));
        d.endDialog(IDCANCEL);
    });
    dialog.runModal();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, LB_ERR, 2, 2, LB_ERR, LB_ERR}))
        << "rows in order of adding (the list is not sorted); a row outside the list is "
           "refused, also after clearing";
    EXPECT_EQ(countAfterClear, 0);
}

TEST(ListBox, UnboundAnswersNothing) {
    // This list was never bound by an exchange and so has no window; clear returns nothing to
    // compare, and the test asks only that the call comes back.
    ListBox list;
    EXPECT_EQ(list.selectedRow(), LB_ERR);
    EXPECT_EQ(list.add("x"), LB_ERR);
    EXPECT_EQ(list.select(0), LB_ERR);
    list.clear();
}

TEST(PushButton, EnablesAndDisablesItsWindow) {
    std::vector<bool> states;
    ProbeDialog dialog([&](ProbeDialog& d) {
        states.push_back(d.configureButton.isEnabled());
        d.configureButton.enable(false);
        states.push_back(d.configureButton.isEnabled());
        // Asks the control's own window as well, so an isEnabled that merely remembered the last
        // enable call would not be enough.
        states.push_back(IsWindowEnabled(GetDlgItem(d.window(), IDC_CONFIGURE)) != FALSE);
        d.configureButton.enable(true);
        states.push_back(d.configureButton.isEnabled());
        d.endDialog(IDCANCEL);
    });
    dialog.runModal();
    EXPECT_EQ(states, (std::vector<bool>{true, false, false, true}));
}

} // namespace
