// The shape of a device family's error table. Each family names its failures
// with one enum class of codes (ending in a Count sentinel) and keeps one
// table, in the order of the codes, from code to what the user is shown; its
// outcomeOf(failure) makes every box of a failure from that table only.
//
//     const coupler::ErrorRow &row = coupler::errorRow(coupler::Error::NoAnswer);
//     // row.result, row.title ("": the program's name), row.text ("%1"...)
#pragma once

#include <cstddef>

#include "update.h"

namespace flashmere {

template <typename Code>
struct ErrorRow {
    Code code;
    const char *name;  // what went wrong, in a few words, for a log line
    Result result;
    // The box's title and text, untranslated, with place markers ("%1",
    // ...) for the detail the family fills in; an empty title: the box is
    // titled with the program's name.
    const char *title;
    const char *text;
    bool timedOut = false;  // the device (or its link) stopped answering
    // The text quotes bytes the device sent: escaped, cut to a few lines for
    // the box (whole in its details), never shown as markup.
    bool quotesReply = false;
};

// The row of `code` in `rows`, which hold one row per code in the order of
// the codes; the first row for a value outside the table.
template <typename Code, size_t N>
const ErrorRow<Code> &errorRowOf(const ErrorRow<Code> (&rows)[N], Code code)
{
    static_assert(N == size_t(Code::Count), "one row per error code");
    const size_t at = size_t(code);
    return at < N ? rows[at] : rows[0];
}

}  // namespace flashmere
