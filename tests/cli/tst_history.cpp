// The update history: whole lines from many writers at once, the lock that
// keeps them whole, damaged lines skipped and never joined to the next one, a
// write the disk cut short taken back, the user looked up from many threads,
// the digest of a firmware file as sha256sum gives it.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <optional>
#include <thread>
#include <unistd.h>

#include "history.h"
#include "sha256.h"

class TestHistory : public QObject {
    Q_OBJECT
private slots:
    void linesFromManyWritersStayWhole();
    void appendWaitsForTheLock();
    void damagedLinesAreSkipped();
    void ecatSlaveOnlyPastTheFirst();
    void firmwareVersionAndSigner();
    void identityCheckFields_data();
    void identityCheckFields();
    void firmwareVersionWhenKnown();
    void lineAfterATornLineIsKept();
    void shortWriteIsTakenBack_data();
    void shortWriteIsTakenBack();
    void userFromManyThreads();
    void pathFollowsXdgDataHome();
    void digestMatchesSha256sum_data();
    void digestMatchesSha256sum();
};

namespace {

flashmere::HistoryEntry entry(const std::string &program, int job, int n)
{
    flashmere::HistoryEntry e;
    flashmere::stampHistoryEntry(e);
    e.program = program;
    e.version = "1.1";
    e.kind = "canbus";
    e.port = "COM " + std::to_string(job);
    e.node = n % 127 + 1;
    // Long enough that a line split by a second writer would show.
    e.firmwarePath = "/firmware/" + std::string(size_t(200 + n % 50), char('a' + job % 26)) + ".hex";
    e.firmwareSize = 1000 + n;
    e.firmwareSha256 = std::string(64, 'f');
    e.result = "updated";
    e.title = "Burning Firmware Successful";
    e.text = "Firmware of remote IO has beed updated.";
    e.seconds = n / 10.0;
    return e;
}

QByteArray fileContent(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void appendText(const std::string &path, const QByteArray &text)
{
    QFile file(QString::fromStdString(path));
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(text), text.size());
}

// Whether a lock request on the file with inode `inode` waits in the kernel
// (a "->" line of /proc/locks). Unknown (nullopt) without /proc/locks.
std::optional<bool> lockRequestWaits(ino_t inode)
{
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray suffix = ":" + QByteArray::number(qulonglong(inode));
    for (const QByteArray &line : locks.readAll().split('\n')) {
        // "2: -> FLOCK  ADVISORY  WRITE 1234 00:2d:5678 0 EOF"
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 6 && fields[1] == "->" && fields[2] == "FLOCK" && fields[6].endsWith(suffix))
            return true;
    }
    return false;
}

}  // namespace

// Eight jobs of one process and a second program (a window, as a child
// process) append at the same time: every line is whole and none is lost.
void TestHistory::linesFromManyWritersStayWhole()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("Flashmere/history.jsonl").toStdString();
    constexpr int kPerWriter = 200;

    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        for (int n = 0; n < kPerWriter; ++n)
            flashmere::appendHistory(entry("Flashmere(CANBus)", 99, n), nullptr, path);
        ::_exit(0);
    }
    std::vector<std::thread> jobs;
    for (int job = 1; job <= 8; ++job)
        jobs.emplace_back([job, &path] {
            for (int n = 0; n < kPerWriter; ++n)
                flashmere::appendHistory(entry("flashmere", job, n), nullptr, path);
        });
    for (std::thread &t : jobs)
        t.join();
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);

    const flashmere::HistoryRead read = flashmere::readHistory(path);
    QVERIFY2(read.warnings.empty(), read.warnings.empty() ? "" : read.warnings.front().c_str());
    QCOMPARE(int(read.entries.size()), 9 * kPerWriter);
    QMap<QString, int> perWriter;
    for (const flashmere::HistoryEntry &e : read.entries) {
        ++perWriter[QString::fromStdString(e.program + " " + e.port)];
        // The path tells which writer made the line: a mixed line would not.
        const char letter = e.firmwarePath[10];
        QCOMPARE(e.firmwarePath.find_first_not_of(letter, 10), e.firmwarePath.size() - 4);
    }
    QCOMPARE(perWriter.size(), 9);
    for (int count : perWriter)
        QCOMPARE(count, kPerWriter);
}

