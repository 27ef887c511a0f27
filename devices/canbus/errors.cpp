/*
 * Maps each canbus::Error to its row of short name, result, box title, box text and time-out flag.
 * It fills the row's place markers from a Failure's detail. Failure::outcome() builds the
 * flashmere::Outcome from the row, the filled title and text, and the exchange detail (system
 * error, abort code) a row cannot hold.
 */
#include "canbus/errors.h"

#include <cstdio>

#include "boxtexts.h"
#include "canbus/wire.h"
#include "hexcore.h"

namespace canbus {

namespace {

using flashmere::Result;

// Takes one unsigned value; the patterns used here write at most ten characters, within the
// 16-byte buffer.
std::string hexText(const char *pattern, unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

const ErrorRow &errorRow(Error error)
{
    // Each row holds the error, its short name, the Result, the box title, the box text and
    // whether it counts as a time-out. An empty title leaves the box titled with the program's
    // name. The table is built once, on first use.
    static const ErrorRow rows[] = {
        {Error::None, "no error", Result::Updated, flashmere::kBurningSucceededTitle,
         "Firmware of remote IO has beed updated.", false},
        {Error::ImageEmpty, "empty image", Result::ImageRefused, hex::kLoadErrorTitle,
         hex::message(hex::Error::Empty), false},
        {Error::ImageTooLarge, "image too large", Result::ImageRefused, hex::kLoadErrorTitle,
         hex::message(hex::Error::TooLarge), false},
        {Error::PortNotOpened, "serial port not opened", Result::NoConnection, "Open Serial %1 failed",
         "Does there has other application lock the COM port?", false},
        {Error::PortLost, "serial port lost", Result::NoConnection, "Serial %1 lost",
         "The serial port stopped working during the update; the device was probably removed. The coupler may be "
         "left in its boot loader.",
         false},
        {Error::Timeout, "reply timed out", Result::NoConnection, "Read timeout", "Index: %1, SubIndex: %2", true},
        {Error::GuardTimeout, "guard frame timed out", Result::NoConnection, "Read timeout", "Receive Guard", true},
        {Error::Refused, "transfer refused", Result::DeviceFailed, flashmere::kBurningFailedTitle,
         "The coupler refused the transfer (object %1 sub-index %2, abort code %3).", false},
        {Error::BootModeRefused, "boot loader not entered", Result::DeviceFailed, "", "Enter Boot Mode Failed",
         false},
        {Error::UserModeRefused, "user firmware not entered", Result::DeviceFailed, "", "Enter User Mode Failed",
         false},
        {Error::VerifyFailed, "read-back differs", Result::VerificationFailed, flashmere::kBurningFailedTitle,
         "File is different", false},
    };
    return flashmere::errorRowOf(rows, error);
}

std::string Failure::title(const std::string &portName) const
{
    // The title's %1 becomes the port's name, so "Open Serial %1 failed" with COM3 gives "Open
    // Serial COM3 failed"; titles without a marker pass unchanged.
    return flashmere::arg(errorRow(error).title, portName);
}

std::string Failure::text() const
{
    const std::string pattern = errorRow(error).text;
    switch (error) {
    // %4x pads with spaces, not zeros, in lower case. Index 0x2000 with sub-index 5 gives "Index:
    // 2000, SubIndex:  5" for a download and "SubIndex: 5" for an upload.
    case Error::Timeout:
        // A download's sub-index is padded to two places, an upload's not.
        return flashmere::arg(flashmere::arg(pattern, hexText("%4x", index)),
                              hexText(download ? "%2x" : "%x", subIndex));
    // Index, sub-index and abort code fill %1, %2 and %3 in turn: index 0x2000, sub-index 5 and
    // abort code 16 give "object 0x2000 sub-index 5, abort code 0x00000010".
    case Error::Refused:
        return flashmere::arg(
            flashmere::arg(flashmere::arg(pattern, hexText("0x%04X", index)), (long long)subIndex),
            flashmere::hex32(abortCode));
    case Error::ImageTooLarge:
        // The flash capacity fills the load error's marker as a decimal number.
        return flashmere::arg(pattern, sdo::kFlashCapacity);
    default:
        return pattern;
    }
}

std::string Failure::what() const
{
    if (error == Error::None)
        return std::string();
    // A lost port is described by its short name rather than its longer box text.
    return error == Error::PortLost ? errorRow(error).name : text();
}

flashmere::Outcome Failure::outcome(const std::string &portName) const
{
    const ErrorRow &row = errorRow(error);
    // Only Error::None gets an information icon; every other error is critical.
    flashmere::Outcome out = flashmere::makeOutcome(
        row.result, error == Error::None ? flashmere::BoxIcon::Information : flashmere::BoxIcon::Critical,
        title(portName), text());
    out.timedOut = row.timedOut;
    out.systemError = systemError;
    // The abort code is carried only for a refused transfer; other errors leave sdoAbort at 0.
    if (error == Error::Refused)
        out.sdoAbort = abortCode;
    return out;
}

}  // namespace canbus
