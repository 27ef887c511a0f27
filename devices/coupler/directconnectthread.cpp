#include "directconnectthread.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QDebug>
#include <cstdio>
#include <cstdlib>

#include "couplerprotocol.h"

DirectConnectThread::DirectConnectThread(const std::string &ipText, uint16_t listenPort, QObject *parent,
                                         coupler::DatagramLink *link)
    : QThread(parent), ipText(ipText), listenPort(listenPort), link(link ? *link : ownLink)
{
}

void DirectConnectThread::run()
{
    const coupler::Bytes query = coupler::headerRequest(coupler::ConfirmBootMode, ntohs(listenPort));

    const int s = link.openSocket();
    if (s < 0) {
        // The GUI thread is still running: exit() would run the static
        // destructors and exit handlers under it. End the process at once.
        std::fputs("socket() error\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(coupler::kBootPort);
    // A text that is not a dotted quad (an empty octet field) names no
    // coupler: nothing is sent rather than a datagram to a fallback address.
    if (::inet_pton(AF_INET, ipText.c_str(), &to.sin_addr) == 1) {
        link.sendTo(s, query.data(), query.size(), to);
    } else {
        qDebug().noquote() << "not a dotted IPv4 address:" << QString::fromStdString(ipText);
    }
    link.closeSocket(s);
}
