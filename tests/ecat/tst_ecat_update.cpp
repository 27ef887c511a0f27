// The update through the window and its worker, over a veth pair, against
// the simulated coupler: success from user firmware and from the boot
// loader, every FoE failure, lost and late frames, "Abort", closing the
// window during a run, and the exact standard-output lines of each path.
#include <QLabel>
#include <QSettings>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <optional>
#include <thread>

#include <QStatusBar>

#include "ecat/wire.h"
#include "ecat/link.h"
#include "ecatrig.h"
#include "simsupport.h"
#include "firmwareupdatorthread.h"
#include "sha256.h"

namespace {

// Beside the simulated coupler on its end of the pair: sends every request
// of the master straight back unprocessed (as a looped cable or the master's
// own capture would show it: source address unmarked, working counter 0)
// and adds an IPv4 frame, before the coupler's real reply gets there.
class Echo {
public:
    explicit Echo(const std::string &interface)
    {
        m_socket = sim_support::openPacketSocket(interface, ETH_P_ALL);
        if (m_socket < 0)
            return;
        m_thread = std::thread([this] { run(); });
    }
    ~Echo()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_socket >= 0)
            close(m_socket);
    }
    bool ok() const { return m_thread.joinable(); }
    int echoed() const { return m_echoed; }

private:
    void run()
    {
        uint8_t frame[2048];
        while (!m_stop) {
            pollfd pfd{m_socket, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(m_socket, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (n < 16 || from.sll_pkttype == PACKET_OUTGOING || frame[12] != 0x88 || frame[13] != 0xA4 ||
                (frame[6] & 0x02))
                continue;
            send(m_socket, frame, size_t(n), 0);
            uint8_t ipv4[60] = {};
            std::memset(ipv4, 0xFF, 6);
            std::memcpy(ipv4 + 6, "\x02\x00\x00\x00\x00\x07", 6);
            ipv4[12] = 0x08;
            send(m_socket, ipv4, sizeof ipv4, 0);
            ++m_echoed;
        }
    }

    int m_socket = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_echoed{0};
    std::thread m_thread;
};

QStringList successLines(const QString &adapter, int bytes, bool fromUserFirmware)
{
    QStringList lines{QStringLiteral("Starting firmware update example"),
                      QStringLiteral("ec_init on %1 succeeded.").arg(adapter),
                      QStringLiteral("1 slaves found and configured.")};
    if (fromUserFirmware)
        lines << QStringLiteral("Request init state for slave 1") << QStringLiteral("Slave 1 state to INIT.")
              << QStringLiteral(" SM0 A:1000 L: 512 F:00010026") << QStringLiteral(" SM1 A:1200 L: 512 F:00010022");
    lines << QStringLiteral("Slave 1 state to BOOT.") << QStringLiteral("File read OK, %1 bytes.").arg(bytes)
          << QStringLiteral("FoE write....result 1.") << QStringLiteral("Request Pre-OP state for slave 1")
          << QStringLiteral("End firmware update example, close socket");
    return lines;
}

// The lines of a run whose FoE write returned `result`, from BOOT.
QStringList foeLines(const QString &adapter, int bytes, int result)
{
    QStringList lines = successLines(adapter, bytes, false);
    lines.replaceInStrings(QStringLiteral("result 1."), QStringLiteral("result %1.").arg(result));
    return lines;
}

// A coupler whose boot loader has a mailbox of its own: receive 0x1400/1024
// (FoE segments of 1012 bytes), send 0x1800/256.
ecat_sim::EcatSlaveSimulator::Options ownBootstrapMailbox(bool boot)
{
    ecat_sim::EcatSlaveSimulator::Options options;
    options.startInBoot = boot;
    options.eeprom.bootRxOffset = 0x1400;
    options.eeprom.bootRxSize = 1024;
    options.eeprom.bootTxOffset = 0x1800;
    options.eeprom.bootTxSize = 256;
    return options;
}

// The data packets the coupler took, in order (repeats after BUSY once):
// their sizes.
QList<int> dataSizes(const ecat_sim::EcatSlaveSimulator &sim)
{
    QList<int> numbers;
    QList<int> sizes;
    for (const ecat_sim::MailboxRecord &m : sim.mailboxes()) {
        if (m.type != 4 || m.duplicate || m.bytes.size() < 12 || m.bytes[6] != 3)
            continue;
        const int number = int(ecat::le32(m.bytes.data() + 8));
        if (!numbers.isEmpty() && numbers.last() == number)
            continue;
        numbers << number;
        sizes << int(m.bytes.size()) - 12;
    }
    return sizes;
}

QStringList changeList(const std::vector<ecat_sim::StateChange> &changes)
{
    QStringList list;
    for (const ecat_sim::StateChange &c : changes)
        list << QStringLiteral("%1>%2%3").arg(c.from).arg(c.to).arg(c.bootLoader ? QStringLiteral(" boot loader") : QString());
    return list;
}

// Presses "Abort" (or closes the dialog) as soon as the simulated coupler
// holds back an answer, so the press lands at a known step of the sequence.
// The dialog is a busy indicator without values: the press is posted to the
// GUI thread when the coupler holds, and once it has taken `framesAfter`
// more frames (a master that looks for the held reply has passed the stop
// check that follows the request).
class AbortWhenHeld {
public:
    AbortWhenHeld(EcatRig &rig, bool closeButton, size_t framesAfter = 0)
        : presser([&rig] { return rig.window.get(); }, [&rig] { return rig.sim->holding(); }, closeButton),
          m_watch([&rig, this, framesAfter] {
              if (!rig.sim->waitForHold(60000))
                  return;
              const size_t held = rig.sim->frameCount();
              for (int i = 0; i < 10000 && rig.sim->frameCount() < held + framesAfter; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              presser.pressWhenEventsAreHandled();
          })
    {
    }
    ~AbortWhenHeld() { m_watch.join(); }
    bool pressed() const { return presser.pressed() > 0; }

    AbortPresser presser;

private:
    std::thread m_watch;
};

}  // namespace

class TestEcatUpdate : public QObject {
    Q_OBJECT

private slots:
    void updatesFromUserFirmware();
    void updatesFromBootAndFailsOnAnUnopenableAdapterAfterwards();
    void foeFailures_data();
    void foeFailures();
    void busyIsRetriedNeverSuccess_data();
    void busyIsRetriedNeverSuccess();
    void mailboxFullIsWaitedFor_data();
    void mailboxFullIsWaitedFor();
    void updatesThroughTheBootstrapMailbox_data();
    void updatesThroughTheBootstrapMailbox();
    void stateRequestsAcknowledgeAnError_data();
    void stateRequestsAcknowledgeAnError();
    void linkReceiveKeepsItsDeadline();
    void survivesLostAndLateFrames_data();
    void survivesLostAndLateFrames();
    void ignoresEchoesAndForeignFrames();
    void noSlave();
    void neverReachesBoot();
    void refusedFileSendsNothing_data();
    void refusedFileSendsNothing();
    void abortDuringDownload_data();
    void abortDuringDownload();
    void abortBeforeDownload_data();
    void abortBeforeDownload();
    void stopAskedBeforeTheStartSendsNothing();
    void closingWindowDuringRunStaysResponsive();
    void historyLine_data();
    void historyLine();
    void updatesThePickedSlaveOfASegment();
    void oneSlaveListsNothing();
};

void TestEcatUpdate::updatesFromUserFirmware()
{
    EcatRig rig;
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.list.add("lo", "Loopback device");
    rig.addFirmware(QStringLiteral("qm-ecat-1.0"), firmwareBytes(300, 2));
    const QString path = rig.addFirmware(QStringLiteral("qm-ecat-1.1"), firmwareBytes(1000));
    rig.open();
    auto *files = rig.child<QComboBox>("comboBox_firmware_file");
    files->setCurrentIndex(files->findText(QStringLiteral("qm-ecat-1.1")));
    QCOMPARE(rig.child<QComboBox>("comboBox")->currentText(), QStringLiteral("EtherCAT segment"));

    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    const QStringList lines = out.lines();

    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateSucceeded});
    QVERIFY(rig.catcher.boxes().first().hasParent);
    // 1000 bytes go as 1024, the last 24 being 0xFF, under the file's path.
    QCOMPARE(rig.stored().toHex(), paddedImage(firmwareBytes(1000)).toHex());
    QVERIFY(rig.sim->storedFileComplete());
    QCOMPARE(QString::fromStdString(rig.sim->storedFileName()), path);
    QCOMPARE(lines, successLines(rig.masterName(), 1024, true));

    // Through its boot request object, once; then started by the PRE-OP request.
    QCOMPARE(rig.sim->bootRequestObject(), 0x63A1D5F0u);
    QCOMPARE(rig.mailboxCount(3), 1);
    QTRY_COMPARE(int(rig.sim->alState()), int(ecat_sim::al::PreOp));
    QCOMPARE(rig.sim->firmware(), ecat_sim::Firmware::User);
    QVERIFY(rig.updateButton()->isEnabled());
    QTRY_VERIFY(!rig.child<QProgressDialog>("") || !rig.child<QProgressDialog>("")->isVisible());

    // The choices are stored by text and come back in a new window.
    {
        QSettings settings;
        QCOMPARE(settings.value("Settings/filename").toString(), QStringLiteral("qm-ecat-1.1"));
        QCOMPARE(settings.value("Settings/nic").toString(), QStringLiteral("EtherCAT segment"));
    }
    std::swap(rig.list.devices[0], rig.list.devices[1]);
    rig.open();
    QCOMPARE(rig.child<QComboBox>("comboBox_firmware_file")->currentText(), QStringLiteral("qm-ecat-1.1"));
    QCOMPARE(rig.child<QComboBox>("comboBox")->currentText(), QStringLiteral("EtherCAT segment"));
    QCOMPARE(rig.child<QComboBox>("comboBox")->currentData().toString(), rig.masterName());
}

