/*
 * Runs the main window of the firmware updater. The constructor sets the application's identity,
 * builds the UI, fills the port list and the firmware catalogue, and only then restores the saved
 * settings, which select among those rows. The Update slot disables its button, runs
 * updateFirmware, re-enables it and closes the port. updateFirmware checks the chosen file, opens
 * the port through a new CouplerEngine, saves the settings, and loads the hex file into the image
 * buffer. It then runs the engine off the GUI thread under a progress dialog and records and shows
 * the outcome. The engine, the description and the image are members shared by openPort,
 * updateFirmware and closePort.
 */
#include "korvaneremoteiofirmwareupdater.h"

#include <QScopeGuard>

#include "ui_korvaneremoteiofirmwareupdater.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QSettings>

#include "catalogue.h"
#include "comports.h"
#include "enumserialcom.h"
#include "flashimage.h"
#include "canbus/link_posix.h"
#include "dialogs.h"
#include "firmwarecheck.h"
#include "updateprogress.h"
#include "updaterecord.h"
#include "updaterun.h"

namespace {

// kContext is handed to the message and progress helpers; kProgram names the program in the update
// history.
const char kContext[] = "KorvaneRemoteIOFirmwareUpdater";
const char kProgram[] = "Flashmere(CANBus)";

using EnumSerialCOM = KorvaneCOMLib::EnumSerialCOM;

}  // namespace

KorvaneRemoteIOFirmwareUpdater::KorvaneRemoteIOFirmwareUpdater(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::KorvaneRemoteIOFirmwareUpdater>())
{
    // These must be set before any default-constructed QSettings, because loadSettings and
    // saveSettings rely on them to find their store.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvane.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(CANBus)"));
    qRegisterMetaType<EnumSerialCOM::DATA>("KorvaneCOMLib::EnumSerialCOM::DATA");

    ui->setupUi(this);
    // The port rows must exist before loadSettings maps the stored port number to a row.
    refreshComPorts();
    // Lets a press on the port box refresh the list before its popup opens.
    ui->comboBox->installEventFilter(this);
    loadFirmwareCatalogue();
    loadSettings();
}

KorvaneRemoteIOFirmwareUpdater::~KorvaneRemoteIOFirmwareUpdater() = default;

bool KorvaneRemoteIOFirmwareUpdater::eventFilter(QObject *watched, QEvent *event)
{
    // Ports come and go with adapters; the list is fresh whenever the user
    // opens it.
    if (watched == ui->comboBox && event->type() == QEvent::MouseButtonPress)
        refreshComPorts();
    // The event is never consumed, so the box still opens as usual.
    return QMainWindow::eventFilter(watched, event);
}

void KorvaneRemoteIOFirmwareUpdater::refreshComPorts()
{
    // The port number of the current row, or 0 with no row. After the refill, the row with the
    // same number is selected again. If that port is gone, QComboBox leaves the first row added
    // selected.
    int remembered = 0;
    if (ui->comboBox->currentIndex() >= 0)
        remembered = ui->comboBox->currentData().value<EnumSerialCOM::DATA>().port;

    const QList<EnumSerialCOM::DATA> ports = EnumSerialCOM::enumerate();
    ui->comboBox->clear();
    for (const EnumSerialCOM::DATA &data : ports) {
        // Shows "COM 3" and stores the whole DATA; the device description becomes the tooltip.
        ui->comboBox->addItem(QStringLiteral("COM ") + QString::number(data.port), QVariant::fromValue(data));
        const int row = ui->comboBox->count() - 1;
        ui->comboBox->setItemData(row, QString::fromStdWString(data.name), Qt::ToolTipRole);
        if (data.port == remembered)
            ui->comboBox->setCurrentIndex(row);
    }
}

void KorvaneRemoteIOFirmwareUpdater::loadFirmwareCatalogue()
{
    catalogue::loadFirmwareCatalogue(ui->comboBox_firmware_file, ui->textEdit_explain,
                                     QStringLiteral("COP Firmware"),
                                     {QStringLiteral("*.hex"), QStringLiteral("*.HEX")},
                                     QStringLiteral("COP Firmware/README.txt"), "canbus");
}

void KorvaneRemoteIOFirmwareUpdater::loadSettings()
{
    QSettings settings;
    const int storedNodeId = catalogue::restoreNodeId(settings.value(QStringLiteral("Settings/nodeid")));

    QList<int> portNumbers;
    for (int row = 0; row < ui->comboBox->count(); ++row)
        portNumbers.append(ui->comboBox->itemData(row).value<EnumSerialCOM::DATA>().port);
    // The stored port number is looked up among the rows' numbers; a negative row leaves the
    // selection as refreshComPorts left it.
    const int row = catalogue::restoreComPortIndex(portNumbers, settings.value(QStringLiteral("Settings/com_port")));
    if (row >= 0)
        ui->comboBox->setCurrentIndex(row);

    ui->spinBox_nodeid->setValue(storedNodeId);
    catalogue::selectEntryByText(ui->comboBox_firmware_file, settings.value(QStringLiteral("Settings/filename")));
}

