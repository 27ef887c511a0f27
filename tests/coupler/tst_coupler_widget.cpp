// The Coupler tab without a completed exchange: its form, the port field's
// unlock, the catalogue and stored choices, every check that ends a press of
// "Update" before the coupler is contacted, and the main window around it.
#include <QIntValidator>
#include <QLayout>
#include <QMenuBar>
#include <QStatusBar>
#include <QLabel>
#include <QSettings>
#include <QTabWidget>
#include <QTextEdit>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "couplerrig.h"
#include "devicelock.h"
#include "flashmereetn.h"

namespace {
const char kAddress[] = "127.0.0.2";

// Formats an edit's integer validator bounds as "bottom..top" so that one comparison checks both
// ends. It gives "none" when there is no validator or when it is not a QIntValidator, because
// qobject_cast then yields null, so the compare fails instead of crashing.
QString validatorRange(QLineEdit *edit)
{
    auto *validator = qobject_cast<const QIntValidator *>(edit->validator());
    return validator ? QString("%1..%2").arg(validator->bottom()).arg(validator->top()) : QString("none");
}
}  // namespace

// Qt Test runs the private slots in declaration order, with initTestCase before the rest; each
// slot ending in _data feeds rows to the slot of the same name.
class TestCouplerWidget : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void form();
    void portFieldUnlocksAtTheSixthRelease();
    void catalogueAndReadme();
    void restoresStoredChoices_data();
    void restoresStoredChoices();
    void pressEndsBeforeContact_data();
    void pressEndsBeforeContact();
    void portInUse();
    void couplerUpdatedByAnotherProgram();
    void mainWindow();
};

void TestCouplerWidget::initTestCase()
{
    // These two names pick the default store behind every argument-less QSettings below; the
    // application name is also the title expected on the "Please choose hex file" box and on the
    // main window.
    QCoreApplication::setOrganizationName("Korvane");
    QCoreApplication::setApplicationName("Flashmere(ETN)");
}

