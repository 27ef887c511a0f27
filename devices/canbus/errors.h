// Every way an update or a survey of a CANopen coupler can fail, and the one
// table from each code to what the user is shown. The engine's and the
// survey's steps report a code (and the detail its text names); only the
// engine's run() turns it into a flashmere::Outcome.
//
//     canbus::Failure failure;
//     failure.error = canbus::Error::Timeout;
//     failure.index = 0x5101;
//     failure.text();   // "Index: 5101, SubIndex: 0"
//     canbus::errorRow(canbus::Error::Timeout).title;   // "Read timeout"
#pragma once

#include <cstdint>
#include <string>

#include "errorrow.h"
#include "update.h"

namespace canbus {

enum class Error {
    None,             // no error
    ImageEmpty,       // the image holds no byte; nothing was sent
    ImageTooLarge,    // the image does not fit the coupler's flash; nothing was sent
    PortNotOpened,    // the serial port did not open
    PortLost,         // the serial port stopped working in the middle of an exchange
    Timeout,          // the reply to a request did not come
    GuardTimeout,     // the frame the restarted coupler announces itself with did not come
    Refused,          // the coupler answered a download with an SDO abort
    BootModeRefused,  // the coupler did not come up in its boot loader
    UserModeRefused,  // the coupler did not come up in its user firmware
    VerifyFailed,     // what the coupler read back differs from the image
    Count             // not a code: the number of codes
};

using ErrorRow = flashmere::ErrorRow<Error>;

// The row of `error`; the row of Error::None for a value outside the table.
const ErrorRow &errorRow(Error error);

// A failure with the detail its texts name.
struct Failure {
    Error error = Error::None;
    uint16_t index = 0;     // the object of the request in hand (Timeout, Refused)
    uint8_t subIndex = 0;
    bool download = false;  // the request in hand was a download (Timeout)
    uint32_t abortCode = 0; // Refused
    int systemError = 0;    // errno of a port that did not open or was lost

    // The box's title and text, filled in; `portName` names the port
    // ("COM7", "/dev/ttyUSB0").
    std::string title(const std::string &portName) const;
    std::string text() const;
    // One line saying what went wrong: the box's text, or the code's name
    // where the box's text is a whole paragraph (a lost port); empty for
    // Error::None.
    std::string what() const;
    // The outcome an update that ended with this failure returns.
    flashmere::Outcome outcome(const std::string &portName) const;
};

}  // namespace canbus
