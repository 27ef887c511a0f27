// The firmware folder beside each program and the choices it remembers.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <array>

class QComboBox;
class QTextEdit;

namespace catalogue {

// Where the firmware folders live: the executable's directory, unless a test
// has pointed it elsewhere.
QString rootDirectory();
// Tests only: points the catalogue at another folder ("" restores the default).
void setRootDirectoryForTesting(const QString &directory);

// Fills `files` with one entry per non-hidden regular file (or link to one) of
// rootDirectory()/`folder` matching one of `filters` (case-insensitive, in
// directory order; text: complete base name, user data: absolute path with
// '/'), without clearing it first, and shows `readmeRelativePath` (relative to
// the root) in `explain` when it can be read. With `kind` ("coupler",
// "module", "canbus", "ecat"), `explain` shows above the README text what the
// chosen file is (its description and signature), whenever the choice
// changes (see firmwarecheck.h).
void loadFirmwareCatalogue(QComboBox *files, QTextEdit *explain, const QString &folder,
                           const QStringList &filters, const QString &readmeRelativePath,
                           const char *kind = nullptr);

// Selection rule of the ".../filename" and "Settings/nic" keys: when `stored`
// is a non-empty text, the first entry whose text equals it exactly becomes
// current. Returns whether one did.
bool selectEntryByText(QComboBox *comboBox, const QVariant &stored);

// Address rule: the first dotted quad found in the stored text, else
// 192.168.0.212.
std::array<QString, 4> restoreIpOctets(const QVariant &stored);

// Listen port of the Coupler tab: 23456 when absent, else the stored integer
// (0 when it is not a number).
int restoreListenPort(const QVariant &stored);

// Module range of the Module tab.
struct ModuleRange {
    int start;
    int end;
    bool endEnabled;
};
ModuleRange restoreModuleRange(const QVariant &start, const QVariant &end, const QVariant &endEnabled);

// CANopen node ID: 1 when absent, 0 or less, or 128 or more.
int restoreNodeId(const QVariant &stored);

// Index of the last of `portNumbers` equal to the stored integer, or -1.
int restoreComPortIndex(const QList<int> &portNumbers, const QVariant &stored);

}  // namespace catalogue
