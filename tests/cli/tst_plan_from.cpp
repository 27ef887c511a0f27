// Plans from a scan: which file each device found gets from a folder of
// described files, against the history of its updates; the plan's text as
// `flashmere run` reads it; the plan's version against the file's
// description.
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include "planfrom.h"

using cli::FoundDevice;
using cli::PlanFile;
using nlohmann::json;

namespace {

// "module m210.hex 2.10.0 B Qm-AN4T-01 Qm-AN4T-02": a module file of
// version 2.10.0 whose sha256 is 64 times 'b', fitting two models;
// "ecat e.bin 1.0 A 0xECA7:0x10001:1-3" fits vendor 0xECA7, product
// 0x10001, revisions 1 to 3 ("0xECA7:0x10001" any revision); "coupler
// c.hex 2.0 A".
PlanFile planFile(const QString &line)
{
    const QStringList w = line.split(' ', Qt::SkipEmptyParts);
    PlanFile file;
    file.kind = w[0].toStdString();
    file.path = "/folder/" + w[1].toStdString();
    file.description.kind = file.kind;
    file.description.version = w[2].toStdString();
    file.description.sha256 = std::string(64, char(w[3].toLower()[0].toLatin1()));
    for (int i = 4; i < w.size(); ++i) {
        if (file.kind == "module") {
            file.description.models.push_back(w[i].toStdString());
            continue;
        }
        const QStringList parts = w[i].split(':');
        flashmere::IdentityFit fit;
        fit.vendorId = parts[0].toUInt(nullptr, 0);
        fit.productCode = parts[1].toUInt(nullptr, 0);
        if (parts.size() > 2) {
            fit.hasRevisions = true;
            fit.revisionLow = parts[2].section('-', 0, 0).toUInt(nullptr, 0);
            fit.revisionHigh = parts[2].section('-', 1, 1).toUInt(nullptr, 0);
        }
        file.description.identities.push_back(fit);
    }
    return file;
}

// "coupler 10.0.0.1" (in user firmware), "coupler 10.0.0.9 silent" (no
// answer to the boot protocol), "module 10.0.0.1 2 Qm-AN4T-01",
// "ecat veth0 2 0xECA7 0x10001 2", "canbus /dev/x 4 0x4D2 0xC0FFEE -"
// (no revision), "canbus /dev/x 6" (no identity).
FoundDevice foundDevice(const QString &line)
{
    const QStringList w = line.split(' ', Qt::SkipEmptyParts);
    FoundDevice device;
    device.kind = w[0].toStdString();
    auto number = [](const QString &text) { return text == "-" ? json(nullptr) : json(text.toUInt(nullptr, 0)); };
    if (device.kind == "coupler") {
        device.target = {{"ip", w[1].toStdString()}};
        device.facts = {{"mode", w.value(2) == "silent" ? json(nullptr) : json("user firmware")}};
    } else if (device.kind == "module") {
        device.target = {{"ip", w[1].toStdString()}, {"module", w[2].toInt()}};
        device.facts = {{"model_code", 1062}, {"model", w[3].toStdString()}};
    } else {
        device.target = {{device.kind == "ecat" ? "adapter" : "device", w[1].toStdString()},
                         {device.kind == "ecat" ? "slave" : "node", w[2].toInt()}};
        device.facts = {{"identity", nullptr}};
        if (w.size() > 3)
            device.facts["identity"] = {
                {"vendor_id", number(w[3])}, {"product_code", number(w[4])}, {"revision", number(w[5])}};
    }
    return device;
}

// "module 10.0.0.1 1-3 updated 2.9.0", "coupler 10.0.0.1 updated" (no
// version), "ecat veth0 2 failed 9.0" (slave 2).
flashmere::HistoryEntry historyEntry(const QString &line)
{
    const QStringList w = line.split(' ', Qt::SkipEmptyParts);
    flashmere::HistoryEntry e;
    e.time = "2026-12-01T10:00:00Z";
    e.kind = w[0].toStdString();
    int i = 2;
    if (e.kind == "coupler") {
        e.ip = w[1].toStdString();
    } else if (e.kind == "module") {
        e.ip = w[1].toStdString();
        e.modules = w[i++].toStdString();
    } else if (e.kind == "ecat") {
        e.adapter = w[1].toStdString();
        e.slave = w[i++].toInt();
    } else {
        e.port = w[1].toStdString();
        e.node = w[i++].toInt();
    }
    e.result = w[i++].toStdString();
    e.firmwareVersion = w.value(i).toStdString();
    return e;
}

// The plan's text as `flashmere run` reads it; false with the reason in
// `error` when it refuses it.
bool readBack(const std::string &text, std::vector<cli::Job> &jobs, std::string &error)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("plan.json"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QByteArray::fromStdString(text));
    file.close();
    return cli::readPlan(file.fileName().toStdString(), jobs, error);
}

