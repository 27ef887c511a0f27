// The engine's programming run against a scripted tunnel: the whole dialogue
// of a module, block order, flash layout, synchronisation, the read-back
// checks, "Abort" and ranges, without a network or the fixed pauses.
#include <QtTest>
#include <vector>

#include "enginerig.h"
#include "hexcore.h"
#include "module/engine.h"
#include "scriptedtunnel.h"

using flashmere::BoxIcon;
using flashmere::Outcome;
using flashmere::Result;

namespace {

// Fills `size` bytes from a formula mixing the index and the index divided by 256, so stretches
// 256 bytes apart differ: byte 0 is 1, byte 1 is 8, byte 256 is (1792 + 3 + 1) & 0xFF = 4.
QByteArray patternImage(int size)
{
    // Starts zeroed; the loop overwrites every byte, so a size of 0 gives an empty image.
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + (i >> 8) * 3 + 1) & 0xFF);
    return data;
}

// One run over a scripted tunnel with `image` (the rest of the 1 MiB image
// erased, as the loader leaves it).
struct Run {
    // Plays each module's side of the dialogue and keeps the log of every line sent, which the
    // tests compare entry by entry.
    ScriptedTunnel tunnel;
    // Records progress pairs, labels and trace lines; its `stopWhen` hook is how the engine learns
    // of "Abort".
    enginetest::RecordingObserver progress;
    // "Abort", noticed at the engine's next look.
    bool cancel = false;
    // Only the first `imageSize` bytes carry data; the rest stays 0xFF and is what fills a partly
    // used block.
    std::vector<uint8_t> image = std::vector<uint8_t>(1048576, 0xFF);
    // Handed to the engine as the read-back target; tests that need an untouched buffer to look
    // like erased flash refill it before `burn`.
    std::vector<uint8_t> readBack = std::vector<uint8_t>(1048576, 0x00);
    int32_t imageSize = 0;
    // Sleeps go through this clock instead of real waits, so a run takes no wall time.
    enginetest::ScriptedClock clock;

    // Every listed module number gets a default scripted module before any test changes its
    // fields.
    explicit Run(const QByteArray &data, std::initializer_list<int> modules = {1})
    {
        // The data must fit the 1 MiB buffer; nothing here checks that.
        std::copy(data.begin(), data.end(), image.begin());
        imageSize = data.size();
        for (int module : modules)
            tunnel.modules[module] = ScriptedTunnel::Module();
        // Polled by the engine through the observer, so setting `cancel` from a tunnel callback
        // takes effect at the engine's next look, not at once.
        progress.stopWhen = [this](const enginetest::RecordingObserver &) { return cancel; };
    }

    // Builds a fresh engine for the module range `start`..`end` on every call; the factory ignores
    // both arguments and lends out the same tunnel each time.
    Outcome burn(int start, int end)
    {
        module::ModuleTarget target;
        target.start = start;
        target.end = end;
        // Sleeps are logged into the tunnel, which is why "sleep N" entries sit between command
        // lines in the expected logs.
        clock.onSleep = [this](int ms) { tunnel.note(QStringLiteral("sleep %1").arg(ms)); };
        module::ModuleEngine engine(
            target, [this](const std::string &, int) { return borrowTunnel(tunnel); }, clock);
        engine.setReadBackBuffer(readBack.data(), static_cast<int32_t>(readBack.size()));
        // Passes the image pointer, the number of used bytes and the full buffer length as three
        // separate values.
        return engine.program({image.data(), static_cast<size_t>(imageSize), image.size()}, progress);
    }

    // Collapses runs of equal progress totals, so totals 5, 5, 8, 5 give {5, 8, 5}; a single entry
    // means the total never changed during the run.
    QList<int> maximums() const
    {
        QList<int> totals;
        for (const auto &value : progress.values)
            if (totals.isEmpty() || totals.last() != value.second)
                totals << static_cast<int>(value.second);
        return totals;
    }
    // The "done" half of each progress pair, in the order reported.
    QList<int> values() const
    {
        QList<int> done;
        for (const auto &value : progress.values)
            done << static_cast<int>(value.first);
        return done;
    }
    QStringList labels() const
    {
        QStringList texts;
        for (const std::string &label : progress.labels)
            texts << QString::fromStdString(label);
        return texts;
    }

    // Cuts the module's flash to the image length so it can be compared with `imageBytes()`.
    QByteArray flash(int module) const { return tunnel.modules[module].flash.left(imageSize); }
    QByteArray imageBytes() const { return QByteArray(reinterpret_cast<const char *>(image.data()), imageSize); }
};

