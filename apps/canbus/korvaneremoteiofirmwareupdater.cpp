#include "korvaneremoteiofirmwareupdater.h"

#include "ui_korvaneremoteiofirmwareupdater.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QEvent>
#include <QSettings>
#include <QThread>

#include "catalogue.h"
#include "enumserialcom.h"
#include "flashimage.h"
#include "serialport.h"
#include "dialogs.h"
#include "updateprogress.h"

namespace {

const char kContext[] = "KorvaneRemoteIOFirmwareUpdater";

constexpr int kBootRequestWaitMs = 500;
constexpr int kRestartWaitMs = 5000;

using EnumSerialCOM = KorvaneCOMLib::EnumSerialCOM;

}  // namespace

KorvaneRemoteIOFirmwareUpdater::TimeoutException::~TimeoutException() = default;

KorvaneRemoteIOFirmwareUpdater::TransferRefusedException::TransferRefusedException(uint16_t index, uint8_t subIndex,
                                                                                   uint32_t abortCode)
    : m_index(index), m_subIndex(subIndex), m_abortCode(abortCode),
      m_text(sdo::refusedText(index, subIndex, abortCode).toStdString())
{
}

KorvaneRemoteIOFirmwareUpdater::TransferRefusedException::~TransferRefusedException() = default;

KorvaneRemoteIOFirmwareUpdater::KorvaneRemoteIOFirmwareUpdater(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::KorvaneRemoteIOFirmwareUpdater>())
{
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvane.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(CANBus)"));
    qRegisterMetaType<EnumSerialCOM::DATA>("KorvaneCOMLib::EnumSerialCOM::DATA");

    ui->setupUi(this);
    refreshComPorts();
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
    return QMainWindow::eventFilter(watched, event);
}

void KorvaneRemoteIOFirmwareUpdater::refreshComPorts()
{
    int remembered = 0;
    if (ui->comboBox->currentIndex() >= 0)
        remembered = ui->comboBox->currentData().value<EnumSerialCOM::DATA>().port;

    const QList<EnumSerialCOM::DATA> ports = EnumSerialCOM::enumerate();
    ui->comboBox->clear();
    for (const EnumSerialCOM::DATA &data : ports) {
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
                                     QStringLiteral("COP Firmware/README.txt"));
}

void KorvaneRemoteIOFirmwareUpdater::loadSettings()
{
    QSettings settings;
    const int storedNodeId = catalogue::restoreNodeId(settings.value(QStringLiteral("Settings/nodeid")));

    QList<int> portNumbers;
    for (int row = 0; row < ui->comboBox->count(); ++row)
        portNumbers.append(ui->comboBox->itemData(row).value<EnumSerialCOM::DATA>().port);
    const int row = catalogue::restoreComPortIndex(portNumbers, settings.value(QStringLiteral("Settings/com_port")));
    if (row >= 0)
        ui->comboBox->setCurrentIndex(row);

    ui->spinBox_nodeid->setValue(storedNodeId);
    catalogue::selectEntryByText(ui->comboBox_firmware_file, settings.value(QStringLiteral("Settings/filename")));
}

void KorvaneRemoteIOFirmwareUpdater::saveSettings(int comPort)
{
    QSettings settings;
    settings.setValue(QStringLiteral("Settings/nodeid"), QString::number(nodeId));
    settings.setValue(QStringLiteral("Settings/com_port"), QString::number(comPort));
    settings.setValue(QStringLiteral("Settings/filename"), ui->comboBox_firmware_file->currentText());
}

bool KorvaneRemoteIOFirmwareUpdater::loadHexImage()
{
    return loadHexImageInto(this, kContext, hex::kCanbusProfile, QMessageBox::Critical, firmwarePath,
                            image.data(), imageSize);
}

void KorvaneRemoteIOFirmwareUpdater::on_button_update_clicked()
{
    ui->button_update->setEnabled(false);
    // The progress dialog is released inside, whichever way the update ends.
    updateFirmware();
    ui->button_update->setEnabled(true);
    closePort();
}

