// The firmware folder catalogue and the rules that restore stored choices.
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>
#include <sys/stat.h>

#include "catalogue.h"
#include "harness.h"

namespace {
// Flattens each item into "text=file name", taking only the file name from the path stored as
// Qt::UserRole data. This lets the rows be compared without the temporary folder's location. A box
// with no items gives an empty list.
QStringList entries(const QComboBox &box)
{
    QStringList list;
    for (int i = 0; i < box.count(); ++i)
        list << box.itemText(i) + QLatin1Char('=') + QFileInfo(box.itemData(i, Qt::UserRole).toString()).fileName();
    return list;
}
}  // namespace

// Drives catalogue::loadFirmwareCatalogue through real temporary folders, a QComboBox and a
// QTextEdit. It also checks the restore* helpers, which turn a stored QVariant (absent, text or
// number) into a widget value, falling back to a fixed default when the value is missing or out of
// range.
class TestCatalogue : public QObject {
    Q_OBJECT

private slots:
    void listsMatchingFiles_data();
    void listsMatchingFiles();
    void onlyRegularFilesListed();
    void itemDataIsAbsolutePath();
    void readme();
    void chosenFileAboveReadme();
    void missingFolder();
    void selection_data();
    void selection();
    void ipOctets_data();
    void ipOctets();
    void listenPort_data();
    void listenPort();
    void moduleRange_data();
    void moduleRange();
    void nodeId_data();
    void nodeId();
    void comPort_data();
    void comPort();
};

// Each row gives the files to create, the name filters and the sorted entries expected. The last
// row shows that two files differing only in extension case both get listed, with the same display
// text, so entry texts are not unique.
void TestCatalogue::listsMatchingFiles_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("filters");
    QTest::addColumn<QStringList>("expected");  // sorted "text=file name"

    const QStringList hexFilters{"*.hex", "*.HEX"};
    const QStringList binFilters{"*.bin", "*.BIN"};
    QTest::newRow("both cases of extension") << QStringList{"A.HEX", "b.hex"} << hexFilters << QStringList{"A=A.HEX", "b=b.hex"};
    // "c.Hex" matches neither pattern letter for letter, yet it is expected exactly once. So
    // matching ignores case, and a file matched by both filters is still not listed twice.
    QTest::newRow("mixed-case extension listed once") << QStringList{"c.Hex"} << hexFilters << QStringList{"c=c.Hex"};
    // Only the last suffix is dropped from the display text: "fw.rev2.bin" becomes "fw.rev2".
    QTest::newRow("complete base name") << QStringList{"fw.rev2.bin"} << binFilters << QStringList{"fw.rev2=fw.rev2.bin"};
    // Only z.hex is expected: a dot-prefixed name, a name with a further suffix and non-matching
    // extensions are all left out.
    QTest::newRow("other files and hidden files left out")
        << QStringList{"x.txt", ".hidden.hex", "README.txt", "y.hex.bak", "z.hex"} << hexFilters << QStringList{"z=z.hex"};
    QTest::newRow("same name, two extension cases")
        << QStringList{"fw.bin", "fw.BIN"} << binFilters << QStringList{"fw=fw.BIN", "fw=fw.bin"};
}

void TestCatalogue::listsMatchingFiles()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, filters);
    QFETCH(QStringList, expected);

    TempFirmwareRoot root;
    for (const QString &f : files)
        root.addFile("Firmware", f, ":00000001FF\n");
    // The name matches "*.hex", so this checks the entry filter rejects directories and does not
    // just match names.
    QDir(root.path()).mkpath("Firmware/sub.hex");  // a directory is never an entry

    QComboBox box;
    QTextEdit explain;
    catalogue::loadFirmwareCatalogue(&box, &explain, "Firmware", filters, "Firmware/README.txt");
    QStringList got = entries(box);
    // The catalogue's insertion order is not what this test fixes, so both sides are compared
    // sorted.
    got.sort();
    QCOMPARE(got, expected);
    // The first entry becomes current whenever anything was listed; an empty box keeps index -1.
    QCOMPARE(box.currentIndex(), expected.isEmpty() ? -1 : 0);
}

