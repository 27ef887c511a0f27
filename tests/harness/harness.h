// Test helpers shared by every GUI test.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "history.h"

// Catches every modal message box while it lives: records icon, title, text
// and whether the box had a parent, then presses its default button (OK).
class MessageBoxCatcher : public QObject {
    Q_OBJECT
public:
    struct Box {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        bool hasParent;
    };

    explicit MessageBoxCatcher(QObject *parent = nullptr);
    ~MessageBoxCatcher() override;

    const QList<Box> &boxes() const { return m_boxes; }
    void clear() { m_boxes.clear(); }
    // Called with each box before it is closed (for example to act while it is up).
    void setOnBox(std::function<void(const Box &)> callback) { m_onBox = std::move(callback); }

    // "icon|title|text" of every box, for compact comparisons in tests.
    QStringList summary() const;
    static QString iconName(QMessageBox::Icon icon);

private slots:
    void poll();

private:
    QTimer m_timer;
    QList<Box> m_boxes;
    std::function<void(const Box &)> m_onBox;
};

// Presses "Abort" of an update's progress dialog (one shown inside `owner`)
// once, at the first value the update shows while `when` holds. A value is
// shown where the update lets events through, which is also where it looks
// for "Abort"; acting on the value itself, rather than on a timer, puts the
// press at the same point of the update however fast the machine is. With
// `closeButton` the dialog is closed through its title bar instead.
class AbortPresser : public QObject {
    Q_OBJECT
public:
    AbortPresser(std::function<QWidget *()> owner, std::function<bool()> when, bool closeButton = false);
    ~AbortPresser() override;
    int pressed() const { return m_pressed; }
    // Callable from any thread: presses "Abort" (once, as with `when`) the
    // next time the window's thread handles events, whatever value the update
    // shows then. For a press the update must notice where it shows no new
    // value: a look for "Abort" after a stretch of blocking exchanges.
    void pressWhenEventsAreHandled();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void consider(QProgressDialog *dialog);

    std::function<QWidget *()> m_owner;
    std::function<bool()> m_when;
    bool m_closeButton;
    int m_pressed = 0;
    QList<QPointer<QProgressBar>> m_watched;
};

// Records, while it lives, what the program writes to one stream: Qt's debug
// messages (from any thread, one entry a message; warnings and worse still
// reach the test log) or its standard output (file descriptor 1, through a
// temporary file, so text written by C code and by Qt alike is caught).
// Reading the record ends the capture, as stop() and the destructor do: the
// test checks a finished record, and QtTest's own report of a failed check
// reaches the real output instead of the record.
class OutputCapture {
public:
    enum class Stream { QtDebug, StandardOutput };

    explicit OutputCapture(Stream stream = Stream::QtDebug);
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    void stop();
    // The debug messages; or the lines of standard output without those of
    // QtTest's log, which writes to standard output as well.
    QStringList lines();
    // Everything recorded: each debug message followed by a newline, or
    // standard output exactly as written.
    QString text();
    // Whether a line matches the regular expression `pattern`.
    bool has(const QString &pattern);
    // How many lines contain `text`.
    int count(const QString &text);

private:
    static void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    Stream m_stream;
    bool m_running = true;
    QStringList m_messages;
    QtMessageHandler m_previousHandler = nullptr;
    OutputCapture *m_previousCapture = nullptr;
    std::FILE *m_file = nullptr;
    int m_savedStdout = -1;
    QString m_text;
};

// A private settings store for one test: the native per-user store is
// redirected into a temporary folder for the lifetime of the object, and so
// is the per-user data folder (XDG_DATA_HOME), where the update history goes.
class TempSettings {
public:
    TempSettings();
    ~TempSettings();
    QString path() const { return m_dir.path(); }
    // Removes every key of the current application's store.
    void clear();

private:
    QTemporaryDir m_dir;
    QByteArray m_dataHome;
    bool m_hadDataHome;
};

// The update history as a test sees it (in the folder TempSettings redirects
// to): the number of lines the file holds, damaged ones included.
int historyLineCount();
// The one entry of a history that holds exactly one whole line; false, with
// the reason in `why`, for anything else.
bool onlyHistoryEntry(flashmere::HistoryEntry &entry, QString &why);
// "program|kind|target|result|title|text" of an entry, for compact comparisons.
QString historySummary(const flashmere::HistoryEntry &entry);

// A temporary root for the firmware folders; the catalogue reads from it while
// the object lives.
class TempFirmwareRoot {
public:
    TempFirmwareRoot();
    ~TempFirmwareRoot();
    QString path() const { return m_dir.path(); }
    // Writes `content` to root/folder/name (creating the folder); returns the absolute path.
    QString addFile(const QString &folder, const QString &name, const QByteArray &content);

private:
    QTemporaryDir m_dir;
};

// For the benchmarks: Qt's messages go to standard error as bare lines, its
// debug messages only when "--log" is among the arguments.
void installBenchmarkLog(int argc, char *argv[]);

// `size` deterministic bytes, different for each seed: firmware contents
// that are the same on every run.
QByteArray firmwareBytes(int size, int seed = 1);

// Intel HEX text for `data`, 16 bytes a record with extended linear address
// records, ending with an end-of-file record.
QByteArray makeHexText(const QByteArray &data, quint32 address = 0);
