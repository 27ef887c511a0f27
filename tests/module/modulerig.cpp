/*
 * Builds the Module tab rig and its helpers. The helpers make repeatable firmware and the image
 * the tab should program, a ModuleRig fills a temporary firmware folder, builds the tab, starts a
 * simulated coupler on loopback and works the tab's controls, and runModuleUpdate does the same
 * without a rig against a real coupler. Order matters: firmware files go in before makeWidget so
 * the tab can list them, and startSimulator may move to another address and then rewrites the
 * fields of a tab already built. A press of "Abort" is passed from the simulator's request thread
 * to the window's thread through abortMutex, abortTrigger and an AbortPresser.
 */
#include "modulerig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>
#include <chrono>
#include <thread>

#include "hexcore.h"
#include "updateprogress.h"

const char ModuleRig::kFirmwareName[] = "Qm-AN4T-01_fw.hex";

void setModuleTestIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvane.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(ETN)"));
}

QByteArray modulePattern(int size, int seed)
{
    QByteArray data(size, '\0');
    // Each byte mixes its index with its 1 KiB block (i >> 10) and its 128-byte chunk (i >> 7), so
    // blocks do not repeat each other. For example, i = 1024 with seed 0 gives 29696 + 13 + 8 =
    // 29717, whose low byte is 0x15.
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 29 + (i >> 10) * 13 + (i >> 7) + seed) & 0xFF);
    return data;
}

QByteArray expectedModuleImage(const QByteArray &data)
{
    QByteArray image = data;
    // The checksum works on the first 32 bytes (eight words), so short data is padded with 0xFF up
    // to 32. left() cuts the padding off again, so the result is always data.size() bytes long.
    if (image.size() < 32)
        image += QByteArray(32 - image.size(), '\xff');
    hex::fillVectorChecksum(reinterpret_cast<uint8_t *>(image.data()));
    return image.left(data.size());
}

module_sim::ModuleConfig moduleOf(module_sim::ModuleKind kind, uint16_t modelCode)
{
    module_sim::ModuleConfig config;
    config.kind = kind;
    config.modelCode = modelCode;
    return config;
}

void setAddressFields(QWidget *tab, const QString &address)
{
    const QStringList octets = address.split('.');
    const char *fields[] = {"lineEdit_ip1", "lineEdit_ip2", "lineEdit_ip3", "lineEdit_ip4"};
    for (int i = 0; i < 4; ++i)
        tab->findChild<QLineEdit *>(QString::fromLatin1(fields[i]))->setText(octets.value(i));
}

ModuleRig::ModuleRig(const QString &address) : address(address) {}

ModuleRig::~ModuleRig()
{
    // Members alone would destroy sim before widget. Resetting the widget first ends the tab while
    // the simulator still serves, and the simulator is then stopped explicitly.
    widget.reset();
    if (sim)
        sim->stop();
}

void ModuleRig::addFirmware(const QByteArray &data, const QString &name)
{
    root.addFile(QStringLiteral("Module Firmware"), name, makeHexText(data));
}

void ModuleRig::addBypassFile()
{
    root.addFile(QStringLiteral("Module Firmware"), QStringLiteral("korvane_debug_version.txt"), QByteArray());
}

ModuleFirmwareWidget *ModuleRig::makeWidget()
{
    widget.reset(new ModuleFirmwareWidget);
    setAddressFields(widget.get(), address);
    return widget.get();
}

bool ModuleRig::startSimulator(const std::vector<module_sim::ModuleConfig> &modules, const QStringList &faults)
{
    module_sim::ModuleSimulator::Options options;
    options.modules = modules;
    // The simulator calls this on its own thread for every request, before it answers.
    options.onRequest = [this](const module_sim::Request &request) { onRequest(request); };
    for (const QString &text : faults) {
        module_sim::Fault fault;
        std::string error;
        // A fault text that does not parse fails the test at once, and no simulator is started.
        if (!module_sim::parseFault(text.toStdString(), &fault, &error)) {
            QTest::qFail(error.c_str(), __FILE__, __LINE__);
            return false;
        }
        options.faults.push_back(fault);
    }
    // Port 502 of the preferred address may be held by the same test running
    // from another build; then another loopback address serves.
    QStringList candidates{address};
    const QStringList octets = address.split('.');
    for (int k = 1; k < 40; ++k)
        candidates << QStringLiteral("127.0.%1.%2").arg(50 + k).arg(octets.value(3));
    std::string error;
    for (const QString &candidate : candidates) {
        options.address = candidate.toStdString();
        // Each try builds a fresh simulator. `error` keeps the reason from the last failed start,
        // and that is the reason the test reports.
        sim.reset(new module_sim::ModuleSimulator(options));
        if (sim->start(&error)) {
            address = candidate;
            // A tab built before the simulator moved must be pointed at the address that actually
            // serves.
            if (widget)
                setAddressFields(widget.get(), address);
            return true;
        }
    }
    sim.reset();
    QTest::qFail(error.c_str(), __FILE__, __LINE__);
    return false;
}

