// The network adapters offered for the EtherCAT segment: libpcap's device
// list behind a small interface, so the window's list rules can be tested on
// a made-up list.
#pragma once

#include <QString>
#include <string>
#include <vector>

namespace adapters {

struct Device {
    std::string name;         // what the master opens
    std::string description;  // may be empty
    bool hasDescription = false;
};

class DeviceList {
public:
    virtual ~DeviceList() = default;
    // All devices, in the library's order. False with `error` set when the
    // list cannot be had.
    virtual bool list(std::vector<Device> &devices, std::string &error) = 0;
};

// The list in use: libpcap's plain device list unless a test replaced it.
DeviceList &deviceList();
// Tests only: use `list` (not owned) instead; null restores libpcap's.
void setDeviceListForTesting(DeviceList *list);

// The text an adapter is listed under: its description, with
// "Network adapter '...' on local host" shortened to what lies between the
// quotes. A device without description is listed under its name.
QString displayText(const Device &device);

}  // namespace adapters
