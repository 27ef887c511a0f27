// The Coupler tab's update against the simulated coupler over loopback: the
// paths that go through, "Abort", the connection failure and what may not
// start an update.
#include <QIntValidator>
#include <QLabel>
#include <QProgressDialog>
#include <QSettings>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <optional>

#include "couplerrig.h"
#include "sha256.h"

using namespace coupler_sim;

namespace {
const char kAddress[] = "127.0.0.3";

// The POSIX link, except that one chosen send of the exchange (on the listen
// socket; the first query leaves from a socket of its own) reports a failure.
class FailingLink : public coupler::PosixDatagramLink {
public:
    FailingLink(int command, long result, int error) : command(command), result(result), error(error) {}
    int openListenSocket(uint16_t port) override
    {
        exchangeSocket = PosixDatagramLink::openListenSocket(port);
        return exchangeSocket;
    }
    long sendTo(int socket, const uint8_t *data, size_t length, const sockaddr_in &to) override
    {
        failed = socket == exchangeSocket && length > 6 && data[6] == command && !failed;
        return failed ? result : PosixDatagramLink::sendTo(socket, data, length, to);
    }
    int lastError() const override { return failed ? error : PosixDatagramLink::lastError(); }

private:
    const int command;
    const long result;
    const int error;
    int exchangeSocket = -1;
    bool failed = false;
};
// The POSIX link, except that `onFirstWrite` runs once, before the first
// page is sent: something happens in the middle of the update.
class WriteWatchingLink : public coupler::PosixDatagramLink {
public:
    explicit WriteWatchingLink(std::function<void()> onFirstWrite) : onFirstWrite(std::move(onFirstWrite)) {}
    long sendTo(int socket, const uint8_t *data, size_t length, const sockaddr_in &to) override
    {
        if (length > 6 && data[6] == code::WriteData && onFirstWrite) {
            onFirstWrite();
            onFirstWrite = nullptr;
            ++fired;
        }
        return PosixDatagramLink::sendTo(socket, data, length, to);
    }
    int fired = 0;

private:
    std::function<void()> onFirstWrite;
};
const QString kSuccess = "information|Burning Firmware Successful|Firmware of Remote IO has beed updated.";

// Records each text the progress dialog's label paints, with the commands
// the coupler had received by then.
class LabelPaints : public QObject {
public:
    explicit LabelPaints(const CouplerRig &rig) : rig(rig) { qApp->installEventFilter(this); }
    ~LabelPaints() override { qApp->removeEventFilter(this); }
    // The commands received when `text` was first painted; empty if never.
    std::optional<std::vector<int>> firstPaint(const QString &text) const
    {
        for (const auto &paint : paints)
            if (paint.first == text)
                return paint.second;
        return std::nullopt;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *label = qobject_cast<QLabel *>(watched);
        if (event->type() == QEvent::Paint && label && qobject_cast<QProgressDialog *>(label->parent()))
            paints.push_back({label->text(), rig.commands()});
        return false;
    }

private:
    const CouplerRig &rig;
    std::vector<std::pair<QString, std::vector<int>>> paints;
};

// Sends datagrams as fast as it can from another loopback address to a
// port, until stopped or for at most `limitMs`.
class Flood {
public:
    Flood(quint16 port, int limitMs)
    {
        thread = std::thread([this, port, limitMs] {
            const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, "127.0.0.77", &from.sin_addr);
            ::bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            // A well-formed boot-mode reply, from the wrong sender.
            const char reply[] = {'Q', 'm', '-', 'C', 'O', 'P', 0x00, 0x01};
            QElapsedTimer running;
            running.start();
            while (!stopped && !running.hasExpired(limitMs)) {
                if (::sendto(s, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0)
                    ++sent;
            }
            ::close(s);
        });
    }
    ~Flood()
    {
        stopped = true;
        thread.join();
    }
    std::atomic<long> sent{0};

private:
    std::atomic<bool> stopped{false};
    std::thread thread;
};

}  // namespace

