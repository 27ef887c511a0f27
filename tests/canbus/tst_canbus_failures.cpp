// Every way an update can fail, each with its one message box, and what the
// coupler received and was left in.
#include <QSettings>
#include <atomic>
#include <thread>

#include "canbusrig.h"
#include "canbus/link_posix.h"

// Lets QTest data rows and QFETCH carry the simulator's Faults and Mode values.
Q_DECLARE_METATYPE(canbus_sim::Faults)
Q_DECLARE_METATYPE(canbus_sim::Mode)

namespace {

// Starts from a default Faults and lets the lambda set only the fields one row needs, so each row
// stays a single streamed expression.
canbus_sim::Faults fault(std::function<void(canbus_sim::Faults &)> set)
{
    canbus_sim::Faults faults;
    set(faults);
    return faults;
}

// A 700-byte image burns as three blocks: from the boot loader that is the
// mode check, programming start, 3 x 65 writes and 3 x 65 reads.
constexpr int kBlocks = 3;
// Frames received once read-back ends: 1 + 1 + 2 × 65 × 3 = 392. Each block is 64 buffer words to
// 5102/0..63 plus the block program on 5100/6 when written, and one block load on 5100/7 plus 64
// uploads when read back.
constexpr int kAfterReadBack = 1 + 1 + 2 * 65 * kBlocks;

}  // namespace

class TestCanbusFailures : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void couplerFailures_data();
    void couplerFailures();
    void refusedBeforeTheCoupler_data();
    void refusedBeforeTheCoupler();
    void deviceVanishes_data();
    void deviceVanishes();
};

// A default-constructed QSettings uses these names, so the "Settings/nodeid" check in
// refusedBeforeTheCoupler reads the store the window writes.
void TestCanbusFailures::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(CANBus)"));
}

