/*
 * Starts the desktop program: it reads the command line, settles the working folder and hands over
 * to one main window and the Qt event loop. Help and version requests are answered first and
 * return 0 without starting Qt. Otherwise the options fill a RunSetup, the desktop helpers are
 * built, and the window receives both before it gets its start document and its splash. The event
 * loop's result becomes the exit code.
 */
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/Arguments.h"
#include "app/QtPrompt.h"
#include "app/QuorvelForm.h"
#include "app/Seams.h"
#include "app/frmSplash.h"
#include "common/WorkingFolder.h"

int main(int argc, char* argv[]) {
    // Answered before QApplication, which needs a display.
    switch (tessaro::app::earlyAnswer(std::vector<std::string>(argv + 1, argv + argc))) {
        case tessaro::app::EarlyAnswer::Help:
            std::fputs(tessaro::app::helpText().c_str(), stdout);
            return 0;
        case tessaro::app::EarlyAnswer::Version:
            std::fputs(tessaro::app::versionText().c_str(), stdout);
            return 0;
        case tessaro::app::EarlyAnswer::None:
            break;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tessaro"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessaro"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tessaro"),
                                                 QIcon(QStringLiteral(":/tessaro/tessaro.png"))));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption homeOption(
        QStringLiteral("home"),
        QStringLiteral("Working folder (default $TESSARO_HOME, else ~/tessaro)."),
        QStringLiteral("DIR"));
    parser.addOption(homeOption);
    parser.addPositionalArgument(
        QStringLiteral("file"), QStringLiteral("PDF document to open once the window has come up."),
        QStringLiteral("[FILE]"));
    // An unknown option ends the program inside this call, so the code below sees parsed input
    // only.
    parser.process(application);
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        std::fputs("tessaro: give at most one PDF document to open.\n", stderr);
        return 2;
    }

    // Stays empty without --home, which leaves the choice of folder to resolveWorkingFolder.
    std::optional<std::filesystem::path> home;
    if (parser.isSet(homeOption)) {
        home = std::filesystem::path(tessaro::app::toLocalPath(parser.value(homeOption)));
    }
    tessaro::app::RunSetup options;
    options.environment.workingFolder = tessaro::resolveWorkingFolder(home);

    // Declared ahead of the form because locals are destroyed in reverse order: the helpers must
    // still exist while the form is torn down.
    tessaro::app::QtPrompt prompt;
    tessaro::app::QtFileDialog fileDialog;
    tessaro::app::QtProcessStarter starter;
    tessaro::app::QuorvelForm form(options,
                                   tessaro::app::desktopSeams(prompt, fileDialog, starter));
    prompt.setParent(&form);
    if (!files.isEmpty()) {
        form.setStartDocument(files.front());
    }

    form.showSplash(new tessaro::app::frmSplash);
    return QApplication::exec();
}
