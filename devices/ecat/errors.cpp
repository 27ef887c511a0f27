/*
 * Maps each update error code to what the user is shown, through one table of rows. outcomeOf
 * builds an outcome from a code's row, and noSuchSlave and identityRefusal start from outcomeOf
 * and then rewrite its text. traceNumber gives the separate number the FoE trace line prints.
 */
#include "ecat/errors.h"

namespace ecat {

const char *const kUpdateSucceededText = "Update firmware successfully.";
const char *const kUpdateFailedText = "Update Firmware failed.";

using flashmere::Result;

const ErrorRow &errorRow(Error error)
{
    // Columns: code, short name, result, title (always empty), user text, timed-out flag. Only the
    // rows for no slave, BOOT not reached, no frame, no answer, no mailbox, bad request, full
    // mailbox and time-out set the flag. Both identity and slave refusals report ImageRefused.
    static const ErrorRow rows[] = {
        {Error::None, "no error", Result::Updated, "", kUpdateSucceededText, false},
        {Error::NoAdapter, "adapter not opened", Result::NoConnection, "", kUpdateFailedText, false},
        {Error::NoSlave, "no slave on the segment", Result::NoConnection, "", kUpdateFailedText, true},
        // Refused: the slave is looked for before anything is sent.
        {Error::NoSuchSlave, "no such slave on the segment", Result::ImageRefused, "", kUpdateFailedText, false},
        {Error::BootNotReached, "BOOT not reached", Result::DeviceFailed, "", kUpdateFailedText, true},
        {Error::NoFrame, "no frame came back", Result::DeviceFailed, "", kUpdateFailedText, true},
        {Error::NoAnswer, "the slave did not answer", Result::DeviceFailed, "", kUpdateFailedText, true},
        {Error::NoMailbox, "the slave has no mailbox", Result::DeviceFailed, "", kUpdateFailedText, true},
        {Error::BadRequest, "nothing fit to send", Result::DeviceFailed, "", kUpdateFailedText, true},
        {Error::MailboxFull, "receive mailbox stayed full", Result::DeviceFailed, "", kUpdateFailedText, true},
        {Error::Timeout, "no mailbox reply in time", Result::DeviceFailed, "", kUpdateFailedText, true},
        {Error::FoeError, "FoE error reply", Result::DeviceFailed, "", kUpdateFailedText, false},
        {Error::FoeFileNotFound, "FoE error reply: not found", Result::DeviceFailed, "", kUpdateFailedText, false},
        {Error::FoeUnexpected, "unexpected FoE reply", Result::DeviceFailed, "", kUpdateFailedText, false},
        {Error::FoePacketNumber, "FoE acknowledge of another packet", Result::DeviceFailed, "", kUpdateFailedText,
         false},
        {Error::SdoRefused, "SDO download refused", Result::DeviceFailed, "", kUpdateFailedText, false},
        // Refused: the identity is read before anything is written.
        {Error::IdentityMismatch, "the firmware does not fit the slave", Result::ImageRefused, "",
         kUpdateFailedText, false},
    };
    return flashmere::errorRowOf(rows, error);
}

int traceNumber(Error error)
{
    // Any code not listed, Error::None included, gives 0; the engine prints the working counter
    // for None instead. Timeout and FoeError share -5.
    switch (error) {
    case Error::NoFrame:
        return -1;
    case Error::FoeUnexpected:
        return -3;
    case Error::Timeout:
    case Error::FoeError:
        return -5;
    case Error::FoePacketNumber:
        return -7;
    case Error::FoeFileNotFound:
        return -10;
    default:
        return 0;
    }
}

flashmere::Outcome outcomeOf(Error error, int foeError)
{
    const ErrorRow &row = errorRow(error);
    // Only Error::None gets the information icon; every other code gets the critical one.
    flashmere::Outcome outcome = flashmere::makeOutcome(
        row.result, error == Error::None ? flashmere::BoxIcon::Information : flashmere::BoxIcon::Critical, row.title,
        row.text);
    outcome.timedOut = row.timedOut;
    // 0 unless the caller passes the code of an FoE error reply.
    outcome.foeError = foeError;
    return outcome;
}

flashmere::Outcome noSuchSlave(const std::string &adapter, int slave, int count, bool untouched)
{
    flashmere::Outcome outcome = outcomeOf(Error::NoSuchSlave);
    // For slave 3 on eth1 with count 1 and untouched set, the text reads "There is no slave 3 on
    // eth1: the segment has 1 slave; nothing was sent."
    outcome.text = "There is no slave " + std::to_string(slave) + " on " + adapter + ": the segment has " +
                   std::to_string(count) + (count == 1 ? " slave" : " slaves") +
                   (untouched ? "; nothing was sent." : " now.");
    // The configuration has already written to the segment here, so the row's ImageRefused result
    // becomes NoConnection.
    if (!untouched)
        outcome.result = Result::NoConnection;
    return outcome;
}

flashmere::Outcome identityRefusal(int slave, const flashmere::DeviceIdentity *identity, const std::string &fits)
{
    flashmere::Outcome outcome = outcomeOf(Error::IdentityMismatch);
    // A null identity makes the text say that the SII could not be read.
    outcome.text = flashmere::misfitText("slave " + std::to_string(slave),
                                         identity ? "it is " + flashmere::identityText(*identity)
                                                  : "its identity could not be read from its SII",
                                         fits);
    return outcome;
}

}  // namespace ecat
