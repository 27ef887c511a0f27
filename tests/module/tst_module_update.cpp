// The Module tab end to end against the simulated coupler with modules: what
// the modules hold afterwards, the one box of every outcome, and "Abort".
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QProgressDialog>
#include <QSettings>
#include <QtTest>
#include <unistd.h>

#include "modulerig.h"
#include "sha256.h"

using module_sim::ModuleConfig;
using module_sim::ModuleKind;

namespace {

// Loopback address the rig's simulator listens on and the tab connects to; every test in this file
// starts its own rig on it, so only one rig may be alive at a time.
const char kAddress[] = "127.0.5.2";
const char kCheckFailedBox[] = "critical|Connection failed|Please check field of IP and port is correct";
// Boxes are compared as "kind|title|text" strings, the form rig.boxes() gives back, so a change to
// any of the three parts fails the comparison.
const char kSyncFailedBox[] = "critical|Flashmere(ETN)|Connection failed. Synchronizing baudrate of module failed.";
// %1 is filled with the number of the module whose read-back differed, e.g. arg(1) gives "module 1
// Failed".
const char kNotEqualBox[] =
    "critical|Flashmere(ETN)|Burning Firmware to module %1 Failed. Comparison is NOT equal. Content is "
    "different between local file and flash.";
// For a single module the text names the number alone; a range is written "2-4" instead, as the
// rows of updatesRange_data show, so this constant only fits one-module runs.
const char kOneUpdatedBox[] = "information|Flashmere(ETN)|Burning firmware successful. Firmware of module %1 has "
                              "been updated.";

// Keeps, in the order the simulator logged them, the ISP command lines of one module that begin
// with prefix, e.g. "E " gives the erase lines and "C " the copy lines; an empty list means no
// such command was sent.
QStringList lines(const std::vector<module_sim::IspCommand> &commands, const QString &prefix)
{
    QStringList found;
    for (const module_sim::IspCommand &command : commands) {
        const QString line = QString::fromStdString(command.line);
        if (line.startsWith(prefix))
            found << line;
    }
    return found;
}

// A request counts as one chunk of a write only when it is a text request beginning with "W ";
// rfind(..., 0) == 0 is the starts-with test on the std::string, so a "W" elsewhere in the line
// does not count.
bool isWriteLine(const module_sim::Request &request)
{
    return request.kind == "text" && request.text().rfind("W ", 0) == 0;
}

// Counts the requests the simulator marks as tunnel requests; the tests use zero to show that
// nothing was passed on to any module.
size_t tunnelRequests(const module_sim::ModuleSimulator &sim)
{
    size_t count = 0;
    for (const module_sim::Request &request : sim.requests())
        count += request.isTunnel() ? 1 : 0;
    return count;
}

}  // namespace

// Each private slot is run by Qt Test as one test, and a slot ending in _data supplies the rows
// for the test of the same name, which reads them with QFETCH.
class TestModuleUpdate : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void updatesRange_data();
    void updatesRange();
    void failures_data();
    void failures();
    void modelCheck_data();
    void modelCheck();
    void bypassFileSkipsModelCheck();
    void bypassFileOfAnotherUserIsIgnored_data();
    void bypassFileOfAnotherUserIsIgnored();
    void abortInTheMiddleOfABlock();
    void abortWhileWritingBlock0();
    void abortBeforeTheErase();
    void choicesStoredAndRestored();
    void leadingZerosInTheAddress();
    void historyLine_data();
    void historyLine();
};

// Runs once, before the first test of the class.
void TestModuleUpdate::initTestCase()
{
    setModuleTestIdentity();
}

// Each row gives the module range, the image size in bytes and the one box expected; sizes are
// turned into 1024-byte blocks, so 5000 bytes make 5 blocks and 3000 or 3001 make 3.
void TestModuleUpdate::updatesRange_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("box");
    QTest::newRow("one module, 64 sectors")
        << 1 << 1 << 5000 << QString::fromLatin1(kOneUpdatedBox).arg(1);
    // The last read-back chunk (121 bytes) is asked for in whole words.
    QTest::newRow("one module, odd image size")
        << 3 << 3 << 3001 << QString::fromLatin1(kOneUpdatedBox).arg(3);
    QTest::newRow("modules 2 to 4, both layouts")
        << 2 << 4 << 3000
        << "information|Flashmere(ETN)|Burning firmware successful. Firmware of module 2-4 has been updated.";
}

