/*
 * Finds firmware files for a device kind on the command line. firmwareFolders gives the folders to
 * search: the one beside the running program, then the installed one, unless both resolve to the
 * same place. listFirmware lists a folder's regular files with the family's extension, sorted by
 * path. resolveFirmware keeps a path that exists or contains a slash and otherwise calls
 * findFirmware. findFirmware searches the folders in order, uses the first folder with exactly one
 * match, and fails on an ambiguous name.
 */
#include "firmwarelist.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "family.h"

namespace cli {

namespace {

// The folder of the running program's own file: a link on the PATH leads
// back to it, as it does for the windows.
std::string programFolder()
{
    char buffer[PATH_MAX];
    // readlink does not add a terminating NUL, so only n bytes are used; n <= 0 gives an empty
    // folder, leaving only the installed folder in the list.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    const std::string exe(buffer, size_t(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

std::string realPath(const std::string &path)
{
    // realpath with a null buffer allocates the result; on failure the path is returned as given,
    // so the comparison falls back to the text.
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    const std::string out = real;
    std::free(real);
    return out;
}

bool plainExists(const std::string &path)
{
    struct stat st {};
    // Also true when stat fails for a reason other than absence, such as EACCES, so such a path is
    // kept as given rather than searched for.
    return ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

std::vector<std::string> firmwareFolders(const std::string &kind)
{
    std::vector<std::string> folders;
    const flashmere::Family *family = flashmere::familyOf(kind);
    if (!family)
        return folders;
    const char *name = family->firmwareFolder;
    const std::string beside = programFolder();
    if (!beside.empty())
        folders.push_back(beside + "/" + name);
    const std::string installed = std::string(FLASHMERE_FIRMWARE_DIR) + "/" + name;
    // Keeps one folder from being listed twice when the program lies in the installed folder.
    if (folders.empty() || realPath(folders[0]) != realPath(installed))
        folders.push_back(installed);
    return folders;
}

std::vector<FirmwareEntry> listFirmware(const std::string &kind, const std::string &folder)
{
    std::vector<FirmwareEntry> entries;
    const flashmere::Family *family = flashmere::familyOf(kind);
    if (!family)
        return entries;
    const std::string extension = family->firmwareExtension;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return entries;
    while (const dirent *d = ::readdir(dir)) {
        const std::string file = d->d_name;
        // Skips dot files and names no longer than the extension, and matches the extension
        // without regard to case.
        if (file.empty() || file[0] == '.' || file.size() <= extension.size() ||
            ::strcasecmp(file.c_str() + file.size() - extension.size(), extension.c_str()) != 0)
            continue;
        const std::string path = folder + "/" + file;
        // Only a regular file (or a link to one) is firmware: a device or a
        // pipe would be read forever.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The entry's name is the file name without the part from its last dot; its size comes
        // from stat.
        entries.push_back({file.substr(0, file.rfind('.')), path, (long long)st.st_size});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const FirmwareEntry &a, const FirmwareEntry &b) { return a.path < b.path; });
    return entries;
}

bool resolveFirmware(const std::string &kind, const std::string &path, const std::string &given,
                     std::string &resolved, std::string &error)
{
    resolved = path;
    // Returns true with `resolved` unchanged when the path exists, no name was given, or the name
    // holds a slash.
    if (plainExists(path) || given.empty() || given.find('/') != std::string::npos)
        return true;
    return findFirmware(kind, given, resolved, error);
}

bool findFirmware(const std::string &kind, const std::string &name, std::string &path, std::string &error)
{
    const std::vector<std::string> folders = firmwareFolders(kind);
    std::string lookedIn;
    for (const std::string &folder : folders) {
        std::vector<std::string> matches;
        for (const FirmwareEntry &entry : listFirmware(kind, folder))
            if (entry.name == name || entry.path.compare(folder.size() + 1, std::string::npos, name) == 0)
                matches.push_back(entry.path);
        if (matches.size() == 1) {
            path = matches[0];
            return true;
        }
        if (matches.size() > 1) {
            error = "the name \"" + name + "\" is ambiguous: it names";
            for (size_t i = 0; i < matches.size(); ++i)
                error += (i == 0 ? " " : i + 1 == matches.size() ? " and " : ", ") + matches[i];
            error += "; give the file's path";
            return false;
        }
        // Only folders without a match are named in the final error.
        lookedIn += (lookedIn.empty() ? "" : ", ") + folder;
    }
    error = "File does not exist. There is no file \"" + name + "\" here, and no firmware of that name in " +
            lookedIn + " (see flashmere firmware " + kind + ").";
    return false;
}

}  // namespace cli
