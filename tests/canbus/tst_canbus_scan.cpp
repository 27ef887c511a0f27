// The scan of a CANopen bus: each row a transcript of the requests, byte for
// byte, the scripted replies (late, foreign and broken ones among them) and
// what the scan lists, with the time it spent on the test's clock. Then one
// scan of the simulated bus over a pseudo-terminal, which changes nothing.
#include <QtTest>

#include "canbus/link_posix.h"
#include "canbus/survey.h"
#include "canbussim.h"
#include "scriptedport.h"

using canbustest::frame;
using canbustest::hex8;
using canbustest::Link;
using canbustest::ScriptedPort;
using enginetest::Script;

// Registers Script with Qt's meta-type system so it can be a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(enginetest::Script)

namespace {

// Status tags a node can give for object 0x5101; the rows expect a node answering kBoot to be
// listed as "boot loader" and one answering kNorm as "user firmware".
constexpr uint32_t kBoot = 0x626F6F74;
constexpr uint32_t kNorm = 0x6E6F726D;

// One node's side of the exchanges.
struct Node {
    // Requests go out on 0x600 plus this number and replies come back on 0x580 plus it, so a frame
    // from another node never carries this node's identifier.
    unsigned id;

    // The upload request the scan opens every read with: command 0x40, the index and sub-index,
    // and an empty value field.
    std::string up(unsigned index, unsigned sub) const { return frame(0x600 + id, 0x40, index, sub, 0); }
    // Command 0x60 asks for a segment with the toggle bit clear and 0x70 with it set, so the scan
    // must alternate them, starting from clear.
    std::string segmentRequest(bool toggle) const { return frame(0x600 + id, toggle ? 0x70 : 0x60, 0, 0, 0); }
    // An abort sent by the scan itself; the rows use it to check which code the scan sends when a
    // segmented transfer goes wrong or is stopped.
    std::string abortRequest(unsigned index, unsigned sub, uint32_t code) const
    {
        return frame(0x600 + id, 0x80, index, sub, code);
    }
    // The default 0x43 is an expedited reply of four bytes; the rows pass 0x41 to open a segmented
    // reply whose value field is the announced size.
    std::string value(unsigned index, unsigned sub, uint32_t v, unsigned command = 0x43) const
    {
        return frame(0x580 + id, command, index, sub, v);
    }
    // The rows show the scan takes an abort as its answer only when the index and sub-index match
    // its request, and otherwise keeps waiting.
    std::string abort(unsigned index, unsigned sub, uint32_t code) const
    {
        return frame(0x580 + id, 0x80, index, sub, code);
    }
    // A segment reply: its command byte and seven bytes of text (NUL-padded).
    std::string segment(unsigned command, const std::string &seven) const
    {
        // Built by hand because a segment carries seven data bytes where frame() takes an index, a
        // sub-index and a value: the reply identifier as two bytes, then length 8, then the
        // command.
        std::string out = hex8(0x580 + id) + hex8((0x580 + id) >> 8) + "08 " + hex8(command);
        for (size_t i = 0; i < 7; ++i)
            out += hex8(i < seven.size() ? uint8_t(seven[i]) : 0);
        return out;
    }

