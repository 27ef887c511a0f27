// The Coupler tab's update against the simulated coupler over loopback: the
// paths that go through, "Abort", the connection failure and what may not
// start an update.
#include <QProgressDialog>
#include <QSettings>
#include <QtTest>

#include "couplertestkit.h"

using namespace coupler_sim;

namespace {
const char kAddress[] = "127.0.0.3";

// The POSIX link, except that one chosen send reports a failure.
class FailingLink : public coupler::PosixDatagramLink {
public:
    FailingLink(int command, long result, int error) : command(command), result(result), error(error) {}
    long sendTo(int socket, const uint8_t *data, size_t length, const sockaddr_in &to) override
    {
        failed = length > 6 && data[6] == command && !failed;
        return failed ? result : PosixDatagramLink::sendTo(socket, data, length, to);
    }
    int lastError() const override { return failed ? error : PosixDatagramLink::lastError(); }

private:
    const int command;
    const long result;
    const int error;
    bool failed = false;
};
const QString kSuccess = "information|Burning Firmware Successful|Firmware of Remote IO has beed updated.";
}  // namespace

class TestCouplerUpdate : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void burnsFromUserModeAndRemembersChoices();
    void burnsFromBootMode();
    void straysFromOtherAddressesAreIgnored();
    void abortDuringWriting();
    void connectionFailureEndsTheAttempt();
    void unreachableCoupler_data();
    void unreachableCoupler();
    void sendFailures_data();
    void sendFailures();
};

void TestCouplerUpdate::initTestCase()
{
    QCoreApplication::setOrganizationName("Korvane");
    QCoreApplication::setApplicationName("Flashmere(ETN)");
}

void TestCouplerUpdate::burnsFromUserModeAndRemembersChoices()
{
    CouplerRig rig(kAddress);
    // Three whole pages and a partial fourth.
    const QByteArray data = patternData(3 * 256 + 44);
    rig.addFirmware(patternData(512, 9), "other.hex");
    rig.addFirmware(data, "fw.hex");
    rig.makeWidget();
    rig.child<QComboBox>("comboBox_firmware_file")->setCurrentText("fw");
    rig.startCoupler(false);

    MessageBoxCatcher catcher;
    rig.pressUpdate();

    QCOMPARE(catcher.summary(), QStringList{kSuccess});
    QVERIFY(catcher.boxes()[0].hasParent);
    QCOMPARE(rig.commands(), fullRun(true, 4));
    // Pages go in order, numbered from 256, each carrying its image bytes;
    // the last one is filled up with 0xFF.
    const std::vector<Request> requests = rig.coupler->requests();
    const QByteArray image = expectedImage(data);
    int written = 0;
    int read = 0;
    for (const Request &request : requests) {
        if (request.command() == code::WriteData) {
            QCOMPARE(request.page(), 256 + written);
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(request.bytes.data()) + 11, 256),
                     image.mid(256 * written, 256));
            ++written;
        } else if (request.command() == code::ReadData) {
            QCOMPARE(request.page(), 256 + read++);
        }
        // Every request names the listen port.
        QCOMPARE((request.bytes[7] << 8) | request.bytes[8], int(rig.listenPort()));
        QVERIFY(request.onBootPort == (&request == &requests.front()));
    }
    QCOMPARE(rig.flash(image.size()), image);
    QCOMPARE(int(rig.coupler->flash()[image.size()]), 0xFF);
    QVERIFY(rig.coupler->checksumConfirmed());
    QVERIFY(!rig.coupler->bootMode());
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    QProgressDialog *progress = rig.widget->findChild<QProgressDialog *>();
    QVERIFY(progress);
    QVERIFY(!progress->isVisible());
    QCOMPARE(progress->maximum(), 2 * 1024 + 1);
    QCOMPARE(progress->labelText(), QString("Comparing Data..."));
    QCOMPARE(progress->windowModality(), Qt::WindowModal);

    // The choices come back in a tab built later.
    const QString ip = rig.address;
    {
        QSettings settings;
        QCOMPARE(settings.value("Coupler/Settings/ip").toString(), ip);
        QCOMPARE(settings.value("Coupler/Settings/port").toString(), QString::number(rig.listenPort()));
        QCOMPARE(settings.value("Coupler/Settings/filename").toString(), QString("fw"));
    }
    // The tab holds two 1 MiB arrays: never on the stack.
    std::unique_ptr<CouplerFirmwareWidget> again(new CouplerFirmwareWidget);
    const QStringList octets = ip.split('.');
    QCOMPARE(again->findChild<QLineEdit *>("lineEdit_ip1")->text(), octets[0]);
    QCOMPARE(again->findChild<QLineEdit *>("lineEdit_ip2")->text(), octets[1]);
    QCOMPARE(again->findChild<QLineEdit *>("lineEdit_ip3")->text(), octets[2]);
    QCOMPARE(again->findChild<QLineEdit *>("lineEdit_ip4")->text(), octets[3]);
    QCOMPARE(again->findChild<QLineEdit *>("lineEdit_port")->text(), QString::number(rig.listenPort()));
    QCOMPARE(again->findChild<QComboBox *>("comboBox_firmware_file")->currentText(), QString("fw"));
}

