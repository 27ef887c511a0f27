/*
 * Keeps the COM-number-to-device table in the [Ports] group of a line-based INI file. read follows
 * which group each line sits in, collects the Ports group's key=value pairs by key, unescapes the
 * values and keeps those whose key parses as a COM number. setEntry and removeEntry both go
 * through rewrite, which copies every line except the Ports entries for the number, adds an
 * escaped entry at the end of that group or in a new group, and hands the result to store, which
 * writes a temporary file and renames it over the original.
 */
#include "portmap.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "folders.h"

namespace portmap {

namespace {

const char kGroup[] = "[Ports]";

// Strips spaces, tabs and carriage returns at both ends, so a file with CRLF line ends parses like
// one with LF.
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
// with backslash escapes, a leading '@' doubled.
std::string unescaped(const std::string &raw)
{
    std::string out;
    bool quoted = false;
    // Double quotes only switch quoting and are dropped; a backslash takes the next character, and
    // one at the very end stays. Example: "a;b" gives a;b, while a;b unquoted gives a.
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else if (c == ';' && !quoted) {
            break;  // a comment
        } else {
            out += c;
        }
    }
    if (out.compare(0, 2, "@@") == 0)
        out.erase(0, 1);
    return out;
}

std::string escaped(const std::string &value)
{
    // Leading or trailing spaces, or any ';', ',' or '=', make the value quoted so unescaped keeps
    // it whole: a;b is written as "a;b".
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
    // A missing or unreadable file gives no lines, which the callers treat as an empty file.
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

// Writes the file whole and puts it in place in one step, so that a reader
// never sees half of it.
bool store(const std::string &file, const std::vector<std::string> &content)
{
    if (!flashmere::makeParentFolders(file))
        return false;
    // Beside the file, so the rename stays on one filesystem, and named with the process ID so two
    // writing processes do not share it.
    const std::string temporary = file + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string &line : content)
            out << line << '\n';
        // Flushed before the check so a failed write is seen; the enclosing block closes the
        // stream before the rename.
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

// Rewrites the Ports group of `file`: every entry for `number` goes, then
// `added` (if given) is stored for it.
bool rewrite(const std::string &file, int number, const std::string *added)
{
    std::vector<std::string> content = lines(file);
    std::vector<std::string> out;
    bool inGroup = false;
    bool sawGroup = false;
    size_t groupEnd = std::string::npos;
    for (const std::string &line : content) {
        if (isGroupLine(line)) {
            // Leaving a Ports group at the next header: its end is where that header goes in out.
            // With several Ports groups the last one's end wins.
            if (inGroup)
                groupEnd = out.size();
            inGroup = trimmed(line) == kGroup;
            sawGroup = sawGroup || inGroup;
        } else if (inGroup && parsePortName(keyOf(line)) == number) {
            continue;
        }
        out.push_back(line);
    }
    if (inGroup)
        groupEnd = out.size();
    if (added) {
        const std::string entry = "COM" + std::to_string(number) + "=" + escaped(*added);
        if (!sawGroup) {
            // No Ports group yet: one is appended, after a blank line unless the file already ends
            // in one; a missing file becomes just the header and the entry.
            if (!out.empty() && !trimmed(out.back()).empty())
                out.emplace_back();
            out.emplace_back(kGroup);
            out.push_back(entry);
        } else {
            // After the group's last entry, before any blank line that ends it.
            size_t at = groupEnd;
            // Example: out = [Ports], COM1=a, blank, [Other] gives groupEnd 3; the walk back stops
            // at 2, so the entry lands right after COM1=a.
            while (at > 0 && trimmed(out[at - 1]).empty())
                --at;
            out.insert(out.begin() + long(at), entry);
        }
    }
    return store(file, out);
}

}  // namespace

int parsePortName(std::string_view name)
{
    if (name.size() <= 3)
        return 0;
    // OR-ing 0x20 lower-cases an ASCII letter, so COM, com and Com all match.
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
    // A relative XDG_CONFIG_HOME is ignored; with HOME unset too the folder becomes /.config.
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
    std::map<std::string, std::string> entries;  // by key, as the store orders them
    bool inGroup = false;
    for (const std::string &line : lines(file)) {
        if (isGroupLine(line)) {
            inGroup = trimmed(line) == kGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const std::string key = keyOf(line);
        if (!key.empty())
            entries[key] = unescaped(trimmed(std::string_view(line).substr(line.find('=') + 1)));
    }
    Mapping mapping;
    // The map orders keys bytewise and emplace keeps the first, so COM7 beats com7 and COM07 beats
    // COM7. Values that unescape to empty are skipped.
    for (const auto &[key, value] : entries) {
        const int number = parsePortName(key);
        if (number > 0 && !value.empty())
            mapping.emplace(number, value);
    }
    return mapping;
}

std::string devicePathForPort(int number, const std::string &file)
{
    if (number <= 0)
        return std::string();
    // The file is read again on every call, so a change written by another process is seen.
    const Mapping mapping = read(file);
    const auto it = mapping.find(number);
    return it == mapping.end() ? std::string() : it->second;
}

bool setEntry(const std::string &file, int number, const std::string &value)
{
    return rewrite(file, number, &value);
}

bool removeEntry(const std::string &file, int number) { return rewrite(file, number, nullptr); }

}  // namespace portmap