    // A node that never replies: the request goes out and one time-out, 100 on the test clock,
    // passes.
    Script absent() const { return Script().send(up(0x5101, 0)); }
    // The scan's first question to each node reads 0x5101 sub-index 0.
    Script status(uint32_t tag) const { return Script().send(up(0x5101, 0)).reply(value(0x5101, 0, tag)); }
    // Reads the four sub-indices of 0x1018 in order, each answered expedited with four bytes.
    Script identity(uint32_t vendor, uint32_t product, uint32_t revision, uint32_t serial) const
    {
        return Script()
            .send(up(0x1018, 1)).reply(value(0x1018, 1, vendor))
            .send(up(0x1018, 2)).reply(value(0x1018, 2, product))
            .send(up(0x1018, 3)).reply(value(0x1018, 3, revision))
            .send(up(0x1018, 4)).reply(value(0x1018, 4, serial));
    }
    // Sub-index 1 refused; the rows show the scan then asks for no further sub-index and lists the
    // identity as null.
    Script noIdentity() const
    {
        return Script().send(up(0x1018, 1)).reply(abort(0x1018, 1, canbus_sim::kAbortNoObject));
    }
    Script noVersion() const
    {
        return Script().send(up(0x100A, 0)).reply(abort(0x100A, 0, canbus_sim::kAbortNoObject));
    }
    // "QmCOP 2.10.3" in two segments, the size announced.
    Script longVersion() const
    {
        // 0x41 announces 12 bytes; segment command 0x00 has the toggle clear and all seven bytes,
        // and 0x15 has the toggle set, the last-segment bit set and two unused bytes, so ".10.3"
        // adds 5 to make 7 + 5 = 12.
        return Script()
            .send(up(0x100A, 0)).reply(value(0x100A, 0, 12, 0x41))
            .send(segmentRequest(false)).reply(segment(0x00, "QmCOP 2"))
            .send(segmentRequest(true)).reply(segment(0x15, ".10.3"));
    }
};

// The scan's result as lines "node mode[ abort] | identity | version", with
// "-" for a sub-index left empty and "null" for what is missing.
QString listing(const canbus::NodeScan &scan)
{
    // One line per node found, in the scan's order; an empty scan joins to an empty string, which
    // is what the rows with no node expect.
    QStringList lines;
    for (const canbus::NodeFound &n : scan.nodes) {
        QString line = QStringLiteral("%1 %2").arg(n.nodeId).arg(QString::fromLatin1(canbus::modeName(n.mode)));
        // Only an Unknown mode carries the abort code that refused the status, printed as eight
        // zero-padded hex digits, e.g. 08000022.
        if (n.mode == canbus::NodeMode::Unknown)
            line += QStringLiteral(" %1").arg(n.abortCode, 8, 16, QLatin1Char('0'));
        const auto field = [](const std::optional<uint32_t> &v) {
            return v ? QString::number(*v, 16) : QStringLiteral("-");
        };
        // vendorId is printed directly while the other three may be missing; the rows show the
        // identity as null whenever sub-index 1 is refused or unanswered.
        line += n.identity ? QStringLiteral(" | %1 %2 %3 %4")
                                 .arg(QString::number(n.identity->vendorId, 16), field(n.identity->productCode),
                                      field(n.identity->revision), field(n.identity->serial))
                           : QStringLiteral(" | null");
        line += n.softwareVersion ? QStringLiteral(" | \"%1\"").arg(QString::fromStdString(*n.softwareVersion))
                                  : QStringLiteral(" | null");
        lines << line;
    }
    return lines.join('\n');
}

}  // namespace

// Checks the parser of an upload's opening reply on single frames, the scan against byte-exact
// scripted transcripts on a test clock, and one scan of a simulated bus.
class TestCanbusScan : public QObject {
    Q_OBJECT
private slots:
    void openingReply_data();
    void openingReply();
    void transcript_data();
    void transcript();
    void simulatedBus();
};

void TestCanbusScan::openingReply_data()
{
    // Every command byte that opens an upload's reply, with the value field
    // 0x0000000C: expedited or not, and how many bytes.
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("reading");
    // Bit 0x02 marks expedited and 0x01 a given size; for an expedited reply with a size, bits 2
    // and 3 count unused bytes, so 0x47 leaves 4 - 1 = 3 bytes and 0x4F leaves 4 - 3 = 1.
    QTest::newRow("0x40 segmented, size not given") << 0x40 << "segmented -1";
    QTest::newRow("0x41 segmented, size given") << 0x41 << "segmented 12";
    QTest::newRow("0x42 expedited, size not given: all four") << 0x42 << "expedited 4";
    QTest::newRow("0x43 expedited, four bytes") << 0x43 << "expedited 4";
    QTest::newRow("0x47 expedited, three bytes") << 0x47 << "expedited 3";
    QTest::newRow("0x4B expedited, two bytes") << 0x4B << "expedited 2";
    QTest::newRow("0x4F expedited, one byte") << 0x4F << "expedited 1";
    // Commands outside the upload's opening reply must read as invalid whatever their value field
    // holds.
    QTest::newRow("0x60 is a download's reply") << 0x60 << "invalid";
    QTest::newRow("0x00 is a segment") << 0x00 << "invalid";
    QTest::newRow("0x80 is an abort") << 0x80 << "invalid";
}