void TestEcatUpdate::updatesFromBootAndFailsOnAnUnopenableAdapterAfterwards()
{
    // Left in its boot loader by a download that ended early: no INIT
    // request, no SyncManager lines, no boot request object.
    EcatRig rig(EcatRig::inBoot());
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("fw"), firmwareBytes(512, 3));
    rig.open();
    {
        OutputCapture out(OutputCapture::Stream::StandardOutput);
        rig.update();
        QCOMPARE(out.lines(), successLines(rig.masterName(), 512, false));
    }
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateSucceeded});
    // 512 bytes are a multiple of 256: sent unchanged.
    QCOMPARE(rig.stored().toHex(), firmwareBytes(512, 3).toHex());
    QCOMPARE(rig.mailboxCount(3), 0);
    QCOMPARE(rig.sim->bootRequestObject(), 0u);
    // The boot loader leaves BOOT for the new image, although it had
    // refused the configuration's INIT request (error bit set).
    QTRY_COMPARE(int(rig.sim->alState()), int(ecat_sim::al::PreOp));
    QCOMPARE(rig.sim->firmware(), ecat_sim::Firmware::User);
    for (const ecat_sim::FrameRecord &frame : rig.sim->frames()) {
        // Nothing written to the SyncManager registers apart from the
        // configuration's own 32-byte reset and 16-byte set-up.
        if (frame.request.size() < 26)
            continue;
        const uint8_t *d = frame.request.data() + 16;
        const uint16_t ado = uint16_t(d[4] | (d[5] << 8));
        const uint16_t length = uint16_t((d[6] | (d[7] << 8)) & 0x7FF);
        if (d[0] == 5 && (ado == 0x0800 || ado == 0x0808))
            QVERIFY2(length == 16, "a sync-manager rewrite in the path from BOOT");
    }

    // A run that cannot open its adapter fails, whatever the run before it.
    rig.catcher.clear();
    rig.list.devices = {{"feanosuchdev0", "", false}};
    QTest::mouseClick(rig.child<QComboBox>("comboBox"), Qt::LeftButton);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : rig.window.get(), Qt::Key_Escape);
    QCOMPARE(rig.child<QComboBox>("comboBox")->currentText(), QStringLiteral("feanosuchdev0"));
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QCOMPARE(out.lines(), (QStringList{QStringLiteral("Starting firmware update example"),
                                       QStringLiteral("No socket connection on feanosuchdev0"),
                                       QStringLiteral("Excecute as root")}));
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateFailed});
}