void TestCouplerUpdate::burnsFromBootMode()
{
    CouplerRig rig(kAddress);
    // 257 bytes: the second page carries one image byte.
    const QByteArray data = patternData(257, 3);
    rig.addFirmware(data);
    rig.makeWidget();
    rig.startCoupler(true);

    MessageBoxCatcher catcher;
    rig.pressUpdate();

    QCOMPARE(catcher.summary(), QStringList{kSuccess});
    // No ENTER BOOT MODE: the first request after the query writes page 256.
    QCOMPARE(rig.commands(), fullRun(false, 2));
    const QByteArray image = expectedImage(data);
    QCOMPARE(rig.flash(512), image);
    QCOMPARE(image.mid(257), QByteArray(255, '\xff'));
}

void TestCouplerUpdate::straysFromOtherAddressesAreIgnored()
{
    // Each stray is a well-formed copy of the reply it precedes, sent from
    // another address: taken as a reply, it would move the exchange there.
    CouplerRig rig(kAddress);
    const QByteArray data = patternData(600, 5);
    rig.addFirmware(data);
    rig.makeWidget();
    rig.startCoupler(true, {"stray:confirm:1", "stray:write:2", "stray:step1:1", "stray:read:3"});

    MessageBoxCatcher catcher;
    rig.pressUpdate();

    QCOMPARE(catcher.summary(), QStringList{kSuccess});
    QCOMPARE(rig.commands(), fullRun(false, 3));
    QCOMPARE(rig.flash(768), expectedImage(data));
}

void TestCouplerUpdate::abortDuringWriting()
{
    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(8 * 256));
    rig.makeWidget();
    rig.startCoupler(true);

    // Press "Abort" as soon as the first page is through; it is noticed
    // between pages.
    QTimer aborter;
    aborter.setInterval(0);
    connect(&aborter, &QTimer::timeout, [&] {
        QProgressDialog *progress = rig.widget->findChild<QProgressDialog *>();
        if (progress && progress->isVisible() && !progress->wasCanceled()) {
            QPushButton *abort = progress->findChild<QPushButton *>();
            QVERIFY(abort);
            QCOMPARE(abort->text(), QString("Abort"));
            abort->click();
        }
    });
    aborter.start();

    MessageBoxCatcher catcher;
    rig.pressUpdate();
    aborter.stop();

    QVERIFY2(catcher.boxes().isEmpty(), qPrintable(catcher.summary().join('\n')));
    std::vector<int> commands = rig.commands();
    const auto writes = std::count(commands.begin(), commands.end(), code::WriteData);
    QVERIFY2(writes >= 1 && writes < 8, qPrintable(QString::number(writes)));
    // Both checksum steps still run; nothing is read and the coupler stays
    // in its boot loader.
    std::vector<int> expected = {code::ConfirmBootMode};
    expected.insert(expected.end(), static_cast<size_t>(writes), code::WriteData);
    expected.insert(expected.end(), {code::ChecksumStep1, code::ChecksumStep2});
    QCOMPARE(commands, expected);
    QVERIFY(rig.coupler->bootMode());
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
}

