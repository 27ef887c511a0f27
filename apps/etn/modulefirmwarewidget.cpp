#include "modulefirmwarewidget.h"

#include <QDebug>
#include <QFile>
#include <QIntValidator>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalBlocker>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "boxtexts.h"
#include "catalogue.h"
#include "dialogs.h"
#include "firmwarecheck.h"
#include "flashimage.h"
#include "module/link.h"
#include "ui_modulefirmwarewidget.h"
#include "updateprogress.h"
#include "updaterecord.h"
#include "updaterun.h"

namespace {

const char kContext[] = "ModuleFirmwareWidget";
const char kProgram[] = "Flashmere(ETN)";
const char kFirmwareFolder[] = "Module Firmware";
const char kReadmePath[] = "Module Firmware/README.txt";
// Present on a developer's machine: any firmware goes into any module.
const char kCheckBypassPath[] = "Module Firmware/korvane_debug_version.txt";
const char kKeyFilename[] = "Module/Settings/filename";
const char kKeyIp[] = "Module/Settings/ip";
const char kKeyStart[] = "Module/Settings/module_number_start";
const char kKeyEnd[] = "Module/Settings/module_number_end";
const char kKeyEndEnabled[] = "Module/Settings/end_enable";
const char kPortText[] = "502";
constexpr int kLastModule = 16;

}  // namespace

ModuleFirmwareWidget::ModuleFirmwareWidget(QWidget *parent)
    : QWidget(parent), ui(new Ui::ModuleFirmwareWidget), makeTunnel(module::modbusTunnel)
{
    std::memset(image, 0xFF, sizeof image);
    std::memset(readBack, 0xFF, sizeof readBack);

    ui->setupUi(this);
    loadFirmwareCatalogue();
    for (QLineEdit *octet : {ui->lineEdit_ip1, ui->lineEdit_ip2, ui->lineEdit_ip3, ui->lineEdit_ip4})
        octet->setValidator(new QIntValidator(0, 255, octet));
    ui->lineEdit_port->setValidator(new QIntValidator(1, 65535, ui->lineEdit_port));
    ui->spinbox_module_number_start->setMaximum(kLastModule);
    ui->spinbox_module_number_end->setMaximum(kLastModule);
    loadSettings();
    ui->lineEdit_port->setText(QString::fromLatin1(kPortText));
}

ModuleFirmwareWidget::~ModuleFirmwareWidget()
{
    delete ui;
}

void ModuleFirmwareWidget::setTunnelFactory(module::TunnelFactory factory)
{
    makeTunnel = factory ? std::move(factory) : module::TunnelFactory(module::modbusTunnel);
}

QProgressDialog *ModuleFirmwareWidget::progressDialog() const
{
    return progress ? progress->dialog() : nullptr;
}

void ModuleFirmwareWidget::loadFirmwareCatalogue()
{
    catalogue::loadFirmwareCatalogue(ui->comboBox_firmware_file, ui->textEdit_explain, kFirmwareFolder,
                                     {"*.hex", "*.HEX"}, kReadmePath, "module");
}

void ModuleFirmwareWidget::loadSettings()
{
    QSettings settings;
    const catalogue::ModuleRange range = catalogue::restoreModuleRange(
        settings.value(kKeyStart), settings.value(kKeyEnd), settings.value(kKeyEndEnabled));
    ui->checkBox_end->setChecked(range.endEnabled);
    ui->spinbox_module_number_end->setEnabled(range.endEnabled);
    if (!range.endEnabled)
        ui->spinbox_module_number_end->setValue(ui->spinbox_module_number_start->value());

    const std::array<QString, 4> octets = catalogue::restoreIpOctets(settings.value(kKeyIp));
    ui->lineEdit_ip1->setText(octets[0]);
    ui->lineEdit_ip2->setText(octets[1]);
    ui->lineEdit_ip3->setText(octets[2]);
    ui->lineEdit_ip4->setText(octets[3]);
    ui->lineEdit_port->setText(QString::fromLatin1(kPortText));

    ui->spinbox_module_number_start->setValue(range.start);
    // Without "End:" the tab works on one module: a stored end beyond the
    // start would make the next run cover modules the form does not show
    // as chosen.
    ui->spinbox_module_number_end->setValue(range.endEnabled ? range.end : range.start);
    catalogue::selectEntryByText(ui->comboBox_firmware_file, settings.value(kKeyFilename));
}