// Each row starts the simulated coupler in one mode and injects one fault. It expects exactly one
// box "kind|title|text", and the frame count and last frame the coupler saw. Frames are shown as
// "command index/sub", where 40 is an SDO upload request and 23 a four-byte download.
void TestCanbusFailures::couplerFailures_data()
{
    QTest::addColumn<canbus_sim::Mode>("startMode");
    QTest::addColumn<canbus_sim::Faults>("faults");
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("frames");          // frames the coupler received in all
    QTest::addColumn<QString>("lastFrame");   // "command index/sub" of the last one
    QTest::addColumn<canbus_sim::Mode>("endMode");
    QTest::addColumn<bool>("finalised");
    QTest::addColumn<QString>("logLine");     // a debug line that must appear (regular expression)

    using canbus_sim::Mode;
    QTest::newRow("boot loader refused")
        << Mode::User << fault([](canbus_sim::Faults &f) { f.refuseBootMode = true; })
        << "critical|Flashmere(CANBus)|Enter Boot Mode Failed" << 4 << "40 5101/0" << Mode::User << false << "";
    // The first frame, the 5101/0 mode query, gets no reply, so it is the only frame sent. The log
    // pattern accepts a wait of 3900–4999 ms.
    QTest::newRow("coupler silent")
        << Mode::User << fault([](canbus_sim::Faults &f) { f.noReplyTo = 1; })
        << "critical|Read timeout|Index: 5101, SubIndex: 0" << 1 << "40 5101/0" << Mode::User << false
        << "^SDO upload response timeout: +(39|4\\d)\\d\\d +milli-second$";
    // Frame 8 is the sixth buffer word of the first block (frames 3..66 carry 5102/0..63), hence
    // sub-index 5.
    QTest::newRow("buffer word reply lost")
        << Mode::Boot << fault([](canbus_sim::Faults &f) { f.noReplyTo = 8; })
        << "critical|Read timeout|Index: 5102, SubIndex:  5" << 8 << "23 5102/5" << Mode::Boot << false
        << "^SDO download response timeout: +(39|4\\d)\\d\\d +milli-second$";
    // The read-back is compared only after all 392 frames, so a single bad byte still lets every
    // upload go out.
    QTest::newRow("read-back differs")
        << Mode::Boot << fault([](canbus_sim::Faults &f) { f.corruptFlashOffset = 100; })
        << "critical|Burning Firmware Failed|File is different" << kAfterReadBack << "40 5102/63" << Mode::Boot
        << false << "";
    // Frame 2 + 195 + 2 = 199 is the first upload after block one's load (frame 198). An abort
    // reply to an upload is taken as data and shows up only in the comparison.
    QTest::newRow("abort reply read back as data")
        << Mode::Boot << fault([](canbus_sim::Faults &f) { f.abortReplyTo = 2 + 65 * kBlocks + 2; })
        << "critical|Burning Firmware Failed|File is different" << kAfterReadBack << "40 5102/63" << Mode::Boot
        << false << "";
    // An SDO abort to any download from the programming start on ends the
    // update there: the coupler stays in its boot loader, unfinalised.
    const QString refused = "critical|Burning Firmware Failed|The coupler refused the transfer (object 0x%1 sub-index %2, abort code 0x%3).";
    // The returned Faults are built inside fault(); [=] copies frame and code into its lambda.
    auto abortAt = [](int frame, uint32_t code) {
        return fault([=](canbus_sim::Faults &f) {
            f.abortReplyTo = frame;
            f.abortCode = code;
        });
    };
    QTest::newRow("programming start refused")
        << Mode::Boot << abortAt(2, canbus_sim::kAbortDeviceState) << refused.arg("5100", "8", "08000022") << 2
        << "23 5100/8" << Mode::Boot << false << "";
    QTest::newRow("buffer word refused")
        << Mode::Boot << abortAt(2 + 6, canbus_sim::kAbortValueRange) << refused.arg("5102", "5", "06090030") << 8
        << "23 5102/5" << Mode::Boot << false << "";
    // Frame 2 + 65 × 2 = 132 is the 5100/6 that closes the second block.
    QTest::newRow("block program refused")
        << Mode::Boot << abortAt(2 + 65 * 2, canbus_sim::kAbortCannotStore) << refused.arg("5100", "6", "08000020")
        << 2 + 65 * 2 << "23 5100/6" << Mode::Boot << false << "";
    QTest::newRow("block load refused")
        << Mode::Boot << abortAt(2 + 65 * kBlocks + 1, canbus_sim::kAbortNoSubIndex) << refused.arg("5100", "7", "06090011")
        << 2 + 65 * kBlocks + 1 << "23 5100/7" << Mode::Boot << false << "";
    // Frame 393 is the first after read-back, the 5100/4 download.
    QTest::newRow("finalise refused")
        << Mode::Boot << abortAt(kAfterReadBack + 1, 0x08000000) << refused.arg("5100", "4", "08000000")
        << kAfterReadBack + 1 << "23 5100/4" << Mode::Boot << false << "";
    // After finalise (393) comes 5100/3 (394) and then the mode query (395). Here that query still
    // reports the boot loader, although the image was finalised.
    QTest::newRow("user firmware refused")
        << Mode::Boot << fault([](canbus_sim::Faults &f) { f.refuseUserMode = true; })
        << "critical|Flashmere(CANBus)|Enter User Mode Failed" << kAfterReadBack + 3 << "40 5101/0" << Mode::Boot
        << true << "";
    // 5100/3 moved the simulator into user mode, but with no guard frame the wait times out, so
    // the mode query at 395 is never sent.
    QTest::newRow("guard frame missing")
        << Mode::Boot << fault([](canbus_sim::Faults &f) { f.missingGuard = true; })
        << "critical|Read timeout|Receive Guard" << kAfterReadBack + 2 << "23 5100/3" << Mode::User << true
        << "^Receive guard timeout: cost +(39|4\\d)\\d\\d +milli-second$";
}

