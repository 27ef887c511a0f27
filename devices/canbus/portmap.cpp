#include "canbus/portmap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "folders.h"

namespace portmap {

namespace {

const char kGroup[] = "[Ports]";

std::string trimmed(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// A value as the settings store writes it: optionally in double quotes,
// with backslash escapes, a leading '@' doubled; blanks outside quotes
// before a comment do not count. What follows the ';' of a comment goes to
// `comment`.
std::string unescaped(const std::string &raw, std::string *comment = nullptr)
{
    std::string out;
    size_t kept = 0;  // length without trailing blanks outside quotes
    bool quoted = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
            kept = out.size();
        } else if (c == ';' && !quoted) {
            if (comment)
                *comment = trimmed(std::string_view(raw).substr(i + 1));
            break;
        } else {
            out += c;
            if (quoted || (c != ' ' && c != '\t'))
                kept = out.size();
        }
    }
    out.resize(kept);
    if (out.compare(0, 2, "@@") == 0)
        out.erase(0, 1);
    return out;
}

std::string escaped(const std::string &value)
{
    bool quote = value.empty() ? false : (value.front() == ' ' || value.back() == ' ');
    std::string body;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            body += '\\';
            body += c;
        } else {
            if (c == ';' || c == ',' || c == '=')
                quote = true;
            body += c;
        }
    }
    if (!body.empty() && body.front() == '@')
        body.insert(0, 1, '@');
    return quote ? '"' + body + '"' : body;
}