// ---------------------------------------------------------------------------
// Serial link

bool KorvaneRemoteIOFirmwareUpdater::openPort(int comNumber)
{
    port = createSerialPort();
    const bool opened = port->open(comNumber);
    port->setReadTimeout(kSerialReadTimeoutMs);
    if (!opened)
        port.reset();
    return opened;
}

void KorvaneRemoteIOFirmwareUpdater::closePort()
{
    if (port)
        port->close();
    port.reset();
}

void KorvaneRemoteIOFirmwareUpdater::writeFrame(const sdo::Frame &frame)
{
    // A lost request shows as a missing reply; the write result adds nothing.
    port->write(frame.data(), int(frame.size()));
}

void KorvaneRemoteIOFirmwareUpdater::logFrame(const uint8_t *frame, int length)
{
    sdo::LogLine line;
    for (int i = 0; i < length; ++i)
        line.hex(frame[i]).text(" ");
    qDebug().noquote() << line.view();
}

void KorvaneRemoteIOFirmwareUpdater::sendDownloadRequest(uint16_t index, uint8_t subIndex, uint32_t value)
{
    const sdo::Frame frame = sdo::downloadRequest(uint8_t(nodeId), index, subIndex, value);
    sdo::LogLine line;
    line.text("Download request Index:").hex(index).text(" SubIndex:").hex(subIndex);
    for (int i = 7; i < sdo::kFrameSize; ++i)
        line.hex(frame[size_t(i)]).text(" ");
    qDebug().noquote() << line.view();
    writeFrame(frame);
}

void KorvaneRemoteIOFirmwareUpdater::sendUploadRequest(uint16_t index, uint8_t subIndex)
{
    const sdo::Frame frame = sdo::uploadRequest(uint8_t(nodeId), index, subIndex);
    sdo::LogLine line;
    line.text("Upload request Index:").hex(index).text(" SubIndex:").hex(subIndex).text(" Data:");
    for (uint8_t byte : frame)
        line.hex(byte).text(" ");
    qDebug().noquote() << line.view();
    writeFrame(frame);
}

sdo::Frame KorvaneRemoteIOFirmwareUpdater::receiveResponse(bool download, uint16_t index, uint8_t subIndex)
{
    sdo::Frame frame{};
    qint64 waited = 0;
    if (!receiveExact(*port, frame.data(), sdo::kFrameSize, waited)) {
        if (port->lost()) {
            qDebug() << "Serial port lost waiting for the reply to index" << Qt::hex << index << "sub-index"
                     << subIndex;
            throw PortLostException();
        }
        if (download) {
            qDebug() << "SDO download response timeout: " << waited << " milli-second";
            throw TimeoutException(sdo::downloadTimeoutText(index, subIndex).toStdString());
        }
        qDebug() << "SDO upload response timeout: " << waited << " milli-second";
        throw TimeoutException(sdo::uploadTimeoutText(index, subIndex).toStdString());
    }
    logFrame(frame.data(), sdo::kFrameSize);
    return frame;
}

bool KorvaneRemoteIOFirmwareUpdater::receiveDownloadResponse(uint16_t index, uint8_t subIndex, uint32_t &value)
{
    value = sdo::value(receiveResponse(true, index, subIndex).data());
    return true;
}

bool KorvaneRemoteIOFirmwareUpdater::receiveUploadResponse(uint16_t index, uint8_t subIndex, uint32_t &value)
{
    value = sdo::value(receiveResponse(false, index, subIndex).data());
    return true;
}

void KorvaneRemoteIOFirmwareUpdater::downloadAccepted(uint16_t index, uint8_t subIndex, uint32_t value)
{
    sendDownloadRequest(index, subIndex, value);
    const sdo::Frame reply = receiveResponse(true, index, subIndex);
    // Taken as an ordinary reply, a refused block or finalise would end in
    // the success box with the coupler not holding the firmware.
    if (sdo::command(reply.data()) == sdo::kAbortCommand)
        throw TransferRefusedException(index, subIndex, sdo::value(reply.data()));
}

