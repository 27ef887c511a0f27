// A look at the EtherCAT segment on an adapter that changes nothing: how
// many slaves answer, the AL state of one, and its identity from the SII.
// Only reads (and the SII's own read requests) go out; no state is requested
// and no address or mailbox is configured.
//
//     const ecat::SlaveSurvey seen = ecat::surveySlave("eth1", 1);
//     if (!seen.answered())
//         std::puts(seen.why.c_str());   // "No EtherCAT slave answers on this adapter."
//     else
//         std::printf("%s in %s\n", seen.name.c_str(), seen.alStateText.c_str());
#pragma once

#include <cstdint>
#include <string>

#include "ecat/errors.h"
#include "ecat/master.h"

namespace ecat {

struct SlaveSurvey {
    // Error::None: the slave answered; otherwise NoAdapter, NoSlave or
    // NoSuchSlave, said in a sentence in `why`.
    Error error = Error::None;
    std::string why;
    bool answered() const { return error == Error::None; }

    int slaveCount = 0;
    uint16_t alStatus = 0;       // AL status register
    uint16_t alStatusCode = 0;   // AL status code register
    std::string alStateText;     // "INIT", "PRE-OP", "BOOT", "SAFE-OP", "OP", with " + ERROR"
    uint32_t vendorId = 0;
    uint32_t productCode = 0;
    uint32_t revision = 0;
    uint32_t serialNumber = 0;
    std::string name;            // from the SII's general and strings categories; empty when none
};

// The state's name for an AL status value.
std::string alStateName(uint16_t alStatus);

// Looks at slave `position` (1 = first) on an adapter already opened by
// `master`.
SlaveSurvey surveySlave(Master &master, uint16_t position);
// The same on `adapter`, opened and closed for the look.
SlaveSurvey surveySlave(const std::string &adapter, uint16_t position);

}  // namespace ecat