template <typename T>
std::vector<T> each(const QStringList &lines, T (*make)(const QString &))
{
    std::vector<T> out;
    for (const QString &line : lines)
        out.push_back(make(line));
    return out;
}

}  // namespace

class TestPlanFrom : public QObject {
    Q_OBJECT
private slots:
    void choosing_data();
    void choosing();
    void planIsWhatRunReads();
    void folderOfFiles();
    void planVersionAgainstTheDescription_data();
    void planVersionAgainstTheDescription();
};

void TestPlanFrom::choosing_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QStringList>("history");
    QTest::addColumn<bool>("all");
    // "kind target-text=file" per job, in the plan's order.
    QTest::addColumn<QStringList>("planned");
    // "target-text: part of the reason" per device left out.
    QTest::addColumn<QStringList>("leftOut");

    const QString m1 = "module 10.0.0.1 1 Qm-AN4T-01";
    QTest::newRow("newest by dotted numbers")
        << QStringList{"module m29.hex 2.9.0 A Qm-AN4T-01", "module m210.hex 2.10.0 B Qm-AN4T-01",
                       "module m3.hex 3.0.0 C Qm-AN4T-02", "module m21.hex 2.1 D Qm-AN4T-01"}
        << QStringList{m1} << QStringList{} << false << QStringList{"module 10.0.0.1 modules 1=m210.hex"}
        << QStringList{};
    QTest::newRow("two different files of the newest version")
        << QStringList{"module m29.hex 2.9.0 A Qm-AN4T-01", "module x.hex 2.10.0 B Qm-AN4T-01",
                       "module y.hex 2.10 C Qm-AN4T-01"}
        << QStringList{m1} << QStringList{} << false << QStringList{}
        << QStringList{"10.0.0.1 modules 1 (Qm-AN4T-01): different files of its newest version 2.10.0 fit it (x.hex, y.hex)"};
    QTest::newRow("one file twice under two names")
        << QStringList{"module x.hex 2.10.0 B Qm-AN4T-01", "module y.hex 2.10.0 B Qm-AN4T-01"} << QStringList{m1}
        << QStringList{} << false << QStringList{"module 10.0.0.1 modules 1=x.hex"} << QStringList{};
    QTest::newRow("history newer: left out")
        << QStringList{"module m210.hex 2.10.0 B Qm-AN4T-01"} << QStringList{m1}
        << QStringList{"module 10.0.0.1 1-4 updated 2.11"} << false << QStringList{}
        << QStringList{"10.0.0.1 modules 1 (Qm-AN4T-01): up to date: last updated with 2.11"};
    QTest::newRow("history equal: left out")
        << QStringList{"module m210.hex 2.10.0 B Qm-AN4T-01"} << QStringList{m1}
        << QStringList{"module 10.0.0.1 1 updated 2.10"} << false << QStringList{}
        << QStringList{"10.0.0.1 modules 1 (Qm-AN4T-01): up to date"};
    QTest::newRow("history equal, --all")
        << QStringList{"module m210.hex 2.10.0 B Qm-AN4T-01"} << QStringList{m1}
        << QStringList{"module 10.0.0.1 1 updated 2.10.0"} << true << QStringList{"module 10.0.0.1 modules 1=m210.hex"}
        << QStringList{};
    QTest::newRow("history older")
        << QStringList{"module m210.hex 2.10.0 B Qm-AN4T-01"} << QStringList{m1}
        << QStringList{"module 10.0.0.1 1 updated 2.9.9"} << false << QStringList{"module 10.0.0.1 modules 1=m210.hex"}
        << QStringList{};
    // The last update counts, not the highest version ever sent; failed
    // updates and other targets do not count; a line without a version is
    // older than any.
    QTest::newRow("last updated line counts")
        << QStringList{"module m210.hex 2.10.0 B Qm-AN4T-01"} << QStringList{m1}
        << QStringList{"module 10.0.0.1 1 updated 3.0", "module 10.0.0.1 1 updated 2.0",
                       "module 10.0.0.1 1 failed 2.0", "module 10.0.0.2 1 updated 9.0", "coupler 10.0.0.1 updated 9.0"}
        << false << QStringList{"module 10.0.0.1 modules 1=m210.hex"} << QStringList{};
    QTest::newRow("failed line after an up-to-date one")
        << QStringList{"module m210.hex 2.10.0 B Qm-AN4T-01"} << QStringList{m1}
        << QStringList{"module 10.0.0.1 1 updated 2.10.0", "module 10.0.0.1 1 failed 1.0"} << false
        << QStringList{} << QStringList{"10.0.0.1 modules 1 (Qm-AN4T-01): up to date"};
    QTest::newRow("history line without a version")
        << QStringList{"module m210.hex 2.10.0 B Qm-AN4T-01"} << QStringList{m1}
        << QStringList{"module 10.0.0.1 1 updated"} << false << QStringList{"module 10.0.0.1 modules 1=m210.hex"}
        << QStringList{};
    // Each module by its own slot: a range's line counts for each module
    // in it, and for no other.
    QTest::newRow("modules by slot")
        << QStringList{"module a2.hex 2.0 A Qm-AN4T-01", "module v5.hex 5.0 B Qm-AN4V-02"}
        << QStringList{"module 10.0.0.1 1 Qm-AN4T-01", "module 10.0.0.1 2 Qm-AN4T-01", "module 10.0.0.1 3 Qm-AN4T-01",
                       "module 10.0.0.1 4 Qm-AN4V-02", "module 10.0.0.1 5 unknown"}
        << QStringList{"module 10.0.0.1 1-3 updated 2.0", "module 10.0.0.1 1 updated 1.0", "module 10.0.0.1 3 updated 1.0",
                       "module 10.0.0.1 5-6 updated 9.0"}
        << false
        << QStringList{"module 10.0.0.1 modules 1=a2.hex", "module 10.0.0.1 modules 3=a2.hex",
                       "module 10.0.0.1 modules 4=v5.hex"}
        << QStringList{"10.0.0.1 modules 2 (Qm-AN4T-01): up to date", "10.0.0.1 modules 5 (unknown): no file of the folder fits it (its model code 1062 is not known)"};
    // A coupler fits every coupler file: it needs exactly one newest file.
    QTest::newRow("one newest coupler file; modules before their coupler")
        << QStringList{"coupler c1.hex 1.0 A", "coupler c2.hex 2.0 B", "module a2.hex 2.0 C Qm-AN4T-01"}
        << QStringList{"coupler 10.0.0.1", m1, "coupler 10.0.0.9 silent"} << QStringList{"coupler 10.0.0.1 updated 1.0"}
        << false << QStringList{"module 10.0.0.1 modules 1=a2.hex", "coupler 10.0.0.1=c2.hex"}
        << QStringList{"10.0.0.9: it did not answer the boot protocol"};
    QTest::newRow("two newest coupler files")
        << QStringList{"coupler c2.hex 2.0 A", "coupler d2.hex 2.0.0 B"} << QStringList{"coupler 10.0.0.1"}
        << QStringList{} << false << QStringList{}
        << QStringList{"10.0.0.1: different files of its newest version 2.0 fit it (c2.hex, d2.hex)"};
    // An EtherCAT coupler by its SII identity (the revision within the
    // range), each slave with its own history; a file of another kind that
    // would fit never counts. Slave 1 gets e1, which its last update
    // outdid; slave 2 has e2 already; slave 3's revision and slave 4's
    // product fit nothing.
    QTest::newRow("ecat identity")
        << QStringList{"ecat e1.bin 1.5 A 0xECA7:0x10001:1-3", "ecat e2.bin 2.0 B 0xECA7:0x10001:4-9",
                       "ecat p.bin 9.0 C 0xECA7:0x20002", "canbus k.hex 9.9 D 0xECA7:0x10001"}
        << QStringList{"ecat veth0 1 0xECA7 0x10001 2", "ecat veth0 2 0xECA7 0x10001 4", "ecat veth0 3 0xECA7 0x10001 10",
                       "ecat veth0 4 0xECA7 0x30003 1", "ecat veth0 5 0xECA7 0x10001 3"}
        << QStringList{"ecat veth0 2 updated 2.0", "ecat veth0 1 updated 2.0"} << false
        << QStringList{"ecat veth0 slave 5=e1.bin"}
        << QStringList{"veth0 (vendor 0x0000ECA7 product 0x00010001 revision 0x00000002): up to date: last updated with 2.0",
                       "veth0 slave 2 (vendor 0x0000ECA7 product 0x00010001 revision 0x00000004): up to date",
                       "veth0 slave 3 (vendor 0x0000ECA7 product 0x00010001 revision 0x0000000A): no file",
                       "veth0 slave 4 (vendor 0x0000ECA7 product 0x00030003 revision 0x00000001): no file"};
    // A CANopen node without an identity fits nothing; one without a
    // revision only what fits every revision.
    QTest::newRow("canbus identity")
        << QStringList{"canbus r.hex 3.0 A 0x4D2:0xC0FFEE:1-0x30000", "canbus any.hex 2.0 B 0x4D2:0xC0FFEE"}
        << QStringList{"canbus /dev/x 4 0x4D2 0xC0FFEE 0x20001", "canbus /dev/x 5 0x4D2 0xC0FFEE -",
                       "canbus /dev/x 6", "canbus /dev/x 7 0x4D2 - -"}
        << QStringList{"canbus /dev/x 4 updated 2.0", "canbus /dev/y 5 updated 9.0"} << false
        << QStringList{"canbus /dev/x node 4=r.hex", "canbus /dev/x node 5=any.hex"}
        << QStringList{"/dev/x node 6: no file of the folder fits it (it gave no identity)",
                       "/dev/x node 7 (vendor 0x000004D2 product - revision -): no file of the folder fits it (its identity "
                       "has no product code)"};
}

