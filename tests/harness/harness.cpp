/*
 * Qt test helpers. MessageBoxCatcher polls top-level windows on a timer, recording and dismissing
 * message boxes. AbortPresser follows progress dialogs under an owner widget and presses Abort, or
 * closes them, once a condition holds. OutputCapture collects qDebug messages or standard output.
 * TempSettings and TempFirmwareRoot point settings, the data home and the firmware catalogue at
 * temporary directories for their lifetime. Free functions read the history file, build Intel HEX
 * text and seeded firmware bytes, and set up benchmark logging.
 */
#include "harness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QWidget>

#include "catalogue.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

MessageBoxCatcher::MessageBoxCatcher(QObject *parent) : QObject(parent)
{
    // The timer keeps firing inside the nested event loop of a modal box.
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxCatcher::poll);
    m_timer.start();
}

MessageBoxCatcher::~MessageBoxCatcher() = default;

// `owner` gives the widget whose progress dialogs count, `when` the moment to press, and
// `closeButton` picks closing the dialog over clicking Abort.
AbortPresser::AbortPresser(std::function<QWidget *()> owner, std::function<bool()> when, bool closeButton)
    : m_owner(std::move(owner)), m_when(std::move(when)), m_closeButton(closeButton)
{
    // A dialog is shown synchronously, before the update's first value.
    qApp->installEventFilter(this);
}

AbortPresser::~AbortPresser()
{
    // Removing the filter keeps later Show events from reaching a destroyed presser.
    qApp->removeEventFilter(this);
}

bool AbortPresser::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        auto *dialog = qobject_cast<QProgressDialog *>(watched);
        QObject *owner = m_owner();
        QObject *parent = dialog ? dialog->parent() : nullptr;
        // Walks up the parents, so a dialog under any descendant of the owner counts too.
        while (parent && parent != owner)
            parent = parent->parent();
        if (dialog && owner && parent == owner) {
            auto *bar = dialog->findChild<QProgressBar *>();
            // `m_watched` gives each bar only one connection even if its dialog is shown again; a
            // second one would run consider() twice per value.
            if (bar && !m_watched.contains(bar)) {
                m_watched << bar;
                connect(bar, &QProgressBar::valueChanged, this, [this, dialog] { consider(dialog); });
            }
        }
    }
    // Never consumes the event.
    return QObject::eventFilter(watched, event);
}

void AbortPresser::consider(QProgressDialog *dialog)
{
    // At most one press per presser, and none on hidden or already cancelled dialogs or before
    // `m_when` holds.
    if (m_pressed > 0 || !dialog->isVisible() || dialog->wasCanceled() || !m_when())
        return;
    // Counted first: cancelling resets the bar, which comes back here.
    ++m_pressed;
    if (m_closeButton) {
        dialog->close();
        return;
    }
    // Clicks each push button labelled exactly "Abort"; a dialog without one is left running.
    for (QPushButton *button : dialog->findChildren<QPushButton *>())
        if (button->text() == QLatin1String("Abort"))
            button->click();
}

void AbortPresser::pressWhenEventsAreHandled()
{
    // Queued, so it runs after the events pending at the call. It presses on the first visible
    // progress dialog under the owner, whatever `m_when` says.
    QMetaObject::invokeMethod(
        this,
        [this] {
            QObject *owner = m_owner();
            if (!owner)
                return;
            for (QProgressDialog *dialog : owner->findChildren<QProgressDialog *>()) {
                if (!dialog->isVisible())
                    continue;
                // The same press as at a shown value, with the moment taken as come.
                const std::function<bool()> when = std::exchange(m_when, [] { return true; });
                consider(dialog);
                m_when = when;
                return;
            }
        },
        Qt::QueuedConnection);
}

QString MessageBoxCatcher::iconName(QMessageBox::Icon icon)
{
    switch (icon) {
    case QMessageBox::NoIcon:
        return QStringLiteral("none");
    case QMessageBox::Information:
        return QStringLiteral("information");
    case QMessageBox::Warning:
        return QStringLiteral("warning");
    case QMessageBox::Critical:
        return QStringLiteral("critical");
    case QMessageBox::Question:
        return QStringLiteral("question");
    }
    // For values outside the listed icons.
    return QStringLiteral("?");
}

QStringList MessageBoxCatcher::summary() const
{
    QStringList lines;
    for (const Box &box : m_boxes)
        lines << iconName(box.icon) + QLatin1Char('|') + box.title + QLatin1Char('|') + box.text;
    return lines;
}

void MessageBoxCatcher::poll()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *box = qobject_cast<QMessageBox *>(window);
        // The property marks a box, so polling every 5 ms while it stays open catches it only
        // once.
        if (!box || !box->isVisible() || box->property("flashmereCaught").toBool())
            continue;
        box->setProperty("flashmereCaught", true);
        // The last field records whether the box had a parent widget.
        const Box caught{box->icon(), box->windowTitle(), box->text(), box->parentWidget() != nullptr};
        m_boxes << caught;
        // The callback runs before the box is dismissed.
        if (m_onBox)
            m_onBox(caught);
        // Clicks Ok where the box has one; otherwise closes it with result 0.
        QAbstractButton *ok = box->button(QMessageBox::Ok);
        if (ok)
            ok->click();
        else
            box->done(0);
    }
}

