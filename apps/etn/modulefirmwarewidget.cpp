#include "modulefirmwarewidget.h"

#include <QFileInfo>
#include <QIntValidator>
#include <QProgressDialog>
#include <QSettings>
#include <QSignalBlocker>
#include <cstring>

#include "catalogue.h"
#include "dialogs.h"
#include "flashimage.h"
#include "tunnellink.h"
#include "ui_modulefirmwarewidget.h"
#include "updateprogress.h"

namespace {

const char kContext[] = "ModuleFirmwareWidget";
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

std::unique_ptr<isp::TunnelLink> modbusTunnel(const QString &address, int port)
{
    return std::make_unique<isp::ModbusTunnel>(address, port);
}

}  // namespace

ModuleFirmwareWidget::ModuleFirmwareWidget(QWidget *parent)
    : QWidget(parent), ui(new Ui::ModuleFirmwareWidget), makeTunnel(modbusTunnel)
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

void ModuleFirmwareWidget::setTunnelFactory(TunnelFactory factory)
{
    makeTunnel = factory ? std::move(factory) : TunnelFactory(modbusTunnel);
}

QProgressDialog *ModuleFirmwareWidget::progressDialog() const
{
    return progress ? progress->dialog() : nullptr;
}

void ModuleFirmwareWidget::loadFirmwareCatalogue()
{
    catalogue::loadFirmwareCatalogue(ui->comboBox_firmware_file, ui->textEdit_explain, kFirmwareFolder,
                                     {"*.hex", "*.HEX"}, kReadmePath);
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
                            imageSize);
}

int ModuleFirmwareWidget::modelCodeOf(const QString &model)
{
    return isp::modelCodeOf(model.toStdString());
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

void ModuleFirmwareWidget::on_button_modbus_connect_clicked() {}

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

void ModuleFirmwareWidget::on_button_update_clicked()
{
    tunnel = makeTunnel(couplerAddress(), ui->lineEdit_port->text().toInt(nullptr, 10));

    if (checkModuleModels()) {
        ui->button_update->setEnabled(false);
        burnModules();
        ui->button_update->setEnabled(true);
    }
    // The connection goes with the update, whichever way it ended.
    tunnel.reset();
    if (progress)
        progress->close();
}

bool ModuleFirmwareWidget::checkBypassed() const
{
    return QFileInfo::exists(catalogue::rootDirectory() + QLatin1Char('/') + QLatin1String(kCheckBypassPath));
}

uint16_t ModuleFirmwareWidget::readModelCode(int module)
{
    uint16_t value = 0;
    if (!tunnel || !tunnel->readRegister(isp::modelRegister(module), value))
        value = 0;
    return value;
}

bool ModuleFirmwareWidget::checkModuleModels()
{
    if (!tunnel || !tunnel->connect()) {
        showBox(this, QMessageBox::Critical, tr("Connection failed"), tr("Please check field of IP and port is correct"));
        return false;
    }
    if (checkBypassed())
        return true;

    const QString path = ui->comboBox_firmware_file->currentData().toString();
    const int expected = isp::modelCodeOf(isp::modelNameOf(path.toStdString()));
    QStringList mismatches;
    for (int module = ui->spinbox_module_number_start->value(); module <= ui->spinbox_module_number_end->value();
         ++module) {
        // A name outside the table matches no module, not even one whose
        // read failed.
        if (expected < 0 || readModelCode(module) != expected)
            mismatches << QString::number(module);
    }
    if (mismatches.isEmpty())
        return true;
    showBox(this, QMessageBox::Critical, tr("Firmware matching error"),
            tr("Firmware does not match with the module %1").arg(mismatches.join(QStringLiteral(", "))));
    tunnel.reset();
    return false;
}

void ModuleFirmwareWidget::burnModules()
{
    progress.reset();
    // Called on its own, the run makes its own connection and releases it
    // however it ends; called from the Update handler it uses the handler's.
    struct OwnConnection {
        std::unique_ptr<isp::TunnelLink> &tunnel;
        bool own;
        ~OwnConnection()
        {
            if (own)
                tunnel.reset();
        }
    } connection{tunnel, !tunnel};
    if (connection.own)
        tunnel = makeTunnel(couplerAddress(), ui->lineEdit_port->text().toInt(nullptr, 10));
    if (!tunnel->connect()) {
        showBox(this, QMessageBox::Critical, tr("Connection failed"), tr("Please check field of IP and port is correct"));
        return;
    }

    firmwarePath = currentFirmwarePath(ui->comboBox_firmware_file);
    const int start = ui->spinbox_module_number_start->value();
    const int end = ui->spinbox_module_number_end->value();
    if (!loadHexImage())
        return;
    saveSettings();
    // Erasing a module for an image without data would leave it without
    // firmware.
    if (refuseEmptyImage(this, kContext, imageSize))
        return;

    progress = std::make_unique<DialogProgress>(this, kContext, tr("Burning Firmware to module %1...").arg(start),
                                                2 * imageSize + 1);
    isp::ModuleProgrammer programmer(*tunnel, *progress, image, imageSize, readBack, kImageCapacity);
    const isp::RunOutcome outcome = programmer.burnModules(start, end);
    if (outcome.kind == isp::RunOutcome::Kind::Updated)
        progress->close();
    showMessage(this, outcome.critical ? QMessageBox::Critical : QMessageBox::Information, outcome.text);
}
