// The family table: every row whole and consistent with the others, and a
// row that lacks a column is caught.
#include <QtTest>
#include <functional>
#include <set>

#include "families.h"
#include "history.h"

using Change = std::function<void(flashmere::Family &, families::Family &)>;
// Registers Change with Qt's meta-type system so that a std::function can serve as a QTest data
// column.
Q_DECLARE_METATYPE(Change)

namespace {

// Two targets that differ in every field.
families::Target sampleTarget(int n)
{
    families::Target t;
    // Each field is offset by n, so the samples for 0 and 1 differ in whatever field a device key
    // or target text reads.
    t.ip = "192.0.2." + std::to_string(10 + n);
    t.listenPort = 4000 + n;
    t.moduleStart = 1 + n;
    t.moduleEnd = 3 + n;
    t.com = 7 + n;
    t.device = "/dev/ttyS" + std::to_string(n);
    t.node = 5 + n;
    t.adapter = "veth" + std::to_string(n);
    t.slave = 2 + n;
    return t;
}

bool filled(const char *text)
{
    // A null pointer and an empty text both count as unfilled.
    return text && *text;
}

// What is missing or inconsistent in one row; empty when it is whole.
QStringList problemsOf(const families::Family &row)
{
    QStringList problems;
    const flashmere::Family &names = row.names;
    if (!filled(names.kind))
        problems << "no kind";
    if (!filled(names.name))
        problems << "no name";
    if (!filled(names.program))
        problems << "no program";
    if (!filled(names.firmwareFolder))
        problems << "no firmware folder";
    // The extension must start with a dot and have at least one character after it, so "." alone
    // counts as missing.
    if (!filled(names.firmwareExtension) || names.firmwareExtension[0] != '.' || !names.firmwareExtension[1])
        problems << "no firmware extension";
    if (names.targetParts == 0)
        problems << "no target parts";
    // A firmware file is read one way: by an Intel HEX profile of the
    // family's capacity, or by a raw binary reader.
    if (!names.profile == !row.loadBinary)
        problems << "not one firmware reader";
    // A capacity of zero always fails. With a profile, the capacity must also equal the profile's.
    if (row.capacity == 0 || (names.profile && row.capacity != size_t(names.profile->capacity)))
        problems << "capacity";
    if (!row.update)
        problems << "no update";
    if (!row.survey)
        problems << "no survey";
    if (!row.scan || row.scanColumns.empty())
        problems << "no scan";
    // Two jobs on one device would run at once in one program and collide
    // with a window: the device is locked by its key or opened exclusively.
    if (!row.lockedDevice && !row.deviceFile)
        problems << "neither locked nor opened alone";
    if (!row.deviceKey) {
        problems << "no device key";
    } else {
        // The keys of the two samples must be non-empty and must differ. A key function that
        // ignores its target, like the one that always returns "x", is caught here.
        const std::string a = row.deviceKey(sampleTarget(0)), b = row.deviceKey(sampleTarget(1));
        if (a.empty() || a == b)
            problems << "device key not of the target";
    }
    // The history names the target as the command line does, from the
    // parts its line holds.
    const families::Target target = sampleTarget(0);
    const std::string text = names.targetText(target.fields());
    flashmere::HistoryEntry entry;
    entry.kind = names.kind ? names.kind : "";
    // Assigning through a reference to the TargetFields base copies only the target's fields into
    // the entry and leaves kind as set above.
    static_cast<flashmere::TargetFields &>(entry) = target.fields();
    // The text must be non-empty and must differ between the two samples. A row whose target parts
    // are only the listen port fails this, since a listen port adds no text.
    if (text.empty() || names.targetText(sampleTarget(1).fields()) == text)
        problems << "no target text";
    else if (flashmere::familyOf(entry.kind) == &names) {
        QTemporaryDir dir;
        const std::string path = dir.filePath("history.jsonl").toStdString();
        // A failed append yields an empty HistoryRead, which the size check below then reports.
        const flashmere::HistoryRead read =
            flashmere::appendHistory(entry, nullptr, path) ? flashmere::readHistory(path) : flashmere::HistoryRead();
        // The new file must hold exactly one entry, and that entry must name the target with the
        // same text the row makes.
        if (read.entries.size() != 1 || read.entries[0].targetText() != text)
            problems << "history target text";
    }
    return problems;
}

families::Family rowWith(const families::Family &base, const flashmere::Family &names)
{
    // The braces follow the order of families::Family's members, so a member added there needs its
    // place here.
    return {names,       base.capacity, base.loadBinary, base.deviceKey, base.lockedDevice, base.deviceFile,
            base.update, base.survey,   base.scan,       base.scanColumns};
}

}  // namespace

class TestFamilies : public QObject {
    Q_OBJECT
private slots:
    void everyRowIsWhole();
    void rowsAreOneTable();
    void aMissingColumnIsCaught_data();
    void aMissingColumnIsCaught();
};