namespace {
// Engines write their debug lines from worker threads: the capture that
// receives them is changed and filled only under this lock.
QMutex g_captureLock;
// The innermost running qDebug capture; each capture keeps the one before it, forming a stack.
OutputCapture *g_debugCapture = nullptr;
}  // namespace

OutputCapture::OutputCapture(Stream stream) : m_stream(stream)
{
    // Pushes this capture onto the stack and installs the handler, keeping the previous handler
    // for stop().
    if (m_stream == Stream::QtDebug) {
        QMutexLocker lock(&g_captureLock);
        m_previousCapture = g_debugCapture;
        g_debugCapture = this;
        m_previousHandler = qInstallMessageHandler(&OutputCapture::handleMessage);
        return;
    }
    // Whatever is still buffered belongs to the output before the capture.
    std::fflush(stdout);
    // Points descriptor 1 at a temporary file, so both stdio writes and direct writes land there;
    // the saved duplicate restores it later. Any failure ends the test through qFatal.
    m_file = std::tmpfile();
    m_savedStdout = m_file ? ::dup(1) : -1;
    if (m_savedStdout < 0 || ::dup2(::fileno(m_file), 1) < 0)
        qFatal("cannot capture standard output");
}

OutputCapture::~OutputCapture()
{
    // Stops the capture if still running; closing the temporary file removes it.
    stop();
    if (m_file)
        std::fclose(m_file);
}

void OutputCapture::handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QtMessageHandler forward = nullptr;
    {
        QMutexLocker lock(&g_captureLock);
        if (!g_debugCapture)
            return;
        // Debug messages go only to the innermost capture. Others go to the handler from before
        // the outermost capture, so warnings still reach the test log.
        if (type == QtDebugMsg) {
            g_debugCapture->m_messages << message;
            return;
        }
        // The handler from before the first of the captures now running.
        const OutputCapture *first = g_debugCapture;
        while (first->m_previousCapture)
            first = first->m_previousCapture;
        forward = first->m_previousHandler;
    }
    // Called outside the lock, so a forwarded handler that logs again does not wait on it.
    if (forward)
        forward(type, context, message);
}

void OutputCapture::stop()
{
    // Runs once; lines(), text() and the destructor all call it.
    if (!m_running)
        return;
    m_running = false;
    if (m_stream == Stream::QtDebug) {
        QMutexLocker lock(&g_captureLock);
        qInstallMessageHandler(m_previousHandler);
        // Sets the top of the stack to the capture before this one, so captures are expected to
        // stop innermost first.
        g_debugCapture = m_previousCapture;
        return;
    }
    // Flushing before restoring descriptor 1 sends buffered output into the file, not the
    // terminal.
    std::fflush(stdout);
    ::dup2(m_savedStdout, 1);
    ::close(m_savedStdout);
    m_savedStdout = -1;
    std::rewind(m_file);
    QByteArray bytes;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
        bytes.append(buffer, int(n));
    m_text = QString::fromUtf8(bytes);
}

QStringList OutputCapture::lines()
{
    stop();
    if (m_stream == Stream::QtDebug)
        return m_messages;
    // Drops lines that the Qt test logger writes to standard output, such as "QWARN  : ...", and
    // empty lines.
    static const QRegularExpression testLog(QStringLiteral("^(QWARN|QDEBUG|QINFO|QSYSTEM|QFATAL) *:"));
    QStringList result;
    for (const QString &line : m_text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!testLog.match(line).hasMatch())
            result << line;
    return result;
}

QString OutputCapture::text()
{
    stop();
    if (m_stream == Stream::StandardOutput)
        return m_text;
    QString all;
    for (const QString &message : m_messages)
        all += message + QLatin1Char('\n');
    return all;
}

bool OutputCapture::has(const QString &pattern)
{
    // `pattern` is a regular expression that may match anywhere in a line.
    return !lines().filter(QRegularExpression(pattern)).isEmpty();
}

