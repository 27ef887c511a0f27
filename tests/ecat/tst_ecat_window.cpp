// The window of Flashmere(ECAT) without a network: the form, the adapter
// list built from a made-up device list (shortening, rebuild on a mouse
// press, the chosen entry kept, stored choices), an empty list, and a device
// list that fails (the process ends with status 1).
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QTextEdit>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "devicelock.h"
#include "ecatrig.h"

// Each slot sets up its own TempSettings, TempFirmwareRoot and FakeDeviceList before it builds a
// FlashmereECAT, so every window under test starts from its own settings, firmware folder and
// adapters.
class TestEcatWindow : public QObject {
    Q_OBJECT

private slots:
    void form();
    void displayText_data();
    void displayText();
    void listLinesAndEntries();
    void rebuildOnMousePressKeepsChoice();
    void storedChoicesRestored();
    void emptyListUpdatesNothing();
    void adapterUpdatedByAnotherProgram();
    void failingDeviceListEndsProcess_data();
    void failingDeviceListEndsProcess();
};

void TestEcatWindow::form()
{
    TempSettings settings;
    TempFirmwareRoot root;
    root.addFile(QStringLiteral("ECAT Firmware"), QStringLiteral("A.BIN"), "a");
    root.addFile(QStringLiteral("ECAT Firmware"), QStringLiteral("fw.rev2.bin"), "b");
    root.addFile(QStringLiteral("ECAT Firmware"), QStringLiteral("other.hex"), "c");
    root.addFile(QStringLiteral("ECAT Firmware"), QStringLiteral("README.txt"), "<b>Qm-ECAT</b> images");
    FakeDeviceList list;
    FlashmereECAT window;

    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Flashmere(ECAT)"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Korvane"));
    QCOMPARE(window.windowTitle(), QStringLiteral("FlashmereECAT"));
    QCOMPARE(window.size(), QSize(526, 309));
    QCOMPARE(window.font().family(), QStringLiteral("MS Sans Serif"));
    QVERIFY(window.font().bold());
    // The label texts are compared exactly, colons and spacing included.
    QCOMPARE(window.findChild<QLabel *>("label_location")->text(), QStringLiteral("Qm-ECAT Firmware :"));
    QCOMPARE(window.findChild<QLabel *>("label")->text(), QStringLiteral("Network Interface Card :"));
    QCOMPARE(window.findChild<QLabel *>("label_version")->text(), QStringLiteral("Software Version: 1.0.3.1"));
    QCOMPARE(window.findChild<QPushButton *>("button_update")->text(), QStringLiteral("Update"));
    QVERIFY(window.findChild<QTextEdit *>("textEdit_explain")->isReadOnly());
    // The chosen file has no description: so it says, above the README.
    QCOMPARE(window.findChild<QTextEdit *>("textEdit_explain")->toPlainText(),
             QStringLiteral("no description\n\nQm-ECAT images"));

    QStringList files;
    auto *combo = window.findChild<QComboBox *>("comboBox_firmware_file");
    for (int i = 0; i < combo->count(); ++i)
        files << combo->itemText(i);
    // The combo order is not part of the contract, so the names are sorted before being compared.
    files.sort();
    QCOMPARE(files, (QStringList{QStringLiteral("A"), QStringLiteral("fw.rev2")}));
}

// The rows show that the adapter name is cut out only when the text starts with "Network adapter
// '" and also ends with a separate "' on local host". Otherwise the description is shown
// unchanged, and the match is case-sensitive. An empty quoted name yields an empty text, and a
// missing description falls back to the device name.
void TestEcatWindow::displayText_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("hasDescription");
    QTest::addColumn<QString>("shown");
    QTest::newRow("both parts") << "Network adapter 'Intel(R) I210' on local host" << true << "Intel(R) I210";
    QTest::newRow("only the head") << "Network adapter 'Intel(R) I210'" << true << "Network adapter 'Intel(R) I210'";
    QTest::newRow("only the tail") << "Intel(R) I210' on local host" << true << "Intel(R) I210' on local host";
    // Head and tail overlap in the single quote here, so nothing is cut and the whole text stays.
    QTest::newRow("head and tail share the quote") << "Network adapter ' on local host" << true
                                                   << "Network adapter ' on local host";
    QTest::newRow("empty name inside") << "Network adapter '' on local host" << true << "";
    QTest::newRow("other case") << "network adapter 'x' on local host" << true << "network adapter 'x' on local host";
    QTest::newRow("plain description") << "Loopback device" << true << "Loopback device";
    QTest::newRow("no description: the device name") << "" << false << "eth7";
}

void TestEcatWindow::displayText()
{
    QFETCH(QString, description);
    QFETCH(bool, hasDescription);
    QFETCH(QString, shown);
    // The braces give the device name, its description and whether a description exists.
    QCOMPARE(adapters::displayText({"eth7", description.toStdString(), hasDescription}), shown);
}