void TestEcatUpdate::foeFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("result");
    // From the boot loader; 1300 bytes go as 1536: three segments of 500 and one of 36.
    QTest::newRow("FoE error on a data segment") << "foe-error:2:1:0x8003" << -5;
    QTest::newRow("FoE error on the write request") << "foe-error:0:1:0x8004" << -5;
    QTest::newRow("file not found") << "foe-not-found:1" << -10;
    QTest::newRow("wrong packet number in an acknowledge") << "foe-wrong-ack:2" << -7;
    QTest::newRow("wrong password") << "wrong-password" << -5;
    // The reply to the second data segment comes after the 2 s a reply may take.
    QTest::newRow("reply later than the time-out") << "mailbox-delay:3:1:2600" << -5;
    QTest::newRow("DATA opcode in answer to a segment") << "foe-unexpected:1:1:3" << -3;
    QTest::newRow("read request opcode in answer to the write request") << "foe-unexpected:0:1:1" << -3;
    QTest::newRow("CoE mailbox in answer to a segment") << "foe-coe-reply:2" << -3;
}

void TestEcatUpdate::foeFailures()
{
    QFETCH(QString, fault);
    QFETCH(int, result);
    EcatRig rig(EcatRig::withFault(qPrintable(fault)));
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("fw"), firmwareBytes(1300));
    rig.open();
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QCOMPARE(out.lines(), foeLines(rig.masterName(), 1536, result));
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateFailed});
    QVERIFY(!rig.sim->storedFileComplete());
    QVERIFY(rig.updateButton()->isEnabled());
}

void TestEcatUpdate::busyIsRetriedNeverSuccess_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("maxResends");  // packets sent again after BUSY, at most
    // 32000 bytes are 64 full segments of 500 bytes and a final empty one.
    QTest::newRow("busy write request") << "foe-busy-wrq:1:3" << true << 3;
    QTest::newRow("busy first data segment") << "foe-busy-data:1:2" << true << 2;
    QTest::newRow("busy final empty segment") << "foe-busy-data:65:4" << true << 4;
    // Longer than a reply may take (2 s), as an erase of the flash may be;
    // resent at a pace that grows to 50 ms, not flooding a slave that erases.
    QTest::newRow("busy for 2.5 s") << "foe-busy-data-ms:3:1:2500" << true << 100;
    // Longer than the 10 s patience, but its done count keeps rising.
    QTest::newRow("busy for 12 s, making progress") << "foe-busy-data-ms:3:1:12000" << true << 300;
    // 10 s of BUSY without progress: given up, never a success.
    QTest::newRow("busy without end") << "foe-busy-data:2:100000" << false << 0;
    QTest::newRow("write request busy without end") << "foe-busy-wrq:1:100000" << false << 0;
}