void TestCanbusFailures::couplerFailures()
{
    QFETCH(canbus_sim::Mode, startMode);
    QFETCH(canbus_sim::Faults, faults);
    QFETCH(QString, box);
    QFETCH(int, frames);
    QFETCH(QString, lastFrame);
    QFETCH(canbus_sim::Mode, endMode);
    QFETCH(bool, finalised);
    QFETCH(QString, logLine);

    Rig rig(startMode);
    QVERIFY(rig.started);
    rig.sim.setFaults(faults);
    rig.addFirmware("cop", firmwareBytes(700));
    rig.open();

    // The capture spans only the update, so logLine is matched against the update's own debug
    // output.
    OutputCapture debug;
    rig.update();
    debug.stop();

    QCOMPARE(rig.catcher.summary(), QStringList{box});
    // The box is parented to the window rather than shown free-standing.
    QVERIFY(rig.catcher.boxes().first().hasParent);
    // Nothing is sent after the failure.
    const QStringList received = rig.frameLines();
    QCOMPARE(received.size(), frames);
    // The trailing space keeps "40 5102/6" from matching a frame that is really "40 5102/63 …".
    QVERIFY2(received.last().startsWith(lastFrame + ' '), qPrintable(received.last()));
    QCOMPARE(rig.sim.mode(), endMode);
    QCOMPARE(rig.sim.finalised(), finalised);
    if (!logLine.isEmpty())
        QVERIFY2(debug.has(logLine), qPrintable(logLine));

    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    // QTRY_VERIFY keeps processing events, since the progress dialog may only go away after
    // control returns to the event loop.
    QTRY_VERIFY(!rig.window->findChild<QProgressDialog *>());
    // The failed update must have released the serial device.
    QVERIFY(rig.portIsFree());
}

void TestCanbusFailures::refusedBeforeTheCoupler_data()
{
    QTest::addColumn<QString>("situation");
    // The expected boxes in order; an empty list means no box at all.
    QTest::addColumn<QStringList>("boxes");
    // Whether the node-id setting was written. It is absent in every row whose port never opened,
    // and present in every file row.
    QTest::addColumn<bool>("stored");
    // The attempt is in the update history once the port was tried: a port
    // that would not open is a failed update of that port.
    QTest::addColumn<int>("historyLines");

    // The same box serves both a port held elsewhere and one that vanished between listing and
    // opening.
    const QStringList openFailed{"critical|Open Serial COM7 failed|Does there has other application lock the COM port?"};
    QTest::newRow("no port listed") << "no port" << QStringList{} << false << 0;
    QTest::newRow("port held by another program") << "held" << openFailed << false << 1;
    QTest::newRow("port gone since it was listed") << "gone" << openFailed << false << 1;
    QTest::newRow("no firmware file") << "no file"
                                      << QStringList{"critical|Flashmere(CANBus)|Please choose hex file"} << true << 0;
    QTest::newRow("bad record") << "bad record"
                                << QStringList{"critical|Load hex file error|unexpected format or checksum error"} << true
                                << 0;
    QTest::newRow("image without data") << "empty image"
                                        << QStringList{"critical|Load hex file error|The hex file holds no firmware data."}
                                        << true << 0;
    QTest::newRow("image too large") << "too large"
                                     << QStringList{"critical|Load hex file error|Data size in hex file is bigger than 131072"}
                                     << true << 0;
}

void TestCanbusFailures::refusedBeforeTheCoupler()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, boxes);
    QFETCH(bool, stored);
    QFETCH(int, historyLines);

    Rig rig(canbus_sim::Mode::User);
    QVERIFY(rig.started);
    // The bad-record file holds a record the loader rejects. The empty-image file holds only an
    // address record and an end record, with no data. The too-large image is 131073 bytes, one
    // over the limit named in the box.
    if (situation == "bad record")
        rig.root.addFile("COP Firmware", "cop.hex", ":10000000000102030405060708090A0B0C0D0E0F00\n");
    else if (situation == "empty image")
        rig.root.addFile("COP Firmware", "cop.hex", ":020000040000FA\n:00000001FF\n");
    else if (situation == "too large")
        rig.addFirmware("cop", firmwareBytes(131072 + 1));
    else if (situation != "no file")
        rig.addFirmware("cop", firmwareBytes(300));
    // Unregistered before the window opens, so the list is empty and no port is ever tried.
    if (situation == "no port")
        comports::unregisterPort(Rig::kCom);

    // Opening the simulator's device here, which the serial port class opens exclusively, makes
    // the window's own open fail in the "held" row.
    canbus::PosixSerialPort holder;
    if (situation == "held")
        QVERIFY(holder.openDevice(rig.sim.devicePath()));
    rig.open();
    // Removed after open() has listed COM 7, so the update tries a port that is gone.
    if (situation == "gone")
        comports::unregisterPort(Rig::kCom);

    rig.update();
    QCOMPARE(rig.catcher.summary(), boxes);
    QCOMPARE(QSettings().contains("Settings/nodeid"), stored);
    // No row may get as far as sending a frame.
    QCOMPARE(rig.sim.frameCount(), 0);
    QCOMPARE(rig.sim.mode(), canbus_sim::Mode::User);
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    QCOMPARE(historyLineCount(), historyLines);
    flashmere::HistoryEntry entry;
    QString why;
    if (historyLines)
        QVERIFY2(onlyHistoryEntry(entry, why) && entry.result == "failed" && entry.port == "COM 7", qPrintable(why));
    // The holder must be closed first, or portIsFree would fail in the "held" row.
    holder.close();
    QVERIFY(rig.portIsFree());
}

