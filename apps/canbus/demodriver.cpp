// flashmere-canbus-demo: runs Flashmere(CANBus)'s window without a desktop,
// presses its own "Update" once, prints the outcome and saves a screenshot.
// The program itself reads no options; this driver exists for demos and CI.
#include <QApplication>
#include <QComboBox>
#include <QSpinBox>
#include <cstdio>

#include "korvaneremoteiofirmwareupdater.h"
#include "outcomecatcher.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString screenshot = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("flashmere-canbus.png");

    KorvaneRemoteIOFirmwareUpdater window;
    window.show();

    auto *ports = window.findChild<QComboBox *>(QStringLiteral("comboBox"));
    auto *files = window.findChild<QComboBox *>(QStringLiteral("comboBox_firmware_file"));
    auto *node = window.findChild<QSpinBox *>(QStringLiteral("spinBox_nodeid"));
    std::printf("port: %s (%s)\nfirmware: %s\nnode ID: %d\n", qPrintable(ports->currentText()),
                qPrintable(ports->currentData(Qt::ToolTipRole).toString()), qPrintable(files->currentText()),
                node->value());
    std::fflush(stdout);

    return updateOnce(&window, screenshot, "no message (nothing to update with, or aborted)");
}
