#include "couplerfirmwarewidget.h"

#include <arpa/inet.h>

#include <QDebug>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QScopeGuard>
#include <QHostAddress>
#include <QIntValidator>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <cstring>

#include "catalogue.h"
#include "couplerprotocol.h"
#include "dialogs.h"
#include "directconnectthread.h"
#include "flashimage.h"
#include "ui_couplerfirmwarewidget.h"
#include "updateprogress.h"

namespace {

const char kContext[] = "CouplerFirmwareWidget";
const char kFirmwareFolder[] = "Coupler Firmware";
const char kReadmePath[] = "Coupler Firmware/README.txt";
const char kKeyFilename[] = "Coupler/Settings/filename";
const char kKeyIp[] = "Coupler/Settings/ip";
const char kKeyPort[] = "Coupler/Settings/port";

// The port field unlocks for good after this many mouse releases on it,
// counted over the whole process.
constexpr int kPortUnlockReleases = 6;
int portFieldReleases = 0;

constexpr int kFirstReplyWaitMs = 1500;
constexpr unsigned long kEnterBootModeSettleMs = 500;
constexpr unsigned long kRunUserModeSettleMs = 1000;

// The format-error box shows this much of a reply dump; the rest is in its
// details.
constexpr size_t kBoxLineWidth = 64;
constexpr size_t kBoxLines = 4;

QString latin1(const std::string &text)
{
    return QString::fromLatin1(text.data(), static_cast<int>(text.size()));
}

}  // namespace

CouplerFirmwareWidget::SendFailedException::SendFailedException(const char *name, int32_t bytesSent,
                                                                 int32_t error)
    : m_name(name), m_bytesSent(bytesSent), m_error(error),
      m_text("function:" + m_name + ",bytes_seneded=" + std::to_string(bytesSent)
             + ",error=" + std::to_string(error))
{
}

CouplerFirmwareWidget::CouplerFirmwareWidget(QWidget *parent)
    : QWidget(parent), ui(new Ui::CouplerFirmwareWidget), link(&coupler::defaultDatagramLink())
{
    std::memset(image, 0xFF, sizeof image);
    std::memset(readBack, 0xFF, sizeof readBack);

    ui->setupUi(this);
    ui->lineEdit_port->installEventFilter(this);
    for (QLineEdit *octet : {ui->lineEdit_ip1, ui->lineEdit_ip2, ui->lineEdit_ip3, ui->lineEdit_ip4})
        octet->setValidator(new QIntValidator(0, 255, octet));
    ui->lineEdit_port->setValidator(new QIntValidator(1, 65535, ui->lineEdit_port));

    loadFirmwareCatalogue();
    loadSettings();
}

CouplerFirmwareWidget::~CouplerFirmwareWidget()
{
    // A query thread that is still sending must not be destroyed under itself.
    for (DirectConnectThread *thread : findChildren<DirectConnectThread *>())
        thread->wait();
    delete ui;
}

bool CouplerFirmwareWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->lineEdit_port && event->type() == QEvent::MouseButtonRelease) {
        if (portFieldReleases < kPortUnlockReleases)
            ++portFieldReleases;
        if (portFieldReleases >= kPortUnlockReleases)
            ui->lineEdit_port->setEnabled(true);
    }
    return QWidget::eventFilter(watched, event);
}

void CouplerFirmwareWidget::setDatagramLink(coupler::DatagramLink *newLink)
{
    link = newLink ? newLink : &coupler::defaultDatagramLink();
}

void CouplerFirmwareWidget::loadFirmwareCatalogue()
{
    catalogue::loadFirmwareCatalogue(ui->comboBox_firmware_file, ui->textEdit_explain, kFirmwareFolder,
                                     {"*.hex", "*.HEX"}, kReadmePath);
}

void CouplerFirmwareWidget::loadSettings()
{
    QSettings settings;
    const std::array<QString, 4> octets = catalogue::restoreIpOctets(settings.value(kKeyIp));
    ui->lineEdit_ip1->setText(octets[0]);
    ui->lineEdit_ip2->setText(octets[1]);
    ui->lineEdit_ip3->setText(octets[2]);
    ui->lineEdit_ip4->setText(octets[3]);
    ui->lineEdit_port->setText(QString::number(catalogue::restoreListenPort(settings.value(kKeyPort))));
    catalogue::selectEntryByText(ui->comboBox_firmware_file, settings.value(kKeyFilename));
}

