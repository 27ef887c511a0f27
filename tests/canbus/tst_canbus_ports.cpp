// COM numbering on Linux, the serial-port list of the window and the POSIX
// serial port itself (exclusive open, raw mode, read time-out, purge).
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <QtTest>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "comports.h"
#include "canbus/engine.h"
#include "canbus/portmap.h"
#include "enumserialcom.h"
#include "harness.h"
#include "korvaneremoteiofirmwareupdater.h"
#include "canbus/link_posix.h"

namespace {

// A pseudo-terminal standing in for a serial device; the master side plays
// the device.
struct Pty {
    int master = -1;
    int slave = -1;
    QString path;
    Pty()
    {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = QString::fromLocal8Bit(name);
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
};

// "number=devicePath" of each port.
QStringList describe(const QList<comports::Port> &ports)
{
    QStringList list;
    for (const comports::Port &port : ports)
        list << QStringLiteral("%1=%2").arg(port.number).arg(port.devicePath);
    return list;
}

QStringList entryTexts(const QComboBox *box)
{
    QStringList list;
    for (int i = 0; i < box->count(); ++i)
        list << box->itemText(i);
    return list;
}

using Mapping = QMap<int, QString>;

}  // namespace

Q_DECLARE_METATYPE(QList<comports::Device>)

class TestCanbusPorts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void portNames_data();
    void portNames();
    void deviceNames();
    void numbering_data();
    void numbering();
    void scanFindsSerialDevicesAndStableNames();
    void numbersSurviveRestartAndReplug();
    void mappingFileSharedWithTheSettingsStore_data();
    void mappingFileSharedWithTheSettingsStore();
    void numberingAtOnceKeepsEveryEntry();
    void staleNumberIsRefused();
    void stableNameKeepsItsNumberAcrossReplug();
    void enumerationFailure();
    void windowListsMappedPortsInOrder();
    void listRefreshesOnMousePress();
    void exclusiveOpen();
    void rawModeKeepsSpeed();
    void readTimeoutAndPurge();
};

void TestCanbusPorts::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(CANBus)"));
}

void TestCanbusPorts::portNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::newRow("COM1") << "COM1" << 1;
    QTest::newRow("COM10") << "COM10" << 10;
    QTest::newRow("lower case") << "com3" << 3;
    QTest::newRow("mixed case") << "Com12" << 12;
    QTest::newRow("no digits") << "COM" << 0;
    QTest::newRow("letter before digits") << "COMX1" << 0;
    QTest::newRow("letter after digits") << "COM1A" << 0;
    QTest::newRow("space") << "COM 1" << 0;
    QTest::newRow("zero") << "COM0" << 0;
    QTest::newRow("too large") << "COM99999999999" << 0;
    QTest::newRow("other prefix") << "LPT1" << 0;
}

void TestCanbusPorts::portNames()
{
    QFETCH(QString, name);
    QFETCH(int, number);
    QCOMPARE(comports::parsePortName(name), number);
}

void TestCanbusPorts::deviceNames()
{
    for (const char *yes : {"ttyS0", "ttyS31", "ttyUSB0", "ttyUSB12", "ttyACM3"})
        QVERIFY2(comports::isSerialDeviceName(QLatin1String(yes)), yes);
    for (const char *no : {"ttyS", "ttyUSB", "tty1", "ttyAMA0", "ttyUSBx", "ttyS1a", "pts", "console"})
        QVERIFY2(!comports::isSerialDeviceName(QLatin1String(no)), no);
}

