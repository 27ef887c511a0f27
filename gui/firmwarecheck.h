// What the windows show and check of a firmware file: while a file is
// chosen, its description and signature above the folder's README text; at
// "Update", the check that refuses a file the policy does not let be sent,
// before anything reaches a device.
//
//   flashmere::FirmwareCheck check;
//   if (!firmwareUsableOrRefuse(this, "coupler", path, check))
//       return;  // one box said why; nothing was opened, locked or sent
#pragma once

#include <QString>
#include <string>

#include "firmwareinfo.h"
#include "hexcore.h"

class QComboBox;
class QTextEdit;
class QWidget;

// The trust settings as the administrator has them at this moment (the
// system folder only: nothing a user sets can loosen them). Skipped key files
// and the like go to the debug output.
flashmere::Trust currentTrust();

// The lines shown for a checked file: its version, release date, notes and
// signature state; "no description" without one; and why it may not be sent
// when it may not. Plain text.
QString firmwareDescriptionText(const flashmere::FirmwareCheck &check);

// From now on `explain` shows, above `readme` (the folder's README text, as
// read), what the current entry of `files` is, checked as a file of `kind`
// ("coupler", "module", "canbus", "ecat") whenever the choice changes. With
// no entry it shows `readme` alone.
void followChosenFirmware(QComboBox *files, QTextEdit *explain, const char *kind, const QString &readme);

// The check at "Update": reads the trust settings now and checks the file as
// it lies now. When it may not be sent, shows one critical box with the
// reason and returns false. An empty path (no file chosen) passes: the
// loader has its own box for it.
bool firmwareUsableOrRefuse(QWidget *parent, const char *kind, const std::string &firmwarePath,
                            flashmere::FirmwareCheck &check);

// After the load of a file `check` found described: the bytes read must be
// the ones the description (and so its signature) stands for. When the file
// was replaced in between, shows one critical box and returns false; the
// window then sends nothing.
bool loadedAsChecked(QWidget *parent, const flashmere::FirmwareCheck &check, const std::string &firmwarePath,
                     const hex::FileDigest &loaded);
// The comparison itself: true without a description.
bool loadedAsDescribed(const flashmere::Description *description, const hex::FileDigest &loaded);
// The refusal's text for a file replaced after its check.
QString firmwareChangedText(const std::string &firmwarePath);
