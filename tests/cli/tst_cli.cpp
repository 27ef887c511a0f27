// The command line as a user runs it: the real `flashmere` process against
// simulated couplers, modules and serial ports; what it prints (the JSON
// Lines checked against the documented schema), its exit status, what the
// devices hold afterwards and what the history says.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>

#include "copsim.h"
#include "couplersim.h"
#include "ecatsim.h"
#include "harness.h"
#include "hexcore.h"
#include "modulesim.h"
#include "vethpair.h"

namespace {

struct Run {
    int exitCode = -1;
    QList<QJsonObject> events;
    QString err;
    QStringList schemaErrors;

    QList<QJsonObject> of(const QString &event) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : events)
            if (e["event"].toString() == event)
                out << e;
        return out;
    }
    QJsonObject outcome(int job) const
    {
        for (const QJsonObject &e : of("outcome"))
            if (e["job"].toInt() == job)
                return e;
        return QJsonObject();
    }
    // Position of the first event of `event` for `job` in the output.
    int indexOf(const QString &event, int job) const
    {
        for (int i = 0; i < events.size(); ++i)
            if (events[i]["event"].toString() == event && events[i]["job"].toInt() == job)
                return i;
        return -1;
    }
};

// Checks one event against the schema the README documents.
QString schemaError(const QJsonObject &e)
{
    auto need = [&](const char *key, QJsonValue::Type type) -> QString {
        if (!e.contains(key))
            return QString("missing \"%1\"").arg(key);
        if (e[key].type() != type)
            return QString("\"%1\" has the wrong type").arg(key);
        return QString();
    };
    const QString event = e["event"].toString();
    QStringList errors;
    if (event != "summary" && event != "note")
        errors << need("job", QJsonValue::Double);
    if (event == "start") {
        errors << need("kind", QJsonValue::String) << need("target", QJsonValue::Object)
               << need("target_text", QJsonValue::String) << need("firmware", QJsonValue::Object)
               << need("dry_run", QJsonValue::Bool);
        const QJsonObject fw = e["firmware"].toObject();
        if (!fw["path"].isString() || !fw["size"].isDouble() || fw["sha256"].toString().size() != 64)
            errors << "firmware needs path, size and a sha256 of 64 digits";
        if (!QStringList{"coupler", "module", "canbus", "ecat"}.contains(e["kind"].toString()))
            errors << "unknown kind";
    } else if (event == "phase") {
        errors << need("phase", QJsonValue::String) << need("total", QJsonValue::Double);
        if (!QStringList{"connect", "prepare", "write", "verify", "start"}.contains(e["phase"].toString()))
            errors << "unknown phase";
    } else if (event == "progress") {
        errors << need("phase", QJsonValue::String) << need("done", QJsonValue::Double)
               << need("total", QJsonValue::Double) << need("percent", QJsonValue::Double);
        if (e["percent"].toInt() < 0 || e["percent"].toInt() > 100)
            errors << "percent out of range";
    } else if (event == "outcome") {
        errors << need("result", QJsonValue::String) << need("title", QJsonValue::String)
               << need("text", QJsonValue::String) << need("seconds", QJsonValue::Double)
               << need("detail", QJsonValue::Object);
        if (!QStringList{"updated", "failed", "cancelled", "refused", "checked"}.contains(e["result"].toString()))
            errors << "unknown result";
    } else if (event == "summary") {
        errors << need("jobs", QJsonValue::Double) << need("exit_code", QJsonValue::Double)
               << need("updated", QJsonValue::Double) << need("failed", QJsonValue::Double)
               << need("cancelled", QJsonValue::Double) << need("refused", QJsonValue::Double)
               << need("seconds", QJsonValue::Double);
    } else if (event == "note") {
        errors << need("text", QJsonValue::String);
    } else {
        errors << "unknown event \"" + event + "\"";
    }
    errors.removeAll(QString());
    return errors.join("; ");
}

