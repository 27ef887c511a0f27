/*
 * Connects the catalogue's Qt paths to the loader's narrow paths and turns each loader result into
 * at most one message box. currentFirmwarePath gives the path loadHexImageInto reads.
 */
#include "flashimage.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QWidget>

#include "dialogs.h"

std::string narrowPath(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // Builds the string from the explicit size, so every encoded byte is kept.
    return std::string(encoded.constData(), static_cast<size_t>(encoded.size()));
}

std::string currentFirmwarePath(const QComboBox *comboBox)
{
    if (comboBox->currentIndex() < 0)
        return std::string();
    // The entry's user data holds the catalogue's absolute path, not the shown base name.
    return narrowPath(comboBox->currentData(Qt::UserRole).toString());
}

bool loadHexImageInto(QWidget *owner, const char *context, const hex::Profile &profile,
                      QMessageBox::Icon missingFileIcon, const std::string &firmwarePath,
                      uint8_t *image, int32_t &imageSize, hex::FileDigest *loaded)
{
    const hex::Result result = hex::loadFile(firmwarePath, profile, image, loaded);
    const QString title = QCoreApplication::translate(context, hex::kLoadErrorTitle);
    const QString text = QCoreApplication::translate(context, hex::message(result.error));
    switch (result.error) {
    case hex::Error::None:
        // The vector checksum is logged as eight uppercase hex digits. Only this case writes
        // imageSize.
        qDebug().noquote() << QString::asprintf("%08X", result.checksum);
        imageSize = result.size;
        return true;
    case hex::Error::NoPath:
        showMessage(owner, QMessageBox::Critical, text);
        return false;
    case hex::Error::CannotOpen:
        showBox(owner, missingFileIcon, title, text);
        return false;
    case hex::Error::Format:
    case hex::Error::Empty:
        showBox(owner, QMessageBox::Critical, title, text);
        return false;
    case hex::Error::TooLarge:
        // Only this message carries an argument, the profile's capacity.
        showBox(owner, QMessageBox::Critical, title, text.arg(profile.capacity));
        return false;
    }
    // Reached only for an error value not listed above: the load fails with no box.
    return false;
}