// A device, a pipe or a dangling link named like firmware would freeze or
// exhaust the program once chosen; a link to a real file is fine.
void TestCatalogue::onlyRegularFilesListed()
{
    TempFirmwareRoot root;
    root.addFile("Firmware", "real.hex", ":00000001FF\n");
    const QString outside = root.addFile("Elsewhere", "target.hex", ":00000001FF\n");
    const QString folder = root.path() + "/Firmware/";
    // A link whose target is a regular file outside the folder; it must be listed under the link's
    // own name, as the "link=link.hex" entry shows.
    QVERIFY(QFile::link(outside, folder + "link.hex"));
    // A link to a character device, which must not be listed.
    QVERIFY(QFile::link("/dev/zero", folder + "zero.hex"));
    // The target path is never created, so this link dangles.
    QVERIFY(QFile::link(root.path() + "/nowhere.hex", folder + "dangling.hex"));
    // A named pipe with a matching name; opening one for reading could block, so it must be left
    // out.
    QCOMPARE(::mkfifo(QFile::encodeName(folder + "pipe.hex").constData(), 0600), 0);

    QComboBox box;
    QTextEdit explain;
    catalogue::loadFirmwareCatalogue(&box, &explain, "Firmware", {"*.hex", "*.HEX"}, "Firmware/README.txt");
    QStringList got = entries(box);
    got.sort();
    // Only the regular file and the link to a regular file remain, out of the four entries created
    // beside real.hex.
    QCOMPARE(got, QStringList({"link=link.hex", "real=real.hex"}));
}

void TestCatalogue::itemDataIsAbsolutePath()
{
    TempFirmwareRoot root;
    const QString path = root.addFile("Coupler Firmware", "fw.hex", ":00000001FF\n");
    QComboBox box;
    // This item is added before loading to show that existing entries stay and new ones are
    // appended after them.
    box.addItem("kept");  // the list is not cleared first
    QTextEdit explain;
    catalogue::loadFirmwareCatalogue(&box, &explain, "Coupler Firmware", {"*.hex", "*.HEX"}, "Coupler Firmware/README.txt");
    // The kept item plus fw.hex; the README-less folder adds nothing else.
    QCOMPARE(box.count(), 2);
    QCOMPARE(box.itemText(0), QStringLiteral("kept"));
    // The item data must equal the exact path addFile returned, with the space in the folder name
    // intact.
    QCOMPARE(box.itemData(1, Qt::UserRole).toString(), path);
    QVERIFY(QDir::isAbsolutePath(path));
    // The path uses forward slashes only, whatever the platform would print.
    QVERIFY(!path.contains('\\'));
}

void TestCatalogue::readme()
{
    TempFirmwareRoot root;
    root.addFile("COP Firmware", "README.txt", "Use <b>v2</b> for boards from 2024 on.");
    QComboBox box;
    QTextEdit explain;
    catalogue::loadFirmwareCatalogue(&box, &explain, "COP Firmware", {"*.hex", "*.HEX"}, "COP Firmware/README.txt");
    // The markup in the README is rendered, so the plain text has no tags left.
    QCOMPARE(explain.toPlainText(), QStringLiteral("Use v2 for boards from 2024 on."));
    // Bold survives as a CSS font weight in the generated HTML; either 600 or 700 is accepted.
    QVERIFY(explain.toHtml().contains("font-weight:600") || explain.toHtml().contains("font-weight:700"));

    // This README has "<" signs but is expected back verbatim, newline included. So it is shown as
    // plain text rather than being parsed as markup.
    root.addFile("Plain", "README.txt", "1 < 2 and <nothing special\nsecond line");
    QTextEdit plain;
    catalogue::loadFirmwareCatalogue(&box, &plain, "Plain", {"*.hex"}, "Plain/README.txt");
    QCOMPARE(plain.toPlainText(), QStringLiteral("1 < 2 and <nothing special\nsecond line"));
}

