/*
 * Finds the page to open for help, falling back from the user's setting to a local file to a fixed
 * address.
 */
#include "app/Help.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "common/AppInfo.h"
#include "common/Text.h"
#include "settings/Settings.h"

namespace tessaro::app {

QString installedGuidePath() {
    // The application object must exist by now. A program in /opt/t/bin gives
    // /opt/t/share/doc/tessaro/guide.html.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../share/doc/tessaro/guide.html"));
}

QUrl helpUrl(const std::filesystem::path& workingFolder, const QString& guidePath) {
    const std::string configured = trimSpaces(settings::read(workingFolder, settings::kHelpUrl));
    if (!configured.empty()) {
        return QUrl::fromUserInput(QString::fromStdString(configured));
    }
    if (const QFileInfo guide(guidePath); guide.isFile()) {
        // canonicalFilePath is empty for a missing file, hence the check first.
        return QUrl::fromLocalFile(guide.canonicalFilePath());
    }
    return QUrl(QString::fromLatin1(kSupportUrl));
}

}  // namespace tessaro::app