// Lines for `count` 128-byte chunks, each a write line then its payload marker; for 3 the
// addresses are 33555200, 33555328 and 33555456, and 8 chunks cover one 1024-byte block.
QStringList chunkLines(int count)
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << QStringLiteral("W %1 128").arg(33555200 + 128 * i) << "data";
    return lines;
}

// Compared byte for byte with the outcome text of each stopped run.
const char kCancelled[] = "User cancel the operation.";

}  // namespace

// QTest runs each private slot as a test; each `_data` slot supplies the rows for the slot of the
// same name.
class TestModuleProgrammer : public QObject {
    Q_OBJECT
private slots:
    void wholeDialogueOfOneModule();
    void blockOrder_data();
    void blockOrder();
    void flashLayout_data();
    void flashLayout();
    void synchronisation_data();
    void synchronisation();
    void readBackChunkMustBeWhole_data();
    void readBackChunkMustBeWhole();
    void abortWhileWritingBlock3();
    void abortWhileWritingBlock0_data();
    void abortWhileWritingBlock0();
    void abortBeforeTheErase();
    void readCountsOfWholeWords_data();
    void readCountsOfWholeWords();
    void abortDuringReadBack();
    void abortBetweenModulesLeavesNextModuleUntouched();
    void rangeStopsAtFailedComparison();
    void successText_data();
    void successText();
    void debugLines();
};

void TestModuleProgrammer::wholeDialogueOfOneModule()
{
    // 1000 bytes: one block of which bytes 1000..1023 are the erased fill;
    // read back in five chunks of 192 and one of 40.
    Run run(patternImage(1000));
    const Outcome outcome = run.burn(1, 1);

    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::Updated));
    QCOMPARE(static_cast<int>(outcome.icon), static_cast<int>(BoxIcon::Information));
    // One module: both selects with their pauses, a single probe answered at once, the prepare and
    // erase of the whole range, then the image's only block.
    QStringList expected{"select 0", "sleep 100", "select 1", "sleep 1000", "?", "Synchronized", "0", "A 0", "J",
                         "U 08988", "P 0 63", "E 0 63", "U 08988"};
    // Eight chunks cover 1024 bytes, so the 24 bytes of erased fill after the image are written
    // and copied as well.
    expected << chunkLines(8) << "P 0 63" << "C 0 33555200 1024";
    expected << "R 0 192" << "R 192 192" << "R 384 192" << "R 576 192" << "R 768 192" << "R 960 40";
    // After a matching read-back, a 24-byte write whose payload is logged as "stub", a pause, then
    // the start line, the release and the finish.
    expected << "W 33555200 24" << "stub" << "sleep 500" << "U 08988" << "G 33555200 T" << "release" << "finish";
    QCOMPARE(run.tunnel.log, expected);
    QCOMPARE(run.flash(1), run.imageBytes());
    // The fill bytes reach flash as 0xFF, the value the image buffer keeps past the data.
    QCOMPARE(run.tunnel.modules[1].flash.mid(1000, 24), QByteArray(24, '\xff'));

    // The total stays the same for the whole run, writing and reading included.
    QCOMPARE(run.maximums(), QList<int>{2001});
    // Write progress goes up by 128 a chunk, but the eighth step is capped at the image size of
    // 1000 rather than 1024; the read chunks then add 192 each.
    QCOMPARE(run.values(),
             (QList<int>{1, 0, 128, 256, 384, 512, 640, 768, 896, 1000, 1024, 1216, 1408, 1600, 1792, 1984}));
    QCOMPARE(run.labels(), (QStringList{"Burning Firmware to module 1...", "Reading flash data on module 1 ...",
                                               "Comparing data of module 1 ..."}));
}

void TestModuleProgrammer::blockOrder_data()
{
    // Blocks are 1024 bytes: 2049 bytes take three blocks, written 1, 2 and then 0, and the last
    // one still copies a full 1024 bytes.
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("copies");
    QTest::newRow("1000 bytes") << 1000 << QStringList{"C 0 33555200 1024"};
    QTest::newRow("2048 bytes") << 2048 << QStringList{"C 1024 33555200 1024", "C 0 33555200 1024"};
    QTest::newRow("2049 bytes") << 2049
                                << QStringList{"C 1024 33555200 1024", "C 2048 33555200 1024", "C 0 33555200 1024"};
    QTest::newRow("1 byte") << 1 << QStringList{"C 0 33555200 1024"};
}

