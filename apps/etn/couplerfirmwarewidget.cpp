#include "couplerfirmwarewidget.h"

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QEvent>
#include <QIntValidator>
#include <QScopeGuard>
#include <QSettings>
#include <algorithm>
#include <cstring>
#include <memory>

#include "boxtexts.h"
#include "catalogue.h"
#include "coupler/wire.h"
#include "dialogs.h"
#include "firmwarecheck.h"
#include "flashimage.h"
#include "ui_couplerfirmwarewidget.h"
#include "updateprogress.h"
#include "updaterecord.h"
#include "updaterun.h"

namespace {

const char kContext[] = "CouplerFirmwareWidget";
const char kProgram[] = "Flashmere(ETN)";
const char kFirmwareFolder[] = "Coupler Firmware";
const char kReadmePath[] = "Coupler Firmware/README.txt";
const char kKeyFilename[] = "Coupler/Settings/filename";
const char kKeyIp[] = "Coupler/Settings/ip";
const char kKeyPort[] = "Coupler/Settings/port";

// The port field unlocks for good after this many mouse releases on it,
// counted over the whole process.
constexpr int kPortUnlockReleases = 6;
int portFieldReleases = 0;

}  // namespace

// The tab's display of one update: the progress dialog appears with the
// engine's first label, once the coupler has answered; the trace goes to the
// debug stream.
class CouplerFirmwareWidget::Progress : public flashmere::UpdateObserver {
public:
    Progress(CouplerFirmwareWidget *owner, int maximum) : owner(owner), maximum(maximum) {}

    void phase(flashmere::Phase phase, long long) override
    {
        if (phase == flashmere::Phase::Start)
            started = true;
    }
    void label(const std::string &text) override
    {
        if (dialog)
            dialog->label(text);
        else
            dialog = std::make_unique<DialogProgress>(owner, kContext,
                                                      QCoreApplication::translate(kContext, text.c_str()), maximum);
    }
    void progress(long long done, long long total) override
    {
        if (dialog)
            dialog->progress(done, total);
    }
    void showProgress() override
    {
        if (dialog)
            dialog->showProgress();
    }
    void checkpoint() override
    {
        if (dialog)
            dialog->checkpoint();
    }
    // Without its dialog (closed from outside) the update has nobody to go on for.
    bool stopRequested() override { return !dialog || dialog->stopRequested(); }
    void trace(const std::string &line) override { traceToDebug(line); }

    // Once the coupler has been told to run its firmware, the dialog goes
    // before the box; before that the box stands over the dialog's last state.
    void closeIfStarted()
    {
        if (started && dialog)
            dialog->close();
    }

private:
    CouplerFirmwareWidget *const owner;
    const int maximum;
    std::unique_ptr<DialogProgress> dialog;
    bool started = false;
};

CouplerFirmwareWidget::CouplerFirmwareWidget(QWidget *parent)
    : QWidget(parent), ui(new Ui::CouplerFirmwareWidget), link(&ownLink)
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
    link = newLink ? newLink : &ownLink;
}

void CouplerFirmwareWidget::loadFirmwareCatalogue()
{
    catalogue::loadFirmwareCatalogue(ui->comboBox_firmware_file, ui->textEdit_explain, kFirmwareFolder,
                                     {"*.hex", "*.HEX"}, kReadmePath, "coupler");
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
                            image, imageSize, &loadedFile);
}

// ---------------------------------------------------------------------------
// Update

