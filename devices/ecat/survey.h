// A look at the EtherCAT segment on an adapter that changes nothing: how
// many slaves answer, the AL state of one or of each, and the identity from
// the SII. Only reads and the SII interface's own registers (its read
// requests, and its ownership, taken from the slave's application for the
// look and handed back as found) are written; no state is requested and no
// address or mailbox is configured.
//
//     const ecat::SlaveSurvey seen = ecat::surveySlave("eth1", 1);
//     if (!seen.answered())
//         std::puts(seen.why.c_str());   // "No EtherCAT slave answers on this adapter."
//     else
//         std::printf("%s in %s\n", seen.name.c_str(), seen.alStateText.c_str());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ecat/errors.h"
#include "firmwareinfo.h"
#include "ecat/master.h"

namespace ecat {

// What one slave shows: its AL state and its identity from the SII.
struct SlaveFacts {
    int position = 0;            // 1 = first on the segment
    uint16_t alStatus = 0;       // AL status register
    uint16_t alStatusCode = 0;   // AL status code register
    uint32_t vendorId = 0;
    uint32_t productCode = 0;
    uint32_t revision = 0;
    uint32_t serialNumber = 0;
    std::string name;            // from the SII's general and strings categories; empty when none

    // The state without the error indication, and that indication.
    uint8_t alState() const { return uint8_t(alStatus & 0x0F); }
    bool alError() const { return (alStatus & 0x10) != 0; }
};

struct SlaveSurvey : SlaveFacts {
    // Error::None: the slave answered; otherwise NoAdapter, NoSlave or
    // NoSuchSlave, said in a sentence in `why`.
    Error error = Error::None;
    std::string why;
    bool answered() const { return error == Error::None; }

    int slaveCount = 0;
    std::string alStateText;     // "INIT", "PRE-OP", "BOOT", "SAFE-OP", "OP", with " + ERROR"
};

// Every slave of a segment, in the order of the segment.
struct SegmentSurvey {
    // Error::None: at least one slave answered; otherwise NoAdapter or
    // NoSlave, said in a sentence in `why`.
    Error error = Error::None;
    std::string why;
    bool answered() const { return error == Error::None; }

    std::vector<SlaveFacts> slaves;  // slaves[0] is position 1
};

// The state's name for an AL status value, with " + ERROR" when its error
// indication is on.
std::string alStateName(uint16_t alStatus);
// The name of the state alone: "INIT", "PRE-OP", "BOOT", "SAFE-OP", "OP", or
// "state N" for a value that is none of them.
std::string alStateNameOnly(uint16_t alStatus);

// The slaves that answer a broadcast read on the adapter `master` has open:
// nothing is written. 0 or less when none answered.
int countSlaves(Master &master);

// The SII identity (vendor ID, product code, revision) of the slave at
// `position` (1 = first), by position: reads, and the SII interface's own
// registers, as surveySlave. False when a word could not be read.
bool readSiiIdentity(Master &master, uint16_t position, flashmere::DeviceIdentity &identity);

// Looks at slave `position` (1 = first) on an adapter already opened by
// `master`.
SlaveSurvey surveySlave(Master &master, uint16_t position);
// The same on `adapter`, opened and closed for the look.
SlaveSurvey surveySlave(const std::string &adapter, uint16_t position);

// Looks at every slave on an adapter already opened by `master`, as
// surveySlave looks at one.
SegmentSurvey surveySegment(Master &master);
// The same on `adapter`, opened and closed for the look.
SegmentSurvey surveySegment(const std::string &adapter);

}  // namespace ecat
