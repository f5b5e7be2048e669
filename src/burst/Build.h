#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "burst/Fields.h"
#include "burst/Run.h"
#include "burst/Scan.h"
#include "common/FileIo.h"
#include "common/WorkingFolder.h"
#include "pdf/Document.h"
#include "pdf/Output.h"

namespace tessaro::burst {

// The captions and boxes that building one value's file raises: passed
// straight to the observer, or, when the file is built ahead of its turn by
// a builder thread, kept and passed on in order when the value's turn
// comes, so the front end sees what a run one value at a time shows.
class ValueEvents {
  public:
    explicit ValueEvents(RunObserver* direct) : m_direct(direct) {}

    void status(std::string text);
    void show(RunMessage message);
    void passOn(RunObserver& observer);

  private:
    RunObserver* m_direct;
    std::vector<std::variant<std::string, RunMessage>> m_kept;
};

// One value's file as the build stage leaves it for the value's turn.
struct BuiltFile {
    // The value, its pages, and the saved file (empty when none: see notSaved
    // and mail.why).
    ValueOutcome outcome;
    ValueEvents events{nullptr};
    std::string sha256;  // of the saved file's bytes, when known
    // The value's message, made with its pages when the run makes letters.
    std::optional<Letter> letter;
    std::exception_ptr failure;
};

// What the build stage reads, fixed for a run.
struct BuildInput {
    SourceDocument* document = nullptr;
    std::shared_ptr<pdf::Document> cover;
    std::filesystem::path coverPath;
    std::filesystem::path workingFolder;
    const ValueGroups* groups = nullptr;
    bool noHeader = true;
    // A file is flushed to the disk before it is mailed, so a power loss after
    // the send cannot leave the recipient's copy empty; a run that sends
    // nothing flushes its files once at its end.
    Durability durability = Durability::Now;
    // When set, each value's file but the print document's is encrypted with
    // the value's password; a value without one gets no file.
    std::optional<Protection> protect = std::nullopt;
    // Makes each value's message (and its file's name) once its pages are
    // known; none: the file is named from the value.
    const LetterMaker* letters = nullptr;
};

// Builds each value's file from the cover and the value's pages and saves it
// in the working folder under a name made from the value. Names are handed
// out in the order of the values, so two values that would share one get
// "<stem> (2).pdf" and neither replaces the other's file.
class FileBuilder {
  public:
    explicit FileBuilder(BuildInput input) : m_input(std::move(input)) {}

    // The value's file keeps the name it had in an earlier run of the
    // document, and no other value takes that name.
    void reserveName(const std::string& value, const std::string& fileName);

    // Builds and saves the value's file now, its captions and boxes shown as
    // they come.
    BuiltFile buildNow(const std::string& value, RunObserver& observer);

    // Builds the values' files on builder threads ahead of their turn (a few
    // at a time, so a Stop leaves few files built and not mailed); `skip`
    // says which values are not built at all. take(i) waits for the i-th
    // value's file and saves it under its name; stop() ends the builders,
    // and what they built ahead goes with its temporary name.
    class Ahead {
      public:
        Ahead(FileBuilder& builder, std::vector<std::string> values, std::vector<bool> skip);
        ~Ahead();
        Ahead(const Ahead&) = delete;
        Ahead& operator=(const Ahead&) = delete;

        BuiltFile take(int i, RunObserver& observer);
        void stop();

      private:
        struct Pending;
        void build(pdf::PageCopier* copier);
        // Names the made values in the order of the values, `made` (value
        // `i`) among them: the builder that made the value whose turn it is
        // names it and the made ones after it, so no builder waits for a
        // turn.
        void nameInTurn(int i, std::unique_ptr<Pending> made);

        FileBuilder& m_builder;
        std::vector<std::string> m_values;
        std::vector<bool> m_skip;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::map<int, std::unique_ptr<Pending>> m_ready;
        // Made and waiting for the values before them to be named.
        std::map<int, std::unique_ptr<Pending>> m_made;
        bool m_naming = false;
        int m_claimed = 0;
        int m_named = 0;
        int m_taken = 0;
        int m_builtAhead = 1;
        // Twice the pages of an average value: a builder's parse is made
        // afresh before it takes a value when that many more pages would.
        std::size_t m_nextPages = 0;
        bool m_stop = false;
        bool m_threw = false;
        std::vector<std::unique_ptr<pdf::PageCopier>> m_copiers;
        std::vector<std::thread> m_threads;
    };

  private:
    // The first half of a build, which builders do at once: the value's
    // document, its pages copied with `copier`, encrypted when protection is
    // on, and with `inMemory` its file written into memory. False when the
    // value failed or has no pages; a failure to name comes first, so those
    // of removing the cover page, of encrypting and of writing wait in `made`.
    struct MadeFile {
        std::optional<pdf::Output> output;
        std::optional<Error> coverPageKept;
        // Why the file cannot be encrypted as it must be; it is not written.
        std::optional<Error> unprotected;
        // The rendered file written under a temporary name while its name
        // waits for its turn, or why it could not be rendered or written.
        std::optional<Result<pdf::PendingFile>> ahead;
    };
    bool makeFile(BuiltFile& built, pdf::PageCopier* copier, bool inMemory, MadeFile& made);
    // The second half, taken in the order of the values: the file's name,
    // which depends on the names taken before it, given to the file written
    // ahead (or to the file then written under a temporary name).
    bool nameFile(BuiltFile& built, MadeFile& made, std::optional<pdf::PendingFile>& pending);
    // Gives the written file its name (and flushes it): the outcome then
    // names the saved file.
    void commitFile(BuiltFile& built, std::optional<pdf::PendingFile>& pending,
                    RunObserver& observer);
    Result<std::filesystem::path> outputPath(const std::string& value, const std::string& stem);
    // The passwords of the value's file, when protection is on.
    Result<pdf::Encryption> encryptionFor(const std::string& value, const Letter* letter) const;
    void failValue(BuiltFile& built, message::ValueFailed failed);

    BuildInput m_input;
    // The output files named by this run, by their names in lower case: the
    // value each belongs to.
    std::map<std::string, std::string> m_valueByName;
    // The names values keep from earlier runs.
    std::map<std::string, std::string> m_fixedNames;
    // The working folder's names, read once per run for the output lookups.
    std::optional<FolderIndex> m_outputNames;
};

}  // namespace tessaro::burst
