/*
 * Starts the updater window and runs the Qt event loop until it closes.
 */
#include <QApplication>

#include "korvaneremoteiofirmwareupdater.h"

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    KorvaneRemoteIOFirmwareUpdater window;
    window.show();
    return application.exec();
}
