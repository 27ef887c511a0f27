// One Module tab driven against one simulated coupler with modules over
// loopback, for tests, the benchmark and the demo.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "harness.h"
#include "modulefirmwarewidget.h"
#include "modulesim.h"

// Sets the application identity the tab's settings and boxes use.
void setModuleTestIdentity();

// `size` bytes of a pattern that differs from block to block; `seed` gives
// another pattern.
QByteArray modulePattern(int size, int seed = 0);

// The image the tab programs for `data`: the data with the vector checksum in
// word 7 (no padding: the read-back compares imageSize bytes only).
QByteArray expectedModuleImage(const QByteArray &data);

// A module of `kind` with `modelCode` and the simulator's defaults otherwise.
module_sim::ModuleConfig moduleOf(module_sim::ModuleKind kind, uint16_t modelCode = 1062);

// Fills the four address fields of a Module tab with `address`, as typed.
void setAddressFields(QWidget *tab, const QString &address);

class ModuleRig {
public:
    // The firmware file name the rig uses unless told otherwise; its model
    // (Qm-AN4T-01) has the simulator's default model code 1062.
    static const char kFirmwareName[];

    // Serves the simulated coupler on `address` (a 127.0.5.x address of its
    // own per test program, so test programs can run side by side; another
    // one is taken when port 502 of it is held).
    explicit ModuleRig(const QString &address);
    ~ModuleRig();
    ModuleRig(const ModuleRig &) = delete;
    ModuleRig &operator=(const ModuleRig &) = delete;

    // Adds a HEX file holding `data` to the "Module Firmware" folder.
    void addFirmware(const QByteArray &data, const QString &name = QString::fromLatin1(kFirmwareName));
    // Creates the check-bypass marker file.
    void addBypassFile();
    // Builds the tab (after the firmware folder is filled) and points its
    // address fields at the simulator's address.
    ModuleFirmwareWidget *makeWidget();
    // Starts the simulated coupler with `modules` ([0] is module 1) and
    // `faults` (module_sim::parseFault texts); false (and a test failure)
    // when it cannot start.
    bool startSimulator(const std::vector<module_sim::ModuleConfig> &modules, const QStringList &faults = {});

    // Presses "Abort" of the run's progress dialog once the simulator has
    // received the first request for which `when` is true (from then on
    // `when` is not asked again). The press is queued to the window before
    // that request is answered (pick one that gets an answer: a command line,
    // not a data chunk), and the answer is held back until the dialog
    // will show its next value at once; so the run notices the press at its
    // first look after that request, however fast the machine. Call before
    // pressUpdate(); a null `when` presses nothing.
    void abortWhen(std::function<bool(const module_sim::Request &)> when);

    // Sets the range: one module when start == end, else with "End:" checked.
    void setRange(int start, int end);
    // Picks the firmware entry with display text `name`.
    void chooseFirmware(const QString &name);
    // Presses "Update"; returns when the update has ended, every box having
    // been caught, recorded and closed.
    void pressUpdate();
    // "icon|title|text" of every box since the last pressUpdate().
    QStringList boxes() const { return catcher.summary(); }

    // The first `size` bytes of module `module`'s flash.
    QByteArray flash(int module, int size) const;

    template <typename T>
    T *child(const char *name) const
    {
        return widget->findChild<T *>(QString::fromLatin1(name));
    }

    TempSettings settings;
    TempFirmwareRoot root;
    MessageBoxCatcher catcher;
    QString address;
    std::unique_ptr<ModuleFirmwareWidget> widget;
    std::unique_ptr<module_sim::ModuleSimulator> sim;

private:
    void onRequest(const module_sim::Request &request);

    std::mutex abortMutex;
    std::function<bool(const module_sim::Request &)> abortTrigger;
    std::unique_ptr<AbortPresser> presser;
};

// Updates modules `start`..`end` behind the coupler at `address`:502 with the
// HEX file `firmwareFile` through a Module tab, headless, and returns the
// boxes it showed ("icon|title|text"). The file is copied into a temporary
// firmware folder; the check bypass is used when `skipModelCheck`.
QStringList runModuleUpdate(const QString &address, const QString &firmwareFile, int start, int end,
                            bool skipModelCheck = false);
