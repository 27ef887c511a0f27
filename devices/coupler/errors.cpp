#include "coupler/errors.h"

#include <iterator>

#include "boxtexts.h"
#include "coupler/wire.h"
#include "hexcore.h"

namespace coupler {

using flashmere::Result;

namespace {

// The box shows this much of a quoted reply; the rest is in its details.
constexpr size_t kBoxLineWidth = 64;
constexpr size_t kBoxLines = 4;

}  // namespace

const ErrorRow &errorRow(Error code)
{
    // In the order of the codes; built on first use, after the texts it
    // refers to exist.
    static const ErrorRow kRows[] = {
        {Error::PortBindingFailed, Result::NoConnection, flashmere::kPortBindingFailedTitle,
         flashmere::kPortOccupiedText, false},
        {Error::SocketRefused, Result::NoConnection, "", "socket() error", false},
        {Error::NoAnswer, Result::NoConnection, "", "Connection failed. Please check field of IP is correct.", false},
        {Error::FormatError, Result::DeviceFailed, "Format error exception", "In function: %1", true},
        {Error::SendFailed, Result::DeviceFailed, "Sending failed exception",
         "function:%1,bytes_seneded=%2,error=%3", false},
        {Error::ImageEmpty, Result::ImageRefused, hex::kLoadErrorTitle, hex::message(hex::Error::Empty), false},
        {Error::ImageTooLarge, Result::ImageRefused, hex::kLoadErrorTitle, hex::message(hex::Error::TooLarge),
         false},
        {Error::FlashDiffers, Result::VerificationFailed, flashmere::kBurningFailedTitle,
         "Flash data is different from file content", false},
        {Error::StillInBootMode, Result::DeviceFailed, flashmere::kBurningFailedTitle,
         "The coupler did not start its new firmware; it is still in boot mode.", false},
    };
    static_assert(std::size(kRows) == size_t(Error::Count), "one row per code");
    return kRows[size_t(code)];
}

Failure::Failure(Error code, std::vector<std::string> values, int systemError, bool timedOut)
    : m_code(code), m_values(std::move(values)), m_systemError(systemError), m_timedOut(timedOut)
{
    const ErrorRow &row = errorRow(code);
    m_text = row.text;
    for (const std::string &value : m_values)
        m_text = flashmere::arg(m_text, row.quotesReply ? escapedText(value) : value);
}

flashmere::Outcome outcomeOf(const Failure &failure)
{
    const ErrorRow &row = errorRow(failure.code());
    flashmere::Outcome o = flashmere::makeOutcome(row.result, flashmere::BoxIcon::Critical, row.title, failure.text());
    o.systemError = failure.systemError();
    o.timedOut = failure.timedOut();
    if (row.quotesReply) {
        // A reply dump holds any byte the coupler sent, and a read reply
        // makes it some 1,900 characters long.
        bool cut = false;
        o.text = shortenedText(failure.text(), kBoxLineWidth, kBoxLines, &cut);
        if (cut)
            o.details = failure.text();
        o.plainText = true;
    }
    return o;
}

}  // namespace coupler
