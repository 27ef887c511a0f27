// The command line's arguments and plan files: what is refused before any
// device is touched, and the jobs the rest makes.
#include <QTemporaryDir>
#include <QtTest>

#include "jobs.h"
#include "kinds.h"

#include <sys/stat.h>

using cli::Job;
using cli::Options;

namespace {

// Splits a test line at spaces into the argument vector that parseArguments takes, dropping empty
// words. There is no quoting, so no single argument in these rows can hold a space.
std::vector<std::string> split(const QString &line)
{
    std::vector<std::string> out;
    for (const QString &word : line.split(' ', Qt::SkipEmptyParts))
        out.push_back(word.toStdString());
    return out;
}

// Renders each job as "number:kind:target text" and joins the jobs with spaces. A target text can
// hold spaces itself, as in "COM 7 node 5", so the expected strings are compared whole rather than
// word by word.
QString describe(const std::vector<Job> &jobs)
{
    QStringList parts;
    for (const Job &job : jobs)
        parts << QString("%1:%2:%3").arg(job.number).arg(QString::fromStdString(job.kind),
                                                          QString::fromStdString(job.targetText()));
    return parts.join(' ');
}

}  // namespace

// QtTest runs each data-driven slot once for every row that its matching _data method adds,
// fetching that row's columns by name.
class TestCliJobs : public QObject {
    Q_OBJECT
private slots:
    void arguments_data();
    void arguments();
    void plans_data();
    void plans();
    void skipIdentityCheck_data();
    void skipIdentityCheck();
    void deviceSharing();
    void firmwareThatCannotBeRead_data();
    void firmwareThatCannotBeRead();
};

