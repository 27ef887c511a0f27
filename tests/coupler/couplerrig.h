// One Coupler tab driven against one simulated coupler over loopback.
#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <memory>

#include "couplerfirmwarewidget.h"
#include "couplersim.h"
#include "harness.h"

// A UDP port nobody holds right now.
quint16 freeUdpPort();

// `size` bytes of a pattern that differs from page to page.
QByteArray patternData(int size, int seed = 0);

// The image the tab builds from `data`: padded with 0xFF to whole pages, with
// the vector checksum in word 7.
QByteArray expectedImage(const QByteArray &data);

// "In function: " + the dump of `reply` under `head` (-1 when `missing`),
// every byte that is not printable ASCII written as \xHH and a backslash as
// two: the whole text the format-error box carries.
QString formatErrorText(const QString &head, const std::vector<uint8_t> &reply, bool missing);

// Records, while it lives, the detailed text of every message box shown.
class DetailsCatcher : public QObject {
public:
    DetailsCatcher();
    ~DetailsCatcher() override;
    QStringList details;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

class CouplerRig {
public:
    // Serves the simulated coupler on `address` (a 127.x address of its own
    // per test program, so test programs can run side by side).
    explicit CouplerRig(const QString &address);
    ~CouplerRig();

    // Adds "fw.hex" holding `data` to the firmware folder.
    void addFirmware(const QByteArray &data, const QString &name = "fw.hex");
    // Builds the tab (after the firmware folder is filled) and points it at
    // the coupler's address with a free listen port.
    CouplerFirmwareWidget *makeWidget();
    // Starts the simulated coupler with `faults` ("kind[:command[:n[:param]]]"),
    // on another loopback address when the preferred one is taken (`address`
    // and the tab's IP fields then follow).
    void startCoupler(bool bootMode, const QStringList &faults = {}, bool refuseBootMode = false);

    void pressUpdate();

    template <typename T>
    T *child(const char *name) const
    {
        return widget->findChild<T *>(QString::fromLatin1(name));
    }
    quint16 listenPort() const { return port; }
    // The bytes the simulated coupler holds at image offsets 0..size-1.
    QByteArray flash(int size) const;
    std::vector<int> commands() const { return coupler->commands(); }

    TempSettings settings;
    TempFirmwareRoot root;
    QString address;
    quint16 port = 0;
    std::unique_ptr<CouplerFirmwareWidget> widget;
    std::unique_ptr<coupler_sim::CouplerSimulator> coupler;
};

// Every command code of a run that went through, in order, for a coupler that
// started in user mode (`fromUserMode`) and an image of `pages` pages.
std::vector<int> fullRun(bool fromUserMode, int pages);

// Command codes from "confirm enter write*3 step1 ..." (the simulator's
// short names, `*n` for n in a row).
std::vector<int> commandList(const QString &text);
