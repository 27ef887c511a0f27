/*
 * Holds the one table that maps each Error code to a short name, the outcome's result, the box
 * title and the box text, and turns a Failure into the Outcome the user is shown. outcomeOf looks
 * up the row of the failure's code and fills the text's "%1" from the failure's value. It then
 * copies the module, errno and timeout flag onto the outcome. The two image rows take their title
 * and text from the hex loader's texts.
 */
#include "module/errors.h"

#include "hexcore.h"

namespace module {

using flashmere::Result;

const ErrorRow &errorRow(Error code)
{
    // In the order of the codes; built on first use, after the texts it
    // refers to exist.
    static const ErrorRow kRows[] = {
        {Error::ConnectionFailed, "no connection", Result::NoConnection, "Connection failed",
         "Please check field of IP and port is correct"},
        {Error::ModelMismatch, "model does not match", Result::ImageRefused, "Firmware matching error",
         "Firmware does not match with the module %1"},
        {Error::ImageEmpty, "empty image", Result::ImageRefused, hex::kLoadErrorTitle, hex::message(hex::Error::Empty)},
        {Error::ImageTooLarge, "image too large", Result::ImageRefused, hex::kLoadErrorTitle, hex::message(hex::Error::TooLarge)},
        {Error::SyncFailed, "baud rate not synchronised", Result::NoConnection, "", "Connection failed. Synchronizing baudrate of module failed."},
        {Error::ReadBackDiffers, "read-back differs", Result::VerificationFailed, "",
         "Burning Firmware to module %1 Failed. Comparison is NOT equal. Content is different between local file "
         "and flash."},
    };
    return flashmere::errorRowOf(kRows, code);
}

flashmere::Outcome outcomeOf(const Failure &failure)
{
    const ErrorRow &row = errorRow(failure.code);
    // The box is critical for every code. For example, ReadBackDiffers with value "3" reads
    // "Burning Firmware to module 3 Failed...".
    flashmere::Outcome out = flashmere::makeOutcome(row.result, flashmere::BoxIcon::Critical, row.title,
                                                    flashmere::arg(row.text, failure.value));
    out.module = failure.module;
    out.systemError = failure.systemError;
    out.timedOut = failure.timedOut;
    return out;
}

}  // namespace module
