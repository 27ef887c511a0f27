// The whole update through the window against the simulated coupler: from
// user firmware and from the boot loader, "Abort" while writing, and the
// stored choices.
#include <QLabel>
#include <QSettings>

#include <optional>

#include "canbusrig.h"
#include "sha256.h"
#include "updateprogress.h"

namespace {

// Every frame an update from the boot loader sends after its mode check.
QStringList burnFrames(const QByteArray &flash, int blocks)
{
    QStringList frames;
    frames << Rig::download(0x5100, 8, sdo::kProgrammingKey);
    for (int j = 0; j < blocks; ++j) {
        for (int k = 0; k < 64; ++k)
            frames << Rig::download(0x5102, k, sdo::readLe32(reinterpret_cast<const uint8_t *>(flash.constData()) + 256 * j + 4 * k));
        frames << Rig::download(0x5100, 6, 0x8000 + 256 * uint32_t(j));
    }
    for (int j = 0; j < blocks; ++j) {
        frames << Rig::download(0x5100, 7, 0x8000 + 256 * uint32_t(j));
        for (int k = 0; k < 64; ++k)
            frames << Rig::upload(0x5102, k);
    }
    frames << Rig::download(0x5100, 4, sdo::kModeKey) << Rig::download(0x5100, 3, sdo::kModeKey)
           << Rig::upload(0x5101, 0);
    return frames;
}

QByteArray flashOf(const Rig &rig)
{
    const std::vector<uint8_t> flash = rig.sim.flash();
    return QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size()));
}

const QString kSuccess = QStringLiteral("information|Burning Firmware Successful|Firmware of remote IO has beed updated.");

}  // namespace

class TestCanbusUpdate : public QObject {
    Q_OBJECT

private slots:
    void updatesFromUserFirmware();
    void updatesFromBootLoaderInPieces();
    void abortWhileWriting_data();
    void abortWhileWriting();
    void abortWhileReadingBack();
    void progressAndLabelsOnScreen();
    void settingsRoundTrip();
    void historyLine_data();
    void historyLine();
    void unwritableHistoryLeavesTheWindowAlone();
};

void TestCanbusUpdate::updatesFromUserFirmware()
{
    Rig rig(canbus_sim::Mode::User, 5);
    QVERIFY(rig.started);
    const QByteArray image = rig.addFirmware("cop-1.2", firmwareBytes(700));
    rig.open();
    rig.child<QSpinBox>("spinBox_nodeid")->setValue(5);

    OutputCapture debug;
    rig.update();
    debug.stop();

    QCOMPARE(rig.catcher.summary(), QStringList{kSuccess});
    QVERIFY(rig.catcher.boxes().first().hasParent);

    // 700 bytes: three blocks, the last one padded with 0xFF.
    const QByteArray flash = flashOf(rig);
    QCOMPARE(flash.left(700), image);
    QCOMPARE(flash.mid(700), QByteArray(canbus_sim::kFlashSize - 700, char(0xFF)));
    QCOMPARE(rig.sim.mode(), canbus_sim::Mode::User);
    QVERIFY(rig.sim.finalised());

    // Boot request and confirmation, then the burn; every frame to node 5.
    QStringList expected{Rig::upload(0x5101, 0), Rig::download(0x5100, 1, sdo::kModeKey),
                         Rig::download(0x5100, 2, sdo::kModeKey), Rig::upload(0x5101, 0)};
    expected << burnFrames(flash, 3);
    QCOMPARE(rig.frameLines(), expected);
    for (const canbus_sim::Frame &f : rig.sim.frames())
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(f.data()), 3).toHex(), QByteArray("050608"));

    // The window is ready again and the port is free.
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    QTRY_VERIFY(!rig.window->findChild<QProgressDialog *>());
    QVERIFY(rig.portIsFree());

    QSettings settings;
    QCOMPARE(settings.value("Settings/nodeid").toString(), QString("5"));
    QCOMPARE(settings.value("Settings/com_port").toString(), QString("7"));
    QCOMPARE(settings.value("Settings/filename").toString(), QString("cop-1.2"));

    QVERIFY(debug.lines().contains("Receive guide"));
    QVERIFY(debug.lines().contains("Check is boot mode"));
    QVERIFY(debug.has("^Byte index 768 Cost time \\d+ microsecond$"));
    QVERIFY(debug.has("^Write 768 Bytes, Cost time \\d+ microsecond$"));
    QVERIFY(debug.has("^Read 768 Bytes, Cost time \\d+ microsecond$"));
}

