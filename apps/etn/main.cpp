#include <QApplication>

#include "flashmereetn.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // These name the settings store and title the message boxes, so they come
    // before any window reads a setting.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvane.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(ETN)"));

    auto *window = new FlashmereETN;
    window->show();
    const int exitCode = app.exec();
    delete window;
    return exitCode;
}
