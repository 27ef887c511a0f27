// The update history line of an update a window ran. Every window writes it
// the same way, so the command line's history shows the windows' updates in
// the same terms as its own.
#pragma once

#include <string>

#include "firmwareinfo.h"
#include "hexcore.h"
#include "history.h"
#include "update.h"

// Appends the line of one update that got as far as its engine: `target`
// holds the kind, the target's fields and whether the model check was
// skipped; the time, program, version, user, host, the firmware file's
// path, size and SHA-256 and the outcome are filled in here. A line that
// cannot be written is reported on the debug stream only: the history must
// never stand between the user and the outcome of an update.
// `loaded` is what the loader read for the image (the file may have been
// replaced since); null when the run ended before the image was loaded, and
// then the file is described as it lies now. `check` is the file's check at
// "Update": the line names its version and signer (null: none was made).
// Whether the device's identity was compared comes from the outcome.
void recordWindowUpdate(const char *program, flashmere::HistoryEntry target, const std::string &firmwarePath,
                        const hex::FileDigest *loaded, const flashmere::Outcome &outcome, double seconds,
                        const flashmere::FirmwareCheck *check = nullptr);