void TestCanbusUpdate::updatesFromBootLoaderInPieces()
{
    // Left in its boot loader by an earlier update; every reply arrives in
    // two pieces; and a byte in the padding of the last block reads back
    // changed, which must not matter: only the file's bytes are compared.
    Rig rig(canbus_sim::Mode::Boot);
    QVERIFY(rig.started);
    canbus_sim::Faults faults;
    faults.splitAt = 5;
    faults.splitGapMs = 1;
    faults.corruptFlashOffset = 400;
    rig.sim.setFaults(faults);
    const QByteArray image = rig.addFirmware("cop", firmwareBytes(300, 7));
    rig.open();
    rig.update();

    QCOMPARE(rig.catcher.summary(), QStringList{kSuccess});
    const QByteArray flash = flashOf(rig);
    QCOMPARE(flash.left(300), image);
    QByteArray padding(212, char(0xFF));
    padding[100] = char(0xFE);
    QCOMPARE(flash.mid(300, 212).toHex(), padding.toHex());

    QStringList expected{Rig::upload(0x5101, 0)};
    QByteArray burnt = flash;
    burnt[400] = char(0xFF);  // what the window sent
    expected << burnFrames(burnt, 2);
    QCOMPARE(rig.frameLines(), expected);
}

void TestCanbusUpdate::abortWhileWriting_data()
{
    QTest::addColumn<bool>("closeButton");
    QTest::newRow("Abort button") << false;
    QTest::newRow("title-bar close") << true;
}

void TestCanbusUpdate::abortWhileWriting()
{
    QFETCH(bool, closeButton);
    Rig rig(canbus_sim::Mode::Boot);
    QVERIFY(rig.started);
    rig.addFirmware("cop", firmwareBytes(6 * 256));
    rig.open();

    // Pressed once the first block is programmed: the window notices it
    // before the second.
    AbortPresser presser([&] { return rig.window.get(); }, [&] { return rig.sim.blocksProgrammed() >= 1; },
                         closeButton);
    rig.update();

    QCOMPARE(presser.pressed(), 1);
    QVERIFY2(rig.catcher.summary().isEmpty(), qPrintable(rig.catcher.summary().join(";")));
    QCOMPARE(rig.sim.blocksProgrammed(), 1);
    const QStringList frames = rig.frameLines();
    QCOMPARE(frames.size(), 1 + 1 + 65);  // mode check, programming start, one block
    QCOMPARE(frames.last(), Rig::download(0x5100, 6, 0x8000));
    QCOMPARE(rig.sim.mode(), canbus_sim::Mode::Boot);
    QVERIFY(!rig.sim.finalised());
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    QVERIFY(rig.portIsFree());
}

void TestCanbusUpdate::abortWhileReadingBack()
{
    Rig rig(canbus_sim::Mode::Boot);
    QVERIFY(rig.started);
    rig.addFirmware("cop", firmwareBytes(12 * 256));
    rig.open();

    // Pressed once the first block is being read back. The answer to its
    // last word is held past the dialog's refresh interval, so the window
    // shows the value after that block (where the press lands) however fast
    // the reading goes.
    const QString firstLoad = Rig::download(0x5100, 7, 0x8000);
    const int afterWriting = 1 + 1 + 12 * 65;
    canbus_sim::Faults faults;
    faults.holdReplyTo = afterWriting + 65;
    faults.holdMs = 2 * DialogProgress::kRefreshMs;
    rig.sim.setFaults(faults);
    AbortPresser presser([&] { return rig.window.get(); }, [&] { return rig.frameLines().contains(firstLoad); });
    rig.update();

    QCOMPARE(presser.pressed(), 1);
    QVERIFY2(rig.catcher.summary().isEmpty(), qPrintable(rig.catcher.summary().join(";")));
    // All twelve blocks written; the reading stops after the first block;
    // nothing is finalised and the coupler is not restarted.
    QCOMPARE(rig.sim.blocksProgrammed(), 12);
    const QStringList frames = rig.frameLines();
    QCOMPARE(frames.indexOf(firstLoad), afterWriting);
    QCOMPARE(frames.size(), afterWriting + 65);
    QCOMPARE(frames.last(), Rig::upload(0x5102, 63));
    QCOMPARE(rig.sim.mode(), canbus_sim::Mode::Boot);
    QVERIFY(!rig.sim.finalised());
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    QVERIFY(!rig.window->findChild<QProgressDialog *>());
    QVERIFY(rig.portIsFree());
}

