/*
 * Shows and enforces the firmware check in the windows. While a file is chosen, a
 * ChosenFirmwareView attached to the explanation view rewrites it on each change of the combo box:
 * the README text, with the file's description lines above it. At "Update", firmwareUsableOrRefuse
 * checks the file against the trust settings read at that moment. After the load, loadedAsChecked
 * compares the bytes read with the description's SHA-256. Each check calls currentTrust again, so
 * a change to the system trust places counts from the next check on.
 */
#include "firmwarecheck.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QTextCursor>
#include <QTextEdit>

#include "dialogs.h"
#include "flashimage.h"

namespace {

// Translation context shared by every text this file shows, whichever window calls it.
const char kContext[] = "FirmwareCheck";

QString translated(const char *text)
{
    return QCoreApplication::translate(kContext, text);
}

QString fromStd(const std::string &text)
{
    return QString::fromStdString(text);
}

// The four Signature values map to their own lines. Signature::None, and any value the switch does
// not return for, falls through to "unsigned".
QString signatureLine(const flashmere::FirmwareCheck &check)
{
    switch (check.signature) {
    case flashmere::Signature::Trusted:
        return translated("Signature: trusted, signed by %1").arg(fromStd(check.keyId));
    case flashmere::Signature::UnknownKey:
        return translated("Signature: unknown key %1").arg(fromStd(check.keyId));
    case flashmere::Signature::Invalid:
        return translated("Signature: invalid");
    case flashmere::Signature::None:
        break;
    }
    return translated("Signature: unsigned");
}

// Keeps a window's explanation view in step with its firmware choice. A
// child of the view: it goes with it.
class ChosenFirmwareView : public QObject {
public:
    // Object name through which followChosenFirmware finds and deletes an earlier view of the same
    // explanation widget.
    static constexpr const char *kName = "flashmere_chosen_firmware_view";

    ChosenFirmwareView(QComboBox *files, QTextEdit *explain, const char *kind, const QString &readme)
        : QObject(explain), files(files), explain(explain), kind(kind), readme(readme)
    {
        setObjectName(QLatin1String(kName));
        connect(files, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &ChosenFirmwareView::refresh);
        refresh();
    }

    // Rebuilds the whole text on every call, so nothing from the previous choice remains. With no
    // current entry only the README is shown.
    void refresh()
    {
        // The README as it was always shown (its own format detected); the
        // file's lines go above it as plain text, whatever they hold.
        explain->setText(readme);
        const std::string path = currentFirmwarePath(files);
        if (path.empty())
            return;
        const flashmere::FirmwareCheck check = flashmere::checkFirmware(kind, path, currentTrust());
        QTextCursor cursor(explain->document());
        cursor.movePosition(QTextCursor::Start);
        const QTextCharFormat plain;
        QString lines = firmwareDescriptionText(check);
        if (!readme.isEmpty()) {
            // The README's first paragraph moves down with its own format
            // (a heading, a centred line), and an empty line parts the two.
            cursor.insertBlock(cursor.blockFormat(), cursor.blockCharFormat());
            // insertBlock at the start pushed the README's first paragraph into a second block
            // with its own format. Going back to the start leaves the cursor in the new empty
            // first block, which the next two lines make plain so the description does not take on
            // a heading style.
            cursor.movePosition(QTextCursor::Start);
            // The trailing newline adds the empty line that parts the description from the README.
            // For example, "Version: 2\nSignature: unsigned" becomes three blocks above the
            // README's first one.
            lines += QLatin1Char('\n');
        }
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setBlockCharFormat(plain);
        cursor.insertText(lines, plain);
    }

private:
    QComboBox *const files;
    QTextEdit *const explain;
    const std::string kind;
    const QString readme;
};

}  // namespace

// Reloads the trust settings on every call, so keys added or removed since the last check take
// effect at once. Its warnings go only to the debug output.
flashmere::Trust currentTrust()
{
    flashmere::Trust trust = flashmere::loadTrust(flashmere::systemTrustPlaces());
    for (const std::string &warning : trust.warnings)
        qDebug().noquote() << fromStd(warning);
    return trust;
}

QString firmwareDescriptionText(const flashmere::FirmwareCheck &check)
{
    QStringList lines;
    // When there is no description but descriptionProblem is set, no description line is added
    // here. Only the "Not usable" line can follow.
    if (check.description) {
        const flashmere::Description &description = *check.description;
        lines << translated("Version: %1").arg(fromStd(description.version));
        if (!description.released.empty())
            lines << translated("Released: %1").arg(fromStd(description.released));
        if (!description.notes.empty())
            lines << translated("Notes: %1").arg(fromStd(description.notes));
        lines << signatureLine(check);
    } else if (check.descriptionProblem.empty()) {
        lines << translated("no description");
    }
    if (!check.usable)
        lines << translated("Not usable: %1").arg(fromStd(check.why));
    return lines.join(QLatin1Char('\n'));
}

// The search finds direct children only and deleting null does nothing, so a first call just
// creates the view. Deleting the old view also drops its connection to the old combo box.
void followChosenFirmware(QComboBox *files, QTextEdit *explain, const char *kind, const QString &readme)
{
    // A catalogue loaded again follows the new choice only.
    delete explain->findChild<QObject *>(QLatin1String(ChosenFirmwareView::kName), Qt::FindDirectChildrenOnly);
    new ChosenFirmwareView(files, explain, kind, readme);
}

bool firmwareUsableOrRefuse(QWidget *parent, const char *kind, const std::string &firmwarePath,
                            flashmere::FirmwareCheck &check)
{
    // The check is reset first, so with an empty path the caller gets an empty check with no
    // description, and loadedAsChecked then passes.
    check = flashmere::FirmwareCheck();
    if (firmwarePath.empty())
        return true;
    check = flashmere::checkFirmware(kind, firmwarePath, currentTrust());
    if (check.usable)
        return true;
    qDebug().noquote() << fromStd(check.why);
    // The reason names files as they lie on disk: plain text, never markup.
    showBox(parent, QMessageBox::Critical, QCoreApplication::applicationName(), fromStd(check.why), QString());
    return false;
}

bool loadedAsDescribed(const flashmere::Description *description, const hex::FileDigest &loaded)
{
    // Both digests are hex text. Comparing them without case makes "AB12" and "ab12" equal.
    return !description || fromStd(loaded.sha256).compare(fromStd(description->sha256), Qt::CaseInsensitive) == 0;
}

QString firmwareChangedText(const std::string &firmwarePath)
{
    // decodeName undoes narrowPath's encoding. Only the file name, not the folder, goes into the
    // text.
    const QString name = QFileInfo(QFile::decodeName(QByteArray::fromStdString(firmwarePath))).fileName();
    return translated("%1 changed after it was checked: its content is not the one its description stands for. "
                      "Nothing was sent; press Update again.")
        .arg(name);
}

bool loadedAsChecked(QWidget *parent, const flashmere::FirmwareCheck &check, const std::string &firmwarePath,
                     const hex::FileDigest &loaded)
{
    // A check without a description has nothing to compare against and passes.
    if (loadedAsDescribed(check.description ? &*check.description : nullptr, loaded))
        return true;
    const QString text = firmwareChangedText(firmwarePath);
    qDebug().noquote() << text;
    showBox(parent, QMessageBox::Critical, QCoreApplication::applicationName(), text, QString());
    return false;
}