// A writer that holds the history's lock (another program appending) keeps an
// append waiting: its line appears only once the lock is released.
void TestHistory::appendWaitsForTheLock()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("h.jsonl").toStdString();
    QVERIFY(flashmere::appendHistory(entry("flashmere", 1, 1), nullptr, path));
    const QByteArray before = fileContent(path);

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    struct stat st {};
    QCOMPARE(::fstat(fd, &st), 0);
    QCOMPARE(::flock(fd, LOCK_EX), 0);
    std::atomic<bool> done{false};
    bool written = false;
    std::thread writer([&] {
        written = flashmere::appendHistory(entry("flashmere", 2, 2), nullptr, path);
        done = true;
    });
    // The append is seen waiting for the lock in the kernel's list of locks;
    // without that list it is given a moment.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const std::optional<bool> waits = lockRequestWaits(st.st_ino);
        if (!waits) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            break;
        }
        if (*waits || done || waited.elapsed() > 30000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool finishedUnderLock = done;
    const QByteArray underLock = fileContent(path);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    writer.join();

    QVERIFY2(!finishedUnderLock, "the append did not wait for the lock");
    QCOMPARE(underLock, before);
    QVERIFY(written);
    const flashmere::HistoryRead read = flashmere::readHistory(path);
    QCOMPARE(int(read.entries.size()), 2);
    QCOMPARE(read.entries[1].port, std::string("COM 2"));
}

void TestHistory::damagedLinesAreSkipped()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("h.jsonl").toStdString();
    QVERIFY(flashmere::appendHistory(entry("flashmere", 1, 1), nullptr, path));
    {
        QFile file(QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::Append));
        file.write("{\"time\": \"2026-01-01T00:00:00Z\", \"program\": \"flas\n");  // cut off
        file.write("not json at all\n");
        file.write("{\"time\": \"x\"}\n");  // JSON, but no entry
        file.write("\n");
    }
    QVERIFY(flashmere::appendHistory(entry("flashmere", 2, 2), nullptr, path));
    const flashmere::HistoryRead read = flashmere::readHistory(path);
    QCOMPARE(int(read.entries.size()), 2);
    QCOMPARE(read.entries[0].port, std::string("COM 1"));
    QCOMPARE(read.entries[1].port, std::string("COM 2"));
    QCOMPARE(int(read.warnings.size()), 3);
    QVERIFY(QString::fromStdString(read.warnings[0]).startsWith("line 2:"));
    // What was written is what is read.
    const flashmere::HistoryEntry written = entry("flashmere", 2, 2);
    QCOMPARE(read.entries[1].firmwarePath, written.firmwarePath);
    QCOMPARE(read.entries[1].text, written.text);
    QCOMPARE(read.entries[1].node, written.node);
    QCOMPARE(read.entries[1].targetText(), std::string("COM 2 node 3"));
    // A missing history is an empty one.
    QVERIFY(flashmere::readHistory(dir.filePath("none.jsonl").toStdString()).entries.empty());
}

// The firmware's version and signer: written as given, a file without a
// description as a null version and "unsigned", and lines written before
// descriptions read as neither.
void TestHistory::firmwareVersionAndSigner()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("h.jsonl").toStdString();
    flashmere::HistoryEntry described = entry("flashmere", 1, 1);
    described.firmwareVersion = "2.10.0";
    described.firmwareSigner = "00301F9775E2B695";
    QVERIFY(flashmere::appendHistory(described, nullptr, path));
    QVERIFY(flashmere::appendHistory(entry("flashmere", 2, 2), nullptr, path));
    appendText(path, R"({"time": "2026-01-01T00:00:00Z", "program": "flashmere", "kind": "coupler", "target": {},)"
                     R"( "firmware": {"path": "/old.hex"}, "result": "updated"})" "\n");

    const QList<QByteArray> lines = fileContent(path).split('\n');
    const QJsonObject first = QJsonDocument::fromJson(lines.value(0)).object()["firmware"].toObject();
    QCOMPARE(first["version"].toString(), QString("2.10.0"));
    QCOMPARE(first["signer"].toString(), QString("00301F9775E2B695"));
    const QJsonObject second = QJsonDocument::fromJson(lines.value(1)).object()["firmware"].toObject();
    QVERIFY(second.contains("version") && second["version"].isNull());
    QCOMPARE(second["signer"].toString(), QString("unsigned"));

    const flashmere::HistoryRead read = flashmere::readHistory(path);
    QCOMPARE(int(read.entries.size()), 3);
    QCOMPARE(read.entries[0].firmwareVersion, std::string("2.10.0"));
    QCOMPARE(read.entries[0].firmwareSigner, std::string("00301F9775E2B695"));
    QCOMPARE(read.entries[1].firmwareVersion, std::string());
    QCOMPARE(read.entries[1].firmwareSigner, std::string("unsigned"));
    QCOMPARE(read.entries[2].firmwareVersion, std::string());
    QCOMPARE(read.entries[2].firmwareSigner, std::string());
    QVERIFY(read.warnings.empty());
}

