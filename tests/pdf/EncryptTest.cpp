/*
 * Builds a merged PDF, writes it with a user and an owner password, and reads it back to check who
 * can open it, what the reader may do and what the raw bytes show. The fixture assembles a fresh
 * output from PDFs generated in a temporary directory, and each test sends it through a table of
 * write functions, so both routes to the disk meet the same expectations. The passwords are set on
 * the output before the write function runs. One test inspects a finished file, the other the
 * error of a write that fails.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Helpers.h"
#include "pdf/Document.h"
#include "pdf/Output.h"
#include "support/Encrypted.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::pdf {
namespace {

using testing::EncryptionSeen;
using testing::inspectEncryption;
using testing::PageSpec;
using testing::readFile;
using testing::TempDir;
using testing::textOpenedWith;

// Compares bytes, so it also works on a whole PDF read into a string, zero bytes included.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class EncryptTest : public ::testing::Test {
  protected:
    // A cover of two pages followed by pages 2 and 3 of a three-page source,
    // the cover's first page removed, as a run builds a recipient's file.
    Output recipientCopy() {
        testing::writeCover(m_dir / "header.pdf", 2);
        testing::writePdf(m_dir / "input.pdf",
                          {PageSpec{{"Page of Bert"}}, PageSpec{{"First page of Anna"}},
                           PageSpec{{"Second page of Anna"}}});
        // The fixture holds both documents, so they stay open while the test uses the returned
        // output; a further call rewrites the files and replaces them.
        m_cover = test::openOrFail(m_dir / "header.pdf");
        m_input = test::openOrFail(m_dir / "input.pdf");
        Result<Output> output = Output::fromCover(*m_cover);
        EXPECT_TRUE(output) << output.error().message;
        // Pages count from zero: Bert's page at index 0 stays out and Anna's two come in. With two
        // cover pages less the first, the result has 2 + 2 - 1 = 3 pages.
        EXPECT_TRUE(output->appendPages(*m_input, 1, 2));
        EXPECT_TRUE(output->removeFirstPage());
        return std::move(output.value());
    }

    TempDir m_dir;
    std::shared_ptr<Document> m_cover;
    std::shared_ptr<Document> m_input;
};

// Both ways a file is written: saved straight to the disk, and rendered into
// memory on a builder thread, written from those bytes and named after.
struct WritePath {
    const char* name;
    // The last argument matters to the render route alone, which hands it to settle(); the save
    // route ignores it.
    std::function<Result<void>(Output&, const std::filesystem::path&,
                               const std::filesystem::path& cover)>
        write;
};
const WritePath kWritePaths[] = {
    {"save", [](Output& output, const std::filesystem::path& path,
                const std::filesystem::path&) { return output.save(path); }},
    {"render",
     [](Output& output, const std::filesystem::path& path,
        const std::filesystem::path& cover) -> Result<void> {
         Result<std::string> bytes = output.render();
         if (!bytes) {
             return bytes.error();
         }
         // Just the target's directory is needed at this point; settle() supplies the final path
         // later. Each step returns its own error, so a failure stops the chain before commit().
         Result<PendingFile> pending = Output::writeAhead(path.parent_path(), *bytes);
         if (!pending) {
             return pending.error();
         }
         if (Result<void> settled = pending->settle(path, cover); !settled) {
             return settled;
         }
         return pending->commit();
     }},
};

TEST_F(EncryptTest, TheFileOpensOnlyWithItsPasswordsAllowsPrintingAndNoChange) {
    struct Case {
        const char* user;
        const char* owner;
    } cases[] = {
        {"open sesame", "the owner's own"},
        {"Pässwort €5", "4f1c9a0b7e2d6c3a8b5f0e1d2c3b4a596877665544332211ffeeddccbbaa9988"},
    };
    for (const WritePath& path : kWritePaths) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(path.name) + " " + c.user);
            // All four rounds use this one name, so from the second on the write meets the file of
            // the round before.
            const std::filesystem::path file = m_dir / "anna.pdf";
            Output output = recipientCopy();
            output.encrypt(Encryption{c.user, c.owner});
            Result<void> written = path.write(output, file, m_dir / "header.pdf");
            ASSERT_TRUE(written) << written.error().message;

            EXPECT_FALSE(inspectEncryption(file, "").opened);
            // One character longer than the first case's password, so matching a prefix is not
            // enough.
            EXPECT_FALSE(inspectEncryption(file, "open sesame!").opened);
            EXPECT_FALSE(textOpenedWith(file, "").has_value());

            const EncryptionSeen user = inspectEncryption(file, c.user);
            ASSERT_TRUE(user.opened) << user.error;
            EXPECT_TRUE(user.encrypted);
            // Revision 6 with version 5 is the AES-256 scheme of PDF 2.0.
            EXPECT_EQ(user.revision, 6);
            EXPECT_EQ(user.version, 5);
            EXPECT_TRUE(user.aes256);
            // The user password must open the file without giving owner rights, or the limits on
            // changes would mean nothing.
            EXPECT_FALSE(user.ownerPasswordMatched);
            EXPECT_TRUE(user.printHighResolution);
            EXPECT_TRUE(user.extract);
            EXPECT_FALSE(user.anyChange);
            EXPECT_TRUE(inspectEncryption(file, c.owner).ownerPasswordMatched);

            // Another reader than the writer's own opens it with the password
            // and reads the recipient's pages, in order.
            const std::optional<std::string> text = textOpenedWith(file, c.user);
            ASSERT_TRUE(text.has_value());
            // A form feed ends each page, so this one string checks the page count, the order and
            // the absence of Bert's page.
            EXPECT_EQ(*text, "Cover page 2\n\n\fFirst page of Anna\n\n\fSecond page of Anna\n\n\f");

            const std::string bytes = readFile(file);
            EXPECT_FALSE(contains(bytes, c.user));
            EXPECT_FALSE(contains(bytes, c.owner));
            EXPECT_FALSE(contains(bytes, "Anna")) << "the page content is encrypted";
        }
    }
}

TEST_F(EncryptTest, AFailedEncryptedWriteNamesNoPassword) {
    for (const WritePath& path : kWritePaths) {
        Output output = recipientCopy();
        output.encrypt(Encryption{"user secret", "owner secret"});
        // The directory "missing" is never created, so neither route can write there.
        Result<void> written = path.write(output, m_dir / "missing" / "anna.pdf", m_dir / "x.pdf");
        ASSERT_FALSE(written) << path.name;
        EXPECT_EQ(written.error().code, Errc::SaveFailed) << path.name;
        // Both passwords contain this word while the file names used here do not, so one search
        // covers both.
        EXPECT_FALSE(contains(written.error().message, "secret")) << written.error().message;
    }
}

}  // namespace
}  // namespace tessaro::pdf