class TestCouplerUpdate : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void burnsFromUserModeAndRemembersChoices();
    void burnsFromBootMode();
    void straysFromOtherAddressesAreIgnored();
    void abortDuringWriting();
    void abortDuringReadBack();
    void progressShownAtEachEnd();
    void labelPaintedBeforeTheWait();
    void octetsWithLeadingZeros();
    void floodDuringTheFirstReplyWait();
    void connectionFailureEndsTheAttempt();
    void unreachableCoupler_data();
    void unreachableCoupler();
    void sendFailures_data();
    void sendFailures();
    void querySocketRefused();
    void historyLine_data();
    void historyLine();
    void historyNamesTheFileAsLoaded();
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

    // The progress dialog as the result box finds it.
    QString progressSeen;
    MessageBoxCatcher catcher;
    catcher.setOnBox([&](const MessageBoxCatcher::Box &) {
        QProgressDialog *progress = rig.widget->findChild<QProgressDialog *>();
        if (progress)
            progressSeen = QString("%1 %2 %3 %4")
                               .arg(progress->isVisible() ? "visible" : "closed")
                               .arg(progress->maximum())
                               .arg(progress->labelText())
                               .arg(progress->windowModality() == Qt::WindowModal ? "window-modal" : "other");
    });
    rig.pressUpdate();

    QCOMPARE(catcher.summary(), QStringList{kSuccess});
    QVERIFY(catcher.boxes()[0].hasParent);
    QCOMPARE(progressSeen, QString("closed 2049 Comparing Data... window-modal"));
    // Released once the update is over.
    QVERIFY(!rig.widget->findChild<QProgressDialog *>());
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

    // Press "Abort" once the first page is written; it is noticed before the next.
    AbortPresser presser([&] { return rig.widget.get(); }, [&] {
        const std::vector<int> commands = rig.commands();
        return std::count(commands.begin(), commands.end(), code::WriteData) >= 1;
    });
    MessageBoxCatcher catcher;
    rig.pressUpdate();

    QCOMPARE(presser.pressed(), 1);
    QVERIFY2(catcher.boxes().isEmpty(), qPrintable(catcher.summary().join('\n')));
    std::vector<int> commands = rig.commands();
    const auto writes = std::count(commands.begin(), commands.end(), code::WriteData);
    QCOMPARE(writes, 1);
    // Both checksum steps still run; nothing is read and the coupler stays
    // in its boot loader.
    std::vector<int> expected = {code::ConfirmBootMode};
    expected.insert(expected.end(), static_cast<size_t>(writes), code::WriteData);
    expected.insert(expected.end(), {code::ChecksumStep1, code::ChecksumStep2});
    QCOMPARE(commands, expected);
    QVERIFY(rig.coupler->bootMode());
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
}

void TestCouplerUpdate::abortDuringReadBack()
{
    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(64 * 256));
    rig.makeWidget();
    rig.startCoupler(true);

    AbortPresser presser([&] { return rig.widget.get(); }, [&] {
        const std::vector<int> commands = rig.commands();
        return std::count(commands.begin(), commands.end(), code::ReadData) >= 1;
    });
    MessageBoxCatcher catcher;
    rig.pressUpdate();

    QCOMPARE(presser.pressed(), 1);
    QVERIFY2(catcher.boxes().isEmpty(), qPrintable(catcher.summary().join('\n')));
    const std::vector<int> commands = rig.commands();
    const auto reads = std::count(commands.begin(), commands.end(), code::ReadData);
    QVERIFY2(reads >= 1 && reads <= 64, qPrintable(QString::number(reads)));
    // Everything written, nothing compared and the coupler not restarted.
    std::vector<int> expected = commandList("confirm write*64 step1 step2");
    expected.insert(expected.end(), static_cast<size_t>(reads), code::ReadData);
    QCOMPARE(commands, expected);
    QVERIFY(rig.coupler->bootMode());
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    QVERIFY(!rig.widget->findChild<QProgressDialog *>());
}

void TestCouplerUpdate::progressShownAtEachEnd()
{
    // A fast coupler gets through the pages faster than the dialog refreshes;
    // the bar still ends at the read-back's last value (2 * 1024 - 256), not
    // where its last refresh happened to be.
    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(3 * 256 + 44));
    rig.makeWidget();
    rig.startCoupler(true, {"corrupt-data:read:2:10"});

    QString seen;
    MessageBoxCatcher catcher;
    catcher.setOnBox([&](const MessageBoxCatcher::Box &) {
        if (QProgressDialog *progress = rig.widget->findChild<QProgressDialog *>())
            seen = QString("%1 %2 %3").arg(progress->isVisible()).arg(progress->value()).arg(progress->labelText());
    });
    rig.pressUpdate();

    QCOMPARE(catcher.summary(),
             QStringList{"critical|Burning Firmware Failed|Flash data is different from file content"});
    QCOMPARE(seen, QString("1 1792 Comparing Data..."));
}