void TestCanbusPorts::numbering_data()
{
    QTest::addColumn<QList<comports::Device>>("present");
    QTest::addColumn<Mapping>("mapping");
    QTest::addColumn<QStringList>("usable");  // hand-written paths that exist
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<Mapping>("mappingAfter");

    const QString ftdi = "/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0";
    const QString cdc = "/dev/serial/by-id/usb-Korvane_COP_0042-if00";
    const comports::Device s0{"/dev/ttyS0", "/dev/ttyS0", 1};
    const comports::Device s1{"/dev/ttyS1", "/dev/ttyS1", 2};

    QTest::newRow("on-board ports get their usual numbers")
        << QList<comports::Device>{s0, s1} << Mapping{} << QStringList{}
        << QStringList{"1=/dev/ttyS0", "2=/dev/ttyS1"} << Mapping{{1, "/dev/ttyS0"}, {2, "/dev/ttyS1"}};
    QTest::newRow("adapter takes the lowest number the on-board ports leave")
        << QList<comports::Device>{s0, {"/dev/ttyUSB0", ftdi, 0}, s1} << Mapping{} << QStringList{}
        << QStringList{"1=/dev/ttyS0", "2=/dev/ttyS1", "3=/dev/ttyUSB0"}
        << Mapping{{1, "/dev/ttyS0"}, {2, "/dev/ttyS1"}, {3, ftdi}};
    QTest::newRow("re-plugged adapter keeps its number under a new name")
        << QList<comports::Device>{{"/dev/ttyUSB1", ftdi, 0}} << Mapping{{5, ftdi}} << QStringList{}
        << QStringList{"5=/dev/ttyUSB1"} << Mapping{{5, ftdi}};
    QTest::newRow("absent device keeps its number reserved")
        << QList<comports::Device>{{"/dev/ttyACM0", cdc, 0}} << Mapping{{1, ftdi}} << QStringList{}
        << QStringList{"2=/dev/ttyACM0"} << Mapping{{1, ftdi}, {2, cdc}};
    QTest::newRow("on-board port whose number an adapter holds")
        << QList<comports::Device>{s0} << Mapping{{1, ftdi}} << QStringList{}
        << QStringList{"2=/dev/ttyS0"} << Mapping{{1, ftdi}, {2, "/dev/ttyS0"}};
    QTest::newRow("hand-written entry by device path")
        << QList<comports::Device>{{"/dev/ttyUSB0", ftdi, 0}} << Mapping{{9, "/dev/ttyUSB0"}} << QStringList{}
        << QStringList{"9=/dev/ttyUSB0"} << Mapping{{9, "/dev/ttyUSB0"}};
    QTest::newRow("hand-written terminal listed only while it exists")
        << QList<comports::Device>{} << Mapping{{7, "/dev/pts/3"}, {8, "/dev/pts/9"}} << QStringList{"/dev/pts/3"}
        << QStringList{"7=/dev/pts/3"} << Mapping{{7, "/dev/pts/3"}, {8, "/dev/pts/9"}};
    QTest::newRow("device named twice is listed once")
        << QList<comports::Device>{{"/dev/ttyUSB0", ftdi, 0}} << Mapping{{4, ftdi}, {6, ftdi}} << QStringList{ftdi}
        << QStringList{"4=/dev/ttyUSB0"} << Mapping{{4, ftdi}, {6, ftdi}};
}

void TestCanbusPorts::numbering()
{
    QFETCH(QList<comports::Device>, present);
    QFETCH(Mapping, mapping);
    QFETCH(QStringList, usable);
    QFETCH(QStringList, expected);
    QFETCH(Mapping, mappingAfter);

    const auto ports = comports::assignNumbers(present, mapping, [&](const QString &path) { return usable.contains(path); });
    QCOMPARE(describe(ports), expected);
    QCOMPARE(mapping, mappingAfter);
}

void TestCanbusPorts::scanFindsSerialDevicesAndStableNames()
{
    // A device folder in miniature: links to pseudo-terminals stand in for
    // the character devices.
    Pty usb, onBoard, other;
    QVERIFY(!usb.path.isEmpty());
    QTemporaryDir dev;
    QVERIFY(QDir(dev.path()).mkpath("serial/by-id"));
    QVERIFY(QFile::link(usb.path, dev.filePath("ttyUSB0")));
    QVERIFY(QFile::link(onBoard.path, dev.filePath("ttyS3")));  // no UART behind it
    QVERIFY(QFile::link(other.path, dev.filePath("tty5")));     // not a serial device name
    QFile plain(dev.filePath("ttyACM0"));                        // not a device at all
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QVERIFY(QFile::link("../../ttyUSB0", dev.filePath("serial/by-id/usb-Korvane_COP_0042-if00")));

    const QList<comports::Device> devices = comports::scanDevices(dev.path());
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices[0].devicePath, dev.filePath("ttyUSB0"));
    QCOMPARE(devices[0].identity, dev.filePath("serial/by-id/usb-Korvane_COP_0042-if00"));
    QCOMPARE(devices[0].preferredNumber, 0);
}

