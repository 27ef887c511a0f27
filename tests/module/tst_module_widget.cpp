// The Module tab's form, its range controls, the restored choices, the
// refusals before anything is programmed, that the connection goes away on
// every way out, and the main window that holds both tabs.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QIntValidator>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

#include "couplerfirmwarewidget.h"
#include "devicelock.h"
#include "flashmereetn.h"
#include "modulerig.h"
#include "scriptedtunnel.h"

using module_sim::ModuleKind;

namespace {

// Loopback address of this test binary, different from the module update tests' 127.0.5.2.
const char kAddress[] = "127.0.5.3";

// Looks a child up by object name and type; qFatal ends the whole run at once with the missing
// name, instead of a null pointer crashing later.
template <typename T>
T *find(QWidget *widget, const char *name)
{
    T *child = widget->findChild<T *>(QString::fromLatin1(name));
    if (!child)
        qFatal("no %s", name);
    return child;
}

// A scripted tunnel that reports its own end, and a way for a test to get
// at the one the tab made.
class TrackedTunnel : public ScriptedTunnel {
public:
    // The flag belongs to the test and must outlive the tunnel, since the destructor writes to it.
    explicit TrackedTunnel(bool *released) : released(released) {}
    // The tab's destroying its tunnel is what a test sees as the connection released.
    ~TrackedTunnel() override { *released = true; }
    // Returns reachable without any network, so a test can make the connection fail by setting it
    // to false.
    bool connect() override { return reachable; }
    bool reachable = true;

private:
    bool *released;
};

}  // namespace

// Each private slot is one Qt Test test; _data slots give rows to the test of the same name.
class TestModuleWidget : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void form();
    void rangeControls_data();
    void rangeControls();
    void uncheckingEndFollowsStart();
    void restoredChoices_data();
    void restoredChoices();
    void catalogueAndReadme();
    void connectionFailed_data();
    void connectionFailed();
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void connectionReleasedOnEveryWayOut_data();
    void connectionReleasedOnEveryWayOut();
    void couplerUpdatedByAnotherProgram();
    void mainWindow();
};

// Runs once, before the first test of the class.
void TestModuleWidget::initTestCase()
{
    setModuleTestIdentity();
}

