// The shape of a device family's error table: one row per code of the
// family's Error enum (None first, Count last), saying what the user is
// shown, and the one lookup of a row. A family's errors.h declares its codes
// and its rows; its engine makes every outcome from them.
#pragma once

#include <cstddef>

#include "update.h"

namespace flashmere {

template <typename Code>
struct ErrorRow {
    Code code;
    const char *name;  // what went wrong, for a log line
    Result result;
    // The box's title and text, untranslated, with place markers ("%1",
    // ...) for the detail the family fills in; an empty title: the box is
    // titled with the program's name.
    const char *title;
    const char *text;
    bool timedOut;  // the device (or its link) stopped answering
};

// The row of `code` in `rows`, which hold one row per code in the order of
// the codes; the first row (no error) for a value outside the table.
template <typename Code, size_t N>
const ErrorRow<Code> &errorRowOf(const ErrorRow<Code> (&rows)[N], Code code)
{
    static_assert(N == size_t(Code::Count), "one row per error code");
    const size_t at = size_t(code);
    return at < N ? rows[at] : rows[0];
}

}  // namespace flashmere