void TestCouplerUpdate::labelPaintedBeforeTheWait()
{
    // "Comparing Data..." is on the screen during RUN USER MODE's wait, which
    // processes no events: it is painted before RUN USER MODE goes out.
    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(300));
    rig.makeWidget();
    rig.startCoupler(true);

    MessageBoxCatcher catcher;
    LabelPaints paints(rig);
    rig.pressUpdate();

    QCOMPARE(catcher.summary(), QStringList{kSuccess});
    const auto comparing = paints.firstPaint("Comparing Data...");
    QVERIFY(comparing);
    QCOMPARE(*comparing, commandList("confirm write*2 step1 step2 read*2"));
    const auto reading = paints.firstPaint("Reading Flash for comparing...");
    QVERIFY(reading);
    QCOMPARE(*reading, commandList("confirm write*2 step1 step2"));
}

void TestCouplerUpdate::octetsWithLeadingZeros()
{
    CouplerRig rig(kAddress);
    const QByteArray data = patternData(300);
    rig.addFirmware(data);
    rig.makeWidget();
    rig.startCoupler(true);
    // "127.000.000.003": each octet with leading zeros, as a user may type it.
    QStringList typed;
    const char *fields[] = {"lineEdit_ip1", "lineEdit_ip2", "lineEdit_ip3", "lineEdit_ip4"};
    const QStringList octets = rig.address.split('.');
    for (int i = 0; i < 4; ++i) {
        QLineEdit *edit = rig.child<QLineEdit>(fields[i]);
        QString text = octets[i].rightJustified(3, '0');
        int position = 0;
        QCOMPARE(edit->validator()->validate(text, position), QValidator::Acceptable);
        edit->setText(text);
        typed << text;
    }

    MessageBoxCatcher catcher;
    rig.pressUpdate();

    QCOMPARE(catcher.summary(), QStringList{kSuccess});
    QCOMPARE(rig.flash(300), expectedImage(data).left(300));
    // Stored as typed.
    QCOMPARE(QSettings().value("Coupler/Settings/ip").toString(), typed.join('.'));
}

void TestCouplerUpdate::floodDuringTheFirstReplyWait()
{
    // Nobody answers at the typed address, while another address sends
    // without pause: the wait still ends after its 1.5 s, and the debug log
    // gets a few lines, not one per datagram.
    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(300));
    rig.makeWidget();

    MessageBoxCatcher catcher;
    qint64 boxAfterMs = -1;
    QElapsedTimer pressed;
    catcher.setOnBox([&](const MessageBoxCatcher::Box &) { boxAfterMs = pressed.elapsed(); });
    long sent = 0;
    OutputCapture debug;
    {
        Flood flood(rig.listenPort(), 6000);
        QTRY_VERIFY(flood.sent > 0);
        pressed.start();
        rig.pressUpdate();
        sent = flood.sent;
    }
    debug.stop();

    QCOMPARE(catcher.summary(),
             QStringList{"critical|Flashmere(ETN)|Connection failed. Please check field of IP is correct."});
    QVERIFY2(boxAfterMs >= 1400 && boxAfterMs < 2500, qPrintable(QString::number(boxAfterMs)));
    QVERIFY2(sent > 1000, qPrintable(QString::number(sent)));
    const int lines = debug.count("discarded datagram from 127.0.0.77");
    QVERIFY2(lines >= 1 && lines <= 10, qPrintable(QString::number(lines)));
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

// The socket layer refuses the first query its socket: one box says so, the
// coupler hears nothing, the history keeps the failure and the tab can be
// used again.
void TestCouplerUpdate::querySocketRefused()
{
    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(300));
    rig.makeWidget();
    class NoQuerySocket : public coupler::PosixDatagramLink {
    public:
        int openSocket() override { return -1; }
    } link;
    rig.widget->setDatagramLink(&link);
    rig.startCoupler(true);

    MessageBoxCatcher catcher;
    rig.pressUpdate();

    QCOMPARE(catcher.summary(), QStringList{"critical|Flashmere(ETN)|socket() error"});
    QVERIFY(catcher.boxes()[0].hasParent);
    QVERIFY(!rig.coupler->waitForRequests(1, 300));
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    flashmere::HistoryEntry entry;
    QString why;
    QVERIFY2(onlyHistoryEntry(entry, why), qPrintable(why));
    QCOMPARE(historySummary(entry), QString("Flashmere(ETN)|coupler|%1|failed||socket() error").arg(rig.address));
}