void TestPlanFrom::choosing()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, devices);
    QFETCH(QStringList, history);
    QFETCH(bool, all);
    QFETCH(QStringList, planned);
    QFETCH(QStringList, leftOut);
    const cli::PlanChoice plan = cli::choosePlan(each(devices, foundDevice), each(files, planFile),
                                                 each(history, historyEntry), all);
    QStringList jobs;
    for (const nlohmann::ordered_json &job : plan.jobs) {
        // The entry as `flashmere run` reads it names the same target.
        std::vector<cli::Job> read;
        std::string error;
        QVERIFY2(readBack(cli::planText({job}), read, error), error.c_str());
        const std::string path = job["firmware"].get<std::string>();
        jobs << QString::fromStdString(read[0].kind + " " + read[0].targetText() + "=" +
                                       path.substr(path.rfind('/') + 1));
        QCOMPARE(QString::fromStdString(read[0].firmware), QString::fromStdString(path));
        QVERIFY(!read[0].version.empty());
    }
    QCOMPARE(jobs, planned);
    QStringList said;
    for (const std::string &line : plan.lines)
        said << QString::fromStdString(line);
    // One line per device, planned or left out.
    QCOMPARE(said.size(), devices.size());
    QCOMPARE(said.filter("left out: ").size(), leftOut.size());
    QCOMPARE(said.filter("planned: ").size(), planned.size());
    for (const QString &reason : leftOut)
        QVERIFY2(said.filter(reason).size() == 1, qPrintable(reason + "\nin\n" + said.join('\n')));
}

