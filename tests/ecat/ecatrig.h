// Test kit of Flashmere(ECAT): a made-up adapter list, and the window wired
// over a veth pair to the simulated coupler, with private settings and
// firmware folder.
#pragma once

#include <QComboBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "adapters.h"
#include "ecatsim.h"
#include "flashmereecat.h"
#include "harness.h"
#include "vethpair.h"

// A device list that says what the test wants; it fails from call number
// `failFromCall` on (0: never).
class FakeDeviceList : public adapters::DeviceList {
public:
    FakeDeviceList() { adapters::setDeviceListForTesting(this); }
    ~FakeDeviceList() override { adapters::setDeviceListForTesting(nullptr); }

    bool list(std::vector<adapters::Device> &out, std::string &error) override
    {
        ++calls;
        if (failFromCall > 0 && calls >= failFromCall) {
            error = "made-up failure";
            return false;
        }
        out = devices;
        return true;
    }
    void add(const std::string &name, const char *description)
    {
        devices.push_back({name, description ? description : "", description != nullptr});
    }

    std::vector<adapters::Device> devices;
    int failFromCall = 0;
    int calls = 0;
};

// What the coupler should store for a file: filled up with 0xFF to a
// multiple of 256.
inline QByteArray paddedImage(const QByteArray &file)
{
    QByteArray image = file;
    const int padded = (file.size() + 255) / 256 * 256;
    image.append(QByteArray(padded - file.size(), char(0xFF)));
    return image;
}

struct EcatRig {
    using Sim = ecat_sim::EcatSlaveSimulator;

    explicit EcatRig(Sim::Options options = {}, const char *description = "Network adapter 'EtherCAT segment' on local host")
        : veth("fea")
    {
        if (!veth.ok()) {
            error = QString::fromStdString(veth.error());
            return;
        }
        options.interfaceName = veth.slave();
        sim = std::make_unique<Sim>(options);
        std::string why;
        if (!sim->start(&why)) {
            error = QString::fromStdString(why);
            return;
        }
        list.add(veth.master(), description);
        started = true;
    }
    ~EcatRig() { window.reset(); }

    static Sim::Options inBoot()
    {
        Sim::Options options;
        options.startInBoot = true;
        return options;
    }
    static Sim::Options withFault(const char *faultText, bool boot = true)
    {
        Sim::Options options;
        options.startInBoot = boot;
        ecat_sim::Fault fault;
        std::string error;
        if (!ecat_sim::parseFault(faultText, &fault, &error))
            qFatal("bad fault %s: %s", faultText, error.c_str());
        options.faults.push_back(fault);
        return options;
    }

    // Adds "ECAT Firmware/<name>.bin"; returns its absolute path.
    QString addFirmware(const QString &name, const QByteArray &data)
    {
        return root.addFile(QStringLiteral("ECAT Firmware"), name + QStringLiteral(".bin"), data);
    }

    void open()
    {
        window = std::make_unique<FlashmereECAT>();
        window->show();
    }

    template <typename T>
    T *child(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }
    QPushButton *updateButton() const { return child<QPushButton>("button_update"); }

    // Presses "Update"; returns once the window stopped waiting (the result
    // box, if any, has been caught and closed).
    void update() { updateButton()->click(); }

    QByteArray stored() const
    {
        const std::vector<uint8_t> file = sim->storedFile();
        return QByteArray(reinterpret_cast<const char *>(file.data()), int(file.size()));
    }
    // Mailboxes of one type (3 CoE, 4 FoE) the coupler took.
    int mailboxCount(uint8_t type) const
    {
        int n = 0;
        for (const ecat_sim::MailboxRecord &m : sim->mailboxes())
            n += m.type == type && !m.duplicate;
        return n;
    }

    QString masterName() const { return QString::fromStdString(veth.master()); }

    TempSettings settings;
    TempFirmwareRoot root;
    MessageBoxCatcher catcher;
    VethPair veth;
    FakeDeviceList list;
    std::unique_ptr<Sim> sim;
    bool started = false;
    QString error;
    std::unique_ptr<FlashmereECAT> window;
};

inline const QString kUpdateFailed = QStringLiteral("critical|Flashmere(ECAT)|Update Firmware failed.");
inline const QString kUpdateSucceeded = QStringLiteral("information|Flashmere(ECAT)|Update firmware successfully.");
