// flashmere-canbus-demo: runs Flashmere(CANBus)'s window without a desktop,
// presses its own "Update" once, prints the outcome and saves a screenshot.
// The program itself reads no options; this driver exists for demos and CI.
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <cstdio>

#include "korvaneremoteiofirmwareupdater.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The first argument names the screenshot file; without one it goes to a default name in the
    // working directory.
    const QString screenshot = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("flashmere-canbus.png");

    KorvaneRemoteIOFirmwareUpdater window;
    window.show();

    // The widgets are found by object name. Their values are printed as the window set them up
    // when it was built, before any press; the port's tooltip role holds its longer text.
    auto *ports = window.findChild<QComboBox *>(QStringLiteral("comboBox"));
    auto *files = window.findChild<QComboBox *>(QStringLiteral("comboBox_firmware_file"));
    auto *node = window.findChild<QSpinBox *>(QStringLiteral("spinBox_nodeid"));
    std::printf("port: %s (%s)\nfirmware: %s\nnode ID: %d\n", qPrintable(ports->currentText()),
                qPrintable(ports->currentData(Qt::ToolTipRole).toString()), qPrintable(files->currentText()),
                node->value());
    // Flushed so these lines appear before the update runs, even when stdout is a buffered pipe.
    std::fflush(stdout);

    QString title;
    QString text;
    bool success = false;
    bool saved = false;
    // The outcome arrives as one modal box: record it, photograph the window
    // with the box over it, and press OK.
    QTimer watcher;
    // Polled every 20 ms. Only the first visible box is recorded and pressed; once the title is
    // set, every later box is skipped.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(top);
            if (!box || !box->isVisible() || !title.isNull())
                continue;
            title = box->windowTitle();
            text = box->text();
            success = box->icon() == QMessageBox::Information;
            const QPixmap back = window.grab();
            const QPixmap front = box->grab();
            // The canvas takes the larger width and the larger height, and the box is centred on
            // it. For example, an 800x600 window and a 300x120 box put the box at (250, 240).
            QImage shot(back.size().expandedTo(front.size()), QImage::Format_ARGB32);
            shot.fill(Qt::white);
            QPainter painter(&shot);
            painter.drawPixmap(0, 0, back);
            painter.drawPixmap((shot.width() - front.width()) / 2, (shot.height() - front.height()) / 2, front);
            painter.setPen(Qt::darkGray);
            // One less than the width and height keeps the one-pixel frame on the box's own
            // pixels.
            painter.drawRect((shot.width() - front.width()) / 2, (shot.height() - front.height()) / 2,
                             front.width() - 1, front.height() - 1);
            painter.end();
            saved = shot.save(screenshot);
            box->button(QMessageBox::Ok)->click();
        }
    });
    watcher.start(20);

    // Runs once the event loop starts. The watcher only gets a turn while the click's handler
    // spins a nested loop, such as a modal box's. Quitting after the click ends exec.
    QTimer::singleShot(0, [&] {
        window.findChild<QPushButton *>(QStringLiteral("button_update"))->click();
        app.quit();
    });
    app.exec();

    // A null title means no box was ever seen.
    if (title.isNull()) {
        std::printf("outcome: no message (nothing to update with, or aborted)\n");
        return 1;
    }
    std::printf("outcome: %s: %s\n", qPrintable(title), qPrintable(text));
    std::printf("screenshot: %s%s\n", qPrintable(screenshot), saved ? "" : " (could not be saved)");
    return success ? 0 : 1;
}
