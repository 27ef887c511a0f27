// Sends the first CONFIRM BOOT MODE query to the coupler's boot port from a
// socket of its own, then ends. The reply comes back on the listen socket,
// where the update engine waits for it.
#pragma once

#include <QThread>
#include <cstdint>
#include <string>

#include "coupler/link.h"

class DirectConnectThread : public QThread {
    Q_OBJECT
public:
    // `listenPort` in network byte order, as it travels in the query. The
    // thread makes its socket through `link` (null: a POSIX link of its
    // own; the link is used on the thread and is not owned).
    DirectConnectThread(const std::string &ipText, uint16_t listenPort, QObject *parent = nullptr,
                        coupler::DatagramLink *link = nullptr);

protected:
    void run() override;

private:
    const std::string ipText;
    const uint16_t listenPort;
    coupler::PosixDatagramLink ownLink;
    coupler::DatagramLink &link;
};
