#include "module/errors.h"

#include <iterator>

#include "hexcore.h"

namespace module {

using flashmere::Result;

const ErrorRow &errorRow(Error code)
{
    // In the order of the codes; built on first use, after the texts it
    // refers to exist.
    static const ErrorRow kRows[] = {
        {Error::ConnectionFailed, Result::NoConnection, "Connection failed",
         "Please check field of IP and port is correct"},
        {Error::ModelMismatch, Result::ImageRefused, "Firmware matching error",
         "Firmware does not match with the module %1"},
        {Error::ImageEmpty, Result::ImageRefused, hex::kLoadErrorTitle, hex::message(hex::Error::Empty)},
        {Error::ImageTooLarge, Result::ImageRefused, hex::kLoadErrorTitle, hex::message(hex::Error::TooLarge)},
        {Error::SyncFailed, Result::NoConnection, "", "Connection failed. Synchronizing baudrate of module failed."},
        {Error::ReadBackDiffers, Result::VerificationFailed, "",
         "Burning Firmware to module %1 Failed. Comparison is NOT equal. Content is different between local file "
         "and flash."},
    };
    static_assert(std::size(kRows) == size_t(Error::Count), "one row per code");
    return kRows[size_t(code)];
}

flashmere::Outcome outcomeOf(const Failure &failure)
{
    const ErrorRow &row = errorRow(failure.code);
    flashmere::Outcome out = flashmere::makeOutcome(row.result, flashmere::BoxIcon::Critical, row.title,
                                                    flashmere::arg(row.text, failure.value));
    out.module = failure.module;
    out.systemError = failure.systemError;
    out.timedOut = failure.timedOut;
    return out;
}

}  // namespace module
