// The command line as a user runs it: the real `flashmere` process against
// simulated couplers, modules and serial ports; what it prints (the JSON
// Lines checked against the documented schema), its exit status, what the
// devices hold afterwards and what the history says.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QStandardPaths>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <condition_variable>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <atomic>
#include <poll.h>
#include <pty.h>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "canbussim.h"
#include "couplersim.h"
#include "ecatframes.h"
#include "ecatsim.h"
#include "harness.h"
#include "hexcore.h"
#include "modulesim.h"
#include "canbus/portmap.h"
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
    const bool scan = event == "device" || event == "error" || (event == "summary" && e.contains("found"));
    if (event != "summary" && event != "note" && !scan)
        errors << need("job", QJsonValue::Double);
    if (scan) {
        // A scan's events.
        const QString kind = e["kind"].toString();
        if (event == "summary") {
            errors << need("found", QJsonValue::Double) << need("seconds", QJsonValue::Double)
                   << need("exit_code", QJsonValue::Double);
        } else {
            errors << need("kind", QJsonValue::String) << need("target", QJsonValue::Object);
            if (!QStringList{"coupler", "module", "canbus", "ecat"}.contains(kind))
                errors << "unknown kind";
        }
        if (event == "error")
            errors << need("text", QJsonValue::String);
        if (event == "device" && kind == "coupler") {
            errors << need("mode", e["mode"].isNull() ? QJsonValue::Null : QJsonValue::String);
            if (!e["target"].toObject()["ip"].isString())
                errors << "a coupler's target needs its ip";
        }
        if (event == "device" && kind == "module") {
            errors << need("model_code", QJsonValue::Double) << need("model", QJsonValue::String);
            if (!e["target"].toObject()["module"].isDouble())
                errors << "a module's target needs its number";
        }
    } else if (event == "start") {
        errors << need("kind", QJsonValue::String) << need("target", QJsonValue::Object)
               << need("target_text", QJsonValue::String) << need("firmware", QJsonValue::Object)
               << need("dry_run", QJsonValue::Bool);
        const QJsonObject fw = e["firmware"].toObject();
        if (!fw["path"].isString() || !fw["size"].isDouble() || fw["sha256"].toString().size() != 64)
            errors << "firmware needs path, size and a sha256 of 64 digits";
        if (!QStringList{"coupler", "module", "canbus", "ecat"}.contains(e["kind"].toString()))
            errors << "unknown kind";
        if (e.contains("version"))
            errors << need("version", QJsonValue::String);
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
               << need("detail", QJsonValue::Object) << need("identity_checked", QJsonValue::Bool);
        if (e.contains("identity_note") && !e["identity_note"].isString())
            errors << "identity_note is a text";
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
    void start(QProcess &process, const QStringList &args, const QString &program = FLASHMERE_BIN) const
    {
        process.setProcessEnvironment(environment());
        process.start(program, args);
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
    Run run(const QStringList &args, const QString &program = FLASHMERE_BIN) const
    {
        QProcess process;
        process.setWorkingDirectory(home.path());
        start(process, args, program);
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

// The coupler's answer to request 30 (a block write, well inside an image of
// 20000 bytes) is held for 1.5 s: a signal or a closed pipe then meets the
// update in the middle of the write. Waiting for frame 30 says it is there.
void holdAWrite(canbus_sim::Simulator &sim)
{
    canbus_sim::Faults hold;
    hold.holdReplyTo = 30;
    hold.holdMs = 1500;
    sim.setFaults(hold);
}

// The read end of a pipe that flashmere writes to, held by the test: a FIFO
// given as its standard output or error, as `| tee log` or `| grep -m1`
// would be. Closing it makes flashmere's next write there fail (EPIPE).
class PipeReader {
public:
    explicit PipeReader(const QString &path) : m_path(path)
    {
        if (::mkfifo(path.toLocal8Bit().constData(), 0600) == 0)
            m_fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~PipeReader() { close(); }
    bool ok() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    // Reads until `text` has come (or the writer closed its end, or 60 s
    // passed); returns everything read so far.
    QByteArray readUntil(const QByteArray &text)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_fd >= 0 && !m_read.contains(text) && timer.elapsed() < 60000) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got == 0)
                break;
            if (got > 0)
                m_read.append(buffer, int(got));
        }
        return m_read;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    QString m_path;
    int m_fd = -1;
    QByteArray m_read;
};

// A pseudo-terminal for flashmere's standard error, read on a thread of its
// own so that the program never waits for its reader.
class Terminal {
public:
    Terminal()
    {
        char name[128] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            return;
        m_path = QString::fromLocal8Bit(name);
        m_reader = std::thread([this] {
            while (!m_stop.load()) {
                pollfd p{m_master, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                char buffer[4096];
                const ssize_t got = ::read(m_master, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_text.append(buffer, int(got));
            }
        });
    }
    ~Terminal()
    {
        m_stop.store(true);
        if (m_reader.joinable())
            m_reader.join();
        for (int fd : {m_master, m_slave})
            if (fd >= 0)
                ::close(fd);
    }
    QString path() const { return m_path; }
    QByteArray text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    int m_master = -1, m_slave = -1;
    QString m_path;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    QByteArray m_text;
    std::thread m_reader;
};

// The CANopen bus the scans of every bus see: the coupler at node 4 with
// its identity, and node 6 in its boot loader, without one.
bool startCanbusWithTwoNodes(canbus_sim::Simulator &canbus, std::string &error)
{
    canbus.setIdentity(canbus_sim::Identity{0x4D2, 0xC0FFEE, 0x20001, 77});
    canbus_sim::NodeFacts other;
    other.mode = canbus_sim::Mode::Boot;
    canbus.addNode(6, other);
    return canbus.start(&error);
}

// A segment of three slaves on the adapter `slave`, each with its serial
// number; `adjust` sets slaves 2 and 3 apart.
ecat_sim::EcatSlaveSimulator::Options threeSlaves(const std::string &slave,
                                                 const std::function<void(int, ecat_sim::SlaveOptions &)> &adjust)
{
    ecat_sim::EcatSlaveSimulator::Options options;
    options.interfaceName = slave;
    for (int position = 2; position <= 3; ++position) {
        ecat_sim::SlaveOptions further;
        further.eeprom.serial = uint32_t(position);
        adjust(position, further);
        options.furtherSlaves.push_back(further);
    }
    return options;
}

#define VERIFY_SCHEMA(run) QVERIFY2((run).schemaErrors.isEmpty(), qPrintable((run).schemaErrors.join('\n')))

}  // namespace

class TestCli : public QObject {
    Q_OBJECT
private slots:
    void serialPortsAtOnce_data();
    void serialPortsAtOnce();
    void failingDeviceAmongGoodOnes();
    void comNumberAndDeviceOfOnePortRunInTurn();
    void staleComNumberIsRefused();
    void interruptLeavesTheBootLoader();
    void closedOutputDoesNotStopTheUpdate_data();
    void closedOutputDoesNotStopTheUpdate();
    void jsonOnATerminal();
    void hangUpStopsAsAbort_data();
    void hangUpStopsAsAbort();
    void fourCouplersAtOnce();
    void modelMismatchIsRefused();
    void modelFromTheNameGiven_data();
    void modelFromTheNameGiven();
    void interruptAfterTheLastModuleStarted();
    void planErrorsTouchNothing_data();
    void planErrorsTouchNothing();
    void planOfAllKinds_data();
    void planOfAllKinds();
    void historyCommand();
    void ecatSlaveOfASegment_data();
    void ecatSlaveOfASegment();
    void secondProgramOnOneCouplerIsRefused_data();
    void secondProgramOnOneCouplerIsRefused();
    void jobsOnOneCouplerRunInTurn();
    void heldListenPortIsRefused();
    void listenPortsAreNeverShared();
    void firmwareByName();
    void firmwareTrust_data();
    void firmwareTrust();
    void firmwareListingShowsDescriptions();
    void updateAfterATornHistoryLine();
    void scanCouplersAndModules();
    void scanUsageErrorsSendNothing_data();
    void scanUsageErrorsSendNothing();
    void scanBusThatCannotBeScanned();
    void scanInterrupted();
    void scanEveryBusAtOnce();
    void identityCheckIsReported_data();
    void identityCheckIsReported();
    void planFromAScanUpdatesWhatIsNewer();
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
    canbus_sim::Simulator a(1, canbus_sim::Mode::User), b(1, canbus_sim::Mode::Boot);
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
    QCOMPARE(int(a.mode()), int(canbus_sim::Mode::User));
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
    canbus_sim::Simulator good1(1, canbus_sim::Mode::User), bad(1, canbus_sim::Mode::User), good2(1, canbus_sim::Mode::User);
    canbus_sim::Faults refuse;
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

// "--com N" and "--device PATH" naming the same port are one device: the
// second job waits for the first (at once, the second open would find the
// port held and fail).
void TestCli::comNumberAndDeviceOfOnePortRunInTurn()
{
    CliRig rig;
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
    QVERIFY(sim.start());
    QVERIFY(portmap::setEntry(rig.home.filePath("config/Korvane/com-ports.conf").toStdString(), 7, sim.devicePath()));
    const QByteArray image = firmwareBytes(2000, 11);
    const QString hexPath = rig.file("cop.hex", makeHexText(image, 0x8000));

    const Run run = rig.run({"canbus", hexPath, "--json", "--jobs", "2", "--com", "7", "--device",
                             QString::fromStdString(sim.devicePath())});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    VERIFY_SCHEMA(run);
    for (int job : {1, 2})
        QCOMPARE(run.outcome(job)["result"].toString(), QString("updated"));
    QVERIFY(run.indexOf("outcome", 1) >= 0);
    QVERIFY(run.indexOf("start", 2) > run.indexOf("outcome", 1));
    QCOMPARE(prefix(sim.flash(), image.size()), burnt(image));
    QVERIFY(sim.finalised());
    QCOMPARE(run.of("summary").value(0)["updated"].toInt(), 2);
}

// A COM number whose terminal is gone, or whose name a new terminal has
// taken, is refused as a device that cannot be opened: the number and the
// name it had in the message, nothing sent to the device now there.
void TestCli::staleComNumberIsRefused()
{
    CliRig rig;
    const QString hexPath = rig.file("cop.hex", makeHexText(firmwareBytes(700, 3), 0x8000));
    const std::string mapping = rig.home.filePath("config/Korvane/com-ports.conf").toStdString();
    auto first = std::make_unique<canbus_sim::Simulator>(1, canbus_sim::Mode::User);
    QVERIFY(first->start());
    const std::string oldPath = first->devicePath();
    QVERIFY(portmap::setEntry(mapping, 13, oldPath));
    first.reset();  // the simulator ends; its entry stays

    const int unopenable = rig.run({"canbus", hexPath, "--device", "/dev/flashmere-none"}).exitCode;
    QCOMPARE(unopenable, 1);
    auto refused = [&](const QString &why) {
        const Run run = rig.run({"canbus", hexPath, "--json", "--com", "13"});
        QCOMPARE(run.exitCode, unopenable);
        VERIFY_SCHEMA(run);
        QCOMPARE(run.outcome(1)["result"].toString(), QString("failed"));
        const QString text = run.outcome(1)["text"].toString();
        QVERIFY2(text.startsWith(QStringLiteral("COM 13 was given to %1, which %2")
                                     .arg(QString::fromStdString(oldPath), why)),
                 qPrintable(text));
    };
    refused("is not there any more");

    // New simulators until one gets the old terminal's name (the kernel
    // hands out the lowest free one).
    std::vector<std::unique_ptr<canbus_sim::Simulator>> sims;
    canbus_sim::Simulator *heir = nullptr;
    for (int i = 0; i < 16 && !heir; ++i) {
        sims.push_back(std::make_unique<canbus_sim::Simulator>(1, canbus_sim::Mode::User));
        QVERIFY(sims.back()->start());
        if (sims.back()->devicePath() == oldPath)
            heir = sims.back().get();
    }
    QVERIFY2(heir, "no new simulator took the old terminal's name");
    refused("is now another terminal");
    QCOMPARE(heir->frameCount(), 0);
    QCOMPARE(heir->blocksProgrammed(), 0);
}

// Ctrl-C while the image is being written: the job stops as Abort does, the
// coupler stays in its boot loader, the history says cancelled, and the next
// run updates it.
void TestCli::interruptLeavesTheBootLoader()
{
    CliRig rig;
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
    holdAWrite(sim);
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
    QCOMPARE(int(sim.mode()), int(canbus_sim::Mode::Boot));
    QVERIFY(!sim.finalised());
    QCOMPARE(rig.history().value(0)["result"].toString(), QString("cancelled"));

    sim.setFaults(canbus_sim::Faults());
    const Run again = rig.run(args);
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(prefix(sim.flash(), image.size()), burnt(image));
    QCOMPARE(int(sim.mode()), int(canbus_sim::Mode::User));
    QCOMPARE(rig.history().value(1)["result"].toString(), QString("updated"));
}

// The reader of flashmere's output goes away in the middle of the write (tee
// ended by Ctrl-C, `grep -m1 progress` satisfied): the update goes on to the
// end, the exit status says how it went, and the history has the line.
void TestCli::closedOutputDoesNotStopTheUpdate_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("| tee: standard output and error") << false;
    QTest::newRow("--json | grep -m1 progress") << true;
}

void TestCli::closedOutputDoesNotStopTheUpdate()
{
    QFETCH(bool, json);
    CliRig rig;
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
    holdAWrite(sim);
    QVERIFY(sim.start());
    const QByteArray image = firmwareBytes(20000, 13);
    const QString hexPath = rig.file("cop.hex", makeHexText(image, 0x8000));
    QStringList args{"canbus", hexPath, "--device", QString::fromStdString(sim.devicePath())};
    if (json)
        args << "--json";

    PipeReader reader(rig.home.filePath("pipe"));
    QVERIFY(reader.ok());
    QProcess process;
    process.setStandardOutputFile(reader.path());
    if (!json)
        process.setStandardErrorFile(reader.path());
    rig.start(process, args);
    QVERIFY(sim.waitForFrames(30, 60000));  // the reply is held: the write is under way
    const QByteArray seen = reader.readUntil(json ? "\"progress\"" : "write");
    QVERIFY2(seen.contains(json ? "\"progress\"" : "write"), seen.constData());
    reader.close();
    QVERIFY(process.waitForFinished(240000));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(prefix(sim.flash(), image.size()), burnt(image));
    QVERIFY(sim.finalised());
    QCOMPARE(int(sim.mode()), int(canbus_sim::Mode::User));
    QCOMPARE(rig.history().size(), 1);
    QCOMPARE(rig.history().value(0)["result"].toString(), QString("updated"));
}

// With --json on a terminal, standard output holds the JSON Lines and
// nothing else, and standard error shows the live progress lines as without
// --json: the help says just that.
void TestCli::jsonOnATerminal()
{
    CliRig rig;
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
    QVERIFY(sim.start());
    const QByteArray image = firmwareBytes(3000, 17);
    const QString hexPath = rig.file("cop.hex", makeHexText(image, 0x8000));
    Terminal terminal;
    QVERIFY(!terminal.path().isEmpty());
    QProcess process;
    process.setStandardErrorFile(terminal.path());
    rig.start(process, {"canbus", hexPath, "--json", "--device", QString::fromStdString(sim.devicePath())});
    const Run run = CliRig::finish(process);
    QCOMPARE(run.exitCode, 0);
    VERIFY_SCHEMA(run);
    QVERIFY(!run.events.isEmpty());
    const QByteArray shown = terminal.text();
    QVERIFY2(shown.contains("[1] ") && shown.contains("%\x1b[K"), shown.constData());  // a live line

    QProcess help;
    rig.start(help, {"--help"});
    QVERIFY(help.waitForFinished());
    const QString text = QString::fromUtf8(help.readAllStandardOutput()).simplified();
    QVERIFY2(text.contains("--json JSON Lines on standard output, one object per event, and nothing else there; "
                           "standard error keeps the human output as without --json (on a terminal the live "
                           "progress lines"),
             qPrintable(text));
}

// A hung-up terminal (SIGHUP) or SIGQUIT during the write stops the run as
// Ctrl-C does: the coupler stays in its boot loader, the history says
// cancelled, and the exit status is the one of an interrupted run.
void TestCli::hangUpStopsAsAbort_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("SIGQUIT") << int(SIGQUIT);
}

void TestCli::hangUpStopsAsAbort()
{
    QFETCH(int, signal);
    CliRig rig;
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
    holdAWrite(sim);
    QVERIFY(sim.start());
    const QString hexPath = rig.file("cop.hex", makeHexText(firmwareBytes(20000, 15), 0x8000));

    QProcess process;
    rig.start(process, {"canbus", hexPath, "--json", "--device", QString::fromStdString(sim.devicePath())});
    QVERIFY(sim.waitForFrames(30, 60000));
    ::kill(pid_t(process.processId()), signal);
    const Run run = CliRig::finish(process);
    QCOMPARE(run.exitCode, 130);
    VERIFY_SCHEMA(run);
    QCOMPARE(run.outcome(1)["result"].toString(), QString("cancelled"));
    QCOMPARE(int(sim.mode()), int(canbus_sim::Mode::Boot));
    QVERIFY(!sim.finalised());
    QCOMPARE(rig.history().value(0)["result"].toString(), QString("cancelled"));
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

// The model is read from the name the user gave: a link is taken by its own
// name, not by the name of the file it points at (as the Module tab takes
// the names it lists).
void TestCli::modelFromTheNameGiven_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("named for the model, pointing at another name") << "Qm-AN4T-01_2.1.hex" << "build-output.hex" << true;
    QTest::newRow("named for another model, pointing at the model's name")
        << "Qm-DO16-9_1.0.hex" << "Qm-AN4T-01_2.1.hex" << false;
}

void TestCli::modelFromTheNameGiven()
{
    QFETCH(QString, link);
    QFETCH(QString, file);
    QFETCH(bool, accepted);
    CliRig rig;
    module_sim::ModuleSimulator::Options options;
    options.address = "127.0.8.6";
    module_sim::ModuleSimulator sim(options);
    QVERIFY(sim.start());
    const QByteArray image = firmwareBytes(2000, 13);
    rig.file(file, makeHexText(image));
    QVERIFY(QFile::link(file, rig.home.filePath(link)));

    const Run run = rig.run({"module", rig.home.filePath(link), "--ip", "127.0.8.6", "--modules", "1", "--json"});
    VERIFY_SCHEMA(run);
    QCOMPARE(run.outcome(1)["result"].toString(), QString(accepted ? "updated" : "refused"));
    QCOMPARE(run.exitCode, accepted ? 0 : 1);
    if (accepted) {
        QCOMPARE(prefix(sim.flash(1), image.size()), burnt(image));
    } else {
        QCOMPARE(run.outcome(1)["text"].toString(), QString("Firmware does not match with the module 1"));
        QCOMPARE(sim.state(1).selects, 0);
    }
}

// Ctrl-C once the last module of the range was started: the stop comes too
// late to stop anything. Every module holds and runs the image, and the
// command line says so: updated, exit status 0, a history line "updated",
// and a note that the stop stopped nothing.
void TestCli::interruptAfterTheLastModuleStarted()
{
    CliRig rig;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, go = false;
    module_sim::ModuleSimulator::Options options;
    options.address = "127.0.8.5";
    options.modules.resize(2);
    // The release of module 2, which follows its start ("G", answered), is
    // answered only once the signal has been taken.
    options.onRequest = [&](const module_sim::Request &request) {
        if (request.kind != "release" || request.routedModule != 2)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
    };
    module_sim::ModuleSimulator sim(options);
    QVERIFY(sim.start());
    // The engine waits for the release's answer only so long (a started
    // module need not answer), so holding that answer alone does not hold the
    // program: it may end before it takes a signal sent late. Its last step,
    // writing the history line, waits for the history file's lock as long as
    // another writer holds it: the test holds it until the signal is taken.
    QVERIFY(QDir().mkpath(rig.home.filePath("data/Flashmere")));
    int historyLock = ::open(qPrintable(rig.home.filePath("data/Flashmere/history.jsonl")),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(historyLock >= 0);
    QCOMPARE(::flock(historyLock, LOCK_EX), 0);
    auto release = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
        changed.notify_all();
        if (historyLock >= 0) {
            ::close(historyLock);
            historyLock = -1;
        }
    };
    // Whichever way the test ends, the simulator's thread is let go.
    const std::shared_ptr<void> releaseOnExit(nullptr, [&](void *) { release(); });
    const QByteArray image = firmwareBytes(2000, 17);
    const QString hexPath = rig.file("Qm-AN4T-01_late.hex", makeHexText(image));

    QProcess process;
    rig.start(process, {"module", hexPath, "--ip", "127.0.8.5", "--modules", "1-2", "--json"});
    {
        std::unique_lock<std::mutex> lock(mutex);
        QVERIFY(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
    }
    QVERIFY(sim.state(2).running);
    ::kill(pid_t(process.processId()), SIGINT);
    // The program says when it has taken the signal.
    QByteArray err;
    while (!err.contains("stopping") && process.state() == QProcess::Running) {
        process.waitForReadyRead(100);
        err += process.readAllStandardError();
    }
    release();
    Run run = CliRig::finish(process);
    run.err.prepend(QString::fromUtf8(err));
    VERIFY_SCHEMA(run);
    QVERIFY2(run.err.contains("flashmere: stopping"), qPrintable(run.err));
    QCOMPARE(run.outcome(1)["result"].toString(), QString("updated"));
    QCOMPARE(run.outcome(1)["text"].toString(),
             QString("Burning firmware successful. Firmware of module 1-2 has been updated."));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.of("summary").value(0)["exit_code"].toInt(), 0);
    bool noted = false;
    for (const QJsonObject &note : run.of("note"))
        noted = noted || note["text"].toString().contains("too late");
    QVERIFY(noted);
    for (int module = 1; module <= 2; ++module) {
        QCOMPARE(prefix(sim.flash(module), image.size()), burnt(image));
        QVERIFY(sim.state(module).running);
    }
    QCOMPARE(rig.history().value(0)["result"].toString(), QString("updated"));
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
    // d.hex is described as 1.9.0: a plan that expects another version
    // would not send what it says.
    QTest::newRow("version not the description's")
        << R"({"kind": "canbus", "firmware": "d.hex", "device": "/dev/null", "version": "2.0"})"
        << "job 2: the plan says version 2.0, but d.json describes d.hex as version 1.9.0";
}

void TestCli::planErrorsTouchNothing()
{
    QFETCH(QString, secondJob);
    QFETCH(QString, message);
    CliRig rig;
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
    QVERIFY(sim.start());
    rig.file("cop.hex", makeHexText(firmwareBytes(500, 1), 0x8000));
    const QByteArray described = makeHexText(firmwareBytes(400, 2), 0x8000);
    rig.file("d.hex", described);
    rig.file("d.json", R"({"kind": "canbus", "version": "1.9.0", "fits": [{"vendor_id": 1, "product_code": 2}],)"
                       R"( "sha256": ")" + QCryptographicHash::hash(described, QCryptographicHash::Sha256).toHex() + "\"}");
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
    canbus_sim::Simulator cop(4, canbus_sim::Mode::User);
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
    // image_size is what the file provides, for every kind: the EtherCAT
    // image is sent padded to whole pages, which is not counted.
    const QByteArray images[] = {couplerImage, moduleImage, copImage, ecatImage};
    for (int job = 1; job <= 4; ++job)
        QCOMPARE(run.events.value(run.indexOf("start", job))["firmware"].toObject()["image_size"].toInt(),
                 images[job - 1].size());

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
    QCOMPARE(int(cop.mode()), int(canbus_sim::Mode::User));
    for (const canbus_sim::Frame &f : cop.frames())
        QCOMPARE(f[3] & 0xE0, 0x40);  // SDO uploads (reads) only
    QCOMPARE(ecat.foeWriteRequests(), 0);
    QCOMPARE(ecat.alState(), ecatStateBefore);
    QVERIFY(ecat.stateChanges().empty());
    QVERIFY(rig.history().isEmpty());
}

