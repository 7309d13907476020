// How the user answered a codec's configuration dialog. ICM_CONFIGURE's own
// answer does not tell: codecs answer ICERR_OK whether the user pressed OK or
// Cancel (MPNG does), so a host cannot learn from it that nothing is to
// change. Dialogs end by the commands IDOK and IDCANCEL sent to them (Enter
// and Esc, the buttons, the close box all come as one of the two); while a
// watch lives, the last of them sent to a dialog on this thread is kept.
#pragma once

#include <string>

class DialogAnswerWatch {
public:
    DialogAnswerWatch();
    ~DialogAnswerWatch();
    DialogAnswerWatch(const DialogAnswerWatch&) = delete;
    DialogAnswerWatch& operator=(const DialogAnswerWatch&) = delete;

    // Whether the last dialog answered on this thread was cancelled.
    bool cancelled() const;
};

// The line for a configuration the user cancelled.
std::string configurationCancelledText();
