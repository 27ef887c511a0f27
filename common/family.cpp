#include "family.h"

namespace flashmere {

const Family kCouplerFamily = {
    "coupler", "Ethernet coupler", "Flashmere(ETN)", &hex::kCouplerProfile, "Coupler Firmware", ".hex",
    kTargetIp | kTargetListenPort,
};
const Family kModuleFamily = {
    "module", "I/O module", "Flashmere(ETN)", &hex::kModuleProfile, "Module Firmware", ".hex",
    kTargetIp | kTargetModules,
};
const Family kCanbusFamily = {
    "canbus", "CANopen coupler", "Flashmere(CANBus)", &hex::kCanbusProfile, "COP Firmware", ".hex",
    kTargetSerialPort | kTargetNode,
};
const Family kEcatFamily = {
    "ecat", "EtherCAT coupler", "Flashmere(ECAT)", nullptr, "ECAT Firmware", ".bin",
    kTargetAdapter | kTargetSlave,
};

const std::vector<const Family *> &families()
{
    static const std::vector<const Family *> all = {&kCouplerFamily, &kModuleFamily, &kCanbusFamily, &kEcatFamily};
    return all;
}

const Family *familyOf(const std::string &kind)
{
    for (const Family *family : families())
        if (kind == family->kind)
            return family;
    return nullptr;
}

std::string kindList()
{
    const std::vector<const Family *> &all = families();
    std::string text;
    for (size_t i = 0; i < all.size(); ++i)
        text += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + std::string(all[i]->kind);
    return text;
}

std::string Family::targetText(const TargetFields &target) const
{
    // The parts in one order, each that the family has: the address, the
    // modules behind it, the port, the node on it, the adapter, the slave
    // on its segment.
    // The parts are joined by a space even where one is empty.
    std::string text;
    bool first = true;
    auto add = [&](const std::string &part) {
        text += (first ? "" : " ") + part;
        first = false;
    };
    if (has(kTargetIp))
        add(target.ip);
    if (has(kTargetModules))
        add("modules " + target.modules);
    if (has(kTargetSerialPort))
        add(target.port);
    if (has(kTargetNode))
        add("node " + std::to_string(target.node));
    if (has(kTargetAdapter))
        add(target.adapter);
    if (has(kTargetSlave) && target.slave != 1)
        add("slave " + std::to_string(target.slave));
    return text;
}

}  // namespace flashmere