// With the kind of its files, the view shows what the chosen file is above
// the README, again at each change of choice; the README keeps its own
// formats, the file's lines are plain text whatever they hold.
void TestCatalogue::chosenFileAboveReadme()
{
    TempFirmwareRoot root;
    const QByteArray firmware = ":00000001FF\n";
    root.addFile("Coupler Firmware", "a.hex", firmware);
    root.addFile("Coupler Firmware", "b.hex", firmware);
    // The digest is computed from the same bytes written to b.hex, so b.json describes b.hex
    // correctly. a.hex has no description file at all.
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(firmware, QCryptographicHash::Sha256).toHex());
    // The notes hold markup that must later appear literally in the view.
    root.addFile("Coupler Firmware", "b.json",
                 QString(R"({"kind": "coupler", "version": "2.10.0", "notes": "<b>not bold</b>", "sha256": "%1"})")
                     .arg(sha)
                     .toUtf8());
    // A centred level-1 heading followed by a paragraph with bold text; readmeIntact checks that
    // these formats survive.
    root.addFile("Coupler Firmware", "README.txt", "<h1 align=\"center\">Read me</h1><p>Second <b>line</b></p>");
    QComboBox box;
    QTextEdit explain;
    catalogue::loadFirmwareCatalogue(&box, &explain, "Coupler Firmware", {"*.hex"}, "Coupler Firmware/README.txt",
                                     "coupler");

    // Checks that the README starts at block firstBlock with its heading level, centring and
    // following line intact, and that bold is still in the HTML. firstBlock is the count of
    // description lines plus one blank line: 1 + 1 = 2 for "no description", 3 + 1 = 4 for b's
    // three lines.
    const auto readmeIntact = [&explain](int firstBlock) {
        const QTextBlock heading = explain.document()->findBlockByNumber(firstBlock);
        return heading.text() == "Read me" && heading.blockFormat().alignment() == Qt::AlignHCenter
               && heading.blockFormat().headingLevel() == 1 && heading.next().text() == "Second line"
               && explain.toHtml().contains("font-weight:600");
    };
    box.setCurrentIndex(box.findText("a"));
    // a.hex has no description, so one line "no description", then an empty line, then the README.
    QCOMPARE(explain.toPlainText(), QStringLiteral("no description\n\nRead me\nSecond line"));
    QVERIFY(readmeIntact(2));
    // The description lines must not take the README's centring or heading level.
    QCOMPARE(explain.document()->firstBlock().blockFormat().alignment(), Qt::AlignLeft);
    QCOMPARE(explain.document()->firstBlock().blockFormat().headingLevel(), 0);

    box.setCurrentIndex(box.findText("b"));
    // Version and notes come from b.json, with the notes kept as literal text. "unsigned" follows
    // because no signature file sits beside b.json.
    QCOMPARE(explain.toPlainText(),
             QStringLiteral("Version: 2.10.0\nNotes: <b>not bold</b>\nSignature: unsigned\n\nRead me\nSecond line"));
    QVERIFY(readmeIntact(4));

    // Loaded again (the same view), the view follows the new list alone.
    box.clear();
    // Loading again into the same view after clearing the box; the expected text shows that the
    // first load's handling of choice changes leaves no extra lines.
    catalogue::loadFirmwareCatalogue(&box, &explain, "Coupler Firmware", {"*.hex"}, "Coupler Firmware/README.txt",
                                     "coupler");
    box.setCurrentIndex(box.findText("a"));
    QCOMPARE(explain.toPlainText(), QStringLiteral("no description\n\nRead me\nSecond line"));
    box.clear();
    // With no entry chosen, only the README remains in the view.
    QCOMPARE(explain.toPlainText(), QStringLiteral("Read me\nSecond line"));
}

void TestCatalogue::missingFolder()
{
    TempFirmwareRoot root;
    QComboBox box;
    QTextEdit explain;
    // Neither the folder nor its README exists, so the box stays empty and the view gets no text.
    catalogue::loadFirmwareCatalogue(&box, &explain, "ECAT Firmware", {"*.bin", "*.BIN"}, "ECAT Firmware/README.txt");
    QCOMPARE(box.count(), 0);
    QVERIFY(explain.toPlainText().isEmpty());
}

// The box will hold "a", "b", "fw", "fw". A match must be exact and case-sensitive, and the first
// of equal texts wins (index 2, not 3). Every other case expects 0, the index QComboBox already
// selects once items are added.
void TestCatalogue::selection_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("absent") << QVariant() << 0;
    QTest::newRow("match") << QVariant("b") << 1;
    QTest::newRow("first of equal texts") << QVariant("fw") << 2;
    QTest::newRow("case differs") << QVariant("B") << 0;
    QTest::newRow("no longer present") << QVariant("gone") << 0;
    QTest::newRow("empty text") << QVariant("") << 0;
}

void TestCatalogue::selection()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    QComboBox box;
    box.addItems({"a", "b", "fw", "fw"});
    catalogue::selectEntryByText(&box, stored);
    QCOMPARE(box.currentIndex(), expected);
}

// An absent or unusable value gives 192.168.0.212. Otherwise the first dotted quad found anywhere
// in the text is used, so trailing letters are ignored.
void TestCatalogue::ipOctets_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << QVariant() << "192.168.0.212";
    QTest::newRow("plain") << QVariant("10.1.2.3") << "10.1.2.3";
    QTest::newRow("letters after a quad") << QVariant("172.16.5.9abc") << "172.16.5.9";
    QTest::newRow("no quad") << QVariant("hello") << "192.168.0.212";
    // An empty octet means no quad can be found, so the default is used rather than filling in a
    // 0.
    QTest::newRow("empty octet") << QVariant("192..0.1") << "192.168.0.212";
    QTest::newRow("octet above 255 searched on") << QVariant("300.1.2.3") << "00.1.2.3";
    // Octets stay as the text that was stored; leading zeros are not stripped.
    QTest::newRow("leading zeros") << QVariant("010.001.000.099") << "010.001.000.099";
}

