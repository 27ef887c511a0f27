// Every way an exchange with the coupler can fail, as one set of codes, and
// the one table that says what the user is shown for each: the outcome's
// result, the box's title and its text. The survey and the engine report
// their failures as a Failure carrying a code; the box texts are made from
// the table only.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "errorrow.h"
#include "update.h"

namespace coupler {

enum class Error {
    PortBindingFailed,  // the listen port is held by another socket ("%1": the port)
    SocketRefused,      // the socket layer gave no socket for the first query
    NoAnswer,           // the coupler did not answer the first query
    FormatError,        // a reply missing or failing its check ("%1": the check's name or the reply dump)
    SendFailed,         // a request the socket layer did not take whole ("%1" command, "%2" bytes sent, "%3" error)
    ImageEmpty,         // nothing to burn
    ImageTooLarge,      // more than the image or the page numbers hold ("%1": the capacity)
    FlashDiffers,       // the read-back differs from the image
    StillInBootMode,    // RUN USER MODE left the coupler in its boot loader
    Count,              // not a code: how many there are
};

// What the user is shown for one code.
using ErrorRow = flashmere::ErrorRow<Error>;

// The row of `code` (Error::Count excluded).
const ErrorRow &errorRow(Error code);

// One failure: its code and the values its text is filled with. Thrown by
// the engine's protocol steps, returned by the survey.
class Failure : public std::exception {
public:
    explicit Failure(Error code, std::vector<std::string> values = {}, int systemError = 0,
                     bool timedOut = false);
    Error code() const noexcept { return m_code; }
    const std::vector<std::string> &values() const noexcept { return m_values; }
    // The errno of the failed socket call; 0 when none.
    int systemError() const noexcept { return m_systemError; }
    // The coupler did not answer at all.
    bool timedOut() const noexcept { return m_timedOut; }
    // The row's text filled, whole (a quoted reply escaped, never cut).
    const std::string &text() const noexcept { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    Error m_code;
    std::vector<std::string> m_values;
    int m_systemError;
    bool m_timedOut;
    std::string m_text;
};

// The outcome the user is shown for `failure`.
flashmere::Outcome outcomeOf(const Failure &failure);

}  // namespace coupler