std::vector<std::string> lines(const std::string &file)
{
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

bool isGroupLine(const std::string &line) { return !trimmed(line).empty() && trimmed(line).front() == '['; }

// The key of a "key=value" line of the Ports group, "" for anything else.
std::string keyOf(const std::string &line)
{
    const size_t equals = line.find('=');
    return equals == std::string::npos ? std::string() : trimmed(std::string_view(line).substr(0, equals));
}

// One entry as stored: the device name and, for a pseudo-terminal, which
// terminal it was given to.
struct Stored {
    std::string device;
    std::string terminal;
    bool operator==(const Stored &other) const { return device == other.device && terminal == other.terminal; }
};
using Entries = std::map<int, Stored>;

const char kTerminalMark[] = "terminal ";

// "terminal 136:4 made 1765630000.123456789" for a pseudo-terminal (the
// device number and the time the kernel made its node), "" for anything else.
std::string terminalOf(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return std::string();
    const unsigned major = ::major(st.st_rdev);
    if (major < 136 || major > 143)  // the pseudo-terminal slaves' majors
        return std::string();
    char text[96];
    std::snprintf(text, sizeof text, "%s%u:%u made %lld.%09ld", kTerminalMark, major, ::minor(st.st_rdev),
                  (long long)st.st_ctim.tv_sec, long(st.st_ctim.tv_nsec));
    return text;
}

Entries readEntries(const std::vector<std::string> &content)
{
    std::map<std::string, Stored> byKey;  // by key, as the store orders them
    bool inGroup = false;
    for (const std::string &line : content) {
        if (isGroupLine(line)) {
            inGroup = trimmed(line) == kGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const std::string key = keyOf(line);
        if (key.empty())
            continue;
        std::string comment;
        Stored stored;
        stored.device = unescaped(trimmed(std::string_view(line).substr(line.find('=') + 1)), &comment);
        if (comment.compare(0, sizeof kTerminalMark - 1, kTerminalMark) == 0)
            stored.terminal = comment;
        byKey[key] = stored;
    }
    Entries entries;
    for (const auto &[key, stored] : byKey) {
        const int number = parsePortName(key);
        if (number > 0 && !stored.device.empty())
            entries.emplace(number, stored);
    }
    return entries;
}

// An entry of a pseudo-terminal that has closed (or whose name another one
// now has): the terminal it was given to can never come back.
bool terminalGone(const Stored &stored) { return !stored.terminal.empty() && terminalOf(stored.device) != stored.terminal; }

// Writes the file whole and puts it in place in one step, so that a reader
// never sees half of it.
bool store(const std::string &file, const std::vector<std::string> &content)
{
    const std::string temporary = file + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string &line : content)
            out << line << '\n';
        out.flush();
        if (!out) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The lock every program that changes the file holds from its read to its
// rename. It lives in a file of its own, which is never replaced, so that
// the rename of the mapping file cannot take the lock away from a waiter.
class ChangeLock {
public:
    explicit ChangeLock(const std::string &file)
    {
        if (!flashmere::makeParentFolders(file))
            return;
        m_fd = ::open((file + ".flock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~ChangeLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ChangeLock(const ChangeLock &) = delete;
    ChangeLock &operator=(const ChangeLock &) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Changes the entries of `file` under the lock: `edit` gets them as they
// are now and leaves them as they shall be. Lines of the numbers that
// changed go; their new entries come after the group's last entry. Entries
// of pseudo-terminals that are gone go as well. Nothing is written when
// nothing changed.
bool change(const std::string &file, const std::function<void(Entries &)> &edit)
{
    const ChangeLock lock(file);
    if (!lock.held())
        return false;
    const std::vector<std::string> content = lines(file);
    const Entries before = readEntries(content);
    Entries after = before;
    for (auto it = after.begin(); it != after.end();)
        it = terminalGone(it->second) ? after.erase(it) : std::next(it);
    edit(after);

    std::set<int> changed;
    for (const auto &[number, stored] : before) {
        const auto now = after.find(number);
        if (now == after.end() || !(now->second == stored))
            changed.insert(number);
    }
    for (const auto &[number, stored] : after)
        if (!before.count(number))
            changed.insert(number);
    if (changed.empty())
        return true;

    std::vector<std::string> out;
    bool inGroup = false;
    bool sawGroup = false;
    size_t groupEnd = std::string::npos;
    for (const std::string &line : content) {
        if (isGroupLine(line)) {
            if (inGroup)
                groupEnd = out.size();
            inGroup = trimmed(line) == kGroup;
            sawGroup = sawGroup || inGroup;
        } else if (inGroup && changed.count(parsePortName(keyOf(line)))) {
            continue;
        }
        out.push_back(line);
    }
    if (inGroup)
        groupEnd = out.size();
    std::vector<std::string> added;
    for (int number : changed) {
        const auto it = after.find(number);
        if (it == after.end())
            continue;
        std::string entry = "COM" + std::to_string(number) + "=" + escaped(it->second.device);
        if (!it->second.terminal.empty())
            entry += " ; " + it->second.terminal;
        added.push_back(entry);
    }
    if (!added.empty()) {
        if (!sawGroup) {
            if (!out.empty() && !trimmed(out.back()).empty())
                out.emplace_back();
            out.emplace_back(kGroup);
            out.insert(out.end(), added.begin(), added.end());
        } else {
            // After the group's last entry, before any blank line that ends it.
            size_t at = groupEnd;
            while (at > 0 && trimmed(out[at - 1]).empty())
                --at;
            out.insert(out.begin() + long(at), added.begin(), added.end());
        }
    }
    return store(file, out);
}

std::string realPath(const std::string &path)
{
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string out = real;
    std::free(real);
    return out;
}

bool isUnder(const std::string &path, const std::string &folder)
{
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

int parsePortName(std::string_view name)
{
    if (name.size() <= 3)
        return 0;
    for (size_t i = 0; i < 3; ++i)
        if ((name[i] | 0x20) != "com"[i])
            return 0;
    long long number = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        number = number * 10 + (name[i] - '0');
        if (number > INT_MAX)
            return 0;
    }
    return int(number);
}

std::string defaultMappingFile()
{
    const char *config = std::getenv("XDG_CONFIG_HOME");
    std::string folder;
    if (config && config[0] == '/') {
        folder = config;
    } else {
        const char *home = std::getenv("HOME");
        folder = std::string(home ? home : "") + "/.config";
    }
    return folder + "/Korvane/com-ports.conf";
}

Mapping read(const std::string &file)
{
    Mapping mapping;
    for (const auto &[number, stored] : readEntries(lines(file)))
        mapping.emplace(number, stored.device);
    return mapping;
}

std::string devicePathForPort(int number, const std::string &file)
{
    if (number <= 0)
        return std::string();
    const Mapping mapping = read(file);
    const auto it = mapping.find(number);
    return it == mapping.end() ? std::string() : it->second;
}

Resolution resolve(int number, const std::string &file, const std::string &links)
{
    Resolution out;
    const std::string com = "COM " + std::to_string(number);
    const Entries entries = readEntries(lines(file));
    const auto it = number > 0 ? entries.find(number) : entries.end();
    if (it == entries.end()) {
        out.error = com + " is not given to any serial device (" + file + ")";
        return out;
    }
    const Stored &stored = it->second;
    const std::string given = com + " was given to " + stored.device;
    struct stat st {};
    if (::stat(stored.device.c_str(), &st) != 0) {
        out.error = given + ", which is not there any more (unplugged, or the program that made it has ended)";
        return out;
    }
    if (terminalGone(stored)) {
        out.error = given + ", which is now another terminal than the one the number was given to";
        return out;
    }
    // A plain name such as /dev/ttyUSB0 goes to whichever adapter was
    // plugged in first: when the one there now has a stable name that holds
    // another number, this number is not its own.
    if (!isUnder(stored.device, links)) {
        const std::string stable = stableName(stored.device, links);
        for (const auto &[other, entry] : entries) {
            if (other != number && !stable.empty() && entry.device == stable) {
                out.error = given + ", which is now the device of COM " + std::to_string(other) + " (" + stable + ")";
                return out;
            }
        }
    }
    out.path = stored.device;
    return out;
}

std::string stableName(const std::string &devicePath, const std::string &links)
{
    const std::string canonical = realPath(devicePath);
    if (canonical.empty())
        return std::string();
    for (const char *kind : {"/by-id", "/by-path"}) {
        const std::string folder = links + kind;
        DIR *dir = ::opendir(folder.c_str());
        if (!dir)
            continue;
        std::vector<std::string> names;
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const std::string link = folder + "/" + name;
            if (realPath(link) == canonical)
                return link;
        }
    }
    return std::string();
}

bool setEntry(const std::string &file, int number, const std::string &device, const std::string &links)
{
    std::string name = device;
    if (!isUnder(device, links)) {
        const std::string stable = stableName(device, links);
        if (!stable.empty())
            name = stable;
    }
    const Stored stored{name, terminalOf(name)};
    return change(file, [&](Entries &entries) { entries[number] = stored; });
}

bool removeEntry(const std::string &file, int number)
{
    return change(file, [&](Entries &entries) { entries.erase(number); });
}

std::vector<Port> assignNumbers(const std::vector<Device> &present, Mapping &mapping,
                                const std::function<bool(const std::string &)> &isUsableDevice)
{
    std::vector<Port> ports;
    std::set<int> used;
    std::vector<const Device *> unnumbered;

    for (const Device &device : present) {
        int number = 0;
        for (const auto &[candidate, identity] : mapping) {
            if (!used.count(candidate) && (identity == device.identity || identity == device.devicePath)) {
                number = candidate;
                break;
            }
        }
        if (number == 0) {
            unnumbered.push_back(&device);
            continue;
        }
        used.insert(number);
        ports.push_back({number, device.devicePath, mapping[number]});
    }

    // On-board ports keep their conventional numbers (ttyS0 = COM1) free for
    // themselves; everything else takes the lowest number nobody claims.
    std::set<int> reserved;
    for (const Device *device : unnumbered)
        if (device->preferredNumber > 0)
            reserved.insert(device->preferredNumber);
    for (const Device *device : unnumbered) {
        int number = device->preferredNumber;
        if (number <= 0 || mapping.count(number)) {
            number = 1;
            while (mapping.count(number) || reserved.count(number))
                ++number;
        }
        reserved.erase(number);
        mapping[number] = device->identity;
        used.insert(number);
        ports.push_back({number, device->devicePath, device->identity});
    }

    // Entries of the mapping that no scanned device claimed: a device named by
    // hand (a pseudo-terminal, a port type not scanned for) that is there now.
    std::set<std::string> claimed;
    for (const Port &port : ports) {
        claimed.insert(port.devicePath);
        claimed.insert(port.identity);
    }
    for (const auto &[number, identity] : mapping) {
        if (used.count(number) || claimed.count(identity))
            continue;
        if (isUsableDevice(identity))
            ports.push_back({number, identity, identity});
    }

    std::sort(ports.begin(), ports.end(), [](const Port &a, const Port &b) { return a.number < b.number; });
    return ports;
}

std::vector<Port> numberPorts(const std::string &file, const std::vector<Device> &present, bool *stored)
{
    std::vector<Port> ports;
    const bool written = change(file, [&](Entries &entries) {
        Mapping mapping;
        for (const auto &[number, entry] : entries)
            mapping.emplace(number, entry.device);
        ports = assignNumbers(present, mapping, isCharacterDevice);
        for (const auto &[number, identity] : mapping)
            if (!entries.count(number))
                entries[number] = {identity, terminalOf(identity)};
    });
    if (stored)
        *stored = written;
    return ports;
}

bool isCharacterDevice(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace portmap
