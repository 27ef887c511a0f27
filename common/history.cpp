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
    if (kind == "module")
        return ip + " modules " + modules;
    if (kind == "coupler")
        return ip;
    if (kind == "canbus")
        return port + " node " + std::to_string(node);
    if (kind == "ecat")
        return adapter;
    return std::string();
}

std::string historyPath()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data && *data == '/') {
        base = data;
    } else {
        const char *home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd *pw = ::getpwuid(::getuid());
            home = pw ? pw->pw_dir : "/";
        }
        base = std::string(home) + "/.local/share";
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

    const passwd *pw = ::getpwuid(::geteuid());
    if (pw && pw->pw_name)
        entry.user = pw->pw_name;
    else if (const char *user = std::getenv("USER"))
        entry.user = user;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
        entry.host = host;
}

namespace {

json toJson(const HistoryEntry &e)
{
    json target = json::object();
    if (e.kind == "coupler" || e.kind == "module")
        target["ip"] = e.ip;
    if (e.kind == "coupler" && e.listenPort)
        target["listen_port"] = e.listenPort;
    if (e.kind == "module")
        target["modules"] = e.modules;
    if (e.kind == "canbus") {
        target["port"] = e.port;
        target["node"] = e.node;
    }
    if (e.kind == "ecat")
        target["adapter"] = e.adapter;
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
    const json &firmware = j.at("firmware");
    e.firmwarePath = firmware.value("path", "");
    e.firmwareSize = firmware.value("size", 0LL);
    e.firmwareSha256 = firmware.value("sha256", "");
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

bool appendHistory(const HistoryEntry &entry, std::string *error, const std::string &path)
{
    auto fail = [&](const char *what) {
        if (error)
            *error = std::string(what) + " " + path + ": " + std::strerror(errno);
        return false;
    };
    if (!flashmere::makeParentFolders(path))
        return fail("cannot make the folder of");
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0)
        return fail("cannot open");
    // The lock keeps a line whole against writers that would split their
    // write; O_APPEND alone keeps each write at the end.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::string line = historyLine(entry) + "\n";
    size_t written = 0;
    bool ok = true;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += size_t(n);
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
