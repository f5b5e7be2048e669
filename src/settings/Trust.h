#pragma once

#include <filesystem>
#include <string>

#include "common/Result.h"

namespace tessaro::settings {

// Whether the working folder and what a run reads from it (tso.ini,
// header.pdf, recipients.csv, the Templates folder and its files) can be
// trusted: each that exists must belong to this user or to root and must not
// be writable by group or others, as ssh demands of its files. A group of the
// user's own (named as the user, no other member) may write: that is the
// umask 002 of private user groups. The folders above the working folder are
// held to the same rule, except that a shared folder with the sticky bit
// (/tmp) is allowed. A sendmail program, when one is given,
// must not be writable by others, nor may its folder be (without the sticky
// bit). Otherwise another user could change what a run sends, and to whom, or
// run a program of theirs as this user. The error (Errc::Invalid) names the
// file, its owner and mode, and the command that fixes it.
Result<void> checkWorkingFolderTrust(const std::filesystem::path& workingFolder,
                                     const std::filesystem::path& sendmailProgram = {});

}  // namespace tessaro::settings