int OutputCapture::count(const QString &text)
{
    int n = 0;
    // Counts lines, not occurrences: two hits in one line count as 1.
    for (const QString &line : lines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

// Keeps whether XDG_DATA_HOME was set at all, so an unset variable is not restored as an empty
// one.
TempSettings::TempSettings()
    : m_dataHome(qgetenv("XDG_DATA_HOME")), m_hadDataHome(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
{
    // Both native and INI user settings go under the temporary directory, and the data home goes
    // to its "data" subfolder.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    qputenv("XDG_DATA_HOME", QDir(m_dir.path()).filePath(QStringLiteral("data")).toLocal8Bit());
    clear();
}

TempSettings::~TempSettings()
{
    clear();
    if (m_hadDataHome)
        qputenv("XDG_DATA_HOME", m_dataHome);
    else
        qunsetenv("XDG_DATA_HOME");
}

void TempSettings::clear()
{
    // The default QSettings for the application's organisation and name.
    QSettings settings;
    settings.clear();
    settings.sync();
}

int historyLineCount()
{
    QFile file(QString::fromStdString(flashmere::historyPath()));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // A missing file counts 0, and a last line without '\n' is not counted.
    return int(file.readAll().count('\n'));
}

bool onlyHistoryEntry(flashmere::HistoryEntry &entry, QString &why)
{
    QFile file(QString::fromStdString(flashmere::historyPath()));
    if (!file.open(QIODevice::ReadOnly)) {
        why = "no history at " + file.fileName();
        return false;
    }
    const QByteArray content = file.readAll();
    // Exactly one '\n', at the end: one whole line.
    if (content.count('\n') != 1 || !content.endsWith('\n')) {
        why = "not one whole line: " + QString::fromUtf8(content);
        return false;
    }
    const flashmere::HistoryRead read = flashmere::readHistory();
    // It must also parse as one entry without warnings.
    if (read.entries.size() != 1 || !read.warnings.empty()) {
        why = "not one readable entry: " + QString::fromUtf8(content);
        return false;
    }
    entry = read.entries.front();
    return true;
}

QString historySummary(const flashmere::HistoryEntry &entry)
{
    return QStringList{QString::fromStdString(entry.program), QString::fromStdString(entry.kind),
                       QString::fromStdString(entry.targetText()), QString::fromStdString(entry.result),
                       QString::fromStdString(entry.title), QString::fromStdString(entry.text)}
        .join('|');
}

TempFirmwareRoot::TempFirmwareRoot()
{
    // The catalogue reads from the temporary directory while this lives; the empty path in the
    // destructor undoes it.
    catalogue::setRootDirectoryForTesting(m_dir.path());
}

TempFirmwareRoot::~TempFirmwareRoot()
{
    catalogue::setRootDirectoryForTesting(QString());
}

QString TempFirmwareRoot::addFile(const QString &folder, const QString &name, const QByteArray &content)
{
    QDir root(m_dir.path());
    // Creates the folder with its parents. If the file cannot be opened, nothing is written, but
    // the path is still returned.
    root.mkpath(folder);
    const QString path = root.filePath(folder + QLatin1Char('/') + name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath());
}

namespace {
// Appends one record line; written without temporaries because tests build
// files of a megabyte and more with it.
void appendRecord(QByteArray &text, quint8 type, quint16 address, const char *data, int size)
{
    static const char digits[] = "0123456789ABCDEF";
    quint8 sum = 0;
    auto put = [&](quint8 b) {
        text.append(digits[b >> 4]);
        text.append(digits[b & 0x0F]);
        sum = static_cast<quint8>(sum + b);
    };
    text.append(':');
    // Writes count, address high and low, type, data, then the checksum that makes all bytes sum
    // to 0 mod 256: one byte 0x41 at 0000 gives ":0100000041BE".
    put(static_cast<quint8>(size));
    put(static_cast<quint8>(address >> 8));
    put(static_cast<quint8>(address & 0xFF));
    put(type);
    for (int i = 0; i < size; ++i)
        put(static_cast<quint8>(data[i]));
    put(static_cast<quint8>(0u - sum));
    text.append("\r\n", 2);
}
}  // namespace

QByteArray makeHexText(const QByteArray &data, quint32 address)
{
    QByteArray text;
    text.reserve(data.size() * 3 + 64);
    // No address's upper half can equal 0xFFFFFFFF, so the first data record always follows a type
    // 04 record.
    quint32 upper = 0xFFFFFFFFu;
    for (int offset = 0; offset < data.size(); offset += 16) {
        const quint32 at = address + static_cast<quint32>(offset);
        // A new type 04 record whenever the upper 16 bits change: data at 0x0800FFF8 gets upper
        // 0x0800, and its next record at 0x08010008 gets 0x0801.
        if ((at >> 16) != upper) {
            upper = at >> 16;
            const char ela[2] = {static_cast<char>(upper >> 8), static_cast<char>(upper & 0xFF)};
            appendRecord(text, 0x04, 0, ela, 2);
        }
        // Records of 16 bytes with a shorter last one: 40 bytes give 16, 16 and 8.
        appendRecord(text, 0x00, static_cast<quint16>(at & 0xFFFF), data.constData() + offset,
                     qMin(16, data.size() - offset));
    }
    // End-of-file record ":00000001FF".
    appendRecord(text, 0x01, 0, nullptr, 0);
    return text;
}

QByteArray firmwareBytes(int size, int seed)
{
    QByteArray data(size, '\0');
    // The same seed always gives the same bytes; each byte is bits 16 to 23 of a linear
    // congruential step.
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 16);
    }
    return data;
}

namespace {
bool g_benchmarkDebug = false;

void benchmarkMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Anything but debug messages always goes to stderr; debug messages only with --log.
    if (type != QtDebugMsg || g_benchmarkDebug)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}
}  // namespace

void installBenchmarkLog(int argc, char *argv[])
{
    // "--log" anywhere among the arguments turns debug output on.
    for (int i = 1; i < argc; ++i)
        g_benchmarkDebug = g_benchmarkDebug || std::strcmp(argv[i], "--log") == 0;
    qInstallMessageHandler(benchmarkMessage);
}