void TestEcatUpdate::busyIsRetriedNeverSuccess()
{
    QFETCH(QString, fault);
    QFETCH(bool, succeeds);
    QFETCH(int, maxResends);
    EcatRig rig(EcatRig::withFault(qPrintable(fault)));
    QVERIFY2(rig.started, qPrintable(rig.error));
    const QByteArray file = firmwareBytes(32000, 5);
    rig.addFirmware(QStringLiteral("fw"), file);
    rig.open();
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    if (!succeeds) {
        QCOMPARE(out.lines(), foeLines(rig.masterName(), 32000, -5));
        QCOMPARE(rig.catcher.summary(), QStringList{kUpdateFailed});
        QVERIFY(!rig.sim->storedFileComplete());
        return;
    }
    QCOMPARE(out.lines(), foeLines(rig.masterName(), 32000, 1));
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateSucceeded});
    QVERIFY(rig.sim->storedFileComplete());
    QCOMPARE(rig.stored().toHex(), file.toHex());

    // Each packet the coupler took: numbers 1..65, 500 bytes each, the last
    // one empty (a packet answered BUSY is taken again when it comes back).
    const QList<int> sizes = dataSizes(*rig.sim);
    QCOMPARE(sizes.size(), 65);
    QCOMPARE(sizes.count(500), 64);
    QCOMPARE(sizes.last(), 0);
    // The write request and 65 data packets, and the packets sent again.
    const int resent = rig.mailboxCount(4) - 1 - 65;
    QVERIFY2(resent <= maxResends, qPrintable(QString::number(resent)));
}

void TestEcatUpdate::mailboxFullIsWaitedFor_data()
{
    QTest::addColumn<int>("reads");
    QTest::addColumn<int>("result");
    // The write of data packet 2 finds SM0 still full.
    QTest::newRow("full until its status was read three times") << 3 << 1;
    QTest::newRow("full for good") << 0 << 0;
}

void TestEcatUpdate::mailboxFullIsWaitedFor()
{
    QFETCH(int, reads);
    QFETCH(int, result);
    EcatRig rig(EcatRig::withFault(qPrintable(QStringLiteral("mailbox-full:3:1:%1").arg(reads))));
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("fw"), firmwareBytes(2000, 12));
    rig.open();
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QCOMPARE(out.lines(), foeLines(rig.masterName(), 2048, result));
    if (result > 0) {
        // The master looked at SM0's status until it was free, then wrote
        // the same packet again.
        QVERIFY(rig.sim->sm0StatusReads() >= reads + 1);
        QCOMPARE(rig.catcher.summary(), QStringList{kUpdateSucceeded});
        QCOMPARE(rig.stored().toHex(), paddedImage(firmwareBytes(2000, 12)).toHex());
    } else {
        QVERIFY(rig.sim->sm0StatusReads() > 1);
        QCOMPARE(rig.catcher.summary(), QStringList{kUpdateFailed});
        QVERIFY(!rig.sim->storedFileComplete());
    }
}

void TestEcatUpdate::updatesThroughTheBootstrapMailbox_data()
{
    QTest::addColumn<bool>("boot");
    QTest::newRow("from user firmware") << false;
    // The configuration has just set the standard mailbox in BOOT.
    QTest::newRow("found in BOOT") << true;
}

void TestEcatUpdate::updatesThroughTheBootstrapMailbox()
{
    QFETCH(bool, boot);
    EcatRig rig(ownBootstrapMailbox(boot));
    QVERIFY2(rig.started, qPrintable(rig.error));
    const QByteArray file = firmwareBytes(5000, 13);
    rig.addFirmware(QStringLiteral("fw"), file);
    rig.open();
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    const QStringList bootstrap{QStringLiteral("Bootstrap mailbox for slave 1:"),
                                QStringLiteral(" SM0 A:1400 L:1024 F:00010026"),
                                QStringLiteral(" SM1 A:1800 L: 256 F:00010022")};
    const QStringList standard{QStringLiteral("Standard mailbox for slave 1:"),
                               QStringLiteral(" SM0 A:1000 L: 512 F:00010026"),
                               QStringLiteral(" SM1 A:1200 L: 512 F:00010022")};
    QStringList expected = successLines(rig.masterName(), 5120, !boot);
    expected = expected.mid(0, expected.indexOf(QStringLiteral("Slave 1 state to BOOT."))) + bootstrap +
               expected.mid(expected.indexOf(QStringLiteral("Slave 1 state to BOOT.")));
    expected = expected.mid(0, expected.indexOf(QStringLiteral("Request Pre-OP state for slave 1"))) + standard +
               expected.mid(expected.indexOf(QStringLiteral("Request Pre-OP state for slave 1")));
    QCOMPARE(out.lines(), expected);
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateSucceeded});
    QCOMPARE(rig.stored().toHex(), paddedImage(file).toHex());
    // Segments sized by the bootstrap mailbox: five of 1012 bytes and 60.
    QCOMPARE(dataSizes(*rig.sim), (QList<int>{1012, 1012, 1012, 1012, 1012, 60}));
    // The standard mailbox back for the new image, which reaches PRE-OP.
    QTRY_COMPARE(int(rig.sim->alStatus()), int(ecat_sim::al::PreOp));
    QCOMPARE(rig.sim->firmware(), ecat_sim::Firmware::User);
}

void TestEcatUpdate::stateRequestsAcknowledgeAnError_data()
{
    QTest::addColumn<QString>("fault");
    // The user firmware shows an error right after the configuration's
    // PRE-OP, or after the INIT request of the update.
    QTest::newRow("error in PRE-OP") << "al-error:2:1:0x001B";
    QTest::newRow("error in INIT") << "al-error:1:1:0x001B";
}