void TestCanbusUpdate::progressAndLabelsOnScreen()
{
    // A label set before a blocking wait is painted before the wait begins:
    // "Enter user mode...(wait 5 second)" before the user-mode request goes
    // out, which is followed by five seconds without events. And the bar is
    // full when success is reported.
    Rig rig(canbus_sim::Mode::Boot);
    QVERIFY(rig.started);
    rig.addFirmware("cop", firmwareBytes(700));
    rig.open();

    QList<QPair<QString, int>> paints;  // label text, frames received by then
    struct PaintSpy : QObject {
        std::function<void(QLabel *)> onPaint;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            auto *label = qobject_cast<QLabel *>(watched);
            if (event->type() == QEvent::Paint && label && qobject_cast<QProgressDialog *>(label->parent()))
                onPaint(label);
            return false;
        }
    } spy;
    spy.onPaint = [&](QLabel *label) { paints << qMakePair(label->text(), rig.sim.frameCount()); };
    qApp->installEventFilter(&spy);
    QString barAtResult;
    rig.catcher.setOnBox([&](const MessageBoxCatcher::Box &) {
        if (auto *dialog = rig.window->findChild<QProgressDialog *>())
            barAtResult = QStringLiteral("%1/%2").arg(dialog->value()).arg(dialog->maximum());
    });
    rig.update();
    qApp->removeEventFilter(&spy);

    QCOMPARE(rig.catcher.summary(), QStringList{kSuccess});
    QCOMPARE(barAtResult, QString("1/1"));
    // 1 + 1 + 3 * 65 * 2 frames up to the read-back's end, then the finalise.
    const int beforeUserMode = 1 + 1 + 3 * 65 * 2 + 1;
    auto firstPaint = [&](const QString &text) {
        for (const auto &paint : paints)
            if (paint.first == text)
                return paint.second;
        return -1;
    };
    QCOMPARE(firstPaint("Enter user mode...(wait 5 second)"), beforeUserMode);
    QCOMPARE(firstPaint("Reading Flash for comparing..."), 1 + 1 + 3 * 65);
}

void TestCanbusUpdate::settingsRoundTrip()
{
    Rig rig(canbus_sim::Mode::Boot);
    QVERIFY(rig.started);
    comports::registerPort(3, QString::fromStdString(rig.sim.devicePath()) + "-absent");
    comports::registerPort(9, QStringLiteral("/dev/null"));
    rig.addFirmware("a", firmwareBytes(16));
    rig.root.addFile("COP Firmware", "b.hex", ":0\n");  // fails to load, after the choices are stored
    rig.open();
    auto *ports = rig.child<QComboBox>("comboBox");
    auto *files = rig.child<QComboBox>("comboBox_firmware_file");
    QCOMPARE(ports->itemText(0), QString("COM 7"));
    ports->setCurrentIndex(ports->findText("COM 9"));
    files->setCurrentIndex(files->findText("b"));
    rig.child<QSpinBox>("spinBox_nodeid")->setValue(42);
    // COM 9 is /dev/null: not a terminal, so it does not open and nothing is stored.
    rig.update();
    QCOMPARE(rig.catcher.summary(),
             QStringList{"critical|Open Serial COM9 failed|Does there has other application lock the COM port?"});
    QVERIFY(!QSettings().contains("Settings/nodeid"));

    ports->setCurrentIndex(ports->findText("COM 7"));
    rig.catcher.clear();
    rig.update();
    QCOMPARE(rig.catcher.summary(), QStringList{"critical|Load hex file error|unexpected format or checksum error"});
    QCOMPARE(rig.sim.frameCount(), 0);
    {
        QSettings settings;
        // Stored as text.
        QCOMPARE(settings.value("Settings/nodeid").userType(), int(QMetaType::QString));
        QCOMPARE(settings.value("Settings/nodeid").toString(), QString("42"));
        QCOMPARE(settings.value("Settings/com_port").toString(), QString("7"));
        QCOMPARE(settings.value("Settings/filename").toString(), QString("b"));
    }

    rig.window.reset();
    rig.open();
    QCOMPARE(rig.child<QSpinBox>("spinBox_nodeid")->value(), 42);
    QCOMPARE(rig.child<QComboBox>("comboBox")->currentText(), QString("COM 7"));
    QCOMPARE(rig.child<QComboBox>("comboBox_firmware_file")->currentText(), QString("b"));

    // Out-of-range and stale values fall back.
    {
        QSettings settings;
        settings.setValue("Settings/nodeid", "128");
        settings.setValue("Settings/com_port", "4");
        settings.setValue("Settings/filename", "gone");
    }
    rig.window.reset();
    rig.open();
    QCOMPARE(rig.child<QSpinBox>("spinBox_nodeid")->value(), 1);
    QCOMPARE(rig.child<QComboBox>("comboBox")->currentIndex(), 0);
    QCOMPARE(rig.child<QComboBox>("comboBox_firmware_file")->currentIndex(), 0);
}

