// Main window of Flashmere(CANBus): pick a firmware file, a serial port and
// a node ID, press Update, and the CANopen coupler is reprogrammed through its
// boot loader by canbus::CouplerEngine, run off the GUI thread.
#pragma once

#include <QMainWindow>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "canbus/engine.h"
#include "hexcore.h"

namespace Ui {
class KorvaneRemoteIOFirmwareUpdater;
}

class KorvaneRemoteIOFirmwareUpdater : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int kImageCapacity = canbus::CouplerEngine::kImageCapacity;

    explicit KorvaneRemoteIOFirmwareUpdater(QWidget *parent = nullptr);
    ~KorvaneRemoteIOFirmwareUpdater() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void on_button_update_clicked();

private:
    void refreshComPorts();
    void loadFirmwareCatalogue();
    void loadSettings();
    void saveSettings(int comPort);
    bool loadHexImage();

    void updateFirmware();

    // The port of one update, held by its engine from the open to the end
    // of the Update slot. False: `failure` (if given) holds the box of a port
    // that does not open.
    bool openPort(int comNumber, flashmere::Outcome *failure = nullptr);
    void closePort();

    std::unique_ptr<Ui::KorvaneRemoteIOFirmwareUpdater> ui;

    // State of one update.
    int nodeId = 1;
    std::string firmwarePath;
    // What the load read: the history names these bytes, not the file as
    // it lies when the update ends.
    hex::FileDigest loadedFile;
    std::array<uint8_t, kImageCapacity> image{};
    int32_t imageSize = 0;
    int comNumber = 0;
    // What the file of the update in hand fits, from its description (none:
    // the coupler's identity is not compared).
    std::optional<flashmere::Description> description;
    // The update's engine: made at the open, released with the port.
    std::unique_ptr<canbus::CouplerEngine> engine;
};
