// Reports what a Flashmere window shows, for the package test: once the
// main window is on screen it writes one line per fact and quits.
//
//   title: <window title>
//   firmware-list: <tab or "window">: <number of entries>
//   firmware: <tab or "window">: <entry>          (each entry, in order)
//
// The lines go to the file named by FLASHMERE_WINDOW_REPORT_OUTPUT, or to standard
// output. A window that does not appear within FLASHMERE_WINDOW_REPORT_TIMEOUT_MS
// (default 30000) makes the program exit with 3, so a check never hangs.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGenericPlugin>
#include <QMainWindow>
#include <QTabWidget>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const char kListName[] = "comboBox_firmware_file";

QMainWindow *shownMainWindow()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *widget : windows) {
        auto *window = qobject_cast<QMainWindow *>(widget);
        if (window && window->isVisible())
            return window;
    }
    return nullptr;
}

struct List {
    QString label;
    int tab; // the tab's index, so the lists come in the order the tabs do
    QComboBox *box;
};

// The tab a list sits on, named as the window shows it; "window" for a list
// on a window without tabs.
List describe(QComboBox *box)
{
    for (QWidget *page = box; page; page = page->parentWidget()) {
        QWidget *stack = page->parentWidget();
        auto *tabs = stack ? qobject_cast<QTabWidget *>(stack->parentWidget()) : nullptr;
        if (!tabs)
            continue;
        const int index = tabs->indexOf(page);
        if (index >= 0)
            return {tabs->tabText(index).remove(QLatin1Char('&')), index, box};
    }
    return {QStringLiteral("window"), -1, box};
}

QString report(QMainWindow *window)
{
    QString text;
    QTextStream out(&text);
    out << "title: " << window->windowTitle() << '\n';
    std::vector<List> lists;
    for (QComboBox *box : window->findChildren<QComboBox *>(QLatin1String(kListName)))
        lists.push_back(describe(box));
    std::stable_sort(lists.begin(), lists.end(), [](const List &a, const List &b) { return a.tab < b.tab; });
    for (const List &list : lists) {
        out << "firmware-list: " << list.label << ": " << list.box->count() << '\n';
        for (int i = 0; i < list.box->count(); ++i)
            out << "firmware: " << list.label << ": " << list.box->itemText(i) << '\n';
    }
    return text;
}

bool write(const QString &text)
{
    const QString path = qEnvironmentVariable("FLASHMERE_WINDOW_REPORT_OUTPUT");
    QFile file;
    const bool opened = path.isEmpty() ? file.open(stdout, QIODevice::WriteOnly)
                                       : (file.setFileName(path), file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    if (!opened) {
        std::fprintf(stderr, "flashmerewindowreport: cannot write %s\n", qPrintable(path));
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    return file.write(bytes) == bytes.size() && file.flush();
}

class WindowReport : public QObject {
    Q_OBJECT
public:
    WindowReport()
    {
        bool ok = false;
        const int limit = qEnvironmentVariableIntValue("FLASHMERE_WINDOW_REPORT_TIMEOUT_MS", &ok);
        m_remaining = ok && limit > 0 ? limit : 30000;
        // The plugin is made while the application is still being built;
        // the window exists only once main() has reached the event loop.
        connect(&m_poll, &QTimer::timeout, this, &WindowReport::poll);
        m_poll.start(0);
    }

private:
    void poll()
    {
        m_poll.setInterval(kStep);
        if (QMainWindow *window = shownMainWindow()) {
            m_poll.stop();
            QCoreApplication::exit(write(report(window)) ? 0 : 4);
            return;
        }
        m_remaining -= kStep;
        if (m_remaining <= 0) {
            m_poll.stop();
            std::fprintf(stderr, "flashmerewindowreport: no main window was shown\n");
            QCoreApplication::exit(3);
        }
    }

    static constexpr int kStep = 50;
    QTimer m_poll;
    int m_remaining = 0;
};

} // namespace

class WindowReportPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "windowreport.json")
public:
    QObject *create(const QString &key, const QString &) override
    {
        if (key.compare(QLatin1String("flashmerewindowreport"), Qt::CaseInsensitive) != 0)
            return nullptr;
        return new WindowReport;
    }
};

#include "windowreport.moc"