void TestCanbusUpdate::historyLine_data()
{
    QTest::addColumn<int>("corruptFlashOffset");  // -1: the flash keeps what it is sent
    QTest::addColumn<bool>("abort");
    QTest::addColumn<QString>("summary");

    QTest::newRow("updated") << -1 << false
                             << "Flashmere(CANBus)|canbus|COM 7 node 5|updated|Burning Firmware Successful|"
                                "Firmware of remote IO has beed updated.";
    QTest::newRow("read-back differs") << 100 << false
                                       << "Flashmere(CANBus)|canbus|COM 7 node 5|failed|Burning Firmware Failed|"
                                          "File is different";
    QTest::newRow("cancelled") << -1 << true << "Flashmere(CANBus)|canbus|COM 7 node 5|cancelled||";
}

void TestCanbusUpdate::historyLine()
{
    QFETCH(int, corruptFlashOffset);
    QFETCH(bool, abort);
    QFETCH(QString, summary);

    Rig rig(canbus_sim::Mode::Boot, 5);
    QVERIFY(rig.started);
    if (corruptFlashOffset >= 0) {
        canbus_sim::Faults faults;
        faults.corruptFlashOffset = corruptFlashOffset;
        rig.sim.setFaults(faults);
    }
    rig.addFirmware("cop", firmwareBytes(4 * 256));
    rig.open();
    rig.child<QSpinBox>("spinBox_nodeid")->setValue(5);
    std::optional<AbortPresser> presser;
    if (abort)
        presser.emplace([&] { return rig.window.get(); }, [&] { return rig.sim.blocksProgrammed() >= 1; });
    rig.update();

    flashmere::HistoryEntry entry;
    QString why;
    QVERIFY2(onlyHistoryEntry(entry, why), qPrintable(why));
    QCOMPARE(historySummary(entry), summary);
    const QString firmware = QFileInfo(rig.root.path() + "/COP Firmware/cop.hex").canonicalFilePath();
    QCOMPARE(QString::fromStdString(entry.firmwarePath), firmware);
    QCOMPARE(entry.firmwareSize, QFileInfo(firmware).size());
    QCOMPARE(entry.firmwareSha256, flashmere::sha256OfFile(firmware.toStdString()));
}

namespace {
QStringList warnings;
void keepWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        warnings << message;
}
}  // namespace

void TestCanbusUpdate::unwritableHistoryLeavesTheWindowAlone()
{
    Rig rig(canbus_sim::Mode::Boot);
    QVERIFY(rig.started);
    const QByteArray image = rig.addFirmware("cop", firmwareBytes(300));
    rig.open();
    // The data folder is a file: the history's folder cannot be made.
    const QString blocked = rig.settings.path() + "/blocked";
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("XDG_DATA_HOME", blocked.toLocal8Bit());

    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepWarnings);
    rig.update();
    qInstallMessageHandler(previous);

    QCOMPARE(rig.catcher.summary(), QStringList{kSuccess});
    QCOMPARE(flashOf(rig).left(300), image);
    QVERIFY2(!warnings.filter("The update history was not written:").isEmpty(), qPrintable(warnings.join('\n')));
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
}

QTEST_MAIN(TestCanbusUpdate)
#include "tst_canbus_update.moc"