// The plan's text, read back by `flashmere run`'s reader: absolute paths,
// each job's version, the target's numbers as numbers.
void TestPlanFrom::planIsWhatRunReads()
{
    const cli::PlanChoice plan = cli::choosePlan(
        each(QStringList{"coupler 127.0.0.2", "module 127.0.0.2 3 Qm-AN4T-01", "canbus /dev/pts/3 4 1 2 3",
                         "ecat veth0 2 1 2 3"},
             foundDevice),
        each(QStringList{"coupler c.hex 2.1 A", "module m.hex 1.10 B Qm-AN4T-01", "canbus k.hex 3.0.1 C 1:2",
                         "ecat e.bin 4.0 D 1:2:3-3"},
             planFile),
        {}, false);
    const std::string text = cli::planText(plan.jobs);
    std::vector<cli::Job> jobs;
    std::string error;
    QVERIFY2(readBack(text, jobs, error), error.c_str());
    QStringList read;
    for (const cli::Job &job : jobs)
        read << QString::fromStdString(job.kind + " " + job.targetText() + " " + job.firmware + " " + job.version);
    QCOMPARE(read, QStringList({"module 127.0.0.2 modules 3 /folder/m.hex 1.10", "canbus /dev/pts/3 node 4 /folder/k.hex 3.0.1",
                                "ecat veth0 slave 2 /folder/e.bin 4.0", "coupler 127.0.0.2 /folder/c.hex 2.1"}));
    // One job a line, so that plans compare line by line.
    QCOMPARE(QString::fromStdString(text).count('\n'), 6);
    QCOMPARE(cli::planText({}), std::string("{\"jobs\": []}\n"));
}