class CliRig {
public:
    CliRig() { QVERIFY(home.isValid()); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        return env;
    }
    void start(QProcess &process, const QStringList &args) const
    {
        process.setProcessEnvironment(environment());
        process.start(FLASHMERE_BIN, args);
    }
    static Run finish(QProcess &process)
    {
        Run run;
        if (!process.waitForFinished(240000)) {
            process.kill();
            process.waitForFinished();
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.err = QString::fromUtf8(process.readAllStandardError());
        for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
            if (!doc.isObject()) {
                run.schemaErrors << "not a JSON object: " + QString::fromUtf8(line);
                continue;
            }
            run.events << doc.object();
            const QString problem = schemaError(doc.object());
            if (!problem.isEmpty())
                run.schemaErrors << problem + ": " + QString::fromUtf8(line);
        }
        return run;
    }
    Run run(const QStringList &args) const
    {
        QProcess process;
        start(process, args);
        return finish(process);
    }
    QString file(const QString &name, const QByteArray &content) const
    {
        QFile f(home.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return f.fileName();
    }
    QList<QJsonObject> history() const
    {
        QList<QJsonObject> out;
        QFile f(home.filePath("data/Flashmere/history.jsonl"));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }

    QTemporaryDir home;
};

QByteArray prefix(const std::vector<uint8_t> &flash, int size)
{
    return QByteArray(reinterpret_cast<const char *>(flash.data()), size);
}

// What a device holds after a HEX file of `data` was burnt: the loader
// writes the vector checksum into word 7.
QByteArray burnt(QByteArray data)
{
    hex::fillVectorChecksum(reinterpret_cast<uint8_t *>(data.data()));
    return data;
}

#define VERIFY_SCHEMA(run) QVERIFY2((run).schemaErrors.isEmpty(), qPrintable((run).schemaErrors.join('\n')))

}  // namespace

class TestCli : public QObject {
    Q_OBJECT
private slots:
    void serialPortsAtOnce_data();
    void serialPortsAtOnce();
    void failingDeviceAmongGoodOnes();
    void interruptLeavesTheBootLoader();
    void fourCouplersAtOnce();
    void modelMismatchIsRefused();
    void planErrorsTouchNothing_data();
    void planErrorsTouchNothing();
    void planOfAllKinds_data();
    void planOfAllKinds();
    void historyCommand();
    void updateAfterATornHistoryLine();
};

// Two couplers on two serial ports: at the same time with --jobs 2, one
// after the other with --jobs 1.
void TestCli::serialPortsAtOnce_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("side by side") << 2;
    QTest::newRow("one at a time") << 1;
}

void TestCli::serialPortsAtOnce()
{
    QFETCH(int, jobs);
    CliRig rig;
    copsim::Simulator a(1, copsim::Mode::User), b(1, copsim::Mode::Boot);
    QVERIFY(a.start() && b.start());
    const QByteArray image = firmwareBytes(3000, 5);
    const QString hexPath = rig.file("cop.hex", makeHexText(image, 0x8000));

    const Run run = rig.run({"canbus", hexPath, "--device", QString::fromStdString(a.devicePath()), "--device",
                             QString::fromStdString(b.devicePath()), "--json", "--jobs", QString::number(jobs)});
    QCOMPARE(run.exitCode, 0);
    VERIFY_SCHEMA(run);
    for (int job : {1, 2})
        QCOMPARE(run.outcome(job)["result"].toString(), QString("updated"));
    QCOMPARE(prefix(a.flash(), image.size()), burnt(image));
    QCOMPARE(prefix(b.flash(), image.size()), burnt(image));
    QVERIFY(a.finalised() && b.finalised());
    QCOMPARE(int(a.mode()), int(copsim::Mode::User));
    QCOMPARE(run.of("summary").value(0)["updated"].toInt(), 2);
    // Side by side, both start before either ends; else the second waits.
    const bool overlapped = run.indexOf("start", 2) < run.indexOf("outcome", 1);
    QCOMPARE(overlapped, jobs > 1);

    const QList<QJsonObject> history = rig.history();
    QCOMPARE(history.size(), 2);
    for (const QJsonObject &line : history) {
        QCOMPARE(line["kind"].toString(), QString("canbus"));
        QCOMPARE(line["result"].toString(), QString("updated"));
        QCOMPARE(line["program"].toString(), QString("flashmere"));
        QCOMPARE(line["firmware"].toObject()["sha256"].toString(),
                 run.of("start").value(0)["firmware"].toObject()["sha256"].toString());
    }
}