void TestModuleWidget::form()
{
    // Settings and firmware folder are temporary, so the form is checked as on a first start.
    TempSettings settings;
    TempFirmwareRoot root;
    ModuleFirmwareWidget tab;
    QCOMPARE(tab.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(tab.size(), QSize(580, 181));
    QCOMPARE(find<QLabel>(&tab, "label")->text(), QStringLiteral("Module Firmware: "));
    QCOMPARE(find<QLabel>(&tab, "label_module_number_2")->text(), QStringLiteral("IP :"));
    QCOMPARE(find<QLabel>(&tab, "label_module_number_3")->text(), QStringLiteral("Port :"));
    QCOMPARE(find<QLabel>(&tab, "label_module_number")->text(), QStringLiteral("Module number Start :"));
    for (const char *dot : {"label_module_number_4", "label_module_number_5", "label_module_number_6"})
        QCOMPARE(find<QLabel>(&tab, dot)->text(), QStringLiteral("."));
    QCOMPARE(find<QComboBox>(&tab, "comboBox_firmware_file")->minimumWidth(), 150);
    for (const char *name : {"lineEdit_ip1", "lineEdit_ip2", "lineEdit_ip3", "lineEdit_ip4"}) {
        auto *octet = find<QLineEdit>(&tab, name);
        QCOMPARE(octet->maximumWidth(), 50);
        // Each octet only accepts 0 to 255; the port 1 to 65535.
        auto *validator = qobject_cast<const QIntValidator *>(octet->validator());
        QVERIFY(validator);
        QCOMPARE(validator->bottom(), 0);
        QCOMPARE(validator->top(), 255);
    }
    auto *port = find<QLineEdit>(&tab, "lineEdit_port");
    QCOMPARE(port->text(), QStringLiteral("502"));
    // The port is shown but disabled, so it cannot be typed.
    QVERIFY(!port->isEnabled());
    QCOMPARE(port->maximumWidth(), 70);
    auto *portValidator = qobject_cast<const QIntValidator *>(port->validator());
    QVERIFY(portValidator);
    QCOMPARE(portValidator->bottom(), 1);
    QCOMPARE(portValidator->top(), 65535);
    for (const char *name : {"spinbox_module_number_start", "spinbox_module_number_end"}) {
        auto *spin = find<QSpinBox>(&tab, name);
        QCOMPARE(spin->minimum(), 1);
        QCOMPARE(spin->maximum(), 16);
        QCOMPARE(spin->minimumWidth(), 60);
    }
    QCOMPARE(find<QCheckBox>(&tab, "checkBox_end")->text(), QStringLiteral("End:"));
    // On a first start the check box is off and the end box disabled.
    QVERIFY(!find<QCheckBox>(&tab, "checkBox_end")->isChecked());
    QVERIFY(!find<QSpinBox>(&tab, "spinbox_module_number_end")->isEnabled());
    QCOMPARE(find<QPushButton>(&tab, "button_update")->text(), QStringLiteral("Update"));
    QCOMPARE(find<QPushButton>(&tab, "button_update")->minimumWidth(), 100);
    QVERIFY(find<QTextEdit>(&tab, "textEdit_explain")->isReadOnly());
    // Defaults of a first start.
    QCOMPARE(find<QLineEdit>(&tab, "lineEdit_ip1")->text() + "." + find<QLineEdit>(&tab, "lineEdit_ip4")->text(),
             QStringLiteral("192.212"));
    for (const char *layout : {"verticalLayout", "horizontalLayout", "horizontalLayout_2", "horizontalLayout_3",
                               "horizontalLayout_4"})
        QVERIFY2(tab.findChild<QLayout *>(QString::fromLatin1(layout)), layout);
}

// Each row sets the check box, start and end, then changes one box by setValue or by typing
// finished with Enter or focus out, and gives the values both boxes must end at.
void TestModuleWidget::rangeControls_data()
{
    QTest::addColumn<bool>("endChecked");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("change");  // "start" or "end"
    QTest::addColumn<int>("value");
    // "set", or typed into the box and finished with "Enter" or "focus out"
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("expectedStart");
    QTest::addColumn<int>("expectedEnd");

    // Without the check box the end follows the start both ways; with it, a start past the end
    // moves the end up, and an end below the start moves the start down.
    QTest::newRow("one module: end follows start up") << false << 3 << 3 << "start" << 9 << "set" << 9 << 9;
    QTest::newRow("one module: end follows start down") << false << 9 << 9 << "start" << 2 << "set" << 2 << 2;
    QTest::newRow("range: start past end moves end") << true << 3 << 5 << "start" << 7 << "set" << 7 << 7;
    QTest::newRow("range: start inside keeps end") << true << 3 << 5 << "start" << 4 << "set" << 4 << 5;
    QTest::newRow("range: end below start moves start") << true << 3 << 5 << "end" << 2 << "set" << 2 << 2;
    QTest::newRow("range: end above keeps start") << true << 3 << 5 << "end" << 12 << "set" << 3 << 12;
    QTest::newRow("range: end equal to start") << true << 3 << 5 << "end" << 3 << "set" << 3 << 3;
    // Typed as a user types: "12" passes through 1, which is below the
    // start; only the finished number may count.
    QTest::newRow("typed: end 12, Enter") << true << 5 << 5 << "end" << 12 << "Enter" << 5 << 12;
    QTest::newRow("typed: end 12, focus out") << true << 5 << 5 << "end" << 12 << "focus out" << 5 << 12;
    // Typing "16" into an end of 10 passes through 1, below the start 9; the start must stay 9.
    QTest::newRow("typed: end 16 of 9 to 10") << true << 9 << 10 << "end" << 16 << "Enter" << 9 << 16;
    QTest::newRow("typed: end below start moves start") << true << 5 << 5 << "end" << 2 << "Enter" << 2 << 2;
    QTest::newRow("typed: start past end moves end") << true << 5 << 5 << "start" << 12 << "Enter" << 12 << 12;
}

void TestModuleWidget::rangeControls()
{
    QFETCH(bool, endChecked);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, change);
    QFETCH(int, value);
    QFETCH(QString, how);
    QFETCH(int, expectedStart);
    QFETCH(int, expectedEnd);

    TempSettings settings;
    TempFirmwareRoot root;
    ModuleFirmwareWidget tab;
    auto *startBox = find<QSpinBox>(&tab, "spinbox_module_number_start");
    auto *endBox = find<QSpinBox>(&tab, "spinbox_module_number_end");
    find<QCheckBox>(&tab, "checkBox_end")->setChecked(endChecked);
    startBox->setValue(start);
    endBox->setValue(end);
    QCOMPARE(startBox->value(), start);
    QCOMPARE(endBox->value(), end);

    // setValue changes the box directly; the other branch types as a user would.
    QSpinBox *changed = change == "start" ? startBox : endBox;
    if (how == "set") {
        changed->setValue(value);
    } else {
        // The window is shown and made active so focus changes and key events reach the spin box.
        tab.show();
        QApplication::setActiveWindow(&tab);
        QVERIFY(QTest::qWaitForWindowActive(&tab));
        changed->setFocus();
        // Selecting all makes the typed digits replace the old value rather than add to it.
        changed->selectAll();
        auto *edit = changed->findChild<QLineEdit *>();
        QVERIFY(edit);
        QTest::keyClicks(edit, QString::number(value));
        // Enter is sent to the spin box; focus out is made by moving focus to the Update button.
        if (how == "Enter")
            QTest::keyClick(changed, Qt::Key_Return);
        else
            find<QPushButton>(&tab, "button_update")->setFocus();
    }
    QCOMPARE(startBox->value(), expectedStart);
    QCOMPARE(endBox->value(), expectedEnd);
    // The end box is enabled only when the check box is on.
    QCOMPARE(endBox->isEnabled(), endChecked);
}

