// Every way the coupler can let an update down, each with the one box the
// user sees and what the coupler received up to that point.
#include <QtTest>

#include "couplerrig.h"

using namespace coupler_sim;

namespace {
// The coupler address each row's rig is built with.
const char kAddress[] = "127.0.0.4";
// The box expected whenever the confirm reply is judged invalid. A confirm that never arrives is
// judged the same way, as the rows without a confirm show.
const char kConfirmFailed[] = "critical|Format error exception|In function: confirm_boot_mode_command";
// The box holds the first lines of the dump; the dump is whole in its
// details and in the debug log.
const char kDump[] = "critical|Format error exception|{dump}";
// The box of a whole, successful update. failures() also compares the simulated flash with the
// image when a row expects this box.
const char kSuccess[] = "information|Burning Firmware Successful|Firmware of Remote IO has beed updated.";
// 300 bytes: two pages.
const char kWhole[] = "confirm write*2 step1 step2 read*2 run confirm";
}  // namespace

// Data-driven test: every row of failures_data() is one full update attempt run by failures()
// against a freshly built CouplerRig.
class TestCouplerFailures : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void failures_data();
    void failures();
};

// The application name set here is also the title the "only a stray answers" row expects on its
// box.
void TestCouplerFailures::initTestCase()
{
    QCoreApplication::setOrganizationName("Korvane");
    QCoreApplication::setApplicationName("Flashmere(ETN)");
}

// Each row gives the coupler's start state and injected faults, the single box expected, and the
// exact requests the coupler must have received.
void TestCouplerFailures::failures_data()
{
    // Whether the coupler starts in boot mode. Rows with false expect an ENTER BOOT MODE request
    // between two confirms.
    QTest::addColumn<bool>("bootMode");
    // Handed unchanged to rig.startCoupler(); several entries in one row act together.
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<bool>("refuseBootMode");
    // "icon|title|text"; {dump} stands for "In function: " + the dump of the
    // reply to the last request, under `head`.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("head");
    // Passed to formatErrorText() so the expected dump matches a reply that never came. Dropped
    // and late replies set it.
    QTest::addColumn<bool>("replyMissing");
    // Compared with the box's hasParent. Only the "read-back differs" row expects a box without a
    // parent.
    QTest::addColumn<bool>("hasParent");
    // Request names in the notation of kWhole, expanded by commandList() and compared with what
    // the coupler received.
    QTest::addColumn<QString>("commands");

    // Fixes refuseBootMode to false and hasParent to true. Rows that need other values call
    // QTest::newRow directly.
    auto row = [](const char *name, bool boot, QStringList faults, QString box, QString head, bool missing,
                  QString commands) {
        QTest::newRow(name) << boot << faults << false << box << head << missing << true << commands;
    };

    // First contact.
    row("first reply, 9 bytes", true, {"wrong-length:confirm:1"}, kConfirmFailed, "", false, "confirm");
    // A confirm reply with a state other than user or boot mode counts as a format error, like a
    // wrong length.
    row("first reply, boot state 0x02", true, {"bad-boot-state:confirm:1"}, kConfirmFailed, "", false, "confirm");
    row("first reply without identifier", true, {"bad-identifier:confirm:1"}, kConfirmFailed, "", false, "confirm");
    // A stray datagram followed by the dropped real reply ends in the connection box rather than a
    // format error.
    row("only a stray answers", true, {"stray:confirm:1", "drop:confirm:1"},
        "critical|Flashmere(ETN)|Connection failed. Please check field of IP is correct.", "", false, "confirm");

    // Into boot mode.
    row("no confirm after ENTER BOOT MODE", false, {"drop:confirm:2"}, kConfirmFailed, "", false,
        "confirm enter confirm");
    // Boot mode is refused only at the first WRITE DATA: the dump is of page 256, after ENTER and
    // a second confirm already went out.
    QTest::newRow("boot mode refused") << false << QStringList() << true << QString(kDump)
                                       << "WRITE DATA page:256" << true << true << "confirm enter confirm write";

    // Writing.
    row("WRITE DATA reply missing", true, {"drop:write:2"}, kDump, "WRITE DATA page:257", true, "confirm write*2");
    // A 400 ms delay is treated like a missing reply, while the 60 ms delays in the last row stay
    // inside the time.
    row("WRITE DATA reply too late", true, {"delay:write:1:400"}, kDump, "WRITE DATA page:256", true,
        "confirm write");
    row("WRITE DATA echoes another page", true, {"wrong-page:write:1"}, kDump, "WRITE DATA page:256", false,
        "confirm write");
    row("WRITE DATA reply with code 0x01", true, {"wrong-command:write:2"}, kDump, "WRITE DATA page:257", false,
        "confirm write*2");
    row("WRITE DATA reply of 12 bytes", true, {"wrong-length:write:1"}, kDump, "WRITE DATA page:256", false,
        "confirm write");
    row("WRITE DATA reply without identifier", true, {"bad-identifier:write:1"}, kDump, "WRITE DATA page:256",
        false, "confirm write");

    // Checksum.
    row("Step 1 reply missing", true, {"drop:step1"}, kDump, "WRITE CHECKSUM Step 1", true, "confirm write*2 step1");
    // The dump head names the step, not a page, since checksum requests carry no page number.
    row("Step 1 reply of 10 bytes", true, {"wrong-length:step1:1:-1"}, kDump, "WRITE CHECKSUM Step 1", false,
        "confirm write*2 step1");
    row("Step 2 echoes another value", true, {"bad-checksum-echo:step2"}, kDump, "WRITE CHECKSUM Step 2", false,
        "confirm write*2 step1 step2");
    row("Step 2 reply missing", true, {"drop:step2"}, kDump, "WRITE CHECKSUM Step 2", true,
        "confirm write*2 step1 step2");

    // Reading back.
    row("READ DATA reply missing", true, {"drop:read:2"}, kDump, "READ DATA page:257", true,
        "confirm write*2 step1 step2 read*2");
    row("READ DATA echoes another page", true, {"wrong-page:read:1"}, kDump, "READ DATA page:256", false,
        "confirm write*2 step1 step2 read");
    row("READ DATA reply with code 0x02", true, {"wrong-command:read:1"}, kDump, "READ DATA page:256", false,
        "confirm write*2 step1 step2 read");
    row("READ DATA reply of 266 bytes", true, {"wrong-length:read:2:-1"}, kDump, "READ DATA page:257", false,
        "confirm write*2 step1 step2 read*2");
    // A changed byte inside the image: no RUN USER MODE, the coupler stays
    // in its boot loader, and the box has no parent.
    QTest::newRow("read-back differs") << true << QStringList{"corrupt-data:read:2:10"} << false
                                       << "critical|Burning Firmware Failed|Flash data is different from file content"
                                       << "" << false << false << "confirm write*2 step1 step2 read*2";

    // Restarting the coupler.
    row("no confirm after RUN USER MODE", true, {"drop:confirm:2"}, kConfirmFailed, "", false, kWhole);
    // Written and compared, but the coupler did not start it.
    row("still in boot mode after RUN USER MODE", true, {"ignore:run"},
        "critical|Burning Firmware Failed|The coupler did not start its new firmware; it is still in boot mode.", "",
        false, kWhole);

    // Replies that are fine as they are.
    row("read-back differs beyond the image only", true, {"corrupt-data:read:2:100"}, kSuccess, "", false, kWhole);
    // Step 1 is judged by its length only, so a reply without the identifier still lets the update
    // finish.
    row("Step 1 reply without identifier", true, {"bad-identifier:step1"}, kSuccess, "", false, kWhole);
    // Both delays fall inside the reply time, so the run reaches RUN USER MODE as in kWhole.
    row("reply inside its time", true, {"delay:write:1:60", "delay:read:2:60"}, kSuccess, "", false, kWhole);
}

