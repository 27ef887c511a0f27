/*
 * Finds the serial devices in a device directory (normally /dev, or a folder set for tests) and
 * numbers them as COM ports through portmap, converting between Qt's types and portmap's
 * standard-library types. scanDevices lists the directory and sorts the names by prefix and
 * number. It keeps only serial character devices, and keeps on-board ttyS ones only when a UART is
 * known behind them. Each device gets its stable name from the serial link folder, or else its own
 * path. presentPorts passes that list to portmap::numberPorts with the per-user mapping file, and
 * devicePathForPort, registerPort and unregisterPort read or write that same file. The directory
 * override is a function-local static shared by deviceDirectory and the test setter.
 */
#include "comports.h"

#include "canbus/portmap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace comports {

namespace {

// A function-local static, created on first use; an empty value means the default directory.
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

// QSettings is constructed only for its fileName; nothing is read or written here.
std::string mappingFile()
{
    // Same per-user location as the programs' own settings (so a redirected
    // store in tests redirects this file too), shared by every program.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Korvane"),
                     QStringLiteral("com-ports"))
        .fileName()
        .toStdString();
}

// An on-board ttyS node exists for every possible UART; only those the
// driver found hardware for are worth listing. The kernel tells the UART type
// in sysfs without the port being opened (an open raises the modem lines of a
// port that may have a device attached); the ioctl is the fallback.
bool hasUart(const QString &path)
{
    // The canonical path is used so a link to a ttyS node is also checked through sysfs; mid(5)
    // drops "/dev/", so /dev/ttyS0 reads /sys/class/tty/ttyS0/type.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.startsWith(QLatin1String("/dev/ttyS"))) {
        QFile type(QStringLiteral("/sys/class/tty/%1/type").arg(canonical.mid(5)));
        if (type.open(QIODevice::ReadOnly)) {
            bool ok = false;
            const int value = type.readAll().trimmed().toInt(&ok);
            // A type file that cannot be opened or parsed falls through to the ioctl.
            if (ok)
                return value != PORT_UNKNOWN;
        }
    }
    // O_NOCTTY keeps the port from becoming the controlling terminal and O_NONBLOCK keeps the open
    // from waiting on the line; a port that cannot be opened counts as having no UART.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    serial_struct info{};
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return known;
}

// Returns the number after `prefix` when the rest is only ASCII digits, else -1: "ttyUSB12" with
// "ttyUSB" gives 12, while "ttyUSB" alone or "ttyUSBx" gives -1.
int digitsAfter(const QString &name, const QString &prefix)
{
    if (!name.startsWith(prefix) || name.size() == prefix.size())
        return -1;
    bool ok = false;
    const int value = name.midRef(prefix.size()).toInt(&ok);
    for (QChar c : name.midRef(prefix.size()))
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    // A digit run too long for an int makes toInt fail, so it also gives -1.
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

namespace {

std::vector<portmap::Device> toStd(const QList<Device> &devices)
{
    std::vector<portmap::Device> out;
    for (const Device &d : devices)
        out.push_back({d.devicePath.toStdString(), d.identity.toStdString(), d.preferredNumber});
    return out;
}

QList<Port> fromStd(const std::vector<portmap::Port> &ports)
{
    QList<Port> out;
    for (const portmap::Port &p : ports)
        out.append({p.number, QString::fromStdString(p.devicePath), QString::fromStdString(p.identity)});
    return out;
}

bool isCharacterDevice(const QString &path) { return portmap::isCharacterDevice(QFile::encodeName(path).toStdString()); }

}  // namespace

// Copies the caller's map into portmap's type and runs the rule. It then refills the caller's map
// from the result, so the numbers given to new devices come back to it. The lambda adapts
// portmap's std::string paths to the caller's QString predicate.
QList<Port> assignNumbers(const QList<Device> &present, QMap<int, QString> &mapping,
                          const std::function<bool(const QString &)> &isUsableDevice)
{
    portmap::Mapping numbers;
    for (auto it = mapping.cbegin(); it != mapping.cend(); ++it)
        numbers.emplace(it.key(), it.value().toStdString());
    const QList<Port> ports = fromStd(portmap::assignNumbers(
        toStd(present), numbers, [&](const std::string &path) { return isUsableDevice(QString::fromStdString(path)); }));
    // Cleared before the refill so the map holds exactly what portmap left in `numbers`.
    mapping.clear();
    for (const auto &[number, identity] : numbers)
        mapping.insert(number, QString::fromStdString(identity));
    return ports;
}

QList<Device> scanDevices(const QString &directory, int *error)
{
    QList<Device> devices;
    // Probed with opendir first because QDir::entryList only returns an empty list on failure;
    // this way the caller gets errno.
    if (DIR *probe = ::opendir(QFile::encodeName(directory).constData())) {
        ::closedir(probe);
    } else {
        if (error)
            *error = errno;
        return devices;
    }
    QDir dir(directory);
    // QDir::System is needed because device nodes are not regular files and would otherwise be
    // skipped.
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
    // Pairs compare by prefix text first, then by number, so ttyS2 sorts before ttyS10, where a
    // plain text sort would put ttyS10 first; other names rank by their own text.
    std::sort(names.begin(), names.end(), [&](const QString &a, const QString &b) { return rank(a) < rank(b); });

    // The "serial" subfolder of the scanned directory, where portmap::stableName looks for by-id
    // and by-path links.
    const std::string links = QFile::encodeName(dir.absoluteFilePath(QStringLiteral("serial"))).toStdString();
    for (const QString &name : names) {
        if (!isSerialDeviceName(name))
            continue;
        const QString path = dir.absoluteFilePath(name);
        if (!isCharacterDevice(path))
            continue;
        // ttyS<k> prefers COM k+1 (ttyS0 gives 1); USB and ACM devices get 0, no preference, and
        // skip the UART check.
        const int onBoard = digitsAfter(name, QStringLiteral("ttyS"));
        if (onBoard >= 0 && !hasUart(path))
            continue;
        QString identity = QFile::decodeName(portmap::stableName(QFile::encodeName(path).toStdString(), links).c_str());
        // A device with no stable name is identified by its path.
        if (identity.isEmpty())
            identity = path;
        devices.append({path, identity, onBoard >= 0 ? onBoard + 1 : 0});
    }
    return devices;
}

// On a scan failure the list is empty and the mapping file is not touched; on success `error` is
// set to 0.
QList<Port> presentPorts(int *error)
{
    int scanError = 0;
    const QList<Device> devices = scanDevices(deviceDirectory(), &scanError);
    if (error)
        *error = scanError;
    if (scanError != 0)
        return {};
    return fromStd(portmap::numberPorts(mappingFile(), toStd(devices)));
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

// An empty string makes deviceDirectory return /dev again.
void setDeviceDirectoryForTesting(const QString &directory) { deviceDirectoryOverride() = directory; }

}  // namespace comports