void TestModuleProgrammer::blockOrder()
{
    // Block 0, which holds the vector table, is always written and always last.
    QFETCH(int, size);
    QFETCH(QStringList, copies);
    Run run(patternImage(size));
    QCOMPARE(static_cast<int>(run.burn(1, 1).result), static_cast<int>(Result::Updated));
    QCOMPARE(run.tunnel.entries("C "), copies);
    // Every block begins with a chunk at the base address, so this count equals the number of
    // blocks.
    QCOMPARE(run.tunnel.entries("W 33555200 128").size(), copies.size());
    QCOMPARE(run.flash(1), run.imageBytes());
}

void TestModuleProgrammer::flashLayout_data()
{
    // In these rows "5449" and an id that starts with it give sectors 0..63; "5447" and an empty
    // id give 0..15.
    QTest::addColumn<QByteArray>("partId");
    QTest::addColumn<QString>("range");
    QTest::newRow("5449") << QByteArray("5449") << "0 63";
    QTest::newRow("54490201") << QByteArray("54490201") << "0 63";
    QTest::newRow("5447") << QByteArray("5447") << "0 15";
    QTest::newRow("empty identification") << QByteArray("") << "0 15";
}

void TestModuleProgrammer::flashLayout()
{
    QFETCH(QByteArray, partId);
    QFETCH(QString, range);
    // 2049 bytes make three copies, so four prepare lines are expected: one before the erase and
    // one before each copy.
    Run run(patternImage(2049));
    run.tunnel.modules[1].partId = partId;
    run.burn(1, 1);
    // One erase of the whole range, the prepare line before it and before
    // every copy.
    QCOMPARE(run.tunnel.entries("E "), QStringList{"E " + range});
    const QString prepare = "P " + range;
    QCOMPARE(run.tunnel.entries("P "), (QStringList{prepare, prepare, prepare, prepare}));
    // A copy line is never the first log entry, since every log starts with a select, so `i - 1`
    // is always a valid index.
    for (int i = 0; i < run.tunnel.log.size(); ++i)
        if (run.tunnel.log[i].startsWith("C "))
            QCOMPARE(run.tunnel.log[i - 1], "P " + range);
}

void TestModuleProgrammer::synchronisation_data()
{
    // `syncAfter` is the probe the module answers, where 0 means never; the rows show the engine
    // stops after 15 probes.
    QTest::addColumn<int>("syncAfter");
    QTest::addColumn<QByteArray>("controlReply");
    QTest::addColumn<int>("probes");
    QTest::addColumn<bool>("synchronised");
    QTest::newRow("first probe") << 1 << QByteArray() << 1 << true;
    QTest::newRow("15th probe") << 15 << QByteArray() << 15 << true;
    QTest::newRow("16th probe") << 16 << QByteArray() << 15 << false;
    QTest::newRow("never") << 0 << QByteArray() << 15 << false;
    // A silent module must not pass on the answer of an earlier exchange.
    QTest::newRow("silent after a select answered with the word") << 0 << QByteArray("Synchronized\r\n") << 15
                                                                   << false;
}

void TestModuleProgrammer::synchronisation()
{
    QFETCH(int, syncAfter);
    QFETCH(QByteArray, controlReply);
    QFETCH(int, probes);
    QFETCH(bool, synchronised);
    // Two modules, so that a failure can also be checked to leave module 2 unselected.
    Run run(patternImage(300), {1, 2});
    run.tunnel.modules[1].syncAfterProbes = syncAfter;
    run.tunnel.controlReply = controlReply;
    const Outcome outcome = run.burn(1, 2);

    // On success module 2 is programmed too and costs one more probe, so that probe is taken off
    // the count.
    QCOMPARE(run.tunnel.entries("?").size() - (synchronised ? 1 : 0), probes);
    if (synchronised) {
        QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::Updated));
        return;
    }
    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::NoConnection));
    QCOMPARE(static_cast<int>(outcome.icon), static_cast<int>(BoxIcon::Critical));
    QCOMPARE(QString::fromStdString(outcome.text), QStringLiteral("Connection failed. Synchronizing baudrate of module failed."));
    // Nothing after the last probe: module 1 is not erased, module 2 not touched.
    QCOMPARE(run.tunnel.log.last(), QStringLiteral("?"));
    QVERIFY(!run.tunnel.log.contains("select 2"));
}