void TestModuleUpdate::updatesRange()
{
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(int, size);
    QFETCH(QString, box);

    // The firmware is added before the tab is made: the tab builds its file list when it is
    // constructed, as catalogueAndReadme in the widget tests shows.
    ModuleRig rig(kAddress);
    const QByteArray data = modulePattern(size);
    rig.addFirmware(data);
    rig.makeWidget();
    // Module n is of the 64-sector kind when n is even; module 1 too.
    std::vector<ModuleConfig> modules;
    // One module more than the range needs is simulated, so the module right after the range
    // exists and can be shown untouched. For the range 2..4 this makes modules 1 to 5 of kinds 64,
    // 64, 16, 64, 16 sectors, hence "both layouts".
    for (int n = 1; n <= end + 1; ++n)
        modules.push_back(moduleOf(n % 2 == 0 || n == 1 ? ModuleKind::Sectors64 : ModuleKind::Sectors16));
    QVERIFY(rig.startSimulator(modules));
    // Snapshot of the module past the range, taken before the run, to compare against afterwards.
    const QByteArray untouched = rig.flash(end + 1, size);
    rig.setRange(start, end);
    // What the user sees while the run goes: the window-modal dialog of the
    // tab, its range and labels, and no second press of "Update".
    QStringList labels;
    QStringList faults;
    // Polls the progress dialog every millisecond; the timer can only fire while events are
    // processed inside pressUpdate, which is how the checks see the dialog in the middle of the
    // run.
    QTimer watcher;
    watcher.setInterval(1);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QProgressDialog *dialog = rig.widget->progressDialog();
        // Before the run starts and after it ends there is no visible dialog, and those polls are
        // skipped.
        if (!dialog || !dialog->isVisible())
            return;
        // Each distinct label is kept once, in the order first seen, so the check below can find
        // one "Burning Firmware to module n..." per module of the range.
        if (!labels.contains(dialog->labelText()))
            labels << dialog->labelText();
        auto *abort = dialog->findChild<QPushButton *>();
        // The dialog's range is checked against the image size: for 5000 bytes it must run
        // 0..10001, and the value may never pass that maximum. The Update button must stay
        // disabled the whole time the dialog is shown.
        const bool asShown = dialog->parentWidget() == rig.widget.get()
                             && dialog->windowModality() == Qt::WindowModal && dialog->size() == QSize(400, 100)
                             && dialog->minimum() == 0 && dialog->maximum() == 2 * size + 1
                             && dialog->value() <= dialog->maximum() && abort && abort->text() == "Abort"
                             && !rig.child<QPushButton>("button_update")->isEnabled();
        // Only the first wrong state is recorded, so a failure reports the moment things first
        // went off rather than every later poll.
        if (!asShown && faults.isEmpty())
            faults << QStringLiteral("parent %1, modality %2, %3x%4, range %5..%6, value %7, update enabled %8")
                          .arg(dialog->parentWidget() == rig.widget.get())
                          .arg(dialog->windowModality())
                          .arg(dialog->width())
                          .arg(dialog->height())
                          .arg(dialog->minimum())
                          .arg(dialog->maximum())
                          .arg(dialog->value())
                          .arg(rig.child<QPushButton>("button_update")->isEnabled());
    });
    watcher.start();
    rig.pressUpdate();
    watcher.stop();

    // Exactly one box for the whole run, whatever the number of modules, and it has a parent.
    QCOMPARE(rig.boxes(), QStringList{box});
    QVERIFY(rig.catcher.boxes().first().hasParent);
    QCOMPARE(faults, QStringList());
    for (int n = start; n <= end; ++n)
        QVERIFY2(labels.contains(QStringLiteral("Burning Firmware to module %1...").arg(n)),
                 qPrintable(labels.join('|')));
    const QByteArray image = expectedModuleImage(data);
    // Ceiling of size / 1024: 5000 gives (5000 + 1023) / 1024 = 5, and 3001 gives 3.
    const int blocks = (size + 1023) / 1024;
    for (int n = start; n <= end; ++n) {
        QCOMPARE(rig.flash(n, size), image);
        const module_sim::ModuleState state = rig.sim->state(n);
        QVERIFY(state.running);
        QCOMPARE(state.releases, 1);
        QCOMPARE(state.finishes, 1);
        const std::vector<module_sim::CopyRecord> copies = rig.sim->copies(n);
        // One copy record per block, so a block copied twice or skipped changes the count.
        QCOMPARE(static_cast<int>(copies.size()), blocks);
        QCOMPARE(copies.back().flashAddress, 0u);  // block 0 last
        // The erase covers the whole sector range of the module's kind: "E 0 63" for the 64-sector
        // kind, "E 0 15" for the 16-sector kind, and a module gets exactly one erase line.
        const QString range = modules[static_cast<size_t>(n - 1)].kind == ModuleKind::Sectors64 ? "0 63" : "0 15";
        QCOMPARE(lines(rig.sim->ispCommands(n), "E "), QStringList{"E " + range});
    }
    // The module after the range is not touched.
    QCOMPARE(rig.sim->state(end + 1).selects, 0);
    QCOMPARE(rig.flash(end + 1, size), untouched);
    // One connection for the model check and the run together.
    QCOMPARE(rig.sim->connectionCount(), 1u);
    // When the run is over the button is usable again and the dialog, which still exists, is
    // hidden.
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    QVERIFY(!rig.widget->progressDialog()->isVisible());
}

