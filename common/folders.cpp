/*
 * Creates each missing parent folder of a file path in turn, from the outermost inwards.
 */
#include "folders.h"

#include <cerrno>
#include <sys/stat.h>

namespace flashmere {

bool makeParentFolders(const std::string &file)
{
    // Searching from index 1 skips an absolute path's leading slash; the last component, the file
    // itself, is never created.
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        const std::string folder = file.substr(0, slash);
        // An existing folder counts as success.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

}  // namespace flashmere