void TestCanbusPorts::numbersSurviveRestartAndReplug()
{
    TempSettings settings;
    Pty first, second;
    QTemporaryDir dev;
    QVERIFY(QDir(dev.path()).mkpath("serial/by-id"));
    QVERIFY(QFile::link(first.path, dev.filePath("ttyUSB0")));
    QVERIFY(QFile::link("../../ttyUSB0", dev.filePath("serial/by-id/usb-A-if00")));
    comports::setDeviceDirectoryForTesting(dev.path());
    auto restore = qScopeGuard([] { comports::setDeviceDirectoryForTesting(QString()); });

    QCOMPARE(describe(comports::presentPorts()), QStringList{"1=" + dev.filePath("ttyUSB0")});
    QVERIFY(QFile::exists(comports::mappingFilePath()));
    QVERIFY(comports::mappingFilePath().startsWith(settings.path()));

    // Another adapter arrives first after a restart, under the old name; the
    // known one comes back as ttyUSB1.
    QFile::remove(dev.filePath("ttyUSB0"));
    QFile::remove(dev.filePath("serial/by-id/usb-A-if00"));
    QVERIFY(QFile::link(second.path, dev.filePath("ttyUSB0")));
    QVERIFY(QFile::link(first.path, dev.filePath("ttyUSB1")));
    QVERIFY(QFile::link("../../ttyUSB1", dev.filePath("serial/by-id/usb-A-if00")));
    QVERIFY(QFile::link("../../ttyUSB0", dev.filePath("serial/by-id/usb-B-if00")));
    QCOMPARE(describe(comports::presentPorts()),
             (QStringList{"1=" + dev.filePath("ttyUSB1"), "2=" + dev.filePath("ttyUSB0")}));
    QCOMPARE(comports::devicePathForPort(1), dev.filePath("serial/by-id/usb-A-if00"));

    // What the window shows: the number in the text, the device in the tooltip.
    const auto ports = KorvaneCOMLib::EnumSerialCOM::enumerate();
    QCOMPARE(ports.size(), 2);
    QCOMPARE(ports[0].port, 1);
    QVERIFY(QString::fromStdWString(ports[0].name).contains("usb-A-if00"));
    QVERIFY(QString::fromStdWString(ports[0].name).contains(dev.filePath("ttyUSB1")));
}

void TestCanbusPorts::mappingFileSharedWithTheSettingsStore_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("number");
    QTest::newRow("device path") << "COM7" << "/dev/pts/3" << 7;
    QTest::newRow("stable link") << "COM12" << "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0" << 12;
    QTest::newRow("lower-case key") << "com4" << "/dev/ttyUSB0" << 4;
    QTest::newRow("spaces") << "COM2" << "/tmp/my ports/tty 2" << 2;
    QTest::newRow("comma and semicolon, quoted by the store") << "COM3" << "/tmp/a,b;c=d/tty" << 3;
    QTest::newRow("backslash and quote") << "COM5" << "/tmp/a\\b\"c" << 5;
    QTest::newRow("leading @") << "COM6" << "@tty" << 6;
}

void TestCanbusPorts::mappingFileSharedWithTheSettingsStore()
{
    // The file the window's store wrote before (and may write again) is the
    // one the port opened by number reads, and the other way round.
    QFETCH(QString, key);
    QFETCH(QString, path);
    QFETCH(int, number);
    TempSettings settings;
    const std::string file = comports::mappingFilePath().toStdString();
    {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, "Korvane", "com-ports");
        store.setValue("Other/COM1", "elsewhere");
        store.setValue("Ports/" + key, path);
    }
    QCOMPARE(QString::fromStdString(portmap::devicePathForPort(number, file)), path);
    QCOMPARE(portmap::read(file).size(), size_t(1));

    QVERIFY(portmap::removeEntry(file, number));
    QVERIFY(portmap::devicePathForPort(number, file).empty());
    QVERIFY(portmap::setEntry(file, number, path.toStdString()));
    // Read from a copy: the store keeps what it read of the original in a
    // cache that a rewrite of the same size in the same moment does not renew.
    const QString copy = settings.path() + "/copy.conf";
    QVERIFY(QFile::copy(QString::fromStdString(file), copy));
    QSettings store(copy, QSettings::IniFormat);
    QCOMPARE(store.value(QStringLiteral("Ports/COM%1").arg(number)).toString(), path);
    QCOMPARE(store.value("Other/COM1").toString(), QString("elsewhere"));
    QCOMPARE(store.childGroups(), (QStringList{"Other", "Ports"}));
}