// Each row sets up module 1 of a two-module run: scripted simulator faults, the probe after which
// it synchronises (0 for never), a byte the flash keeps wrong (-1 for none), the box and whether
// module 1 ended up programmed.
void TestModuleUpdate::failures_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("syncAfter");
    QTest::addColumn<int>("defectAt");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("programmed");  // the image went in and the module was started

    const QString notEqual = QString::fromLatin1(kNotEqualBox).arg(1);
    const QString updated =
        "information|Flashmere(ETN)|Burning firmware successful. Firmware of module 1-2 has been updated.";
    // Module 1 synchronising at probe 15 goes through and at probe 16 fails, so these rows pin the
    // number of probes tried to 15.
    QTest::newRow("never synchronises") << QStringList() << 0 << -1 << kSyncFailedBox << false;
    QTest::newRow("synchronises at the 15th probe") << QStringList() << 15 << -1 << updated << true;
    QTest::newRow("synchronises at the 16th probe") << QStringList() << 16 << -1 << kSyncFailedBox << false;
    QTest::newRow("first probe unanswered") << QStringList{"no-answer:?:1"} << 1 << -1 << updated << true;
    // The defect sits at byte 2500, the first byte of the erased tail the test gives the image, so
    // the comparison must also cover erased parts.
    QTest::newRow("flash keeps a changed byte") << QStringList() << 1 << 2500 << notEqual << false;
    // Read-back chunks that do not come whole: the comparison fails even
    // though the chunk lies where the image holds the erased value.
    QTest::newRow("read chunk unanswered") << QStringList{"no-answer:R :15"} << 1 << -1 << notEqual << false;
    QTest::newRow("read chunk cut") << QStringList{"cut:R :15:100"} << 1 << -1 << notEqual << false;
    QTest::newRow("read chunk, length field one short") << QStringList{"wrong-length:R :15:-1"} << 1 << -1
                                                         << notEqual << false;
    QTest::newRow("read chunk, length field one over") << QStringList{"wrong-length:R :15:1"} << 1 << -1
                                                        << notEqual << false;
    QTest::newRow("read chunk, length field 2") << QStringList{"length-field:R :15:2"} << 1 << -1 << notEqual
                                                << false;
    QTest::newRow("read chunk, changed byte") << QStringList{"corrupt-reply:R :3:50"} << 1 << -1 << notEqual
                                              << false;
    QTest::newRow("read chunk late, within time") << QStringList{"delay:R :5:200"} << 1 << -1 << updated << true;
    // The answer to the select of module 1 comes after the time-out, during
    // the pause that follows it: it must not pass for the answer to the
    // first probe (nor shift every later answer by one).
    QTest::newRow("select answered after the time-out") << QStringList{"delay:select:2:900"} << 1 << -1 << updated
                                                        << true;
}

