// How a program gets its EtherCAT packet socket: it opens it itself when it
// may (root, or a capability of its own), and otherwise runs the helper
// flashmere-rawsock, which holds cap_net_raw, opens the socket and passes it
// back over a Unix socket. The programs users run (the command line, the
// windows) thus carry no capability: they load code a user can choose (Qt
// plugins, libraries named by the environment), the helper loads none.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ecat/link.h"
#include "ecat/rawsocket.h"

#ifndef FLASHMERE_RAWSOCK_INSTALLED
#define FLASHMERE_RAWSOCK_INSTALLED "/usr/lib/flashmere/flashmere-rawsock"
#endif

namespace ecat {
namespace {

constexpr const char *kHelperName = "flashmere-rawsock";

int fail(std::string *error, const std::string &text)
{
    if (error)
        *error = text;
    return -1;
}

std::string notEthernet(const std::string &adapter)
{
    return adapter + " is not an Ethernet adapter.";
}

// The helper to run: beside this program's own file (the resolved path, so
// a link on the PATH leads to the real program, and a build tree finds its
// own), else the installed one. Empty when neither exists.
std::string findHelper(std::string *looked)
{
    std::vector<std::string> candidates;
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string dir(self, size_t(length));
        dir.erase(dir.rfind('/') + 1);
        candidates.push_back(dir + kHelperName);
    }
    if (candidates.empty() || candidates.front() != FLASHMERE_RAWSOCK_INSTALLED)
        candidates.push_back(FLASHMERE_RAWSOCK_INSTALLED);
    for (const std::string &path : candidates) {
        if (looked)
            *looked += (looked->empty() ? "" : " or ") + path;
        if (::access(path.c_str(), F_OK) == 0)
            return path;
    }
    return std::string();
}

// The file setcap accepts: the helper itself, never a link to it.
std::string realFile(const std::string &path)
{
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string userName()
{
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "USER";
}

// The sentence for a user who may not run the helper: the group its file
// belongs to is the one that may.
std::string notInGroup(const std::string &adapter, const std::string &helper)
{
    struct stat info;
    struct group entry;
    struct group *found = nullptr;
    std::vector<char> buffer(65536);
    const std::string user = userName();
    if (::stat(helper.c_str(), &info) != 0 || info.st_gid == 0 ||
        ::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return "Raw network access to " + adapter + " needs the helper " + realFile(helper) + ", which " + user +
               " may not run: ask an administrator.";
    const std::string group = found->gr_name;
    for (char **member = found->gr_mem; member && *member; ++member)
        if (user == *member)
            return "Raw network access to " + adapter + " needs membership in the group " + group + ": " + user +
                   " was added to it after logging in; log in again (or run 'newgrp " + group + "').";
    return "Raw network access to " + adapter + " needs membership in the group " + group +
           ": ask an administrator to run 'adduser " + user + " " + group + "', then log in again.";
}

bool isPacketSocket(int fd)
{
    int domain = 0, type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_PACKET)
        return false;
    length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_RAW;
}

// Runs `helper` for `adapter` (no shell, an empty environment, our end of a
// socket pair as its standard input) and takes the socket it sends.
int runHelper(const std::string &helper, const std::string &adapter, std::string *error)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fail(error, std::string("socketpair: ") + std::strerror(errno));
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        const int saved = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        return fail(error, std::string("pipe: ") + std::strerror(saved));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::string name = kHelperName;
    std::string argument = adapter;
    char *argv[] = {&name[0], &argument[0], nullptr};
    char *envp[] = {nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        ::close(errPipe[0]);
        if (spawned == EACCES || spawned == EPERM)
            return fail(error, notInGroup(adapter, helper));
        return fail(error, "Could not run " + realFile(helper) + ": " + std::strerror(spawned));
    }

    int fd = receiveDescriptor(pair[0]);
    ::close(pair[0]);
    // The helper writes one line at most; it ends once it has sent.
    std::string said;
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(errPipe[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (said.size() < 1024)
            said.append(chunk, size_t(n));
    }
    ::close(errPipe[0]);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    int status = 0;
    pid_t reaped;
    do
        reaped = ::waitpid(pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    const bool exited = reaped == pid && WIFEXITED(status);
    const int code = exited ? WEXITSTATUS(status) : -1;

    if (fd >= 0 && (reaped != pid || code == kRawsockSent)) {
        if (isPacketSocket(fd))
            return fd;
        ::close(fd);
        return fail(error, realFile(helper) + " sent something other than a packet socket.");
    }
    if (fd >= 0)
        ::close(fd);
    const std::string file = realFile(helper);
    switch (code) {
    case kRawsockNoSuchAdapter:
        return fail(error, noSuchAdapter(adapter));
    case kRawsockNotEthernet:
        return fail(error, notEthernet(adapter));
    case kRawsockNotPermitted:
        return fail(error, "Raw network access to " + adapter + " goes through the helper " + file +
                               ", which lacks its capability: an administrator restores it with 'setcap "
                               "cap_net_raw+ep " + file + "' (it is lost when the file is replaced or copied).");
    default:
        break;
    }
    std::string text = "Raw network access to " + adapter + " failed: " + file;
    if (!exited)
        text += WIFSIGNALED(status) ? " was killed by signal " + std::to_string(WTERMSIG(status)) : " did not end";
    else
        text += " ended with status " + std::to_string(code);
    if (!said.empty())
        text += " (" + said + ")";
    return fail(error, text + ".");
}

}  // namespace

std::string noSuchAdapter(const std::string &adapter)
{
    return "There is no network adapter named " + adapter + " (see ip link).";
}

int openAdapterSocket(const std::string &adapter, std::string *error)
{
    if (!isAdapterName(adapter.c_str()))
        return fail(error, "\"" + adapter + "\" is not a network adapter name (1 to 15 letters, digits or -_.@+, not starting with -).");
    RawSocketStatus status = RawSocketStatus::Failed;
    int systemError = 0;
    const int fd = openEcatSocket(adapter.c_str(), &status, &systemError);
    switch (status) {
    case RawSocketStatus::Opened:
        return fd;
    case RawSocketStatus::BadName:
    case RawSocketStatus::NoSuchAdapter:
        return fail(error, noSuchAdapter(adapter));
    case RawSocketStatus::NotEthernet:
        return fail(error, notEthernet(adapter));
    case RawSocketStatus::Failed:
        return fail(error, adapter + ": " + std::strerror(systemError));
    case RawSocketStatus::NotPermitted:
        break;
    }
    std::string looked;
    const std::string helper = findHelper(&looked);
    if (helper.empty())
        return fail(error, "Raw network access to " + adapter + " needs root or the helper " + kHelperName +
                               ", which is not installed (looked for " + looked + ").");
    return runHelper(helper, adapter, error);
}

}  // namespace ecat