void TestEcatUpdate::stateRequestsAcknowledgeAnError()
{
    QFETCH(QString, fault);
    EcatRig rig(EcatRig::withFault(qPrintable(fault), false));
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("fw"), firmwareBytes(1000, 14));
    rig.open();
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QCOMPARE(out.lines(), successLines(rig.masterName(), 1024, true));
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateSucceeded});
    // Every request was served: INIT from PRE-OP in the user firmware, then
    // PRE-OP, the boot loader's BOOT, the new image's PRE-OP.
    QTRY_COMPARE(int(rig.sim->alStatus()), int(ecat_sim::al::PreOp));
    QCOMPARE(changeList(rig.sim->stateChanges()),
             (QStringList{"1>2", "2>1", "1>2", "2>1 boot loader", "1>3 boot loader", "3>1", "1>2"}));
}

void TestEcatUpdate::linkReceiveKeepsItsDeadline()
{
    // A wire full of EtherCAT frames that are not replies (no slave
    // controller's mark): a receive whose time is up returns although more
    // of them are waiting, and a reply behind them is still taken later.
    VethPair veth("feb");
    QVERIFY2(veth.ok(), veth.error().c_str());
    std::string error;
    std::unique_ptr<ecat::Link> link = ecat::openAdapterLink(veth.master(), &error);
    QVERIFY2(link, error.c_str());
    const int sender = sim_support::openPacketSocket(veth.slave(), ETH_P_ALL);
    const int sentinel = sim_support::openPacketSocket(veth.master(), ETH_P_ALL);
    QVERIFY(sender >= 0 && sentinel >= 0);
    // Room for every frame, so the last one is not dropped on the way.
    const int room = 8 << 20;
    QCOMPARE(setsockopt(sentinel, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
    uint8_t frame[60] = {};
    std::memset(frame, 0xFF, 6);
    std::memcpy(frame + 6, "\x01\x01\x01\x01\x01\x01", 6);
    frame[12] = 0x88;
    frame[13] = 0xA4;
    frame[14] = 0x0C;
    frame[15] = 0x10;
    constexpr int kForeign = 300;
    for (int i = 0; i < kForeign; ++i)
        QCOMPARE(send(sender, frame, sizeof frame, 0), ssize_t(sizeof frame));
    frame[6] = 0x03;
    QCOMPARE(send(sender, frame, sizeof frame, 0), ssize_t(sizeof frame));
    // Once the master's side has seen the reply, the capture holds it too,
    // behind the others.
    bool seen = false;
    for (int tries = 0; tries < 100000 && !seen; ++tries) {
        pollfd pfd{sentinel, POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0)
            break;
        uint8_t in[128];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(sentinel, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        seen = n >= 14 && in[6] == 0x03 && in[12] == 0x88;
    }
    close(sender);
    close(sentinel);
    QVERIFY(seen);

    uint8_t buffer[ecat::kMaxFrameSize];
    QCOMPARE(link->receive(buffer, sizeof buffer, 0), 0);
    int got = 0;
    for (int calls = 0; calls < 2 * kForeign && got == 0; ++calls)
        got = link->receive(buffer, sizeof buffer, 0);
    QCOMPARE(got, 60);
    QCOMPARE(int(buffer[6]), 0x03);
}

void TestEcatUpdate::survivesLostAndLateFrames_data()
{
    QTest::addColumn<QString>("fault");
    // Frame numbers land in the configuration, the state checks and the
    // download (about 60 frames precede the write request).
    QTest::newRow("lost in configuration") << "drop-frame:5:2";
    QTest::newRow("reply lost in configuration") << "lose-reply:20:1";
    QTest::newRow("late in configuration") << "late-frame:12:1:5";
    QTest::newRow("lost in download") << "drop-frame:90:3";
    QTest::newRow("reply lost in download") << "lose-reply:85:4";
    QTest::newRow("late in download") << "late-frame:95:2:3";
}

void TestEcatUpdate::survivesLostAndLateFrames()
{
    QFETCH(QString, fault);
    EcatRig rig(EcatRig::withFault(qPrintable(fault)));
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("fw"), firmwareBytes(5000, 9));
    rig.open();
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QCOMPARE(out.lines(), foeLines(rig.masterName(), 5120, 1));
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateSucceeded});
    QCOMPARE(rig.stored().toHex(), paddedImage(firmwareBytes(5000, 9)).toHex());
}

void TestEcatUpdate::ignoresEchoesAndForeignFrames()
{
    EcatRig rig(EcatRig::inBoot());
    QVERIFY2(rig.started, qPrintable(rig.error));
    Echo echo(rig.veth.slave());
    QVERIFY(echo.ok());
    rig.addFirmware(QStringLiteral("fw"), firmwareBytes(3000, 11));
    rig.open();
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QCOMPARE(out.lines(), foeLines(rig.masterName(), 3072, 1));
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateSucceeded});
    QCOMPARE(rig.stored().toHex(), paddedImage(firmwareBytes(3000, 11)).toHex());
    QVERIFY(echo.echoed() > 50);
}

