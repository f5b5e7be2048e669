#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "common/Result.h"

namespace tessaro::burst {

// Why a routing value's file was not saved.
enum class ValueErrc {
    CoverUnreadable = 1,  // the cover document cannot be opened for this value
    PagesNotCopied,       // the value's pages cannot be copied
    NameRefused,          // its file name cannot be used in the working folder
    CoverPageKept,        // "No Header" is ticked and the cover page cannot be removed
    NotSaved,             // the file cannot be written
};

const std::error_category& valueCategory();
std::error_code make_error_code(ValueErrc code);

}  // namespace tessaro::burst

template <>
struct std::is_error_code_enum<tessaro::burst::ValueErrc> : std::true_type {};

namespace tessaro::burst {

// The boxes a run shows, one event each, in the order the run meets them.
// Each front end turns an event into its text with messageText; the
// events that call for more (the focus after NoSubject and NoAddressChosen)
// say so by their type.
namespace message {

struct NoDocument {};
struct NoSubject {};
struct FolderBusy {
    std::filesystem::path folder;
};
struct FolderLockFailed {
    std::filesystem::path folder;
    std::filesystem::path lockFile;
    std::string cause;
};
// The log could not be created or a line of it written.
struct LogFailed {
    std::string cause;
};
// The run's files, written to be flushed together at its end, could not be
// flushed to the disk.
struct FilesNotOnDisk {
    std::string cause;
};
// The run's messages cannot be made: the fields, the file name, the copies
// or the recipient table are refused, or a text holds an unknown placeholder.
struct MessageRefused {
    std::string cause;
};
// The working folder, a file the run reads from it, or the sendmail program
// could be changed by another user: the cause names it, its owner and mode,
// and the command that fixes it.
struct FolderUntrusted {
    std::string cause;
};
struct CoverMissing {
    std::filesystem::path folder;
};
struct CoverUnreadable {
    std::filesystem::path cover;
    std::string cause;
    std::filesystem::path folder;
};
struct NoAddressChosen {};
struct NoRoutingTags {
    std::string document;
};
struct EmptyFirstValue {};
// A value's file was not saved, so nothing was sent for it.
struct ValueFailed {
    std::string value;
    Error error;                 // code ValueErrc; message the cause
    std::filesystem::path file;  // the cover, the input or the output, by the code
    int firstPage = 0;           // 1-based, for PagesNotCopied
    int lastPage = 0;
};
// The channel's own box ("Tessaro cannot send email!").
struct MailCannotSend {
    std::string address;
    std::string errorText;
    bool stopsMailing = false;   // the failure concerns the channel: no more mail this run
    bool addressRefused = true;  // the address was refused (the box then says to check it)
};
// The "Tessaro Mail Error:" box.
struct MailError {
    std::string address;
    std::string description;
    bool stopsMailing = false;
    bool mailProgramRun = true;  // a mail program was run (the box then names the mail client)
};

}  // namespace message

using RunMessage =
    std::variant<message::NoDocument, message::NoSubject, message::FolderBusy,
                 message::FolderLockFailed, message::LogFailed, message::FilesNotOnDisk,
                 message::CoverMissing, message::CoverUnreadable, message::NoAddressChosen,
                 message::NoRoutingTags, message::EmptyFirstValue, message::ValueFailed,
                 message::MailCannotSend, message::MailError, message::MessageRefused,
                 message::FolderUntrusted>;

// The box text of an event; lines are joined with a carriage return alone.
std::string messageText(const RunMessage& message);

// The closing question of a run that went its whole way.
inline constexpr const char* kClosingQuestion =
    "Your Processing has been Completed.\rWould you like to Exit?";

}  // namespace tessaro::burst
