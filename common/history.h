// The update history: one JSON line per update, from the command line and
// from the windows alike, in $XDG_DATA_HOME/Flashmere/history.jsonl (by
// default ~/.local/share/Flashmere/history.jsonl). A line is appended with
// one write under an exclusive lock, so lines of updates that end at the same
// time, in one process or several, never interleave.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "family.h"
#include "update.h"

namespace flashmere {

// The target's parts (ip, listenPort, modules, port, node, adapter, slave)
// are TargetFields': only those of the kind's family are written (a slave
// only when it is not the first).
struct HistoryEntry : TargetFields {
    std::string time;      // UTC, "2026-12-13T09:30:00Z"
    std::string program;   // "flashmere", "Flashmere(ETN)", ...
    std::string version;
    std::string user;
    std::string host;
    std::string kind;      // a family's kind (family.h)

    std::string firmwarePath;
    long long firmwareSize = 0;
    std::string firmwareSha256;
    std::string firmwareVersion;  // the version its description gives; empty: not known (not written)

    std::string result;    // "updated", "failed", "cancelled", "refused"
    std::string title;
    std::string text;
    double seconds = 0;
    bool modelCheckSkipped = false;

    // The target in one short text: "127.0.0.2", "127.0.0.2 modules 1-3",
    // "COM 7 node 1", "veth0".
    std::string targetText() const;
};

// The word the history and the command line give an outcome: "updated",
// "failed", "cancelled" (stopped by the user) or "refused" (the image was not
// fit for the device).
const char *historyResultWord(const Outcome &outcome);

// The password database's record of a user: the name and the home folder.
struct Account {
    std::string name;
    std::string home;
};
// Looks `uid` up with the reentrant call, safe from any thread; false when
// there is no such user or the database cannot be read. `bufferSize` is the
// first buffer tried (0: the size the system suggests); it grows while the
// record does not fit.
bool lookUpAccount(uid_t uid, Account &account, size_t bufferSize = 0);

// The history file's path (not created).
std::string historyPath();

// Fills time, user and host of `entry` from the clock and the system.
void stampHistoryEntry(HistoryEntry &entry);

// Appends one line; creates the folder and the file when needed. False, with
// the reason in `error`, when the line could not be written.
bool appendHistory(const HistoryEntry &entry, std::string *error = nullptr,
                   const std::string &path = historyPath());

struct HistoryRead {
    std::vector<HistoryEntry> entries;  // in the file's order (oldest first)
    std::vector<std::string> lines;     // the raw line of each entry
    std::vector<std::string> warnings;  // one per damaged line: "line 4: ..."
};
// Reads every whole line; a damaged line is skipped with a warning. A
// missing file is an empty history.
HistoryRead readHistory(const std::string &path = historyPath());

// One line of JSON for `entry` (without the line end).
std::string historyLine(const HistoryEntry &entry);

}  // namespace flashmere