void KorvaneRemoteIOFirmwareUpdater::saveSettings(int comPort)
{
    QSettings settings;
    // Written as text; loadSettings reads the values back through the catalogue helpers.
    settings.setValue(QStringLiteral("Settings/nodeid"), QString::number(nodeId));
    settings.setValue(QStringLiteral("Settings/com_port"), QString::number(comPort));
    settings.setValue(QStringLiteral("Settings/filename"), ui->comboBox_firmware_file->currentText());
}

bool KorvaneRemoteIOFirmwareUpdater::loadHexImage()
{
    // Fills `image` from firmwarePath, setting imageSize and the digest in loadedFile; a failure
    // is shown as a critical box.
    return loadHexImageInto(this, kContext, hex::kCanbusProfile, QMessageBox::Critical, firmwarePath,
                            image.data(), imageSize, &loadedFile);
}

void KorvaneRemoteIOFirmwareUpdater::on_button_update_clicked()
{
    // closePort runs after updateFirmware on every path, so an engine opened inside is released
    // even when updateFirmware returns early.
    ui->button_update->setEnabled(false);
    // The progress dialog is released inside, whichever way the update ends.
    updateFirmware();
    ui->button_update->setEnabled(true);
    closePort();
}

// ---------------------------------------------------------------------------
// Serial link

bool KorvaneRemoteIOFirmwareUpdater::openPort(int comNumber, flashmere::Outcome *failure)
{
    canbus::Target target;
    target.comNumber = comNumber;
    target.nodeId = uint8_t(nodeId);
    // The couplers the file fits: the engine compares the coupler's identity
    // object with them before it changes anything.
    target.description = description;
    // A fresh engine for each update, with the same mapping file as the port list, so the COM
    // number resolves to the same device the user picked.
    engine = std::make_unique<canbus::CouplerEngine>(target, canbus::posixPorts(comports::mappingFilePath().toStdString()));
    if (engine->open(failure))
        return true;
    // A failed open drops the engine, so closePort and the next update find none.
    engine.reset();
    return false;
}

void KorvaneRemoteIOFirmwareUpdater::closePort()
{
    if (engine)
        engine->close();
    engine.reset();
}

// ---------------------------------------------------------------------------
// The update

void KorvaneRemoteIOFirmwareUpdater::updateFirmware()
{
    // The node ID and port are read at press time; with no port row nothing happens at all.
    nodeId = ui->spinBox_nodeid->value();
    if (ui->comboBox->currentIndex() < 0)
        return;
    comNumber = ui->comboBox->currentData().value<EnumSerialCOM::DATA>().port;
    // The file as it lies now, under the policy as it stands now: one that
    // may not be sent ends the press before the port is opened.
    flashmere::FirmwareCheck check;
    // A file that may not be sent ends the press here, before anything is opened or recorded.
    if (!firmwareUsableOrRefuse(this, "canbus", currentFirmwarePath(ui->comboBox_firmware_file), check))
        return;
    description = check.description;
    // Clears the description on every return, so a later open never compares the coupler with an
    // old file's fits.
    const auto forget = qScopeGuard([this] { description.reset(); });

    flashmere::HistoryEntry target;
    target.kind = "canbus";
    target.port = "COM " + std::to_string(comNumber);
    target.node = nodeId;
    QElapsedTimer ran;
    ran.start();
    flashmere::Outcome openFailure;
    // A failed open is recorded with no loaded file and the elapsed time in seconds.
    if (!openPort(comNumber, &openFailure)) {
        recordWindowUpdate(kProgram, target, currentFirmwarePath(ui->comboBox_firmware_file), nullptr, openFailure,
                           ran.elapsed() / 1000.0, &check);
        showOutcome(this, kContext, openFailure);
        return;
    }

    // Settings are saved only once the port has opened.
    firmwarePath = currentFirmwarePath(ui->comboBox_firmware_file);
    saveSettings(comNumber);
    // These failures return without a history record; the slot's closePort still releases the
    // port.
    if (!loadHexImage() || !loadedAsChecked(this, check, firmwarePath, loadedFile))
        return;
    if (refuseEmptyImage(this, kContext, imageSize))
        return;

    // The image rounded up to whole SDO blocks: an image one byte longer than a block counts as
    // two blocks, 2 * kBlockSize bytes; the progress range is twice that plus one.
    const int roundedSize = sdo::blockCount(imageSize) * sdo::kBlockSize;
    // Released when this returns, whichever way the update ends.
    DialogProgress progress(this, kContext, tr("Burning Firmware to Remote IO..."), 2 * roundedSize + 1);
    // Points into the member buffer: `size` is the loaded bytes, `capacity` the whole array.
    flashmere::ImageRef ref;
    ref.data = image.data();
    ref.size = size_t(imageSize);
    ref.capacity = image.size();
    // The engine has its port and its image; the window stays painted and
    // "Abort" is seen at once while it runs.
    const flashmere::Outcome outcome =
        runOffGuiThread(progress, [this, &ref](flashmere::UpdateObserver &observer) { return engine->run(ref, observer); });
    // The history names the bytes that were loaded (loadedFile), not the file as it is now.
    recordWindowUpdate(kProgram, target, firmwarePath, &loadedFile, outcome, ran.elapsed() / 1000.0, &check);
    showOutcome(this, kContext, outcome);
}
