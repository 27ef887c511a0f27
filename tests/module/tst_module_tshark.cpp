// An independent look at the Module tab's traffic: one update is captured on
// the loopback interface with tshark, and Wireshark's own Modbus/TCP
// dissector reads it back. Nothing in it may be malformed, and it must count
// the tunnel requests and responses the ISP dialogue implies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "modulerig.h"

using module_sim::ModuleKind;

namespace {

// Tunnel exchanges of one module's turn for an image of `imageSize` bytes
// when the module answers its first probe: select 0 and n, "?", the four
// handshake lines, unlock/prepare/erase, per 1 KB block an unlock, eight W
// lines with eight data chunks, a prepare and a copy, one R per 192 bytes,
// the start stub (W, stub, U, G), release and finish. The data chunks and
// nothing else go unanswered.
struct Counts {
    int requests = 0;
    int responses = 0;
};

Counts tunnelCountsPerModule(int imageSize)
{
    const int blocks = std::max(1, (imageSize + 1023) / 1024);
    const int reads = (imageSize + 191) / 192;
    const int common = 2 + 1 + 4 + 3 + reads + 4 + 2;
    return {common + 19 * blocks, common + 11 * blocks};
}

QString tshark() { return QStandardPaths::findExecutable(QStringLiteral("tshark")); }

QByteArray run(const QStringList &arguments)
{
    QProcess process;
    process.start(tshark(), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        qWarning("tshark %s: %s", qPrintable(arguments.join(' ')), process.readAllStandardError().constData());
    return process.readAllStandardOutput();
}

}  // namespace

class TestModuleTshark : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void oneUpdateAsWiresharkSeesIt_data();
    void oneUpdateAsWiresharkSeesIt();
};

void TestModuleTshark::initTestCase()
{
    setModuleTestIdentity();
    QVERIFY2(!tshark().isEmpty(), "tshark is not installed (scripts/install-deps.sh installs it)");
}

void TestModuleTshark::oneUpdateAsWiresharkSeesIt_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("modules");
    QTest::newRow("one module, 5 blocks") << 5000 << 1;
    QTest::newRow("three modules, both layouts, one block") << 1000 << 3;
}

void TestModuleTshark::oneUpdateAsWiresharkSeesIt()
{
    QFETCH(int, imageSize);
    QFETCH(int, modules);
    ModuleRig rig(QStringLiteral("127.0.6.4"));
    const QByteArray data = modulePattern(imageSize, 3);
    rig.addFirmware(data);
    rig.makeWidget();
    std::vector<module_sim::ModuleConfig> configs;
    for (int n = 1; n <= modules; ++n)
        configs.push_back(moduleOf(n == 2 ? ModuleKind::Sectors16 : ModuleKind::Sectors64));
    QVERIFY(rig.startSimulator(configs));
    rig.setRange(1, modules);

    QTemporaryDir dir;
    // KEEP_CAPTURE=1 keeps the capture for a look with Wireshark.
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP_CAPTURE"));
    qInfo("capture in %s", qPrintable(dir.path()));
    const QString capture = dir.filePath(QStringLiteral("update.pcapng"));
    // tshark reports "Capturing on" a moment before packets are really taken,
    // so probe datagrams go to the discard port until it shows one of them.
    QProcess capturing;
    capturing.start(tshark(), {"-i", "lo", "-l", "-P", "-w", capture, "-f",
                               QStringLiteral("host %1 and (tcp port 502 or udp port 9)").arg(rig.address)});
    QVERIFY2(capturing.waitForStarted(10000), "tshark did not start");
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in discard{};
    discard.sin_family = AF_INET;
    discard.sin_port = htons(9);
    ::inet_pton(AF_INET, qPrintable(rig.address), &discard.sin_addr);
    QByteArray seen;
    QElapsedTimer waited;
    waited.start();
    while (!seen.contains(" UDP ") && waited.elapsed() < 20000) {
        ::sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr *>(&discard), sizeof discard);
        capturing.waitForReadyRead(100);
        seen += capturing.readAllStandardOutput();
    }
    ::close(probe);
    QVERIFY2(seen.contains(" UDP "), capturing.readAllStandardError().constData());

    rig.pressUpdate();
    const QString success = modules == 1
                                ? QStringLiteral("Burning firmware successful. Firmware of module 1 has been updated.")
                                : QStringLiteral("Burning firmware successful. Firmware of module 1-%1 has been updated.")
                                      .arg(modules);
    QCOMPARE(rig.boxes(), QStringList{QStringLiteral("information|Flashmere(ETN)|") + success});
    const QByteArray image = expectedModuleImage(data);
    for (int n = 1; n <= modules; ++n)
        QCOMPARE(rig.flash(n, imageSize), image);

    QTest::qWait(300);  // let the last segments reach the capture
    ::kill(pid_t(capturing.processId()), SIGINT);
    QVERIFY(capturing.waitForFinished(15000));

    // Nothing malformed, no error, and no expert remark of the Modbus dissectors.
    const QByteArray bad = run({"-r", capture, "-Y", "_ws.malformed || _ws.expert.severity >= 8388608"});
    QVERIFY2(bad.trimmed().isEmpty(), bad.constData());
    const QByteArray expert = run({"-r", capture, "-q", "-z", "expert"});
    for (const QByteArray &line : expert.split('\n'))
        QVERIFY2(!line.contains(" Modbus"), expert.constData());

    // One line per frame: the source port and every Modbus function code in
    // it (a segment may carry several ADUs), and any register values.
    const QByteArray fields = run({"-r", capture, "-Y", "mbtcp", "-T", "fields", "-E", "occurrence=a", "-e",
                                   "tcp.srcport", "-e", "modbus.func_code", "-e", "modbus.regval_uint16"});
    int tunnelRequests = 0, tunnelResponses = 0, modelRequests = 0, modelResponses = 0;
    QList<int> models;
    for (const QByteArray &line : fields.split('\n')) {
        const QList<QByteArray> columns = line.split('\t');
        if (columns.size() < 2)
            continue;
        const bool fromCoupler = columns[0] == "502";
        for (const QByteArray &code : columns[1].split(',')) {
            if (code == "109")
                ++(fromCoupler ? tunnelResponses : tunnelRequests);
            else if (code == "3")
                ++(fromCoupler ? modelResponses : modelRequests);
            else
                QFAIL(qPrintable(QStringLiteral("unexpected function code %1").arg(QString::fromLatin1(code))));
        }
        if (fromCoupler && columns.size() > 2 && !columns[2].isEmpty())
            models << columns[2].toInt();
    }
    const Counts perModule = tunnelCountsPerModule(imageSize);
    QCOMPARE(tunnelRequests, modules * perModule.requests);
    QCOMPARE(tunnelResponses, modules * perModule.responses);
    QCOMPARE(modelRequests, modules);
    QCOMPARE(modelResponses, modules);
    QCOMPARE(models, QList<int>() << QVector<int>(modules, 1062).toList());

    // The simulator saw the same.
    int recorded = 0, answered = 0;
    for (const module_sim::Request &r : rig.sim->requests()) {
        if (r.isTunnel()) {
            ++recorded;
            answered += r.response.empty() ? 0 : 1;
        }
    }
    QCOMPARE(recorded, tunnelRequests);
    QCOMPARE(answered, tunnelResponses);
}

QTEST_MAIN(TestModuleTshark)
#include "tst_module_tshark.moc"
