// Every way the master's mailbox exchanges and an EtherCAT update can fail,
// and the one table from each code to what the user is shown. The master's
// SDO and FoE calls and the engine's steps report a code; only the engine's
// run() turns it into a flashmere::Outcome. A time-out and an FoE error reply
// are two codes: a caller never has to tell them apart by other means.
//
//     int wkc = 0;
//     const ecat::Error error = master.FOEwrite(1, "fw.bin", password, size, data, timeout, &wkc);
//     if (error != ecat::Error::None)
//         std::puts(ecat::errorRow(error).name);   // "no mailbox reply in time", "FoE error reply", ...
#pragma once

#include <string>

#include "errorrow.h"
#include "firmwareinfo.h"
#include "update.h"

namespace ecat {

enum class Error {
    None,             // no error
    NoAdapter,        // the adapter could not be opened
    NoSlave,          // no slave answered on the segment
    NoSuchSlave,      // the slave asked for is not on the segment
    BootNotReached,   // the slave did not reach BOOT in time
    NoFrame,          // a datagram never came back
    NoAnswer,         // the datagram came back, but the slave did not take part
    NoMailbox,        // the slave has no mailbox to talk through
    BadRequest,       // nothing fit to send (a negative size, no data)
    MailboxFull,      // the slave's receive mailbox stayed full: the request was not taken
    Timeout,          // the slave answers, but posted no reply in time (or stayed BUSY)
    FoeError,         // the slave answered the file transfer with an FoE error
    FoeFileNotFound,  // the same, with the code "not found"
    FoeUnexpected,    // a reply that is no FoE reply, or an unexpected opcode
    FoePacketNumber,  // an acknowledge of another packet
    SdoRefused,       // an SDO download aborted, or answered by anything but its confirmation
    IdentityMismatch, // the slave's SII identity is none the firmware fits (or could not be read)
    Count             // not a code: the number of codes
};

// The box is titled with the program's name, so every title is empty.
using ErrorRow = flashmere::ErrorRow<Error>;

// The row of `error`; the row of Error::None for a value outside the table.
const ErrorRow &errorRow(Error error);

// The number the trace's "FoE write....result" line shows for `error`: the
// result numbers the program's log has always had (a time-out and an FoE
// error both show -5 there; Error::None shows the working counter instead).
int traceNumber(Error error);

// The outcome of an update that ended with `error`: the row's texts and
// flags; `foeError` is the code of an FoE error reply (0: none).
flashmere::Outcome outcomeOf(Error error, int foeError = 0);

// The outcome of an update of slave `slave` on a segment of `count` slaves
// that has no such slave; the text names how many slaves there are.
// `untouched`: found by the count, before anything was sent to a slave
// (refused); otherwise the segment shrank under the configuration, which
// has written to the slaves there are (failed).
flashmere::Outcome noSuchSlave(const std::string &adapter, int slave, int count, bool untouched = true);

// The refusal of a firmware that does not fit slave `slave`: the text names
// what the slave is (`identity`, or that its SII could not be read when
// null) and what the firmware fits (`fits`); nothing was written.
flashmere::Outcome identityRefusal(int slave, const flashmere::DeviceIdentity *identity, const std::string &fits);

// The user's texts of the outcome.
extern const char *const kUpdateSucceededText;  // "Update firmware successfully."
extern const char *const kUpdateFailedText;     // "Update Firmware failed."

}  // namespace ecat
