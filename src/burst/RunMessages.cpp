/*
 * Turns the run's message variants into the text of their boxes, and gives ValueErrc codes an
 * error category with short descriptions. messageText visits the variant with TextOf, which words
 * most cases itself, hands a failed value to valueFailedText, and takes the mail failures' wording
 * from the mail helpers. Lines within a box are separated by "\r", so constants joined to a text
 * must agree on who supplies the separator.
 */
#include "burst/RunMessages.h"

#include "burst/FileStem.h"
#include "mail/Channel.h"

namespace tessaro::burst {
namespace {

constexpr const char* kRunStopped = "The run has been stopped.";
constexpr const char* kNothingSent = "No file was saved and no email was sent for this value.";

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added without words. A number that matches no enumerator falls through to the general text at
// the end.
std::string describeValueError(int value) {
    switch (static_cast<ValueErrc>(value)) {
        case ValueErrc::CoverUnreadable:
            return "cover unreadable";
        case ValueErrc::PagesNotCopied:
            return "pages not copied";
        case ValueErrc::NameRefused:
            return "file name refused";
        case ValueErrc::CoverPageKept:
            return "cover page not removed";
        case ValueErrc::NotSaved:
            return "file not saved";
    }
    return "value failed";
}

// Picks the wording by error code. The first four causes end with kNothingSent.
std::string valueFailedText(const message::ValueFailed& failed) {
    const std::string value = printable(failed.value);
    const std::string& cause = failed.error.message;
    if (failed.error.code == ValueErrc::CoverUnreadable) {
        return "Tessaro cannot open the cover document " + failed.file.string() + " for \"" +
               value + "\".\r" + cause + "\r" + kNothingSent;
    }
    if (failed.error.code == ValueErrc::PagesNotCopied) {
        // The page numbers are printed as they come, with no shift: 3 and 5 give "pages 3 to 5",
        // so whoever fills the message must already count as the reader does.
        return "Tessaro cannot copy pages " + std::to_string(failed.firstPage) + " to " +
               std::to_string(failed.lastPage) + " of " + failed.file.string() + " for \"" + value +
               "\".\r" + cause + "\r" + kNothingSent;
    }
    if (failed.error.code == ValueErrc::NameRefused) {
        return "Tessaro cannot save the pages of \"" + value + "\": " + printable(cause) + ".\r" +
               kNothingSent;
    }
    if (failed.error.code == ValueErrc::CoverPageKept) {
        return "Tessaro cannot remove the cover page for \"" + value + "\".\r" + cause + "\r" +
               kNothingSent;
    }
    // Reached by NotSaved and by every code not tested above, so a new ValueErrc gets this wording
    // until it has a branch of its own.
    return "Tessaro cannot save the file " + failed.file.string() + ".\r" + cause +
           "\rNo email was sent for \"" + value + "\".";
}

// Starts with its own "\r" because it is appended straight to a finished mail text, and only when
// the failure stops the mailing.
constexpr const char* kMailingStopped =
    "\rNo more email is sent in this run; the remaining files are still saved.";

// One overload per alternative of RunMessage: std::visit needs a call that fits each of them, so
// an alternative with no matching overload does not compile.
struct TextOf {
    std::string operator()(const message::NoDocument&) const { return "Please open a PDF file."; }
    std::string operator()(const message::NoSubject&) const {
        return "Please Enter a Subject Heading before Processing";
    }
    std::string operator()(const message::FolderBusy& m) const {
        return "Another Tessaro run is processing in " + m.folder.string() +
               " folder.\rPlease wait until it has finished, then try again.";
    }
    std::string operator()(const message::FolderLockFailed& m) const {
        return "Tessaro cannot lock the working folder " + m.folder.string() + " with " +
               m.lockFile.string() + ": " + m.cause + ".\r" + kRunStopped;
    }
    std::string operator()(const message::LogFailed& m) const {
        return m.cause + "\r" + kRunStopped;
    }
    std::string operator()(const message::MessageRefused& m) const {
        return m.cause + "\rNo file was saved and no email was sent.";
    }
    std::string operator()(const message::FolderUntrusted& m) const {
        return m.cause + "\rNo file was saved and no email was sent.";
    }
    std::string operator()(const message::FilesNotOnDisk& m) const {
        return m.cause + "\rThe files of this run may not all be on the disk; run it again.";
    }
    std::string operator()(const message::CoverMissing& m) const {
        return "Please ensure that you have HEADER.pdf in " + m.folder.string() + " folder.";
    }
    // Not the ValueErrc of the same name: this text names no routing value and asks for a valid
    // HEADER.pdf.
    std::string operator()(const message::CoverUnreadable& m) const {
        return "Tessaro cannot open the cover document " + m.cover.string() + ".\r" + m.cause +
               "\rPlease ensure that you have a valid HEADER.pdf in " + m.folder.string() +
               " folder.";
    }
    std::string operator()(const message::NoAddressChosen&) const {
        return "Please Select an email address or type an email";
    }
    std::string operator()(const message::NoRoutingTags& m) const {
        return "Cannot Process " + m.document + ".\rFile contains no valid xroute tags.";
    }
    std::string operator()(const message::EmptyFirstValue&) const { return "Please input a word"; }
    std::string operator()(const message::ValueFailed& m) const { return valueFailedText(m); }
    std::string operator()(const message::MailCannotSend& m) const {
        return mail::cannotSendText(m.address, m.errorText, m.addressRefused) +
               (m.stopsMailing ? kMailingStopped : "");
    }
    std::string operator()(const message::MailError& m) const {
        return mail::mailErrorText(m.address, m.description, m.mailProgramRun) +
               (m.stopsMailing ? kMailingStopped : "");
    }
};

}  // namespace

const std::error_category& valueCategory() {
    // Error categories compare by address and an error_code keeps a pointer to its own, so there
    // must be one object that outlives the codes. The static local is built once, on first use.
    static const NamedErrorCategory category("value", describeValueError);
    return category;
}

// Found by argument-dependent lookup when a ValueErrc becomes a std::error_code, so it has to stay
// in the enum's namespace.
std::error_code make_error_code(ValueErrc code) {
    return {static_cast<int>(code), valueCategory()};
}

std::string messageText(const RunMessage& message) {
    return std::visit(TextOf{}, message);
}

}  // namespace tessaro::burst