void TestCliJobs::arguments_data()
{
    // A row gives either the expected jobs or, when its error column is not empty, a text that the
    // refusal message must contain. The jobs column is not read for error rows.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("jobs");   // expected jobs, or
    QTest::addColumn<QString>("error");  // a part of the expected error

    // Each --ip makes its own job, and the jobs are numbered from 1 in the order the addresses are
    // given.
    QTest::newRow("two couplers") << "coupler fw.hex --ip 10.0.0.1 --ip 10.0.0.2" << "1:coupler:10.0.0.1 2:coupler:10.0.0.2" << "";
    QTest::newRow("one coupler, own listen port") << "coupler fw.hex --ip 10.0.0.1 --listen-port 40000" << "1:coupler:10.0.0.1" << "";
    // One listen port cannot be shared by the jobs of two couplers, so this line is refused as a
    // whole.
    QTest::newRow("listen port for several couplers") << "coupler fw.hex --ip 10.0.0.1 --ip 10.0.0.2 --listen-port 40000" << "" << "single coupler";
    QTest::newRow("listen port is the boot port") << "coupler fw.hex --ip 10.0.0.1 --listen-port 10275" << "" << "boot port";
    QTest::newRow("listen port out of range") << "coupler fw.hex --ip 10.0.0.1 --listen-port 70000" << "" << "1 to 65535";
    QTest::newRow("no address") << "coupler fw.hex" << "" << "--ip";
    QTest::newRow("bad address") << "coupler fw.hex --ip 10.0.0.300" << "" << "no IPv4 address";
    // A module range is written N-M and shows in the target text after the address.
    QTest::newRow("module range") << "module m.hex --ip 10.0.0.1 --modules 2-4" << "1:module:10.0.0.1 modules 2-4" << "";
    QTest::newRow("one module") << "module m.hex --ip 10.0.0.1 --modules 7" << "1:module:10.0.0.1 modules 7" << "";
    // A range must run forwards within 1 to 16. Each of these three rows breaks one bound, and
    // each message names the N-M form.
    QTest::newRow("range backwards") << "module m.hex --ip 10.0.0.1 --modules 4-2" << "" << "N-M";
    QTest::newRow("module 17") << "module m.hex --ip 10.0.0.1 --modules 1-17" << "" << "N-M";
    QTest::newRow("module 0") << "module m.hex --ip 10.0.0.1 --modules 0" << "" << "N-M";
    QTest::newRow("no module range") << "module m.hex --ip 10.0.0.1" << "" << "--modules";
    // Each --com or --device is a port with its own job, and the single --node applies to both of
    // them.
    QTest::newRow("serial ports") << "canbus c.hex --com 7 --device /dev/ttyUSB0 --node 5" << "1:canbus:COM 7 node 5 2:canbus:/dev/ttyUSB0 node 5" << "";
    QTest::newRow("node 128") << "canbus c.hex --com 7 --node 128" << "" << "1 to 127";
    QTest::newRow("no port") << "canbus c.hex --node 3" << "" << "--com";
    QTest::newRow("adapters") << "ecat e.bin --adapter veth0 --adapter veth2" << "1:ecat:veth0 2:ecat:veth2" << "";
    // Options are checked against the command's kind, so an --ip given to ecat is refused rather
    // than ignored.
    QTest::newRow("option of another kind") << "ecat e.bin --adapter veth0 --ip 10.0.0.1" << "" << "not an option of ecat";
    // --slave reaches every adapter's job wherever it stands on the line, including the adapter
    // named after it.
    QTest::newRow("slave 2 on each adapter") << "ecat e.bin --adapter veth0 --slave 2 --adapter veth2" << "1:ecat:veth0 slave 2 2:ecat:veth2 slave 2" << "";
    // Slave 1 adds no slave part to the target text, so this job reads the same as one given with
    // no --slave.
    QTest::newRow("slave 1 named as before") << "ecat e.bin --adapter veth0 --slave 1" << "1:ecat:veth0" << "";
    QTest::newRow("slave 0") << "ecat e.bin --adapter veth0 --slave 0" << "" << "--slave takes a slave position from 1";
    QTest::newRow("slave not a number") << "ecat e.bin --adapter veth0 --slave two" << "" << "--slave takes a slave position";
    QTest::newRow("slave -1") << "ecat e.bin --adapter veth0 --slave -1" << "" << "--slave takes a slave position";
    QTest::newRow("slave without a value") << "ecat e.bin --adapter veth0 --slave" << "" << "--slave needs a value";
    QTest::newRow("slave of another kind") << "canbus c.hex --com 7 --slave 2" << "" << "not an option of canbus";
    QTest::newRow("two firmware files") << "ecat e.bin f.bin --adapter veth0" << "" << "one firmware file";
    QTest::newRow("no firmware file") << "ecat --adapter veth0" << "" << "no firmware file";
    QTest::newRow("jobs 0") << "ecat e.bin --adapter veth0 --jobs 0" << "" << "1 to 256";
    QTest::newRow("unknown command") << "flash e.bin" << "" << "unknown command";
    // The firmware command lists folders and makes no jobs. Both columns are empty, so the row
    // must succeed and describe must return "".
    QTest::newRow("firmware folders") << "firmware --json" << "" << "";
    QTest::newRow("firmware folders of one kind") << "firmware ecat" << "" << "";
    // firmware takes at most one kind, and a word that is no kind is refused.
    QTest::newRow("firmware folders of no kind") << "firmware toaster" << "" << "one kind at most";
    QTest::newRow("firmware folders, update option") << "firmware coupler --dry-run" << "" << "not an option of firmware";
    // Numbers past what an int holds, or not whole, are refused, never cut
    // down to another device's number.
    QTest::newRow("node past 32 bits") << "canbus c.hex --com 7 --node 4294967297" << "" << "1 to 127";
    // These rows use the same range text as 4294967297 above. That number is 2^32 + 1, which would
    // become node 1 if it were cut to 32 bits.
    QTest::newRow("node 1.5") << "canbus c.hex --com 7 --node 1.5" << "" << "1 to 127";
    QTest::newRow("node -1") << "canbus c.hex --com 7 --node -1" << "" << "1 to 127";
    // 4294967303 is 2^32 + 7, so keeping only its low 32 bits would give COM 7, a port that really
    // exists.
    QTest::newRow("COM past 32 bits") << "canbus c.hex --com 4294967303" << "" << "1 to 255";
    // 4295000000 minus 2^32 is 32704, a port inside the range, so only a check on the full value
    // refuses it.
    QTest::newRow("listen port past 32 bits") << "coupler fw.hex --ip 10.0.0.1 --listen-port 4295000000" << "" << "1 to 65535";
    // 4294967297 cut to 32 bits would be 1, which is a valid jobs count.
    QTest::newRow("jobs past 32 bits") << "ecat e.bin --adapter veth0 --jobs 4294967297" << "" << "1 to 256";
}