void TestFamilies::everyRowIsWhole()
{
    // The table must hold four rows, the four kinds that kindList names below.
    QCOMPARE(int(families::table().size()), 4);
    for (const families::Family *row : families::table())
        QVERIFY2(problemsOf(*row).isEmpty(), qPrintable(QString(row->names.kind) + ": " + problemsOf(*row).join(", ")));
}

// The names part and the table list the same families in one order, each
// found by its kind, with names no two share.
void TestFamilies::rowsAreOneTable()
{
    const std::vector<const flashmere::Family *> &names = flashmere::families();
    const std::vector<const families::Family *> &rows = families::table();
    QCOMPARE(rows.size(), names.size());
    std::set<std::string> kinds, titles, folders;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Each row's names must be the very object at the same index in the names list, compared
        // by address.
        QCOMPARE(&rows[i]->names, names[i]);
        QCOMPARE(families::familyOf(names[i]->kind), rows[i]);
        QCOMPARE(flashmere::familyOf(names[i]->kind), names[i]);
        // insert returns false as its second value for a repeat, which catches a kind, title or
        // folder that two rows share.
        QVERIFY(kinds.insert(names[i]->kind).second);
        QVERIFY(titles.insert(names[i]->name).second);
        QVERIFY(folders.insert(names[i]->firmwareFolder).second);
    }
    // Lookup is exact: a different case, an empty text or a kind that is not listed finds no
    // family.
    QVERIFY(!families::familyOf("Coupler") && !flashmere::familyOf("") && !flashmere::familyOf("canopen"));
    QCOMPARE(flashmere::kindList(), std::string("coupler, module, canbus or ecat"));
}

void TestFamilies::aMissingColumnIsCaught_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("problem");
    // Each row gives a name, the index of the table row to change, the change itself and the
    // problem text expected.
    const auto add = [](const char *name, int row, Change change, const char *problem) {
        QTest::newRow(name) << row << change << QString(problem);
    };
    add("no kind", 0, [](flashmere::Family &n, families::Family &) { n.kind = ""; }, "no kind");
    add("no name", 1, [](flashmere::Family &n, families::Family &) { n.name = nullptr; }, "no name");
    add("no program", 2, [](flashmere::Family &n, families::Family &) { n.program = ""; }, "no program");
    add("no folder", 3, [](flashmere::Family &n, families::Family &) { n.firmwareFolder = nullptr; },
        "no firmware folder");
    add("bare extension", 0, [](flashmere::Family &n, families::Family &) { n.firmwareExtension = "."; },
        "no firmware extension");
    add("no target parts", 2, [](flashmere::Family &n, families::Family &) { n.targetParts = 0; }, "no target parts");
    add("no profile", 0, [](flashmere::Family &n, families::Family &) { n.profile = nullptr; },
        "not one firmware reader");
    add("no binary reader", 3, [](flashmere::Family &, families::Family &r) { r.loadBinary = nullptr; },
        "not one firmware reader");
    // This capacity is expected to trip the capacity check for row 2.
    add("another's capacity", 2, [](flashmere::Family &, families::Family &r) { r.capacity = 0x100000; },
        "capacity");
    add("no update", 1, [](flashmere::Family &, families::Family &r) { r.update = nullptr; }, "no update");
    add("no survey", 3, [](flashmere::Family &, families::Family &r) { r.survey = nullptr; }, "no survey");
    add("no scan", 2, [](flashmere::Family &, families::Family &r) { r.scan = nullptr; }, "no scan");
    add("no scan table", 1, [](flashmere::Family &, families::Family &r) { r.scanColumns.clear(); }, "no scan");
    add("no lock", 0, [](flashmere::Family &, families::Family &r) { r.lockedDevice = nullptr; },
        "neither locked nor opened alone");
    add("no device key", 2, [](flashmere::Family &, families::Family &r) { r.deviceKey = nullptr; }, "no device key");
    add("one key for all", 1,
        [](flashmere::Family &, families::Family &r) {
            r.deviceKey = [](const families::Target &) { return std::string("x"); };
        },
        "device key not of the target");
    // A listen port is never part of the text: a target of it alone has none.
    add("no text", 3,
        [](flashmere::Family &n, families::Family &) { n.targetParts = flashmere::kTargetListenPort; },
        "no target text");
}

void TestFamilies::aMissingColumnIsCaught()
{
    QFETCH(int, row);
    QFETCH(Change, change);
    QFETCH(QString, problem);
    const families::Family &base = *families::table()[size_t(row)];
    flashmere::Family names = base.names;
    families::Family changed = rowWith(base, names);
    change(names, changed);
    // The unchanged row rebuilt by rowWith must be whole, so the problem found next comes from the
    // change and not from rowWith.
    QVERIFY(problemsOf(rowWith(base, base.names)).isEmpty());
    // The check only asks that the expected problem be among those found. A change may also cause
    // other problems.
    QVERIFY2(problemsOf(changed).contains(problem), qPrintable(problemsOf(changed).join(", ")));
}

QTEST_GUILESS_MAIN(TestFamilies)
#include "tst_families.moc"