void TestCanbusScan::openingReply()
{
    QFETCH(int, command);
    QFETCH(QString, reading);
    // The same frame in every row, from node 1 (0x581) about 0x100A sub-index 0 with value 12, so
    // only the command byte varies.
    const enginetest::Bytes bytes = enginetest::hexBytes(frame(0x581, unsigned(command), 0x100A, 0, 12));
    const sdo::UploadInitiate reply = sdo::uploadInitiate(bytes.data());
    const QString got = !reply.valid      ? QStringLiteral("invalid")
                        : reply.expedited ? QStringLiteral("expedited %1").arg(reply.size)
                                          : QStringLiteral("segmented %1").arg(reply.size);
    QCOMPARE(got, reading);
    // Whatever it is, it answers node 1's upload of 0x100A only.
    const sdo::UploadReply kind = reply.valid ? sdo::UploadReply::Initiate
                                  : command == 0x80 ? sdo::UploadReply::Abort
                                                    : sdo::UploadReply::Foreign;
    // An invalid frame still belongs to node 1's upload when it is an abort; any other invalid
    // command is foreign, just like a valid reply checked against the wrong node or the wrong
    // index below.
    QCOMPARE(int(sdo::matchUploadReply(bytes.data(), 1, 0x100A, 0, false)), int(kind));
    QCOMPARE(int(sdo::matchUploadReply(bytes.data(), 2, 0x100A, 0, false)), int(sdo::UploadReply::Foreign));
    QCOMPARE(int(sdo::matchUploadReply(bytes.data(), 1, 0x1018, 0, false)), int(sdo::UploadReply::Foreign));
}