// Every row runs modules 1 and 2 on the same 3000-byte image; what happens to module 2 tells
// whether the run went on after module 1.
void TestModuleUpdate::failures()
{
    QFETCH(QStringList, faults);
    QFETCH(int, syncAfter);
    QFETCH(int, defectAt);
    QFETCH(QString, box);
    QFETCH(bool, programmed);

    // Module 1 meets the fault; module 2 is programmed only when module 1 went through.
    ModuleRig rig(kAddress);
    // 3000 bytes, of which the last 500 are erased: read chunk 15
    // ("R 2688 192") lies wholly in them.
    QByteArray data = modulePattern(3000);
    // Bytes 2500 to 2999 are set to 0xff; chunk 15 reads 192 bytes from 2688, ending at 2880, so
    // all of it lies in that range.
    data.replace(2500, 500, QByteArray(500, '\xff'));
    rig.addFirmware(data);
    rig.makeWidget();
    ModuleConfig module = moduleOf(ModuleKind::Sectors64);
    module.syncAfterProbes = syncAfter;
    // defectAt of -1 leaves the module without a defect; otherwise one defect entry is added at
    // that byte offset.
    if (defectAt >= 0)
        module.defects.push_back({static_cast<uint32_t>(defectAt), 0x04});
    // Module 2 is always a plain 64-sector module that synchronises at once.
    std::vector<ModuleConfig> modules{module, moduleOf(ModuleKind::Sectors64)};
    QVERIFY(rig.startSimulator(modules, faults));
    rig.setRange(1, 2);
    rig.pressUpdate();

    QCOMPARE(rig.boxes(), QStringList{box});
    const module_sim::ModuleState state = rig.sim->state(1);
    // A failed module 1 is left not running and not released; when it went through it is released
    // exactly once and holds the expected image.
    QCOMPARE(state.running, programmed);
    QCOMPARE(state.releases, programmed ? 1 : 0);
    if (programmed)
        QCOMPARE(rig.flash(1, data.size()), expectedModuleImage(data));
    // Module 2 is selected only when module 1 succeeded, so a failure stops the run at the failing
    // module.
    QCOMPARE(rig.sim->state(2).selects, programmed ? 1 : 0);
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
}

// silent is 1-based; 0 means every module answers the model read.
void TestModuleUpdate::modelCheck_data()
{
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<QList<int>>("codes");      // model code of modules 1..4
    QTest::addColumn<int>("silent");            // module that does not answer the model read
    QTest::addColumn<QString>("box");

    // Module 3 with the same code as 1 passes here, so only modules 2 and 4 are named, and module
    // 1 is outside the range 2..4 and never listed.
    QTest::newRow("modules 2 and 4 of another model")
        << "Qm-AN4T-01_fw.hex" << QList<int>{1062, 849, 1062, 594} << 0
        << "critical|Firmware matching error|Firmware does not match with the module 2, 4";
    QTest::newRow("module 3 does not answer") << "Qm-AN4T-01_fw.hex" << QList<int>{1062, 1062, 1062, 1062} << 3
                                              << "critical|Firmware matching error|Firmware does not match with "
                                                 "the module 3";
    // The codes that pass with "Qm-AN4T-01_fw.hex" in the first row are refused for every module
    // of the range once the name has no "_".
    QTest::newRow("file name without _") << "Qm-AN4T-01.hex" << QList<int>{1062, 1062, 1062, 1062} << 0
                                         << "critical|Firmware matching error|Firmware does not match with the "
                                            "module 2, 3, 4";
    // For this file name modules 3 and 4 pass and module 2 is refused, so the match depends on
    // both the file name and the code.
    QTest::newRow("file for another model") << "Qm-DO16-A_v1.hex" << QList<int>{1062, 1062, 593, 593} << 0
                                            << "critical|Firmware matching error|Firmware does not match with "
                                               "the module 2";
}