// The folder: described files usable under the policy are offered, each
// kind by its description; the rest is named with why.
void TestPlanFrom::folderOfFiles()
{
    QTemporaryDir dir;
    auto write = [&](const QString &name, const QByteArray &content) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    auto sha = [](const QByteArray &data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); };
    const QByteArray image = ":00000001FF\n";
    write("m.hex", image);
    write("m.json", R"({"kind": "module", "version": "2.0", "fits": ["Qm-AN4T-01"], "sha256": ")" + sha(image) + "\"}");
    write("c.hex", image);
    write("c.json", R"({"kind": "coupler", "version": "1.0", "sha256": ")" + sha(image) + "\"}");
    write("bad.hex", image);
    write("bad.json", R"({"kind": "module", "version": "2.0", "fits": ["Qm-AN4T-01"], "sha256": ")" +
                          QByteArray(64, 'a') + "\"}");
    write("e.bin", "abc");
    write("e.json", R"({"kind": "module", "version": "2.0", "fits": ["Qm-AN4T-01"], "sha256": ")" + sha("abc") + "\"}");
    write("plain.hex", image);
    write("readme.txt", "not firmware");
    write(".hidden.hex", image);

    cli::PlanFolder folder;
    std::string error;
    QVERIFY2(cli::readPlanFolder(dir.path().toStdString(), flashmere::Trust(), folder, error), error.c_str());
    QStringList offered;
    for (const PlanFile &file : folder.files)
        offered << QString::fromStdString(file.kind + " " + file.path + " " + file.description.version);
    QCOMPARE(offered, QStringList({"coupler " + dir.filePath("c.hex") + " 1.0", "module " + dir.filePath("m.hex") + " 2.0"}));
    QStringList skipped;
    for (const std::string &line : folder.skipped)
        skipped << QString::fromStdString(line);
    QCOMPARE(skipped.size(), 3);
    QVERIFY2(skipped[0].startsWith("bad.hex: ") && skipped[0].contains("sha256"), qPrintable(skipped[0]));
    QVERIFY2(skipped[1].startsWith("e.bin: e.json describes a module file, and those end in .hex"), qPrintable(skipped[1]));
    QCOMPARE(skipped[2], QString("plain.hex: no description"));

    // Under a policy that requires signatures, the unsigned files are not offered.
    flashmere::Trust strict;
    strict.requireSignature = true;
    QVERIFY(cli::readPlanFolder(dir.path().toStdString(), strict, folder, error));
    QVERIFY(folder.files.empty());
    QCOMPARE(int(folder.skipped.size()), 5);

    QVERIFY(!cli::readPlanFolder(dir.filePath("none").toStdString(), flashmere::Trust(), folder, error));
    QVERIFY2(QString::fromStdString(error).contains("No such file"), error.c_str());
    QVERIFY(!cli::readPlanFolder(dir.filePath("m.hex").toStdString(), flashmere::Trust(), folder, error));
    QVERIFY2(QString::fromStdString(error).contains("not a folder"), error.c_str());
}

