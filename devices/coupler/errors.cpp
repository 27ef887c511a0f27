#include "coupler/errors.h"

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
        {Error::PortBindingFailed, "listen port taken", Result::NoConnection, flashmere::kPortBindingFailedTitle,
         flashmere::kPortOccupiedText},
        {Error::SocketRefused, "no socket", Result::NoConnection, "", "socket() error"},
        {Error::NoAnswer, "no answer to the first query", Result::NoConnection, "", "Connection failed. Please check field of IP is correct."},
        {Error::FormatError, "reply malformed", Result::DeviceFailed, "Format error exception", "In function: %1", false, true},
        {Error::SendFailed, "request not sent whole", Result::DeviceFailed, "Sending failed exception",
         "function:%1,bytes_seneded=%2,error=%3"},
        {Error::ImageEmpty, "empty image", Result::ImageRefused, hex::kLoadErrorTitle, hex::message(hex::Error::Empty)},
        {Error::ImageTooLarge, "image too large", Result::ImageRefused, hex::kLoadErrorTitle, hex::message(hex::Error::TooLarge)},
        {Error::FlashDiffers, "read-back differs", Result::VerificationFailed, flashmere::kBurningFailedTitle,
         "Flash data is different from file content"},
        {Error::StillInBootMode, "still in the boot loader", Result::DeviceFailed, flashmere::kBurningFailedTitle,
         "The coupler did not start its new firmware; it is still in boot mode."},
    };
    return flashmere::errorRowOf(kRows, code);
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