// One slave of a segment of three, by its position: only it gets the image
// and the others are left as the configuration leaves every slave of the
// segment (through INIT to PRE-OP, with their mailboxes set);
// a position past the segment is refused after the count, before anything is
// written; position 0 is a usage error and nothing goes out.
void TestCli::ecatSlaveOfASegment_data()
{
    QTest::addColumn<QString>("slave");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");  // the outcome's word; empty: no job ran
    QTest::addColumn<int>("updated");     // the slave that stores the image (0: none)

    QTest::newRow("slave 2 of 3") << "2" << 0 << "updated" << 2;
    QTest::newRow("slave 4 of 3") << "4" << 1 << "refused" << 0;
    QTest::newRow("slave 0") << "0" << 2 << "" << 0;
}

void TestCli::ecatSlaveOfASegment()
{
    QFETCH(QString, slave);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    QFETCH(int, updated);
    CliRig rig;
    VethPair veth("fcs");
    QVERIFY2(veth.ok(), veth.error().c_str());
    ecat_sim::EcatSlaveSimulator::Options options;
    options.interfaceName = veth.slave();
    for (int position = 2; position <= 3; ++position) {
        ecat_sim::SlaveOptions further;
        further.eeprom.serial = uint32_t(position);
        options.furtherSlaves.push_back(further);
    }
    ecat_sim::EcatSlaveSimulator ecat(options);
    QVERIFY(ecat.start());
    const QByteArray image = firmwareBytes(5000, 31);
    rig.file("e.bin", image);
    const QString adapter = QString::fromStdString(veth.master());

    const Run run = rig.run({"ecat", "e.bin", "--adapter", adapter, "--slave", slave, "--json"});
    QCOMPARE(run.exitCode, exitCode);
    VERIFY_SCHEMA(run);
    if (result.isEmpty()) {
        QVERIFY2(run.err.contains("--slave"), qPrintable(run.err));
        QCOMPARE(ecat.frameCount(), size_t(0));
        QVERIFY(rig.history().isEmpty());
        return;
    }
    const QJsonObject outcome = run.outcome(1);
    QCOMPARE(outcome["result"].toString(), result);
    const QJsonObject start = run.events.value(run.indexOf("start", 1));
    QCOMPARE(start["target"].toObject()["slave"].toInt(), slave.toInt());
    QCOMPARE(start["target_text"].toString(), adapter + " slave " + slave);
    const QList<QJsonObject> history = rig.history();
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0]["target"].toObject()["slave"].toInt(), slave.toInt());
    QCOMPARE(history[0]["result"].toString(), result);

    for (int position = 1; position <= 3; ++position) {
        const ecat_sim::EcatSlaveSimulator::Slave s = ecat.slave(position);
        const QByteArray at = "slave " + QByteArray::number(position);
        if (position == updated) {
            QVERIFY2(prefix(s.storedFile(), image.size()) == image, at);
            QVERIFY2(s.storedFileComplete(), at);
            continue;
        }
        QVERIFY2(s.storedFile().empty(), at);
        QVERIFY2(s.foeWriteRequests() == 0, at);
        if (updated)
            QVERIFY2(s.alState() == ecat_sim::al::PreOp, at);
    }
    if (updated)
        return;
    // Refused: the text names the segment's slaves, and the count (a
    // broadcast read) is all that went out.
    QVERIFY2(outcome["text"].toString().contains("3 slaves"), qPrintable(outcome["text"].toString()));
    QVERIFY(ecat.frameCount() > 0);
    for (const ecat_sim::FrameRecord &frame : ecat.frames())
        QVERIFY(registerWrites(frame.request).empty());
    for (int position = 1; position <= 3; ++position) {
        QVERIFY(ecat.slave(position).mailboxes().empty());
        QVERIFY(ecat.slave(position).stateChanges().empty());
        QCOMPARE(int(ecat.slave(position).stationAddress()), 0);
    }
}

