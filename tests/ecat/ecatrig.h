// Test kit of Flashmere(ECAT): standard output captured while a fixture
// lives, a made-up adapter list, and the window wired over a veth pair to the
// simulated coupler, with private settings and firmware folder.
#pragma once

#include <QComboBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "adapters.h"
#include "ecatsim.h"
#include "flashmereecat.h"
#include "harness.h"
#include "vethpair.h"

// Everything the process writes to its standard output (file descriptor 1)
// while this lives goes to a temporary file instead; text() stops the capture.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = dup(1);
        dup2(fileno(m_file), 1);
    }
    ~StdoutCapture()
    {
        stop();
        std::fclose(m_file);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    QString text()
    {
        stop();
        return m_text;
    }
    // The lines, without those of the test log itself (QtTest writes its
    // warnings to standard output as well).
    QStringList lines()
    {
        QStringList result;
        for (const QString &line : text().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            static const QRegularExpression testLog(QStringLiteral("^(QWARN|QDEBUG|QINFO|QSYSTEM|QFATAL) *:"));
            if (!testLog.match(line).hasMatch())
                result << line;
        }
        return result;
    }

private:
    void stop()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        m_saved = -1;
        std::rewind(m_file);
        QByteArray bytes;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            bytes.append(buffer, int(n));
        m_text = QString::fromUtf8(bytes);
    }

    std::FILE *m_file = nullptr;
    int m_saved = -1;
    QString m_text;
};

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
