#include "flashmereecat.h"

#include "ui_flashmereecat.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QSettings>
#include <QStatusBar>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "adapters.h"
#include "catalogue.h"
#include "dialogs.h"
#include "firmwarecheck.h"
#include "flashimage.h"
#include "ecat/survey.h"
#include "firmwareupdatorthread.h"
#include "updaterecord.h"

namespace {
const char kContext[] = "FlashmereECAT";
const char kProgram[] = "Flashmere(ECAT)";
// The texts of the result box come from the update's outcome; listed here so
// that they are offered for translation in the window's context.
[[maybe_unused]] const char *const kOutcomeTexts[] = {
    QT_TRANSLATE_NOOP("FlashmereECAT", "Update Firmware failed."),
    QT_TRANSLATE_NOOP("FlashmereECAT", "Update firmware successfully."),
};
}  // namespace

FlashmereECAT::FlashmereECAT(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::FlashmereECAT>())
{
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvane.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(ECAT)"));

    ui->setupUi(this);
    refreshAdapterList();
    ui->comboBox->installEventFilter(this);
    // Only the user's choice looks at the segment: the window sends nothing
    // before it is asked to.
    connect(ui->comboBox, QOverload<int>::of(&QComboBox::activated), this, [this] { surveyChosenAdapter(); });
    loadFirmwareCatalogue();
    loadSettings();
}

FlashmereECAT::~FlashmereECAT()
{
    stopWorker();
    // A look is short (reads with their time-outs): it ends before the
    // window goes.
    if (surveyThread) {
        surveyThread->wait();
        delete surveyThread;
    }
}

bool FlashmereECAT::eventFilter(QObject *watched, QEvent *event)
{
    // Adapters come and go (USB adapters, virtual links); the list is fresh
    // whenever the user opens it.
    if (watched == ui->comboBox && event->type() == QEvent::MouseButtonPress)
        refreshAdapterList();
    return QMainWindow::eventFilter(watched, event);
}

void FlashmereECAT::refreshAdapterList()
{
    std::vector<adapters::Device> devices;
    std::string error;
    if (!adapters::deviceList().list(devices, error)) {
        std::fprintf(stderr, "Error in pcap_findalldevs_ex: %s\n", error.c_str());
        std::exit(1);
    }

    const QString remembered = ui->comboBox->currentText();
    ui->comboBox->clear();
    int number = 0;
    for (const adapters::Device &device : devices) {
        std::printf("%d. %s", ++number, device.name.c_str());
        const QString text = adapters::displayText(device);
        ui->comboBox->addItem(text, QString::fromStdString(device.name));
        if (text == remembered)
            ui->comboBox->setCurrentIndex(ui->comboBox->count() - 1);
        if (device.hasDescription)
            std::printf(" (%s)\n", device.description.c_str());
        else
            std::printf(" (No description available)\n");
    }
    if (devices.empty())
        std::printf("\nNo interfaces found! Make sure WinPcap is installed.\n");
    std::fflush(stdout);
}

void FlashmereECAT::surveyChosenAdapter()
{
    if (surveyThread || worker || ui->comboBox->currentIndex() < 0)
        return;
    const QString adapter = ui->comboBox->currentData().toString();
    showSlaves(adapter, {});
    // Frames of another master on the segment would mix with its own; an
    // adapter in use is not looked at, and its list stays hidden.
    std::string refusal;
    if (!surveyLock.acquire(flashmere::adapterDeviceKey(adapter.toStdString()), adapter.toStdString(), refusal))
        return;
    ui->button_update->setEnabled(false);
    auto seen = std::make_shared<ecat::SegmentSurvey>();
    QThread *thread = QThread::create([adapter, seen] { *seen = ecat::surveySegment(adapter.toStdString()); });
    surveyThread = thread;
    connect(thread, &QThread::finished, this, [this, thread, adapter, seen] {
        surveyLock.release();
        surveyThread = nullptr;
        thread->deleteLater();
        if (!worker)
            ui->button_update->setEnabled(true);
        if (seen->answered() && ui->comboBox->currentData().toString() == adapter)
            showSlaves(adapter, seen->slaves);
    });
    thread->start();
}

void FlashmereECAT::showSlaves(const QString &adapter, const std::vector<ecat::SlaveFacts> &slaves)
{
    ui->comboBox_slave->clear();
    const bool list = slaves.size() > 1;
    listedAdapter = list ? adapter : QString();
    for (const ecat::SlaveFacts &slave : slaves) {
        const QString name = slave.name.empty() ? tr("(no name)") : QString::fromStdString(slave.name);
        const QString product = QString::number(slave.productCode, 16).toUpper().rightJustified(8, QLatin1Char('0'));
        ui->comboBox_slave->addItem(tr("%1: %2, product 0x%3, %4")
                                        .arg(slave.position)
                                        .arg(name, product, QString::fromStdString(ecat::alStateName(slave.alStatus))),
                                    slave.position);
    }
    ui->label_slave->setVisible(list);
    ui->comboBox_slave->setVisible(list);
}

int FlashmereECAT::chosenSlave() const
{
    if (listedAdapter.isEmpty() || ui->comboBox->currentData().toString() != listedAdapter ||
        ui->comboBox_slave->currentIndex() < 0)
        return 1;
    return ui->comboBox_slave->currentData().toInt();
}