void TestEcatUpdate::noSlave()
{
    EcatRig rig(EcatRig::withFault("no-slave"));
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("fw"), firmwareBytes(256));
    rig.open();
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QCOMPARE(out.lines(), (QStringList{QStringLiteral("Starting firmware update example"),
                                       QStringLiteral("ec_init on %1 succeeded.").arg(rig.masterName()),
                                       QStringLiteral("No slaves found!"),
                                       QStringLiteral("End firmware update example, close socket")}));
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateFailed});
}

void TestEcatUpdate::neverReachesBoot()
{
    EcatRig rig(EcatRig::withFault("never-boot", false));
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("fw"), firmwareBytes(256));
    rig.open();
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QStringList expected = successLines(rig.masterName(), 256, true);
    const int boot = expected.indexOf(QStringLiteral("Slave 1 state to BOOT."));
    expected.erase(expected.begin() + boot, expected.begin() + boot + 3);
    QCOMPARE(out.lines(), expected);
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateFailed});
    QCOMPARE(rig.mailboxCount(4), 0);
}

void TestEcatUpdate::refusedFileSendsNothing_data()
{
    QTest::addColumn<int>("size");  // -1: no file in the list
    QTest::addColumn<QString>("why");
    QTest::newRow("empty") << 0 << "Firmware file %1 is empty.";
    QTest::newRow("longer than 8 MiB") << 8 * 1024 * 1024 + 1 << "Firmware file %1 is longer than 8388608 bytes.";
    QTest::newRow("no firmware in the folder") << -1 << "No firmware file chosen.";
    QTest::newRow("gone since the list was made") << -2 << "Cannot open firmware file %1.";
}

void TestEcatUpdate::refusedFileSendsNothing()
{
    QFETCH(int, size);
    QFETCH(QString, why);
    EcatRig rig(EcatRig::inBoot());
    QVERIFY2(rig.started, qPrintable(rig.error));
    QString path;
    if (size != -1)
        path = rig.addFirmware(QStringLiteral("fw"), size >= 0 ? QByteArray(size, 'x') : QByteArray("x"));
    rig.open();
    if (size == -2)
        QVERIFY(QFile::remove(path));
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QCOMPARE(out.lines(), (QStringList{QStringLiteral("Starting firmware update example"), why.arg(path),
                                       QStringLiteral("File not read OK.")}));
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateFailed});
    // The adapter was never opened: the coupler saw nothing.
    QTest::qWait(50);
    QCOMPARE(rig.sim->frameCount(), size_t(0));
    // Nor is it an update in the history.
    QCOMPARE(historyLineCount(), 0);
}

void TestEcatUpdate::abortDuringDownload_data()
{
    QTest::addColumn<bool>("closeButton");
    QTest::newRow("Abort") << false;
    QTest::newRow("the dialog's close button") << true;
}

void TestEcatUpdate::abortDuringDownload()
{
    QFETCH(bool, closeButton);
    // The acknowledge of data packet 20 is held until "Abort" has been seen.
    EcatRig rig(EcatRig::withFault("hold-mailbox:21"));
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("big"), firmwareBytes(100000, 4));
    rig.open();
    AbortWhenHeld abort(rig, closeButton, 2);

    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QVERIFY(abort.pressed());
    // Back from the wait at once, no box; "Update" waits for the worker.
    QVERIFY(!rig.updateButton()->isEnabled());
    QVERIFY(rig.catcher.boxes().isEmpty());
    rig.sim->release();
    QTRY_VERIFY_WITH_TIMEOUT(rig.updateButton()->isEnabled(), 15000);

    // The segment in flight was acknowledged, one more went, then PRE-OP
    // and the close.
    const QStringList lines = out.lines();
    QCOMPARE(rig.mailboxCount(4), 1 + 21);
    QCOMPARE(rig.stored().size(), 21 * 500);
    QVERIFY(!rig.sim->storedFileComplete());
    QCOMPARE(lines.mid(lines.size() - 3), (QStringList{QStringLiteral("FoE write....result 1."),
                                                        QStringLiteral("Request Pre-OP state for slave 1"),
                                                        QStringLiteral("End firmware update example, close socket")}));
    const size_t frames = rig.sim->frameCount();
    QTest::qWait(100);
    QCOMPARE(rig.sim->frameCount(), frames);
    QVERIFY(rig.catcher.boxes().isEmpty());
    // The coupler still has no complete image: the next run finds it in BOOT.
    QCOMPARE(int(rig.sim->alState()), int(ecat_sim::al::Boot));
}

void TestEcatUpdate::abortBeforeDownload_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("bootAsked");
    // Held: the first look for BOOT after the configuration, or the answer
    // to the boot request object.
    QTest::newRow("before the coupler was asked for BOOT") << "hold-state-read:2" << false;
    QTest::newRow("after the boot request, before the download") << "hold-mailbox:1" << true;
}

