/*
 * Works out in memory the message each recipient would get, and lays one out as text.
 * previewMessages readies a LetterMaker, scans the document and groups its pages by value, then
 * picks the recipients by the run's mode and makes one letter for each. A setup failure ends the
 * whole preview, while a problem with one letter is noted in that recipient's preview and the
 * others go on. previewText needs only a finished preview.
 */
#include "burst/Preview.h"

#include "burst/Fields.h"
#include "burst/FileStem.h"
#include "burst/Scan.h"
#include "burst/Source.h"

namespace tessaro::burst {
namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

}  // namespace

Result<std::vector<MessagePreview>> previewMessages(const RunRequest& request,
                                                    const RunEnvironment& environment) {
    if (!request.document) {
        return fail(Errc::Invalid, "No document is open.");
    }
    SourceDocument& document = *request.document;
    // Prepared once for all recipients and before the scan, so a refused setup returns without
    // reading the pages. Without protection the password template is empty.
    Result<std::shared_ptr<const LetterMaker>> letters =
        LetterMaker::prepare(request.message, request.subject, request.body, &document.document(),
                             document.fileName(), environment.clock, request.html,
                             request.protect ? request.protect->passwordTemplate : std::string());
    if (!letters) {
        return letters.error();
    }
    const ScanResult scan = scanPages(document.words(), [](const std::string&) {});
    ValueGroups groups = groupPagesByValue(
        scan.pageIndex, [&scan](int page, int) { return scan.pageValues.at(page); });
    // Has to come before the letters, since each letter and its page count are taken from these
    // groups.
    if (request.followOnPages == settings::FollowOnPages::Previous) {
        addFollowOnPages(groups, document.pageCount());
    }
    std::vector<std::string> values;
    if (request.mode == RunMode::OneAddress) {
        values = {request.address};
    } else {
        // Checked before the print value is dropped, so a document with only that value gives an
        // empty list, not this error. A one-address run skips the check.
        if (scan.addressTable.empty()) {
            return fail(Errc::NotFound, "Cannot Process " + document.path().string() +
                                            ". File contains no valid xroute tags.");
        }
        for (const std::string& value : scan.addressTable) {
            if (value != kPrintValue) {
                values.push_back(value);
            }
        }
    }
    std::vector<MessagePreview> previews;
    for (const std::string& value : values) {
        MessagePreview preview;
        preview.value = value;
        auto found = groups.find(value);
        // A value without a group gets no pages, but its letter is still made so that its texts
        // can be shown.
        const std::vector<int> pages = found != groups.end() ? found->second : std::vector<int>{};
        preview.pages = static_cast<int>(pages.size());
        const Letter letter = (*letters)->make(value, pages);
        preview.to = letter.to;
        preview.cc = letter.cc;
        preview.bcc = letter.bcc;
        // Only the first reply address is kept.
        preview.replyTo = letter.replyTo.empty() ? std::string() : letter.replyTo.front();
        preview.subject = letter.subject;
        preview.body = letter.body;
        preview.html = !letter.html.empty() || !request.html.empty();
        preview.fileName = letter.fileStem ? *letter.fileStem + std::string(kPdfExtension) : "";
        preview.fields = letter.fields;
        // One reason is kept: the letter's own problem comes first, then the file name's, then the
        // lack of pages.
        if (letter.problem) {
            preview.problem = letter.problem->message;
        } else if (letter.fileStemProblem) {
            preview.problem = *letter.fileStemProblem;
        } else if (pages.empty()) {
            preview.problem = std::string(reasonText(NotMailed::NoPages));
        }
        previews.push_back(std::move(preview));
    }
    return previews;
}

// Lines end in a bare CR. Cc, Bcc and Reply-To are left out when empty, while To, Subject and File
// are always shown.
std::string previewText(const MessagePreview& preview) {
    std::string text = "Recipient: " + printable(preview.value) + "\r";
    text += "To: " + printable(joined(preview.to)) + "\r";
    if (!preview.cc.empty()) {
        text += "Cc: " + printable(joined(preview.cc)) + "\r";
    }
    if (!preview.bcc.empty()) {
        text += "Bcc: " + printable(joined(preview.bcc)) + "\r";
    }
    if (!preview.replyTo.empty()) {
        text += "Reply-To: " + printable(preview.replyTo) + "\r";
    }
    text += "Subject: " + printable(preview.subject) + "\r";
    text += "File: " + printable(preview.fileName) + " (" + std::to_string(preview.pages) +
            (preview.pages == 1 ? " page)" : " pages)") + "\r";
    for (const auto& [name, value] : preview.fields) {
        text += "Field " + name + ": " + (value ? printable(*value) : "(not found)") + "\r";
    }
    if (preview.html) {
        text += "With an HTML part\r";
    }
    if (preview.problem) {
        text += "Not mailed: " + printable(*preview.problem) + "\r";
    }
    std::string body = preview.body;
    // Brings the body to the same line ends by dropping the LF of each pair: "a\r\n\r\nb" becomes
    // "a\r\rb". The search resumes at the CR that stays.
    for (std::size_t at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at)) {
        body.erase(at + 1, 1);
    }
    text += "\r" + body;
    return text;
}

}  // namespace tessaro::burst