void TestCli::historyCommand()
{
    CliRig rig;
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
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

    // A filter that matches nothing says so, and that there are updates.
    QProcess none;
    rig.start(none, {"history", "--target", "10.9.9.9"});
    QVERIFY(none.waitForFinished());
    QCOMPARE(none.exitCode(), 0);
    const QString said = QString::fromUtf8(none.readAllStandardOutput());
    QVERIFY2(said.startsWith("No update recorded for 10.9.9.9 (2 entries in the history"), qPrintable(said));
}

// A firmware name as the windows list it (the file name without its last
// extension, from the kind's folder beside the program's real file) works
// as FIRMWARE, on the command line and in a plan; `flashmere firmware` lists
// what the folders hold.
void TestCli::firmwareByName()
{
    CliRig rig;
    // The program in a folder of its own, run through a link elsewhere (as
    // from /usr/bin): the folders beside its real file count.
    QDir home(rig.home.path());
    QVERIFY(home.mkpath("bin/Coupler Firmware") && home.mkpath("bin/COP Firmware") && home.mkpath("links") &&
            home.mkpath("bin/Coupler Firmware/folder.hex"));
    const QString program = home.filePath("bin/flashmere");
    QVERIFY(QFile::copy(FLASHMERE_BIN, program));
    QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner));
    const QString link = home.filePath("links/flashmere");
    QVERIFY(QFile::link(program, link));
    const QByteArray image = firmwareBytes(3000, 19);
    const QString sample = rig.file("bin/Coupler Firmware/QmETN-sample-1.1.hex", makeHexText(image));
    rig.file("bin/Coupler Firmware/.hidden.hex", makeHexText(image));
    rig.file("bin/Coupler Firmware/notes.txt", "x");
    rig.file("bin/COP Firmware/Dup.hex", makeHexText(image, 0x8000));
    rig.file("bin/COP Firmware/Dup.HEX", makeHexText(image, 0x8000));

    coupler_sim::CouplerSimulator::Options options;
    options.address = "127.0.7.21";
    coupler_sim::CouplerSimulator sim(options);
    QVERIFY(sim.start());

    const Run run = rig.run({"coupler", "QmETN-sample-1.1", "--ip", "127.0.7.21", "--json"}, link);
    QCOMPARE(run.exitCode, 0);
    VERIFY_SCHEMA(run);
    QCOMPARE(prefix(sim.flash(), image.size()), burnt(image));
    QCOMPARE(run.of("start").value(0)["firmware"].toObject()["path"].toString(), QFileInfo(sample).canonicalFilePath());
    QCOMPARE(rig.history().value(0)["firmware"].toObject()["path"].toString(), QFileInfo(sample).canonicalFilePath());

    // In a plan, and by its whole file name.
    const QString plan = rig.file("plan.json", R"({"jobs": [
        {"kind": "coupler", "firmware": "QmETN-sample-1.1.hex", "ip": "127.0.7.21"}]})");
    QCOMPARE(rig.run({"run", plan}, link).exitCode, 0);
    QCOMPARE(rig.history().value(1)["result"].toString(), QString("updated"));

    // A name that matches nothing says where it was looked for; one that
    // matches two files names both; neither touches a device.
    const size_t requests = sim.requests().size();
    const Run unknown = rig.run({"coupler", "QmETN-none-9.9", "--ip", "127.0.7.21"}, link);
    QCOMPARE(unknown.exitCode, 2);
    QVERIFY2(unknown.err.contains("no firmware of that name in " + home.filePath("bin/Coupler Firmware")),
             qPrintable(unknown.err));
    const Run ambiguous = rig.run({"canbus", "Dup", "--device", "/dev/null"}, link);
    QCOMPARE(ambiguous.exitCode, 2);
    QVERIFY2(ambiguous.err.contains("ambiguous") && ambiguous.err.contains("Dup.hex") &&
                 ambiguous.err.contains("Dup.HEX"),
             qPrintable(ambiguous.err));
    QCOMPARE(sim.requests().size(), requests);
    QCOMPARE(rig.history().size(), 2);

    // The listing: the names the windows show, with path and size.
    const Run listed = rig.run({"firmware", "--json"}, link);
    QCOMPARE(listed.exitCode, 0);
    QStringList beside;
    for (const QJsonObject &e : listed.events)
        if (e["folder"].toString().startsWith(home.filePath("bin/")))
            beside << QString("%1 %2 %3 %4")
                          .arg(e["kind"].toString(), e["name"].toString(), e["path"].toString())
                          .arg(e["size"].toInt());
    auto entry = [&](const char *kind, const char *name, const QString &relative) {
        return QString("%1 %2 %3 %4").arg(kind, name, home.filePath(relative)).arg(QFileInfo(home.filePath(relative)).size());
    };
    QCOMPARE(beside, QStringList({entry("coupler", "QmETN-sample-1.1", "bin/Coupler Firmware/QmETN-sample-1.1.hex"),
                                  entry("canbus", "Dup", "bin/COP Firmware/Dup.HEX"),
                                  entry("canbus", "Dup", "bin/COP Firmware/Dup.hex")}));
    QProcess table;
    rig.start(table, {"firmware", "coupler"}, link);
    QVERIFY(table.waitForFinished());
    const QString text = QString::fromUtf8(table.readAllStandardOutput());
    QVERIFY2(text.contains("coupler: " + home.filePath("bin/Coupler Firmware")) && text.contains("QmETN-sample-1.1 ") &&
                 !text.contains("COP Firmware"),
             qPrintable(text));
}

namespace {

// minisign keys for the trust cases, made once by the real tool.
struct SigningKeys {
    QTemporaryDir dir;
    bool made = false;
    QString trustedId, otherId;  // as minisign writes them into the public keys