int CouplerFirmwareWidget::openListenSocket()
{
    bool isNumber = false;
    quint16 port = ui->lineEdit_port->text().toUShort(&isNumber, 10);
    if (!isNumber)
        port = 0;
    qDebug().noquote() << QString("port = %1").arg(port);

    if (port == coupler::kBootPort) {
        showBox(this, QMessageBox::Critical, tr("Change listen port"),
                tr("Port %1 is using for UDP broadcast").arg(coupler::kBootPort));
        return -1;
    }
    // Bound here, before anything else happens, as the command line binds
    // it: a port another program holds ends the press at once.
    const int socket = link->openListenSocket(port);
    if (socket < 0) {
        showBox(nullptr, QMessageBox::Critical, tr(flashmere::kPortBindingFailedTitle),
                tr(flashmere::kPortOccupiedText).arg(port));
        return -1;
    }
    listenPort = htons(port);
    return socket;
}

flashmere::ImageRef CouplerFirmwareWidget::imageRef() const
{
    flashmere::ImageRef ref;
    ref.data = image;
    ref.size = static_cast<size_t>(std::max<int32_t>(imageSize, 0));
    ref.capacity = sizeof image;
    return ref;
}

void CouplerFirmwareWidget::on_button_update_clicked()
{
    // The file as it lies now, under the policy as it stands now: one that
    // may not be sent ends the press before the port is bound. A coupler
    // has no identity beyond its kind, so the description goes no further.
    flashmere::FirmwareCheck check;
    if (!firmwareUsableOrRefuse(this, "coupler", currentFirmwarePath(ui->comboBox_firmware_file), check))
        return;
    const int socket = openListenSocket();
    if (socket < 0)
        return;
    // The listen port is the update's: free again however the press ends,
    // so a reply that comes later reaches nobody.
    coupler::DatagramLink &updateLink = *link;
    const auto release = qScopeGuard([&updateLink, socket] { updateLink.closeSocket(socket); });

    firmwarePath = currentFirmwarePath(ui->comboBox_firmware_file);
    // The settings keep the octets as typed; the query goes to the address
    // they stand for.
    const QString ip = ipAddress(ui->lineEdit_ip1->text(), ui->lineEdit_ip2->text(), ui->lineEdit_ip3->text(),
                                 ui->lineEdit_ip4->text());
    saveSettings();

    if (!loadHexImage() || !loadedAsChecked(this, check, firmwarePath, loadedFile))
        return;
    if (refuseEmptyImage(this, kContext, imageSize))
        return;
    // No other program (another window, the command line) updates this
    // coupler or its modules until this update has ended.
    flashmere::DeviceLock deviceLock;
    if (!lockDeviceOrRefuse(this, kContext, deviceLock, flashmere::couplerDeviceKey(ip.toStdString()), ip))
        return;

    // The engine owns the exchange from the first query on, as in
    // `flashmere coupler`: the tab lends it the bound listen socket.
    coupler::CouplerEngine engine(coupler::Target{ip.toStdString(), ntohs(listenPort)}, updateLink);
    engine.setListenSocket(socket);
    engine.setReadBackBuffer(readBack, sizeof readBack);
    const flashmere::ImageRef firmware = imageRef();
    // A second press now would start another update beside this one.
    ui->button_update->setEnabled(false);
    {
        Progress display(this, 2 * coupler::roundedImageSize(imageSize) + 1);
        QElapsedTimer ran;
        ran.start();
        const flashmere::Outcome outcome = runOffGuiThread(
            display, [&](flashmere::UpdateObserver &observer) { return engine.run(firmware, observer); });
        flashmere::HistoryEntry target;
        target.kind = "coupler";
        target.ip = ip.toStdString();
        target.listenPort = ntohs(listenPort);
        recordWindowUpdate(kProgram, target, firmwarePath, &loadedFile, outcome, ran.elapsed() / 1000.0, &check);
        showUpdateOutcome(display, outcome);
    }
    ui->button_update->setEnabled(true);
}

void CouplerFirmwareWidget::showUpdateOutcome(Progress &display, const flashmere::Outcome &outcome)
{
    display.closeIfStarted();
    // The box of a read-back that differs has always stood on its own.
    QWidget *parent = outcome.result == flashmere::Result::VerificationFailed ? nullptr : this;
    showOutcome(parent, kContext, outcome);
}
