// flashmere-ecat-demo ADAPTER [SCREENSHOT]: runs Flashmere(ECAT)'s window
// without a desktop, with ADAPTER as the only entry of its adapter list,
// presses its own "Update" once, prints the outcome and saves a screenshot.
// The program itself reads no options; this driver exists for demos and CI.
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "adapters.h"
#include "flashmereecat.h"

namespace {

class OneAdapter : public adapters::DeviceList {
public:
    explicit OneAdapter(std::string name) : m_name(std::move(name)) {}
    bool list(std::vector<adapters::Device> &devices, std::string &) override
    {
        devices = {{m_name, "", false}};
        return true;
    }

private:
    std::string m_name;
};

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || argc > 3 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fprintf(stderr, "Usage: flashmere-ecat-demo ADAPTER [SCREENSHOT.png]\n");
        return 2;
    }
    QApplication app(argc, argv);
    OneAdapter adapter(argv[1]);
    adapters::setDeviceListForTesting(&adapter);
    const QString screenshot = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("flashmere-ecat.png");

    FlashmereECAT window;
    window.show();

    auto *nics = window.findChild<QComboBox *>(QStringLiteral("comboBox"));
    auto *files = window.findChild<QComboBox *>(QStringLiteral("comboBox_firmware_file"));
    std::printf("adapter: %s\nfirmware: %s\n", qPrintable(nics->currentData().toString()),
                qPrintable(files->currentData().toString()));
    std::fflush(stdout);

    QString title;
    QString text;
    bool success = false;
    bool saved = false;
    // The outcome arrives as one modal box: record it, photograph the window
    // with the box over it, and press OK.
    QTimer watcher;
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
            QImage shot(back.size().expandedTo(front.size()), QImage::Format_ARGB32);
            shot.fill(Qt::white);
            QPainter painter(&shot);
            painter.drawPixmap(0, 0, back);
            const int x = (shot.width() - front.width()) / 2;
            const int y = (shot.height() - front.height()) / 2;
            painter.drawPixmap(x, y, front);
            painter.setPen(Qt::darkGray);
            painter.drawRect(x, y, front.width() - 1, front.height() - 1);
            painter.end();
            saved = shot.save(screenshot);
            box->button(QMessageBox::Ok)->click();
        }
    });
    watcher.start(20);

    QTimer::singleShot(0, [&] {
        window.findChild<QPushButton *>(QStringLiteral("button_update"))->click();
        app.quit();
    });
    app.exec();
    adapters::setDeviceListForTesting(nullptr);

    if (title.isNull()) {
        std::printf("outcome: no message\n");
        return 1;
    }
    std::printf("outcome: %s: %s\n", qPrintable(title), qPrintable(text));
    std::printf("screenshot: %s%s\n", qPrintable(screenshot), saved ? "" : " (could not be saved)");
    return success ? 0 : 1;
}