    SigningKeys()
    {
        if (QStandardPaths::findExecutable("minisign").isEmpty())
            return;
        for (const char *name : {"maker", "other"}) {
            QProcess tool;
            tool.start("minisign", {"-G", "-W", "-p", dir.filePath(QString(name) + ".pub"), "-s",
                                    dir.filePath(QString(name) + ".key")});
            tool.closeWriteChannel();
            if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
                return;
        }
        trustedId = idOf("maker");
        otherId = idOf("other");
        made = true;
    }
    QString idOf(const QString &name) const
    {
        QFile pub(dir.filePath(name + ".pub"));
        pub.open(QIODevice::ReadOnly);
        // minisign leaves out leading zeros there; the programs print 16 digits.
        return QString::fromLatin1(pub.readLine().split(' ').last()).trimmed().rightJustified(16, '0');
    }
    bool sign(const QString &key, const QString &file) const
    {
        QProcess tool;
        tool.start("minisign", {"-S", "-s", dir.filePath(key + ".key"), "-m", file, "-t", "release"});
        tool.closeWriteChannel();
        return tool.waitForFinished(60000) && tool.exitCode() == 0;
    }
};

// A coupler firmware file's description, with the digest of `image`.
QByteArray couplerDescription(const QByteArray &hexText, const QString &version = "2.1.0",
                              const QString &kind = "coupler")
{
    const QString fits = kind == "coupler" ? QString() : QString(", \"fits\": [{\"vendor_id\": 1, \"product_code\": 2}]");
    return QString("{\"kind\": \"%1\", \"version\": \"%2\", \"released\": \"2026-11-30\", \"sha256\": \"%3\"%4}\n")
        .arg(kind, version,
             QString::fromLatin1(QCryptographicHash::hash(hexText, QCryptographicHash::Sha256).toHex()), fits)
        .toUtf8();
}

// The programs read the policy from the system folder only; a run under a
// policy of the test's own is a private mount namespace whose /etc is an
// overlay (the real /etc is untouched). `setup` runs there before the
// program, in /etc/flashmere; `files` is the folder with policy.json and
// maker.pub when they are to be installed.
QStringList underPolicy(const QString &scratch, const QString &setup, const QStringList &command)
{
    QDir().mkpath(scratch + "/up");
    QDir().mkpath(scratch + "/work");
    const QString script =
        "set -e; mount --make-rprivate /; "
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + scratch + "/up,workdir=" + scratch + "/work /etc; "
        "rm -rf /etc/flashmere; mkdir -p /etc/flashmere/keys; chmod 755 /etc/flashmere /etc/flashmere/keys; "
        "cd /etc/flashmere; " + setup + "; cd /; exec \"$@\"";
    return QStringList{"-m", "sh", "-c", script, "sh"} + command;
}

bool overlayPossible()
{
    if (::geteuid() != 0)
        return false;
    QTemporaryDir scratch;
    QProcess probe;
    probe.start("unshare", underPolicy(scratch.path(), "true", {"true"}));
    return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

}  // namespace

// A firmware file's description, its minisign signature and the policy, as
// `flashmere firmware verify` sees them and as an update acts on them: a file
// that may not be sent stops the run with exit status 2 before anything
// reaches the coupler.
void TestCli::firmwareTrust_data()
{
    QTest::addColumn<QString>("made");       // what lies beside the firmware file
    QTest::addColumn<QString>("setup");      // the policy in /etc/flashmere
    QTest::addColumn<int>("verifyExit");
    QTest::addColumn<int>("updateExit");
    QTest::addColumn<QString>("shown");      // in verify's output; %T% / %O%: the key ids
    QTest::addColumn<QString>("why");        // in a refusal

    const QString none = "true";
    const QString keyed = "cp $FILES/maker.pub keys/";
    const QString optional = keyed + "; echo '{\"require_signature\": false}' > policy.json";
    const QString required = keyed + "; echo '{\"require_signature\": true, \"user_keys\": false}' > policy.json";
    QTest::newRow("no description") << "none" << optional << 0 << 0 << "description: none (no description)" << "";
    QTest::newRow("unsigned") << "unsigned" << optional << 0 << 0 << "signature:   unsigned" << "";
    QTest::newRow("signed, no policy file, user key")
        << "signed, user key" << none << 0 << 0 << "signature:   trusted, key %T%" << "";
    QTest::newRow("signed") << "signed" << optional << 0 << 0 << "signature:   trusted, key %T% (/etc/flashmere/keys/maker.pub)"
                            << "";
    QTest::newRow("unknown key") << "unknown key" << optional << 0 << 0 << "signature:   unknown key %O%" << "";
    QTest::newRow("wrong sha256") << "wrong sha256" << optional << 1 << 2 << "not usable" << "not the file's";
    QTest::newRow("unknown field") << "unknown field" << optional << 1 << 2 << "unknown field \"by\""
                                   << "unknown field \"by\"";
    // verify takes the kind the description names; the coupler update does not.
    QTest::newRow("another kind") << "another kind" << optional << 0 << 2 << "kind:      ecat"
                                  << "describes a ecat file, not a coupler file";
    QTest::newRow("signature invalid") << "tampered" << optional << 1 << 2 << "signature:   invalid"
                                       << "does not verify";
    QTest::newRow("unsigned, signature required") << "unsigned" << required << 1 << 2 << "a signature is required"
                                                  << "is unsigned, and the policy /etc/flashmere/policy.json requires";
    QTest::newRow("no description, signature required")
        << "none" << required << 1 << 2 << "usable:      no" << "has no description";
    QTest::newRow("unknown key, signature required")
        << "unknown key" << required << 1 << 2 << "unknown key %O%" << "signed by key %O%, which is not trusted";
    QTest::newRow("user key, signature required")
        << "signed, user key" << "echo '{\"require_signature\": true, \"user_keys\": false}' > policy.json" << 1 << 2 << "unknown key %T%" << "which is not trusted";
    QTest::newRow("signed, signature required") << "signed" << required << 0 << 0 << "usable:      yes" << "";
    QTest::newRow("policy does not parse")
        << "unsigned" << keyed + "; echo '{\"require_signature\": no}' > policy.json" << 1 << 2
        << "the settings are not trusted" << "policy.json does not parse";
    QTest::newRow("policy writable by others")
        << "unsigned" << optional + "; chmod o+w policy.json" << 1 << 2 << "the settings are not trusted"
        << "policy.json can be written by every user";
}

void TestCli::firmwareTrust()
{
    QFETCH(QString, made);
    QFETCH(QString, setup);
    QFETCH(int, verifyExit);
    QFETCH(int, updateExit);
    QFETCH(QString, shown);
    QFETCH(QString, why);
    static const SigningKeys keys;
    if (!keys.made)
        QSKIP("the minisign tool is not installed");
    if (!overlayPossible())
        QSKIP("needs root and an overlay mount over /etc in a mount namespace of its own");
    shown.replace("%T%", keys.trustedId).replace("%O%", keys.otherId);
    why.replace("%T%", keys.trustedId).replace("%O%", keys.otherId);

    CliRig rig;
    const QByteArray image = firmwareBytes(2000, 23);
    const QByteArray hex = makeHexText(image);
    const QString firmware = rig.file("QmETN-2.1.hex", hex);
    const QString description = rig.home.filePath("QmETN-2.1.json");
    if (made == "wrong sha256")
        rig.file("QmETN-2.1.json", couplerDescription(hex + "\n"));
    else if (made == "unknown field")
        rig.file("QmETN-2.1.json", couplerDescription(hex).replace("}\n", ", \"by\": \"us\"}\n"));
    else if (made == "another kind")
        rig.file("QmETN-2.1.json", couplerDescription(hex, "2.1.0", "ecat"));
    else if (made != "none")
        rig.file("QmETN-2.1.json", couplerDescription(hex));
    if (made == "signed" || made == "signed, user key" || made == "tampered")
        QVERIFY(keys.sign("maker", description));
    if (made == "unknown key")
        QVERIFY(keys.sign("other", description));
    if (made == "tampered")
        rig.file("QmETN-2.1.json", couplerDescription(hex, "2.2.0"));
    if (made == "signed, user key") {
        QVERIFY(QDir().mkpath(rig.home.filePath("config/Flashmere/keys")));
        QVERIFY(QFile::copy(keys.dir.filePath("maker.pub"), rig.home.filePath("config/Flashmere/keys/maker.pub")));
    }
    QTemporaryDir scratch;
    setup.replace("$FILES", keys.dir.path());

    const Run verifyJson = rig.run(
        underPolicy(scratch.path(), setup, {FLASHMERE_BIN, "firmware", "verify", firmware, "--json"}), "unshare");
    QCOMPARE(verifyJson.exitCode, verifyExit);
    QCOMPARE(verifyJson.events.size(), 1);
    const QJsonObject checked = verifyJson.events[0];
    QCOMPARE(checked["usable"].toBool(), verifyExit == 0);
    QCOMPARE(checked["file"].toString(), firmware);
    QProcess text;
    QTemporaryDir scratch3;
    rig.start(text, underPolicy(scratch3.path(), setup, {FLASHMERE_BIN, "firmware", "verify", firmware}), "unshare");
    QVERIFY(text.waitForFinished(60000));
    QCOMPARE(text.exitCode(), verifyExit);
    const QString out = QString::fromUtf8(text.readAllStandardOutput());
    QVERIFY2(out.contains(shown), qPrintable(shown + "\n" + out));
    if (made.startsWith("signed") || made == "unknown key")
        QCOMPARE(checked["key_id"].toString(), made == "unknown key" ? keys.otherId : keys.trustedId);

    coupler_sim::CouplerSimulator::Options options;
    options.address = "127.0.31.7";
    coupler_sim::CouplerSimulator sim(options);
    QVERIFY(sim.start());
    QTemporaryDir scratch4;
    const Run update = rig.run(
        underPolicy(scratch4.path(), setup, {FLASHMERE_BIN, "coupler", firmware, "--ip", "127.0.31.7", "--json"}),
        "unshare");
    QCOMPARE(update.exitCode, updateExit);
    if (updateExit == 0) {
        VERIFY_SCHEMA(update);
        QCOMPARE(prefix(sim.flash(), image.size()), burnt(image));
        QCOMPARE(rig.history().size(), 1);
        // The history names the version and who signed it (a trusted key only).
        const QJsonObject recorded = rig.history().value(0)["firmware"].toObject();
        QCOMPARE(recorded["version"].toString(), made == "none" ? QString() : QString("2.1.0"));
        QCOMPARE(recorded["version"].isNull(), made == "none");
        QCOMPARE(recorded["signer"].toString(), made.startsWith("signed") ? keys.trustedId : QString("unsigned"));
        return;
    }
    QVERIFY2(update.err.contains("job 1: firmware " + firmware) && update.err.contains(why), qPrintable(update.err));
    QVERIFY(update.events.isEmpty());
    QVERIFY(sim.requests().empty());
    QVERIFY(rig.history().isEmpty());
    // The same from a plan.
    const QString plan = rig.file("plan.json", R"({"jobs": [{"kind": "coupler", "firmware": "QmETN-2.1.hex", "ip": "127.0.31.7"}]})");
    QTemporaryDir scratch5;
    const Run planned = rig.run(underPolicy(scratch5.path(), setup, {FLASHMERE_BIN, "run", plan}), "unshare");
    QCOMPARE(planned.exitCode, 2);
    QVERIFY2(planned.err.contains(why), qPrintable(planned.err));
    QVERIFY(sim.requests().empty());
}

// `flashmere firmware` shows each file's version, fits and signature, and
// "no description" where there is none.
void TestCli::firmwareListingShowsDescriptions()
{
    static const SigningKeys keys;
    if (!keys.made)
        QSKIP("the minisign tool is not installed");
    if (!overlayPossible())
        QSKIP("needs root and an overlay mount over /etc in a mount namespace of its own");
    CliRig rig;
    QDir home(rig.home.path());
    QVERIFY(home.mkpath("bin/Module Firmware"));
    const QString program = home.filePath("bin/flashmere");
    QVERIFY(QFile::copy(FLASHMERE_BIN, program));
    QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner));
    const QByteArray hex = makeHexText(firmwareBytes(1000, 3));
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(hex, QCryptographicHash::Sha256).toHex());
    rig.file("bin/Module Firmware/Qm-AN4T-01-1.0.hex", hex);
    rig.file("bin/Module Firmware/Qm-AN4T-01-1.1.hex", hex);
    rig.file("bin/Module Firmware/Qm-AN4T-01-1.1.json",
             QString(R"({"kind": "module", "version": "1.1", "sha256": "%1", "fits": ["Qm-AN4T-01", "Qm-AN4T-02"]})")
                 .arg(sha).toUtf8());
    rig.file("bin/Module Firmware/Qm-AN4T-01-2.0.hex", hex);
    const QString signedDescription = rig.file("bin/Module Firmware/Qm-AN4T-01-2.0.json",
             QString(R"({"kind": "module", "version": "2.0.0", "released": "2026-12-01", "sha256": "%1", "fits": ["Qm-AN4T-01"]})")
                 .arg(sha).toUtf8());
    QVERIFY(keys.sign("maker", signedDescription));
    rig.file("bin/Module Firmware/Qm-AN4T-01-2.1.hex", hex);
    rig.file("bin/Module Firmware/Qm-AN4T-01-2.1.json", R"({"kind": "module", "version": "2.1"})");

    const QString setup = "cp " + keys.dir.path() + "/maker.pub keys/";
    QTemporaryDir scratch;
    QProcess table;
    rig.start(table, underPolicy(scratch.path(), setup, {program, "firmware", "module"}), "unshare");
    QVERIFY(table.waitForFinished(60000));
    QCOMPARE(table.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(table.readAllStandardOutput()).split('\n');
    auto under = [&](const QString &name) {
        for (int i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].startsWith("  " + name + " "))
                return lines[i + 1].trimmed();
        return QString("(not listed)");
    };
    QCOMPARE(under("Qm-AN4T-01-1.0"), QString("no description"));
    QCOMPARE(under("Qm-AN4T-01-1.1"), QString("version 1.1, fits Qm-AN4T-01, Qm-AN4T-02, unsigned"));
    QCOMPARE(under("Qm-AN4T-01-2.0"),
             QString("version 2.0.0, released 2026-12-01, fits Qm-AN4T-01, signed by " + keys.trustedId));
    QVERIFY2(under("Qm-AN4T-01-2.1").startsWith("not usable: The description Qm-AN4T-01-2.1.json has no \"sha256\""),
             qPrintable(under("Qm-AN4T-01-2.1")));

    QTemporaryDir scratch2;
    const Run listed = rig.run(underPolicy(scratch2.path(), setup, {program, "firmware", "module", "--json"}), "unshare");
    QCOMPARE(listed.exitCode, 0);
    QMap<QString, QJsonObject> byName;
    for (const QJsonObject &e : listed.events)
        if (e["folder"].toString() == home.filePath("bin/Module Firmware"))
            byName[e["name"].toString()] = e;
    QCOMPARE(byName.size(), 4);
    QVERIFY(byName["Qm-AN4T-01-1.0"]["description"].isNull());
    QCOMPARE(byName["Qm-AN4T-01-1.1"]["description"].toObject()["version"].toString(), QString("1.1"));
    QCOMPARE(byName["Qm-AN4T-01-2.0"]["signature"].toString(), QString("trusted"));
    QCOMPARE(byName["Qm-AN4T-01-2.0"]["key_id"].toString(), keys.trustedId);
    QCOMPARE(byName["Qm-AN4T-01-2.1"]["usable"].toBool(), false);
    QCOMPARE(byName["Qm-AN4T-01-1.0"]["size"].toInt(), hex.size());
}