// A plan's version must be the one the file's description gives (2.1 and
// 2.1.0 are one); a job without one takes the description's; without a
// description the plan's stands.
void TestPlanFrom::planVersionAgainstTheDescription_data()
{
    QTest::addColumn<QString>("planned");    // the plan's "version", or empty
    QTest::addColumn<QString>("described");  // the description's, or empty: no description
    QTest::addColumn<QString>("version");    // the job's after it, or empty: refused
    QTest::newRow("same") << "2.1.0" << "2.1.0" << "2.1.0";
    QTest::newRow("same number, other text") << "2.1" << "2.1.0" << "2.1";
    QTest::newRow("another version") << "2.10.0" << "2.9.0" << "";
    QTest::newRow("none in the plan") << "" << "2.9.0" << "2.9.0";
    QTest::newRow("no description") << "2.10.0" << "" << "2.10.0";
    QTest::newRow("neither") << "" << "" << "";
}

void TestPlanFrom::planVersionAgainstTheDescription()
{
    QFETCH(QString, planned);
    QFETCH(QString, described);
    QFETCH(QString, version);
    QTemporaryDir dir;
    const QByteArray image = ":00000001FF\n";
    QFile file(dir.filePath("m.hex"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(image);
    file.close();
    if (!described.isEmpty()) {
        QFile description(dir.filePath("m.json"));
        QVERIFY(description.open(QIODevice::WriteOnly));
        description.write(R"({"kind": "module", "version": ")" + described.toUtf8() +
                          R"(", "fits": ["Qm-AN4T-01"], "sha256": ")" +
                          QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex() + "\"}");
    }
    cli::Job job;
    job.number = 3;
    job.kind = "module";
    job.firmware = file.fileName().toStdString();
    job.version = planned.toStdString();
    QCOMPARE(QString::fromStdString(cli::describedVersion(job.kind, job.firmware)), described);
    std::string error;
    const bool refused = !planned.isEmpty() && !described.isEmpty() && version.isEmpty();
    QCOMPARE(cli::settleVersion(job, cli::describedVersion(job.kind, job.firmware), error), !refused);
    if (refused)
        QCOMPARE(QString::fromStdString(error),
                 "job 3: the plan says version " + planned + ", but m.json describes m.hex as version " + described +
                     ": the file is not the one planned");
    else
        QCOMPARE(QString::fromStdString(job.version), version);
}

QTEST_GUILESS_MAIN(TestPlanFrom)
#include "tst_plan_from.moc"