void TestCanbusScan::transcript_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("stopAt");     // the stop question that says yes (from 1); 0 never
    QTest::addColumn<bool>("lostOnSilence");
    QTest::addColumn<QString>("listed");
    QTest::addColumn<int>("elapsedMs");  // on the test's clock: 100 per time-out
    QTest::addColumn<int>("purges");
    QTest::addColumn<QString>("outcome");  // "complete", "stopped", "lost"

    // Late or stray replies are skipped, never credited: node 1's answer arriving after node 2 was
    // asked leaves node 2 timed out (200 in all), and a reply naming another object or sub-index
    // is passed over while the scan waits for its own.
    const Node n1{1}, n2{2}, n3{3}, n127{127};
    // Node 1 answering everything: status, all four identity values and the two-segment version.
    const Script full1 = n1.status(kBoot).then(n1.identity(0x4D2, 0xC0FFEE, 0x20001, 77)).then(n1.longVersion());
    // Time-outs add 100 each, so three absent nodes give 300 and a node answering everything adds
    // nothing. There is one purge per node, except after a sent abort: "segment toggle bit
    // repeated" counts 1 for two nodes, "segments shorter than the size announced" counts 2.
    const auto row = [](const char *name) { return &QTest::newRow(name); };

    *row("nobody there") << 1 << 3 << n1.absent().then(n2.absent()).then(n3.absent()) << 0 << false << ""
                         << 300 << 3 << "complete";
    *row("one node with everything, then a silent one")
        << 1 << 2 << Script(full1).then(n2.absent()) << 0 << false
        << "1 boot loader | 4d2 c0ffee 20001 4d | \"QmCOP 2.10.3\"" << 100 << 2 << "complete";
    *row("status refused: mode unknown, identity still read")
        << 3 << 3
        << Script()
               .send(n3.up(0x5101, 0)).reply(n3.abort(0x5101, 0, canbus_sim::kAbortDeviceState))
               .then(n3.identity(1, 2, 3, 4))
               .send(n3.up(0x100A, 0)).reply(n3.value(0x100A, 0, 0x00302E31, 0x47))
        << 0 << false << "3 unknown 08000022 | 1 2 3 4 | \"1.0\"" << 0 << 1 << "complete";
    *row("no identity object, two-byte version; range clipped to 127")
        << 126 << 130
        << Node{126}.absent()
               .then(n127.status(kNorm))
               .then(n127.noIdentity())
               .send(n127.up(0x100A, 0)).reply(n127.value(0x100A, 0, 0x3256, 0x4B))
        << 0 << false << "127 user firmware | null | \"V2\"" << 100 << 2 << "complete";
    *row("identity and version unanswered: listed with nulls")
        << 2 << 2 << n2.status(kNorm).send(n2.up(0x1018, 1)).send(n2.up(0x100A, 0)) << 0 << false
        << "2 user firmware | null | null" << 200 << 1 << "complete";
    *row("identity in part: one sub-index refused, the last unanswered")
        << 2 << 2
        << n2.status(kNorm)
               .send(n2.up(0x1018, 1)).reply(n2.value(0x1018, 1, 7))
               .send(n2.up(0x1018, 2)).reply(n2.abort(0x1018, 2, canbus_sim::kAbortNoSubIndex))
               .send(n2.up(0x1018, 3)).reply(n2.value(0x1018, 3, 3))
               .send(n2.up(0x1018, 4))
               .then(n2.noVersion())
        << 0 << false << "2 user firmware | 7 - 3 - | null" << 100 << 1 << "complete";

    // A segmented version that goes wrong: the node stays listed, its
    // version null, and the transfer is aborted where it is left open; no
    // purge follows the abort, which might still be on its way out.
    const Script versionStart = n1.status(kBoot).then(n1.noIdentity())
                                    .send(n1.up(0x100A, 0)).reply(n1.value(0x100A, 0, 12, 0x41))
                                    .send(n1.segmentRequest(false)).reply(n1.segment(0x00, "QmCOP 2"));
    *row("segment toggle bit repeated")
        << 1 << 2
        << Script(versionStart)
               .send(n1.segmentRequest(true)).reply(n1.segment(0x05, ".10.3"))
               .send(n1.abortRequest(0x100A, 0, 0x05030000))
               .then(n2.absent())
        << 0 << false << "1 boot loader | null | null" << 100 << 1 << "complete";
    *row("segment cut off")
        << 1 << 2
        << Script(versionStart)
               .send(n1.segmentRequest(true))
               .send(n1.abortRequest(0x100A, 0, 0x05040000))
               .then(n2.absent())
        << 0 << false << "1 boot loader | null | null" << 200 << 1 << "complete";
    *row("segments shorter than the size announced")
        << 1 << 2
        << n1.status(kBoot).then(n1.noIdentity())
               .send(n1.up(0x100A, 0)).reply(n1.value(0x100A, 0, 14, 0x41))
               .send(n1.segmentRequest(false)).reply(n1.segment(0x00, "QmCOP 2"))
               .send(n1.segmentRequest(true)).reply(n1.segment(0x15, ".10.3"))
               .then(n2.absent())
        << 0 << false << "1 boot loader | null | null" << 100 << 2 << "complete";
    *row("version longer than taken: aborted before its segments")
        << 1 << 2
        << n1.status(kBoot).then(n1.noIdentity())
               .send(n1.up(0x100A, 0)).reply(n1.value(0x100A, 0, 300, 0x41))
               .send(n1.abortRequest(0x100A, 0, 0x05040005))
               .then(n2.absent())
        << 0 << false << "1 boot loader | null | null" << 100 << 1 << "complete";
    *row("segments, size not announced")
        << 1 << 1
        << n1.status(kBoot).then(n1.noIdentity())
               .send(n1.up(0x100A, 0)).reply(n1.value(0x100A, 0, 0, 0x40))
               .send(n1.segmentRequest(false)).reply(n1.segment(0x00, "QmCOP 2"))
               .send(n1.segmentRequest(true)).reply(n1.segment(0x1D, "!"))
        << 0 << false << "1 boot loader | null | \"QmCOP 2!\"" << 0 << 1 << "complete";

    // Replies that are not the answer asked for.
    *row("late reply of the previous node is not credited to the next")
        << 1 << 2 << n1.absent().send(n2.up(0x5101, 0)).reply(n1.value(0x5101, 0, kBoot)) << 0 << false << ""
        << 200 << 2 << "complete";
    *row("late reply of the previous node, then the node's own")
        << 1 << 2
        << n1.absent()
               .send(n2.up(0x5101, 0)).reply(n1.value(0x5101, 0, kBoot) + n2.value(0x5101, 0, kNorm))
               .then(n2.noIdentity()).then(n2.noVersion())
        << 0 << false << "2 user firmware | null | null" << 100 << 2 << "complete";
    *row("reply naming another object is not taken")
        << 1 << 1 << Script().send(n1.up(0x5101, 0)).reply(n1.value(0x1018, 1, kBoot)) << 0 << false << ""
        << 100 << 1 << "complete";
    *row("abort for another sub-index, then the answer")
        << 1 << 1
        << Script()
               .send(n1.up(0x5101, 0)).reply(n1.abort(0x5101, 1, canbus_sim::kAbortNoSubIndex) + n1.value(0x5101, 0, kBoot))
               .then(n1.noIdentity()).then(n1.noVersion())
        << 0 << false << "1 boot loader | null | null" << 0 << 1 << "complete";
    *row("heartbeat and a short frame of other nodes in between")
        << 1 << 1
        << Script()
               .send(n1.up(0x5101, 0)).reply("05 07 01 05  81 01 02 aa bb  " + n1.value(0x5101, 0, kNorm))
               .then(n1.noIdentity()).then(n1.noVersion())
        << 0 << false << "1 user firmware | null | null" << 0 << 1 << "complete";

    // The scan ends early.
    *row("port lost") << 1 << 3 << n1.absent() << 0 << true << "" << 100 << 1 << "lost";
    *row("stopped in the middle of the version")
        << 1 << 2
        << n1.status(kBoot)
               .then(n1.identity(0x4D2, 0xC0FFEE, 0x20001, 77))
               .send(n1.up(0x100A, 0)).reply(n1.value(0x100A, 0, 12, 0x41))
               .send(n1.abortRequest(0x100A, 0, 0x05040000))
        << 7 << false << "1 boot loader | 4d2 c0ffee 20001 4d | null" << 0 << 1 << "stopped";
}