namespace {

// A UDP socket bound to all addresses at `port` (0: any), allowing address
// reuse when `shareable`; -1 on failure.
int udpHolder(uint16_t port, bool shareable)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    if (shareable)
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

uint16_t portOf(int socket)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length);
    return ntohs(local.sin_port);
}

// The listen port the coupler was told by the first query of each update,
// from the `from`-th request on.
QList<int> toldListenPorts(const coupler_sim::CouplerSimulator &sim, size_t from = 0)
{
    QList<int> ports;
    const std::vector<coupler_sim::Request> requests = sim.requests();
    for (size_t i = from; i < requests.size(); ++i)
        if (requests[i].onBootPort && requests[i].command() == 0x00 && requests[i].bytes.size() >= 9)
            ports << (requests[i].bytes[7] << 8 | requests[i].bytes[8]);
    return ports;
}

bool setPortRange(int low, int high)
{
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << low << ' ' << high << '\n';
    range.close();
    return bool(range);
}

}  // namespace

// A second program on a coupler that is being updated (another command line
// here; a window takes the same lock) is refused at once, whether it updates
// the coupler or the modules behind it, and names who holds it; the update
// in hand ends as if alone, and once it has ended the coupler is free.
void TestCli::secondProgramOnOneCouplerIsRefused_data()
{
    QTest::addColumn<QString>("secondKind");
    QTest::newRow("coupler after coupler") << "coupler";
    QTest::newRow("modules behind a coupler being updated") << "module";
}

void TestCli::secondProgramOnOneCouplerIsRefused()
{
    QFETCH(QString, secondKind);
    CliRig rig;
    const QString address = "127.0.7.30";
    // The first update is held still (stopped) once it has reached the
    // coupler, so the second runs while the first holds the coupler
    // however fast the machine is.
    std::atomic<pid_t> firstPid{0};
    std::atomic<bool> firstHeld{false};
    coupler_sim::CouplerSimulator::Options couplerOptions;
    couplerOptions.address = address.toStdString();
    couplerOptions.onRequest = [&](const coupler_sim::Request &request) {
        if (request.onBootPort && firstPid.load() > 0 && !firstHeld.load()) {
            ::kill(firstPid.load(), SIGSTOP);
            firstHeld.store(true);
        }
    };
    coupler_sim::CouplerSimulator coupler(couplerOptions);
    module_sim::ModuleSimulator::Options moduleOptions;
    moduleOptions.address = address.toStdString();
    module_sim::ModuleSimulator modules(moduleOptions);
    QVERIFY(coupler.start() && modules.start());

    const QByteArray image = firmwareBytes(3000, 31);
    const QString couplerHex = rig.file("c.hex", makeHexText(image));
    const QString moduleHex = rig.file("Qm-AN4T-01_t-1.0.hex", makeHexText(firmwareBytes(1200, 32)));
    QProcess first;
    rig.start(first, {"coupler", couplerHex, "--ip", address, "--json"});
    QVERIFY(first.waitForStarted());
    firstPid.store(pid_t(first.processId()));
    QTRY_VERIFY_WITH_TIMEOUT(firstHeld.load(), 60000);
    const size_t heard = coupler.requests().size();

    const QStringList second = secondKind == "coupler"
                                   ? QStringList{"coupler", couplerHex, "--ip", address, "--json"}
                                   : QStringList{"module", moduleHex, "--ip", address, "--modules", "1", "--json"};
    const Run refused = rig.run(second);
    // Also when a check below fails, so the first can end.
    const auto resume = qScopeGuard([&] { ::kill(firstPid.load(), SIGCONT); });
    QCOMPARE(refused.exitCode, 1);
    VERIFY_SCHEMA(refused);
    const QJsonObject outcome = refused.outcome(1);
    QCOMPARE(outcome["result"].toString(), QString("failed"));
    QCOMPARE(outcome["title"].toString(), QString("Device in use"));
    const passwd *me = ::getpwuid(::geteuid());
    QCOMPARE(outcome["text"].toString(), QString("%1 is being updated by flashmere (user %2, pid %3)")
                                             .arg(address, QString(me ? me->pw_name : ""))
                                             .arg(first.processId()));
    // Nothing reached the coupler or its modules from the refused program.
    QCOMPARE(coupler.requests().size(), heard);
    QCOMPARE(modules.state(1).selects, 0);

    ::kill(firstPid.load(), SIGCONT);
    const Run updated = CliRig::finish(first);
    QCOMPARE(updated.exitCode, 0);
    QCOMPARE(updated.outcome(1)["result"].toString(), QString("updated"));
    QCOMPARE(prefix(coupler.flash(), image.size()), burnt(image));

    // Free again once the first has ended.
    const Run again = rig.run(second);
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(again.outcome(1)["result"].toString(), QString("updated"));
}

// Jobs on one coupler (the coupler itself and the modules behind it) run one
// after another in the order given, though the plan allows several at once.
void TestCli::jobsOnOneCouplerRunInTurn()
{
    CliRig rig;
    const char address[] = "127.0.7.31";
    coupler_sim::CouplerSimulator::Options couplerOptions;
    couplerOptions.address = address;
    coupler_sim::CouplerSimulator coupler(couplerOptions);
    module_sim::ModuleSimulator::Options moduleOptions;
    moduleOptions.address = address;
    moduleOptions.modules.resize(2);
    module_sim::ModuleSimulator modules(moduleOptions);
    QVERIFY(coupler.start() && modules.start());
    const QByteArray couplerImage = firmwareBytes(3000, 41), moduleImage = firmwareBytes(1500, 42);
    rig.file("c.hex", makeHexText(couplerImage));
    rig.file("Qm-AN4T-01_t-1.0.hex", makeHexText(moduleImage));
    const QString plan = rig.file("plan.json", QString(R"({"jobs": [
        {"kind": "coupler", "firmware": "c.hex", "ip": "%1"},
        {"kind": "module", "firmware": "Qm-AN4T-01_t-1.0.hex", "ip": "%1", "modules": "1"},
        {"kind": "module", "firmware": "Qm-AN4T-01_t-1.0.hex", "ip": "%1", "modules": "2"}]})")
                                                       .arg(address)
                                                       .toUtf8());
    const Run run = rig.run({"run", plan, "--json", "--jobs", "3"});
    QCOMPARE(run.exitCode, 0);
    VERIFY_SCHEMA(run);
    for (int job = 1; job <= 3; ++job)
        QCOMPARE(run.outcome(job)["result"].toString(), QString("updated"));
    QVERIFY(run.indexOf("outcome", 1) < run.indexOf("start", 2));
    QVERIFY(run.indexOf("outcome", 2) < run.indexOf("start", 3));
    QCOMPARE(prefix(coupler.flash(), couplerImage.size()), burnt(couplerImage));
    QCOMPARE(prefix(modules.flash(1), moduleImage.size()), burnt(moduleImage));
    QCOMPARE(prefix(modules.flash(2), moduleImage.size()), burnt(moduleImage));
}

