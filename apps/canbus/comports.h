// COM port numbers for the serial devices of a POSIX machine.
//
// Users and documentation speak of "COM 3"; Linux has /dev/ttyS0,
// /dev/ttyUSB0, /dev/ttyACM0, whose names change with the order in which
// adapters are plugged in. Each present device gets a number that is kept in a
// per-user mapping file (the "Ports" group of Korvane/com-ports.conf in the
// per-user settings location), keyed "COM<n>", valued with the most stable
// name of the device: its /dev/serial/by-id link when it has one, else its
// /dev/serial/by-path link, else its device path. The same adapter therefore
// keeps its number across restarts and re-plugging. Entries can also be
// written by hand (or by the simulator) to give any terminal device, such as a
// pseudo-terminal, a COM number.
//
// The mapping file and the numbering rule live in portmap (devices/canbus),
// which the port opened by number and the command line use as well; this is
// the window's side: finding the devices, in Qt's types for the port list.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <functional>

namespace comports {

// "COM12" (any letter case) -> 12. 0 for anything else: names of three
// characters or fewer, non-digits after "COM", 0 or a number out of range.
int parsePortName(const QString &name);

// True for the device names scanned for: ttyS<n>, ttyUSB<n>, ttyACM<n>.
bool isSerialDeviceName(const QString &name);

// A serial device found in the device directory.
struct Device {
    QString devicePath;    // e.g. /dev/ttyUSB0
    QString identity;      // the stable name stored in the mapping
    int preferredNumber;   // ttyS<k> prefers COM k+1; 0 = none
};

// A numbered, present port.
struct Port {
    int number;
    QString devicePath;  // what is opened
    QString identity;    // what the mapping holds
};

// portmap's numbering rule, free of any I/O. `mapping` (number -> identity) is
// updated with the numbers given to devices seen for the first time; entries
// that name no present device are kept and listed when `isUsableDevice` says
// their path is an existing terminal device. Result sorted by number.
QList<Port> assignNumbers(const QList<Device> &present, QMap<int, QString> &mapping,
                          const std::function<bool(const QString &)> &isUsableDevice);

// Scans `deviceDirectory` (normally /dev) for serial devices that really
// exist: on-board ttyS ports only when the driver knows a UART behind them.
// When the folder cannot be read, `error` (if given) receives the errno.
QList<Device> scanDevices(const QString &deviceDirectory, int *error = nullptr);

// The present ports, numbered; new numbers are saved to the mapping file
// (one change under the mapping's lock).
// When the device folder cannot be read the list is empty and `error` (if
// given) receives the errno; otherwise it is set to 0.
QList<Port> presentPorts(int *error = nullptr);

// Device path to open for COM `number`, or "" when the mapping has none.
QString devicePathForPort(int number);

// Writes or removes one mapping entry (the simulator and tests use these); a
// device with a stable name is stored under it.
void registerPort(int number, const QString &devicePath);
void unregisterPort(int number);

// The mapping file in use.
QString mappingFilePath();

// Tests only: scan another folder instead of /dev ("" restores /dev).
void setDeviceDirectoryForTesting(const QString &directory);

}  // namespace comports
