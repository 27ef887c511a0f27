// Main window of Flashmere(CANBus): pick a firmware file, a serial port and
// a node ID, press Update, and the CANopen coupler is reprogrammed through its
// boot loader.
#pragma once

#include <QMainWindow>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "sdoframe.h"

class SerialPort;

namespace Ui {
class KorvaneRemoteIOFirmwareUpdater;
}

class KorvaneRemoteIOFirmwareUpdater : public QMainWindow {
    Q_OBJECT

public:
    // A reply (or the coupler's guard frame) that did not come.
    class TimeoutException : public std::exception {
    public:
        explicit TimeoutException(std::string text) : m_text(std::move(text)) {}
        ~TimeoutException() override;
        const char *what() const noexcept override { return m_text.c_str(); }

    private:
        std::string m_text;
    };

    // A download the coupler answered with an SDO abort: it refused the
    // transfer, and the update cannot go on.
    class TransferRefusedException : public std::exception {
    public:
        TransferRefusedException(uint16_t index, uint8_t subIndex, uint32_t abortCode);
        ~TransferRefusedException() override;
        const char *what() const noexcept override { return m_text.c_str(); }
        uint16_t index() const noexcept { return m_index; }
        uint8_t subIndex() const noexcept { return m_subIndex; }
        uint32_t abortCode() const noexcept { return m_abortCode; }

    private:
        uint16_t m_index;
        uint8_t m_subIndex;
        uint32_t m_abortCode;
        std::string m_text;
    };

    // The serial port stopped working in the middle of an exchange (adapter
    // removed, terminal hung up): no reply will ever come.
    class PortLostException : public std::exception {
    public:
        const char *what() const noexcept override { return "serial port lost"; }
    };

    static constexpr int kImageCapacity = 131072;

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

    // Serial link.
    bool openPort(int comNumber);
    void closePort();
    void sendDownloadRequest(uint16_t index, uint8_t subIndex, uint32_t value);
    void sendUploadRequest(uint16_t index, uint8_t subIndex);
    bool receiveDownloadResponse(uint16_t index, uint8_t subIndex, uint32_t &value);
    bool receiveUploadResponse(uint16_t index, uint8_t subIndex, uint32_t &value);
    void receiveGuard();
    // Reads one reply to a download (or an upload).
    sdo::Frame receiveResponse(bool download, uint16_t index, uint8_t subIndex);
    // Sends a download and reads its reply, which must not be an SDO abort.
    void downloadAccepted(uint16_t index, uint8_t subIndex, uint32_t value);
    void writeFrame(const sdo::Frame &frame);
    void logFrame(const uint8_t *frame, int length);

    // Transactions on the boot-loader objects.
    bool isBootMode();
    bool enterBootMode();
    void programStart();
    // `bytesSent`: image bytes sent once this block is through (for the log).
    void writeBlock(uint32_t address, const uint8_t *blockBytes, int bytesSent);
    void readBlock(uint32_t address, uint8_t *blockBytes);
    void finaliseUpdate();
    bool enterUserMode();

    std::unique_ptr<Ui::KorvaneRemoteIOFirmwareUpdater> ui;

    // State of one update.
    int nodeId = 1;
    std::string firmwarePath;
    std::array<uint8_t, kImageCapacity> image{};
    std::array<uint8_t, kImageCapacity> readBack{};
    int32_t imageSize = 0;
    int progressCounter = 0;
    int comNumber = 0;
    std::unique_ptr<SerialPort> port;
};