void TestCouplerWidget::form()
{
    TempSettings settings;
    TempFirmwareRoot root;
    std::unique_ptr<CouplerFirmwareWidget> widget(new CouplerFirmwareWidget);
    QCOMPARE(widget->windowTitle(), QString("Form"));
    QCOMPARE(widget->size(), QSize(580, 176));

    // The found label is dereferenced at once, so a renamed label crashes the test rather than
    // failing one compare.
    auto text = [&](const char *name) { return widget->findChild<QLabel *>(name)->text(); };
    QCOMPARE(text("label"), QString("Coupler Firmware: "));
    QCOMPARE(text("label_module_number_2"), QString("IP :"));
    QCOMPARE(text("label_module_number_3"), QString("Listen Port :"));
    // The three dot labels sit between the four octet fields.
    for (const char *dot : {"label_module_number_4", "label_module_number_5", "label_module_number_6"})
        QCOMPARE(text(dot), QString("."));

    auto *update = widget->findChild<QPushButton *>("button_update");
    QCOMPARE(update->text(), QString("Update"));
    QCOMPARE(update->minimumWidth(), 100);
    QCOMPARE(widget->findChild<QComboBox *>("comboBox_firmware_file")->minimumWidth(), 150);
    QVERIFY(widget->findChild<QTextEdit *>("textEdit_explain")->isReadOnly());
    for (const char *layout : {"verticalLayout", "horizontalLayout_2", "horizontalLayout_3", "horizontalLayout_4"})
        QVERIFY2(widget->findChild<QLayout *>(layout), layout);

    auto edit = [&](const char *name) { return widget->findChild<QLineEdit *>(name); };
    for (const char *octet : {"lineEdit_ip1", "lineEdit_ip2", "lineEdit_ip3", "lineEdit_ip4"}) {
        QCOMPARE(validatorRange(edit(octet)), QString("0..255"));
        QCOMPARE(edit(octet)->maximumWidth(), 50);
    }
    // Only the first octet's size policy is checked; all four share the 50-pixel cap above.
    QCOMPARE(edit("lineEdit_ip1")->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(validatorRange(edit("lineEdit_port")), QString("1..65535"));
    QCOMPARE(edit("lineEdit_port")->maximumWidth(), 70);
    QCOMPARE(edit("lineEdit_port")->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

    // Defaults when nothing is stored.
    QCOMPARE(edit("lineEdit_ip1")->text() + "." + edit("lineEdit_ip2")->text() + "." + edit("lineEdit_ip3")->text()
                 + "." + edit("lineEdit_ip4")->text(),
             QString("192.168.0.212"));
    QCOMPARE(edit("lineEdit_port")->text(), QString("23456"));
    // The port field starts disabled; the next test shows how it opens.
    QVERIFY(!edit("lineEdit_port")->isEnabled());
}

void TestCouplerWidget::portFieldUnlocksAtTheSixthRelease()
{
    TempSettings settings;
    TempFirmwareRoot root;
    std::unique_ptr<CouplerFirmwareWidget> widget(new CouplerFirmwareWidget);
    widget->show();
    QLineEdit *port = widget->findChild<QLineEdit *>("lineEdit_port");
    // Each mouseClick is a press plus a release, so after this loop five releases have been
    // counted and the field is still locked.
    for (int release = 1; release <= 5; ++release) {
        QTest::mouseClick(port, Qt::LeftButton);
        QVERIFY2(!port->isEnabled(), qPrintable(QString::number(release)));
    }
    // Presses alone count for nothing.
    QTest::mousePress(port, Qt::LeftButton);
    QVERIFY(!port->isEnabled());
    // This release, with no new press before it, is the sixth release, and it alone enables the
    // field.
    QTest::mouseRelease(port, Qt::LeftButton);
    QVERIFY(port->isEnabled());

    // The count is kept for the whole process: a new tab's field is locked
    // when built and opens at its first release.
    std::unique_ptr<CouplerFirmwareWidget> second(new CouplerFirmwareWidget);
    second->show();
    QLineEdit *secondPort = second->findChild<QLineEdit *>("lineEdit_port");
    QVERIFY(!secondPort->isEnabled());
    // Six releases were counted on the first widget, so this single click is the seventh in the
    // process and opens the second field at once.
    QTest::mouseClick(secondPort, Qt::LeftButton);
    QVERIFY(secondPort->isEnabled());
}

void TestCouplerWidget::catalogueAndReadme()
{
    TempSettings settings;
    TempFirmwareRoot root;
    // addFile returns the stored path, which is later expected as the item data behind "A".
    const QString upper = root.addFile("Coupler Firmware", "A.HEX", makeHexText("x"));
    root.addFile("Coupler Firmware", "b.rev2.hex", makeHexText("y"));
    // Only files ending in .hex, in either case, from the "Coupler Firmware" folder are listed;
    // the .txt files and the hex in "Module Firmware" never appear.
    root.addFile("Coupler Firmware", "notes.txt", "not firmware");
    root.addFile("Coupler Firmware", "README.txt", "<b>Read me</b>");
    root.addFile("Module Firmware", "module.hex", makeHexText("z"));
    std::unique_ptr<CouplerFirmwareWidget> widget(new CouplerFirmwareWidget);

    QComboBox *files = widget->findChild<QComboBox *>("comboBox_firmware_file");
    QStringList names;
    for (int i = 0; i < files->count(); ++i)
        names << files->itemText(i);
    // The names are sorted because the combo follows directory order, which is not fixed.
    names.sort();
    // Only the final suffix is dropped: "b.rev2.hex" is shown as "b.rev2".
    QCOMPARE(names, QStringList({"A", "b.rev2"}));
    QCOMPARE(files->itemData(files->findText("A")).toString(), upper);
    QTextEdit *explain = widget->findChild<QTextEdit *>("textEdit_explain");
    // The chosen file has no description: so it says, above the README.
    QCOMPARE(explain->toPlainText(), QString("no description\n\nRead me"));
    // The README is read as rich text: its <b> tags vanish from the plain text, and Qt's HTML
    // export writes the bold as font-weight:600.
    QVERIFY(explain->toHtml().contains("font-weight:600"));
}

void TestCouplerWidget::restoresStoredChoices_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("expectedIp");
    QTest::addColumn<QString>("expectedPort");
    QTest::addColumn<QString>("expectedFile");
    // The rows give the stored ip, port and file name, then what the form should show.
    QTest::newRow("all stored") << "10.1.2.3" << "4000" << "second" << "10.1.2.3" << "4000" << "second";
    QTest::newRow("letters after the quad, unknown file") << "10.1.2.3abc" << "x" << "gone" << "10.1.2.3" << "0"
                                                          << "";
    QTest::newRow("no quad, file case differs") << "10.1.2" << "65535" << "SECOND" << "192.168.0.212" << "65535"
                                                << "";
}

void TestCouplerWidget::restoresStoredChoices()
{
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QString, filename);
    TempSettings settings;
    TempFirmwareRoot root;
    root.addFile("Coupler Firmware", "first.hex", makeHexText("1"));
    root.addFile("Coupler Firmware", "second.hex", makeHexText("2"));
    {
        QSettings store;
        store.setValue("Coupler/Settings/ip", ip);
        store.setValue("Coupler/Settings/port", port);
        store.setValue("Coupler/Settings/filename", filename);
    }
    std::unique_ptr<CouplerFirmwareWidget> widget(new CouplerFirmwareWidget);
    QComboBox *files = widget->findChild<QComboBox *>("comboBox_firmware_file");
    auto text = [&](const char *name) { return widget->findChild<QLineEdit *>(name)->text(); };
    // QTEST compares the joined octets with the current row's expectedIp column.
    QTEST(text("lineEdit_ip1") + "." + text("lineEdit_ip2") + "." + text("lineEdit_ip3") + "." + text("lineEdit_ip4"),
          "expectedIp");
    QTEST(text("lineEdit_port"), "expectedPort");
    // Without a match the catalogue's first entry (directory order) stays.
    QFETCH(QString, expectedFile);
    // An empty expected name means "whatever item 0 is", since directory order decides it.
    QCOMPARE(files->currentText(), expectedFile.isEmpty() ? files->itemText(0) : expectedFile);
}