void TestCli::failingDeviceAmongGoodOnes()
{
    CliRig rig;
    copsim::Simulator good1(1, copsim::Mode::User), bad(1, copsim::Mode::User), good2(1, copsim::Mode::User);
    copsim::Faults refuse;
    refuse.refuseBootMode = true;
    bad.setFaults(refuse);
    QVERIFY(good1.start() && bad.start() && good2.start());
    const QByteArray image = firmwareBytes(1500, 7);
    const QString hexPath = rig.file("cop.hex", makeHexText(image, 0x8000));
    const Run run = rig.run({"canbus", hexPath, "--json", "--device", QString::fromStdString(good1.devicePath()),
                             "--device", QString::fromStdString(bad.devicePath()), "--device",
                             QString::fromStdString(good2.devicePath())});
    QCOMPARE(run.exitCode, 1);
    VERIFY_SCHEMA(run);
    QCOMPARE(run.outcome(1)["result"].toString(), QString("updated"));
    QCOMPARE(run.outcome(2)["result"].toString(), QString("failed"));
    QVERIFY(!run.outcome(2)["text"].toString().isEmpty());
    QCOMPARE(run.outcome(3)["result"].toString(), QString("updated"));
    QCOMPARE(prefix(good2.flash(), image.size()), burnt(image));
    QCOMPARE(bad.blocksProgrammed(), 0);
    QVERIFY(run.err.contains("failed"));  // the closing table on standard error
}

// Ctrl-C while the image is being written: the job stops as Abort does, the
// coupler stays in its boot loader, the history says cancelled, and the next
// run updates it.
void TestCli::interruptLeavesTheBootLoader()
{
    CliRig rig;
    copsim::Simulator sim(1, copsim::Mode::User);
    copsim::Faults hold;
    hold.holdReplyTo = 30;  // a block write, well inside the image
    hold.holdMs = 1500;
    sim.setFaults(hold);
    QVERIFY(sim.start());
    const QByteArray image = firmwareBytes(20000, 9);
    const QString hexPath = rig.file("cop.hex", makeHexText(image, 0x8000));
    const QStringList args{"canbus", hexPath, "--json", "--device", QString::fromStdString(sim.devicePath())};

    QProcess process;
    rig.start(process, args);
    QVERIFY(sim.waitForFrames(30, 60000));
    ::kill(pid_t(process.processId()), SIGINT);
    const Run run = CliRig::finish(process);
    QCOMPARE(run.exitCode, 130);
    VERIFY_SCHEMA(run);
    QCOMPARE(run.outcome(1)["result"].toString(), QString("cancelled"));
    QCOMPARE(int(sim.mode()), int(copsim::Mode::Boot));
    QVERIFY(!sim.finalised());
    QCOMPARE(rig.history().value(0)["result"].toString(), QString("cancelled"));

    sim.setFaults(copsim::Faults());
    const Run again = rig.run(args);
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(prefix(sim.flash(), image.size()), burnt(image));
    QCOMPARE(int(sim.mode()), int(copsim::Mode::User));
    QCOMPARE(rig.history().value(1)["result"].toString(), QString("updated"));
}

