#pragma once

#include <string>

#include "common/Prompt.h"

namespace tessaro::burst {

// The front end of a processing run: the boxes it shows, the window texts it
// reads and writes, and where it puts the focus. The Qt window and the
// command line each implement it; tests implement it to answer boxes.
class Host : public Prompt {
  public:
    // EmailText, the mail subject.
    virtual std::string subject() = 0;
    virtual void setSubject(const std::string& text) = 0;
    // emailbody, the mail body.
    virtual std::string body() = 0;
    // nohdrcheck: true when "No Header" is ticked (the cover's first page goes).
    virtual bool noHeader() = 0;
    // Email_check: true in manual mode.
    virtual bool manualMode() = 0;
    // The text of emaillist, the address chosen in manual mode.
    virtual std::string chosenAddress() = 0;
    // InputText, the routing value being processed.
    virtual std::string currentValue() = 0;
    virtual void setCurrentValue(const std::string& text) = 0;
    // LabelInfo, the status line; shown at once.
    virtual void setStatus(const std::string& caption) = 0;
    // pdfName, the name of the document being processed.
    virtual void setDocumentName(const std::string& caption) = 0;
    virtual void focusSubject() = 0;
    virtual void focusAddressList() = 0;
};

}  // namespace tessaro::burst
