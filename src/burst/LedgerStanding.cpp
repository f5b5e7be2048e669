#include <sqlite3.h>

#include <string>

#include "burst/Ledger.h"
#include "burst/LedgerRows.h"
#include "burst/Sqlite.h"

// What the ledger says of each value of a document over all its runs.
namespace tessaro::burst {
namespace {

using sqlite::Statement;

// What one row says of its value on its own. Over several rows the first
// of Delivered, InDoubt, Failed, NeverTried that any row says stands.
Standing rowStanding(const std::string& rowState) {
    if (rowState == state::kSent || rowState == state::kSentBefore) {
        return Standing::Delivered;
    }
    if (rowState == state::kSending || rowState == state::kInDoubt) {
        return Standing::InDoubt;
    }
    if (rowState == state::kFailed || rowState == state::kNotSent || rowState == state::kNotSaved) {
        return Standing::Failed;
    }
    return Standing::NeverTried;
}

int rank(Standing standing) {
    switch (standing) {
        case Standing::Delivered:
            return 0;
        case Standing::InDoubt:
            return 1;
        case Standing::Failed:
            return 2;
        case Standing::NeverTried:
            break;
    }
    return 3;
}

}  // namespace

const ValueStanding* DocumentStanding::find(const std::string& value) const {
    auto it = values.find(value);
    return it == values.end() ? nullptr : &it->second;
}

int DocumentStanding::count(Standing standing) const {
    int count = 0;
    for (const auto& [value, stand] : values) {
        count += stand.standing == standing ? 1 : 0;
    }
    return count;
}

bool DocumentStanding::anyDelivered() const {
    return count(Standing::Delivered) > 0 || count(Standing::InDoubt) > 0;
}

DocumentStanding Ledger::standing(const std::string& sha256) const {
    DocumentStanding document;
    // An empty digest is no document's: reviewed sends record none.
    if (sha256.empty()) {
        return document;
    }
    Statement select(m_db,
                     "SELECT d.value, d.state, d.file_name, d.attachment, d.attachment_sha256, "
                     "d.message_id, r.kind FROM deliveries d JOIN runs r ON r.id = d.run "
                     "WHERE d.document_sha256 = ?1 ORDER BY d.run, d.position");
    if (!select.prepared()) {
        return document;
    }
    select.text(1, sha256);
    // The Message-ID of the latest send that began, by value; the latest
    // one of any row stands where none did.
    std::map<std::string, std::string> begunMessageIds;
    while (select.step() == SQLITE_ROW) {
        const std::string value = select.columnText(0);
        std::string rowState = select.columnText(1);
        // A review writes messages into an outbox and mails no one: a row it
        // left "sending" (killed between writing a message and recording
        // it) is a message that may be in the outbox, not one that may have
        // reached its recipient.
        if (select.columnText(6) == runkind::kReview && rowState == state::kSending) {
            rowState = std::string(state::kNotTried);
        }
        auto [found, first] = document.values.try_emplace(value);
        ValueStanding& stand = found->second;
        if (first) {
            stand.value = value;
        }
        if (const Standing said = rowStanding(rowState); rank(said) < rank(stand.standing)) {
            stand.standing = said;
        }
        if (stand.fileName.empty()) {
            stand.fileName = select.columnText(2);
        }
        if (std::string attachment = select.columnText(3); !attachment.empty()) {
            stand.keptFile = std::move(attachment);
            stand.keptSha256 = select.columnText(4);
        }
        if (std::string messageId = select.columnText(5); !messageId.empty()) {
            if (rowState == state::kSending || rowState == state::kInDoubt) {
                begunMessageIds[value] = messageId;
            }
            stand.messageId = std::move(messageId);
        }
    }
    for (auto& [value, messageId] : begunMessageIds) {
        document.values[value].messageId = std::move(messageId);
    }
    return document;
}

}  // namespace tessaro::burst