void TestCli::fourCouplersAtOnce()
{
    CliRig rig;
    std::vector<std::unique_ptr<coupler_sim::CouplerSimulator>> sims;
    QStringList args{"coupler", "", "--json"};
    for (int i = 1; i <= 4; ++i) {
        coupler_sim::CouplerSimulator::Options options;
        options.address = QString("127.0.7.%1").arg(i).toStdString();
        options.bootMode = i == 3;
        sims.push_back(std::make_unique<coupler_sim::CouplerSimulator>(options));
        QVERIFY(sims.back()->start());
        args << "--ip" << QString::fromStdString(options.address);
    }
    const QByteArray image = firmwareBytes(5000, 11);
    args[1] = rig.file("coupler.hex", makeHexText(image));
    const Run run = rig.run(args);
    QCOMPARE(run.exitCode, 0);
    VERIFY_SCHEMA(run);
    QSet<int> ports;
    for (int job = 1; job <= 4; ++job) {
        QCOMPARE(run.outcome(job)["result"].toString(), QString("updated"));
        QCOMPARE(prefix(sims[size_t(job - 1)]->flash(), image.size()), burnt(image));
        // Every job started before the first one ended: they ran at once.
        QVERIFY(run.indexOf("start", job) < run.indexOf("outcome", 1));
    }
    // Each coupler was told a listen port of its own.
    for (const auto &sim : sims)
        for (const coupler_sim::Request &r : sim->requests())
            if (r.command() == 0x00 && r.bytes.size() >= 9) {
                ports.insert(r.bytes[7] << 8 | r.bytes[8]);
                break;
            }
    QCOMPARE(ports.size(), 4);
    QVERIFY(!ports.contains(10275));
}

void TestCli::modelMismatchIsRefused()
{
    CliRig rig;
    module_sim::ModuleSimulator::Options options;
    options.address = "127.0.8.1";
    options.modules.resize(3);
    module_sim::ModuleSimulator sim(options);
    QVERIFY(sim.start());
    sim.setModelCode(3, 1061);
    const std::vector<uint8_t> before = sim.flash(1);
    const QString hexPath = rig.file("Qm-AN4T-01_test-1.0.hex", makeHexText(firmwareBytes(3000, 3)));
    const Run run = rig.run({"module", hexPath, "--ip", "127.0.8.1", "--modules", "1-3", "--json"});
    QCOMPARE(run.exitCode, 1);
    VERIFY_SCHEMA(run);
    const QJsonObject outcome = run.outcome(1);
    QCOMPARE(outcome["result"].toString(), QString("refused"));
    QCOMPARE(outcome["title"].toString(), QString("Firmware matching error"));
    QCOMPARE(outcome["text"].toString(), QString("Firmware does not match with the module 3"));
    QCOMPARE(outcome["detail"].toObject()["module"].toInt(), 3);
    for (int module = 1; module <= 3; ++module)
        QCOMPARE(sim.state(module).selects, 0);
    QVERIFY(sim.flash(1) == before);

    // Without the check the same file goes into every module, and the
    // history says the check was skipped.
    const Run skipped = rig.run({"module", hexPath, "--ip", "127.0.8.1", "--modules", "1-3", "--skip-model-check"});
    QCOMPARE(skipped.exitCode, 0);
    QCOMPARE(sim.state(3).selects, 1);
    QCOMPARE(rig.history().last()["model_check_skipped"].toBool(), true);
    QCOMPARE(rig.history().first()["model_check_skipped"].toBool(), false);
}

// A plan with an error anywhere is refused as a whole before any device
// hears anything, naming the job.
void TestCli::planErrorsTouchNothing_data()
{
    QTest::addColumn<QString>("secondJob");
    QTest::addColumn<QString>("message");
    QTest::newRow("bad range") << R"({"kind": "module", "firmware": "m.hex", "ip": "127.0.8.2", "modules": "5-2"})"
                               << "job 2: bad module range";
    QTest::newRow("unknown field") << R"({"kind": "canbus", "firmware": "cop.hex", "device": "/dev/null", "speed": 9})"
                                   << "job 2: unknown field \"speed\"";
    QTest::newRow("missing firmware file") << R"({"kind": "canbus", "firmware": "gone.hex", "device": "/dev/null"})"
                                           << "job 2: firmware";
}