void TestModuleUpdate::modelCheck()
{
    QFETCH(QString, firmware);
    QFETCH(QList<int>, codes);
    QFETCH(int, silent);
    QFETCH(QString, box);

    ModuleRig rig(kAddress);
    rig.addFirmware(modulePattern(2000), firmware);
    rig.makeWidget();
    std::vector<ModuleConfig> modules;
    for (int code : codes)
        modules.push_back(moduleOf(ModuleKind::Sectors16, static_cast<uint16_t>(code)));
    // Only a nonzero silent marks a module; the index is shifted by one because modules are
    // numbered from 1.
    if (silent)
        modules[static_cast<size_t>(silent - 1)].modelRead = module_sim::ModelRead::Silent;
    QVERIFY(rig.startSimulator(modules));
    rig.setRange(2, 4);
    rig.pressUpdate();

    QCOMPARE(rig.boxes(), QStringList{box});
    // Nothing programmed, nothing stored, and the connection is gone.
    QCOMPARE(tunnelRequests(*rig.sim), 0u);
    // A refused run stores no choices: the address key stays absent from the settings.
    QVERIFY(!QSettings().contains("Module/Settings/ip"));
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
    // A check that reads no register can be over before the simulator has
    // taken the connection in: wait for it, then count.
    QVERIFY(rig.sim->waitForConnections(1, 5000));
    QCOMPARE(rig.sim->connectionCount(), 1u);
}

// With the marker file present, a file name that matches no model and codes 850 and 0 are still
// programmed into both modules.
void TestModuleUpdate::bypassFileSkipsModelCheck()
{
    ModuleRig rig(kAddress);
    const QByteArray data = modulePattern(1500);
    rig.addFirmware(data, "anything.hex");
    rig.addBypassFile();
    rig.makeWidget();
    QVERIFY(rig.startSimulator({moduleOf(ModuleKind::Sectors16, 850), moduleOf(ModuleKind::Sectors64, 0)}));
    rig.setRange(1, 2);
    rig.pressUpdate();

    QCOMPARE(rig.boxes(), QStringList{"information|Flashmere(ETN)|Burning firmware successful. Firmware of module "
                                      "1-2 has been updated."});
    QCOMPARE(rig.flash(1, data.size()), expectedModuleImage(data));
    QCOMPARE(rig.flash(2, data.size()), expectedModuleImage(data));
    // The model registers were not read.
    for (const module_sim::Request &request : rig.sim->requests())
        QVERIFY(request.function() != 3);
}

// The firmware folder is writable by a whole group: a marker another member
// made (or a link of theirs to a file of the user's) does not switch the
// check off. The check runs and refuses the module of another model.
void TestModuleUpdate::bypassFileOfAnotherUserIsIgnored_data()
{
    QTest::addColumn<bool>("link");
    QTest::addColumn<QString>("why");
    QTest::newRow("another user's file") << false << "belongs to user 65534";
    QTest::newRow("another user's link to the user's own file") << true << "not a regular file";
}

void TestModuleUpdate::bypassFileOfAnotherUserIsIgnored()
{
    QFETCH(bool, link);
    QFETCH(QString, why);
    ModuleRig rig(kAddress);
    rig.addFirmware(modulePattern(1500));
    // The marker is looked for under this exact name in the firmware folder of the rig's temporary
    // root.
    const QString marker = rig.root.path() + "/Module Firmware/korvane_debug_version.txt";
    if (link) {
        // In the link case the marker is a symbolic link to a file in another folder, so the
        // marker itself is not a regular file.
        const QString own = rig.root.addFile("elsewhere", "own.txt", QByteArray());
        QVERIFY(QFile::link(own, marker));
    } else {
        rig.addBypassFile();
    }
    // The tests run as root: the marker itself is given to "nobody".
    QVERIFY(::lchown(QFile::encodeName(marker).constData(), 65534, 65534) == 0);
    rig.makeWidget();
    QVERIFY(rig.startSimulator({moduleOf(ModuleKind::Sectors64, 850)}));
    const QByteArray before = rig.flash(1, 1500);
    rig.setRange(1, 1);
    // Captures the output written during the run, so the reason the marker was ignored can be
    // matched below.
    OutputCapture debug;
    rig.pressUpdate();

    QCOMPARE(rig.boxes(), QStringList{"critical|Firmware matching error|Firmware does not match with the module 1"});
    QCOMPARE(tunnelRequests(*rig.sim), 0u);
    QCOMPARE(rig.flash(1, 1500), before);
    // The dot of the marker's name is escaped because the pattern is a regular expression; the
    // reason must follow the name on the same message.
    QVERIFY2(debug.has("korvane_debug_version\\.txt is ignored: .*" + QRegularExpression::escape(why)),
             qPrintable(debug.text()));
}