void TestEcatUpdate::abortBeforeDownload()
{
    // "Abort" while the coupler still runs its user firmware: nothing that
    // erases goes out. Not yet asked for BOOT, it is left as it is; asked,
    // it is sent back to PRE-OP, which its boot loader serves by starting
    // the firmware it still has.
    QFETCH(QString, fault);
    QFETCH(bool, bootAsked);
    EcatRig rig(EcatRig::withFault(qPrintable(fault), false));
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("fw"), firmwareBytes(5000, 8));
    rig.open();
    AbortWhenHeld abort(rig, false);
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    QVERIFY(abort.pressed());
    QVERIFY(!rig.updateButton()->isEnabled());
    QVERIFY(rig.catcher.boxes().isEmpty());
    rig.sim->release();
    QTRY_VERIFY_WITH_TIMEOUT(rig.updateButton()->isEnabled(), 20000);

    QStringList expected = successLines(rig.masterName(), 5120, true);
    if (bootAsked) {
        const int from = expected.indexOf(QStringLiteral("File read OK, 5120 bytes."));
        expected.erase(expected.begin() + from, expected.begin() + from + 2);
        expected.insert(from, QStringLiteral("Update stopped before the download; nothing written to slave 1."));
    } else {
        expected = expected.mid(0, 3);
        expected << QStringLiteral("Update stopped before slave 1 was asked for BOOT; its state is left as it is.")
                 << QStringLiteral("End firmware update example, close socket");
    }
    QCOMPARE(out.lines(), expected);
    QCOMPARE(rig.mailboxCount(3), bootAsked ? 1 : 0);
    QCOMPARE(rig.mailboxCount(4), 0);
    QCOMPARE(rig.sim->foeWriteRequests(), 0);
    QTRY_COMPARE(int(rig.sim->alStatus()), int(ecat_sim::al::PreOp));
    QCOMPARE(rig.sim->firmware(), ecat_sim::Firmware::User);
    if (!bootAsked)
        QCOMPARE(changeList(rig.sim->stateChanges()), QStringList{"1>2"});
    QVERIFY(rig.catcher.boxes().isEmpty());
}

void TestEcatUpdate::stopAskedBeforeTheStartSendsNothing()
{
    // The sequence itself, with the stop already asked for: the adapter is
    // not even opened.
    EcatRig rig;
    QVERIFY2(rig.started, qPrintable(rig.error));
    const QString path = rig.addFirmware(QStringLiteral("fw"), firmwareBytes(700));
    const std::atomic<bool> stop{true};
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    const int result = runFirmwareUpdate(rig.veth.master().c_str(), 1, path.toUtf8().constData(), &stop);
    QCOMPARE(out.lines(), (QStringList{QStringLiteral("Starting firmware update example"),
                                       QStringLiteral("Update stopped before the adapter was opened.")}));
    QCOMPARE(result, 0);
    QTest::qWait(50);
    QCOMPARE(rig.sim->frameCount(), size_t(0));
}

void TestEcatUpdate::closingWindowDuringRunStaysResponsive()
{
    // Closed while the worker waits for the coupler's answer: the window
    // stays, keeps its event loop running and says it is stopping; it
    // closes once the worker has ended.
    EcatRig rig(EcatRig::withFault("hold-mailbox:5"));
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.addFirmware(QStringLiteral("big"), firmwareBytes(100000, 6));
    rig.open();

    bool closed = false;
    bool visibleAfterClose = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (closed || !rig.sim->holding())
            return;
        closed = true;
        rig.window->close();
        visibleAfterClose = rig.window->isVisible();
    });
    watch.start(5);
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    watch.stop();
    QVERIFY(closed);
    QVERIFY(visibleAfterClose);
    QVERIFY(rig.window->isVisible());
    QCOMPARE(rig.window->statusBar()->currentMessage(), QStringLiteral("Stopping the update, please wait..."));
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    QTRY_VERIFY(fired);
    QVERIFY(rig.window->isVisible());

    rig.sim->release();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.window->isVisible(), 15000);
    QVERIFY(out.text().endsWith(QStringLiteral("End firmware update example, close socket\n")));
    const size_t frames = rig.sim->frameCount();
    QTest::qWait(50);
    QCOMPARE(rig.sim->frameCount(), frames);
    QVERIFY(rig.catcher.boxes().isEmpty());
    QVERIFY(!rig.sim->storedFileComplete());
    rig.window.reset();
}

void TestEcatUpdate::historyLine_data()
{
    QTest::addColumn<QString>("fault");  // empty: none
    QTest::addColumn<bool>("abort");     // pressed while the coupler holds its answer
    QTest::addColumn<QString>("summary");

    QTest::newRow("updated") << QString() << false
                             << "Flashmere(ECAT)|ecat|%1|updated||Update firmware successfully.";
    QTest::newRow("FoE error") << "foe-error:2:1:0x8003" << false
                               << "Flashmere(ECAT)|ecat|%1|failed||Update Firmware failed.";
    QTest::newRow("cancelled during the download") << "hold-mailbox:5" << true
                                                   << "Flashmere(ECAT)|ecat|%1|cancelled||";
}