void TestCliJobs::arguments()
{
    QFETCH(QString, line);
    QFETCH(QString, jobs);
    QFETCH(QString, error);
    // The options start empty for each row, so jobs from one row never carry into the next.
    Options options;
    std::string message;
    const bool ok = cli::parseArguments(split(line), options, message);
    if (error.isEmpty()) {
        // The parser's message is shown only if the check fails, so a wrongly refused line shows
        // its reason.
        QVERIFY2(ok, message.c_str());
        QCOMPARE(describe(options.jobs), jobs);
    } else {
        QVERIFY(!ok);
        // Only a part of the message is checked, so the wording around that part may change
        // without breaking the row.
        QVERIFY2(QString::fromStdString(message).contains(error), message.c_str());
    }
}

void TestCliJobs::plans_data()
{
    // The columns have the same meaning as in arguments_data, with the plan file's whole text in
    // place of a command line.
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<QString>("jobs");
    QTest::addColumn<QString>("error");

    // This is the only plan row that succeeds. plans() checks its first three jobs by index.
    // "modules" is accepted either as a text range or as a single number, and skip_model_check
    // sets the flag on the third job only.
    QTest::newRow("all four kinds")
        << QByteArray(R"({"jobs": [
             {"kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.1"},
             {"kind": "module", "firmware": "m.hex", "ip": "10.0.0.2", "modules": "1-3"},
             {"kind": "module", "firmware": "m.hex", "ip": "10.0.0.3", "modules": 4, "skip_model_check": true},
             {"kind": "canbus", "firmware": "k.hex", "com": 7, "node": 2},
             {"kind": "ecat", "firmware": "e.bin", "adapter": "veth0"},
             {"kind": "ecat", "firmware": "e.bin", "adapter": "veth0", "slave": 3}]})")
        << "1:coupler:10.0.0.1 2:module:10.0.0.2 modules 1-3 3:module:10.0.0.3 modules 4 4:canbus:COM 7 node 2 5:ecat:veth0 "
           "6:ecat:veth0 slave 3"
        << "";
    // In a plan, a field that belongs to another kind is reported as an unknown field. On the
    // command line the same mistake reads "not an option of" the kind.
    QTest::newRow("slave of another kind") << QByteArray(R"({"jobs": [{"kind": "canbus", "firmware": "k.hex", "com": 7, "slave": 2}]})")
                                           << "" << "job 1: unknown field \"slave\"";
    QTest::newRow("unknown field") << QByteArray(R"({"jobs": [{"kind": "ecat", "firmware": "e.bin", "adapter": "a"},
             {"kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.1", "modules": "1"}]})")
                                   << "" << "job 2: unknown field \"modules\"";
    QTest::newRow("bad range") << QByteArray(R"({"jobs": [{"kind": "module", "firmware": "m.hex", "ip": "10.0.0.2", "modules": "3-1"}]})")
                               << "" << "job 1: bad module range";
    QTest::newRow("unknown kind") << QByteArray(R"({"jobs": [{"kind": "toaster", "firmware": "t.hex"}]})") << ""
                                  << "job 1: unknown kind";
    QTest::newRow("wrong type") << QByteArray(R"({"jobs": [{"kind": "canbus", "firmware": "k.hex", "com": "seven"}]})")
                                << "" << "job 1: a field has the wrong type";
    QTest::newRow("no firmware") << QByteArray(R"({"jobs": [{"kind": "ecat", "adapter": "veth0"}]})") << ""
                                 << "job 1: no \"firmware\"";
    QTest::newRow("com and device") << QByteArray(R"({"jobs": [{"kind": "canbus", "firmware": "k.hex", "com": 7, "device": "/dev/x"}]})")
                                    << "" << "job 1: give \"com\" or \"device\"";
    // Listen ports are compared across jobs, so the second job, which repeats 40000, is the one
    // named in the message.
    QTest::newRow("same listen port twice")
        << QByteArray(R"({"jobs": [{"kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.1", "listen_port": 40000},
             {"kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.2", "listen_port": 40000}]})")
        << "" << "job 2: listen port 40000";
    // A number that is not a whole JSON number in its field's range names the
    // job and the field; none is cut down to another device's number.
    const struct {
        // Each entry holds one job's fields without their braces. The loop below places that job
        // second in a plan.
        const char *name, *job, *error;
    } numbers[] = {
        {"node past 32 bits", R"("kind": "canbus", "firmware": "k.hex", "com": 7, "node": 4294967297)", "\"node\" must be a whole number from 1 to 127"},
        {"node 1.5", R"("kind": "canbus", "firmware": "k.hex", "com": 7, "node": 1.5)", "\"node\" must be a whole number"},
        {"node 2.0", R"("kind": "canbus", "firmware": "k.hex", "com": 7, "node": 2.0)", "\"node\" must be a whole number"},
        {"node 1e0", R"("kind": "canbus", "firmware": "k.hex", "com": 7, "node": 1e0)", "\"node\" must be a whole number"},
        {"node -1", R"("kind": "canbus", "firmware": "k.hex", "com": 7, "node": -1)", "\"node\" must be a whole number"},
        {"node 128", R"("kind": "canbus", "firmware": "k.hex", "com": 7, "node": 128)", "\"node\" must be a whole number"},
        {"module past 32 bits", R"("kind": "module", "firmware": "m.hex", "ip": "10.0.0.2", "modules": 4294967298)", "\"modules\" must be a whole number from 1 to 16"},
        {"module 1.5", R"("kind": "module", "firmware": "m.hex", "ip": "10.0.0.2", "modules": 1.5)", "\"modules\" must be a whole number"},
        {"COM past 32 bits", R"("kind": "canbus", "firmware": "k.hex", "com": 4294967303)", "\"com\" must be a whole number from 1 to 255"},
        {"COM 0", R"("kind": "canbus", "firmware": "k.hex", "com": 0, "device": "/dev/x")", "\"com\" must be a whole number"},
        {"COM 7.9", R"("kind": "canbus", "firmware": "k.hex", "com": 7.9)", "\"com\" must be a whole number"},
        {"listen port past 32 bits", R"("kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.1", "listen_port": 4295000000)", "\"listen_port\" must be a whole number from 0 to 65535"},
        {"listen port -1", R"("kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.1", "listen_port": -1)", "\"listen_port\" must be a whole number"},
        {"slave 0", R"("kind": "ecat", "firmware": "e.bin", "adapter": "a", "slave": 0)", "\"slave\" must be a whole number from 1 to 65535"},
        {"slave 2.5", R"("kind": "ecat", "firmware": "e.bin", "adapter": "a", "slave": 2.5)", "\"slave\" must be a whole number"},
        {"slave as text", R"("kind": "ecat", "firmware": "e.bin", "adapter": "a", "slave": "2")", "a field has the wrong type (\"slave\" is a number, not string)"},
        {"listen port 40000.5", R"("kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.1", "listen_port": 40000.5)", "\"listen_port\" must be a whole number"},
    };
    // Each of these plans starts with a valid ecat job, so every error must name job 2. Rows such
    // as "node 2.0" and "1e0" show that a field is refused unless it is written as an integer,
    // even when its value is whole. In a plan, listen_port's range starts at 0. "COM 0" also gives
    // a device, and the range message is still the one expected.
    for (const auto &row : numbers)
        QTest::newRow(row.name) << (QByteArray(R"({"jobs": [{"kind": "ecat", "firmware": "e.bin", "adapter": "a"}, {)") +
                                    row.job + "}]}")
                                << "" << QString("job 2: ") + row.error;
    // A plan's version is dotted numbers in a text, as a description's.
    QTest::newRow("version as a number") << QByteArray(R"({"jobs": [{"kind": "ecat", "firmware": "e.bin", "adapter": "a", "version": 2.1}]})")
                                         << "" << "job 1: \"version\" must be a text of dotted numbers";
    // The first job is valid, so the message must name job 2 for the bad version text.
    QTest::newRow("version not dotted numbers") << QByteArray(R"({"jobs": [{"kind": "ecat", "firmware": "e.bin", "adapter": "a"},
             {"kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.1", "version": "2.x"}]})")
                                                << "" << "job 2: \"version\" must be a text of dotted numbers";
    // The unknown field is what gets reported here, even though the jobs list is also empty.
    QTest::newRow("unknown top-level field") << QByteArray(R"({"jobs": [], "parallel": 3})") << "" << "unknown field \"parallel\"";
    QTest::newRow("no jobs") << QByteArray(R"({"jobs": []})") << "" << "holds no job";
    QTest::newRow("not JSON") << QByteArray("jobs: 1") << "" << "is not JSON";
}