void TestCatalogue::ipOctets()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);
    const auto octets = catalogue::restoreIpOctets(stored);
    // Four octet texts are expected, joined here with dots to compare with the expected address.
    QCOMPARE(QStringList({octets[0], octets[1], octets[2], octets[3]}).join('.'), expected);
}

// An absent value gives 23456, but text that is not a number gives 0 rather than that default.
void TestCatalogue::listenPort_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("absent") << QVariant() << 23456;
    QTest::newRow("number") << QVariant("40000") << 40000;
    QTest::newRow("not a number") << QVariant("abc") << 0;
}

void TestCatalogue::listenPort()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    QCOMPARE(catalogue::restoreListenPort(stored), expected);
}

// The start must be 1 to 16, or else it becomes 1. The end is kept only when it lies between the
// start and 16; otherwise it becomes the start. The flag is 1 only for the text "true".
void TestCatalogue::moduleRange_data()
{
    QTest::addColumn<QVariant>("start");
    QTest::addColumn<QVariant>("end");
    QTest::addColumn<QVariant>("flag");
    QTest::addColumn<QString>("expected");  // start-end-flag
    QTest::newRow("absent") << QVariant() << QVariant() << QVariant() << "1-1-0";
    QTest::newRow("kept") << QVariant("3") << QVariant("9") << QVariant("true") << "3-9-1";
    QTest::newRow("start 0") << QVariant("0") << QVariant("5") << QVariant("false") << "1-5-0";
    // The start is replaced by 1 and the absent end then defaults to that start, giving 1-1.
    QTest::newRow("start 17") << QVariant("17") << QVariant() << QVariant() << "1-1-0";
    QTest::newRow("start not a number") << QVariant("x") << QVariant("4") << QVariant() << "1-4-0";
    // 20 is beyond 16, so the end falls back to the start, 3.
    QTest::newRow("end 20 with start 3") << QVariant("3") << QVariant("20") << QVariant("true") << "3-3-1";
    QTest::newRow("end below start") << QVariant("8") << QVariant("2") << QVariant() << "8-8-0";
    QTest::newRow("end 16") << QVariant("16") << QVariant("16") << QVariant() << "16-16-0";
}

void TestCatalogue::moduleRange()
{
    QFETCH(QVariant, start);
    QFETCH(QVariant, end);
    QFETCH(QVariant, flag);
    QFETCH(QString, expected);
    const catalogue::ModuleRange r = catalogue::restoreModuleRange(start, end, flag);
    // The three fields are packed as "start-end-flag" to match the expected column.
    QCOMPARE(QStringLiteral("%1-%2-%3").arg(r.start).arg(r.end).arg(r.endEnabled ? 1 : 0), expected);
}

// Node ids from 1 to 127 are kept; anything else, including 0, 128, negative numbers and text,
// gives 1.
void TestCatalogue::nodeId_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("absent") << QVariant() << 1;
    QTest::newRow("127") << QVariant("127") << 127;
    QTest::newRow("128") << QVariant("128") << 1;
    QTest::newRow("0") << QVariant("0") << 1;
    QTest::newRow("negative") << QVariant("-4") << 1;
    QTest::newRow("not a number") << QVariant("node") << 1;
    QTest::newRow("42") << QVariant("42") << 42;
}

void TestCatalogue::nodeId()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    QCOMPARE(catalogue::restoreNodeId(stored), expected);
}

// The stored port number is looked up in the list {1, 3, 5, 5}. The result is the index of its
// last occurrence, or -1 when it is absent, not listed or not a bare number, as with "COM3".
void TestCatalogue::comPort_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("absent") << QVariant() << -1;
    QTest::newRow("present") << QVariant("3") << 1;
    QTest::newRow("last of equal numbers") << QVariant("5") << 3;
    QTest::newRow("gone") << QVariant("9") << -1;
    QTest::newRow("not a number") << QVariant("COM3") << -1;
}

void TestCatalogue::comPort()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    // The list holds the available port numbers in order; the result is an index into it, not a
    // port number.
    QCOMPARE(catalogue::restoreComPortIndex({1, 3, 5, 5}, stored), expected);
}

// QTEST_MAIN creates the application object that the QComboBox and QTextEdit in these tests need.
QTEST_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
