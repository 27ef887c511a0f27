#include "directconnectthread.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

#include "coupler/engine.h"
#include "updateprogress.h"

DirectConnectThread::DirectConnectThread(const std::string &ipText, uint16_t listenPort, QObject *parent,
                                         coupler::DatagramLink *link)
    : QThread(parent), ipText(ipText), listenPort(listenPort), link(link ? *link : ownLink)
{
}

void DirectConnectThread::run()
{
    int error = 0;
    if (!coupler::sendFirstQuery(link, ipText, ntohs(listenPort), &error, traceToDebug)) {
        // The GUI thread is still running: exit() would run the static
        // destructors and exit handlers under it. End the process at once.
        std::fputs("socket() error\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
}
