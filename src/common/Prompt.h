#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessaro {

enum class Answer { Yes, No };

// The one way the program talks to its user. Texts join their lines with a
// carriage return alone ("\r"); a front end shows each CR as a line break.
// Every box has no icon; the title is the application title unless given.
// Tests implement this interface to answer boxes without a screen.
class Prompt {
  public:
    virtual ~Prompt() = default;

    // A box with the OK button only.
    virtual void message(const std::string& text, const std::string& title) = 0;
    // A box with Yes and No buttons.
    virtual Answer question(const std::string& text, const std::string& title) = 0;
    // A box with the OK button and a check box under the text, unticked at
    // first; true when the user ticked it. Without a check box of its own a
    // prompt shows the plain box and answers false.
    virtual bool messageWithCheckBox(const std::string& text, const std::string& title,
                                     const std::string& checkBoxText) {
        (void)checkBoxText;
        message(text, title);
        return false;
    }
    // A question whose details (lines joined by CR) the user can unfold under
    // the text. Without such a box a prompt asks the plain question.
    virtual Answer questionWithDetails(const std::string& text, const std::string& title,
                                       const std::string& details) {
        (void)details;
        return question(text, title);
    }
    // A box with one button per caption, in order, Enter pressing
    // defaultButton; the last button is the one that cancels, which Esc and
    // closing the box press too. When checkBoxText is not empty a check box
    // stands under the text, unticked at first, and *ticked (when given) says
    // whether the user ticked it. The index of the button pressed, or -1 when
    // none was. Without such a box a prompt asks the plain question: Yes is
    // the first button, No is -1, and nothing is ticked.
    virtual int choose(const std::string& text, const std::string& title,
                       const std::vector<std::string>& buttons, int defaultButton,
                       const std::string& checkBoxText, bool* ticked) {
        (void)buttons;
        (void)defaultButton;
        (void)checkBoxText;
        if (ticked != nullptr) {
            *ticked = false;
        }
        return question(text, title) == Answer::Yes ? 0 : -1;
    }
    // A box that asks for one line of text, starting from `initial`; nullopt
    // when the user cancels. Without such a box a prompt answers nullopt.
    virtual std::optional<std::string> askText(const std::string& text, const std::string& title,
                                               const std::string& initial) {
        (void)text;
        (void)title;
        (void)initial;
        return std::nullopt;
    }
    // The wait cursor while a mail channel works (true), the normal one after.
    virtual void setBusy(bool busy) = 0;
};

}  // namespace tessaro