void TestModuleUpdate::abortInTheMiddleOfABlock()
{
    // Five blocks, written 1, 2, 3, 4, 0; "Abort" is pressed at the third W
    // line of block 3 and noticed right after that chunk.
    ModuleRig rig(kAddress);
    // 5 * 1024 bytes give exactly five full blocks of 1024.
    rig.addFirmware(modulePattern(5 * 1024));
    rig.makeWidget();
    QVERIFY(rig.startSimulator({moduleOf(ModuleKind::Sectors64), moduleOf(ModuleKind::Sectors64)}));
    const QByteArray before = rig.flash(1, 5 * 1024);
    int writeLines = 0;
    rig.abortWhen([&writeLines](const module_sim::Request &request) {
        // With eight W lines per 1024-byte block, blocks 1 and 2 take 16 lines and the 19th is the
        // third line of block 3.
        return isWriteLine(request) && ++writeLines == 19;
    });
    rig.setRange(1, 2);
    rig.pressUpdate();

    QCOMPARE(rig.boxes(), QStringList{"information|Flashmere(ETN)|User cancel the operation."});
    const std::vector<module_sim::IspCommand> commands = rig.sim->ispCommands(1);
    // Blocks 1 and 2 are copied whole, block 3 only the 3 * 128 = 384 bytes written before the
    // abort was noticed, and block 0 with a length of 0.
    QCOMPARE(lines(commands, "C "), (QStringList{"C 1024 33555200 1024", "C 2048 33555200 1024",
                                                 "C 3072 33555200 384", "C 0 33555200 0"}));
    // No read-back and no "G " line follow the abort, and module 1 is neither running nor
    // released.
    QVERIFY(lines(commands, "R ").isEmpty());
    QVERIFY(lines(commands, "G ").isEmpty());
    const module_sim::ModuleState state = rig.sim->state(1);
    QVERIFY(!state.running);
    QCOMPARE(state.releases, 0);
    // The run stops at module 1; module 2 is never selected.
    QCOMPARE(rig.sim->state(2).selects, 0);
    // The flash was erased and blocks 1 and 2 written; block 0 stays erased,
    // so the module stays in its boot loader.
    QVERIFY(rig.flash(1, 5 * 1024) != before);
    // The first 1024 bytes are block 0, still all erased.
    QCOMPARE(rig.flash(1, 1024), QByteArray(1024, '\xff'));
    QVERIFY(!rig.widget->progressDialog()->isVisible());
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
}

void TestModuleUpdate::abortWhileWritingBlock0()
{
    // Two blocks, written 1 then 0; "Abort" is noticed after the second
    // chunk of block 0. Block 0 is not copied, so the module has no vector
    // table in front of an incomplete image and stays in its boot loader,
    // from which the next update goes through.
    ModuleRig rig(kAddress);
    const QByteArray data = modulePattern(2 * 1024);
    rig.addFirmware(data);
    rig.makeWidget();
    QVERIFY(rig.startSimulator({moduleOf(ModuleKind::Sectors64)}));
    int writeLines = 0;
    rig.abortWhen([&writeLines](const module_sim::Request &request) {
        // 8 lines fill block 1, so the abort comes at the second chunk of block 0.
        return isWriteLine(request) && ++writeLines == 8 + 2;
    });
    rig.setRange(1, 1);
    rig.pressUpdate();

    QCOMPARE(rig.boxes(), QStringList{"information|Flashmere(ETN)|User cancel the operation."});
    // Block 1 is copied whole and block 0 with a length of 0.
    QCOMPARE(lines(rig.sim->ispCommands(1), "C "), (QStringList{"C 1024 33555200 1024", "C 0 33555200 0"}));
    QCOMPARE(rig.flash(1, 1024), QByteArray(1024, '\xff'));
    module_sim::ModuleState state = rig.sim->state(1);
    QVERIFY(state.inBootLoader);
    QVERIFY(!state.running);

    // The same rig, tab and simulator are used again without a restart, so the second press starts
    // from the module left in its boot loader.
    rig.pressUpdate();
    QCOMPARE(rig.boxes(), QStringList{QString::fromLatin1(kOneUpdatedBox).arg(1)});
    QCOMPARE(rig.flash(1, data.size()), expectedModuleImage(data));
    state = rig.sim->state(1);
    QVERIFY(state.running);
    QCOMPARE(state.releases, 1);
}

