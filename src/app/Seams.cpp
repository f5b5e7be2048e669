/*
 * Backs the interfaces the windows work through with Qt's dialogs, program lookup, process start
 * and browser call. Each dialog method builds a fresh dialog, blocks in exec() until the user
 * answers, and gives back one path or empty text. desktopSeams binds the objects its caller owns
 * to two callbacks, and toLocalPath turns a chosen path into bytes for the file system.
 */
#include "app/Seams.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QStandardPaths>

namespace tessaro::app {

QString QtFileDialog::getOpenFileName(QWidget* parent, const QString& filter,
                                      const QString& defaultSuffix) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(filter);
    dialog.setDefaultSuffix(defaultSuffix);
    // An accepted dialog may still list no file, and constFirst() needs a non-empty list, so both
    // cases end here as empty text.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

QString QtFileDialog::getSaveFileName(QWidget* parent, const QString& filter,
                                      const QString& defaultSuffix, const QString& suggestedName) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    // A name typed without an extension gets this one: with "csv", "report" comes back as
    // "report.csv".
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.selectFile(suggestedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

QString QtProcessStarter::findExecutable(const QString& name) {
    return QStandardPaths::findExecutable(name);
}

bool QtProcessStarter::startDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

// Only the addresses are kept, so the three arguments must outlive the returned Seams and its
// copies.
Seams desktopSeams(Prompt& prompt, QtFileDialog& fileDialog, QtProcessStarter& starter) {
    Seams seams;
    seams.prompt = &prompt;
    seams.fileDialog = &fileDialog;
    seams.processStarter = &starter;
    seams.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // exit(0) makes the event loop return, so main() still finishes in the usual way.
    seams.quit = [] { QCoreApplication::exit(0); };
    return seams;
}

std::string toLocalPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

}  // namespace tessaro::app