// A named listen port that another program holds is never shared, even when
// that program's socket allows sharing: the job fails before the coupler
// hears anything.
void TestCli::heldListenPortIsRefused()
{
    CliRig rig;
    coupler_sim::CouplerSimulator::Options options;
    options.address = "127.0.7.32";
    coupler_sim::CouplerSimulator coupler(options);
    QVERIFY(coupler.start());
    const int holder = udpHolder(0, true);
    QVERIFY(holder >= 0);
    const QString port = QString::number(portOf(holder));
    const Run run = rig.run({"coupler", rig.file("c.hex", makeHexText(firmwareBytes(600, 5))), "--ip", "127.0.7.32",
                             "--listen-port", port, "--json"});
    ::close(holder);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.outcome(1)["title"].toString(), QString("Port binding failed"));
    QCOMPARE(run.outcome(1)["text"].toString(),
             QString("Port %1 is probably occupied is using for UDP broadcast").arg(port));
    QVERIFY(coupler.requests().empty());
}

// With the free ports of the system nearly used up (the range narrowed to 8
// ports, 2 of them held by sockets that allow sharing), every coupler job
// still gets a listen port nobody else holds: each coupler is told a port
// of its own, outside the held ones, and every update ends updated. Needs a
// network namespace of its own (the range is per namespace): the CTest test
// tst_cli_listen_ports runs it in one.
void TestCli::listenPortsAreNeverShared()
{
    if (qgetenv("FLASHMERE_TEST_OWN_NETNS") != "1")
        QSKIP("changes the port range of its network namespace: run as the test tst_cli_listen_ports");
    CliRig rig;
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // The simulators' own ports come from elsewhere in the range.
    QVERIFY(setPortRange(41000, 41999));
    std::vector<std::unique_ptr<coupler_sim::CouplerSimulator>> sims;
    QStringList args{"coupler", rig.file("c.hex", makeHexText(firmwareBytes(1000, 51))), "--json"};
    for (int i = 1; i <= 3; ++i) {
        coupler_sim::CouplerSimulator::Options options;
        options.address = QString("127.0.9.%1").arg(i).toStdString();
        options.bootMode = true;
        sims.push_back(std::make_unique<coupler_sim::CouplerSimulator>(options));
        QVERIFY(sims.back()->start());
        args << "--ip" << QString::fromStdString(options.address);
    }
    const int held[2] = {udpHolder(40000, true), udpHolder(40001, true)};
    QVERIFY(held[0] >= 0 && held[1] >= 0);
    // 3 listen ports and at most 3 query sockets at once: the 6 free ports
    // are enough.
    QVERIFY(setPortRange(40000, 40007));
    const auto restore = qScopeGuard([&] {
        setPortRange(low, high);
        ::close(held[0]);
        ::close(held[1]);
    });
    for (int round = 1; round <= 6; ++round) {
        std::vector<size_t> from;
        for (const auto &sim : sims)
            from.push_back(sim->requests().size());
        const Run run = rig.run(args);
        QSet<int> ports;
        for (size_t i = 0; i < sims.size(); ++i) {
            const QList<int> told = toldListenPorts(*sims[i], from[i]);
            QCOMPARE(told.size(), 1);
            QVERIFY2(told[0] >= 40002 && told[0] <= 40007, qPrintable(QString("round %1: coupler %2 told port %3")
                                                                          .arg(round).arg(i + 1).arg(told[0])));
            ports.insert(told[0]);
        }
        QVERIFY2(ports.size() == 3, qPrintable(QString("round %1: a port told to two couplers").arg(round)));
        QCOMPARE(run.exitCode, 0);
        for (int job = 1; job <= 3; ++job)
            QCOMPARE(run.outcome(job)["result"].toString(), QString("updated"));
    }
    // Nothing came to the sockets that held their ports.
    char byte;
    for (int socket : held)
        QCOMPARE(::recv(socket, &byte, 1, MSG_DONTWAIT), ssize_t(-1));
}

// A history line cut short (a full disk, a program killed while writing)
// leaves the file without a line end: the next update is still recorded and
// listed, and only the torn line is reported as damaged.
void TestCli::updateAfterATornHistoryLine()
{
    CliRig rig;
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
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

// Couplers on a /29 (two answering, one with a reply that is no coupler's,
// the rest silent) and modules of two models with an empty slot behind one
// of them; an address given alone with modules but no boot protocol
// answer. Each simulator's record shows only the read-only queries, and no
// history line is written.
void TestCli::scanCouplersAndModules()
{
    CliRig rig;
    std::vector<std::unique_ptr<coupler_sim::CouplerSimulator>> couplers;
    for (const char *address : {"127.0.10.2", "127.0.10.5", "127.0.10.6"}) {
        coupler_sim::CouplerSimulator::Options options;
        options.address = address;
        options.bootMode = std::string(address) == "127.0.10.5";
        if (std::string(address) == "127.0.10.6")
            options.faults.push_back({coupler_sim::FaultKind::BadIdentifier, coupler_sim::code::ConfirmBootMode});
        couplers.push_back(std::make_unique<coupler_sim::CouplerSimulator>(options));
        QVERIFY(couplers.back()->start());
    }
    module_sim::ModuleSimulator::Options moduleOptions;
    moduleOptions.address = "127.0.10.2";
    moduleOptions.modules.resize(3);
    module_sim::ModuleSimulator modules(moduleOptions);
    module_sim::ModuleSimulator::Options aloneOptions;
    aloneOptions.address = "127.0.11.1";
    module_sim::ModuleSimulator alone(aloneOptions);
    QVERIFY(modules.start() && alone.start());
    modules.setModelCode(1, 1062);
    modules.setModelCode(2, 0);
    modules.setModelCode(3, 1061);
    alone.setModelCode(1, 4242);

    std::vector<std::vector<uint8_t>> flashBefore;
    for (const auto &sim : couplers)
        flashBefore.push_back(sim->flash());
    const Run run = rig.run({"scan", "--ip", "127.0.10.0/29", "--ip", "127.0.11.1", "--modules", "--json"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    VERIFY_SCHEMA(run);
    QStringList seen;
    for (const QJsonObject &e : run.of("device")) {
        const QJsonObject target = e["target"].toObject();
        if (e["kind"].toString() == "coupler")
            seen << QString("coupler %1 %2 %3")
                        .arg(target["ip"].toString(), e["mode"].isNull() ? "null" : e["mode"].toString(),
                             e["modbus"].toString());
        else
            seen << QString("module %1 %2 %3 %4")
                        .arg(target["ip"].toString())
                        .arg(target["module"].toInt())
                        .arg(e["model_code"].toInt())
                        .arg(e["model"].toString());
    }
    QCOMPARE(seen, QStringList({"coupler 127.0.10.2 user firmware connected",
                                "module 127.0.10.2 1 1062 Qm-AN4T-01",
                                "module 127.0.10.2 3 1061 Qm-AN4V-02",
                                "coupler 127.0.10.5 boot loader connection failed: Connection refused",
                                "coupler 127.0.11.1 null connected",
                                "module 127.0.11.1 1 4242 unknown"}));
    QVERIFY(run.of("error").isEmpty());
    const QJsonObject summary = run.of("summary").value(0);
    QCOMPARE(summary["found"].toInt(), 6);
    QCOMPARE(summary["exit_code"].toInt(), 0);
    QCOMPARE(run.events.last(), summary);
    // The invalid reply is said on standard error, and the tables are there.
    QVERIFY2(run.err.contains("from 127.0.10.6: not a CONFIRM BOOT MODE reply"), qPrintable(run.err));
    QVERIFY2(run.err.contains("Ethernet couplers") && run.err.contains("I/O modules"), qPrintable(run.err));

    // One CONFIRM BOOT MODE to each coupler's boot port, naming the port
    // it came from; nothing else.
    std::set<int> ports;
    for (const auto &sim : couplers) {
        const std::vector<coupler_sim::Request> requests = sim->requests();
        QCOMPARE(int(requests.size()), 1);
        QCOMPARE(requests[0].command(), int(coupler_sim::code::ConfirmBootMode));
        QVERIFY(requests[0].onBootPort);
        QCOMPARE(int(requests[0].bytes[7] << 8 | requests[0].bytes[8]), int(requests[0].senderPort));
        ports.insert(requests[0].senderPort);
    }
    QCOMPARE(int(ports.size()), 1);  // one listen socket for all
    for (size_t i = 0; i < couplers.size(); ++i) {
        QCOMPARE(couplers[i]->bootMode(), i == 1);
        QVERIFY(couplers[i]->flash() == flashBefore[i]);
    }
    for (module_sim::ModuleSimulator *sim : {&modules, &alone}) {
        QCOMPARE(int(sim->requests().size()), 16);
        for (const module_sim::Request &r : sim->requests())
            QCOMPARE(QString::fromStdString(r.kind), QString("model"));
        QCOMPARE(sim->state(1).selects, 0);
    }
    QVERIFY(rig.history().isEmpty());
    QVERIFY(!QFile::exists(rig.home.filePath("data/Flashmere/history.jsonl")));
}

// Usage errors: exit status 2, nothing on standard output, and nothing sent
// to the coupler whose address is among the arguments.
void TestCli::scanUsageErrorsSendNothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("why");
    QTest::newRow("range backwards") << QStringList{"--ip", "127.0.13.9-127.0.13.1"} << "ends before it begins";
    QTest::newRow("block larger than /22") << QStringList{"--ip", "127.0.12.0/21"} << "give at most a /22";
    QTest::newRow("not an address") << QStringList{"--ip", "127.0.13"} << "is not an IPv4 address";
    QTest::newRow("node 0") << QStringList{"--device", "/dev/null", "--nodes", "0"} << "--nodes \"0\"";
    QTest::newRow("node 128") << QStringList{"--device", "/dev/null", "--nodes", "1-128"} << "--nodes \"1-128\"";
    QTest::newRow("nodes backwards") << QStringList{"--device", "/dev/null", "--nodes", "9-3"} << "--nodes \"9-3\"";
    QTest::newRow("bad wait") << QStringList{"--wait", "1.5"} << "--wait takes milliseconds";
    QTest::newRow("bad time-out") << QStringList{"--device", "/dev/null", "--timeout", "0"}
                                  << "--timeout takes milliseconds";
    QTest::newRow("bad COM number") << QStringList{"--com", "x"} << "--com takes a COM number";
    QTest::newRow("unknown option") << QStringList{"--slave", "2"} << "\"--slave\" is not an option of scan";
    QTest::newRow("a value missing") << QStringList{"--adapter"} << "--adapter needs a value";
    QTest::newRow("--all without a plan") << QStringList{"--all"} << "--all is for a plan of --plan-from";
    QTest::newRow("a plan and --json") << QStringList{"--plan-from", "/tmp"}
                                       << "--json and --plan-from both write standard output";
}

void TestCli::scanUsageErrorsSendNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QString, why);
    CliRig rig;
    coupler_sim::CouplerSimulator::Options options;
    options.address = "127.0.13.1";
    coupler_sim::CouplerSimulator sim(options);
    QVERIFY(sim.start());
    const Run run = rig.run(QStringList{"scan", "--json", "--ip", "127.0.13.1"} + args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.events.isEmpty());
    QVERIFY2(run.err.startsWith("flashmere: ") && run.err.contains(why) && run.err.contains("usage:"),
             qPrintable(run.err));
    // No bus at all, or --modules without a coupler to look behind.
    const QList<QPair<QStringList, QString>> bare = {{{"scan", "--json"}, "scan needs a bus"},
                                                     {{"scan", "--modules", "--adapter", "eth9"}, "--modules is for the couplers"},
                                                     {{"scan", "--plan-from", "/tmp"}, "scan needs a bus"},
                                                     {{"scan", "--ip", "127.0.13.1", "--plan-from", "/flashmere-none"},
                                                      "--plan-from /flashmere-none: No such file or directory"}};
    for (const auto &[arguments, text] : bare) {
        const Run none = rig.run(arguments);
        QCOMPARE(none.exitCode, 2);
        QVERIFY(none.events.isEmpty());
        QVERIFY2(none.err.contains(text), qPrintable(none.err));
    }
    QTest::qWait(200);
    QVERIFY(sim.requests().empty());
}

