#include "settings/Trust.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "TestEnv.h"

namespace tessaro::settings {
namespace {

using namespace testing;

// A working folder as a user sets it up: everything theirs, nothing
// writable by anyone else.
class FolderTrust : public ::testing::Test {
  protected:
    void SetUp() override {
        ::chmod(m_home.path().c_str(), 0755);
        writeFile(m_home / "tso.ini", "[MailClient]\r\nMail=OL\r\n");
        writeFile(m_home / "header.pdf", "%PDF-1.4\n");
        std::filesystem::create_directory(m_home / "Templates");
        writeFile(m_home / "Templates" / "Default.txt", "SUBJECT:Hi\r\n");
        writeFile(m_bin / "sendmail", "#!/bin/sh\n");
        for (const char* file : {"tso.ini", "header.pdf", "Templates/Default.txt"}) {
            ::chmod((m_home / file).c_str(), 0644);
        }
        ::chmod((m_home / "Templates").c_str(), 0755);
        ::chmod((m_bin / "sendmail").c_str(), 0755);
    }
    Result<void> check() const {
        return checkWorkingFolderTrust(m_home.path(), m_bin / "sendmail");
    }

    TempDir m_home;
    TempDir m_bin;
};

TEST_F(FolderTrust, AFolderAndFilesOnlyTheUserCanWriteAreTrusted) {
    Result<void> checked = check();
    EXPECT_TRUE(checked.ok()) << checked.error().message;
    // Files the run has not met yet are no reason to refuse.
    std::filesystem::remove(m_home / "header.pdf");
    std::filesystem::remove_all(m_home / "Templates");
    EXPECT_TRUE(checkWorkingFolderTrust(m_home.path()).ok());
}

TEST_F(FolderTrust, WhatOthersCanWriteIsRefusedWithItsModeAndTheCommandThatFixesIt) {
    struct Case {
        const char* name;
        std::filesystem::path path;
        mode_t mode;
        std::string fix;
    };
    const std::string me = ::getpwuid(::geteuid())->pw_name;
    const std::vector<Case> cases = {
        {"a folder anyone can write", m_home.path(), 0777, "chmod go-w " + m_home.path().string()},
        {"a settings file anyone can write", m_home / "tso.ini", 0666,
         "chmod go-w " + (m_home / "tso.ini").string()},
        {"a cover others can write", m_home / "header.pdf", 0646,
         "chmod go-w " + (m_home / "header.pdf").string()},
        {"a templates folder others can write", m_home / "Templates", 0757,
         "chmod go-w " + (m_home / "Templates").string()},
        {"a template others can write", m_home / "Templates" / "Default.txt", 0602,
         "chmod go-w " + (m_home / "Templates" / "Default.txt").string()},
        {"a sendmail program others can write", m_bin / "sendmail", 0757,
         "chmod o-w " + (m_bin / "sendmail").string()},
        {"the sendmail program's folder others can write", m_bin.path(), 0777,
         "chmod o-w " + m_bin.path().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before {};
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        Result<void> checked = check();
        ::chmod(c.path.c_str(), before.st_mode & 07777);
        ASSERT_FALSE(checked.ok());
        const std::string& message = checked.error().message;
        EXPECT_EQ(checked.error().code, Errc::Invalid);
        EXPECT_TRUE(contains(message, c.path.string() + ": it belongs to user " + me)) << message;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_TRUE(contains(message, std::string("has mode ") + mode)) << message;
        EXPECT_TRUE(contains(message, "Fix it with: " + c.fix)) << message;
    }
    // A program others can only run, or a shared folder with the sticky bit
    // (as /tmp), is no one else's to change.
    ::chmod((m_bin / "sendmail").c_str(), 0775);
    ::chmod(m_bin.path().c_str(), 01777);
    EXPECT_TRUE(check().ok());
    ::chmod(m_bin.path().c_str(), 0700);
}

// Who can rename a folder above the working folder can put another in its
// place; a shared folder with the sticky bit (as /tmp) lets no one do that.
TEST_F(FolderTrust, AFolderAboveItThatOthersCanWriteIsRefusedUnlessSticky) {
    const std::filesystem::path shared = m_bin / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::create_directory(shared / "tessaro");
    ::chmod((shared / "tessaro").c_str(), 0700);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    Result<void> checked = checkWorkingFolderTrust(shared / "tessaro");
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(contains(checked.error().message, "the folder " + shared.string() + ": "))
        << checked.error().message;
    EXPECT_TRUE(contains(checked.error().message, "put another folder in its place"))
        << checked.error().message;
    EXPECT_TRUE(contains(checked.error().message, "Fix it with: chmod go-w " + shared.string()))
        << checked.error().message;
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    EXPECT_TRUE(checkWorkingFolderTrust(shared / "tessaro").ok());
}

TEST_F(FolderTrust, AGroupOthersShareMayNotWrite) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file a group of others needs root (chown)";
    }
    // A group the user is not alone in (here one with no name at all): its
    // members could change the file.
    const std::filesystem::path ini = m_home / "tso.ini";
    ASSERT_EQ(::chown(ini.c_str(), static_cast<uid_t>(-1), 54321), 0);
    ASSERT_EQ(::chmod(ini.c_str(), 0664), 0);
    Result<void> checked = check();
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(contains(checked.error().message, "Fix it with: chmod go-w " + ini.string()))
        << checked.error().message;
    // Others may write the program's folder only.
    ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
    ASSERT_EQ(::chown((m_bin / "sendmail").c_str(), static_cast<uid_t>(-1), 54321), 0);
    ::chmod((m_bin / "sendmail").c_str(), 0775);
    EXPECT_TRUE(check().ok());
}

// Runs a command as root: directly when the test is root, else through
// sudo when it asks for no password; false when it cannot be run so.
bool asRoot(const std::string& command) {
    if (::geteuid() == 0) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    return std::system(("sudo -n " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// A second account on this machine, made for the test with useradd (as
// root, or through sudo) and removed again; none when that cannot be done.
class SecondUser {
  public:
    SecondUser() : m_name("tsotrust" + std::to_string(::getpid())) {
        if (::access("/usr/sbin/useradd", X_OK) != 0) {
            return;
        }
        if (asRoot("/usr/sbin/useradd --no-create-home --shell /usr/sbin/nologin " + m_name)) {
            if (const passwd* entry = ::getpwnam(m_name.c_str()); entry != nullptr) {
                m_uid = entry->pw_uid;
            }
        }
    }
    ~SecondUser() {
        if (m_uid) {
            asRoot("/usr/sbin/userdel " + m_name);
        }
    }
    SecondUser(const SecondUser&) = delete;
    SecondUser& operator=(const SecondUser&) = delete;

    const std::string& name() const { return m_name; }
    std::optional<uid_t> uid() const { return m_uid; }

  private:
    std::string m_name;
    std::optional<uid_t> m_uid;
};

// Gives the file to the user (the group stays).
bool giveTo(const std::filesystem::path& path, uid_t uid) {
    if (::geteuid() == 0) {
        return ::chown(path.c_str(), uid, static_cast<gid_t>(-1)) == 0;
    }
    return asRoot("chown " + std::to_string(uid) + " '" + path.string() + "'");
}

TEST_F(FolderTrust, WhatAnotherUserOwnsIsRefusedEvenWhenOnlyTheyCanWriteIt) {
    SecondUser other;
    if (!other.uid()) {
        GTEST_SKIP() << "a second user can be made only by root (or through sudo) with useradd";
    }
    const std::string me = ::getpwuid(::geteuid())->pw_name;
    struct Case {
        const char* name;
        std::filesystem::path path;
    };
    const std::vector<Case> cases = {
        {"their settings file", m_home / "tso.ini"},
        {"their working folder", m_home.path()},
        {"their template", m_home / "Templates" / "Default.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(giveTo(c.path, *other.uid()));
        Result<void> checked = check();
        ASSERT_TRUE(giveTo(c.path, ::geteuid()));
        ASSERT_FALSE(checked.ok());
        const std::string& message = checked.error().message;
        EXPECT_TRUE(contains(message, c.path.string() + ": it belongs to user " + other.name() +
                                          " (uid " + std::to_string(*other.uid()) + ")"))
            << message;
        EXPECT_TRUE(contains(message, "Fix it with: chown " + me + " " + c.path.string()))
            << message;
    }
    // Another user's sendmail program that only they can change is theirs
    // to offer, as /usr/sbin/sendmail is root's.
    ASSERT_TRUE(giveTo(m_bin / "sendmail", *other.uid()));
    EXPECT_TRUE(check().ok());
}

}  // namespace
}  // namespace tessaro::settings