// Eight programs numbering ports at the same moment: each change is a
// read-modify-write of the one file, so without the shared lock the last
// rename wins and the others' entries are lost (or two devices share a
// number). Half of them number newly seen devices, half give numbers by hand.
void TestCanbusPorts::numberingAtOnceKeepsEveryEntry()
{
    QTemporaryDir dir;
    const std::string file = dir.filePath("Korvane/com-ports.conf").toStdString();
    constexpr int kPrograms = 8;
    constexpr int kEach = 10;
    auto deviceName = [](int program, int k) { return "/nonexistent/tty-" + std::to_string(program) + "-" + std::to_string(k); };
    int gate[2];
    QCOMPARE(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int program = 0; program < kPrograms; ++program) {
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            bool ok = true;
            for (int k = 0; k < kEach; ++k) {
                if (program % 2 == 0) {
                    bool stored = false;
                    const auto ports = portmap::numberPorts(file, {{deviceName(program, k), deviceName(program, k), 0}}, &stored);
                    ok = ok && stored && ports.size() == 1;
                } else {
                    ok = ok && portmap::setEntry(file, 1000 + program * kEach + k, deviceName(program, k));
                }
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // all start at once
    for (pid_t pid : children) {
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const portmap::Mapping mapping = portmap::read(file);
    QCOMPARE(int(mapping.size()), kPrograms * kEach);
    std::set<std::string> devices;
    for (const auto &[number, device] : mapping)
        devices.insert(device);
    for (int program = 0; program < kPrograms; ++program)
        for (int k = 0; k < kEach; ++k) {
            QVERIFY2(devices.count(deviceName(program, k)), deviceName(program, k).c_str());
            if (program % 2)
                QCOMPARE(mapping.at(1000 + program * kEach + k), deviceName(program, k));
        }
    // The mapping file is whole and readable by the settings store.
    QSettings store(QString::fromStdString(file), QSettings::IniFormat);
    QCOMPARE(store.childKeys().size(), 0);
    store.beginGroup("Ports");
    QCOMPARE(store.childKeys().size(), kPrograms * kEach);
}

// A number whose device has gone, or whose name now leads to another device,
// is refused with the number and the name it had, never opened.
void TestCanbusPorts::staleNumberIsRefused()
{
    QTemporaryDir dir;
    const std::string file = dir.filePath("com-ports.conf").toStdString();
    const std::string links = dir.filePath("serial").toStdString();

    QCOMPARE(QString::fromStdString(portmap::resolve(13, file, links).error),
             QStringLiteral("COM 13 is not given to any serial device (%1)").arg(QString::fromStdString(file)));

    // A pseudo-terminal that closed: its name is not there.
    std::string closedPath;
    {
        Pty gone;
        closedPath = gone.path.toStdString();
        QVERIFY(portmap::setEntry(file, 13, closedPath, links));
        QCOMPARE(portmap::resolve(13, file, links).path, closedPath);
    }
    {
        const auto [path, error] = portmap::resolve(13, file, links);
        QCOMPARE(path, std::string());
        QCOMPARE(QString::fromStdString(error),
                 QStringLiteral("COM 13 was given to %1, which is not there any more (unplugged, or the program that "
                                "made it has ended)").arg(QString::fromStdString(closedPath)));
    }
    // The window's port says so too, behind its box's unfold.
    canbus::PosixSerialPort port(file);
    QVERIFY(!port.open(13));
    QCOMPARE(port.errorText(), portmap::resolve(13, file, links).error + ".");
    canbus::Target target;
    target.comNumber = 13;
    canbus::CouplerEngine engine(target, canbus::posixPorts(file));
    flashmere::Outcome failure;
    QVERIFY(!engine.open(&failure));
    QCOMPARE(QString::fromStdString(failure.title), QString("Open Serial COM13 failed"));
    QCOMPARE(failure.details, portmap::resolve(13, file, links).error + ".");

    // The name handed on to the next terminal made: the kernel gives the
    // lowest free number, so one of a few new terminals takes it. (A little
    // later, as in life: the kernel times a node by its clock tick.)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::unique_ptr<Pty>> terminals;
    const Pty *heir = nullptr;
    for (int i = 0; i < 32 && !heir; ++i) {
        terminals.push_back(std::make_unique<Pty>());
        if (terminals.back()->path.toStdString() == closedPath)
            heir = terminals.back().get();
    }
    QVERIFY2(heir, "no new terminal took the closed one's name");
    {
        const auto [path, error] = portmap::resolve(13, file, links);
        QCOMPARE(path, std::string());
        QCOMPARE(QString::fromStdString(error),
                 QStringLiteral("COM 13 was given to %1, which is now another terminal than the one the number was "
                                "given to").arg(QString::fromStdString(closedPath)));
    }
    QVERIFY(!port.open(13));
    // Given to it anew, the number works again; a later change of the file
    // drops nothing that is there.
    QVERIFY(portmap::setEntry(file, 13, closedPath, links));
    QCOMPARE(portmap::resolve(13, file, links).path, closedPath);
    QVERIFY(port.open(13));
    port.close();

    // A plain adapter name now leads to an adapter numbered under its stable
    // name: COM 4 was given to whatever was ttyUSB0 then.
    Pty adapter;
    QVERIFY(QDir().mkpath(QString::fromStdString(links) + "/by-id"));
    const QString tty = dir.filePath("ttyUSB0");
    QVERIFY(QFile::link(adapter.path, tty));
    const QString byId = QString::fromStdString(links) + "/by-id/usb-Korvane_COP_0042-if00";
    QVERIFY(QFile::link(tty, byId));
    {
        QSettings store(QString::fromStdString(file), QSettings::IniFormat);
        store.setValue("Ports/COM4", tty);
        store.setValue("Ports/COM6", byId);
    }
    {
        const auto [path, error] = portmap::resolve(4, file, links);
        QCOMPARE(path, std::string());
        QCOMPARE(QString::fromStdString(error),
                 QStringLiteral("COM 4 was given to %1, which is now the device of COM 6 (%2)").arg(tty, byId));
    }
    QCOMPARE(QString::fromStdString(portmap::resolve(6, file, links).path), byId);
}

// The same adapter keeps its number when it comes back under another tty
// name, though given by its plain name; the adapter now under the old name
// does not get it.
void TestCanbusPorts::stableNameKeepsItsNumberAcrossReplug()
{
    Pty a, b;
    QTemporaryDir dev;
    const std::string file = dev.filePath("com-ports.conf").toStdString();
    const std::string links = dev.filePath("serial").toStdString();
    QVERIFY(QDir(dev.path()).mkpath("serial/by-id"));
    QVERIFY(QFile::link(a.path, dev.filePath("ttyUSB0")));
    QVERIFY(QFile::link("../../ttyUSB0", dev.filePath("serial/by-id/usb-A-if00")));
    QVERIFY(portmap::setEntry(file, 5, dev.filePath("ttyUSB0").toStdString(), links));
    QCOMPARE(QString::fromStdString(portmap::devicePathForPort(5, file)), dev.filePath("serial/by-id/usb-A-if00"));

    // Re-plugged: B arrives first and takes ttyUSB0, A comes back as ttyUSB1.
    for (const char *name : {"ttyUSB0", "serial/by-id/usb-A-if00"})
        QVERIFY(QFile::remove(dev.filePath(name)));
    QVERIFY(QFile::link(b.path, dev.filePath("ttyUSB0")));
    QVERIFY(QFile::link(a.path, dev.filePath("ttyUSB1")));
    QVERIFY(QFile::link("../../ttyUSB1", dev.filePath("serial/by-id/usb-A-if00")));
    QVERIFY(QFile::link("../../ttyUSB0", dev.filePath("serial/by-id/usb-B-if00")));
    const portmap::Resolution resolved = portmap::resolve(5, file, links);
    QVERIFY2(!resolved.path.empty(), resolved.error.c_str());
    QCOMPARE(QFileInfo(QString::fromStdString(resolved.path)).canonicalFilePath(), QFileInfo(a.path).canonicalFilePath());
    // Named by its stable name already, it is stored as given.
    QVERIFY(portmap::setEntry(file, 7, dev.filePath("serial/by-id/usb-B-if00").toStdString(), links));
    QCOMPARE(QString::fromStdString(portmap::devicePathForPort(7, file)), dev.filePath("serial/by-id/usb-B-if00"));
}

void TestCanbusPorts::enumerationFailure()
{
    TempSettings settings;
    Pty pty;
    comports::registerPort(3, pty.path);
    comports::setDeviceDirectoryForTesting("/nonexistent-device-folder");
    auto restore = qScopeGuard([] { comports::setDeviceDirectoryForTesting(QString()); });

    OutputCapture out(OutputCapture::Stream::StandardOutput);
    const auto ports = KorvaneCOMLib::EnumSerialCOM::enumerate();
    const QString written = out.text();

    QVERIFY(ports.isEmpty());
    QCOMPARE(written, QString("CEnumerateSerial::UsingSetupAPI1 failed, Error:2\n"));
}

void TestCanbusPorts::windowListsMappedPortsInOrder()
{
    TempSettings settings;
    TempFirmwareRoot root;
    QTemporaryDir dev;
    comports::setDeviceDirectoryForTesting(dev.path());
    auto restore = qScopeGuard([] { comports::setDeviceDirectoryForTesting(QString()); });
    Pty a, b, c;
    {
        QSettings mapping(QSettings::NativeFormat, QSettings::UserScope, "Korvane", "com-ports");
        mapping.setValue("Ports/COM10", a.path);
        mapping.setValue("Ports/com3", b.path);
        mapping.setValue("Ports/COM1", c.path);
        for (const char *bad : {"Ports/COM", "Ports/COMX1", "Ports/COM1A"})
            mapping.setValue(bad, a.path);
        mapping.setValue("Ports/COM4", dev.filePath("gone"));
    }

    KorvaneRemoteIOFirmwareUpdater window;
    auto *box = window.findChild<QComboBox *>("comboBox");
    QVERIFY(box);
    QCOMPARE(entryTexts(box), (QStringList{"COM 1", "COM 3", "COM 10"}));
    QCOMPARE(box->currentIndex(), 0);
    const QVariant data = box->itemData(2, Qt::UserRole);
    QCOMPARE(data.typeName(), "KorvaneCOMLib::EnumSerialCOM::DATA");
    QCOMPARE(data.value<KorvaneCOMLib::EnumSerialCOM::DATA>().port, 10);
    QCOMPARE(box->itemData(1, Qt::ToolTipRole).toString(), b.path);
}

void TestCanbusPorts::listRefreshesOnMousePress()
{
    TempSettings settings;
    TempFirmwareRoot root;
    QTemporaryDir dev;
    comports::setDeviceDirectoryForTesting(dev.path());
    auto restore = qScopeGuard([] { comports::setDeviceDirectoryForTesting(QString()); });
    Pty a, b;
    comports::registerPort(2, a.path);
    comports::registerPort(5, b.path);
    QSettings().setValue("Settings/com_port", "5");

    KorvaneRemoteIOFirmwareUpdater window;
    window.show();
    auto *box = window.findChild<QComboBox *>("comboBox");
    QCOMPARE(box->currentText(), QString("COM 5"));

    auto click = [&] {
        QTest::mouseClick(box, Qt::LeftButton);
        box->hidePopup();
    };

    // A new port appears at the next press; the current one stays.
    Pty c;
    comports::registerPort(9, c.path);
    click();
    QCOMPARE(entryTexts(box), (QStringList{"COM 2", "COM 5", "COM 9"}));
    QCOMPARE(box->currentText(), QString("COM 5"));

    // Unplugged: the first port becomes current, and stays so when it returns.
    comports::unregisterPort(5);
    click();
    QCOMPARE(entryTexts(box), (QStringList{"COM 2", "COM 9"}));
    QCOMPARE(box->currentText(), QString("COM 2"));
    comports::registerPort(5, b.path);
    click();
    QCOMPARE(entryTexts(box), (QStringList{"COM 2", "COM 5", "COM 9"}));
    QCOMPARE(box->currentText(), QString("COM 2"));

    // An empty list leaves no current entry.
    for (int n : {2, 5, 9})
        comports::unregisterPort(n);
    click();
    QCOMPARE(box->count(), 0);
    QCOMPARE(box->currentIndex(), -1);
}

void TestCanbusPorts::exclusiveOpen()
{
    Pty pty;
    canbus::PosixSerialPort first, second;
    QVERIFY(first.openDevice(pty.path.toStdString()));
    QVERIFY(!second.openDevice(pty.path.toStdString()));
    first.close();
    QVERIFY(second.openDevice(pty.path.toStdString()));
    second.close();
    // Closing gave the terminal back completely: anyone may open it again.
    const int fd = ::open(QFile::encodeName(pty.path).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    ::close(fd);

    canbus::PosixSerialPort missing;
    QVERIFY(!missing.openDevice("/nonexistent/ttyUSB0"));
    QVERIFY(!missing.isOpen());
    QVERIFY(!missing.openDevice(QFile::encodeName(QFile::decodeName("/dev/null")).toStdString()));  // not a terminal
}

void TestCanbusPorts::rawModeKeepsSpeed()
{
    Pty pty;
    termios before{};
    QCOMPARE(::tcgetattr(pty.slave, &before), 0);
    // A terminal in its default line mode with a speed the driver chose.
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ICANON | ECHO | ISIG;
    cfsetispeed(&before, B57600);
    cfsetospeed(&before, B57600);
    QCOMPARE(::tcsetattr(pty.slave, TCSANOW, &before), 0);

    canbus::PosixSerialPort port;
    QVERIFY(port.openDevice(pty.path.toStdString()));
    termios after{};
    QCOMPARE(::tcgetattr(port.descriptor(), &after), 0);
    QCOMPARE(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
    QCOMPARE(after.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), tcflag_t(0));
    QCOMPARE(after.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(after.c_cflag & (CSIZE | PARENB | CRTSCTS), tcflag_t(CS8));
    QCOMPARE(cfgetospeed(&after), speed_t(B57600));
    QCOMPARE(cfgetispeed(&after), speed_t(B57600));

    // Binary bytes pass unchanged both ways, and nothing is echoed.
    const QByteArray binary = QByteArray::fromHex("0d0a0311137f0004ff1a0d");
    QCOMPARE(::write(pty.master, binary.constData(), size_t(binary.size())), ssize_t(binary.size()));
    QByteArray got(binary.size(), '\0');
    QCOMPARE(port.read(reinterpret_cast<uint8_t *>(got.data()), got.size()), binary.size());
    QCOMPARE(got.toHex(), binary.toHex());
    QVERIFY(port.write(reinterpret_cast<const uint8_t *>(binary.constData()), binary.size()));
    QByteArray back(64, '\0');
    QTest::qWait(50);
    QCOMPARE(::read(pty.master, back.data(), size_t(back.size())), ssize_t(binary.size()));
    QCOMPARE(back.left(binary.size()).toHex(), binary.toHex());
}

void TestCanbusPorts::readTimeoutAndPurge()
{
    Pty pty;
    canbus::PosixSerialPort port;
    QVERIFY(port.openDevice(pty.path.toStdString()));
    port.setReadTimeout(300);

    uint8_t buffer[11] = {};
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(port.read(buffer, 11), 0);
    QVERIFY(timer.elapsed() >= 280);

    // A partial frame is handed back once the time-out has passed.
    QCOMPARE(::write(pty.master, "\x01\x02\x03\x04\x05", 5), ssize_t(5));
    timer.restart();
    QCOMPARE(port.read(buffer, 11), 5);
    QVERIFY(timer.elapsed() >= 280);
    QCOMPARE(int(buffer[4]), 5);

    // Pieces that arrive within the time-out make one read: the second
    // piece is written while that read is already waiting.
    QCOMPARE(::write(pty.master, "\x0a\x0b\x0c", 3), ssize_t(3));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)!::write(pty.master, "\x0d\x0e", 2);
    });
    timer.restart();
    const int got = port.read(buffer, 5);
    const qint64 took = timer.elapsed();
    later.join();
    QCOMPARE(got, 5);
    QVERIFY2(took >= 90 && took < 280, qPrintable(QString::number(took)));
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buffer), 5).toHex(), QByteArray("0a0b0c0d0e"));

    // A whole reply in pieces with pauses between them is one frame for the
    // updater's exact-length receive.
    port.setReadTimeout(4000);
    std::thread pieces([&] {
        const QByteArray frame = QByteArray::fromHex("8105084301510074" "6F6F62");
        for (int at = 0; at < frame.size(); at += 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            (void)!::write(pty.master, frame.constData() + at, size_t(qMin(4, frame.size() - at)));
        }
    });
    uint8_t frame[11] = {};
    qint64 failedReadMs = -1;
    const bool complete = canbus::receiveExact(port, frame, 11, failedReadMs);
    pieces.join();
    QVERIFY(complete);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(frame), 11).toHex(), QByteArray("81050843015100746f6f62"));
    port.setReadTimeout(300);

    // Stale input is gone after a purge.
    QCOMPARE(::write(pty.master, "stale", 5), ssize_t(5));
    QTest::qWait(50);
    QVERIFY(port.purge());
    port.setReadTimeout(100);
    QCOMPARE(port.read(buffer, 11), 0);
}

QTEST_MAIN(TestCanbusPorts)
#include "tst_canbus_ports.moc"