void TestModuleWidget::uncheckingEndFollowsStart()
{
    TempSettings settings;
    TempFirmwareRoot root;
    ModuleFirmwareWidget tab;
    auto *check = find<QCheckBox>(&tab, "checkBox_end");
    auto *endBox = find<QSpinBox>(&tab, "spinbox_module_number_end");
    check->setChecked(true);
    QVERIFY(endBox->isEnabled());
    find<QSpinBox>(&tab, "spinbox_module_number_start")->setValue(4);
    endBox->setValue(9);
    check->setChecked(false);
    // Unchecking puts the end back to the start, 9 becoming 4, and disables the end box.
    QCOMPARE(endBox->value(), 4);
    QVERIFY(!endBox->isEnabled());
}

// Each row stores text values under Module/Settings/ before the tab is built, and gives what the
// tab must show.
void TestModuleWidget::restoredChoices_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("endChecked");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("firmware");

    QTest::newRow("nothing stored") << QVariantMap() << 1 << 1 << false << "192.168.0.212" << "a";
    QTest::newRow("range")
        << QVariantMap{{"module_number_start", "3"}, {"module_number_end", "7"}, {"end_enable", "true"},
                       {"ip", "10.1.2.3"}, {"filename", "b"}, {"port", "1234"}}
        << 3 << 7 << true << "10.1.2.3" << "b";
    // 0 lies below the spin box minimum of 1 and gives 1.
    QTest::newRow("start 0 gives 1") << QVariantMap{{"module_number_start", "0"}} << 1 << 1 << false
                                     << "192.168.0.212" << "a";
    // 20 lies above the maximum of 16 and the end falls back to the start, 3.
    QTest::newRow("end 20 gives the start")
        << QVariantMap{{"module_number_start", "3"}, {"module_number_end", "20"}, {"end_enable", "true"}} << 3 << 3
        << true << "192.168.0.212" << "a";
    QTest::newRow("end below start gives the start")
        << QVariantMap{{"module_number_start", "5"}, {"module_number_end", "4"}, {"end_enable", "true"}} << 5 << 5
        << true << "192.168.0.212" << "a";
    // The stored end 9 is dropped when the check box is stored off.
    QTest::newRow("end without the check box follows the start")
        << QVariantMap{{"module_number_start", "5"}, {"module_number_end", "9"}, {"end_enable", "false"}} << 5 << 5
        << false << "192.168.0.212" << "a";
    QTest::newRow("not numbers") << QVariantMap{{"module_number_start", "x"}, {"module_number_end", "y"}} << 1 << 1
                                 << false << "192.168.0.212" << "a";
    // Only the leading address is kept; the letters after it are dropped.
    QTest::newRow("address with letters after it") << QVariantMap{{"ip", "10.0.0.7abc"}} << 1 << 1 << false
                                                   << "10.0.0.7" << "a";
    // A stored file that is not in the folder gives the first file, "a".
    QTest::newRow("stored file gone") << QVariantMap{{"filename", "c"}} << 1 << 1 << false << "192.168.0.212"
                                      << "a";
}