void TestCanbusScan::transcript()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(Script, script);
    QFETCH(int, stopAt);
    QFETCH(bool, lostOnSilence);
    QFETCH(QString, listed);
    QFETCH(int, elapsedMs);
    QFETCH(int, purges);
    QFETCH(QString, outcome);

    // The checks below read the transcript, clock and purge count back from link after the scan
    // has run through the port built on it.
    Link link;
    link.transcript.reset(script);
    // With losesDevice set, the silent node ends the scan as PortLost with system error EIO, as
    // the last check expects; otherwise systemError stays 0.
    link.losesDevice = lostOnSilence;
    ScriptedPort port(link);
    QVERIFY(port.open(7));
    canbus::NodeScanOptions options;
    options.firstNode = first;
    options.lastNode = last;
    int questions = 0;
    // Counts every call; the call whose count equals stopAt says yes, and with stopAt 0 none does,
    // since the count starts at 1.
    options.stopRequested = [&] { return ++questions == stopAt; };

    // Run against link's clock, so time-outs advance it without real waiting.
    const canbus::NodeScan scan = canbus::scanNodes(port, options, link.clock);

    // The whole script must have been used; verdict() gives the message shown otherwise.
    QVERIFY2(link.transcript.complete(), link.transcript.verdict().c_str());
    QCOMPARE(listing(scan), listed);
    // The clock counts in microseconds, hence the division by 1000 to compare with the row's
    // milliseconds.
    QCOMPARE(int(link.clock.now / 1000), elapsedMs);
    QCOMPARE(link.purges, purges);
    // stopped is checked before the failure, and complete() must agree with the outcome column.
    QCOMPARE(QString(scan.stopped ? "stopped" : scan.failure.error == canbus::Error::PortLost ? "lost" : "complete"),
             outcome);
    QCOMPARE(scan.complete(), outcome == "complete");
    QCOMPARE(scan.failure.systemError, lostOnSilence ? EIO : 0);
}