void KorvaneRemoteIOFirmwareUpdater::receiveGuard()
{
    sdo::GuardFrame frame{};
    qint64 waited = 0;
    if (!receiveExact(*port, frame.data(), sdo::kGuardFrameSize, waited)) {
        if (port->lost())
            throw PortLostException();
        qDebug() << "Receive guard timeout: cost " << waited << " milli-second";
        throw TimeoutException(sdo::guardTimeoutText().toStdString());
    }
    qDebug() << "Receive guide";
    qDebug() << Qt::hex << unsigned(frame[3]);
}

// ---------------------------------------------------------------------------
// Transactions

bool KorvaneRemoteIOFirmwareUpdater::isBootMode()
{
    qDebug() << "Check is boot mode";
    sendUploadRequest(sdo::kStatusIndex, 0);
    uint32_t tag = 0;
    receiveUploadResponse(sdo::kStatusIndex, 0, tag);
    qDebug() << Qt::hex << (tag & 0xFF) << ((tag >> 8) & 0xFF) << ((tag >> 16) & 0xFF) << (tag >> 24);
    return tag == sdo::kBootTag;
}

bool KorvaneRemoteIOFirmwareUpdater::enterBootMode()
{
    if (isBootMode())
        return true;
    // The coupler restarts into its boot loader without answering.
    sendDownloadRequest(sdo::kControlIndex, sdo::kBootRequest, sdo::kModeKey);
    QThread::msleep(kBootRequestWaitMs);
    uint32_t reply = 0;
    sendDownloadRequest(sdo::kControlIndex, sdo::kBootConfirm, sdo::kModeKey);
    receiveDownloadResponse(sdo::kControlIndex, sdo::kBootConfirm, reply);
    if (isBootMode())
        return true;
    showMessage(this, QMessageBox::Critical, tr("Enter Boot Mode Failed"));
    return false;
}

void KorvaneRemoteIOFirmwareUpdater::programStart()
{
    downloadAccepted(sdo::kControlIndex, sdo::kProgramStart, sdo::kProgrammingKey);
}

void KorvaneRemoteIOFirmwareUpdater::writeBlock(uint32_t address, const uint8_t *blockBytes, int bytesSent)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    for (int k = 0; k < sdo::kWordsPerBlock; ++k)
        downloadAccepted(sdo::kBufferIndex, uint8_t(k), sdo::readLe32(blockBytes + 4 * k));
    qDebug().noquote() << QStringLiteral("Byte index %1 Cost time %2 microsecond")
                              .arg(bytesSent)
                              .arg(stopwatch.nsecsElapsed() / 1000);
    downloadAccepted(sdo::kControlIndex, sdo::kProgramBlock, address);
}

void KorvaneRemoteIOFirmwareUpdater::readBlock(uint32_t address, uint8_t *blockBytes)
{
    downloadAccepted(sdo::kControlIndex, sdo::kLoadBlock, address);
    for (int k = 0; k < sdo::kWordsPerBlock; ++k) {
        uint32_t word = 0;
        sendUploadRequest(sdo::kBufferIndex, uint8_t(k));
        receiveUploadResponse(sdo::kBufferIndex, uint8_t(k), word);
        sdo::writeLe32(blockBytes + 4 * k, word);
    }
}

void KorvaneRemoteIOFirmwareUpdater::finaliseUpdate()
{
    downloadAccepted(sdo::kControlIndex, sdo::kFinalise, sdo::kModeKey);
}

bool KorvaneRemoteIOFirmwareUpdater::enterUserMode()
{
    sendDownloadRequest(sdo::kControlIndex, sdo::kUserModeRequest, sdo::kModeKey);
    QThread::msleep(kRestartWaitMs);
    // The restarted coupler announces itself with a short frame; reading it
    // keeps the following reply aligned.
    receiveGuard();
    uint32_t tag = 0;
    sendUploadRequest(sdo::kStatusIndex, 0);
    receiveUploadResponse(sdo::kStatusIndex, 0, tag);
    if (tag == sdo::kUserTag)
        return true;
    showMessage(this, QMessageBox::Critical, tr("Enter User Mode Failed"));
    return false;
}