void TestCanbusFailures::deviceVanishes_data()
{
    QTest::addColumn<int>("afterFrames");  // the device goes once it has received this many
    QTest::addColumn<int>("waitMs");       // a wait the update may still be in when it goes
    // Whether the last frame before it goes stays unanswered, so that the
    // update waits there however late the test's thread gets to remove it.
    QTest::addColumn<bool>("lastUnanswered");
    // Frame 30 falls within the first block's writes. Leaving it unanswered keeps the update stuck
    // on that reply, so removal always lands there.
    QTest::newRow("while writing") << 30 << 0 << true;
    // Frame 394 is 5100/3. Afterwards the update may be inside a wait of up to 5000 ms when the
    // device goes.
    QTest::newRow("during the restart") << kAfterReadBack + 2 << 5000 << false;
}

void TestCanbusFailures::deviceVanishes()
{
    // The adapter is pulled (or the terminal closed) mid-update: one box that
    // says so within the read time-out, the window ready again.
    QFETCH(int, afterFrames);
    QFETCH(int, waitMs);
    QFETCH(bool, lastUnanswered);
    Rig rig(canbus_sim::Mode::Boot);
    QVERIFY(rig.started);
    if (lastUnanswered) {
        canbus_sim::Faults faults;
        faults.noReplyTo = afterFrames;
        rig.sim.setFaults(faults);
    }
    rig.addFirmware("cop", firmwareBytes(700));
    rig.open();

    QElapsedTimer clock;
    clock.start();
    // Written on the remover thread and read in the box callback on this one. It stays -1 until
    // the device is removed.
    std::atomic<qint64> goneAtMs{-1};
    std::thread remover([&] {
        // If the count is never reached within 30 s, nothing is removed, goneAtMs stays -1, and
        // the timing check below fails.
        if (rig.sim.waitForFrames(afterFrames, 30000)) {
            goneAtMs = clock.elapsed();
            rig.sim.stop();
            comports::unregisterPort(Rig::kCom);
        }
    });
    qint64 boxAfterMs = -1;
    // Measures how long after removal the box appeared; a box before removal leaves boxAfterMs at
    // -1.
    rig.catcher.setOnBox([&](const MessageBoxCatcher::Box &) {
        if (goneAtMs >= 0)
            boxAfterMs = clock.elapsed() - goneAtMs;
    });
    rig.update();
    // Joined before checking, so frame counts and timings are final.
    remover.join();

    QCOMPARE(rig.catcher.summary(),
             QStringList{"critical|Serial COM7 lost|The serial port stopped working during the update; the device "
                         "was probably removed. The coupler may be left in its boot loader."});
    QVERIFY(rig.catcher.boxes().first().hasParent);
    // While writing, the box must come within 4000 ms of removal; during the restart, within 9000
    // ms.
    QVERIFY2(boxAfterMs >= 0 && boxAfterMs < waitMs + 4000, qPrintable(QString::number(boxAfterMs)));
    // It went where it was meant to (during the restart an exchange or two
    // may slip in before the terminal closes).
    const int frames = rig.sim.frameCount();
    // With the last frame unanswered the count is exactly afterFrames; otherwise up to three more
    // may get through.
    QVERIFY2(frames >= afterFrames && frames <= (lastUnanswered ? afterFrames : afterFrames + 3),
             qPrintable(QString::number(frames)));
    // The window is ready for another attempt.
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    QVERIFY(!rig.window->findChild<QProgressDialog *>());
}

QTEST_MAIN(TestCanbusFailures)
#include "tst_canbus_failures.moc"
