// Making the folders a per-user file lives in.
#pragma once

#include <string>

namespace flashmere {

// Makes every missing folder on the way to `file` (mode 0700: the per-user
// folders hold the user's choices and history). False when one cannot be made.
bool makeParentFolders(const std::string &file);

}  // namespace flashmere