void TestCanbusScan::simulatedBus()
{
    // The coupler at node 4 with its identity and a long version; node 5 in
    // its boot loader without either; node 6 answers only once the next
    // node is asked, when its answer must be dropped; nodes 3 and 7 absent.
    canbus_sim::Simulator sim(4, canbus_sim::Mode::User);
    sim.setIdentity(canbus_sim::Identity{0x4D2, 0xC0FFEE, 0x20001, 77});
    sim.setSoftwareVersion("QmCOP 2.10.3");
    canbus_sim::NodeFacts bare;
    bare.mode = canbus_sim::Mode::Boot;
    sim.addNode(5, bare);
    canbus_sim::NodeFacts late;
    late.identity = canbus_sim::Identity{1, 2, 3, 4};
    late.lateReplies = true;
    sim.addNode(6, late);
    std::string error;
    // On failure start() fills error, which becomes the failure message.
    QVERIFY2(sim.start(&error), error.c_str());
    // A copy of the flash taken before the scan, compared at the end to show the scan changed
    // nothing.
    const std::vector<uint8_t> flashBefore = sim.flash();

    canbus::PosixSerialPort port;
    QVERIFY(port.openDevice(sim.devicePath()));
    canbus::NodeScanOptions options;
    options.firstNode = 3;
    options.lastNode = 7;
    // Long enough that a loaded machine does not turn a present node into
    // a silent one.
    options.timeoutMs = 1000;
    // No clock is passed here, unlike in transcript(), so the time-out runs in real time.
    const canbus::NodeScan scan = canbus::scanNodes(port, options);

    QVERIFY(scan.complete());
    QCOMPARE(listing(scan), QString("4 user firmware | 4d2 c0ffee 20001 4d | \"QmCOP 2.10.3\"\n"
                                    "5 boot loader | null | null"));
    // Only reads went out: the status of each node, for 4 and 5 the
    // identity's first sub-index (all four for 4) and the version (in two
    // segments for 4).
    const std::vector<canbus_sim::Frame> frames = sim.frames();
    // 1 for node 3's status; 8 for node 4: status, four identity reads, the version's opening and
    // two segment requests; 3 for node 5: status, identity sub-index 1 and version; 1 each for
    // nodes 6 and 7; 14 in all.
    QCOMPARE(int(frames.size()), 1 + (1 + 4 + 1 + 2) + (1 + 1 + 1) + 1 + 1);
    // Byte 3 of each frame is the command: only upload requests and the two segment requests may
    // appear, so no abort or download went out.
    for (const canbus_sim::Frame &f : frames)
        QVERIFY2(f[3] == 0x40 || f[3] == 0x60 || f[3] == 0x70, qPrintable(QString::number(f[3], 16)));
    // The coupler's own record is as it was.
    QCOMPARE(sim.mode(), canbus_sim::Mode::User);
    QVERIFY(!sim.finalised());
    QCOMPARE(sim.blocksProgrammed(), 0);
    QVERIFY(sim.flash() == flashBefore);
}


QTEST_GUILESS_MAIN(TestCanbusScan)
#include "tst_canbus_scan.moc"
