// The Coupler tab of Flashmere(ETN): burns a firmware image into an Ethernet
// coupler over its UDP boot protocol, reads it back and compares. The tab
// binds the listen port, loads the file and shows the outcome; the update
// itself is coupler::CouplerEngine's.
#pragma once

#include <netinet/in.h>

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "coupler/engine.h"
#include "coupler/wire.h"
#include "coupler/link.h"
#include "hexcore.h"

class QEventLoop;
class QUdpSocket;

namespace Ui {
class CouplerFirmwareWidget;
}

class CouplerFirmwareWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int32_t kImageCapacity = 1048576;

    explicit CouplerFirmwareWidget(QWidget *parent = nullptr);
    ~CouplerFirmwareWidget() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

    void loadFirmwareCatalogue();
    void loadSettings();
    void saveSettings();
    bool loadHexImage();

    // Replaces the datagram link of the exchange (null: the POSIX one). The
    // link is not owned. The first query always leaves through a POSIX
    // socket of its own.
    void setDatagramLink(coupler::DatagramLink *link);

private slots:
    void on_button_update_clicked();
    void readPendingDatagrams();

private:
    class Progress;

    bool openListenSocket();
    void makeEngine(const std::string &ip);
    flashmere::ImageRef imageRef() const;
    void showUpdateOutcome(Progress &display, const flashmere::Outcome &outcome);
    // Keeps handling events for up to `ms`, or until a datagram is there.
    void waitForDatagram(int ms);

    Ui::CouplerFirmwareWidget *ui;
    coupler::PosixDatagramLink ownLink;
    coupler::DatagramLink *link;
    std::unique_ptr<coupler::CouplerEngine> updateEngine;

    std::string firmwarePath;
    // What the load read: the history names these bytes, not the file as
    // it lies when the update ends.
    hex::FileDigest loadedFile;
    int32_t imageSize = 0;
    uint8_t image[kImageCapacity];
    uint8_t readBack[kImageCapacity];
    uint16_t listenPort = 0;  // network byte order
    // The progress display of the running update; null outside one.
    Progress *progressDialog = nullptr;
    QPointer<QUdpSocket> listenSocket;
    bool datagramArrived = false;
    // The wait for the first reply's loop while it runs.
    QEventLoop *firstReplyLoop = nullptr;
};