void TestModuleWidget::restoredChoices()
{
    QFETCH(QVariantMap, stored);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(bool, endChecked);
    QFETCH(QString, ip);
    QFETCH(QString, firmware);

    TempSettings settings;
    TempFirmwareRoot root;
    root.addFile("Module Firmware", "a.hex", makeHexText(QByteArray(40, 'a')));
    root.addFile("Module Firmware", "b.hex", makeHexText(QByteArray(40, 'b')));
    {
        // The QSettings object is destroyed at the end of the block, writing the values out before
        // the tab reads them.
        QSettings store;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            store.setValue("Module/Settings/" + it.key(), it.value());
    }
    ModuleFirmwareWidget tab;
    QCOMPARE(find<QSpinBox>(&tab, "spinbox_module_number_start")->value(), start);
    QCOMPARE(find<QSpinBox>(&tab, "spinbox_module_number_end")->value(), end);
    QCOMPARE(find<QCheckBox>(&tab, "checkBox_end")->isChecked(), endChecked);
    QCOMPARE(find<QSpinBox>(&tab, "spinbox_module_number_end")->isEnabled(), endChecked);
    const QString shown = QStringList{find<QLineEdit>(&tab, "lineEdit_ip1")->text(),
                                      find<QLineEdit>(&tab, "lineEdit_ip2")->text(),
                                      find<QLineEdit>(&tab, "lineEdit_ip3")->text(),
                                      find<QLineEdit>(&tab, "lineEdit_ip4")->text()}
                              .join('.');
    QCOMPARE(shown, ip);
    QCOMPARE(find<QComboBox>(&tab, "comboBox_firmware_file")->currentText(), firmware);
    // A stored port, as in the "range" row, is not shown; the field stays 502.
    QCOMPARE(find<QLineEdit>(&tab, "lineEdit_port")->text(), QStringLiteral("502"));
}

void TestModuleWidget::catalogueAndReadme()
{
    TempSettings settings;
    TempFirmwareRoot root;
    // Only the .HEX file is listed, with its upper-case extension; the two .txt files are not.
    root.addFile("Module Firmware", "Qm-DX16-6_v1.HEX", makeHexText(QByteArray(40, 'a')));
    root.addFile("Module Firmware", "notes.txt", "x");
    root.addFile("Module Firmware", "README.txt", "<b>Module</b> notes");
    ModuleFirmwareWidget tab;
    auto *files = find<QComboBox>(&tab, "comboBox_firmware_file");
    QCOMPARE(files->count(), 1);
    // The entry shows the name without extension and holds the full path as its data.
    QCOMPARE(files->itemText(0), QStringLiteral("Qm-DX16-6_v1"));
    QCOMPARE(files->itemData(0).toString(), root.path() + "/Module Firmware/Qm-DX16-6_v1.HEX");
    // The chosen file has no description: so it says, above the README.
    QCOMPARE(find<QTextEdit>(&tab, "textEdit_explain")->toPlainText(), QStringLiteral("no description\n\nModule notes"));
}

