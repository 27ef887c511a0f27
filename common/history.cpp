#include "history.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "folders.h"

namespace flashmere {

using nlohmann::json;

const char *historyResultWord(const Outcome &outcome)
{
    switch (outcome.result) {
    case Result::Updated:
        return "updated";
    case Result::Stopped:
        return "cancelled";
    case Result::ImageRefused:
        return "refused";
    case Result::NoConnection:
    case Result::DeviceFailed:
    case Result::VerificationFailed:
        break;
    }
    return "failed";
}

std::string HistoryEntry::targetText() const
{
    const Family *family = familyOf(kind);
    return family ? family->targetText(*this) : std::string();
}

bool lookUpAccount(uid_t uid, Account &account, size_t bufferSize)
{
    // getpwuid() hands every caller the same static record, and the history
    // is stamped from several job threads at once: the reentrant call fills
    // a buffer of this call's own, grown while the record does not fit.
    if (bufferSize == 0) {
        const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        bufferSize = suggested > 0 ? size_t(suggested) : 1024;
    }
    std::vector<char> buffer(bufferSize);
    for (;;) {
        passwd record {};
        passwd *found = nullptr;
        const int error = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found)
            return false;
        account.name = record.pw_name ? record.pw_name : "";
        account.home = record.pw_dir ? record.pw_dir : "";
        return true;
    }
}

std::string historyPath()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data && *data == '/') {
        base = data;
    } else {
        const char *home = std::getenv("HOME");
        std::string folder = home ? home : "";
        if (folder.empty()) {
            Account account;
            folder = lookUpAccount(::getuid(), account) && !account.home.empty() ? account.home : "/";
        }
        base = folder + "/.local/share";
    }
    return base + "/Flashmere/history.jsonl";
}

void stampHistoryEntry(HistoryEntry &entry)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    entry.time = text;

    Account account;
    if (lookUpAccount(::geteuid(), account))
        entry.user = account.name;
    else if (const char *user = std::getenv("USER"))
        entry.user = user;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
        entry.host = host;
}

namespace {

json toJson(const HistoryEntry &e)
{
    // The parts of the kind's family; a listen port only when one was asked for.
    json target = json::object();
    if (const Family *family = familyOf(e.kind)) {
        if (family->has(kTargetIp))
            target["ip"] = e.ip;
        if (family->has(kTargetListenPort) && e.listenPort)
            target["listen_port"] = e.listenPort;
        if (family->has(kTargetModules))
            target["modules"] = e.modules;
        if (family->has(kTargetSerialPort))
            target["port"] = e.port;
        if (family->has(kTargetNode))
            target["node"] = e.node;
        if (family->has(kTargetAdapter))
            target["adapter"] = e.adapter;
        // The first slave is left out: its lines are those written before
        // slaves had a number, and a line without one means the first.
        if (family->has(kTargetSlave) && e.slave != 1)
            target["slave"] = e.slave;
    }
    json j = {
        {"time", e.time},
        {"program", e.program},
        {"version", e.version},
        {"user", e.user},
        {"host", e.host},
        {"kind", e.kind},
        {"target", target},
        {"firmware", {{"path", e.firmwarePath}, {"size", e.firmwareSize}, {"sha256", e.firmwareSha256}}},
        {"result", e.result},
        {"title", e.title},
        {"text", e.text},
        {"seconds", e.seconds},
        {"model_check_skipped", e.modelCheckSkipped},
    };
    // Known only for a file with a description; a line without it is what
    // every line was before files had versions.
    if (!e.firmwareVersion.empty())
        j["firmware"]["version"] = e.firmwareVersion;
    return j;
}

// Throws on a line that is not a history entry.
HistoryEntry fromJson(const json &j)
{
    HistoryEntry e;
    e.time = j.at("time").get<std::string>();
    e.program = j.at("program").get<std::string>();
    e.version = j.value("version", "");
    e.user = j.value("user", "");
    e.host = j.value("host", "");
    e.kind = j.at("kind").get<std::string>();
    const json &target = j.at("target");
    e.ip = target.value("ip", "");
    e.listenPort = target.value("listen_port", 0);
    e.modules = target.value("modules", "");
    e.port = target.value("port", "");
    e.node = target.value("node", 0);
    e.adapter = target.value("adapter", "");
    e.slave = target.value("slave", 1);
    const json &firmware = j.at("firmware");
    e.firmwarePath = firmware.value("path", "");
    e.firmwareSize = firmware.value("size", 0LL);
    e.firmwareSha256 = firmware.value("sha256", "");
    // Anything but a text (a null written by another program) is no version.
    if (firmware.contains("version") && firmware["version"].is_string())
        e.firmwareVersion = firmware["version"].get<std::string>();
    e.result = j.at("result").get<std::string>();
    e.title = j.value("title", "");
    e.text = j.value("text", "");
    e.seconds = j.value("seconds", 0.0);
    e.modelCheckSkipped = j.value("model_check_skipped", false);
    return e;
}

}  // namespace

std::string historyLine(const HistoryEntry &entry)
{
    // Invalid UTF-8 (a file name in another encoding) is replaced rather than
    // refused: the record of an update must not be lost to its file name.
    return toJson(entry).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Writes all of `data` at the end of the file; false, with errno set, when
// the system took only part of it or nothing.
bool writeWhole(int fd, const std::string &data)
{
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += size_t(n);
    }
    return true;
}

// Whether the file's last byte ends a line (an empty file counts as ended).
bool endsWithLineEnd(int fd, off_t size)
{
    if (size == 0)
        return true;
    char last = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, &last, 1, size - 1);
        if (n < 0 && errno == EINTR)
            continue;
        // A byte that cannot be read is taken as a torn line: an empty line
        // too many is skipped by the reader, a missing line end is not.
        return n == 1 && last == '\n';
    }
}

}  // namespace

bool appendHistory(const HistoryEntry &entry, std::string *error, const std::string &path)
{
    auto fail = [&](const char *what) {
        if (error)
            *error = std::string(what) + " " + path + ": " + std::strerror(errno);
        return false;
    };
    if (!flashmere::makeParentFolders(path))
        return fail("cannot make the folder of");
    // Read as well as written: the last byte tells whether a line was left
    // torn.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0)
        return fail("cannot open");
    // The lock keeps a line whole against writers that would split their
    // write; O_APPEND alone keeps each write at the end. Under it the file's
    // end is this writer's alone: what it finds there and what it undoes.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string line = historyLine(entry) + "\n";
    bool ok = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ok = false;
    } else {
        // A line cut short (a full disk, a writer killed) has no line end;
        // this line starts on a line of its own, or both would be lost.
        if (!endsWithLineEnd(fd, st.st_size))
            line.insert(line.begin(), '\n');
        ok = writeWhole(fd, line);
        if (!ok) {
            // Part of a line is a damaged line for every reader: what went
            // in is taken out again, and the update is told it was not
            // recorded.
            const int writeErrno = errno;
            while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
            }
            errno = writeErrno;
        }
    }
    const int savedErrno = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    errno = savedErrno;
    return ok || fail("cannot write to");
}

HistoryRead readHistory(const std::string &path)
{
    HistoryRead out;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty())
            continue;
        try {
            out.entries.push_back(fromJson(json::parse(line)));
            out.lines.push_back(line);
        } catch (const std::exception &e) {
            out.warnings.push_back("line " + std::to_string(number) + ": skipped, not a history entry (" +
                                   e.what() + ")");
        }
    }
    return out;
}

}  // namespace flashmere
