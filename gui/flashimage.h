// The flash image an updater owns, and the Qt-facing loader that reports its
// failures to the user.
#pragma once

#include <QMessageBox>
#include <QString>
#include <array>
#include <cstdint>
#include <string>

#include "hexcore.h"

class QComboBox;
class QWidget;

// Turns a catalogue path into the narrow path handed to the OS, encoded the
// way the file system names it (so non-ASCII names open).
std::string narrowPath(const QString &path);

// The narrow firmware path of the current entry of a firmware combo box, or an
// empty string when the list is empty.
std::string currentFirmwarePath(const QComboBox *comboBox);

// Loads `firmwarePath` into `image` with the rules of `profile` and shows the
// loader's message boxes (parent: `owner`, texts translated in `context`).
// `missingFileIcon` is the icon of the "File does not exist." box, which
// differs between owners. On success sets `imageSize`, writes the vector
// checksum (and logs it) and returns true; on failure `imageSize` is left as it
// was and false is returned after exactly one box. With `loaded`, the length
// and SHA-256 of the bytes read go there on success (for the history).
bool loadHexImageInto(QWidget *owner, const char *context, const hex::Profile &profile,
                      QMessageBox::Icon missingFileIcon, const std::string &firmwarePath,
                      uint8_t *image, int32_t &imageSize, hex::FileDigest *loaded = nullptr);
