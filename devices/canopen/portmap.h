// The per-user file that gives serial devices their COM numbers, read and
// written without Qt so that whatever opens "COM n" (the window, a command
// line) finds the same device.
//
// The file is the "Ports" group of Korvane/com-ports.conf in the per-user
// configuration folder, in the settings store's INI layout:
//
//     [Ports]
//     COM7=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0
//
// Lines of other groups and unknown lines are kept as they are.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace portmap {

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

// Device path stored for COM `number`, or "" when there is none.
std::string devicePathForPort(int number, const std::string &file);

// Stores `value` under "COM<number>", creating the file and its folder when
// needed. False when the file could not be written.
bool setEntry(const std::string &file, int number, const std::string &value);
// Removes every key that names `number`.
bool removeEntry(const std::string &file, int number);

}  // namespace portmap