// An EtherCAT line names its slave only when it is not the first: a line
// of the first slave is the line written before slaves had a number, and a
// line without one (every older line) reads as the first.
void TestHistory::ecatSlaveOnlyPastTheFirst()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("h.jsonl").toStdString();
    flashmere::HistoryEntry first;
    first.time = "2026-12-13T09:30:00Z";
    first.program = "flashmere";
    first.kind = "ecat";
    first.adapter = "enp3s0";
    first.result = "updated";
    flashmere::HistoryEntry second = first;
    second.slave = 2;
    QVERIFY(!QString::fromStdString(flashmere::historyLine(first)).contains("slave"));
    QVERIFY(QString::fromStdString(flashmere::historyLine(second)).contains("\"slave\":2"));
    QVERIFY(flashmere::appendHistory(first, nullptr, path) && flashmere::appendHistory(second, nullptr, path));
    {
        QFile file(QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::Append));
        file.write(R"({"time": "2026-01-01T00:00:00Z", "program": "flashmere", "kind": "ecat", "target": {"adapter": "eth1"},)"
                   R"( "firmware": {}, "result": "updated"})" "\n");
    }
    const flashmere::HistoryRead read = flashmere::readHistory(path);
    QCOMPARE(int(read.entries.size()), 3);
    QCOMPARE(read.entries[0].slave, 1);
    QCOMPARE(read.entries[0].targetText(), std::string("enp3s0"));
    QCOMPARE(read.entries[1].slave, 2);
    QCOMPARE(read.entries[1].targetText(), std::string("enp3s0 slave 2"));
    QCOMPARE(read.entries[2].slave, 1);
    QCOMPARE(read.entries[2].targetText(), std::string("eth1"));
}

// Whether the identity was checked or the check skipped is written and read
// back; a line from before the identity gate takes its skip from the model
// check's, which is still written for the readers that know only it.
void TestHistory::identityCheckFields_data()
{
    QTest::addColumn<QByteArray>("line");  // a stored line, or empty: one written from the fields below
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("skipped");

    QTest::newRow("checked") << QByteArray() << true << false;
    QTest::newRow("skipped") << QByteArray() << false << true;
    QTest::newRow("older line, model check skipped")
        << QByteArray(R"({"time": "2026-01-01T00:00:00Z", "program": "flashmere", "kind": "module", "target": {},)"
                      R"( "firmware": {}, "result": "updated", "model_check_skipped": true})")
        << false << true;
    QTest::newRow("older line, model check made")
        << QByteArray(R"({"time": "2026-01-01T00:00:00Z", "program": "flashmere", "kind": "module", "target": {},)"
                      R"( "firmware": {}, "result": "updated", "model_check_skipped": false})")
        << false << false;
}

void TestHistory::identityCheckFields()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, checked);
    QFETCH(bool, skipped);
    QTemporaryDir dir;
    const std::string path = dir.filePath("h.jsonl").toStdString();
    if (line.isEmpty()) {
        flashmere::HistoryEntry e = entry("flashmere", 1, 1);
        e.identityChecked = checked;
        e.identityCheckSkipped = e.modelCheckSkipped = skipped;
        const QJsonObject written = QJsonDocument::fromJson(QByteArray::fromStdString(flashmere::historyLine(e))).object();
        QCOMPARE(written["identity_checked"].toBool(!checked), checked);
        QCOMPARE(written["identity_check_skipped"].toBool(!skipped), skipped);
        QCOMPARE(written["model_check_skipped"].toBool(!skipped), skipped);
        QVERIFY(flashmere::appendHistory(e, nullptr, path));
    } else {
        appendText(path, line + "\n");
    }
    const flashmere::HistoryRead read = flashmere::readHistory(path);
    QCOMPARE(int(read.entries.size()), 1);
    QCOMPARE(read.entries[0].identityChecked, checked);
    QCOMPARE(read.entries[0].identityCheckSkipped, skipped);
}

