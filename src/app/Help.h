#pragma once

#include <QString>
#include <QUrl>
#include <filesystem>

namespace tessaro::app {

// The user guide of an installed Tessaro: share/doc/tessaro/guide.html under
// the folder above the program's own, so it is found whatever the prefix.
QString installedGuidePath();

// The page the Help command opens: [Help] Url of the settings file when it
// is set (a web address, or a path of a local file), else the local guide at
// guidePath when it is there, else the support page.
QUrl helpUrl(const std::filesystem::path& workingFolder, const QString& guidePath);

}  // namespace tessaro::app