void TestCliJobs::plans()
{
    QFETCH(QByteArray, plan);
    QFETCH(QString, jobs);
    QFETCH(QString, error);
    // QTemporaryDir removes its folder and the plan file when the slot returns.
    QTemporaryDir dir;
    QFile file(dir.filePath("plan.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(plan);
    // The file is closed before readPlan opens it by path, so all of the written plan is on disk
    // by then.
    file.close();
    std::vector<Job> read;
    std::string message;
    // readPlan is given a path rather than the text, so relative firmware paths are resolved
    // against the plan's folder.
    const bool ok = cli::readPlan(file.fileName().toStdString(), read, message);
    if (error.isEmpty()) {
        QVERIFY2(ok, message.c_str());
        QCOMPARE(describe(read), jobs);
        // Relative firmware paths are the plan's folder's.
        QCOMPARE(QString::fromStdString(read[0].firmware), dir.filePath("c.hex"));
        // Only the "all four kinds" row reaches this check. Its job at index 2 is the module with
        // skip_model_check, and its job at index 1 is the module without it.
        QVERIFY(read[2].skipModelCheck);
        QVERIFY(!read[1].skipModelCheck);
    } else {
        QVERIFY(!ok);
        QVERIFY2(QString::fromStdString(message).contains(error), message.c_str());
    }
}

// The identity gate is skipped for every kind, by --skip-identity-check or
// its older name --skip-model-check, and in a plan by skip_identity_check or
// skip_model_check.
void TestCliJobs::skipIdentityCheck_data()
{
    QTest::addColumn<QString>("line");      // arguments, or
    QTest::addColumn<QByteArray>("plan");   // a plan file's jobs
    QTest::addColumn<QString>("skips");     // each job's skip, "1" or "0", or
    QTest::addColumn<QString>("error");     // a part of the expected error

    // Rows with a command line leave the plan column empty; skipIdentityCheck reads the line
    // whenever it is not empty.
    QTest::newRow("module, new name") << "module m.hex --ip 10.0.0.1 --modules 1 --skip-identity-check" << QByteArray()
                                      << "1" << "";
    QTest::newRow("module, old name") << "module m.hex --ip 10.0.0.1 --modules 1 --skip-model-check" << QByteArray()
                                      << "1" << "";
    QTest::newRow("ecat") << "ecat e.bin --adapter veth0 --skip-identity-check" << QByteArray() << "1" << "";
    QTest::newRow("canbus, old name") << "canbus c.hex --com 7 --skip-model-check" << QByteArray() << "1" << "";
    // A flag given between two --ip options applies to both coupler jobs, as "1 1" shows.
    QTest::newRow("two couplers") << "coupler c.hex --ip 10.0.0.1 --skip-identity-check --ip 10.0.0.2" << QByteArray()
                                  << "1 1" << "";
    QTest::newRow("not given") << "ecat e.bin --adapter veth0" << QByteArray() << "0" << "";
    // Rows with a plan give only the jobs array, which skipIdentityCheck wraps in a top-level
    // object. An explicit false gives 0, and two names that both say true give 1.
    QTest::newRow("plan: either name, any kind")
        << "" << QByteArray(R"([{"kind": "ecat", "firmware": "e.bin", "adapter": "a", "skip_identity_check": true},
            {"kind": "canbus", "firmware": "k.hex", "com": 7, "skip_model_check": true},
            {"kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.1"},
            {"kind": "module", "firmware": "m.hex", "ip": "10.0.0.2", "modules": 1, "skip_identity_check": false},
            {"kind": "module", "firmware": "m.hex", "ip": "10.0.0.3", "modules": 1, "skip_identity_check": true,
             "skip_model_check": true}])")
        << "1 1 0 0 1" << "";
    // When both names are given with different values, the plan is refused rather than letting one
    // name win.
    QTest::newRow("plan: the two names disagree")
        << "" << QByteArray(R"([{"kind": "ecat", "firmware": "e.bin", "adapter": "a", "skip_identity_check": false,
            "skip_model_check": true}])")
        << "" << "job 1: \"skip_identity_check\" and \"skip_model_check\" say different things";
    // The field must be a JSON boolean, so the number 1 is refused.
    QTest::newRow("plan: not a boolean")
        << "" << QByteArray(R"([{"kind": "coupler", "firmware": "c.hex", "ip": "10.0.0.1", "skip_identity_check": 1}])")
        << "" << "job 1: a field has the wrong type";
}

