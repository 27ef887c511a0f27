// A tunnel without a network for driving the programming run directly: a
// small boot-loader model per module that answers like the real one, a log
// of everything the run did, and hooks to let it down at a chosen point.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QStringList>
#include <functional>
#include <memory>

#include "module/link.h"

class ScriptedTunnel : public module::TunnelLink {
public:
    struct Module {
        QByteArray partId = "5449";
        int syncAfterProbes = 1;  // 0: never
        QByteArray flash = QByteArray(1048576, '\xff');
        int probes = 0;
        // Changes a read reply before it goes out (e.g. cuts it).
        std::function<QByteArray(int offset, const QByteArray &reply)> readReply;
        uint16_t modelCode = 1062;
    };

    QMap<int, Module> modules;
    // "select 3", "release", "finish", "stub", "data", the text of a
    // command line (CR LF shown as "\n" stripped), "sleep 100", ...
    QStringList log;
    // Called with each log entry as it is made.
    std::function<void(const QString &entry)> onEntry;
    // The reply text sent for a select, release or finish request.
    QByteArray controlReply;

    bool connect() override { return true; }
    bool send(const module::Bytes &raw) override;
    bool receive(module::Bytes &response) override;
    bool readRegister(int address, uint16_t &value) override;

    void note(const QString &entry);
    // Log entries matching `prefix`.
    QStringList entries(const QString &prefix) const;

private:
    QByteArray answer(const QByteArray &text);

    int routed = 0;
    bool pending = false;
    QByteArray pendingReply;
    uint32_t awaitingData = 0;  // RAM address of a W command waiting for its data
    QByteArray ram = QByteArray(1024, '\xff');
};

// A link the engine may own that forwards to `link`, which the test keeps.
std::unique_ptr<module::TunnelLink> borrowTunnel(module::TunnelLink &link);