// A bus that cannot be scanned gives an error event and exit status 1; the
// others are scanned all the same.
void TestCli::scanBusThatCannotBeScanned()
{
    CliRig rig;
    coupler_sim::CouplerSimulator::Options options;
    options.address = "127.0.15.1";
    options.bootMode = true;
    coupler_sim::CouplerSimulator sim(options);
    QVERIFY(sim.start());
    const Run run = rig.run({"scan", "--json", "--ip", "127.0.15.1", "--device", "/dev/flashmere-none"});
    QCOMPARE(run.exitCode, 1);
    VERIFY_SCHEMA(run);
    QCOMPARE(run.of("error").size(), 1);
    QCOMPARE(run.of("error").value(0)["kind"].toString(), QString("canbus"));
    QCOMPARE(run.of("error").value(0)["target"].toObject()["device"].toString(), QString("/dev/flashmere-none"));
    QCOMPARE(run.of("device").size(), 1);
    QCOMPARE(run.of("device").value(0)["mode"].toString(), QString("boot loader"));
    QCOMPARE(run.of("summary").value(0)["exit_code"].toInt(), 1);
    QCOMPARE(run.of("summary").value(0)["found"].toInt(), 1);
}

// Every kind of bus in one run, side by side: a coupler with modules of two
// models behind it, a CANopen bus with the coupler at node 4 (identity and a
// long software version) and a node without the identity object, and an
// EtherCAT segment of three slaves. Each device is listed with its facts,
// and no simulator holds anything but reads afterwards.
void TestCli::scanEveryBusAtOnce()
{
    CliRig rig;
    coupler_sim::CouplerSimulator::Options couplerOptions;
    couplerOptions.address = "127.0.17.3";
    coupler_sim::CouplerSimulator coupler(couplerOptions);
    QVERIFY(coupler.start());
    module_sim::ModuleSimulator::Options moduleOptions;
    moduleOptions.address = "127.0.17.3";
    moduleOptions.modules.resize(2);
    module_sim::ModuleSimulator modules(moduleOptions);
    QVERIFY(modules.start());
    modules.setModelCode(1, 1589);
    modules.setModelCode(2, 1317);

    canbus_sim::Simulator canbus(4, canbus_sim::Mode::User);
    canbus.setSoftwareVersion("QmCOP 2.10.3");
    std::string error;
    QVERIFY2(startCanbusWithTwoNodes(canbus, error), error.c_str());

    VethPair veth("fsa");
    QVERIFY2(veth.ok(), veth.error().c_str());
    ecat_sim::EcatSlaveSimulator ecat(threeSlaves(
        veth.slave(), [](int position, ecat_sim::SlaveOptions &slave) { slave.startInBoot = position == 3; }));
    QVERIFY(ecat.start());
    const QString adapter = QString::fromStdString(veth.master());
    const QString pty = QString::fromStdString(canbus.devicePath());

    const Run run = rig.run({"scan", "--json", "--ip", "127.0.17.0/29", "--modules", "--device", pty, "--nodes",
                             "1-8", "--timeout", "50", "--adapter", adapter});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    VERIFY_SCHEMA(run);
    QVERIFY(run.of("error").isEmpty());
    QStringList seen;
    for (const QJsonObject &e : run.of("device")) {
        const QString kind = e["kind"].toString();
        const QJsonObject target = e["target"].toObject();
        const QJsonObject id = e["identity"].toObject();
        if (kind == "coupler")
            seen << QString("coupler %1 %2").arg(target["ip"].toString(), e["mode"].toString());
        else if (kind == "module")
            seen << QString("module %1 %2").arg(target["module"].toInt()).arg(e["model"].toString());
        else if (kind == "canbus")
            seen << QString("canbus %1 %2 %3 %4 %5 %6")
                        .arg(target["node"].toInt())
                        .arg(e["mode"].toString())
                        .arg(e["identity"].isNull() ? "null" : QString::number(id["vendor_id"].toInt()))
                        .arg(id["product_code"].toInt())
                        .arg(id["serial"].toInt())
                        .arg(e["software_version"].isNull() ? "null" : e["software_version"].toString());
        else
            seen << QString("ecat %1 %2 %3 %4")
                        .arg(target["slave"].toInt())
                        .arg(e["al_state_name"].toString())
                        .arg(id["serial"].toInt())
                        .arg(id["name"].toString());
    }
    seen.sort();
    QCOMPARE(seen, QStringList({"canbus 4 user firmware 1234 12648430 77 QmCOP 2.10.3",
                                "canbus 6 boot loader null 0 0 null",
                                "coupler 127.0.17.3 user firmware",
                                "ecat 1 INIT 1 Qm-ECAT",
                                "ecat 2 INIT 2 Qm-ECAT",
                                "ecat 3 BOOT 3 Qm-ECAT",
                                "module 1 Qm-AM6V-03",
                                "module 2 Qm-AO4V-04"}));
    QCOMPARE(run.of("summary").value(0)["found"].toInt(), 8);

    // Reads only: the coupler kept its mode, the modules were not selected,
    // the CANopen coupler got uploads only, no slave changed state or got a
    // station address or a mailbox.
    QVERIFY(!coupler.bootMode());
    QCOMPARE(modules.state(1).selects, 0);
    QCOMPARE(canbus.mode(), canbus_sim::Mode::User);
    for (const canbus_sim::Frame &frame : canbus.frames())
        QVERIFY2(frame[3] == 0x40 || (frame[3] & 0xE0) == 0x60, qPrintable(QString::number(frame[3], 16)));
    for (int position = 1; position <= 3; ++position) {
        QVERIFY(ecat.slave(position).stateChanges().empty());
        QCOMPARE(int(ecat.slave(position).stationAddress()), 0);
        QVERIFY(ecat.slave(position).mailboxes().empty());
    }
    QVERIFY(rig.history().isEmpty());
}