void TestModuleWidget::connectionFailed_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("nobody listening") << kAddress;
    // An address with an empty octet fails like an address where nobody listens.
    QTest::newRow("empty octet") << "127.0..3";
}

void TestModuleWidget::connectionFailed()
{
    QFETCH(QString, address);
    ModuleRig rig(kAddress);
    rig.addFirmware(modulePattern(500));
    rig.makeWidget();
    setAddressFields(rig.widget.get(), address);
    QElapsedTimer timer;
    timer.start();
    rig.pressUpdate();
    // The failure must be reported within two seconds.
    QVERIFY(timer.elapsed() < 2000);
    QCOMPARE(rig.boxes(), QStringList{"critical|Connection failed|Please check field of IP and port is correct"});
    // Nothing is stored and no progress dialog was ever made.
    QVERIFY(!QSettings().contains("Module/Settings/ip"));
    QVERIFY(!rig.widget->progressDialog());
}

void TestModuleWidget::refusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("box");
    QTest::newRow("no data records") << "x.hex" << QByteArray(":00000001FF\n")
                                     << "critical|Load hex file error|The hex file holds no firmware data.";
    QTest::newRow("bad checksum") << "x.hex" << QByteArray(":0100000001FF\n")
                                  << "critical|Load hex file error|unexpected format or checksum error";
    QTest::newRow("no firmware file") << "" << QByteArray() << "critical|Flashmere(ETN)|Please choose hex file";
    QTest::newRow("file gone after the start") << "gone.hex" << makeHexText(QByteArray(40, 'a'))
                                               << "critical|Load hex file error|File does not exist.";
    // 1048577 bytes is one more than 1048576, the size the box names as the limit.
    QTest::newRow("one byte more than 1 MiB") << "big.hex" << makeHexText(QByteArray(1048577, 'a'))
                                              << "critical|Load hex file error|Data size in hex file is bigger than "
                                                 "1048576";
}

void TestModuleWidget::refusedBeforeAnythingIsSent()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, box);

    TempSettings settings;
    TempFirmwareRoot root;
    if (!file.isEmpty())
        root.addFile("Module Firmware", file, content);
    // The marker file is present in every row, as in bypassFileSkipsModelCheck, so the model check
    // is skipped and the box comes from the handling of the file.
    root.addFile("Module Firmware", "korvane_debug_version.txt", "");
    ModuleFirmwareWidget tab;
    // The file is removed after the tab was built, so it is still listed when Update is pressed.
    if (file == "gone.hex")
        QVERIFY(QFile::remove(root.path() + "/Module Firmware/gone.hex"));
    bool released = false;
    bool made = false;
    QStringList log;
    // The factory ignores address and port; module 1 answers with default settings, and onEntry
    // records every line the tab sends.
    tab.setTunnelFactory([&](const std::string &, int) {
        auto tunnel = std::make_unique<TrackedTunnel>(&released);
        tunnel->modules[1] = ScriptedTunnel::Module();
        tunnel->onEntry = [&log](const QString &entry) { log << entry; };
        made = true;
        return tunnel;
    });
    MessageBoxCatcher catcher;
    QTest::mouseClick(find<QPushButton>(&tab, "button_update"), Qt::LeftButton);
    QCOMPARE(catcher.summary(), QStringList{box});
    // The tunnel was made, yet no line reached it before the refusal, and it was destroyed.
    QVERIFY(made);
    QVERIFY(log.isEmpty());
    QVERIFY(released);
    // No progress dialog was made for a run refused this early.
    QVERIFY(!tab.progressDialog());
    // Nothing reached a module: no update to keep in the history.
    QCOMPARE(historyLineCount(), 0);
}

