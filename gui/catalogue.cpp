/*
 * Fills firmware lists from folders below a root directory and turns stored settings values back
 * into widget values. The root is a process-wide override when one is set, otherwise the
 * application's directory; loadFirmwareCatalogue reads both the firmware folder and the readme
 * relative to it. Each restore function checks what was stored and falls back to a fixed default
 * when the value is missing, malformed or out of range.
 */
#include "catalogue.h"

#include "firmwarecheck.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextEdit>
#include <QTextStream>

namespace catalogue {

namespace {
QString &rootOverride()
{
    // The override is shared by every caller in the process, and an empty value means no override.
    static QString root;
    return root;
}
}  // namespace

QString rootDirectory()
{
    if (!rootOverride().isEmpty())
        return rootOverride();
    return QDir::fromNativeSeparators(QCoreApplication::applicationDirPath());
}

void setRootDirectoryForTesting(const QString &directory)
{
    // Passing an empty string goes back to the application's directory.
    rootOverride() = directory;
}

void loadFirmwareCatalogue(QComboBox *files, QTextEdit *explain, const QString &folder,
                           const QStringList &filters, const QString &readmeRelativePath, const char *kind)
{
    const QString root = rootDirectory();
    QDir dir(root + QLatin1Char('/') + folder);
    // Case-insensitive matching lists every file once, whatever the case of
    // its extension; the listing keeps the directory's own order.
    const QFileInfoList entries = dir.entryInfoList(filters, QDir::Files, QDir::Unsorted);
    for (const QFileInfo &info : entries) {
        // QDir::Files lets through links to devices; only a regular file (or a
        // link to one) can be firmware: a device or pipe would be read forever.
        if (!info.isFile())
            continue;
        // The item shows the name without its last suffix ("a.b.hex" shows as "a.b"), and its data
        // is the absolute path with '/' separators.
        files->addItem(info.completeBaseName(), QDir::fromNativeSeparators(info.absoluteFilePath()));
    }

    QString readmeText;
    QFile readme(root + QLatin1Char('/') + readmeRelativePath);
    // If the readme cannot be opened, `explain` keeps its text and an empty readmeText is passed
    // on.
    if (readme.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&readme);
        stream.setAutoDetectUnicode(true);
        readmeText = stream.readAll();
        explain->setText(readmeText);
    }
    // A null `kind` skips tying the explanation to the chosen firmware.
    if (kind)
        followChosenFirmware(files, explain, kind, readmeText);
}

bool selectEntryByText(QComboBox *comboBox, const QVariant &stored)
{
    // When nothing is selected, the combo box's current index is left as it was.
    if (!stored.isValid())
        return false;
    const QString text = stored.toString();
    if (text.isEmpty())
        return false;
    const int index = comboBox->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0)
        return false;
    comboBox->setCurrentIndex(index);
    return true;
}

std::array<QString, 4> restoreIpOctets(const QVariant &stored)
{
    // The pattern is unanchored, so a dotted quad found anywhere in the stored text is taken.
    static const QRegularExpression dottedQuad(QStringLiteral(
        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\."
        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)"));
    if (stored.isValid()) {
        const QRegularExpressionMatch match = dottedQuad.match(stored.toString());
        if (match.hasMatch())
            return {match.captured(1), match.captured(2), match.captured(3), match.captured(4)};
    }
    return {QStringLiteral("192"), QStringLiteral("168"), QStringLiteral("0"), QStringLiteral("212")};
}

int restoreListenPort(const QVariant &stored)
{
    if (!stored.isValid())
        return 23456;
    // Text that is not a number gives 0, and no range is checked.
    return stored.toString().toInt();
}

namespace {
// The stored integer, or nothing when the key is absent or not a number.
bool storedInt(const QVariant &stored, int &value)
{
    if (!stored.isValid())
        return false;
    bool ok = false;
    value = stored.toString().toInt(&ok);
    return ok;
}
}  // namespace

ModuleRange restoreModuleRange(const QVariant &start, const QVariant &end, const QVariant &endEnabled)
{
    ModuleRange range{1, 1, false};
    int value = 0;
    // A start outside 1..16 leaves 1, and an end outside start..16 becomes the start, so a stored
    // start 5 and end 3 gives 5..5.
    if (storedInt(start, value) && value >= 1 && value <= 16)
        range.start = value;
    range.end = range.start;
    if (storedInt(end, value) && value >= range.start && value <= 16)
        range.end = value;
    range.endEnabled = endEnabled.isValid() && endEnabled.toBool();
    return range;
}

int restoreNodeId(const QVariant &stored)
{
    if (!stored.isValid())
        return 1;
    const int value = stored.toString().toInt();
    // Only 1..127 is kept, and a non-number reads as 0 and gives 1.
    return (value <= 0 || value >= 128) ? 1 : value;
}

int restoreComPortIndex(const QList<int> &portNumbers, const QVariant &stored)
{
    int port = 0;
    if (!storedInt(stored, port))
        return -1;
    int found = -1;
    // The loop does not stop at a match, so with a duplicated port the last index wins; a port
    // that is absent gives -1.
    for (int i = 0; i < portNumbers.size(); ++i)
        if (portNumbers[i] == port)
            found = i;
    return found;
}

}  // namespace catalogue