void TestModuleProgrammer::readBackChunkMustBeWhole_data()
{
    // Each row damages only the reply to the read at offset 768 in a different way.
    QTest::addColumn<QString>("fault");
    QTest::newRow("chunk missing") << "missing";
    QTest::newRow("chunk one byte short") << "short";
    QTest::newRow("chunk with an error status") << "status";
    QTest::newRow("status line only") << "bare";
}

void TestModuleProgrammer::readBackChunkMustBeWhole()
{
    // The image ends in erased bytes: a read-back that leaves the buffer as
    // it stands would compare equal there.
    QFETCH(QString, fault);
    QByteArray data = patternImage(1000);
    // Bytes 576..999 become 0xFF, so the chunk at 768 (bytes 768..959) lies wholly in the erased
    // part.
    data.replace(576, 424, QByteArray(424, '\xff'));
    Run run(data);
    // The first three reply bytes are the status line, which "status" turns into an error code and
    // "bare" returns on its own.
    run.tunnel.modules[1].readReply = [fault](int offset, const QByteArray &reply) -> QByteArray {
        if (offset != 768)
            return reply;
        if (fault == "missing")
            return QByteArray();
        if (fault == "short")
            return reply.left(reply.size() - 1);
        if (fault == "status")
            return "1\r\n" + reply.mid(3);
        return "0\r\n";
    };
    // With the buffer refilled with 0xFF, a chunk that was skipped rather than stored would still
    // look correct here.
    std::fill(run.readBack.begin(), run.readBack.end(), 0xFF);
    const Outcome outcome = run.burn(1, 1);

    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::VerificationFailed));
    QCOMPARE(QString::fromStdString(outcome.text), QStringLiteral("Burning Firmware to module 1 Failed. Comparison is NOT equal. Content is "
                                          "different between local file and flash."));
    // A failed comparison leaves the module neither started nor released.
    QVERIFY(run.tunnel.entries("G ").isEmpty());
    QVERIFY(!run.tunnel.log.contains("release"));
}

void TestModuleProgrammer::abortWhileWritingBlock3()
{
    // Five blocks, written 1, 2, 3, 4, 0; "Abort" after the third chunk of block 3.
    Run run(patternImage(5120));
    int chunksOfBlock3 = 0;
    bool inBlock3 = false;
    // Block 3 begins at the unlock line that follows the second copy (blocks 1 and 2); its third
    // payload raises "Abort".
    run.tunnel.onEntry = [&](const QString &entry) {
        if (entry == "U 08988" && run.tunnel.entries("C ").size() == 2)
            inBlock3 = true;
        if (inBlock3 && entry == "data" && ++chunksOfBlock3 == 3)
            run.cancel = true;
    };
    const Outcome outcome = run.burn(1, 1);

    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::Stopped));
    QCOMPARE(static_cast<int>(outcome.icon), static_cast<int>(BoxIcon::Information));
    QCOMPARE(QString::fromStdString(outcome.text), QString::fromLatin1(kCancelled));
    const int tail = run.tunnel.log.lastIndexOf("C 2048 33555200 1024") + 1;
    QStringList expected{"U 08988"};
    // The copy of block 3 covers only the 3 × 128 = 384 bytes that were sent.
    expected << chunkLines(3) << "P 0 63" << "C 3072 33555200 384"
             // Block 0 without data, then nothing: no read-back, no start, no release.
             << "U 08988" << "P 0 63" << "C 0 33555200 0";
    QCOMPARE(run.tunnel.log.mid(tail), expected);
    // The read-back label is still posted, although no read line follows it.
    QCOMPARE(run.labels().last(), QStringLiteral("Reading flash data on module 1 ..."));
}

void TestModuleProgrammer::abortWhileWritingBlock0_data()
{
    // 8 is the whole block, so even a fully sent block 0 must not be copied.
    QTest::addColumn<int>("chunks");  // chunks of block 0 sent before "Abort" is noticed
    QTest::newRow("after two chunks") << 2;
    QTest::newRow("after half the block") << 4;
    QTest::newRow("after the last chunk") << 8;
}

