// The row shape of a device family's error table: each family names its
// failures with one enum class of codes (ending in a Count sentinel) and keeps
// one table, in the order of the codes, from code to what the user is shown.
// The family's lookup (errorRow) and its outcomeOf(failure) make every box
// text of a failure from that table only.
#pragma once

#include "update.h"

namespace flashmere {

template <typename Code>
struct ErrorRow {
    Code code;
    Result result;
    const char *title;  // "": the box is titled with the program's name
    const char *text;   // "%1".. are filled from the failure's values, in order
    // The text quotes bytes the device sent: escaped, cut to a few lines for
    // the box (whole in its details), never shown as markup.
    bool quotesReply = false;
};

}  // namespace flashmere