void CouplerFirmwareWidget::saveSettings()
{
    QSettings settings;
    settings.setValue(kKeyFilename, ui->comboBox_firmware_file->currentText());
    settings.setValue(kKeyIp, ipText(ui->lineEdit_ip1->text(), ui->lineEdit_ip2->text(),
                                     ui->lineEdit_ip3->text(), ui->lineEdit_ip4->text()));
    settings.setValue(kKeyPort, QString::number(ntohs(listenPort)));
}

bool CouplerFirmwareWidget::loadHexImage()
{
    return loadHexImageInto(this, kContext, hex::kCouplerProfile, QMessageBox::Warning, firmwarePath,
                            image, imageSize);
}

bool CouplerFirmwareWidget::isFlashEqual() const
{
    return ::isFlashEqual(image, readBack, imageSize);
}

// ---------------------------------------------------------------------------
// Link set-up and first contact

bool CouplerFirmwareWidget::openListenSocket()
{
    if (listenSocket) {
        listenSocket->close();
        listenSocket->deleteLater();
    }
    listenSocket = new QUdpSocket(this);

    bool isNumber = false;
    quint16 port = ui->lineEdit_port->text().toUShort(&isNumber, 10);
    if (!isNumber)
        port = 0;
    qDebug().noquote() << QString("port = %1").arg(port);

    if (port == coupler::kBootPort) {
        showBox(this, QMessageBox::Critical, tr("Change listen port"),
                tr("Port %1 is using for UDP broadcast").arg(coupler::kBootPort));
        return false;
    }
    if (!listenSocket->bind(QHostAddress(QStringLiteral("0.0.0.0")), port)) {
        showBox(nullptr, QMessageBox::Critical, tr("Port binding failed"),
                tr("Port %1 is probably occupied is using for UDP broadcast").arg(port));
        return false;
    }
    connect(listenSocket, &QUdpSocket::readyRead, this, &CouplerFirmwareWidget::readPendingDatagrams);
    // The POSIX socket layer needs no start-up call.
    listenPort = htons(port);
    return true;
}

void CouplerFirmwareWidget::on_button_update_clicked()
{
    if (!openListenSocket())
        return;

    firmwarePath = currentFirmwarePath(ui->comboBox_firmware_file);
    // The settings keep the octets as typed; the query goes to the address
    // they stand for.
    const QString ip = ipAddress(ui->lineEdit_ip1->text(), ui->lineEdit_ip2->text(), ui->lineEdit_ip3->text(),
                                 ui->lineEdit_ip4->text());
    saveSettings();

    if (!loadHexImage())
        return;
    if (refuseEmptyImage(this, kContext, imageSize))
        return;

    const std::string ipNarrow = ip.toStdString();
    in_addr typed{};
    // No datagram ever comes from the broadcast address, so an address that
    // cannot be read matches no sender.
    couplerAddress = ::inet_pton(AF_INET, ipNarrow.c_str(), &typed) == 1 ? typed.s_addr : INADDR_NONE;

    auto *thread = new DirectConnectThread(ipNarrow, listenPort, this);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    waitForFirstReply();
}