void TestModuleProgrammer::abortWhileWritingBlock0()
{
    // A copy of what reached the RAM would put a valid vector table in front
    // of an image the module never got whole (256 and 512 are counts a boot
    // ROM takes): block 0 is not copied after "Abort", whatever the count.
    QFETCH(int, chunks);
    Run run(patternImage(2048));
    int chunksOfBlock0 = 0;
    run.tunnel.onEntry = [&](const QString &entry) {
        // With 2048 bytes block 1 is copied first, so exactly one copy in the log marks the chunks
        // of block 0.
        if (entry == "data" && run.tunnel.entries("C ").size() == 1 && ++chunksOfBlock0 == chunks)
            run.cancel = true;
    };
    const Outcome outcome = run.burn(1, 1);

    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::Stopped));
    QCOMPARE(QString::fromStdString(outcome.text), QString::fromLatin1(kCancelled));
    const int tail = run.tunnel.log.lastIndexOf("C 1024 33555200 1024") + 1;
    QStringList expected{"U 08988"};
    expected << chunkLines(chunks) << "P 0 63" << "C 0 33555200 0";
    QCOMPARE(run.tunnel.log.mid(tail), expected);
    // Flash keeps block 0 erased while block 1 holds the image, because of the zero-length copy.
    QCOMPARE(run.tunnel.modules[1].flash.left(1024), QByteArray(1024, '\xff'));
    QCOMPARE(run.tunnel.modules[1].flash.mid(1024, 1024), run.imageBytes().mid(1024));
}

void TestModuleProgrammer::abortBeforeTheErase()
{
    // "Abort" pressed while the module is being synchronised and identified
    // is handled once that is done: the module is released before its flash
    // is touched, and the next module is not selected.
    Run run(patternImage(2048), {1, 2});
    const QByteArray before = run.tunnel.modules[1].flash;
    // The cancel flag is raised on that line, so the stop is checked for before the prepare and
    // erase lines.
    run.tunnel.onEntry = [&](const QString &entry) {
        if (entry == "J")
            run.cancel = true;
    };
    const Outcome outcome = run.burn(1, 2);

    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::Stopped));
    QCOMPARE(QString::fromStdString(outcome.text), QString::fromLatin1(kCancelled));
    QCOMPARE(outcome.module, 1);
    // After that line the module is only released and finished.
    QCOMPARE(run.tunnel.log.mid(run.tunnel.log.indexOf("J")), (QStringList{"J", "release", "finish"}));
    QCOMPARE(run.tunnel.modules[1].flash, before);
}

void TestModuleProgrammer::readCountsOfWholeWords_data()
{
    // Read counts are rounded up to whole words: 1 byte reads 4, 193 reads 192 + 4, 1001 ends with
    // 41 rounded to 44, and 1000 ends with an exact 40.
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("reads");
    QTest::newRow("1 byte") << 1 << QStringList{"R 0 4"};
    QTest::newRow("190 bytes") << 190 << QStringList{"R 0 192"};
    QTest::newRow("193 bytes") << 193 << QStringList{"R 0 192", "R 192 4"};
    QTest::newRow("1001 bytes") << 1001
                                << QStringList{"R 0 192", "R 192 192", "R 384 192", "R 576 192", "R 768 192",
                                               "R 960 44"};
    QTest::newRow("1000 bytes") << 1000
                                << QStringList{"R 0 192", "R 192 192", "R 384 192", "R 576 192", "R 768 192",
                                               "R 960 40"};
}

void TestModuleProgrammer::readCountsOfWholeWords()
{
    // The boot ROM refuses a read of a count that is not a multiple of 4.
    // The last chunk asks for whole words; only the image's bytes are
    // taken and compared.
    QFETCH(int, size);
    QFETCH(QStringList, reads);
    Run run(patternImage(size));
    // What lies beyond the image in flash must not matter.
    run.tunnel.modules[1].readReply = [size](int offset, const QByteArray &reply) {
        QByteArray changed = reply;
        for (int i = size - offset + 3; i < changed.size(); ++i)
            changed[i] = 0x00;
        return changed;
    };
    const Outcome outcome = run.burn(1, 1);

    QCOMPARE(run.tunnel.entries("R "), reads);
    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::Updated));
    // The zeroed bytes past the image must not affect the comparison, which only passes if the
    // first `size` bytes match.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(run.readBack.data()), size), run.imageBytes());
    // The byte just past the image must read 0xFF and not the zeroes the reply carried there.
    QCOMPARE(run.readBack[static_cast<size_t>(size)], uint8_t(0xFF));
}

void TestModuleProgrammer::abortDuringReadBack()
{
    Run run(patternImage(1000));
    run.tunnel.onEntry = [&](const QString &entry) {
        // Raised as the second read is sent; the log must end there, with no start line and no
        // release.
        if (entry == "R 192 192")
            run.cancel = true;
    };
    const Outcome outcome = run.burn(1, 1);
    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::Stopped));
    QCOMPARE(run.tunnel.log.last(), QStringLiteral("R 192 192"));
}