// The firmware's version is written in the firmware object when its
// description gave one, and read back; a line without it, or with anything
// but a text there, reads as no version, not as a damaged line.
void TestHistory::firmwareVersionWhenKnown()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("h.jsonl").toStdString();
    flashmere::HistoryEntry described = entry("flashmere", 1, 1);
    described.firmwareVersion = "2.10.0";
    const flashmere::HistoryEntry plain = entry("flashmere", 2, 2);
    const QJsonObject line = QJsonDocument::fromJson(QByteArray::fromStdString(flashmere::historyLine(described))).object();
    QCOMPARE(line["firmware"].toObject()["version"].toString(), QString("2.10.0"));
    QCOMPARE(line["firmware"].toObject()["sha256"].toString(), QString::fromStdString(described.firmwareSha256));
    QVERIFY(QJsonDocument::fromJson(QByteArray::fromStdString(flashmere::historyLine(plain)))
                .object()["firmware"].toObject()["version"].isNull());
    QVERIFY(flashmere::appendHistory(described, nullptr, path) && flashmere::appendHistory(plain, nullptr, path));
    appendText(path, R"({"time": "2026-01-01T00:00:00Z", "program": "x", "kind": "coupler", "target": {"ip": "10.0.0.1"},)"
                     R"( "firmware": {"version": null}, "result": "updated"})" "\n");
    const flashmere::HistoryRead read = flashmere::readHistory(path);
    QCOMPARE(int(read.entries.size()), 3);
    QCOMPARE(read.entries[0].firmwareVersion, std::string("2.10.0"));
    QCOMPARE(read.entries[1].firmwareVersion, std::string());
    QCOMPARE(read.entries[2].firmwareVersion, std::string());
    QVERIFY(read.warnings.empty());
}

// A line cut short (a full disk, a writer killed) leaves the file without a
// line end: the next line starts on a line of its own, so only the torn line
// is lost. Appends to a whole file add no empty line.
void TestHistory::lineAfterATornLineIsKept()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("h.jsonl").toStdString();
    QVERIFY(flashmere::appendHistory(entry("flashmere", 1, 1), nullptr, path));
    appendText(path, "{\"time\": \"2026-01-01T00:00:00Z\", \"program\": \"flas");
    QVERIFY(flashmere::appendHistory(entry("flashmere", 2, 2), nullptr, path));
    QVERIFY(flashmere::appendHistory(entry("flashmere", 3, 3), nullptr, path));

    const flashmere::HistoryRead read = flashmere::readHistory(path);
    QCOMPARE(int(read.entries.size()), 3);
    QCOMPARE(read.entries[1].port, std::string("COM 2"));
    QCOMPARE(read.entries[2].port, std::string("COM 3"));
    QCOMPARE(int(read.warnings.size()), 1);
    QVERIFY(QString::fromStdString(read.warnings[0]).startsWith("line 2:"));
    const QByteArray content = fileContent(path);
    QCOMPARE(content.count('\n'), 4);
    QVERIFY(!content.contains("\n\n"));
}

// The disk takes only part of a line (here the file size limit, which cuts a
// write short as a full disk does): the part is taken out again and the
// append reports the failure, so the file holds what it held before and the
// next line is whole.
void TestHistory::shortWriteIsTakenBack_data()
{
    QTest::addColumn<bool>("torn");   // the file ends inside a line
    QTest::addColumn<int>("room");    // bytes the file may still grow; -1: the line but its end
    for (bool torn : {false, true}) {
        const char *start = torn ? "torn, " : "whole, ";
        QTest::newRow(qPrintable(QString(start) + "no room")) << torn << 0;
        QTest::newRow(qPrintable(QString(start) + "one byte")) << torn << 1;
        QTest::newRow(qPrintable(QString(start) + "part of the line")) << torn << 40;
        QTest::newRow(qPrintable(QString(start) + "all but the line end")) << torn << -1;
    }
}

