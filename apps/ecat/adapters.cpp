/*
 * Reads the network adapters from libpcap behind the DeviceList interface, lets tests put another
 * list in its place, and makes the text each adapter is shown under from its description.
 */
#include "adapters.h"

#include <pcap/pcap.h>

namespace adapters {
namespace {

class PcapDeviceList : public DeviceList {
public:
    bool list(std::vector<Device> &devices, std::string &error) override
    {
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_if_t *all = nullptr;
        // On failure `devices` is left as it was and libpcap's message becomes the error.
        if (pcap_findalldevs(&all, errbuf) == -1) {
            error = errbuf;
            return false;
        }
        devices.clear();
        for (pcap_if_t *d = all; d; d = d->next) {
            Device device;
            device.name = d->name ? d->name : "";
            // A null description and an empty one stay distinguishable through this flag.
            device.hasDescription = d->description != nullptr;
            device.description = d->description ? d->description : "";
            devices.push_back(device);
        }
        // The names were copied into std::string above, so freeing libpcap's list here leaves them
        // intact.
        pcap_freealldevs(all);
        return true;
    }
};

DeviceList *g_testList = nullptr;

}  // namespace

DeviceList &deviceList()
{
    static PcapDeviceList pcapList;
    // A list set for testing wins over libpcap's for as long as it is set.
    return g_testList ? *g_testList : pcapList;
}

void setDeviceListForTesting(DeviceList *list)
{
    g_testList = list;
}

QString displayText(const Device &device)
{
    // Most Linux adapters have no description; their names are what the
    // user knows them by, and distinct texts keep the chosen one chosen.
    if (!device.hasDescription)
        return QString::fromStdString(device.name);
    const QString text = QString::fromStdString(device.description);
    const QString head = QStringLiteral("Network adapter '");
    const QString tail = QStringLiteral("' on local host");
    // The size check keeps head and tail from overlapping, so the length given to mid is never
    // negative; "Network adapter 'eth0' on local host" gives "eth0".
    if (text.size() >= head.size() + tail.size() && text.startsWith(head) && text.endsWith(tail))
        return text.mid(head.size(), text.size() - head.size() - tail.size());
    return text;
}

}  // namespace adapters