void TestModuleUpdate::abortBeforeTheErase()
{
    // "Abort" pressed while module 1 is identified: the window handles it
    // before the erase; the module keeps its flash and is released, module 2
    // is not touched.
    ModuleRig rig(kAddress);
    rig.addFirmware(modulePattern(2 * 1024));
    rig.makeWidget();
    QVERIFY(rig.startSimulator({moduleOf(ModuleKind::Sectors64), moduleOf(ModuleKind::Sectors64)}));
    const QByteArray before = rig.flash(1, 256 * 1024);
    // The abort is triggered when the "J" request, sent with its CR LF ending, reaches the
    // simulator.
    rig.abortWhen([](const module_sim::Request &request) { return request.text() == "J\r\n"; });
    rig.setRange(1, 2);
    rig.pressUpdate();

    QCOMPARE(rig.boxes(), QStringList{"information|Flashmere(ETN)|User cancel the operation."});
    const std::vector<module_sim::IspCommand> commands = rig.sim->ispCommands(1);
    // The logged ISP command is stored without the line ending, and "J" is the last one, so
    // nothing was erased or written after it.
    QCOMPARE(QString::fromStdString(commands.back().line), QStringLiteral("J"));
    // A 256 KiB snapshot taken before the run is compared whole.
    QCOMPARE(rig.flash(1, 256 * 1024), before);
    const module_sim::ModuleState state = rig.sim->state(1);
    QCOMPARE(state.releases, 1);
    QCOMPARE(state.finishes, 1);
    QVERIFY(!state.running);
    QCOMPARE(rig.sim->state(2).selects, 0);
    QVERIFY(rig.child<QPushButton>("button_update")->isEnabled());
}

void TestModuleUpdate::choicesStoredAndRestored()
{
    ModuleRig rig(kAddress);
    // Two files of the same model; the test chooses the second, so the stored file name cannot
    // come from a default first entry.
    rig.addFirmware(modulePattern(700), "Qm-AN4T-01_a.hex");
    rig.addFirmware(modulePattern(700, 3), "Qm-AN4T-01_b.hex");
    rig.makeWidget();
    QVERIFY(rig.startSimulator(std::vector<ModuleConfig>(3, moduleOf(ModuleKind::Sectors16))));
    rig.chooseFirmware("Qm-AN4T-01_b");
    rig.setRange(2, 3);
    rig.pressUpdate();
    QCOMPARE(rig.boxes().size(), 1);
    QVERIFY(rig.boxes().first().startsWith("information|"));

    QSettings settings;
    // Values are stored as text: the numbers as "2" and "3", the check box as "true"; the port is
    // never stored.
    QCOMPARE(settings.value("Module/Settings/filename").toString(), QStringLiteral("Qm-AN4T-01_b"));
    QCOMPARE(settings.value("Module/Settings/ip").toString(), rig.address);
    QCOMPARE(settings.value("Module/Settings/module_number_start").toString(), QStringLiteral("2"));
    QCOMPARE(settings.value("Module/Settings/module_number_end").toString(), QStringLiteral("3"));
    QCOMPARE(settings.value("Module/Settings/end_enable").toString(), QStringLiteral("true"));
    QVERIFY(!settings.contains("Module/Settings/port"));

    // A new tab shows the same choices.
    ModuleFirmwareWidget again;
    QCOMPARE(again.findChild<QComboBox *>("comboBox_firmware_file")->currentText(), QStringLiteral("Qm-AN4T-01_b"));
    const QStringList octets = rig.address.split('.');
    // The first two octets are not compared here; only the third and fourth are.
    QCOMPARE(again.findChild<QLineEdit *>("lineEdit_ip3")->text(), octets[2]);
    QCOMPARE(again.findChild<QLineEdit *>("lineEdit_ip4")->text(), octets[3]);
    QCOMPARE(again.findChild<QSpinBox *>("spinbox_module_number_start")->value(), 2);
    QCOMPARE(again.findChild<QSpinBox *>("spinbox_module_number_end")->value(), 3);
    QVERIFY(again.findChild<QCheckBox *>("checkBox_end")->isChecked());
    QVERIFY(again.findChild<QSpinBox *>("spinbox_module_number_end")->isEnabled());
    // The port field shows 502 although nothing was stored for it.
    QCOMPARE(again.findChild<QLineEdit *>("lineEdit_port")->text(), QStringLiteral("502"));
}

