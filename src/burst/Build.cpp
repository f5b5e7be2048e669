#include "burst/Build.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "burst/FileStem.h"
#include "burst/Record.h"
#include "burst/Source.h"
#include "common/Text.h"

namespace tessaro::burst {
namespace {

constexpr const char* kSearching = "Search ... ";

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

constexpr const char* kNoPassword = "no password for this recipient while [Protect] is on";

// An owner password of a file's own: 32 random bytes in hex, so no one, not
// even the sender, lifts the file's restrictions.
Result<SecretString> randomOwnerPassword() {
    if (sodium_init() < 0) {
        return fail(ValueErrc::NotSaved,
                    "no random owner password can be made (libsodium could not be initialised)");
    }
    constexpr std::size_t kBytes = 32;
    unsigned char random[kBytes];
    randombytes_buf(random, kBytes);
    constexpr char kDigits[] = "0123456789abcdef";
    SecretString hex = SecretString::ofSize(2 * kBytes);
    for (std::size_t i = 0; i < kBytes; ++i) {
        hex.data()[2 * i] = kDigits[random[i] >> 4];
        hex.data()[2 * i + 1] = kDigits[random[i] & 0x0f];
    }
    sodium_memzero(random, kBytes);
    return hex;
}

// How many values the builders may get ahead of the one being mailed, beyond
// one each: enough to keep them busy while a message goes, few enough that a
// Stop leaves few files built and not mailed (they go with their temporary
// names).
constexpr int kBuiltAheadOfBuilders = 2;

// The file written ahead of its name, named `target` now; a failed render or
// write is reported for `target`, as a write under that name reports it.
Result<pdf::PendingFile> settleAhead(Result<pdf::PendingFile>& ahead,
                                     const std::filesystem::path& target,
                                     const std::filesystem::path& cover) {
    if (!ahead) {
        return fail(pdf::Errc::SaveFailed,
                    "Cannot save " + target.string() + ": " + ahead.error().message);
    }
    if (Result<void> settled = ahead->settle(target, cover); !settled) {
        return settled.error();
    }
    return std::move(ahead.value());
}

}  // namespace

void ValueEvents::status(std::string text) {
    if (m_direct) {
        m_direct->status(text);
    } else {
        m_kept.emplace_back(std::move(text));
    }
}

void ValueEvents::show(RunMessage message) {
    if (m_direct) {
        m_direct->show(message);
    } else {
        m_kept.emplace_back(std::move(message));
    }
}

void ValueEvents::passOn(RunObserver& observer) {
    for (auto& event : m_kept) {
        if (auto* text = std::get_if<std::string>(&event)) {
            observer.status(*text);
        } else {
            observer.show(std::get<RunMessage>(event));
        }
    }
    m_kept.clear();
}

void FileBuilder::reserveName(const std::string& value, const std::string& fileName) {
    m_fixedNames[value] = fileName;
    m_valueByName[toLowerAscii(fileName)] = value;
}

void FileBuilder::failValue(BuiltFile& built, message::ValueFailed failed) {
    built.outcome.notSaved = failed.error;
    built.outcome.mail.why = NotMailed::NotSaved;
    built.events.show(std::move(failed));
}

Result<std::filesystem::path> FileBuilder::outputPath(const std::string& value,
                                                      const std::string& stem) {
    if (std::optional<std::string> problem = stemProblem(stem)) {
        return fail(ValueErrc::NameRefused, *problem);
    }
    std::string fileName;
    if (auto fixed = m_fixedNames.find(value); fixed != m_fixedNames.end()) {
        fileName = fixed->second;
    } else {
        // Two values can share a file name ("a.b@x" and "ab@x", or two that
        // differ only in letter case); the later one gets "<stem> (2).pdf"
        // (or the first number free in this run), so it neither replaces the
        // file mailed for the earlier one nor loses its own pages.
        fileName = stem + std::string(kPdfExtension);
        for (int n = 2;; ++n) {
            auto earlier = m_valueByName.find(toLowerAscii(fileName));
            if (earlier == m_valueByName.end() || earlier->second == value) {
                break;
            }
            const std::string numbered = numberedStem(stem, n);
            if (std::optional<std::string> problem = stemProblem(numbered)) {
                return fail(ValueErrc::NameRefused, *problem);
            }
            fileName = numbered + std::string(kPdfExtension);
        }
    }
    // As on Windows, an existing file whose name differs only in letter case
    // is the file of that name: it is replaced, not joined by a second one.
    if (!m_outputNames) {
        m_outputNames.emplace(m_input.workingFolder);
    }
    const std::filesystem::path output = m_outputNames->find(fileName);
    if (equalsIgnoreCase(fileName, kCoverFileName) || samePath(output, m_input.coverPath)) {
        return fail(ValueErrc::NameRefused,
                    "the file " + fileName + " would replace the cover document");
    }
    if (samePath(output, m_input.document->path())) {
        return fail(ValueErrc::NameRefused,
                    "the file " + fileName + " would replace the document being processed");
    }
    return output;
}

Result<pdf::Encryption> FileBuilder::encryptionFor(const std::string& value,
                                                   const Letter* letter) const {
    const Protection& protect = *m_input.protect;
    // A letter's password is the recipient's own: the table's, or the
    // setting's with its placeholders filled.
    SecretString user = letter != nullptr && !letter->password.empty() ? letter->password
                        : protect.password                             ? protect.password(value)
                                                                       : SecretString();
    if (user.empty()) {
        return fail(ValueErrc::NotSaved, kNoPassword);
    }
    if (!protect.owner.empty()) {
        return pdf::Encryption{std::move(user), protect.owner};
    }
    Result<SecretString> owner = randomOwnerPassword();
    if (!owner) {
        return owner.error();
    }
    return pdf::Encryption{std::move(user), std::move(*owner)};
}

BuiltFile FileBuilder::buildNow(const std::string& value, RunObserver& observer) {
    BuiltFile built;
    built.outcome.value = value;
    built.events = ValueEvents(&observer);
    MadeFile made;
    std::optional<pdf::PendingFile> pending;
    if (makeFile(built, nullptr, false, made)) {
        nameFile(built, made, pending);
    }
    commitFile(built, pending, observer);
    return built;
}

bool FileBuilder::makeFile(BuiltFile& built, pdf::PageCopier* copier, bool inMemory,
                           MadeFile& made) {
    const std::string& value = built.outcome.value;
    ValueOutcome& outcome = built.outcome;
    SourceDocument& source = *m_input.document;
    Result<pdf::Output> output = pdf::Output::fromCover(*m_input.cover);
    if (!output) {
        failValue(built, {value, fail(ValueErrc::CoverUnreadable, output.error().message),
                          m_input.coverPath});
        return false;
    }
    const int coverPages = output->pageCount();

    built.events.status(kSearching);
    const int pages = source.pageCount();
    const ValueGroups& groups = *m_input.groups;
    int matches = 0;
    if (auto found = groups.find(value); found != groups.end()) {
        const std::vector<int>& matched = found->second;
        // Pages that follow each other in the input make one run; all the
        // runs are copied from one parse, so the fonts they share come once.
        // The captions stay one pair per page, in page order.
        std::vector<pdf::PageRun> runs;
        std::vector<std::pair<size_t, size_t>> runIndexes;
        size_t first = 0;
        while (first < matched.size() && matched[first] < pages) {
            size_t last = first;
            while (last + 1 < matched.size() && matched[last + 1] == matched[last] + 1 &&
                   matched[last + 1] < pages) {
                ++last;
            }
            for (size_t k = first; k <= last; ++k) {
                ++matches;
                built.events.status("# " + std::to_string(matches) + " found in page " +
                                    std::to_string(matched[k] + 1));
                built.events.status(kSearching);
            }
            runs.push_back({matched[first], static_cast<int>(last - first + 1)});
            runIndexes.emplace_back(first, last);
            first = last + 1;
        }
        std::size_t failedRun = 0;
        Result<void> copied = runs.empty() ? Result<void>()
                              : copier != nullptr
                                  ? output->appendPages(*copier, runs, &failedRun)
                                  : output->appendPages(source.document(), runs, &failedRun);
        if (!copied) {
            const auto [from, to] = runIndexes[failedRun];
            outcome.pages = static_cast<int>(to + 1);
            failValue(built, {value, fail(ValueErrc::PagesNotCopied, copied.error().message),
                              source.path(), matched[from] + 1, matched[to] + 1});
            return false;
        }
    }
    outcome.pages = matches;
    if (matches == 0) {
        outcome.mail.why = NotMailed::NoPages;
        return false;
    }
    if (m_input.letters != nullptr && value != kPrintValue) {
        std::vector<int> valuePages = groups.at(value);
        valuePages.resize(static_cast<std::size_t>(matches));
        built.letter = m_input.letters->make(value, valuePages);
    }
    if (m_input.noHeader && coverPages >= 1) {
        if (Result<void> removed = output->removeFirstPage(); !removed) {
            made.coverPageKept = removed.error();
        }
    }
    // The print document is not mailed, so it stays open to everyone.
    if (m_input.protect && value != kPrintValue) {
        Result<pdf::Encryption> encryption =
            encryptionFor(value, built.letter ? &*built.letter : nullptr);
        if (!encryption) {
            made.unprotected = encryption.error();
            return true;
        }
        output->encrypt(std::move(*encryption));
    }
    if (!inMemory) {
        made.output.emplace(std::move(output.value()));
    } else if (!made.coverPageKept) {
        // The document goes now, and with it its hold on the parse its pages
        // came from.
        Result<std::string> bytes = output->render();
        if (!bytes) {
            made.ahead.emplace(bytes.error());
        } else {
            built.sha256 = sha256Of(bytes.value());
            // Written now, beside the other builders' files: only the name
            // waits for the values before this one.
            made.ahead = pdf::Output::writeAhead(m_input.workingFolder, bytes.value());
        }
    }
    return true;
}

bool FileBuilder::nameFile(BuiltFile& built, MadeFile& made,
                           std::optional<pdf::PendingFile>& pending) {
    const std::string& value = built.outcome.value;
    std::string stem = fileStemOf(value);
    if (built.letter) {
        if (!built.letter->fileStem) {
            return false;  // its name needs a field it lacks: the letter says why
        }
        if (built.letter->fileStemProblem) {
            failValue(built,
                      {value, fail(ValueErrc::NameRefused, *built.letter->fileStemProblem), {}});
            return false;
        }
        stem = *built.letter->fileStem;
    }
    const Result<std::filesystem::path> target = outputPath(value, stem);
    if (!target) {
        failValue(built, {value, target.error(), {}});
        return false;
    }
    if (made.coverPageKept) {
        failValue(built, {value, fail(ValueErrc::CoverPageKept, made.coverPageKept->message), {}});
        return false;
    }
    if (made.unprotected) {
        failValue(built, {value, *made.unprotected, *target});
        return false;
    }
    Result<pdf::PendingFile> written = made.ahead
                                           ? settleAhead(*made.ahead, *target, m_input.coverPath)
                                           : made.output->write(*target);
    if (!written) {
        failValue(built, {value, fail(ValueErrc::NotSaved, written.error().message), *target});
        return false;
    }
    // The name is taken now, for the values built after this one; the file
    // gets it when its value's turn comes.
    m_valueByName[toLowerAscii(target->filename().string())] = value;
    m_outputNames->add(*target);
    pending.emplace(std::move(written.value()));
    return true;
}

void FileBuilder::commitFile(BuiltFile& built, std::optional<pdf::PendingFile>& pending,
                             RunObserver& observer) {
    if (!pending) {
        return;
    }
    ValueOutcome& outcome = built.outcome;
    ValueEvents events(&observer);
    const std::filesystem::path target = pending->target();
    Result<void> committed = pending->commit();
    pending.reset();
    auto failed = [&](const Error& error) {
        outcome.notSaved = fail(ValueErrc::NotSaved, error.message);
        outcome.mail.why = NotMailed::NotSaved;
        events.show(message::ValueFailed{outcome.value, *outcome.notSaved, target});
    };
    if (!committed) {
        return failed(committed.error());
    }
    if (m_input.durability == Durability::Now) {
        if (Result<void> synced = syncToDisk(target, "file"); !synced) {
            return failed(synced.error());
        }
    }
    outcome.file = target;
}

struct FileBuilder::Ahead::Pending {
    BuiltFile built;
    std::optional<pdf::PendingFile> file;
    MadeFile made;
    bool madeOk = false;
    bool skipped = false;
};

FileBuilder::Ahead::Ahead(FileBuilder& builder, std::vector<std::string> values,
                          std::vector<bool> skip)
    : m_builder(builder), m_values(std::move(values)), m_skip(std::move(skip)) {
    // Building is two thirds copying pages and a third writing the file, both
    // done at once by the builders, as many as the document's pages can be
    // copied by at once within its memory budget; only naming the file is
    // taken in turn. Each builder after the first copies from a parse of the
    // document of its own.
    const unsigned builders = std::max(1u, m_builder.m_input.document->document().parallelCopies());
    m_builtAhead = static_cast<int>(builders) + kBuiltAheadOfBuilders;
    std::size_t pages = 0;
    if (const ValueGroups* groups = m_builder.m_input.groups; groups != nullptr) {
        for (const std::string& value : m_values) {
            if (auto found = groups->find(value); found != groups->end()) {
                pages += found->second.size();
            }
        }
    }
    m_nextPages = m_values.empty() ? 0 : 2 * ((pages + m_values.size() - 1) / m_values.size());
    for (unsigned b = 1; b < builders; ++b) {
        m_copiers.push_back(
            std::make_unique<pdf::PageCopier>(m_builder.m_input.document->document()));
    }
    m_threads.emplace_back([this] { build(nullptr); });
    for (std::unique_ptr<pdf::PageCopier>& copier : m_copiers) {
        m_threads.emplace_back([this, &copier] {
            build(copier.get());
            // A parse of the whole document takes a while to free: its
            // builder frees it, not the delivery loop once the run ends.
            copier.reset();
        });
    }
}

FileBuilder::Ahead::~Ahead() {
    stop();
}

void FileBuilder::Ahead::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Files built ahead go with their temporary names: a value not taken
    // has no file, as in a run that builds one at a time.
    m_made.clear();
    m_ready.clear();
}

