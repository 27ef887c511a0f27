#include "comports.h"

#include "portmap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace comports {

namespace {

QString &deviceDirectoryOverride()
{
    static QString directory;
    return directory;
}

QString deviceDirectory()
{
    const QString &overridden = deviceDirectoryOverride();
    return overridden.isEmpty() ? QStringLiteral("/dev") : overridden;
}

std::string mappingFile()
{
    // Same per-user location as the programs' own settings (so a redirected
    // store in tests redirects this file too), shared by every program.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Korvane"),
                     QStringLiteral("com-ports"))
        .fileName()
        .toStdString();
}

QMap<int, QString> readMapping()
{
    QMap<int, QString> mapping;
    for (const auto &[number, path] : portmap::read(mappingFile()))
        mapping.insert(number, QString::fromStdString(path));
    return mapping;
}

bool isCharacterDevice(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

// An on-board ttyS node exists for every possible UART; only those the
// driver found hardware for are worth listing. The kernel tells the UART type
// in sysfs without the port being opened (an open raises the modem lines of a
// port that may have a device attached); the ioctl is the fallback.
bool hasUart(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.startsWith(QLatin1String("/dev/ttyS"))) {
        QFile type(QStringLiteral("/sys/class/tty/%1/type").arg(canonical.mid(5)));
        if (type.open(QIODevice::ReadOnly)) {
            bool ok = false;
            const int value = type.readAll().trimmed().toInt(&ok);
            if (ok)
                return value != PORT_UNKNOWN;
        }
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    serial_struct info{};
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return known;
}

// The /dev/serial/by-id (or by-path) link that resolves to `canonical`.
QString stableLink(const QString &linkDirectory, const QString &canonical)
{
    QDir dir(linkDirectory);
    if (!dir.exists())
        return QString();
    const QStringList links = dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &link : links) {
        const QString linkPath = dir.absoluteFilePath(link);
        if (QFileInfo(linkPath).canonicalFilePath() == canonical)
            return linkPath;
    }
    return QString();
}

int digitsAfter(const QString &name, const QString &prefix)
{
    if (!name.startsWith(prefix) || name.size() == prefix.size())
        return -1;
    bool ok = false;
    const int value = name.midRef(prefix.size()).toInt(&ok);
    for (QChar c : name.midRef(prefix.size()))
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    return ok ? value : -1;
}

}  // namespace

int parsePortName(const QString &name) { return portmap::parsePortName(name.toStdString()); }

bool isSerialDeviceName(const QString &name)
{
    for (const char *prefix : {"ttyS", "ttyUSB", "ttyACM"})
        if (digitsAfter(name, QLatin1String(prefix)) >= 0)
            return true;
    return false;
}

QList<Port> assignNumbers(const QList<Device> &present, QMap<int, QString> &mapping,
                          const std::function<bool(const QString &)> &isUsableDevice)
{
    QList<Port> ports;
    QSet<int> used;
    QList<const Device *> unnumbered;

    for (const Device &device : present) {
        int number = 0;
        for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) {
            if (!used.contains(it.key()) && (it.value() == device.identity || it.value() == device.devicePath)) {
                number = it.key();
                break;
            }
        }
        if (number == 0) {
            unnumbered.append(&device);
            continue;
        }
        used.insert(number);
        ports.append({number, device.devicePath, mapping.value(number)});
    }

    // On-board ports keep their conventional numbers (ttyS0 = COM1) free for
    // themselves; everything else takes the lowest number nobody claims.
    QSet<int> reserved;
    for (const Device *device : unnumbered)
        if (device->preferredNumber > 0)
            reserved.insert(device->preferredNumber);
    for (const Device *device : unnumbered) {
        int number = device->preferredNumber;
        if (number <= 0 || mapping.contains(number)) {
            number = 1;
            while (mapping.contains(number) || reserved.contains(number))
                ++number;
        }
        reserved.remove(number);
        mapping.insert(number, device->identity);
        used.insert(number);
        ports.append({number, device->devicePath, device->identity});
    }

    // Entries of the mapping that no scanned device claimed: a device named by
    // hand (a pseudo-terminal, a port type not scanned for) that is there now.
    QSet<QString> claimed;
    for (const Port &port : ports)
        claimed << port.devicePath << port.identity;
    for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) {
        if (used.contains(it.key()) || claimed.contains(it.value()))
            continue;
        if (isUsableDevice(it.value()))
            ports.append({it.key(), it.value(), it.value()});
    }

    std::sort(ports.begin(), ports.end(), [](const Port &a, const Port &b) { return a.number < b.number; });
    return ports;
}

QList<Device> scanDevices(const QString &directory, int *error)
{
    QList<Device> devices;
    if (DIR *probe = ::opendir(QFile::encodeName(directory).constData())) {
        ::closedir(probe);
    } else {
        if (error)
            *error = errno;
        return devices;
    }
    QDir dir(directory);
    QStringList names = dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    // ttyS in numeric order first, so their preferred numbers go in order.
    auto rank = [](const QString &name) {
        for (const char *prefix : {"ttyS", "ttyACM", "ttyUSB"}) {
            const int n = digitsAfter(name, QLatin1String(prefix));
            if (n >= 0)
                return qMakePair(QString::fromLatin1(prefix), n);
        }
        return qMakePair(name, 0);
    };
    std::sort(names.begin(), names.end(), [&](const QString &a, const QString &b) { return rank(a) < rank(b); });

    const QString byId = dir.absoluteFilePath(QStringLiteral("serial/by-id"));
    const QString byPath = dir.absoluteFilePath(QStringLiteral("serial/by-path"));
    for (const QString &name : names) {
        if (!isSerialDeviceName(name))
            continue;
        const QString path = dir.absoluteFilePath(name);
        if (!isCharacterDevice(path))
            continue;
        const int onBoard = digitsAfter(name, QStringLiteral("ttyS"));
        if (onBoard >= 0 && !hasUart(path))
            continue;
        const QString canonical = QFileInfo(path).canonicalFilePath();
        QString identity = stableLink(byId, canonical);
        if (identity.isEmpty())
            identity = stableLink(byPath, canonical);
        if (identity.isEmpty())
            identity = path;
        devices.append({path, identity, onBoard >= 0 ? onBoard + 1 : 0});
    }
    return devices;
}

QList<Port> presentPorts(int *error)
{
    int scanError = 0;
    const QList<Device> devices = scanDevices(deviceDirectory(), &scanError);
    if (error)
        *error = scanError;
    if (scanError != 0)
        return {};
    const std::string file = mappingFile();
    QMap<int, QString> mapping = readMapping();
    const QMap<int, QString> before = mapping;
    const QList<Port> ports = assignNumbers(devices, mapping, isCharacterDevice);
    for (auto it = mapping.cbegin(); it != mapping.cend(); ++it)
        if (!before.contains(it.key()))
            portmap::setEntry(file, it.key(), it.value().toStdString());
    return ports;
}

QString devicePathForPort(int number)
{
    return QString::fromStdString(portmap::devicePathForPort(number, mappingFile()));
}

void registerPort(int number, const QString &devicePath)
{
    portmap::setEntry(mappingFile(), number, devicePath.toStdString());
}

void unregisterPort(int number) { portmap::removeEntry(mappingFile(), number); }

QString mappingFilePath() { return QString::fromStdString(mappingFile()); }

void setDeviceDirectoryForTesting(const QString &directory) { deviceDirectoryOverride() = directory; }

}  // namespace comports
