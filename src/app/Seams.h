#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

#include "common/Prompt.h"

class QWidget;

namespace tessaro::app {

// The open and save dialogs: each returns the chosen file's full path, or the
// empty text when the user cancels. Tests give the next path instead of
// showing a dialog.
class FileDialog {
  public:
    virtual ~FileDialog() = default;
    virtual QString getOpenFileName(QWidget* parent, const QString& filter,
                                    const QString& defaultSuffix) = 0;
    // The file to write, suggested by its name; the dialog asks before an
    // existing file is replaced.
    virtual QString getSaveFileName(QWidget* parent, const QString& filter,
                                    const QString& defaultSuffix, const QString& suggestedName) = 0;
};

// Finds and starts outside programs (the system information tool). Tests
// record the request instead of starting anything.
class ProcessStarter {
  public:
    virtual ~ProcessStarter() = default;
    // The full path of the program found on PATH, or the empty text.
    virtual QString findExecutable(const QString& name) = 0;
    // Starts the program on its own, without waiting; false when it cannot start.
    virtual bool startDetached(const QString& program, const QStringList& arguments) = 0;
};

// The outside world of the windows, handed in by main() or by a test. Every
// pointer must outlive the windows that use it.
struct Seams {
    Prompt* prompt = nullptr;
    FileDialog* fileDialog = nullptr;
    ProcessStarter* processStarter = nullptr;
    // Opens a web address in the desktop's browser; the result is not examined.
    std::function<void(const QUrl&)> openUrl;
    // Ends the program once the main window has unloaded.
    std::function<void()> quit;
};

// The desktop's file dialog, with the filter and default suffix given.
class QtFileDialog : public FileDialog {
  public:
    QString getOpenFileName(QWidget* parent, const QString& filter,
                            const QString& defaultSuffix) override;
    QString getSaveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                            const QString& suggestedName) override;
};

// QStandardPaths::findExecutable and QProcess::startDetached.
class QtProcessStarter : public ProcessStarter {
  public:
    QString findExecutable(const QString& name) override;
    bool startDetached(const QString& program, const QStringList& arguments) override;
};

// Seams for the real program: the given prompt, the Qt dialog and process
// starter, QDesktopServices for web addresses, and the event loop's exit.
Seams desktopSeams(Prompt& prompt, QtFileDialog& fileDialog, QtProcessStarter& starter);

// std::filesystem paths and Qt texts, both in the local 8-bit file encoding.
std::string toLocalPath(const QString& path);

}  // namespace tessaro::app
