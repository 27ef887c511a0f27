// The per-user file that gives serial devices their COM numbers, read and
// written without Qt so that whatever opens "COM n" (the window, a command
// line) finds the same device, and the numbering rule itself.
//
// The file is the "Ports" group of Korvane/com-ports.conf in the per-user
// configuration folder, in the settings store's INI layout:
//
//     [Ports]
//     COM7=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0
//     COM9=/dev/pts/4 ; terminal 136:4 made 1765630000.123456789
//
// Lines of other groups and unknown lines are kept as they are. A
// pseudo-terminal is made anew for every session and its name is handed to
// the next one when it closes, so its entry carries, as a comment the
// settings store skips, which terminal it was given to: its device number and
// the time the kernel made it.
//
// Every change is a read-modify-write under an exclusive lock on
// "com-ports.conf.flock" beside the file (".lock" is the settings store's own
// lock file), taken by every program that numbers ports; the new file
// replaces the old in one rename, so readers need no lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace portmap {

// Where the system keeps the stable names of serial devices (by-id, by-path).
constexpr char kSerialLinks[] = "/dev/serial";

// "COM12" (any letter case) -> 12. 0 for anything else: names of three
// characters or fewer, non-digits after "COM", 0 or a number out of range.
int parsePortName(std::string_view name);

// Number -> the device name stored for it.
using Mapping = std::map<int, std::string>;

// $XDG_CONFIG_HOME/Korvane/com-ports.conf, else ~/.config/Korvane/com-ports.conf.
std::string defaultMappingFile();

// The entries of `file`; empty when it is missing or unreadable. Of two keys
// naming the same number ("COM7", "com7") the first in key order counts.
Mapping read(const std::string &file);

// Device name stored for COM `number`, or "" when there is none. Says nothing
// about whether that device is still the one the number was given to: to
// open the port, use resolve().
std::string devicePathForPort(int number, const std::string &file);

// What to open for COM `number`: `path`, or "" and `error`, a sentence that
// names the number (and the device it had) and says why it cannot be used:
// no entry; the device is not there any more; a pseudo-terminal that is now
// another one than the number was given to; a plain device name that now
// belongs to an adapter numbered otherwise under its stable name.
struct Resolution {
    std::string path;
    std::string error;
};
Resolution resolve(int number, const std::string &file, const std::string &links = kSerialLinks);

// The stable name of the device `devicePath` names: the link in
// `links`/by-id, else in `links`/by-path, that leads to the same device
// (first in name order); "" when there is none.
std::string stableName(const std::string &devicePath, const std::string &links = kSerialLinks);

// Gives COM `number` to `device` (any earlier entry for the number goes),
// under its stable name when it has one, creating the file and its folder
// when needed. False when the file could not be written.
bool setEntry(const std::string &file, int number, const std::string &device,
              const std::string &links = kSerialLinks);
// Removes every key that names `number`.
bool removeEntry(const std::string &file, int number);

// A serial device found on the system.
struct Device {
    std::string devicePath;   // e.g. /dev/ttyUSB0
    std::string identity;     // the stable name stored in the mapping
    int preferredNumber = 0;  // ttyS<k> prefers COM k+1; 0 = none
};

// A numbered, present port.
struct Port {
    int number = 0;
    std::string devicePath;  // what is opened
    std::string identity;    // what the mapping holds
};

// The numbering rule, free of any I/O. `mapping` (number -> identity) is
// updated with the numbers given to devices seen for the first time; entries
// that name no present device are kept and listed when `isUsableDevice` says
// their path is an existing terminal device. Result sorted by number.
std::vector<Port> assignNumbers(const std::vector<Device> &present, Mapping &mapping,
                                const std::function<bool(const std::string &)> &isUsableDevice);

// Numbers `present` against the mapping of `file` and stores the new numbers,
// all in one change under the lock; entries of pseudo-terminals that are
// gone go. `stored` (if given) is false when the file could not be written.
std::vector<Port> numberPorts(const std::string &file, const std::vector<Device> &present, bool *stored = nullptr);

// True when `path` names (or leads to) a character device.
bool isCharacterDevice(const std::string &path);

}  // namespace portmap
