#include "canbus/link_posix.h"

#include "canbus/portmap.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace canbus {

namespace {

// Deadlines in microseconds of the one steady clock.
int64_t deadlineAfterMs(int ms)
{
    return flashmere::steadyClock().nowUs() + int64_t(ms) * 1000;
}

int millisecondsLeft(int64_t deadlineUs)
{
    const int64_t left = (deadlineUs - flashmere::steadyClock().nowUs()) / 1000;
    return left > 0 ? int(left) : 0;
}

}  // namespace

PortFactory posixPorts(std::string mappingFile)
{
    return [mappingFile] { return std::make_unique<PosixSerialPort>(mappingFile); };
}

PosixSerialPort::PosixSerialPort(std::string mappingFile)
    : m_mappingFile(mappingFile.empty() ? portmap::defaultMappingFile() : std::move(mappingFile))
{
}

PosixSerialPort::~PosixSerialPort() { close(); }

bool PosixSerialPort::open(int comNumber)
{
    // A number whose device is gone, or is now another one, is refused: an
    // update must never reach a device the number was not given to.
    const portmap::Resolution resolved = portmap::resolve(comNumber, m_mappingFile);
    if (resolved.path.empty()) {
        close();
        m_error = ENOENT;
        m_errorText = resolved.error + ".";
        return false;
    }
    return openDevice(resolved.path);
}

void PosixSerialPort::makeRaw(termios &t)
{
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CRTSCTS);
    t.c_cflag |= tcflag_t(CS8 | CREAD | CLOCAL);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

bool PosixSerialPort::openDevice(const std::string &devicePath)
{
    close();
    m_errorText.clear();
    // Non-blocking so that a port without carrier does not hold the open; the
    // reads and writes wait through poll() instead.
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_error = errno;
        return false;
    }
    // The advisory lock is what keeps a second program (or a second open in
    // this one) out; TIOCEXCL alone does not stop a privileged process.
    if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_error = errno;
        ::close(fd);
        return false;
    }
    ::ioctl(fd, TIOCEXCL);
    // A terminal left in line mode would echo, translate line ends and react
    // to control characters inside binary frames.
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        m_error = errno;
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return false;
    }
    makeRaw(settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        m_error = errno;
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_lost = false;
    m_error = 0;
    return true;
}

bool PosixSerialPort::purge()
{
    return m_fd >= 0 && ::tcflush(m_fd, TCIOFLUSH) == 0;
}

bool PosixSerialPort::write(const uint8_t *data, int length)
{
    if (m_fd < 0)
        return false;
    // Writes have no time-out of their own; this bound only keeps a wedged
    // port (flow control held off) from hanging the program for ever.
    const int64_t deadline = deadlineAfterMs(kSerialReadTimeoutMs);
    int written = 0;
    while (written < length) {
        const ssize_t n = ::write(m_fd, data + written, size_t(length - written));
        if (n > 0) {
            written += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd p{m_fd, POLLOUT, 0};
        const int left = millisecondsLeft(deadline);
        if (left == 0 || (::poll(&p, 1, left) < 0 && errno != EINTR))
            return false;
    }
    return true;
}

int PosixSerialPort::read(uint8_t *data, int length)
{
    if (m_fd < 0 || length <= 0)
        return 0;
    const int64_t deadline = deadlineAfterMs(m_readTimeoutMs);
    int received = 0;
    while (received < length) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0)
            break;  // time-out
        if (!(p.revents & POLLIN)) {
            m_lost = true;  // hang-up or error without data
            m_error = EIO;
            break;
        }
        const ssize_t n = ::read(m_fd, data + received, size_t(length - received));
        if (n > 0) {
            received += int(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // End of file or an error (a vanished device, a pty without master):
        // nothing more will come, so do not spin until the deadline.
        m_error = n < 0 ? errno : EIO;
        m_lost = true;
        break;
    }
    return received;
}

void PosixSerialPort::close()
{
    if (m_fd < 0)
        return;
    // The exclusive flag belongs to the terminal, not to this descriptor; it
    // would outlive us while anyone else keeps the device open.
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace canbus