void FlashmereECAT::loadFirmwareCatalogue()
{
    catalogue::loadFirmwareCatalogue(ui->comboBox_firmware_file, ui->textEdit_explain,
                                     QStringLiteral("ECAT Firmware"),
                                     {QStringLiteral("*.bin"), QStringLiteral("*.BIN")},
                                     QStringLiteral("ECAT Firmware/README.txt"), "ecat");
}

void FlashmereECAT::loadSettings()
{
    QSettings settings;
    catalogue::selectEntryByText(ui->comboBox_firmware_file, settings.value(QStringLiteral("Settings/filename")));
    catalogue::selectEntryByText(ui->comboBox, settings.value(QStringLiteral("Settings/nic")));
}

void FlashmereECAT::saveSettings()
{
    QSettings settings;
    settings.setValue(QStringLiteral("Settings/filename"), ui->comboBox_firmware_file->currentText());
    settings.setValue(QStringLiteral("Settings/nic"), ui->comboBox->currentText());
}

void FlashmereECAT::on_button_update_clicked()
{
    // Not while the segment is being looked at (the button is disabled
    // then; a click already on its way is dropped).
    if (surveyThread)
        return;
    ui->button_update->setEnabled(false);
    if (ui->comboBox->currentIndex() < 0) {
        ui->button_update->setEnabled(true);
        if (progressDialog)
            progressDialog->close();
        return;
    }

    const QString adapterName = ui->comboBox->currentData().toString();
    const QString firmwarePath = ui->comboBox_firmware_file->currentData().toString();
    // The file as it lies now, under the policy as it stands now: one that
    // may not be sent ends the press before the adapter is locked or opened.
    flashmere::FirmwareCheck check;
    if (!firmwareUsableOrRefuse(this, "ecat", narrowPath(firmwarePath), check)) {
        ui->button_update->setEnabled(true);
        return;
    }
    saveSettings();
    // No other program updates through this adapter until the worker has
    // ended (released in workerEnded).
    if (!lockDeviceOrRefuse(this, kContext, adapterLock, flashmere::adapterDeviceKey(adapterName.toStdString()),
                            adapterName)) {
        ui->button_update->setEnabled(true);
        return;
    }

    progressDialog = createUpdateProgressDialog(this, kContext, QStringLiteral("Burning Firmware to Qm-ECAT..."), 0);

    QEventLoop loop;
    connect(progressDialog, &QProgressDialog::canceled, &loop, &QEventLoop::quit);
    connect(progressDialog, &QProgressDialog::canceled, this, &FlashmereECAT::on_progress_dialog_abort);

    aborted = false;

    auto *thread = new FirmwareUpdatorThread(adapterName, uint16_t(chosenSlave()), firmwarePath, this);
    // The worker sends only the bytes the check found described (and, for
    // the identity gate, to the slaves the description fits).
    thread->setCheck(check);
    worker = thread;
    connect(thread, &FirmwareUpdatorThread::done, &loop, &QEventLoop::quit);
    connect(thread, &QThread::finished, this, [this, thread] { workerEnded(thread); });
    thread->start(QThread::InheritPriority);

    waiting = &loop;
    loop.exec();
    waiting = nullptr;

    // From here on the worker only finishes its sequence; a download still
    // running ends after the segment in flight.
    thread->requestStop();

    if (!aborted) {
        // done() is the worker's last act: it has ended or is about to, and
        // "Update" must be back when the result is shown.
        thread->wait();
        recordRun(thread);
        showOutcome(this, kContext, thread->outcome());
    }

    // "Update" comes back once the worker has ended (at once unless the user
    // stopped waiting for it).
    if (!worker || worker->isFinished())
        ui->button_update->setEnabled(true);
    if (progressDialog)
        progressDialog->close();
}

void FlashmereECAT::on_progress_dialog_abort()
{
    aborted = true;
}

void FlashmereECAT::recordRun(FirmwareUpdatorThread *run)
{
    if (run->recorded || !run->engineRan())
        return;
    run->recorded = true;
    flashmere::HistoryEntry target;
    target.kind = "ecat";
    target.adapter = run->adapter().toStdString();
    target.slave = run->slave();
    recordWindowUpdate(kProgram, target, run->firmware().toStdString(), &run->loadedFile(), run->outcome(),
                       run->seconds(), &run->firmwareCheck());
}

void FlashmereECAT::workerEnded(FirmwareUpdatorThread *ended)
{
    ended->wait();
    // A run the user stopped waiting for ends here, its outcome unshown.
    recordRun(ended);
    if (ended == worker) {
        worker = nullptr;
        adapterLock.release();
        if (!waiting)
            ui->button_update->setEnabled(true);
    }
    ended->deleteLater();
    if (closeWhenStopped && !worker)
        close();
}

bool FlashmereECAT::requestStop()
{
    if (!worker || worker->isFinished())
        return false;
    // The download ends after the segment in flight, or none starts; the
    // rest of the sequence (PRE-OP request, closing the master) still runs.
    worker->requestStop();
    if (waiting) {
        aborted = true;
        waiting->quit();
    }
    return true;
}

void FlashmereECAT::stopWorker()
{
    if (requestStop())
        worker->wait();
    // The window goes before the worker's end is handled.
    if (worker && worker->isFinished())
        recordRun(worker);
}

void FlashmereECAT::closeEvent(QCloseEvent *event)
{
    // The worker may need seconds to leave the coupler in a safe state (its
    // state checks); the window stays up, painted and saying so, and closes
    // once the worker has ended.
    if (requestStop()) {
        closeWhenStopped = true;
        statusBar()->showMessage(tr("Stopping the update, please wait..."));
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