// Building the window prints one numbered line per adapter to standard output, in device-list
// order. Each combo entry shows the display text and keeps the device name as item data.
void TestEcatWindow::listLinesAndEntries()
{
    TempSettings settings;
    TempFirmwareRoot root;
    FakeDeviceList list;
    list.add("eth1", "Network adapter 'Fieldbus port' on local host");
    // A null description prints "No description available" and shows the bare device name in the
    // combo.
    list.add("eth0", nullptr);
    list.add("any", "Pseudo-device that captures on all interfaces");
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    FlashmereECAT window;
    QCOMPARE(out.lines(), (QStringList{QStringLiteral("1. eth1 (Network adapter 'Fieldbus port' on local host)"),
                                       QStringLiteral("2. eth0 (No description available)"),
                                       QStringLiteral("3. any (Pseudo-device that captures on all interfaces)")}));
    // "comboBox" is the adapter list and "comboBox_firmware_file" the firmware list.
    auto *combo = window.findChild<QComboBox *>("comboBox");
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(0), QStringLiteral("Fieldbus port"));
    QCOMPARE(combo->itemData(0).toString(), QStringLiteral("eth1"));
    QCOMPARE(combo->itemText(1), QStringLiteral("eth0"));
    QCOMPARE(combo->itemData(1).toString(), QStringLiteral("eth0"));
    // With no stored choice, the first adapter is chosen.
    QCOMPARE(combo->currentIndex(), 0);
}

void TestEcatWindow::rebuildOnMousePressKeepsChoice()
{
    TempSettings settings;
    TempFirmwareRoot root;
    FakeDeviceList list;
    list.add("eth0", nullptr);
    list.add("eth1", nullptr);
    FlashmereECAT window;
    window.show();
    auto *combo = window.findChild<QComboBox *>("comboBox");
    combo->setCurrentIndex(1);
    // Each press is followed by a release, and any popup it opened is closed again before the next
    // press.
    auto press = [&] {
        QTest::mousePress(combo, Qt::LeftButton);
        QTest::mouseRelease(combo, Qt::LeftButton);
        combo->hidePopup();
    };

    // An adapter plugged in later is offered; the chosen one stays chosen.
    list.devices.insert(list.devices.begin(), {"usb0", "USB adapter", true});
    // The check below expects exactly one device-list query per mouse press.
    const int callsBefore = list.calls;
    press();
    QCOMPARE(list.calls, callsBefore + 1);
    QCOMPARE(combo->count(), 3);
    // usb0 at the front moves eth1 from index 1 to index 2. The choice is kept by device name, so
    // eth1 is still shown and still holds eth1 as data.
    QCOMPARE(combo->currentText(), QStringLiteral("eth1"));
    QCOMPARE(combo->currentData().toString(), QStringLiteral("eth1"));

    // Gone: the first entry again.
    list.devices.pop_back();
    // pop_back drops eth1, leaving usb0 and eth0. The chosen adapter is gone, so index 0 is
    // chosen.
    press();
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->currentIndex(), 0);
}

// The stored adapter is its display text ("Segment B"), not the device name. The stored firmware
// is the name without its extension. Both are looked up by exact text.
void TestEcatWindow::storedChoicesRestored()
{
    TempSettings settings;
    TempFirmwareRoot root;
    root.addFile(QStringLiteral("ECAT Firmware"), QStringLiteral("one.bin"), "1");
    root.addFile(QStringLiteral("ECAT Firmware"), QStringLiteral("two.bin"), "2");
    FakeDeviceList list;
    list.add("eth0", nullptr);
    list.add("eth1", "Network adapter 'Segment B' on local host");
    {
        // The inner scope destroys QSettings, which writes the values out before the window reads
        // them.
        QSettings store;
        store.setValue("Settings/nic", "Segment B");
        store.setValue("Settings/filename", "two");
    }
    {
        FlashmereECAT window;
        QCOMPARE(window.findChild<QComboBox *>("comboBox")->currentData().toString(), QStringLiteral("eth1"));
        QCOMPARE(window.findChild<QComboBox *>("comboBox_firmware_file")->currentText(), QStringLiteral("two"));
    }
    // Stale or differently cased texts leave the first entries chosen.
    {
        QSettings store;
        // "segment b" differs from "Segment B" only in case, and "three" names no file. Both fall
        // back to index 0.
        store.setValue("Settings/nic", "segment b");
        store.setValue("Settings/filename", "three");
    }
    FlashmereECAT window;
    QCOMPARE(window.findChild<QComboBox *>("comboBox")->currentIndex(), 0);
    QCOMPARE(window.findChild<QComboBox *>("comboBox_firmware_file")->currentIndex(), 0);
}