// ---------------------------------------------------------------------------
// The update

void KorvaneRemoteIOFirmwareUpdater::updateFirmware()
{
    nodeId = ui->spinBox_nodeid->value();
    if (ui->comboBox->currentIndex() < 0)
        return;
    comNumber = ui->comboBox->currentData().value<EnumSerialCOM::DATA>().port;

    if (!openPort(comNumber)) {
        showBox(this, QMessageBox::Critical, tr("Open Serial COM%1 failed").arg(comNumber),
                tr("Does there has other application lock the COM port?"));
        return;
    }

    firmwarePath = currentFirmwarePath(ui->comboBox_firmware_file);
    saveSettings(comNumber);
    if (!loadHexImage())
        return;
    if (refuseEmptyImage(this, kContext, imageSize))
        return;

    port->purge();

    progressCounter = 0;
    const int blocks = sdo::blockCount(imageSize);
    const int roundedSize = blocks * sdo::kBlockSize;
    // Released when this returns, whichever way the update ends.
    DialogProgress progress(this, kContext, tr("Burning Firmware to Remote IO..."), 2 * roundedSize + 1);

    try {
        if (!enterBootMode())
            return;

        programStart();
        QElapsedTimer total;
        total.start();
        int written = 0;
        for (int j = 0; j < blocks; ++j) {
            if (progress.cancelled())
                break;
            writeBlock(sdo::blockAddress(j), image.data() + j * sdo::kBlockSize, sdo::kBlockSize * (j + 1));
            ++written;
            progress.setValue(progressCounter);
            progressCounter += sdo::kBlockSize;
        }
        progress.showLast();
        qDebug().noquote() << QStringLiteral("Write %1 Bytes, Cost time %2 microsecond")
                                  .arg(sdo::kBlockSize * written)
                                  .arg(total.nsecsElapsed() / 1000);

        progress.setLabel(tr("Reading Flash for comparing..."));
        readBack.fill(0xFF);
        QElapsedTimer reading;
        reading.start();
        int read = 0;
        for (int j = 0; j < blocks; ++j) {
            if (progress.cancelled())
                break;
            readBlock(sdo::blockAddress(j), readBack.data() + j * sdo::kBlockSize);
            ++read;
            progress.setValue(progressCounter);
            progressCounter += sdo::kBlockSize;
        }
        progress.showLast();
        qDebug().noquote() << QStringLiteral("Read %1 Bytes, Cost time %2 microsecond")
                                  .arg(sdo::kBlockSize * read)
                                  .arg(reading.nsecsElapsed() / 1000);

        if (progress.cancelled())
            return;
        if (!isFlashEqual(image.data(), readBack.data(), imageSize)) {
            showBox(this, QMessageBox::Critical, tr("Burning Firmware Failed"), tr("File is different"));
            return;
        }

        finaliseUpdate();
        // Painted before the restart's wait, during which nothing else is.
        progress.setLabel(tr("Enter user mode...(wait 5 second)"));
        if (!enterUserMode())
            return;

        progress.setMaximum(1);
        progress.setValue(1);
        progress.showLast();
        showBox(this, QMessageBox::Information, tr("Burning Firmware Successful"),
                tr("Firmware of remote IO has beed updated."));
    } catch (const TimeoutException &e) {
        showBox(this, QMessageBox::Critical, tr("Read timeout"), QString::fromUtf8(e.what()));
    } catch (const TransferRefusedException &e) {
        // The coupler stays in its boot loader: no user-mode request follows.
        showBox(this, QMessageBox::Critical, tr("Burning Firmware Failed"), QString::fromStdString(e.what()));
    } catch (const PortLostException &) {
        showBox(this, QMessageBox::Critical, tr("Serial COM%1 lost").arg(comNumber),
                tr("The serial port stopped working during the update; the device was probably removed. "
                   "The coupler may be left in its boot loader."));
    }
}
