// The firmware folders the windows list, for the command line: a FIRMWARE
// argument may be a name as a window shows it, and `flashmere firmware`
// lists what the folders hold.
#pragma once

#include <string>
#include <vector>

namespace cli {

// One file as a window lists it: its name without the last extension, the
// path through the folder, its size.
struct FirmwareEntry {
    std::string name;
    std::string path;
    long long size = 0;
};

// A kind's firmware folder: the one beside the program's real file (links
// resolved, as the windows find theirs), then the installed one when it is
// another folder. Empty for an unknown kind.
std::vector<std::string> firmwareFolders(const std::string &kind);

// The files of `folder` a window of `kind` lists: non-hidden regular files
// (or links to one) ending in the kind's extension (.hex, or .bin for ecat;
// any letter case), sorted by name. Nothing when the folder is missing.
std::vector<FirmwareEntry> listFirmware(const std::string &kind, const std::string &folder);

// Looks `name` up in the kind's folders, in order: the first folder that has
// it decides. A name matches a file's listed name or its whole file name.
// True with `path` set when exactly one file there matches; false with the
// reason in `error` when none does anywhere (naming the folders looked in) or
// when two files of one folder do.
bool findFirmware(const std::string &kind, const std::string &name, std::string &path, std::string &error);

// The file a job's firmware is read from: `path` (the argument, or a plan's
// entry taken from the plan's folder) when something is there; otherwise,
// when `given` (the text as the user wrote it) is a plain name without a
// '/', the file findFirmware() finds by that name. A path that names
// nothing stays as it is (the loader says the file does not exist).
bool resolveFirmware(const std::string &kind, const std::string &path, const std::string &given,
                     std::string &resolved, std::string &error);

}  // namespace cli