// A plan made from a scan of every bus and a folder of described files:
// exactly the devices for which a fitting file newer than their last update
// exists get a job, and `flashmere run` of that plan updates those and no
// other. The coupler (1.0.0 in the history) gets the one coupler file
// (2.0.0); module 1 the newest of two files of its model (2.10.0 over
// 2.9.0); module 3 of the same model is left out (3.0.0 in the history,
// from an update of modules 2-3); module 2 has two different files of its
// newest version and is left out; the CANopen coupler at node 4 gets the file
// that fits its identity, the node without an identity none; EtherCAT slave
// 1 gets its file, slave 2 has that version already, slave 3 (another product
// code) fits no file. Once run, a second plan from the same scan is empty.
void TestCli::planFromAScanUpdatesWhatIsNewer()
{
    CliRig rig;
    coupler_sim::CouplerSimulator::Options couplerOptions;
    couplerOptions.address = "127.0.18.3";
    coupler_sim::CouplerSimulator coupler(couplerOptions);
    module_sim::ModuleSimulator::Options moduleOptions;
    moduleOptions.address = "127.0.18.3";
    moduleOptions.modules.resize(3);
    module_sim::ModuleSimulator modules(moduleOptions);
    QVERIFY(coupler.start() && modules.start());
    modules.setModelCode(1, 1589);  // Qm-AM6V-03
    modules.setModelCode(2, 1317);  // Qm-AO4V-04
    modules.setModelCode(3, 1589);

    canbus_sim::Simulator canbus(4, canbus_sim::Mode::User);
    std::string error;
    QVERIFY2(startCanbusWithTwoNodes(canbus, error), error.c_str());

    VethPair veth("fpf");
    QVERIFY2(veth.ok(), veth.error().c_str());
    ecat_sim::EcatSlaveSimulator ecat(threeSlaves(veth.slave(), [](int position, ecat_sim::SlaveOptions &slave) {
        if (position == 3)
            slave.eeprom.productCode = 0xECA8;
    }));
    QVERIFY(ecat.start());
    const QString adapter = QString::fromStdString(veth.master());
    const QString pty = QString::fromStdString(canbus.devicePath());

    // The folder: each file with its description.
    QVERIFY(QDir(rig.home.path()).mkpath("folder"));
    auto described = [&](const QString &name, const QByteArray &content, const QByteArray &fields) {
        rig.file("folder/" + name, content);
        const QByteArray sha = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
        rig.file("folder/" + QFileInfo(name).completeBaseName() + ".json",
                 "{" + fields + R"(, "sha256": ")" + sha + "\"}");
        return rig.home.filePath("folder/" + name);
    };
    const QByteArray couplerImage = firmwareBytes(3000, 41), am6vImage = firmwareBytes(2500, 42),
                     copImage = firmwareBytes(2800, 43), ecatImage = firmwareBytes(4000, 44);
    const QString couplerFile = described("QmETN-2.0.hex", makeHexText(couplerImage),
                                          R"("kind": "coupler", "version": "2.0.0")");
    const QString am6vFile = described("Qm-AM6V-03_2.10.hex", makeHexText(am6vImage),
                                       R"("kind": "module", "version": "2.10.0", "fits": ["Qm-AM6V-03"])");
    described("Qm-AM6V-03_2.9.hex", makeHexText(firmwareBytes(2500, 45)),
              R"("kind": "module", "version": "2.9.0", "fits": ["Qm-AM6V-03"])");
    described("Qm-AO4V-04_a.hex", makeHexText(firmwareBytes(2500, 46)),
              R"("kind": "module", "version": "1.5", "fits": ["Qm-AO4V-04"])");
    described("Qm-AO4V-04_b.hex", makeHexText(firmwareBytes(2500, 47)),
              R"("kind": "module", "version": "1.5.0", "fits": ["Qm-AO4V-04"])");
    const QString copFile = described("QmCOP-3.1.hex", makeHexText(copImage, 0x8000),
                                      R"("kind": "canbus", "version": "3.1.0", "fits": [{"vendor_id": 1234,)"
                                      R"( "product_code": 12648430, "revisions": [131072, 196607]}])");
    const QString ecatFile = described("QmECAT-1.4.bin", ecatImage,
                                       R"("kind": "ecat", "version": "1.4.0", "fits": [{"vendor_id": 2654,)"
                                       R"( "product_code": 60583}])");
    rig.file("folder/plain.hex", makeHexText(firmwareBytes(100, 48)));  // no description: never planned

    // What earlier updates sent.
    QVERIFY(QDir(rig.home.path()).mkpath("data/Flashmere"));
    auto line = [](const QString &kind, const QString &target, const QString &result, const QString &version) {
        return QString(R"({"time": "2026-11-01T08:00:00Z", "program": "flashmere", "kind": "%1", "target": {%2},)"
                       R"( "firmware": {"path": "/old", "size": 1, "sha256": "", "version": "%4"}, "result": "%3"})")
                   .arg(kind, target, result, version)
            .toUtf8() + "\n";
    };
    rig.file("data/Flashmere/history.jsonl",
             line("coupler", R"("ip": "127.0.18.3")", "updated", "1.0.0") +
                 line("module", R"("ip": "127.0.18.3", "modules": "2-3")", "updated", "3.0.0") +
                 line("module", R"("ip": "127.0.18.3", "modules": "1")", "failed", "9.0") +
                 line("ecat", QString(R"("adapter": "%1", "slave": 2)").arg(adapter), "updated", "1.4"));

    const std::vector<uint8_t> flash2 = modules.flash(2), flash3 = modules.flash(3);
    const std::vector<uint8_t> copBefore = canbus.flash();
    const QStringList scan{"scan", "--ip", "127.0.18.0/29", "--modules", "--device", pty, "--nodes", "1-8",
                           "--timeout", "50", "--adapter", adapter, "--plan-from", rig.home.filePath("folder")};
    auto makePlan = [&](QString &report) {
        QProcess process;
        rig.start(process, scan);
        if (!process.waitForFinished(120000))
            process.kill();
        report = QString::fromUtf8(process.readAllStandardError());
        const QByteArray plan = process.readAllStandardOutput();
        return process.exitCode() == 0 ? plan : QByteArray();
    };
    QString report;
    const QByteArray planText = makePlan(report);
    QVERIFY2(!planText.isEmpty(), qPrintable(report));
    const QJsonArray jobs = QJsonDocument::fromJson(planText).object()["jobs"].toArray();
    QStringList planned;
    for (const QJsonValue &job : jobs) {
        const QJsonObject j = job.toObject();
        QJsonObject target = j;
        for (const char *key : {"kind", "firmware", "version"})
            target.remove(key);
        planned << QString("%1 %2 %3 %4")
                       .arg(j["kind"].toString(), j["firmware"].toString(), j["version"].toString(),
                            QString::fromUtf8(QJsonDocument(target).toJson(QJsonDocument::Compact)));
    }
    planned.sort();
    QStringList expected{
        "canbus " + copFile + " 3.1.0 " + QString(R"({"device":"%1","node":4})").arg(pty),
        "coupler " + couplerFile + R"( 2.0.0 {"ip":"127.0.18.3"})",
        "ecat " + ecatFile + " 1.4.0 " + QString(R"({"adapter":"%1","slave":1})").arg(adapter),
        "module " + am6vFile + R"( 2.10.0 {"ip":"127.0.18.3","modules":"1"})"};
    QCOMPARE(planned, expected);
    // The modules run before their coupler, which the plan restarts.
    QCOMPARE(jobs.last().toObject()["kind"].toString(), QString("coupler"));
    // Standard error names every device left out, with why.
    for (const QString &said :
         {QString("left out: module 127.0.18.3 modules 2 (Qm-AO4V-04): different files of its newest version 1.5"),
          QString("left out: module 127.0.18.3 modules 3 (Qm-AM6V-03): up to date: last updated with 3.0.0"),
          QString("left out: canbus %1 node 6: no file of the folder fits it (it gave no identity)").arg(pty),
          QString("left out: ecat %1 slave 2 (").arg(adapter), QString("up to date: last updated with 1.4"),
          QString("left out: ecat %1 slave 3 (").arg(adapter), QString("not planned: plain.hex: no description"),
          QString("4 jobs planned")})
        QVERIFY2(report.contains(said), qPrintable(said + "\nin\n" + report));
    // A scan reads only.
    QVERIFY(ecat.slave(1).storedFile().empty());
    QCOMPARE(modules.state(1).selects, 0);

    const QString planPath = rig.file("plan.json", planText);
    const Run run = rig.run({"run", planPath, "--json"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    VERIFY_SCHEMA(run);
    QStringList versions;
    for (const QJsonObject &start : run.of("start"))
        versions << start["kind"].toString() + " " + start["version"].toString();
    versions.sort();
    QCOMPARE(versions, QStringList({"canbus 3.1.0", "coupler 2.0.0", "ecat 1.4.0", "module 2.10.0"}));
    QVERIFY2(run.err.contains("(version 2.10.0): updated"), qPrintable(run.err));

    // Exactly the planned devices hold their new images.
    QCOMPARE(prefix(coupler.flash(), couplerImage.size()), burnt(couplerImage));
    QCOMPARE(prefix(modules.flash(1), am6vImage.size()), burnt(am6vImage));
    QVERIFY(modules.flash(2) == flash2);
    QVERIFY(modules.flash(3) == flash3);
    QCOMPARE(modules.state(2).selects + modules.state(3).selects, 0);
    QCOMPARE(prefix(canbus.flash(), copImage.size()), burnt(copImage));
    QCOMPARE(prefix(ecat.slave(1).storedFile(), ecatImage.size()), ecatImage);
    for (int position = 2; position <= 3; ++position) {
        QVERIFY(ecat.slave(position).storedFile().empty());
        QCOMPARE(ecat.slave(position).foeWriteRequests(), 0);
    }
    // The history records each version sent, so the same scan now plans
    // nothing.
    QStringList recorded;
    for (const QJsonObject &entry : rig.history().mid(4))
        recorded << entry["kind"].toString() + " " + entry["result"].toString() + " " +
                        entry["firmware"].toObject()["version"].toString();
    recorded.sort();
    QCOMPARE(recorded, QStringList({"canbus updated 3.1.0", "coupler updated 2.0.0", "ecat updated 1.4.0",
                                    "module updated 2.10.0"}));
    QCOMPARE(makePlan(report), QByteArray("{\"jobs\": []}\n"));
    QVERIFY2(report.contains("0 jobs planned"), qPrintable(report));
}

// Ctrl-C while the replies are awaited (the coupler's answer held back, the
// wait a minute long): the scan ends at once with its summary and 130, and
// reads no module.
void TestCli::scanInterrupted()
{
    CliRig rig;
    coupler_sim::CouplerSimulator::Options options;
    options.address = "127.0.14.1";
    options.faults.push_back({coupler_sim::FaultKind::Drop, coupler_sim::code::ConfirmBootMode});
    coupler_sim::CouplerSimulator sim(options);
    module_sim::ModuleSimulator::Options moduleOptions;
    moduleOptions.address = "127.0.14.1";
    module_sim::ModuleSimulator modules(moduleOptions);
    QVERIFY(sim.start() && modules.start());
    QProcess process;
    // With --modules, the address given alone would be read over Modbus TCP
    // after the wait: a stopped scan does not go on to it.
    rig.start(process, {"scan", "--json", "--ip", "127.0.14.0/30", "--ip", "127.0.14.1", "--modules", "--wait", "60000"});
    QVERIFY(sim.waitForRequests(1, 60000));
    QElapsedTimer timer;
    timer.start();
    ::kill(pid_t(process.processId()), SIGINT);
    const Run run = CliRig::finish(process);
    QVERIFY(timer.elapsed() < 30000);
    QCOMPARE(run.exitCode, 130);
    VERIFY_SCHEMA(run);
    QCOMPARE(run.events.size(), 1);
    QCOMPARE(run.events[0]["event"].toString(), QString("summary"));
    QCOMPARE(run.events[0]["exit_code"].toInt(), 130);
    QCOMPARE(run.events[0]["found"].toInt(), 0);
    QCOMPARE(int(sim.requests().size()), 1);
    QCOMPARE(int(modules.connectionCount()), 0);
}


// Whether the device's identity was checked, or the check skipped, is in the
// outcome event and the history line of every kind: a module's model (from
// the file's name without a description), an Ethernet coupler that has no
// identity to read (said in a note), a CANopen coupler without a
// description (its identity object not asked for).
void TestCli::identityCheckIsReported_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("skip");     // the option given, or ""
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("note");     // a part of the identity note, or "" for none

    QTest::newRow("module of the file's model") << "module" << "" << true << "";
    QTest::newRow("module of another model, skipped") << "module" << "--skip-identity-check" << false << "";
    QTest::newRow("coupler") << "coupler" << "" << false << "no identity beyond its kind";
    QTest::newRow("coupler, skipped by the older name") << "coupler" << "--skip-model-check" << false
                                                        << "no identity beyond its kind";
    QTest::newRow("canbus without a description") << "canbus" << "" << false << "";
}

void TestCli::identityCheckIsReported()
{
    QFETCH(QString, kind);
    QFETCH(QString, skip);
    QFETCH(bool, checked);
    QFETCH(QString, note);
    CliRig rig;
    QStringList args{kind};
    std::unique_ptr<module_sim::ModuleSimulator> modules;
    std::unique_ptr<coupler_sim::CouplerSimulator> coupler;
    std::unique_ptr<canbus_sim::Simulator> cop;
    if (kind == "module") {
        module_sim::ModuleSimulator::Options options;
        options.address = "127.0.10.1";
        modules = std::make_unique<module_sim::ModuleSimulator>(options);
        QVERIFY(modules->start());
        if (!skip.isEmpty())
            modules->setModelCode(1, 1061);
        args << rig.file("Qm-AN4T-01_3.0.hex", makeHexText(firmwareBytes(1500, 51))) << "--ip" << "127.0.10.1"
             << "--modules" << "1";
    } else if (kind == "coupler") {
        coupler_sim::CouplerSimulator::Options options;
        options.address = "127.0.10.2";
        coupler = std::make_unique<coupler_sim::CouplerSimulator>(options);
        QVERIFY(coupler->start());
        args << rig.file("c.hex", makeHexText(firmwareBytes(1500, 52))) << "--ip" << "127.0.10.2";
    } else {
        cop = std::make_unique<canbus_sim::Simulator>(2, canbus_sim::Mode::User);
        cop->setIdentity(canbus_sim::Identity{1, 2, 3, 4});
        QVERIFY(cop->start());
        args << rig.file("k.hex", makeHexText(firmwareBytes(600, 53), 0x8000)) << "--device"
             << QString::fromStdString(cop->devicePath()) << "--node" << "2";
    }
    if (!skip.isEmpty())
        args << skip;
    args << "--json";
    const Run run = rig.run(args);
    QCOMPARE(run.exitCode, 0);
    VERIFY_SCHEMA(run);
    const QJsonObject outcome = run.outcome(1);
    QCOMPARE(outcome["result"].toString(), QString("updated"));
    QCOMPARE(outcome["identity_checked"].toBool(), checked);
    QVERIFY2(outcome["identity_note"].toString().contains(note) && outcome.contains("identity_note") == !note.isEmpty(),
             qPrintable(outcome["identity_note"].toString()));
    if (!note.isEmpty())
        QVERIFY2(run.err.contains(note), qPrintable(run.err));
    QCOMPARE(run.events.value(run.indexOf("start", 1))["target"].toObject()["skip_identity_check"].toBool(),
             !skip.isEmpty());
    const QList<QJsonObject> history = rig.history();
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0]["identity_checked"].toBool(!checked), checked);
    QCOMPARE(history[0]["identity_check_skipped"].toBool(skip.isEmpty()), !skip.isEmpty());
    QCOMPARE(history[0]["model_check_skipped"].toBool(skip.isEmpty()), !skip.isEmpty());
    if (cop) {
        // Without a description the identity object is not asked for.
        for (const canbus_sim::Frame &f : cop->frames())
            QVERIFY(!(f[4] == 0x18 && f[5] == 0x10));
    }
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