void TestCli::planErrorsTouchNothing()
{
    QFETCH(QString, secondJob);
    QFETCH(QString, message);
    CliRig rig;
    copsim::Simulator sim(1, copsim::Mode::User);
    QVERIFY(sim.start());
    rig.file("cop.hex", makeHexText(firmwareBytes(500, 1), 0x8000));
    const QString plan = rig.file(
        "plan.json", QString(R"({"jobs": [{"kind": "canbus", "firmware": "cop.hex", "device": "%1"}, %2]})")
                         .arg(QString::fromStdString(sim.devicePath()), secondJob)
                         .toUtf8());
    const Run run = rig.run({"run", plan, "--json"});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(run.events.isEmpty());
    QCOMPARE(sim.frameCount(), 0);
    QVERIFY(rig.history().isEmpty());
}

// One plan with a job of every kind; as a dry run nothing changes anywhere.
void TestCli::planOfAllKinds_data()
{
    QTest::addColumn<bool>("dryRun");
    QTest::newRow("update") << false;
    QTest::newRow("dry run") << true;
}

void TestCli::planOfAllKinds()
{
    QFETCH(bool, dryRun);
    CliRig rig;
    VethPair veth("fcl");
    QVERIFY2(veth.ok(), veth.error().c_str());

    coupler_sim::CouplerSimulator::Options couplerOptions;
    couplerOptions.address = "127.0.7.9";
    coupler_sim::CouplerSimulator coupler(couplerOptions);
    module_sim::ModuleSimulator::Options moduleOptions;
    moduleOptions.address = "127.0.8.9";
    moduleOptions.modules.resize(2);
    module_sim::ModuleSimulator modules(moduleOptions);
    copsim::Simulator cop(4, copsim::Mode::User);
    ecat_sim::EcatSlaveSimulator::Options ecatOptions;
    ecatOptions.interfaceName = veth.slave();
    ecat_sim::EcatSlaveSimulator ecat(ecatOptions);
    QVERIFY(coupler.start() && modules.start() && cop.start() && ecat.start());
    const std::vector<uint8_t> moduleBefore = modules.flash(1);
    const uint8_t ecatStateBefore = ecat.alState();

    const QByteArray couplerImage = firmwareBytes(4000, 21), moduleImage = firmwareBytes(2500, 22),
                     copImage = firmwareBytes(3000, 23), ecatImage = firmwareBytes(5000, 24);
    rig.file("c.hex", makeHexText(couplerImage));
    rig.file("Qm-AN4T-01_t-1.0.hex", makeHexText(moduleImage));
    rig.file("k.hex", makeHexText(copImage, 0x8000));
    rig.file("e.bin", ecatImage);
    const QString plan = rig.file("plan.json", QString(R"({"jobs": [
        {"kind": "coupler", "firmware": "c.hex", "ip": "127.0.7.9"},
        {"kind": "module", "firmware": "Qm-AN4T-01_t-1.0.hex", "ip": "127.0.8.9", "modules": "1-2"},
        {"kind": "canbus", "firmware": "k.hex", "device": "%1", "node": 4},
        {"kind": "ecat", "firmware": "e.bin", "adapter": "%2"}]})")
                                                       .arg(QString::fromStdString(cop.devicePath()),
                                                            QString::fromStdString(veth.master()))
                                                       .toUtf8());
    QStringList args{"run", plan, "--json"};
    if (dryRun)
        args << "--dry-run";
    const Run run = rig.run(args);
    QCOMPARE(run.exitCode, 0);
    VERIFY_SCHEMA(run);
    for (int job = 1; job <= 4; ++job)
        QCOMPARE(run.outcome(job)["result"].toString(), QString(dryRun ? "checked" : "updated"));

    if (!dryRun) {
        QCOMPARE(prefix(coupler.flash(), couplerImage.size()), burnt(couplerImage));
        QCOMPARE(prefix(modules.flash(2), moduleImage.size()), burnt(moduleImage));
        QCOMPARE(prefix(cop.flash(), copImage.size()), burnt(copImage));
        QCOMPARE(prefix(ecat.storedFile(), ecatImage.size()), ecatImage);
        QCOMPARE(rig.history().size(), 4);
        return;
    }
    // What a dry run read.
    const QJsonObject ecatFacts = run.outcome(4)["facts"].toObject();
    QCOMPARE(ecatFacts["slave_count"].toInt(), 1);
    QVERIFY(!ecatFacts["vendor_id"].toString().isEmpty());
    QVERIFY(!ecatFacts["name"].toString().isEmpty());
    QCOMPARE(run.outcome(2)["facts"].toObject()["module_codes"].toObject()["2"].toInt(), 1062);
    // And nothing changed.
    for (const coupler_sim::Request &r : coupler.requests())
        QCOMPARE(r.command(), 0x00);  // the query only
    QVERIFY(!coupler.bootMode());
    QCOMPARE(modules.state(1).selects + modules.state(2).selects, 0);
    QVERIFY(modules.flash(1) == moduleBefore);
    QCOMPARE(cop.blocksProgrammed(), 0);
    QCOMPARE(int(cop.mode()), int(copsim::Mode::User));
    for (const copsim::Frame &f : cop.frames())
        QCOMPARE(f[3] & 0xE0, 0x40);  // SDO uploads (reads) only
    QCOMPARE(ecat.foeWriteRequests(), 0);
    QCOMPARE(ecat.alState(), ecatStateBefore);
    QVERIFY(ecat.stateChanges().empty());
    QVERIFY(rig.history().isEmpty());
}

