#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "burst/Run.h"
#include "common/Result.h"

namespace tessaro::burst {

// What one recipient of a run would be sent, made without saving or sending
// anything.
struct MessagePreview {
    std::string value;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string replyTo;
    std::string subject;
    std::string body;
    bool html = false;     // the message has an HTML part
    std::string fileName;  // the PDF's name before any collision number
    int pages = 0;
    // The fields its texts use, as read; nullopt where one is not found.
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;
    // Why it would not be mailed (a field not found, no recipient).
    std::optional<std::string> problem;
};

// The messages of the request's recipients: every routing value of an
// automatic run but the print document, or the one address of a manual run.
// Fails as the run would before it starts: no document, a refused message
// setup or placeholder, a document without routing tags.
Result<std::vector<MessagePreview>> previewMessages(const RunRequest& request,
                                                    const RunEnvironment& environment);

// The preview as the lines a box or a terminal shows.
std::string previewText(const MessagePreview& preview);

}  // namespace tessaro::burst
