// Main window of Flashmere(ECAT): pick a raw firmware image and the network
// adapter wired to the EtherCAT segment, press Update; the worker thread
// takes the coupler to its boot loader and downloads the image by FoE while
// a busy dialog with "Abort" is up. Choosing an adapter in the list looks
// at its segment (read only, on a short thread of its own); a segment of
// more than one slave is listed, and the update goes to the slave picked
// there (the first by default).
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <vector>

#include "devicelock.h"

class FirmwareUpdatorThread;
class QEventLoop;
class QProgressDialog;
class QThread;

namespace ecat {
struct SlaveFacts;
}

namespace Ui {
class FlashmereECAT;
}

class FlashmereECAT : public QMainWindow {
    Q_OBJECT

public:
    explicit FlashmereECAT(QWidget *parent = nullptr);
    ~FlashmereECAT() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_button_update_clicked();

private:
    // Connected explicitly to the progress dialog of each run. Not declared
    // as a slot: the form's connection by name would look for an object
    // "progress_dialog" and warn on every start.
    void on_progress_dialog_abort();

    void refreshAdapterList();
    // Looks at the segment of the chosen adapter beside the window, unless
    // an update or another look runs, or another program holds the adapter.
    void surveyChosenAdapter();
    // Lists `slaves` of `adapter` when there is more than one; hides the
    // list otherwise.
    void showSlaves(const QString &adapter, const std::vector<ecat::SlaveFacts> &slaves);
    // The slave the update goes to: the one picked in the list when the list
    // is the chosen adapter's, the first otherwise.
    int chosenSlave() const;
    void loadFirmwareCatalogue();
    void loadSettings();
    void saveSettings();
    void workerEnded(FirmwareUpdatorThread *ended);
    // Writes the history line of an ended run that went on to the adapter,
    // once, whether or not its outcome was shown.
    void recordRun(FirmwareUpdatorThread *run);
    // Asks a running worker to stop and stops waiting for it; false when
    // none runs.
    bool requestStop();
    void stopWorker();

    std::unique_ptr<Ui::FlashmereECAT> ui;
    QPointer<QProgressDialog> progressDialog;
    bool aborted = false;
    // The worker of the last update until it has ended: no other run may
    // start before, the master being one per process.
    QPointer<FirmwareUpdatorThread> worker;
    // The adapter's device lock, held while `worker` runs.
    flashmere::DeviceLock adapterLock;
    // The local loop of the update in progress, if any.
    QEventLoop *waiting = nullptr;
    // The window was asked to close while the worker ran: it closes when the
    // worker has ended.
    bool closeWhenStopped = false;
    // The look at a segment while it runs, and the adapter's lock it holds
    // meanwhile (no update or other program's master on the segment then).
    QPointer<QThread> surveyThread;
    flashmere::DeviceLock surveyLock;
    // The adapter whose slaves are listed; empty when none are.
    QString listedAdapter;
};
