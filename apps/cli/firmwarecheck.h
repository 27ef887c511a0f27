// What the command line says about a firmware file's description, signature
// and the policy: the listing's line, `flashmere firmware verify`, and the
// trust settings' warnings.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "firmwareinfo.h"

namespace cli {

// The policy and keys the programs use, with what could not be trusted or
// read written to standard error ("flashmere: ...").
flashmere::Trust loadSystemTrust();

// One line for the listing: "version 2.1.0, released 2026-11-30, fits
// Qm-AN4T-01, signed by 5F3A0B12C4D6E8F0", "no description", with "; not
// usable: ..." when the file may not be sent (only that when its
// description is unusable).
std::string checkLine(const flashmere::FirmwareCheck &check);

// The check as JSON fields: "usable", "why", "description" (an object or
// null), "description_problem", "signature", "key_id", "key_file",
// "trusted_comment".
nlohmann::json checkJson(const flashmere::FirmwareCheck &check);

// flashmere firmware verify FILE [--json]: 0 usable, 1 not, 2 no such file.
int runVerify(const std::string &path, bool json, const flashmere::Trust &trust);

}  // namespace cli