void TestCouplerUpdate::connectionFailureEndsTheAttempt()
{
    // The coupler answers the query only after the wait has given up.
    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(300));
    rig.makeWidget();
    rig.startCoupler(true, {"delay:confirm:1:1900"});
    QPushButton *update = rig.child<QPushButton>("button_update");

    bool enabledDuringWait = true;
    QTimer::singleShot(300, [&] {
        enabledDuringWait = update->isEnabled();
        // A second press now must not start a second attempt.
        QTest::mouseClick(update, Qt::LeftButton);
    });
    MessageBoxCatcher catcher;
    QElapsedTimer waited;
    waited.start();
    rig.pressUpdate();

    QVERIFY(waited.elapsed() >= 1400);
    QVERIFY(!enabledDuringWait);
    QCOMPARE(catcher.summary(),
             QStringList{"critical|Flashmere(ETN)|Connection failed. Please check field of IP is correct."});
    QVERIFY(catcher.boxes()[0].hasParent);
    QVERIFY(update->isEnabled());

    // The late reply arrives and starts nothing.
    QTest::qWait(900);
    QCOMPARE(rig.commands(), std::vector<int>{code::ConfirmBootMode});
    QVERIFY(!rig.coupler->requests()[0].reply.empty());
    QCOMPARE(catcher.boxes().size(), 1);
    QVERIFY(!rig.widget->findChild<QProgressDialog *>());
}

void TestCouplerUpdate::unreachableCoupler_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("queries");
    // Port 0: the socket gets a port from the system, but the query names 0,
    // so the reply cannot come back.
    QTest::newRow("empty port field") << "lineEdit_port" << 1;
    // "127.0.0." is no address: no query goes anywhere.
    QTest::newRow("empty octet") << "lineEdit_ip4" << 0;
}

void TestCouplerUpdate::unreachableCoupler()
{
    QFETCH(QString, field);
    QFETCH(int, queries);
    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(300));
    rig.makeWidget();
    rig.startCoupler(true);
    rig.child<QLineEdit>(qPrintable(field))->clear();

    MessageBoxCatcher catcher;
    rig.pressUpdate();

    QCOMPARE(catcher.summary(),
             QStringList{"critical|Flashmere(ETN)|Connection failed. Please check field of IP is correct."});
    const std::vector<Request> requests = rig.coupler->requests();
    QCOMPARE(int(requests.size()), queries);
    if (queries)
        QCOMPARE((requests[0].bytes[7] << 8) | requests[0].bytes[8], 0);
}

void TestCouplerUpdate::sendFailures_data()
{
    QTest::addColumn<bool>("bootMode");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("received");

    QTest::newRow("ENTER BOOT MODE") << false << int(code::EnterBootMode) << -1 << 105
                                     << "function:ENTER BOOT MODE,bytes_seneded=-1,error=105" << "confirm";
    QTest::newRow("CONFIRM BOOT MODE") << false << int(code::ConfirmBootMode) << -1 << 101
                                       << "function:CONFIRM BOOT MODE,bytes_seneded=-1,error=101" << "confirm enter";
    QTest::newRow("WRITE DATA, short") << true << int(code::WriteData) << 100 << 0
                                       << "function:WRITE DATA,bytes_seneded=100,error=0" << "confirm";
    QTest::newRow("WRITE CHECKSUM Step 1") << true << int(code::ChecksumStep1) << -1 << 11
                                           << "function:WRITE CHECKSUM Step 1,bytes_seneded=-1,error=11"
                                           << "confirm write*2";
    QTest::newRow("WRITE CHECKSUM Step 2") << true << int(code::ChecksumStep2) << 12 << 0
                                           << "function:WRITE CHECKSUM Step 2,bytes_seneded=12,error=0"
                                           << "confirm write*2 step1";
    QTest::newRow("READ DATA") << true << int(code::ReadData) << -1 << 90
                               << "function:READ DATA,bytes_seneded=-1,error=90" << "confirm write*2 step1 step2";
    // After the comparison: reported all the same, never as success.
    QTest::newRow("RUN USER MODE") << true << int(code::RunUserMode) << -1 << 101
                                   << "function:RUN USER MODE,bytes_seneded=-1,error=101"
                                   << "confirm write*2 step1 step2 read*2";
}

void TestCouplerUpdate::sendFailures()
{
    QFETCH(bool, bootMode);
    QFETCH(int, command);
    QFETCH(int, result);
    QFETCH(int, error);
    QFETCH(QString, text);
    QFETCH(QString, received);

    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(300));
    rig.makeWidget();
    FailingLink link(command, result, error);
    rig.widget->setDatagramLink(&link);
    rig.startCoupler(bootMode);

    MessageBoxCatcher catcher;
    rig.pressUpdate();

    QCOMPARE(catcher.summary(), QStringList{"critical|Sending failed exception|" + text});
    QVERIFY(catcher.boxes()[0].hasParent);
    QCOMPARE(rig.commands(), commandList(received));
}

QTEST_MAIN(TestCouplerUpdate)
#include "tst_couplerupdate.moc"