void TestEcatUpdate::historyLine()
{
    QFETCH(QString, fault);
    QFETCH(bool, abort);
    QFETCH(QString, summary);

    EcatRig rig(fault.isEmpty() ? EcatRig::Sim::Options() : EcatRig::withFault(qPrintable(fault)));
    QVERIFY2(rig.started, qPrintable(rig.error));
    const QString path = rig.addFirmware(QStringLiteral("fw"), firmwareBytes(5000, 6));
    rig.open();
    std::optional<AbortWhenHeld> press;
    if (abort)
        press.emplace(rig, false, 2);
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    rig.update();
    if (abort) {
        // The window stops waiting at once; the line comes when the worker ends.
        QVERIFY(press->pressed());
        QCOMPARE(historyLineCount(), 0);
        rig.sim->release();
        QTRY_VERIFY_WITH_TIMEOUT(rig.updateButton()->isEnabled(), 20000);
    }

    flashmere::HistoryEntry entry;
    QString why;
    QVERIFY2(onlyHistoryEntry(entry, why), qPrintable(why));
    QCOMPARE(historySummary(entry), summary.arg(rig.masterName()));
    const QString firmware = QFileInfo(path).canonicalFilePath();
    QCOMPARE(QString::fromStdString(entry.firmwarePath), firmware);
    QCOMPARE(entry.firmwareSize, 5000);
    QCOMPARE(entry.firmwareSha256, flashmere::sha256OfFile(firmware.toStdString()));
    QVERIFY(entry.seconds > 0);
}

// A segment of three slaves: choosing the adapter lists them, the first is
// picked by default, and the update goes to the slave picked; the others
// keep what they stored.
void TestEcatUpdate::updatesThePickedSlaveOfASegment()
{
    EcatRig::Sim::Options options;
    options.eeprom.name = "Qm-ECAT #1";
    for (int position = 2; position <= 3; ++position) {
        ecat_sim::SlaveOptions further;
        further.eeprom.serial = uint32_t(position);
        further.eeprom.productCode = 0x0000ECA0 + uint32_t(position);
        further.eeprom.name = "Qm-ECAT #" + std::to_string(position);
        further.startInBoot = position == 3;
        options.furtherSlaves.push_back(further);
    }
    EcatRig rig(options);
    QVERIFY2(rig.started, qPrintable(rig.error));
    const QByteArray image = firmwareBytes(1000, 7);
    rig.addFirmware(QStringLiteral("fw"), image);
    rig.open();
    auto *slaves = rig.child<QComboBox>("comboBox_slave");
    auto *label = rig.child<QLabel>("label_slave");
    QVERIFY(slaves && label);
    QVERIFY(!slaves->isVisible() && !label->isVisible());

    auto *adapters = rig.child<QComboBox>("comboBox");
    emit adapters->activated(adapters->currentIndex());
    QTRY_VERIFY_WITH_TIMEOUT(rig.updateButton()->isEnabled(), 10000);
    QVERIFY(slaves->isVisible() && label->isVisible());
    QStringList listed;
    for (int i = 0; i < slaves->count(); ++i)
        listed << slaves->itemText(i);
    QCOMPARE(listed, (QStringList{QStringLiteral("1: Qm-ECAT #1, product 0x0000ECA7, INIT"),
                                  QStringLiteral("2: Qm-ECAT #2, product 0x0000ECA2, INIT"),
                                  QStringLiteral("3: Qm-ECAT #3, product 0x0000ECA3, BOOT")}));
    QCOMPARE(slaves->currentIndex(), 0);
    // The look changed nothing.
    for (int position = 1; position <= 3; ++position)
        QVERIFY(rig.sim->slave(position).stateChanges().empty());

    slaves->setCurrentIndex(1);
    {
        OutputCapture out(OutputCapture::Stream::StandardOutput);
        rig.update();
    }
    QCOMPARE(rig.catcher.summary(), QStringList{kUpdateSucceeded});
    const std::vector<uint8_t> stored = rig.sim->slave(2).storedFile();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(stored.data()), int(stored.size())).toHex(),
             paddedImage(image).toHex());
    QVERIFY(rig.sim->slave(1).storedFile().empty());
    QVERIFY(rig.sim->slave(3).storedFile().empty());
    QCOMPARE(rig.sim->slave(1).foeWriteRequests() + rig.sim->slave(3).foeWriteRequests(), 0);

    flashmere::HistoryEntry entry;
    QString why;
    QVERIFY2(onlyHistoryEntry(entry, why), qPrintable(why));
    QCOMPARE(entry.slave, 2);
    QCOMPARE(QString::fromStdString(entry.targetText()), rig.masterName() + QStringLiteral(" slave 2"));
}

// One slave: the look lists nothing and the window stays as it was.
void TestEcatUpdate::oneSlaveListsNothing()
{
    EcatRig rig;
    QVERIFY2(rig.started, qPrintable(rig.error));
    rig.open();
    auto *adapters = rig.child<QComboBox>("comboBox");
    emit adapters->activated(adapters->currentIndex());
    QVERIFY(!rig.updateButton()->isEnabled());  // while the segment is looked at
    QTRY_VERIFY_WITH_TIMEOUT(rig.updateButton()->isEnabled(), 10000);
    QVERIFY(rig.sim->frameCount() > 0);
    QVERIFY(!rig.child<QComboBox>("comboBox_slave")->isVisible());
    QVERIFY(!rig.child<QLabel>("label_slave")->isVisible());
    QVERIFY(rig.sim->stateChanges().empty());
}

QTEST_MAIN(TestEcatUpdate)
#include "tst_ecat_update.moc"
