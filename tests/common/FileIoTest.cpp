/*
 * Checks how files are written through a temporary name in the target's folder: a TemporaryFile is
 * created, written and then committed, and it reaches the target's name only by the commit. Also
 * checks that a file written without an immediate flush can be flushed later with its whole file
 * system, and which names count as temporary. The tests list the folder or read the file back to
 * see what is left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/FileIo.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro {
namespace {

// Sorted, because a directory iterator gives its entries in no fixed order.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TemporaryFile, TakesTheTargetsNameOnlyOnCommitAndLeavesNothingOtherwise) {
    testing::TempDir dir;
    const std::filesystem::path target = dir.path() / "anna@exampleorg.pdf";
    {
        // The inner scope ends without a commit, so the destructor has to remove the half-written
        // file.
        Result<TemporaryFile> abandoned = TemporaryFile::create(target);
        ASSERT_TRUE(abandoned.ok());
        EXPECT_TRUE(isTemporaryName(abandoned->path().filename().string()));
        EXPECT_TRUE(abandoned->write("half a file"));
    }
    EXPECT_TRUE(namesIn(dir.path()).empty()) << "an uncommitted file is removed";

    testing::writeFile(target, "old");
    Result<TemporaryFile> kept = TemporaryFile::create(target);
    ASSERT_TRUE(kept.ok());
    kept->write("new");
    // With Keep an existing target is no error: the result is ok and its value tells that nothing
    // was replaced.
    Result<WriteOutcome> keep = kept->commit(ExistingFile::Keep, false);
    ASSERT_TRUE(keep.ok());
    EXPECT_EQ(keep.value(), WriteOutcome::AlreadyExists);
    EXPECT_EQ(testing::readFile(target), "old");

    Result<TemporaryFile> replacing = TemporaryFile::create(target);
    ASSERT_TRUE(replacing.ok());
    replacing->write("new");
    ASSERT_TRUE(replacing->commit(ExistingFile::Replace, true).ok());
    EXPECT_EQ(testing::readFile(target), "new");
    // The object kept is still alive here, so its commit has already removed the temporary file
    // without waiting for the destructor.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"anna@exampleorg.pdf"});
}

TEST(SyncFileSystem, FlushesLaterWritesAndNamesAFolderItCannotReach) {
    testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "anna@exampleorg.eml";
    ASSERT_TRUE(writeFileAtomically(file, "message", std::nullopt, ExistingFile::Replace,
                                    "outbox file", Durability::Later)
                    .ok());
    EXPECT_TRUE(syncFileSystem(dir.path(), "outbox folder").ok());
    EXPECT_EQ(testing::readFile(file), "message");

    // The error must carry the full path, or the user could not tell which folder failed.
    Result<void> missing = syncFileSystem(dir.path() / "gone", "outbox folder");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, Errc::Unwritable);
    EXPECT_NE(missing.error().message.find((dir.path() / "gone").string()), std::string::npos)
        << missing.error().message;
}

TEST(TemporaryFile, ItsNamesAreToldFromEveryOtherName) {
    struct Case {
        const char* name;
        bool temporary;
    };
    // A temporary name needs the leading dot and must end in .tmp-, digits, a dash and digits.
    // Each name that is refused breaks the pattern somewhere, such as the letter in 12x.
    const Case cases[] = {
        {".a.pdf.tmp-123-0", true},     {".tso.ini.tmp-9-41", true},   {"a.pdf.tmp-123-0", false},
        {".a.pdf.tmp-123-", false},     {".a.pdf.tmp--0", false},      {".a.pdf.tmp-12x-0", false},
        {"anna@exampleorg.pdf", false}, {".tmp-1-2 notes.txt", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isTemporaryName(c.name), c.temporary) << c.name;
    }
}

}  // namespace
}  // namespace tessaro
