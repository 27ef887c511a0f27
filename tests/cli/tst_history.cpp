// The update history: whole lines from many writers at once, damaged lines
// skipped, the digest of a firmware file as sha256sum gives it.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "history.h"
#include "sha256.h"

class TestHistory : public QObject {
    Q_OBJECT
private slots:
    void linesFromManyWritersStayWhole();
    void damagedLinesAreSkipped();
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