void TestHistory::shortWriteIsTakenBack()
{
    QFETCH(bool, torn);
    QFETCH(int, room);
    QTemporaryDir dir;
    const std::string path = dir.filePath("h.jsonl").toStdString();
    QVERIFY(flashmere::appendHistory(entry("flashmere", 1, 1), nullptr, path));
    if (torn)
        appendText(path, "{\"time\": \"2026-01-01T00:00:00Z\", \"pro");
    const QByteArray before = fileContent(path);
    const flashmere::HistoryEntry cut = entry("flashmere", 2, 2);
    if (room < 0)
        room = int(flashmere::historyLine(cut).size()) + (torn ? 1 : 0);

    // In a child: the limit and the ignored signal (without it the limit
    // ends the process) stay there.
    int pipeFds[2];
    QCOMPARE(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = rlim_t(before.size() + room);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(3);
        std::string error;
        const bool ok = flashmere::appendHistory(cut, &error, path);
        const std::string report = (ok ? "ok: " : "failed: ") + error;
        ::_exit(::write(pipeFds[1], report.data(), report.size()) == ssize_t(report.size()) ? 0 : 4);
    }
    ::close(pipeFds[1]);
    QByteArray report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, int(n));
    ::close(pipeFds[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);

    QCOMPARE(report.toStdString(), "failed: cannot write to " + path + ": " + std::strerror(EFBIG));
    QCOMPARE(fileContent(path), before);
    QVERIFY(flashmere::appendHistory(entry("flashmere", 3, 3), nullptr, path));
    const flashmere::HistoryRead read = flashmere::readHistory(path);
    QCOMPARE(int(read.entries.size()), 2);
    QCOMPARE(read.entries[1].port, std::string("COM 3"));
    QCOMPARE(int(read.warnings.size()), torn ? 1 : 0);
}

// Every job thread stamps its own entry: the user looked up from many
// threads at once is always the right one, and a record that does not fit
// the first buffer is looked up again in a larger one.
void TestHistory::userFromManyThreads()
{
    QProcess id;
    id.start("id", {"-un"});
    QVERIFY(id.waitForFinished(30000));
    const std::string expected = id.readAllStandardOutput().trimmed().toStdString();
    QVERIFY(!expected.empty());
    flashmere::Account suggested;
    QVERIFY(flashmere::lookUpAccount(::geteuid(), suggested));
    QCOMPARE(suggested.name, expected);
    QVERIFY(!suggested.home.empty());
    for (size_t first : {size_t(1), size_t(7)}) {
        flashmere::Account account;
        QVERIFY(flashmere::lookUpAccount(::geteuid(), account, first));
        QCOMPARE(account.name, suggested.name);
        QCOMPARE(account.home, suggested.home);
    }

    std::atomic<int> wrong{0};
    std::vector<std::thread> jobs;
    for (int job = 0; job < 8; ++job)
        jobs.emplace_back([&] {
            for (int n = 0; n < 200; ++n) {
                flashmere::HistoryEntry e;
                flashmere::stampHistoryEntry(e);
                if (e.user != expected)
                    ++wrong;
            }
        });
    for (std::thread &t : jobs)
        t.join();
    QCOMPARE(wrong.load(), 0);
}

void TestHistory::pathFollowsXdgDataHome()
{
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/srv/data");
    QCOMPARE(flashmere::historyPath(), std::string("/srv/data/Flashmere/history.jsonl"));
    // A relative value is not a base directory: the default applies.
    qputenv("XDG_DATA_HOME", "relative");
    QCOMPARE(QString::fromStdString(flashmere::historyPath()),
             QDir::homePath() + "/.local/share/Flashmere/history.jsonl");
    qputenv("XDG_DATA_HOME", saved);
}

void TestHistory::digestMatchesSha256sum_data()
{
    QTest::addColumn<int>("size");
    for (int size : {0, 1, 55, 56, 63, 64, 65, 1000, 1 << 20})
        QTest::newRow(qPrintable(QString::number(size))) << size;
}

void TestHistory::digestMatchesSha256sum()
{
    QFETCH(int, size);
    QTemporaryDir dir;
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + 7) ^ (i >> 8));
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    QProcess sum;
    sum.start("sha256sum", {file.fileName()});
    QVERIFY(sum.waitForFinished(30000));
    const std::string expected = sum.readAllStandardOutput().left(64).toStdString();
    QCOMPARE(flashmere::sha256OfFile(file.fileName().toStdString()), expected);
    QCOMPARE(flashmere::sha256Hex(data.constData(), size_t(data.size())), expected);
}

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