void TestCouplerWidget::pressEndsBeforeContact_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QByteArray>("hexText");  // empty: no firmware file at all
    // box holds the expected "icon|title|text" summary of the single message box.
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("hasParent");
    QTest::addColumn<bool>("saved");

    const QByteArray good = makeHexText(patternData(64));
    // Port 10275 is refused before anything is bound, so nothing is saved; the other rows keep the
    // default port, which binds, and so they save the choices even though the firmware then fails.
    QTest::newRow("boot port as listen port") << "10275" << good
                                              << "critical|Change listen port|Port 10275 is using for UDP broadcast"
                                              << true << false;
    QTest::newRow("no firmware files") << "" << QByteArray()
                                       << "critical|Flashmere(ETN)|Please choose hex file" << true << true;
    // An Intel HEX end-of-file record alone: well formed, but with no data bytes.
    QTest::newRow("image without data") << "" << QByteArray(":00000001FF\r\n")
                                        << "critical|Load hex file error|The hex file holds no firmware data." << true
                                        << true;
    QTest::newRow("bad record checksum") << "" << QByteArray(":0100000000FE\r\n")
                                         << "critical|Load hex file error|unexpected format or checksum error" << true
                                         << true;
}

void TestCouplerWidget::pressEndsBeforeContact()
{
    QFETCH(QString, port);
    QFETCH(QByteArray, hexText);
    QFETCH(QString, box);
    QFETCH(bool, hasParent);
    QFETCH(bool, saved);

    // A coupler listens, so a query sent by mistake would be seen.
    CouplerRig rig(kAddress);
    if (!hexText.isEmpty())
        rig.root.addFile("Coupler Firmware", "fw.hex", hexText);
    rig.makeWidget();
    // An empty port column keeps the default listen port.
    if (!port.isEmpty())
        rig.child<QLineEdit>("lineEdit_port")->setText(port);
    rig.startCoupler(false);

    MessageBoxCatcher catcher;
    QElapsedTimer elapsed;
    elapsed.start();
    rig.pressUpdate();

    QCOMPARE(catcher.summary(), QStringList{box});
    QCOMPARE(catcher.boxes()[0].hasParent, hasParent);
    // Finishing within a second shows that the press returned without waiting for any reply.
    QVERIFY2(elapsed.elapsed() < 1000, "no wait for a coupler");
    // Waiting 300 ms for one request that never arrives shows that no packet reached the coupler.
    QVERIFY(!rig.coupler->waitForRequests(1, 300));
    // After each refusal the button is enabled again, so the user can retry.
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    // An update that never reached the coupler is no update in the history.
    QCOMPARE(historyLineCount(), 0);
    // The choices are stored once the listen port is bound, whatever follows.
    QSettings settings;
    QCOMPARE(settings.contains("Coupler/Settings/ip"), saved);
    if (saved) {
        // The saved values are the rig's address and the listen port actually in use.
        QCOMPARE(settings.value("Coupler/Settings/ip").toString(), rig.address);
        QCOMPARE(settings.value("Coupler/Settings/port").toString(), QString::number(rig.listenPort()));
    }
}