void TestCouplerUpdate::historyLine_data()
{
    QTest::addColumn<int>("failingCommand");  // 0: every send goes through
    QTest::addColumn<bool>("abort");
    QTest::addColumn<QString>("summary");

    QTest::newRow("updated") << 0 << false
                             << "Flashmere(ETN)|coupler|%1|updated|Burning Firmware Successful|"
                                "Firmware of Remote IO has beed updated.";
    QTest::newRow("failed") << int(code::ReadData) << false
                            << "Flashmere(ETN)|coupler|%1|failed|Sending failed exception|"
                               "function:READ DATA,bytes_seneded=-1,error=90";
    QTest::newRow("cancelled") << 0 << true << "Flashmere(ETN)|coupler|%1|cancelled||";
}

void TestCouplerUpdate::historyLine()
{
    QFETCH(int, failingCommand);
    QFETCH(bool, abort);
    QFETCH(QString, summary);

    CouplerRig rig(kAddress);
    rig.addFirmware(patternData(4 * 256));
    rig.makeWidget();
    FailingLink link(failingCommand, -1, 90);
    if (failingCommand)
        rig.widget->setDatagramLink(&link);
    rig.startCoupler(true);

    std::optional<AbortPresser> presser;
    if (abort)
        presser.emplace([&] { return rig.widget.get(); }, [&] {
            const std::vector<int> commands = rig.commands();
            return std::count(commands.begin(), commands.end(), code::WriteData) >= 1;
        });
    MessageBoxCatcher catcher;
    rig.pressUpdate();

    flashmere::HistoryEntry entry;
    QString why;
    QVERIFY2(onlyHistoryEntry(entry, why), qPrintable(why));
    QCOMPARE(historySummary(entry), summary.arg(rig.address));
    QCOMPARE(entry.listenPort, int(rig.listenPort()));
    const QString firmware = QFileInfo(rig.root.path() + "/Coupler Firmware/fw.hex").canonicalFilePath();
    QCOMPARE(QString::fromStdString(entry.firmwarePath), firmware);
    QCOMPARE(entry.firmwareSize, QFileInfo(firmware).size());
    QCOMPARE(entry.firmwareSha256, flashmere::sha256OfFile(firmware.toStdString()));
    QCOMPARE(QString::fromStdString(entry.version), QString(FLASHMERE_VERSION));
    QVERIFY(!entry.modelCheckSkipped);
}

// The firmware file is replaced while the update runs (a new build dropped
// into the folder): the coupler holds the file as it was loaded, and the
// history names that file's size and SHA-256, not the new one's.
void TestCouplerUpdate::historyNamesTheFileAsLoaded()
{
    CouplerRig rig(kAddress);
    const QByteArray original = patternData(4 * 256);
    rig.addFirmware(original);
    const QString path = rig.root.path() + "/Coupler Firmware/fw.hex";
    QFile loaded(path);
    QVERIFY(loaded.open(QIODevice::ReadOnly));
    const QByteArray loadedText = loaded.readAll();
    loaded.close();
    rig.makeWidget();
    WriteWatchingLink link([&] {
        rig.addFirmware(patternData(6 * 256, 9), "new.tmp");
        const QByteArray newFile = QFile::encodeName(rig.root.path() + "/Coupler Firmware/new.tmp");
        QCOMPARE(::rename(newFile.constData(), QFile::encodeName(path).constData()), 0);
    });
    rig.widget->setDatagramLink(&link);
    rig.startCoupler(true);

    MessageBoxCatcher catcher;
    rig.pressUpdate();
    QCOMPARE(catcher.summary(), QStringList{kSuccess});
    QCOMPARE(link.fired, 1);
    QCOMPARE(rig.flash(original.size()), expectedImage(original));

    flashmere::HistoryEntry entry;
    QString why;
    QVERIFY2(onlyHistoryEntry(entry, why), qPrintable(why));
    QCOMPARE(entry.firmwareSize, qint64(loadedText.size()));
    QCOMPARE(entry.firmwareSha256, flashmere::sha256Hex(loadedText.constData(), size_t(loadedText.size())));
}

QTEST_MAIN(TestCouplerUpdate)
#include "tst_coupler_update.moc"