void ModuleRig::abortWhen(std::function<bool(const module_sim::Request &)> when)
{
    // The presser's own condition never holds, so it presses only when onRequest calls
    // pressWhenEventsAreHandled. The trigger is stored under the mutex because onRequest reads it
    // on the simulator's thread.
    presser = std::make_unique<AbortPresser>([this] { return widget.get(); }, [] { return false; });
    const std::lock_guard<std::mutex> lock(abortMutex);
    abortTrigger = std::move(when);
}

// On the simulator's thread, before the request is answered.
void ModuleRig::onRequest(const module_sim::Request &request)
{
    {
        const std::lock_guard<std::mutex> lock(abortMutex);
        // After its first true answer the trigger is cleared under the lock, so later requests
        // return here and at most one press is queued.
        if (!abortTrigger || !abortTrigger(request))
            return;
        abortTrigger = nullptr;
    }
    // This runs outside the lock, so the simulator's thread does not hold abortMutex while it
    // reaches into the presser.
    presser->pressWhenEventsAreHandled();
    // The run waits for this answer; once it comes, the dialog's refresh
    // interval has passed since the run last handled events.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * DialogProgress::kRefreshMs));
}

void ModuleRig::setRange(int start, int end)
{
    auto *check = child<QCheckBox>("checkBox_end");
    // "End:" is checked only for a real range; when start == end the tab works on one module.
    check->setChecked(start != end);
    child<QSpinBox>("spinbox_module_number_start")->setValue(start);
    child<QSpinBox>("spinbox_module_number_end")->setValue(end);
}

void ModuleRig::chooseFirmware(const QString &name)
{
    auto *files = child<QComboBox>("comboBox_firmware_file");
    // An unknown name makes findText return -1, which leaves the combo box with no entry selected.
    files->setCurrentIndex(files->findText(name));
}

void ModuleRig::pressUpdate()
{
    // Clearing first makes boxes() report only this update. The catcher records and closes each
    // box while mouseClick is still running.
    catcher.clear();
    QTest::mouseClick(child<QPushButton>("button_update"), Qt::LeftButton);
}

QByteArray ModuleRig::flash(int module, int size) const
{
    const std::vector<uint8_t> bytes = sim->flash(module);
    const int available = static_cast<int>(bytes.size());
    // The copy is clamped to the flash the simulator returned, so asking for more than that gives
    // a shorter array.
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), size < available ? size : available);
}

QStringList runModuleUpdate(const QString &address, const QString &firmwareFile, int start, int end,
                            bool skipModelCheck)
{
    // Both objects live only for this call, so the run leaves the user's own settings and folders
    // untouched.
    TempSettings settings;
    TempFirmwareRoot root;
    QFile file(firmwareFile);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot read ") + firmwareFile};
    root.addFile(QStringLiteral("Module Firmware"), QFileInfo(firmwareFile).fileName(), file.readAll());
    if (skipModelCheck)
        root.addFile(QStringLiteral("Module Firmware"), QStringLiteral("korvane_debug_version.txt"), QByteArray());

    ModuleFirmwareWidget widget;
    setAddressFields(&widget, address);
    widget.findChild<QCheckBox *>(QStringLiteral("checkBox_end"))->setChecked(start != end);
    widget.findChild<QSpinBox *>(QStringLiteral("spinbox_module_number_start"))->setValue(start);
    widget.findChild<QSpinBox *>(QStringLiteral("spinbox_module_number_end"))->setValue(end);

    // The catcher has to exist before the click, because the update's boxes appear inside
    // mouseClick.
    MessageBoxCatcher catcher;
    QTest::mouseClick(widget.findChild<QPushButton *>(QStringLiteral("button_update")), Qt::LeftButton);
    return catcher.summary();
}