void TestCouplerWidget::portInUse()
{
    // A plain socket holding the port exclusively.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A zeroed address means any interface and port 0, so the kernel picks a free port;
    // getsockname reads it back in network order, and ntohs turns it into a host number.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    QCOMPARE(::bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&any), &length);
    const quint16 taken = ntohs(any.sin_port);

    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(64));
    rig.makeWidget();
    rig.child<QLineEdit>("lineEdit_port")->setText(QString::number(taken));
    rig.startCoupler(false);
    MessageBoxCatcher catcher;
    rig.pressUpdate();
    ::close(holder);

    QCOMPARE(catcher.summary(),
             QStringList{QString("critical|Port binding failed|Port %1 is probably occupied is using for UDP broadcast")
                             .arg(taken)});
    // Unlike the other refusals, this box has no parent.
    QVERIFY(!catcher.boxes()[0].hasParent);
    QVERIFY(!rig.coupler->waitForRequests(1, 300));
    // The bind failed, so nothing is saved; this matches the rule that choices are stored only
    // after binding.
    QVERIFY(!QSettings().contains("Coupler/Settings/ip"));
}

// Another program (the command line, another window) is updating the
// coupler or its modules: one critical box says who, the coupler hears
// nothing; once that program is done, the update goes through.
void TestCouplerWidget::couplerUpdatedByAnotherProgram()
{
    CouplerRig rig(kAddress);
    const QByteArray data = patternData(300);
    rig.addFirmware(data);
    rig.makeWidget();
    rig.startCoupler(true);
    // The lock is taken inside this process, so the refusal text names this process's own user and
    // pid.
    flashmere::DeviceLock other;
    std::string refusal;
    QVERIFY(other.acquire(flashmere::couplerDeviceKey(rig.address.toStdString()), rig.address.toStdString(), refusal,
                          "flashmere"));
    {
        MessageBoxCatcher catcher;
        rig.pressUpdate();
        // getpwuid can return null; an empty user name is then expected.
        const passwd *me = ::getpwuid(::geteuid());
        QCOMPARE(catcher.summary(), QStringList{QString("critical|Device in use|%1 is being updated by flashmere "
                                                        "(user %2, pid %3)")
                                                    .arg(rig.address, QString(me ? me->pw_name : ""))
                                                    .arg(::getpid())});
        // This box is parented, unlike the port-binding failure.
        QVERIFY(catcher.boxes()[0].hasParent);
    }
    QVERIFY(!rig.coupler->waitForRequests(1, 300));
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());

    // Once the other lock is released, the same press goes through: one Information box, and the
    // flashed bytes read back equal the expected image.
    other.release();
    MessageBoxCatcher catcher;
    rig.pressUpdate();
    QCOMPARE(catcher.boxes().size(), 1);
    QCOMPARE(catcher.boxes()[0].icon, QMessageBox::Information);
    // flash is asked for exactly as many bytes as the expected image holds.
    QCOMPARE(rig.flash(expectedImage(data).size()), expectedImage(data));
}

void TestCouplerWidget::mainWindow()
{
    TempSettings settings;
    TempFirmwareRoot root;
    FlashmereETN window;
    QCOMPARE(window.objectName(), QString("FlashmereETN"));
    QCOMPARE(window.windowTitle(), QString("Flashmere(ETN)"));
    QCOMPARE(window.size(), QSize(695, 257));
    QCOMPARE(window.font().family(), QString("MS Sans Serif"));
    QCOMPARE(window.font().pointSize(), 12);
    QVERIFY(window.font().bold());
    QTabWidget *tabs = window.findChild<QTabWidget *>("tabWidget");
    QVERIFY(tabs);
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->tabText(0), QString("Coupler"));
    // qobject_cast gives null if the child named "widget" is not a CouplerFirmwareWidget, and
    // QVERIFY then fails.
    auto *coupler = qobject_cast<CouplerFirmwareWidget *>(tabs->widget(0)->findChild<QWidget *>("widget"));
    QVERIFY(coupler);
    // The Coupler form is parented to the tab page named "tab", not directly to the tab widget.
    QCOMPARE(coupler->parentWidget(), window.findChild<QWidget *>("tab"));
    QCOMPARE(window.findChild<QLabel *>("label")->text(), QString("Software Version: 1.1"));
    QVERIFY(window.findChild<QMenuBar *>("menubar"));
    QVERIFY(window.findChild<QStatusBar *>("statusbar"));
}

// QTEST_MAIN builds the application object and runs every slot; the moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestCouplerWidget)
#include "tst_coupler_widget.moc"