// Each way is one path out of a run; every one must end with the tunnel destroyed and the button
// enabled.
void TestModuleWidget::connectionReleasedOnEveryWayOut_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("box");
    QTest::newRow("updated") << "updated"
                             << "information|Flashmere(ETN)|Burning firmware successful. Firmware of module 1 has been "
                                "updated.";
    QTest::newRow("another model") << "model"
                                   << "critical|Firmware matching error|Firmware does not match with the module 1";
    QTest::newRow("not synchronised") << "sync"
                                      << "critical|Flashmere(ETN)|Connection failed. Synchronizing baudrate of module "
                                         "failed.";
    QTest::newRow("comparison") << "compare"
                                << "critical|Flashmere(ETN)|Burning Firmware to module 1 Failed. Comparison is NOT "
                                   "equal. Content is different between local file and flash.";
    QTest::newRow("Abort") << "abort" << "information|Flashmere(ETN)|User cancel the operation.";
    QTest::newRow("run started on its own") << "direct"
                                            << "information|Flashmere(ETN)|Burning firmware successful. Firmware of "
                                               "module 1 has been updated.";
}

void TestModuleWidget::connectionReleasedOnEveryWayOut()
{
    QFETCH(QString, way);
    QFETCH(QString, box);

    TempSettings settings;
    TempFirmwareRoot root;
    root.addFile("Module Firmware", "Qm-AN4T-01_x.hex", makeHexText(modulePattern(600)));
    ModuleFirmwareWidget tab;
    bool released = false;
    ModuleFirmwareWidget *tabPointer = &tab;
    tab.setTunnelFactory([&](const std::string &, int) {
        auto tunnel = std::make_unique<TrackedTunnel>(&released);
        ScriptedTunnel::Module module;
        // Code 849 makes the model check refuse, 0 probes never synchronise, and readReply drops
        // the last byte of every read reply so the comparison fails.
        if (way == "model")
            module.modelCode = 849;
        if (way == "sync")
            module.syncAfterProbes = 0;
        if (way == "compare")
            module.readReply = [](int, const QByteArray &reply) { return reply.left(reply.size() - 1); };
        tunnel->modules[1] = module;
        // The tunnel is driven from the run's own thread: the dialog is
        // pressed on the window's thread, before the run goes on.
        if (way == "abort")
            tunnel->onEntry = [tabPointer](const QString &entry) {
                if (entry == "R 0 192")
                    QMetaObject::invokeMethod(
                        tabPointer, [tabPointer] { tabPointer->progressDialog()->cancel(); },
                        Qt::BlockingQueuedConnection);
            };
        return tunnel;
    });
    MessageBoxCatcher catcher;
    // burnModules is called directly, without the button.
    if (way == "direct")
        tab.burnModules();
    else
        QTest::mouseClick(find<QPushButton>(&tab, "button_update"), Qt::LeftButton);
    QCOMPARE(catcher.summary(), QStringList{box});
    QVERIFY(released);
    QVERIFY(find<QPushButton>(&tab, "button_update")->isEnabled());
    // The dialog may never have been made, as when the model check refuses, so it is only checked
    // when present.
    if (tab.progressDialog())
        QVERIFY(!tab.progressDialog()->isVisible());
}