void TestModuleProgrammer::abortBetweenModulesLeavesNextModuleUntouched()
{
    // "Abort" noticed after module 3 was started: module 4 keeps its firmware.
    Run run(patternImage(1000), {3, 4});
    const QByteArray before = run.tunnel.modules[4].flash;
    run.tunnel.onEntry = [&](const QString &entry) {
        // Module 3's finish line is the last step before module 4 would be selected.
        if (entry == "finish")
            run.cancel = true;
    };
    const Outcome outcome = run.burn(3, 4);
    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::Stopped));
    QCOMPARE(QString::fromStdString(outcome.text), QString::fromLatin1(kCancelled));
    QVERIFY(!run.tunnel.log.contains("select 4"));
    QCOMPARE(run.tunnel.log.last(), QStringLiteral("finish"));
    // Module 4's flash is compared against the copy taken before the run.
    QCOMPARE(run.tunnel.modules[4].flash, before);
}

void TestModuleProgrammer::rangeStopsAtFailedComparison()
{
    Run run(patternImage(3000), {3, 4, 5});
    // Module 4 keeps one bit of one byte.
    run.tunnel.modules[4].readReply = [](int offset, const QByteArray &reply) {
        QByteArray changed = reply;
        if (offset == 1152)
            changed[10] = static_cast<char>(changed[10] ^ 0x10);
        return changed;
    };
    const Outcome outcome = run.burn(3, 5);

    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::VerificationFailed));
    QCOMPARE(outcome.module, 4);
    QVERIFY(QString::fromStdString(outcome.text).startsWith("Burning Firmware to module 4 Failed."));
    // The control select 0 comes before each module, and module 5 is never reached.
    QCOMPARE(run.tunnel.entries("select"), (QStringList{"select 0", "select 3", "select 0", "select 4"}));
    // Only module 3 gets a start line, and only one release appears in the log.
    QCOMPARE(run.tunnel.entries("G "), QStringList{"G 33555200 T"});
    QCOMPARE(run.tunnel.entries("release").size(), 1);
    QCOMPARE(run.flash(3), run.imageBytes());
}

void TestModuleProgrammer::successText_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("text");
    // A single module is named by its number alone; a range is written as "start-end".
    QTest::newRow("one module") << 7 << 7
                                << "Burning firmware successful. Firmware of module 7 has been updated.";
    QTest::newRow("range") << 2 << 4 << "Burning firmware successful. Firmware of module 2-4 has been updated.";
}

void TestModuleProgrammer::successText()
{
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, text);
    // Modules 5 and 6 are not in the tunnel, so the range row relies on only 2..4 being
    // programmed.
    Run run(patternImage(100), {2, 3, 4, 7});
    const Outcome outcome = run.burn(start, end);
    QCOMPARE(static_cast<int>(outcome.result), static_cast<int>(Result::Updated));
    QCOMPARE(QString::fromStdString(outcome.text), text);
    // Each module in the range is started and finished once.
    QCOMPARE(run.tunnel.entries("G ").size(), end - start + 1);
    QCOMPARE(run.tunnel.entries("finish").size(), end - start + 1);
    for (int module = start; module <= end; ++module)
        QCOMPARE(run.flash(module), run.imageBytes());
}

void TestModuleProgrammer::debugLines()
{
    Run run(patternImage(1000));
    run.burn(1, 1);
    QStringList lines;
    // Reads the trace lines the observer received during the run.
    for (const std::string &line : run.progress.traceLines)
        lines << QString::fromStdString(line);

    // Every command line sent, each followed by its time; two summaries.
    const int texts = run.tunnel.log.size() - run.tunnel.entries("select").size() - run.tunnel.entries("sleep").size()
                      - run.tunnel.entries("data").size() - 3;  // stub, release, finish
    QCOMPARE(lines.filter(QRegularExpression("^Cost time \\d+ microsecond$")).size(), texts);
    QCOMPARE(lines.filter(QRegularExpression("^Cost time \\d+ second$")).size(), 2);
    // Trace lines quote the command with its CR LF written as escape sequences.
    QVERIFY(lines.contains(QStringLiteral("\"C 0 33555200 1024\\r\\n\"")));
}

// Runs the tests without creating a GUI application.
QTEST_GUILESS_MAIN(TestModuleProgrammer)
#include "tst_module_programmer.moc"