void TestModuleUpdate::leadingZerosInTheAddress()
{
    // "127.000.005.010" must reach 127.0.5.10, not 127.0.5.8 (inet_addr reads
    // a leading zero as octal); the stored text stays as typed.
    ModuleRig rig(QStringLiteral("127.0.5.10"));
    const QByteArray data = modulePattern(700);
    rig.addFirmware(data, "Qm-AN4T-01_a.hex");
    rig.makeWidget();
    QVERIFY(rig.startSimulator({moduleOf(ModuleKind::Sectors16)}));
    QStringList octets = rig.address.split('.');
    for (QString &octet : octets)
        octet = octet.rightJustified(3, QLatin1Char('0'));
    const QString typed = octets.join('.');
    setAddressFields(rig.widget.get(), typed);
    rig.setRange(1, 1);
    rig.pressUpdate();

    QCOMPARE(rig.boxes(), QStringList{QString::fromLatin1(kOneUpdatedBox).arg(1)});
    QCOMPARE(rig.flash(1, data.size()), expectedModuleImage(data));
    // The stored address is the padded text, not the address that was reached.
    QCOMPARE(QSettings().value("Module/Settings/ip").toString(), typed);
}

// summary holds %1 for the rig's address; secondCode is the model code of module 2, and bypass
// places the marker file.
void TestModuleUpdate::historyLine_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<int>("secondCode");  // model code of module 2
    QTest::addColumn<bool>("bypass");
    QTest::addColumn<QString>("summary");

    QTest::newRow("updated") << 2 << 3 << 1062 << false
                             << "Flashmere(ETN)|module|%1 modules 2-3|updated||Burning firmware successful. "
                                "Firmware of module 2-3 has been updated.";
    // Module 2's code is refused, so the entry for modules 1-3 records the refusal with the box's
    // title and text.
    QTest::newRow("refused by the model check")
        << 1 << 3 << 849 << false
        << "Flashmere(ETN)|module|%1 modules 1-3|refused|Firmware matching error|"
           "Firmware does not match with the module 2";
    // With the marker present, the same refused code on module 2 is updated, and the entry records
    // that the model check was skipped.
    QTest::newRow("one module, model check skipped")
        << 2 << 2 << 849 << true
        << "Flashmere(ETN)|module|%1 modules 2|updated||Burning firmware successful. Firmware of module 2 has "
           "been updated.";
}

void TestModuleUpdate::historyLine()
{
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(int, secondCode);
    QFETCH(bool, bypass);
    QFETCH(QString, summary);

    ModuleRig rig(kAddress);
    rig.addFirmware(modulePattern(1500));
    if (bypass)
        rig.addBypassFile();
    rig.makeWidget();
    QVERIFY(rig.startSimulator({moduleOf(ModuleKind::Sectors16), moduleOf(ModuleKind::Sectors16, uint16_t(secondCode)),
                                moduleOf(ModuleKind::Sectors16)}));
    rig.setRange(start, end);
    rig.pressUpdate();

    flashmere::HistoryEntry entry;
    QString why;
    // onlyHistoryEntry is expected to yield one entry; when it does not, why holds the reason and
    // is printed as the failure message.
    QVERIFY2(onlyHistoryEntry(entry, why), qPrintable(why));
    QCOMPARE(historySummary(entry), summary.arg(rig.address));
    QCOMPARE(entry.modelCheckSkipped, bypass);
    // canonicalFilePath resolves links and relative parts, so the entry must record the firmware's
    // real path.
    const QString firmware =
        QFileInfo(rig.root.path() + "/Module Firmware/" + ModuleRig::kFirmwareName).canonicalFilePath();
    QCOMPARE(QString::fromStdString(entry.firmwarePath), firmware);
    // The recorded hash must equal the SHA-256 of the firmware file's contents.
    QCOMPARE(entry.firmwareSha256, flashmere::sha256OfFile(firmware.toStdString()));
}

// QTEST_MAIN supplies main(), creating the application and running every slot; the .moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestModuleUpdate)
#include "tst_module_update.moc"
