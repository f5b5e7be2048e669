/*
 * Turns a RunReport into the figures and English lines shown or kept about a run, without changing
 * the report. kindOf sorts each value into exactly one Kind; summaryLine counts these kinds and
 * unsentDetails filters by them, so the two agree on what happened to a value. The page functions
 * work on the report's page lists instead, and pageNotes and recordedSummary join their results.
 * Page numbers are held from 0 and printed from 1.
 */
#include <string>
#include <vector>

#include "burst/FileStem.h"
#include "burst/Run.h"
#include "burst/Scan.h"

namespace tessaro::burst {

// earlyEnd matters only when the run ended early; of the early ends, just these two still lead to
// the question.
bool RunReport::asksClosingQuestion() const {
    return end != RunEnd::EndedEarly || earlyEnd == EarlyEnd::NoDocument ||
           earlyEnd == EarlyEnd::EmptyFirstValue;
}

std::vector<std::filesystem::path> RunReport::savedFiles() const {
    std::vector<std::filesystem::path> files;
    for (const ValueOutcome& value : values) {
        if (value.saved()) {
            files.push_back(value.file);
        }
    }
    return files;
}

// Wider than the "failed" of summaryLine: one value failed, one not sent and one in doubt give 3
// here, but "1 in doubt, 1 failed, 1 not sent" there. A value that meets several of the conditions
// is counted once.
int RunReport::failedCount() const {
    int failed = 0;
    for (const ValueOutcome& value : values) {
        if (value.notSaved || value.mail.state == MailState::Failed ||
            value.mail.state == MailState::NotSent || value.mail.state == MailState::InDoubt) {
            ++failed;
        }
    }
    return failed;
}

namespace {

// The order is the order of the summary, and the values index both arrays in summaryLine. A new
// kind goes before Count, with its name at the same position there.
enum class Kind {
    Sent,
    SentBefore,
    Written,
    InDoubt,
    Failed,
    NotSent,
    Print,
    SavedOnly,
    Stopped,
    NotFound,
    Count
};

// The order of the tests decides. A value that was not saved is Failed whatever its mail state
// says, and the mail state comes before the reason for not mailing, which is consulted only for
// values that were not mailed.
Kind kindOf(const ValueOutcome& value) {
    if (value.notSaved || value.mail.state == MailState::Failed) {
        return Kind::Failed;
    }
    switch (value.mail.state) {
        case MailState::NotSent:
            return Kind::NotSent;
        case MailState::Sent:
            return Kind::Sent;
        case MailState::SentBefore:
            return Kind::SentBefore;
        case MailState::Written:
            return Kind::Written;
        case MailState::InDoubt:
            return Kind::InDoubt;
        case MailState::Failed:
        // Failed has already returned above; only NotMailed goes on to the tests below, which need
        // the saved file and the reason.
        case MailState::NotMailed:
            break;
    }
    if (value.saved() && value.mail.why == NotMailed::Stopped) {
        return Kind::Stopped;  // its file was saved and Stop came before the message left
    }
    if (value.saved()) {
        return value.value == kPrintValue || value.mail.why == NotMailed::PrintDocument
                   ? Kind::Print
                   : Kind::SavedOnly;
    }
    // Without a saved file or a saving error, every reason other than Stopped counts as not found.
    return value.mail.why == NotMailed::Stopped ? Kind::Stopped : Kind::NotFound;
}

}  // namespace

std::string_view reasonText(NotMailed why) {
    switch (why) {
        case NotMailed::NotSaved:
            return "no file was saved";
        case NotMailed::NoPages:
            return "no page carries this value";
        case NotMailed::PrintDocument:
            return "print document";
        case NotMailed::NoChannel:
            return "no mail channel is set";
        case NotMailed::Stopped:
            return "stopped";
    }
    // Reached only by a value outside the cases above. With no default in the switch, compilers
    // can warn when a new reason lacks its text.
    return "not mailed";
}

// Three values sent, one failed and two print documents give "3 sent, 1 failed, 2 print
// documents". A report without values gives an empty string, which recordedSummary allows for.
std::string summaryLine(const RunReport& report) {
    constexpr int kKinds = static_cast<int>(Kind::Count);
    int counts[kKinds] = {};
    for (const ValueOutcome& value : report.values) {
        ++counts[static_cast<int>(kindOf(value))];
    }
    const int prints = counts[static_cast<int>(Kind::Print)];
    // Listed in the order of Kind. A missing entry at the end would still compile and leave an
    // empty name.
    const std::string names[kKinds] = {"sent",
                                       "sent before",
                                       "written to the outbox",
                                       "in doubt",
                                       "failed",
                                       "not sent",
                                       prints == 1 ? "print document" : "print documents",
                                       "saved, not mailed",
                                       "stopped",
                                       "not found"};
    std::string line;
    for (int kind = 0; kind < kKinds; ++kind) {
        if (counts[kind] == 0) {
            continue;
        }
        if (!line.empty()) {
            line += ", ";
        }
        line += std::to_string(counts[kind]) + " " + names[kind];
    }
    return line;
}

// Gives a line to each value except those sent, sent before, written to the outbox or printed.
// Values in doubt and those saved without mailing are therefore listed too.
std::vector<std::string> unsentDetails(const RunReport& report) {
    std::vector<std::string> lines;
    for (const ValueOutcome& value : report.values) {
        const Kind kind = kindOf(value);
        if (kind == Kind::Sent || kind == Kind::SentBefore || kind == Kind::Print ||
            kind == Kind::Written) {
            continue;
        }
        std::string cause;
        // The saving error is asked first, as in kindOf, so the cause matches the kind the value
        // was counted under.
        if (value.notSaved) {
            cause = value.notSaved->message;
        } else if (value.mail.state == MailState::Failed ||
                   value.mail.state == MailState::InDoubt) {
            cause = value.mail.error.message;
        } else if (value.mail.state == MailState::NotSent) {
            cause = "not sent: " + value.mail.error.message;
        } else {
            cause = value.mail.reason();
        }
        // A cause of several lines reads as one.
        for (char& c : cause) {
            // Each character is replaced on its own, so "\r\n" becomes two spaces.
            if (c == '\r' || c == '\n') {
                c = ' ';
            }
        }
        lines.push_back(printable(value.value) + ": " + cause);
    }
    return lines;
}

// Joins neighbouring pages into ranges: the stored pages 0, 2, 3, 4 give "pages 1, 3-5 carry no
// routing tag and went to nobody". Only neighbours in the list are compared, so ranges form only
// where the pages stand in ascending order.
std::string untaggedPagesLine(const RunReport& report) {
    const std::vector<int>& pages = report.untaggedPages;
    if (pages.empty()) {
        return {};
    }
    std::string list;
    for (size_t i = 0; i < pages.size();) {
        size_t last = i;
        while (last + 1 < pages.size() && pages[last + 1] == pages[last] + 1) {
            ++last;
        }
        list += (list.empty() ? "" : ", ") + std::to_string(pages[i] + 1);
        if (last > i) {
            list += "-" + std::to_string(pages[last] + 1);
        }
        // Goes on after the last page of the range, which is why the loop header has no step.
        i = last + 1;
    }
    // The wording follows the number of pages, not of ranges: "5-6" is a single range but still
    // takes the plural.
    return pages.size() == 1 ? "page " + list + " carries no routing tag and went to nobody"
                             : "pages " + list + " carry no routing tag and went to nobody";
}

std::vector<std::string> nearMissLines(const RunReport& report) {
    std::vector<std::string> lines;
    for (const NearMiss& miss : report.nearMisses) {
        std::string line = "warning: page " + std::to_string(miss.page + 1) + ": ";
        switch (miss.kind) {
            case NearMissKind::GluedTag:
                line +=
                    "\"xroute:\" is joined to other text (as in \"(xroute:\" or "
                    "\"xroute:name@example.org\"), so it is not read as a routing tag";
                break;
            case NearMissKind::NothingAfterTag:
                line += "a routing tag has nothing after it";
                break;
            case NearMissKind::TrailingPunctuation:
                line += "the routing value \"" + printable(miss.value) + "\" ends in punctuation";
                break;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> documentWarningLines(const RunReport& report) {
    std::vector<std::string> lines;
    for (const std::string& warning : report.documentWarnings) {
        lines.push_back("warning: " + printable(warning));
    }
    return lines;
}

// The order is fixed: document warnings, then the one line on untagged pages, then the near
// misses. Without any of them the list is empty.
std::vector<std::string> pageNotes(const RunReport& report) {
    std::vector<std::string> notes = documentWarningLines(report);
    if (std::string untagged = untaggedPagesLine(report); !untagged.empty()) {
        notes.push_back(std::move(untagged));
    }
    // The returned vector lives until the loop ends, so its lines can be moved out.
    for (std::string& line : nearMissLines(report)) {
        notes.push_back(std::move(line));
    }
    return notes;
}

// The "; " is put in only between two parts, as in "2 sent; page 3 carries no routing tag and went
// to nobody". With no values to count, the page text stands alone.
std::string recordedSummary(const RunReport& report) {
    std::string summary = summaryLine(report);
    if (std::string untagged = untaggedPagesLine(report); !untagged.empty()) {
        summary += (summary.empty() ? "" : "; ") + untagged;
    }
    return summary;
}

// Lines are parted by a carriage return alone, as in the message boxes. The sentence on values in
// doubt appears only when some are named, while their count is given even when it is 0.
std::string questionText(const RunQuestion& question) {
    std::string counts = std::to_string(question.sent) + " sent, " +
                         std::to_string(question.failed) + " failed, " +
                         std::to_string(question.neverTried) + " never tried, " +
                         std::to_string(question.inDoubt) + " in doubt";
    std::string text = "Earlier runs of " + question.document + " (the latest " + question.lastRun +
                       ") reached some of its recipients: " + counts + ".";
    if (!question.inDoubtValues.empty()) {
        text += "\rIn doubt (the send began and its outcome is not known): ";
        for (size_t i = 0; i < question.inDoubtValues.size(); ++i) {
            // At most five values are named: seven give five and then ", ...", while exactly five
            // end without it.
            if (i == 5) {
                text += ", ...";
                break;
            }
            text += (i == 0 ? "" : ", ") + printable(question.inDoubtValues[i]);
        }
        text += ".";
    }
    text += std::string("\r") + kSendTheRest +
            ": only those not sent yet (the ones in doubt are left out). " + kSendEveryoneAgain +
            ": every recipient gets it again.";
    return text;
}

}  // namespace tessaro::burst
