// Every way the update of the modules behind a coupler can fail, as one set
// of codes, and the one table that says what the user is shown for each: the
// outcome's result, the box's title and its text. The survey and the engine
// report their failures as a Failure value carrying a code; the box texts are
// made from the table only.
#pragma once

#include <string>

#include "errorrow.h"
#include "update.h"

namespace module {

enum class Error {
    ConnectionFailed,  // the coupler's Modbus TCP port did not take the connection
    ModelMismatch,     // modules of another model than the firmware's ("%1": the modules)
    ImageEmpty,        // nothing to program
    ImageTooLarge,     // more than a module's flash ("%1": the capacity)
    SyncFailed,        // the module's boot loader never answered the probes
    ReadBackDiffers,   // what the module holds differs from the image ("%1": the module)
    Count,             // not a code: how many there are
};

// What the user is shown for one code; the text's "%1" is filled from the
// failure's value.
using ErrorRow = flashmere::ErrorRow<Error>;

// The row of `code` (Error::Count excluded).
const ErrorRow &errorRow(Error code);

// One failure, as the engine's steps and the survey return it.
struct Failure {
    explicit Failure(Error code, int module, std::string value = {}, int systemError = 0, bool timedOut = false)
        : code(code), module(module), value(std::move(value)), systemError(systemError), timedOut(timedOut)
    {
    }
    Error code;
    int module = 0;         // the module it concerns (the outcome names it)
    std::string value;      // fills the text's "%1"
    int systemError = 0;    // errno of a failed connection; 0 when none
    bool timedOut = false;  // the module stopped answering
};

// The outcome the user is shown for `failure`.
flashmere::Outcome outcomeOf(const Failure &failure);

}  // namespace module