// Another program (the command line, another window) is updating the
// coupler the modules sit behind: one critical box says who, and no
// connection is made until that program is done.
void TestModuleWidget::couplerUpdatedByAnotherProgram()
{
    TempSettings settings;
    TempFirmwareRoot root;
    root.addFile("Module Firmware", "Qm-AN4T-01_t-1.0.hex", makeHexText(firmwareBytes(600, 4)));
    ModuleFirmwareWidget tab;
    // The fields are set one by one from kAddress, so the lock key below names the same coupler.
    const QStringList octets = QString(kAddress).split('.');
    const char *fields[] = {"lineEdit_ip1", "lineEdit_ip2", "lineEdit_ip3", "lineEdit_ip4"};
    for (int i = 0; i < 4; ++i)
        find<QLineEdit>(&tab, fields[i])->setText(octets[i]);
    bool made = false;
    bool released = false;
    tab.setTunnelFactory([&](const std::string &, int) {
        made = true;
        auto tunnel = std::make_unique<TrackedTunnel>(&released);
        // Should the tunnel be made, its connection fails at once without a network.
        tunnel->reachable = false;
        return tunnel;
    });
    // The lock is taken in this process, so the box must name this process's user and pid.
    flashmere::DeviceLock other;
    std::string refusal;
    QVERIFY(other.acquire(flashmere::couplerDeviceKey(kAddress), kAddress, refusal, "flashmere"));
    {
        MessageBoxCatcher catcher;
        QTest::mouseClick(find<QPushButton>(&tab, "button_update"), Qt::LeftButton);
        // getpwuid can return null; the expected name is then empty.
        const passwd *me = ::getpwuid(::geteuid());
        QCOMPARE(catcher.summary(), QStringList{QString("critical|Device in use|%1 is being updated by flashmere "
                                                        "(user %2, pid %3)")
                                                    .arg(kAddress, QString(me ? me->pw_name : ""))
                                                    .arg(::getpid())});
        QVERIFY(catcher.boxes()[0].hasParent);
    }
    // The factory was not called while the lock was held, and no history line was written.
    QVERIFY(!made);
    QCOMPARE(historyLineCount(), 0);

    other.release();
    // A catcher is in place for the box of the second press, which fails to connect since the
    // tunnel is unreachable.
    MessageBoxCatcher catcher;
    QTest::mouseClick(find<QPushButton>(&tab, "button_update"), Qt::LeftButton);
    // After the release the second press gets as far as making the tunnel.
    QVERIFY(made);
}

void TestModuleWidget::mainWindow()
{
    ModuleRig rig(kAddress);
    const QByteArray data = modulePattern(1200);
    rig.addFirmware(data);
    FlashmereETN window;
    QCOMPARE(window.objectName(), QStringLiteral("FlashmereETN"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Flashmere(ETN)"));
    QCOMPARE(window.size(), QSize(695, 257));
    QCOMPARE(window.font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(window.font().pointSize(), 12);
    QCOMPARE(window.font().weight(), 75);
    auto *tabs = find<QTabWidget>(&window, "tabWidget");
    // Two tabs, Coupler first and current; each form sits inside its tab page.
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Coupler"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Module"));
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->widget(0)->objectName(), QStringLiteral("tab"));
    QCOMPARE(tabs->widget(1)->objectName(), QStringLiteral("tab_2"));
    auto *coupler = find<CouplerFirmwareWidget>(&window, "widget");
    auto *module = find<ModuleFirmwareWidget>(&window, "widget_2");
    QCOMPARE(coupler->parentWidget(), tabs->widget(0));
    QCOMPARE(module->parentWidget(), tabs->widget(1));
    auto *label = find<QLabel>(&window, "label");
    QCOMPARE(label->text(), QStringLiteral("Software Version: 1.1"));
    // The version label is the second item of its layout and aligned right.
    QVERIFY(label->parentWidget()->layout()->itemAt(1)->alignment() & Qt::AlignRight);
    QCOMPARE(find<QMenuBar>(&window, "menubar")->actions().size(), 0);
    QVERIFY(window.findChild<QStatusBar *>("statusbar"));

    // The Module tab of the window updates a module.
    window.show();
    tabs->setCurrentIndex(1);
    // The simulator is started after the window is shown, and the window's own Module tab is given
    // the rig's address.
    QVERIFY(rig.startSimulator({moduleOf(ModuleKind::Sectors16)}));
    setAddressFields(module, rig.address);
    QTest::mouseClick(find<QPushButton>(module, "button_update"), Qt::LeftButton);
    QCOMPARE(rig.boxes(), QStringList{"information|Flashmere(ETN)|Burning firmware successful. Firmware of module 1 "
                                      "has been updated."});
    QCOMPARE(rig.flash(1, data.size()), expectedModuleImage(data));
    // The Coupler tab is there with its own form.
    QCOMPARE(find<QLineEdit>(coupler, "lineEdit_port")->text(), QStringLiteral("23456"));
}

// QTEST_MAIN supplies main() and runs every slot; the .moc include is needed because the Q_OBJECT
// class is declared in this file.
QTEST_MAIN(TestModuleWidget)
#include "tst_module_widget.moc"