// Runs one update through the rig and checks the box, its dump, the request list and the
// re-enabled button.
void TestCouplerFailures::failures()
{
    QFETCH(bool, bootMode);
    QFETCH(QStringList, faults);
    QFETCH(bool, refuseBootMode);
    QFETCH(QString, box);
    QFETCH(QString, head);
    QFETCH(bool, replyMissing);
    QFETCH(bool, hasParent);
    QFETCH(QString, commands);

    CouplerRig rig(kAddress);
    // 300 bytes need two 256-byte pages, which is why the request lists hold write*2 and read*2.
    const QByteArray data = patternData(300, 1);
    rig.addFirmware(data);
    rig.makeWidget();
    rig.startCoupler(bootMode, faults, refuseBootMode);

    // The catchers exist before pressUpdate() so they see the box, its details and the debug
    // output produced during the update. The debug capture stops right after it.
    MessageBoxCatcher catcher;
    DetailsCatcher details;
    OutputCapture debug;
    rig.pressUpdate();
    debug.stop();

    // The dump is built from the reply to the last request, so the list must not be empty.
    const std::vector<Request> requests = rig.coupler->requests();
    QVERIFY(!requests.empty());
    // For dump rows, the expected full text is rebuilt from the head and the last reply, and
    // compared with what the box shows.
    if (box.contains("{dump}")) {
        const QString whole = formatErrorText(head, requests.back().reply, replyMissing);
        QCOMPARE(catcher.boxes().size(), 1);
        const QString text = catcher.boxes()[0].text;
        // A few lines that fit on a screen, without a control character.
        const QStringList lines = text.split('\n');
        // The box text is at most four lines of at most 70 printable ASCII characters.
        QVERIFY2(lines.size() <= 4, qPrintable(text));
        for (const QString &line : lines) {
            QVERIFY2(line.size() <= 70, qPrintable(line));
            for (const QChar c : line)
                QVERIFY2(c.unicode() >= 0x20 && c.unicode() < 0x7F, qPrintable(line));
        }
        // A trailing "..." marks a cut text. Then the full dump must be the box's details.
        // Otherwise the joined lines must equal the dump exactly.
        QString shown = QString(text).remove('\n');
        if (shown.endsWith("...")) {
            shown.chop(3);
            QCOMPARE(details.details, QStringList{whole});
        } else {
            QCOMPARE(shown, whole);
        }
        // In either case the visible part must be the start of the full dump.
        QVERIFY2(whole.startsWith(shown), qPrintable(shown));
        // The full dump reaches the debug log exactly once.
        QCOMPARE(debug.count(whole), 1);
        // The actual text is put back in place of the marker so the summary comparison still
        // checks the icon and the title.
        box.replace("{dump}", text);
    }
    // Exactly one box was shown in the whole run.
    QCOMPARE(catcher.summary(), QStringList{box});
    QCOMPARE(catcher.boxes()[0].hasParent, hasParent);
    // Nothing is sent after the failed step.
    QCOMPARE(rig.commands(), commandList(commands));
    // The update button is enabled again whether the update failed or succeeded.
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    // On success, the first 300 bytes of flash must equal the expected image built from the data.
    if (box == kSuccess)
        QCOMPARE(rig.flash(300), expectedImage(data).left(300));
}

QTEST_MAIN(TestCouplerFailures)
#include "tst_coupler_failures.moc"