// Another program (the command line, another window) is updating through
// the adapter: one critical box says who, and no update starts.
void TestEcatWindow::adapterUpdatedByAnotherProgram()
{
    TempSettings settings;
    TempFirmwareRoot root;
    root.addFile(QStringLiteral("ECAT Firmware"), QStringLiteral("fw.bin"), "x");
    FakeDeviceList list;
    list.add("flashmere-none0", "made up");
    // The lock is taken in this process under the adapter's key, with "flashmere" as the holder's
    // name. The window then finds the adapter held when Update is clicked.
    flashmere::DeviceLock other;
    std::string refusal;
    QVERIFY(other.acquire(flashmere::adapterDeviceKey("flashmere-none0"), "flashmere-none0", refusal, "flashmere"));
    MessageBoxCatcher catcher;
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    FlashmereECAT window;
    window.show();
    auto *button = window.findChild<QPushButton *>("button_update");
    button->click();
    // The holder is this very process, so the expected message names the effective user and this
    // pid.
    const passwd *me = ::getpwuid(::geteuid());
    QCOMPARE(catcher.summary(), QStringList{QString("critical|Device in use|flashmere-none0 is being updated by "
                                                    "flashmere (user %1, pid %2)")
                                                .arg(QString(me ? me->pw_name : ""))
                                                .arg(::getpid())});
    // The critical box has a parent, so it belongs to the window rather than standing alone.
    QVERIFY(catcher.boxes()[0].hasParent);
    QVERIFY(button->isEnabled());
    QVERIFY(!window.findChild<QProgressDialog *>());
    // The worker never started: it would have written its first line.
    QVERIFY(!out.lines().join('\n').contains("Starting firmware update"));
}

// With no adapters, a single hint is printed. Clicking Update then shows no box, opens no progress
// dialog and writes nothing to the settings.
void TestEcatWindow::emptyListUpdatesNothing()
{
    TempSettings settings;
    TempFirmwareRoot root;
    root.addFile(QStringLiteral("ECAT Firmware"), QStringLiteral("fw.bin"), "x");
    FakeDeviceList list;
    MessageBoxCatcher catcher;
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    FlashmereECAT window;
    window.show();
    QCOMPARE(out.lines(), QStringList{QStringLiteral("No interfaces found! Make sure WinPcap is installed.")});
    auto *button = window.findChild<QPushButton *>("button_update");
    button->click();
    // The short wait lets queued events run, so a box or dialog posted after the click would show
    // up before the checks.
    QTest::qWait(50);
    QVERIFY(catcher.boxes().isEmpty());
    QVERIFY(button->isEnabled());
    QVERIFY(!window.findChild<QProgressDialog *>());
    // Not even the adapter or firmware choice is stored when there is nothing to update with.
    QVERIFY(QSettings().allKeys().isEmpty());
}

// failFromCall 1 makes the query in the constructor fail. A value of 2 lets the constructor's
// query succeed and fails the one made by the mouse press.
void TestEcatWindow::failingDeviceListEndsProcess_data()
{
    QTest::addColumn<int>("failFromCall");
    QTest::newRow("at start-up") << 1;
    QTest::newRow("at a later mouse press") << 2;
}

// The failure ends the whole process, so the scenario runs in a child copy of this test binary,
// started with the flag that main checks for.
void TestEcatWindow::failingDeviceListEndsProcess()
{
    QFETCH(int, failFromCall);
    QProcess child;
    // The program ends there without taking Qt down, by design; what the
    // libraries still hold then is no leak of ours.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Leak detection is switched off by appending to any ASAN_OPTIONS already set, so the existing
    // options are kept.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--failing-device-list"), QString::number(failFromCall)});
    // The child gets up to 30 seconds. A hang fails the test here instead of blocking the run.
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // A normal exit with code 1 is expected. A crash would give CrashExit, and reaching the
    // child's own return would give 0.
    QCOMPARE(child.exitCode(), 1);
    const QStringList errors = QString::fromUtf8(child.readAllStandardError()).split('\n');
    QVERIFY2(errors.contains(QStringLiteral("Error in pcap_findalldevs_ex: made-up failure")),
             qPrintable(errors.join('\n')));
    // At a later press the window had been built and listed the adapter.
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).contains(QStringLiteral("1. eth9")), failFromCall == 2);
}

// The child of failingDeviceListEndsProcess: a window whose device list fails
// from the given call on; a mouse press on the list asks for it again.
static int runFailingListChild(int argc, char **argv)
{
    QApplication application(argc, argv);
    TempSettings settings;
    TempFirmwareRoot root;
    FakeDeviceList list;
    list.add("eth9", nullptr);
    // argv[2] is the count passed by the parent. main has already checked that exactly three
    // arguments are present.
    list.failFromCall = std::atoi(argv[2]);
    FlashmereECAT window;
    window.show();
    // The press asks for the device list again. With failFromCall 2, this is the query that fails.
    QTest::mousePress(window.findChild<QComboBox *>("comboBox"), Qt::LeftButton);
    // Reaching this return means the failure did not end the process, and the parent's exit-code
    // check then fails.
    return 0;
}

int main(int argc, char **argv)
{
    // The child mode is checked before QTest sees the arguments, so QTest never has to parse the
    // flag.
    if (argc == 3 && !std::strcmp(argv[1], "--failing-device-list"))
        return runFailingListChild(argc, argv);
    QApplication application(argc, argv);
    TestEcatWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ecat_window.moc"
