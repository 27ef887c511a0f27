// The Coupler tab of Flashmere(ETN): burns a firmware image into an Ethernet
// coupler over its UDP boot protocol, reads it back and compares.
#pragma once

#include <netinet/in.h>

#include <QDeadlineTimer>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <exception>
#include <string>

#include "couplerprotocol.h"
#include "datagramlink.h"

class ProgressReporter;
class QEventLoop;
class QUdpSocket;

namespace Ui {
class CouplerFirmwareWidget;
}

class CouplerFirmwareWidget : public QWidget {
    Q_OBJECT
public:
    // A reply that is missing or fails its check. The text is the name of the
    // check or a dump of the refused reply; a dump may hold any byte, so
    // text() gives it whole where what() stops at the first zero byte.
    class FormatErrorException : public std::exception {
    public:
        explicit FormatErrorException(std::string text) : m_text(std::move(text)) {}
        const char *what() const noexcept override { return m_text.c_str(); }
        const std::string &text() const noexcept { return m_text; }

    private:
        std::string m_text;
    };

    // A request the socket layer did not take whole.
    class SendFailedException : public std::exception {
    public:
        SendFailedException(const char *name, int32_t bytesSent, int32_t error);
        const char *what() const noexcept override { return m_text.c_str(); }
        const std::string &name() const noexcept { return m_name; }
        int32_t bytesSent() const noexcept { return m_bytesSent; }
        int32_t error() const noexcept { return m_error; }

    private:
        std::string m_name;
        int32_t m_bytesSent;
        int32_t m_error;
        std::string m_text;
    };

    static constexpr int32_t kImageCapacity = 1048576;

    explicit CouplerFirmwareWidget(QWidget *parent = nullptr);
    ~CouplerFirmwareWidget() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

    void loadFirmwareCatalogue();
    void loadSettings();
    void saveSettings();
    bool loadHexImage();
    bool isFlashEqual() const;

    // The boot protocol, one command each; every one sends on `socket` to
    // `coupler`, and every receive moves `coupler` to the reply's sender.
    int receiveReply(int socket, sockaddr_in &coupler, uint8_t *buffer);
    void sendEnterBootMode(int socket, sockaddr_in &coupler);
    bool confirmBootMode(int socket, sockaddr_in &coupler);
    bool checkConfirmReply(const uint8_t *reply, int length);
    void writeDataPages(int socket, sockaddr_in &coupler);
    void writeChecksum(int socket, sockaddr_in &coupler);
    void readDataPages(int socket, sockaddr_in &coupler);
    // Sends RUN USER MODE and confirms; true when the coupler has left its
    // boot loader.
    bool runUserMode(int socket, sockaddr_in &coupler);

    // The update procedure, run when the coupler's first reply has come.
    void burnCouplerFirmware(int socket, sockaddr_in coupler, bool inBootMode);

    // Replaces the datagram link of the exchange (null: the POSIX one). The
    // link is not owned.
    void setDatagramLink(coupler::DatagramLink *link);

private slots:
    void on_button_update_clicked();
    void readPendingDatagrams();

private:
    bool openListenSocket();
    void waitForFirstReply();
    void send(int socket, const sockaddr_in &coupler, const coupler::Bytes &request);
    void transferPages(int socket, sockaddr_in &coupler, uint8_t command);
    bool cancelled() const;
    void showFormatError(const FormatErrorException &e);

    Ui::CouplerFirmwareWidget *ui;
    coupler::DatagramLink *link;

    std::string firmwarePath;
    int32_t progressCount = 0;
    int32_t imageSize = 0;
    uint8_t image[kImageCapacity];
    uint8_t readBack[kImageCapacity];
    uint16_t listenPort = 0;  // network byte order
    // The progress display of the running update; null outside one.
    ProgressReporter *progress = nullptr;
    QPointer<QUdpSocket> listenSocket;
    bool datagramArrived = false;
    bool waitingForFirstReply = false;
    // The wait for the first reply: its end, and its loop while it runs.
    QDeadlineTimer firstReplyDeadline;
    QEventLoop *firstReplyLoop = nullptr;
    // The typed coupler address (network order); replies from any other
    // address are not the coupler's.
    uint32_t couplerAddress = 0;
};
