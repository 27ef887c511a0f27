// A look at the EtherCAT segment on an adapter that changes nothing: how
// many slaves answer, the AL state of one, and its identity from the SII.
// Only reads (and the SII's own read requests) go out; no state is requested
// and no address or mailbox is configured.
#pragma once

#include <cstdint>
#include <string>

#include "ecat/master.h"

namespace ecat {

struct SlaveSurvey {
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
// `master`. False with the reason in `error` when no slave answers.
bool surveySlave(Master &master, uint16_t position, SlaveSurvey &out, std::string *error);
// The same on `adapter`, opened and closed for the look.
bool surveySlave(const std::string &adapter, uint16_t position, SlaveSurvey &out, std::string *error);

}  // namespace ecat
