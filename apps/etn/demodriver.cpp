// flashmere-etn-demo: runs Flashmere(ETN)'s window without a desktop, presses
// the Coupler tab's "Update", then the Module tab's, prints each outcome and
// saves a screenshot of each. Both tabs work with the choices the window
// restored from the settings store. The program itself reads no options; this
// driver exists for demos and CI.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>

#include "couplerfirmwarewidget.h"
#include "flashmereetn.h"
#include "modulefirmwarewidget.h"
#include "outcomecatcher.h"

namespace {

QString addressOf(QWidget *tab)
{
    QStringList octets;
    for (int i = 1; i <= 4; ++i)
        octets << tab->findChild<QLineEdit *>(QStringLiteral("lineEdit_ip%1").arg(i))->text();
    return octets.join('.');
}

}  // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Set before the window is built, so the QSettings read by the tabs' loadSettings at
    // construction opens the same store as Flashmere(ETN) itself, and the demo presses with the
    // user's last choices.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvane.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(ETN)"));
    // The first argument names the folder for the screenshots; without it they go to the current
    // directory.
    const QDir shots(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath());

    FlashmereETN window;
    window.show();
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *coupler = window.findChild<CouplerFirmwareWidget *>();
    auto *module = window.findChild<ModuleFirmwareWidget *>();
    // findChild gives null when no such child exists; the driver stops with status 1 before
    // pressing anything.
    if (!tabs || !coupler || !module) {
        std::printf("the window lacks its tabs\n");
        return 1;
    }
    const auto files = [](QWidget *tab) {
        return tab->findChild<QComboBox *>(QStringLiteral("comboBox_firmware_file"))->currentText();
    };
    std::printf("Coupler tab: firmware %s, coupler %s, listen port %s\n", qPrintable(files(coupler)),
                qPrintable(addressOf(coupler)),
                qPrintable(coupler->findChild<QLineEdit *>(QStringLiteral("lineEdit_port"))->text()));
    const int start = module->findChild<QSpinBox *>(QStringLiteral("spinbox_module_number_start"))->value();
    const int end = module->findChild<QSpinBox *>(QStringLiteral("spinbox_module_number_end"))->value();
    std::printf("Module tab:  firmware %s, coupler %s:%s, modules %d to %d\n", qPrintable(files(module)),
                qPrintable(addressOf(module)),
                qPrintable(module->findChild<QLineEdit *>(QStringLiteral("lineEdit_port"))->text()), start, end);
    std::fflush(stdout);

    // Each update ends with one modal box.
    DemoOutcome outcomes[2];
    // The catcher starts out waiting for the Coupler tab's box and saves its screenshot as
    // coupler.png.
    OutcomeCatcher catcher(&window, &outcomes[0], shots.filePath(QStringLiteral("coupler.png")));

    // Runs once the event loop has started, so the window is shown before the first press.
    QTimer::singleShot(0, [&] {
        tabs->setCurrentIndex(0);
        coupler->findChild<QPushButton *>(QStringLiteral("button_update"))->click();
        // click() returns only after the slot has returned, so the Coupler tab's update and its
        // box are over before the catcher is switched to the Module tab's.
        catcher.expect(&outcomes[1], shots.filePath(QStringLiteral("module.png")));
        tabs->setCurrentIndex(1);
        module->findChild<QPushButton *>(QStringLiteral("button_update"))->click();
        // Both presses have returned by now; quitting lets exec() return.
        app.quit();
    });
    app.exec();

    bool success = true;
    const char *names[2] = {"Coupler tab", "Module tab"};
    for (int i = 0; i < 2; ++i) {
        // A null title means no box was caught for that tab.
        if (outcomes[i].title.isNull()) {
            std::printf("%s outcome: no message (nothing to update with, or aborted)\n", names[i]);
            success = false;
            continue;
        }
        std::printf("%s outcome: %s: %s%s\n", names[i], qPrintable(outcomes[i].title), qPrintable(outcomes[i].text),
                    outcomes[i].saved ? "" : " (screenshot could not be saved)");
        // The status is 0 only when both boxes were caught and each reported success.
        success = success && outcomes[i].success;
    }
    return success ? 0 : 1;
}
