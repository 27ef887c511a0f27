#include "devicelock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "clock.h"

namespace flashmere {

namespace {

// The longest holder line read back; anything beyond is not ours.
constexpr size_t kHolderTextMax = 256;

std::string userName()
{
    const uid_t uid = ::geteuid();
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

// Letters, digits, dots and dashes stay; everything else is written as %XX,
// so two keys never share a file name.
std::string fileNameOf(const std::string &key)
{
    std::string out;
    for (unsigned char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            out += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// The holder's line as another program may show it: anyone may write the
// file, so only printable text goes out, on one line.
std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n')
            break;
        out += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return out;
}

// "program user pid" as the holder wrote it -> "program (user U, pid N)".
// The program's name may hold spaces; user and pid do not.
std::string holderText(std::string line)
{
    line = printable(line);
    const size_t pidAt = line.rfind(' ');
    if (pidAt == std::string::npos || pidAt == 0)
        return std::string();
    const size_t userAt = line.rfind(' ', pidAt - 1);
    if (userAt == std::string::npos || userAt == 0)
        return std::string();
    const std::string pid = line.substr(pidAt + 1);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        return std::string();
    return line.substr(0, userAt) + " (user " + line.substr(userAt + 1, pidAt - userAt - 1) + ", pid " + pid + ")";
}

std::string readHolder(int fd)
{
    // The holder writes its line right after taking the lock: a refusal in
    // between waits a moment for it rather than naming nobody.
    for (int attempt = 0; attempt < 20; ++attempt) {
        char buffer[kHolderTextMax];
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            const std::string text = holderText(std::string(buffer, size_t(got)));
            if (!text.empty())
                return text;
        }
        steadyClock().sleepMs(5);
    }
    return "another program";
}

int openLockFile(const std::string &path, bool &writable)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        writable = true;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && (errno == EACCES || errno == EPERM)) {
            // Made by a user whose file we may read only: the lock works on a
            // read-only descriptor, only our name cannot be written.
            writable = false;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd >= 0 || errno != ENOENT)
            return fd;
        // Not there yet. Created exclusively: in a sticky folder such as
        // /run/lock, opening another user's file with O_CREAT is refused.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            // Readable and writable by every user whatever the umask, so the
            // next holder, whoever it is, can name itself.
            ::fchmod(fd, 0666);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

}  // namespace

std::string couplerDeviceKey(const std::string &ip, int modbusPort)
{
    return modbusPort == kDefaultModbusPort ? "ip " + ip : "ip " + ip + " port " + std::to_string(modbusPort);
}

std::string adapterDeviceKey(const std::string &adapter)
{
    return "adapter " + adapter;
}

unsigned long long networkNamespaceId()
{
    struct stat st {};
    return ::stat("/proc/self/ns/net", &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

std::string defaultLockDirectory()
{
    return ::access("/run/lock", W_OK | X_OK) == 0 ? "/run/lock" : "/tmp";
}

DeviceLock::DeviceLock(std::string directory) : m_directory(std::move(directory)) {}

DeviceLock::~DeviceLock()
{
    release();
}

std::string DeviceLock::pathOf(const std::string &key) const
{
    const std::string directory = m_directory.empty() ? defaultLockDirectory() : m_directory;
    return directory + "/flashmere-" + fileNameOf(key) + "-net" + std::to_string(networkNamespaceId()) + ".lock";
}

namespace {

std::string cannotLock(const std::string &device, const std::string &path, int error)
{
    return "Cannot lock " + device + " against other programs (" + path + ": " + std::strerror(error) + ")";
}

}  // namespace

bool DeviceLock::acquire(const std::string &key, const std::string &device, std::string &refusal,
                         const std::string &program)
{
    release();
    const std::string path = pathOf(key);
    bool writable = true;
    const int fd = openLockFile(path, writable);
    if (fd < 0) {
        refusal = cannotLock(device, path, errno);
        return false;
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        refusal = error == EWOULDBLOCK
                      ? device + " is being updated by " + readHolder(fd)
                      : cannotLock(device, path, error);
        ::close(fd);
        return false;
    }
    if (writable) {
        const std::string line = (program.empty() ? std::string(program_invocation_short_name) : program) + " " +
                                 userName() + " " + std::to_string(::getpid()) + "\n";
        // Only the name shown to a refused program depends on these.
        if (::ftruncate(fd, 0) == 0)
            (void)!::pwrite(fd, line.data(), line.size(), 0);
    }
    m_fd = fd;
    return true;
}

void DeviceLock::release()
{
    if (m_fd >= 0) {
        // The file stays: the next holder opens the same one.
        ::close(m_fd);
        m_fd = -1;
    }
}

}  // namespace flashmere