void FileBuilder::Ahead::build(pdf::PageCopier* copier) {
    const int count = static_cast<int>(m_values.size());
    while (true) {
        // A fresh parse is made before the next value is taken, not in the
        // middle of it: the values after it would wait for their names.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop || m_threw || m_claimed >= count) {
                return;
            }
        }
        if (copier != nullptr) {
            copier->prepare(m_nextPages);
        } else {
            m_builder.m_input.document->document().prepareCopy(m_nextPages);
        }
        int i = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] {
                return m_stop || m_threw || m_claimed >= count ||
                       m_claimed - m_taken < m_builtAhead;
            });
            if (m_stop || m_threw || m_claimed >= count) {
                return;
            }
            i = m_claimed++;
        }
        auto next = std::make_unique<Pending>();
        next->built.outcome.value = m_values[static_cast<std::size_t>(i)];
        next->skipped = m_skip[static_cast<std::size_t>(i)];
        if (!next->skipped) {
            try {
                next->madeOk = m_builder.makeFile(next->built, copier, true, next->made);
            } catch (...) {
                next->built.failure = std::current_exception();
            }
        }
        nameInTurn(i, std::move(next));
    }
}

void FileBuilder::Ahead::nameInTurn(int i, std::unique_ptr<Pending> made) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_made.emplace(i, std::move(made));
    while (!m_stop && !m_naming) {
        auto turn = m_made.find(m_named);
        if (turn == m_made.end()) {
            return;
        }
        const int j = m_named;
        std::unique_ptr<Pending> next = std::move(turn->second);
        m_made.erase(turn);
        m_naming = true;
        lock.unlock();
        // The builders use the names one at a time, in the order of the values.
        if (next->madeOk && !next->built.failure) {
            try {
                m_builder.nameFile(next->built, next->made, next->file);
            } catch (...) {
                next->built.failure = std::current_exception();
            }
        }
        next->made = MadeFile{};
        lock.lock();
        m_naming = false;
        m_threw = m_threw || next->built.failure != nullptr;
        if (next->skipped) {
            // The delivery loop settles a skipped value without taking
            // it: it counts as taken now, or skipped values would fill
            // the window of values built ahead and the builders would
            // wait for takes that never come.
            ++m_taken;
        } else {
            m_ready.emplace(j, std::move(next));
        }
        m_named = j + 1;
        m_changed.notify_all();
    }
}

BuiltFile FileBuilder::Ahead::take(int i, RunObserver& observer) {
    std::unique_ptr<Pending> next;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ready.count(i) > 0; });
        auto built = m_ready.find(i);
        next = std::move(built->second);
        m_ready.erase(built);
        ++m_taken;
    }
    m_changed.notify_all();
    if (next->built.failure) {
        std::rethrow_exception(next->built.failure);
    }
    next->built.events.passOn(observer);
    m_builder.commitFile(next->built, next->file, observer);
    return std::move(next->built);
}

}  // namespace tessaro::burst
