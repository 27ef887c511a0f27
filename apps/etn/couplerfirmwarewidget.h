// The Coupler tab of Flashmere(ETN): burns a firmware image into an Ethernet
// coupler over its UDP boot protocol, reads it back and compares. The tab
// binds the listen port, loads the file and shows the outcome; the update
// itself, from the first query on, is coupler::CouplerEngine's, run off the
// GUI thread as the command line runs it.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

#include "coupler/engine.h"
#include "coupler/wire.h"
#include "coupler/link.h"
#include "hexcore.h"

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

    // Replaces the datagram link of the update (null: the POSIX one). The
    // link is not owned; it carries every datagram of the update, the first
    // query included, on the update's own thread.
    void setDatagramLink(coupler::DatagramLink *link);

private slots:
    void on_button_update_clicked();

private:
    class Progress;

    // The listen socket of one update, bound through the link; -1 after its
    // box when the port is refused.
    int openListenSocket();
    flashmere::ImageRef imageRef() const;
    void showUpdateOutcome(Progress &display, const flashmere::Outcome &outcome);

    Ui::CouplerFirmwareWidget *ui;
    coupler::PosixDatagramLink ownLink;
    coupler::DatagramLink *link;

    std::string firmwarePath;
    // What the load read: the history names these bytes, not the file as
    // it lies when the update ends.
    hex::FileDigest loadedFile;
    int32_t imageSize = 0;
    uint8_t image[kImageCapacity];
    uint8_t readBack[kImageCapacity];
    uint16_t listenPort = 0;  // network byte order
};
