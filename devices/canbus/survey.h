// A look at a CANopen coupler that changes nothing: one SDO upload of its
// boot-loader status object, which tells whether it runs its boot loader or
// its user firmware. The update begins with the same read; a dry run and a
// scan make only this one.
//
//     canbus::PosixSerialPort port;
//     if (port.openDevice("/dev/ttyUSB0")) {
//         port.setReadTimeout(canbus::kSerialReadTimeoutMs);
//         const canbus::Survey seen = canbus::surveyCoupler(port, 1);
//         if (!seen.answered())
//             std::puts(seen.failure.what().c_str());
//         else if (seen.bootLoader())
//             std::puts("boot loader");
//     }
#pragma once

#include <cstdint>

#include "canbus/errors.h"
#include "canbus/link.h"
#include "clock.h"

namespace canbus {

struct Survey {
    // Error::None: the coupler answered; otherwise why not (Timeout,
    // PortLost).
    Failure failure;
    // The status object's value: sdo::kBootTag in the boot loader,
    // sdo::kUserTag in the user firmware (an SDO abort's code otherwise).
    uint32_t status = 0;

    bool answered() const { return failure.error == Error::None; }
    bool bootLoader() const { return answered() && status == sdo::kBootTag; }
};

// The status read through `client`, whose trace shows the exchange.
Survey surveyCoupler(SdoClient &client);
// The same for node `nodeId` over `port`, already open with its read
// time-out set.
Survey surveyCoupler(SerialPort &port, uint8_t nodeId, flashmere::Clock &clock = flashmere::steadyClock());

}  // namespace canbus