void TestCliJobs::skipIdentityCheck()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, plan);
    QFETCH(QString, skips);
    QFETCH(QString, error);
    std::vector<Job> jobs;
    std::string message;
    bool ok = false;
    // A non-empty line chooses the command line, and otherwise the plan is read.
    if (!line.isEmpty()) {
        Options options;
        ok = cli::parseArguments(split(line), options, message);
        jobs = options.jobs;
    } else {
        QTemporaryDir dir;
        QFile file(dir.filePath("plan.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Wraps the bare array in the top-level object that readPlan expects.
        file.write("{\"jobs\": " + plan + "}");
        file.close();
        ok = cli::readPlan(file.fileName().toStdString(), jobs, message);
    }
    if (!error.isEmpty()) {
        QVERIFY(!ok);
        QVERIFY2(QString::fromStdString(message).contains(error), message.c_str());
        return;
    }
    QVERIFY2(ok, message.c_str());
    QStringList got;
    for (const Job &job : jobs)
        got << (job.skipModelCheck ? "1" : "0");
    QCOMPARE(got.join(' '), skips);
}

// Jobs that share a device run in turn: a coupler and the modules behind
// it, two nodes on one port, two jobs on one adapter.
void TestCliJobs::deviceSharing()
{
    // Builds a job with only the fields a device key may read. Every other field keeps its
    // default.
    auto job = [](const char *kind, const char *ip, int com, const char *device, const char *adapter) {
        Job j;
        j.kind = kind;
        j.ip = ip;
        j.com = com;
        j.device = device;
        j.adapter = adapter;
        return j;
    };
    // A coupler and a module at the same address get one key, so their jobs run in turn.
    QCOMPARE(job("coupler", "10.0.0.1", 0, "", "").deviceKey(), job("module", "10.0.0.1", 0, "", "").deviceKey());
    QVERIFY(job("coupler", "10.0.0.1", 0, "", "").deviceKey() != job("coupler", "10.0.0.2", 0, "", "").deviceKey());
    QCOMPARE(job("canbus", "", 7, "", "").deviceKey(), job("canbus", "", 7, "", "").deviceKey());
    QVERIFY(job("canbus", "", 7, "", "").deviceKey() != job("canbus", "", 8, "", "").deviceKey());
    QCOMPARE(job("ecat", "", 0, "", "veth0").deviceKey(), job("ecat", "", 0, "", "veth0").deviceKey());
    // The same text "veth0" used as an adapter and as a serial device gives two keys, so a key is
    // more than the target's text.
    QVERIFY(job("ecat", "", 0, "", "veth0").deviceKey() != job("canbus", "", 0, "veth0", "").deviceKey());
}

// A firmware argument that is not a readable regular file says what is in
// the way; "File does not exist." (the windows' text) only when nothing is.
void TestCliJobs::firmwareThatCannotBeRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("path");  // "@" stands for a folder of the test's own
    QTest::addColumn<QString>("error");
    // "@" alone is replaced by the test's folder itself.
    QTest::newRow("HEX: a directory") << "coupler" << "@" << "Not a regular file: a directory.";
    QTest::newRow("HEX: /dev/zero") << "module" << "/dev/zero" << "Not a regular file: a device, a pipe or a socket.";
    QTest::newRow("HEX: a pipe") << "canbus" << "@/pipe" << "Not a regular file: a device, a pipe or a socket.";
    QTest::newRow("HEX: missing") << "canbus" << "@/gone.hex" << "File does not exist.";
    // /dev/null is not a folder, so nothing can lie below it. This path gets the same text as a
    // file that is missing.
    QTest::newRow("HEX: below a file") << "coupler" << "/dev/null/x.hex" << "File does not exist.";
    QTest::newRow("bin: a directory") << "ecat" << "@" << "Not a regular file: a directory.";
    // A missing .bin file is reported with a message different from a missing HEX file's.
    QTest::newRow("bin: missing") << "ecat" << "@/gone.bin" << "cannot open the firmware file";
}

void TestCliJobs::firmwareThatCannotBeRead()
{
    QFETCH(QString, kind);
    QFETCH(QString, path);
    QFETCH(QString, error);
    QTemporaryDir dir;
    // The pipe is made on every run because the "@/pipe" row needs it. mkfifo is a POSIX call.
    QVERIFY(::mkfifo(dir.filePath("pipe").toLocal8Bit().constData(), 0600) == 0);
    // Every "@" in the path becomes the temporary folder's path.
    path.replace("@", dir.path());
    cli::Firmware firmware;
    std::string message;
    QVERIFY(!cli::loadFirmware(kind.toStdString(), path.toStdString(), firmware, message));
    // The whole message is compared exactly here, not just a part of it.
    QCOMPARE(QString::fromStdString(message), error);
}

QTEST_GUILESS_MAIN(TestCliJobs)
#include "tst_cli_jobs.moc"
