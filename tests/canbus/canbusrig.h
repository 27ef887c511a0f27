// A window of Flashmere(CANBus) wired to a simulated coupler listed as COM 7,
// with private settings, firmware folder and device folder.
#pragma once

#include <QComboBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "comports.h"
#include "canbussim.h"
#include "harness.h"
#include "hexcore.h"
#include "korvaneremoteiofirmwareupdater.h"
#include "canbus/wire.h"

struct Rig {
    static constexpr int kCom = 7;

    explicit Rig(canbus_sim::Mode mode, uint8_t nodeId = 1) : sim(nodeId, mode)
    {
        comports::setDeviceDirectoryForTesting(dev.path());
        std::string error;
        started = sim.start(&error);
        if (started)
            comports::registerPort(kCom, QString::fromStdString(sim.devicePath()));
        else
            qWarning("simulator: %s", error.c_str());
    }
    ~Rig()
    {
        window.reset();
        comports::setDeviceDirectoryForTesting(QString());
    }

    // Adds "COP Firmware/<name>.hex" holding `data`; returns the flash the
    // coupler should hold afterwards (the loader writes the vector checksum).
    QByteArray addFirmware(const QString &name, const QByteArray &data)
    {
        root.addFile(QStringLiteral("COP Firmware"), name + QStringLiteral(".hex"), makeHexText(data));
        QByteArray image(canbus_sim::kFlashSize, char(0xFF));
        image.replace(0, data.size(), data);
        hex::fillVectorChecksum(reinterpret_cast<uint8_t *>(image.data()));
        return image.left(data.size());
    }

    void open()
    {
        window = std::make_unique<KorvaneRemoteIOFirmwareUpdater>();
        window->show();
    }

    template <typename T>
    T *child(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }

    void update() { child<QPushButton>("button_update")->click(); }

    // The frames the coupler received, as "command index/sub value" lines.
    QStringList frameLines() const
    {
        QStringList lines;
        for (const canbus_sim::Frame &f : sim.frames())
            lines << line(f);
        return lines;
    }
    static QString line(const canbus_sim::Frame &f)
    {
        return QStringLiteral("%1 %2/%3 %4")
            .arg(f[3], 2, 16, QLatin1Char('0'))
            .arg(sdo::index(f.data()), 4, 16)
            .arg(f[6])
            .arg(sdo::value(f.data()), 8, 16, QLatin1Char('0'));
    }
    static QString download(uint16_t index, int sub, uint32_t value)
    {
        return line(sdo::downloadRequest(1, index, uint8_t(sub), value));
    }
    static QString upload(uint16_t index, int sub) { return line(sdo::uploadRequest(1, index, uint8_t(sub))); }

    // True when nobody holds the coupler's port any more.
    bool portIsFree() const;

    TempSettings settings;
    TempFirmwareRoot root;
    QTemporaryDir dev;
    canbus_sim::Simulator sim;
    bool started = false;
    MessageBoxCatcher catcher;
    std::unique_ptr<KorvaneRemoteIOFirmwareUpdater> window;
};

#include "canbus/link_posix.h"

inline bool Rig::portIsFree() const
{
    canbus::PosixSerialPort probe;
    return probe.openDevice(sim.devicePath());
}