void ModuleFirmwareWidget::saveSettings()
{
    QSettings settings;
    settings.setValue(kKeyFilename, ui->comboBox_firmware_file->currentText());
    settings.setValue(kKeyIp, ipText(ui->lineEdit_ip1->text(), ui->lineEdit_ip2->text(),
                                     ui->lineEdit_ip3->text(), ui->lineEdit_ip4->text()));
    settings.setValue(kKeyStart, QString::number(ui->spinbox_module_number_start->value()));
    settings.setValue(kKeyEnd, QString::number(ui->spinbox_module_number_end->value()));
    settings.setValue(kKeyEndEnabled,
                      ui->checkBox_end->isChecked() ? QStringLiteral("true") : QStringLiteral("false"));
}

bool ModuleFirmwareWidget::loadHexImage()
{
    return loadHexImageInto(this, kContext, hex::kModuleProfile, QMessageBox::Critical, firmwarePath, image,
                            imageSize, &loadedFile);
}

// ---------------------------------------------------------------------------
// Range controls

void ModuleFirmwareWidget::on_spinbox_module_number_start_valueChanged(int arg1)
{
    if (!ui->checkBox_end->isChecked() || arg1 > ui->spinbox_module_number_end->value()) {
        const QSignalBlocker blocker(ui->spinbox_module_number_end);
        ui->spinbox_module_number_end->setValue(arg1);
    }
}

void ModuleFirmwareWidget::on_spinbox_module_number_end_valueChanged(int arg1)
{
    if (ui->checkBox_end->isChecked() && arg1 < ui->spinbox_module_number_start->value()) {
        const QSignalBlocker blocker(ui->spinbox_module_number_start);
        ui->spinbox_module_number_start->setValue(arg1);
    }
}

void ModuleFirmwareWidget::on_checkBox_end_toggled(bool checked)
{
    ui->spinbox_module_number_end->setEnabled(checked);
    if (!checked)
        ui->spinbox_module_number_end->setValue(ui->spinbox_module_number_start->value());
}

// The address connected to is built from each octet's number: the fields
// accept "010", which the resolver would refuse (or read as octal), while the
// stored text stays as typed.
QString ModuleFirmwareWidget::couplerAddress() const
{
    return ipAddress(ui->lineEdit_ip1->text(), ui->lineEdit_ip2->text(), ui->lineEdit_ip3->text(),
                     ui->lineEdit_ip4->text());
}

// ---------------------------------------------------------------------------
// Update

std::unique_ptr<module::ModuleEngine> ModuleFirmwareWidget::makeEngine()
{
    module::ModuleTarget target;
    target.address = couplerAddress().toStdString();
    target.port = ui->lineEdit_port->text().toInt(nullptr, 10);
    target.start = ui->spinbox_module_number_start->value();
    target.end = ui->spinbox_module_number_end->value();
    target.firmwarePath = ui->comboBox_firmware_file->currentData().toString().toStdString();
    target.skipModelCheck = checkBypassed();
    if (pressCheck)
        target.description = pressCheck->description;
    // The file the check is made for is the file the run loads.
    firmwarePath = currentFirmwarePath(ui->comboBox_firmware_file);
    auto made = std::make_unique<module::ModuleEngine>(target, makeTunnel);
    made->setReadBackBuffer(readBack, kImageCapacity);
    updateClock.start();
    return made;
}

void ModuleFirmwareWidget::recordUpdate(const flashmere::Outcome &outcome, const hex::FileDigest *loaded)
{
    const module::ModuleTarget &where = engine->target();
    flashmere::HistoryEntry target;
    target.kind = "module";
    target.ip = where.address;
    target.modules = where.start == where.end ? std::to_string(where.start)
                                              : std::to_string(where.start) + "-" + std::to_string(where.end);
    target.modelCheckSkipped = target.identityCheckSkipped = where.skipModelCheck;
    recordWindowUpdate(kProgram, target, firmwarePath, loaded, outcome, updateClock.elapsed() / 1000.0,
                       pressCheck ? &*pressCheck : nullptr);
}

