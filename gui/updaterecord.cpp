/*
 * Appends one history entry for a finished update. It stamps the entry, records the program and
 * build version, and names the firmware by its canonical path. The file's size and SHA-256 come
 * from the digest of the bytes loaded when one is given, otherwise from the file as it lies now.
 * It also copies the check's version and signer and the outcome's result and texts.
 */
#include "updaterecord.h"

#include <QDebug>
#include <QFileInfo>
#include <QString>

#include "sha256.h"

#ifndef FLASHMERE_VERSION
// Builds without a version define record "0".
#define FLASHMERE_VERSION "0"
#endif

void recordWindowUpdate(const char *program, flashmere::HistoryEntry entry, const std::string &firmwarePath,
                        const hex::FileDigest *loaded, const flashmere::Outcome &outcome, double seconds,
                        const flashmere::FirmwareCheck *check)
{
    flashmere::stampHistoryEntry(entry);
    entry.program = program;
    entry.version = FLASHMERE_VERSION;

    // The file is named as it lies on disk, wherever the program was started.
    const QFileInfo file(QString::fromStdString(firmwarePath));
    const QString canonical = file.canonicalFilePath();
    // canonicalFilePath is empty for a file that does not exist; the path then stays as given.
    entry.firmwarePath = canonical.isEmpty() ? firmwarePath : canonical.toStdString();
    if (loaded) {
        entry.firmwareSize = loaded->size;
        entry.firmwareSha256 = loaded->sha256;
    } else {
        // Without a loaded digest, a missing file gets size 0.
        entry.firmwareSize = file.exists() ? file.size() : 0;
        entry.firmwareSha256 = flashmere::sha256OfFile(firmwarePath);
    }

    if (check) {
        entry.firmwareVersion = check->description ? check->description->version : std::string();
        entry.firmwareSigner = check->signer();
    }
    entry.identityChecked = outcome.identityChecked;

    entry.result = flashmere::historyResultWord(outcome);
    entry.title = outcome.title;
    entry.text = outcome.text;
    entry.seconds = seconds;

    std::string error;
    // A failed write is only logged, so the update's result is not changed by it.
    if (!flashmere::appendHistory(entry, &error))
        qWarning().noquote() << "The update history was not written:" << QString::fromStdString(error);
}