void TestCli::historyCommand()
{
    CliRig rig;
    copsim::Simulator sim(1, copsim::Mode::User);
    QVERIFY(sim.start());
    const QString hexPath = rig.file("cop.hex", makeHexText(firmwareBytes(700, 2), 0x8000));
    QCOMPARE(rig.run({"canbus", hexPath, "--device", QString::fromStdString(sim.devicePath())}).exitCode, 0);
    QCOMPARE(rig.run({"canbus", hexPath, "--device", "/dev/flashmere-none"}).exitCode, 1);
    // A damaged line between them is skipped with a warning.
    QFile file(rig.home.filePath("data/Flashmere/history.jsonl"));
    QVERIFY(file.open(QIODevice::Append));
    file.write("{\"time\": \"2026\n");
    file.close();

    const Run table = rig.run({"history"});
    QCOMPARE(table.exitCode, 0);
    QVERIFY2(table.err.contains("line 3: skipped"), qPrintable(table.err));
    QProcess process;
    rig.start(process, {"history"});
    process.waitForFinished();
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);  // header, two updates, oldest first
    QVERIFY(lines[1].contains("updated"));
    QVERIFY(lines[2].contains("failed") && lines[2].contains("/dev/flashmere-none"));

    const Run json = rig.run({"history", "--json", "--target", "flashmere-none"});
    QCOMPARE(json.events.size(), 1);
    QCOMPARE(json.events[0]["result"].toString(), QString("failed"));
}

// A history line cut short (a full disk, a program killed while writing)
// leaves the file without a line end: the next update is still recorded and
// listed, and only the torn line is reported as damaged.
void TestCli::updateAfterATornHistoryLine()
{
    CliRig rig;
    copsim::Simulator sim(1, copsim::Mode::User);
    QVERIFY(sim.start());
    const QString hexPath = rig.file("cop.hex", makeHexText(firmwareBytes(700, 2), 0x8000));
    const QStringList update{"canbus", hexPath, "--device", QString::fromStdString(sim.devicePath())};
    QCOMPARE(rig.run(update).exitCode, 0);
    QFile file(rig.home.filePath("data/Flashmere/history.jsonl"));
    QVERIFY(file.open(QIODevice::Append));
    file.write("{\"time\": \"2026-01-01T00:00:00Z\", \"program\": \"Flashmere(CAN");
    file.close();
    QCOMPARE(rig.run(update).exitCode, 0);

    const Run json = rig.run({"history", "--json"});
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(json.events.size(), 2);
    for (const QJsonObject &entry : json.events)
        QCOMPARE(entry["result"].toString(), QString("updated"));
    const QStringList warnings = json.err.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].contains("line 2: skipped"), qPrintable(json.err));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