void CouplerFirmwareWidget::waitForFirstReply()
{
    datagramArrived = false;
    waitingForFirstReply = true;
    // A second press now would start another update inside this wait.
    ui->button_update->setEnabled(false);

    QEventLoop loop;
    firstReplyDeadline.setRemainingTime(kFirstReplyWaitMs);
    firstReplyLoop = &loop;
    QTimer::singleShot(kFirstReplyWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    firstReplyLoop = nullptr;

    waitingForFirstReply = false;
    if (!datagramArrived) {
        // The user is about to be told that nothing happened: a reply that
        // turns up later must not start an update behind that message.
        if (listenSocket)
            listenSocket->blockSignals(true);
        showMessage(this, QMessageBox::Critical, tr("Connection failed. Please check field of IP is correct."));
    }
    ui->button_update->setEnabled(true);
}

void CouplerFirmwareWidget::readPendingDatagrams()
{
    QUdpSocket *socket = listenSocket;
    if (!socket || datagramArrived || !waitingForFirstReply)
        return;

    uint8_t reply[coupler::kReplyBufferSize];
    qint64 length = -1;
    QHostAddress sender;
    quint16 senderPort = 0;
    while (socket->hasPendingDatagrams()) {
        // Datagrams from others may keep coming faster than they are read;
        // the wait still ends on time.
        if (firstReplyDeadline.hasExpired()) {
            if (firstReplyLoop)
                firstReplyLoop->quit();
            return;
        }
        length = socket->readDatagram(reinterpret_cast<char *>(reply), sizeof reply, &sender, &senderPort);
        if (length < 0)
            return;
        if (sender.toIPv4Address() == ntohl(couplerAddress))
            break;
        // Only the coupler at the typed address may take the firmware.
        coupler::noteDroppedDatagram(htonl(sender.toIPv4Address()), senderPort);
        length = -1;
    }
    if (length < 0)
        return;

    datagramArrived = true;
    sockaddr_in couplerAddr{};
    couplerAddr.sin_family = AF_INET;
    couplerAddr.sin_addr.s_addr = htonl(sender.toIPv4Address());
    couplerAddr.sin_port = htons(senderPort);
    qDebug().noquote() << "ip:" << sender.toString() << ", port:" << senderPort;

    const int descriptor = static_cast<int>(socket->socketDescriptor());
    // From here on the exchange reads the socket itself; later datagrams
    // must not start anything.
    socket->blockSignals(true);
    ui->button_update->setEnabled(false);

    try {
        const bool inBootMode = checkConfirmReply(reply, static_cast<int>(length));
        burnCouplerFirmware(descriptor, couplerAddr, inBootMode);
    } catch (const FormatErrorException &e) {
        showFormatError(e);
    } catch (const SendFailedException &e) {
        // RUN USER MODE is sent after the protected steps; its send failure
        // is reported like every other one.
        showBox(this, QMessageBox::Critical, tr("Sending failed exception"), QString::fromLatin1(e.what()));
    }

    // The wait re-enables the button when it ends; until then a press would
    // start a second update inside it. The progress dialog has gone with
    // the update.
    ui->button_update->setEnabled(!waitingForFirstReply);
}

void CouplerFirmwareWidget::showFormatError(const FormatErrorException &e)
{
    // A reply dump holds any byte the coupler sent, and a read reply makes it
    // some 1,900 characters long: escaped and cut to a few lines for the box,
    // whole in its details and in the log.
    const QString whole = tr("In function: %1").arg(latin1(coupler::escapedText(e.text())));
    qDebug().noquote() << "Format error exception" << whole;
    bool cut = false;
    const std::string shortened = coupler::shortenedText(whole.toStdString(), kBoxLineWidth, kBoxLines, &cut);
    showBox(this, QMessageBox::Critical, tr("Format error exception"), latin1(shortened),
            cut ? whole : QString());
}

// ---------------------------------------------------------------------------
// Boot protocol operations

void CouplerFirmwareWidget::send(int socket, const sockaddr_in &coupler, const coupler::Bytes &request)
{
    const long sent = link->sendTo(socket, request.data(), request.size(), coupler);
    if (sent != static_cast<long>(request.size()))
        throw SendFailedException(coupler::commandName(request[6]), static_cast<int32_t>(sent), link->lastError());
}

int CouplerFirmwareWidget::receiveReply(int socket, sockaddr_in &coupler, uint8_t *buffer)
{
    return coupler::receiveReplyFrom(*link, socket, buffer, coupler::kReplyBufferSize, coupler, couplerAddress);
}

bool CouplerFirmwareWidget::checkConfirmReply(const uint8_t *reply, int length)
{
    switch (coupler::parseConfirmReply(reply, length)) {
    case coupler::BootState::BootMode: return true;
    case coupler::BootState::UserMode: return false;
    case coupler::BootState::Invalid: break;
    }
    throw FormatErrorException(coupler::kConfirmCheckName);
}

void CouplerFirmwareWidget::sendEnterBootMode(int socket, sockaddr_in &coupler)
{
    send(socket, coupler, coupler::headerRequest(coupler::EnterBootMode, ntohs(listenPort)));
}

bool CouplerFirmwareWidget::confirmBootMode(int socket, sockaddr_in &coupler)
{
    send(socket, coupler, coupler::headerRequest(coupler::ConfirmBootMode, ntohs(listenPort)));
    uint8_t reply[coupler::kReplyBufferSize];
    const int length = receiveReply(socket, coupler, reply);
    return checkConfirmReply(reply, length);
}

// Outside an update, and once its progress display has gone, there is
// nothing to go on with.
bool CouplerFirmwareWidget::cancelled() const
{
    return !progress || progress->cancelled();
}

void CouplerFirmwareWidget::transferPages(int socket, sockaddr_in &coupler, uint8_t command)
{
    const bool write = command == coupler::WriteData;
    const int pages = coupler::pageCount(imageSize);
    uint8_t reply[coupler::kReplyBufferSize];
    for (int k = 0; k < pages; ++k) {
        // Cancellation is only looked at between pages, never mid-exchange.
        if (cancelled())
            break;
        QElapsedTimer timer;
        timer.start();
        const uint16_t page = coupler::pageNumber(k);
        const size_t offset = static_cast<size_t>(k) * coupler::kPageSize;
        send(socket, coupler,
             write ? coupler::writeDataRequest(ntohs(listenPort), page, image + offset)
                   : coupler::readDataRequest(ntohs(listenPort), page));
        const int length = receiveReply(socket, coupler, reply);
        const bool valid = write ? coupler::isWriteDataReply(reply, length, page)
                                 : coupler::isReadDataReply(reply, length, page);
        if (!valid)
            throw FormatErrorException(coupler::replyDump(coupler::pageDumpHead(command, page), reply, length));
        if (!write)
            std::memcpy(readBack + offset, reply + 11, coupler::kPageSize);
        qDebug().noquote() << QString(write ? "Write Page %1:Cost time %2 micro second"
                                            : "Read Page %1:Cost time %2 micro second")
                                  .arg(page)
                                  .arg(timer.nsecsElapsed() / 1000);
        if (progress)
            progress->setValue(progressCount);
        progressCount += coupler::kPageSize;
    }
    // The display skips values to keep its refresh rate; the phase's last
    // one is shown all the same.
    if (progress)
        progress->showLast();
}

void CouplerFirmwareWidget::writeDataPages(int socket, sockaddr_in &coupler)
{
    transferPages(socket, coupler, coupler::WriteData);
}

void CouplerFirmwareWidget::writeChecksum(int socket, sockaddr_in &coupler)
{
    uint8_t reply[coupler::kReplyBufferSize];
    send(socket, coupler, coupler::headerRequest(coupler::WriteChecksumStep1, ntohs(listenPort)));
    int length = receiveReply(socket, coupler, reply);
    if (!coupler::isChecksumStep1Reply(length))
        throw FormatErrorException(coupler::replyDump(coupler::kChecksumStep1DumpHead, reply, length));
    uint8_t value[4];
    std::memcpy(value, reply + 7, sizeof value);

    send(socket, coupler, coupler::checksumStep2Request(ntohs(listenPort), value));
    length = receiveReply(socket, coupler, reply);
    if (!coupler::isChecksumStep2Reply(reply, length, value))
        throw FormatErrorException(coupler::replyDump(coupler::kChecksumStep2DumpHead, reply, length));
}

void CouplerFirmwareWidget::readDataPages(int socket, sockaddr_in &coupler)
{
    if (progress)
        progress->setLabel(tr("Reading Flash for comparing..."));
    transferPages(socket, coupler, coupler::ReadData);
}

bool CouplerFirmwareWidget::runUserMode(int socket, sockaddr_in &coupler)
{
    send(socket, coupler, coupler::headerRequest(coupler::RunUserMode, ntohs(listenPort)));
    QThread::msleep(kRunUserModeSettleMs);
    return !confirmBootMode(socket, coupler);
}

// ---------------------------------------------------------------------------
// Update procedure

void CouplerFirmwareWidget::burnCouplerFirmware(int socket, sockaddr_in coupler, bool inBootMode)
{
    const int32_t rounded = coupler::roundedImageSize(imageSize);
    // Released when the update ends, whichever way it ends.
    DialogProgress dialog(this, kContext, tr("Burning Firmware to Device..."), 2 * rounded + 1);
    progress = &dialog;
    const auto detach = qScopeGuard([this] { progress = nullptr; });
    progressCount = 0;

    try {
        if (!inBootMode) {
            sendEnterBootMode(socket, coupler);
            QThread::msleep(kEnterBootModeSettleMs);
            confirmBootMode(socket, coupler);
        }
        writeDataPages(socket, coupler);
        writeChecksum(socket, coupler);
        readDataPages(socket, coupler);
    } catch (const FormatErrorException &e) {
        showFormatError(e);
        return;
    } catch (const SendFailedException &e) {
        showBox(this, QMessageBox::Critical, tr("Sending failed exception"), QString::fromLatin1(e.what()));
        return;
    }

    if (cancelled())
        return;
    // Painted now: RUN USER MODE and its wait follow at once.
    dialog.setLabel(tr("Comparing Data..."));
    if (!isFlashEqual()) {
        showBox(nullptr, QMessageBox::Critical, tr("Burning Firmware Failed"),
                tr("Flash data is different from file content"));
        return;
    }
    const bool started = runUserMode(socket, coupler);
    dialog.close();
    if (!started) {
        // The firmware is written, but a coupler still in its boot loader
        // is not updated.
        showBox(this, QMessageBox::Critical, tr("Burning Firmware Failed"),
                tr("The coupler did not start its new firmware; it is still in boot mode."));
        return;
    }
    showBox(this, QMessageBox::Information, tr("Burning Firmware Successful"),
            tr("Firmware of Remote IO has beed updated."));
}