void ModuleFirmwareWidget::on_button_update_clicked()
{
    // The file as it lies now, under the policy as it stands now: one that
    // may not be sent ends the press before the coupler is locked or reached.
    flashmere::FirmwareCheck check;
    if (!firmwareUsableOrRefuse(this, "module", currentFirmwarePath(ui->comboBox_firmware_file), check))
        return;
    pressCheck = check;
    const auto forget = qScopeGuard([this] { pressCheck.reset(); });
    // The modules sit behind their coupler: no other program (another
    // window, the command line) updates it or them until this run has ended.
    const QString address = couplerAddress();
    flashmere::DeviceLock deviceLock;
    if (!lockDeviceOrRefuse(this, kContext, deviceLock,
                            flashmere::couplerDeviceKey(address.toStdString(),
                                                        ui->lineEdit_port->text().toInt(nullptr, 10)),
                            address))
        return;
    // The window stays live while the engine works: a second press now
    // would start another run beside this one.
    ui->button_update->setEnabled(false);
    engine = makeEngine();
    if (checkModuleModels())
        burnModules();
    // The connection goes with the update, whichever way it ended.
    engine.reset();
    if (progress)
        progress->close();
    ui->button_update->setEnabled(true);
}

// The marker switches the model check off for whoever runs the program, and
// the installed firmware folder is writable by a whole group: it counts only
// as a regular file of the user running the program or of root. The marker
// itself is looked at, never what a link points to: a link planted by
// another user to a file of the user's would otherwise pass.
bool ModuleFirmwareWidget::checkBypassed() const
{
    const QString path = catalogue::rootDirectory() + QLatin1Char('/') + QLatin1String(kCheckBypassPath);
    struct stat marker {};
    if (::lstat(QFile::encodeName(path).constData(), &marker) != 0)
        return false;
    if (!S_ISREG(marker.st_mode)) {
        qDebug().noquote() << QStringLiteral("%1 is ignored: not a regular file; the model check is made").arg(path);
        return false;
    }
    const uid_t user = ::geteuid();
    if (marker.st_uid != user && marker.st_uid != 0) {
        qDebug().noquote() << QStringLiteral("%1 is ignored: it belongs to user %2, neither to the user running the "
                                             "program (%3) nor to root; the model check is made")
                                  .arg(path)
                                  .arg(marker.st_uid)
                                  .arg(user);
        return false;
    }
    return true;
}

bool ModuleFirmwareWidget::checkModuleModels()
{
    if (!engine)
        engine = makeEngine();
    // No display: the check shows nothing and its trace is dropped.
    flashmere::SilentObserver quiet;
    const std::optional<flashmere::Outcome> refused = runOffGuiThread(
        quiet, [this](flashmere::UpdateObserver &observer) { return engine->checkModels(observer); }, TraceSink());
    if (!refused)
        return true;
    recordUpdate(*refused, nullptr);
    showOutcome(this, kContext, *refused);
    return false;
}

void ModuleFirmwareWidget::burnModules()
{
    progress.reset();
    // Called on its own, the run makes its own connection and releases it
    // however it ends; called from the Update handler it uses the handler's.
    struct OwnEngine {
        std::unique_ptr<module::ModuleEngine> &engine;
        bool own;
        ~OwnEngine()
        {
            if (own)
                engine.reset();
        }
    } connection{engine, !engine};
    if (connection.own)
        engine = makeEngine();
    flashmere::SilentObserver quiet;
    if (const std::optional<flashmere::Outcome> failed =
            runOffGuiThread(quiet, [this](flashmere::UpdateObserver &) { return engine->connect(); }, TraceSink())) {
        recordUpdate(*failed, nullptr);
        showOutcome(this, kContext, *failed);
        return;
    }

    const int start = engine->target().start;
    if (!loadHexImage() || (pressCheck && !loadedAsChecked(this, *pressCheck, firmwarePath, loadedFile)))
        return;
    saveSettings();
    // Erasing a module for an image without data would leave it without
    // firmware.
    if (refuseEmptyImage(this, kContext, imageSize))
        return;

    progress = std::make_unique<DialogProgress>(this, kContext, tr(flashmere::kBurningModuleLabel).arg(start),
                                                2 * imageSize + 1);
    const flashmere::ImageRef firmware{image, static_cast<size_t>(imageSize), sizeof image};
    const flashmere::Outcome outcome = runOffGuiThread(*progress, [this, &firmware](flashmere::UpdateObserver &observer) {
        return engine->program(firmware, observer);
    });
    recordUpdate(outcome, &loadedFile);
    if (outcome.updated())
        progress->close();
    showOutcome(this, kContext, outcome);
}
