// Frame layout, time-out texts, block arithmetic and the exact-length receive.
#include <QtTest>
#include <deque>

#include "canbus/wire.h"
#include "canbus/link.h"

namespace {

// Copies a frame's bytes into a QByteArray so the rows can be compared with hex literals.
QByteArray bytes(const sdo::Frame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), int(frame.size()));
}

// A port that hands out scripted pieces: each read() returns at most the next
// piece (an empty piece is a read that timed out).
class ScriptedPort : public canbus::SerialPort {
public:
    // The list is moved into a deque so read() can consume the front piece and drop it once it is
    // used up.
    explicit ScriptedPort(QList<QByteArray> pieces) : m_pieces(pieces.begin(), pieces.end()) {}
    bool open(int) override { return true; }
    bool isOpen() const override { return true; }
    void setReadTimeout(int) override {}
    bool purge() override { return true; }
    bool write(const uint8_t *, int) override { return true; }
    // Each call counts itself and records how many bytes were asked for; a read takes at most that
    // many bytes from the front piece only, so one call never spans two pieces, and an exhausted
    // script answers 0 like a timed-out read.
    int read(uint8_t *data, int length) override
    {
        ++reads;
        asked << length;
        if (m_pieces.empty())
            return 0;
        QByteArray &piece = m_pieces.front();
        const int n = qMin(length, piece.size());
        memcpy(data, piece.constData(), size_t(n));
        piece.remove(0, n);
        if (piece.isEmpty())
            m_pieces.pop_front();
        return n;
    }
    void close() override {}

    // `reads` and `asked` show how receiveExact split its reads; the receiveExact rows compare
    // `asked` against the expected sequence of requested lengths.
    int reads = 0;
    QList<int> asked;

private:
    std::deque<QByteArray> m_pieces;
};

}  // namespace

// Each `_data` slot supplies the rows for the slot of the same name without the suffix.
class TestCanbusCodec : public QObject {
    Q_OBJECT

private slots:
    void requestFrames_data();
    void requestFrames();
    void replyValue();
    void timeoutTexts_data();
    void timeoutTexts();
    void blocks_data();
    void blocks();
    void receiveExact_data();
    void receiveExact();
    void guardLeavesFollowingBytes();
    void logLineJoinsLikeQDebug();
};

void TestCanbusCodec::requestFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");

    // The expected frames show the layout: 0x600 plus the node id (little-endian), length 08,
    // command (0x23 download, 0x40 upload), index little-endian, sub-index, then a 32-bit value
    // little-endian, zero for uploads.
    QTest::newRow("program block 0x8100 on node 1")
        << bytes(sdo::downloadRequest(1, 0x5100, 6, 0x8100)) << QByteArray::fromHex("0106082300510600810000");
    QTest::newRow("upload buffer word 63 on node 1")
        << bytes(sdo::uploadRequest(1, 0x5102, 63)) << QByteArray::fromHex("0106084002513F00000000");
    QTest::newRow("node 127") << bytes(sdo::uploadRequest(127, 0x5101, 0)) << QByteArray::fromHex("7F060840015100" "00000000");
    // The expected bytes also fix kControlIndex at 0x5101 and kBootRequest at sub-index 1; the
    // value bytes are the key, least significant byte first.
    QTest::newRow("mode key, little-endian")
        << bytes(sdo::downloadRequest(5, sdo::kControlIndex, sdo::kBootRequest, sdo::kModeKey))
        << QByteArray::fromHex("05060823005101256E9D3B");
    QTest::newRow("programming key")
        << bytes(sdo::downloadRequest(1, sdo::kControlIndex, sdo::kProgramStart, sdo::kProgrammingKey))
        << QByteArray::fromHex("01060823005108" "B6E1479C");
}

void TestCanbusCodec::requestFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);
    // Comparing space-separated hex makes a failure show exactly which byte differs.
    QCOMPARE(frame.toHex(' '), expected.toHex(' '));
}

void TestCanbusCodec::replyValue()
{
    // Only bytes 7..10 count; the tags read as text most significant byte first.
    const QByteArray boot = QByteArray::fromHex("8105084301510074" "6F6F62");
    QCOMPARE(sdo::value(reinterpret_cast<const uint8_t *>(boot.constData())), sdo::kBootTag);
    // Every byte before offset 7 is 0xFF here, so a wrong header cannot change the decoded value.
    const QByteArray user = QByteArray::fromHex("FFFFFFFFFFFFFF6D726F6E");
    QCOMPARE(sdo::value(reinterpret_cast<const uint8_t *>(user.constData())), sdo::kUserTag);
    // The value bytes 74 6F 6F 62 read little-endian give 0x626F6F74, whose hex digits read as
    // text give "boot".
    QCOMPARE(QByteArray("boot"), QByteArray::fromHex(QByteArray::number(sdo::kBootTag, 16)));
    QCOMPARE(QByteArray("norm"), QByteArray::fromHex(QByteArray::number(sdo::kUserTag, 16)));
}

void TestCanbusCodec::timeoutTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // Download texts right-align the index in 4 and the sub-index in 2 characters with spaces;
    // upload texts pad neither.
    QTest::newRow("download pads sub-index to 2") << QString::fromStdString(sdo::downloadTimeoutText(0x5100, 2)) << "Index: 5100, SubIndex:  2";
    QTest::newRow("download two digits") << QString::fromStdString(sdo::downloadTimeoutText(0x5102, 0x3F)) << "Index: 5102, SubIndex: 3f";
    QTest::newRow("download short index") << QString::fromStdString(sdo::downloadTimeoutText(0x10, 0)) << "Index:   10, SubIndex:  0";
    QTest::newRow("upload no fill") << QString::fromStdString(sdo::uploadTimeoutText(0x5101, 0)) << "Index: 5101, SubIndex: 0";
    QTest::newRow("upload lower-case hex") << QString::fromStdString(sdo::uploadTimeoutText(0x5102, 0x2A)) << "Index: 5102, SubIndex: 2a";
    QTest::newRow("guard") << QString::fromStdString(sdo::guardTimeoutText()) << "Receive Guard";
    // refusedText writes the index as 4 upper-case hex digits, the sub-index in decimal and the
    // abort code as 8 zero-filled hex digits.
    QTest::newRow("refused finalise") << QString::fromStdString(sdo::refusedText(0x5100, 4, 0x08000000))
                                      << "The coupler refused the transfer (object 0x5100 sub-index 4, abort code 0x08000000).";
    QTest::newRow("refused, sub-index in decimal, upper-case hex")
        << QString::fromStdString(sdo::refusedText(0x5102, 63, 0x0609001F))
        << "The coupler refused the transfer (object 0x5102 sub-index 63, abort code 0x0609001F).";
    QTest::newRow("refused, zero-filled") << QString::fromStdString(sdo::refusedText(0xA, 0, 0xABC))
                                          << "The coupler refused the transfer (object 0x000A sub-index 0, abort code 0x00000ABC).";
}

void TestCanbusCodec::timeoutTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

void TestCanbusCodec::blocks_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("blocks");
    // blockCount rounds up to whole 256-byte blocks: 300 bytes need 2, and 131072 bytes need 512.
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("one byte") << 1 << 1;
    QTest::newRow("exactly one block") << 256 << 1;
    QTest::newRow("300 bytes") << 300 << 2;
    QTest::newRow("full flash") << 131072 << 512;
}

void TestCanbusCodec::blocks()
{
    QFETCH(int, imageSize);
    QFETCH(int, blocks);
    QCOMPARE(sdo::blockCount(imageSize), blocks);
    // Only the last block's address is checked, and only when there is one; e.g. block 511 lies at
    // 0x8000 + 256 * 511 = 0x27F00.
    if (blocks > 0)
        QCOMPARE(sdo::blockAddress(blocks - 1), 0x8000u + 256u * uint32_t(blocks - 1));
}

void TestCanbusCodec::receiveExact_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QList<int>>("asked");

    const QByteArray reply = QByteArray::fromHex("8105084301510074" "6F6F62");
    // Each read asks for just the bytes still missing: after 5 of 11 arrive the next request is
    // for 6.
    QTest::newRow("one piece") << QList<QByteArray>{reply} << true << QList<int>{11};
    QTest::newRow("5 then 6 bytes") << QList<QByteArray>{reply.left(5), reply.mid(5)} << true << QList<int>{11, 6};
    QTest::newRow("byte by byte")
        << QList<QByteArray>{reply.left(1), reply.mid(1, 1), reply.mid(2, 8), reply.mid(10)} << true
        << QList<int>{11, 10, 9, 1};
    // After 7 bytes, the next read asks for 4 and gets 0; that single empty read ends the receive
    // as incomplete.
    QTest::newRow("stops after 7 bytes") << QList<QByteArray>{reply.left(7)} << false << QList<int>{11, 4};
    QTest::newRow("nothing at all") << QList<QByteArray>{} << false << QList<int>{11};
}

void TestCanbusCodec::receiveExact()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, complete);
    QFETCH(QList<int>, asked);

    ScriptedPort port(pieces);
    sdo::Frame frame{};
    // Starts at -1 so the test can tell whether receiveExact wrote it: a complete receive leaves
    // it untouched and a failed one writes a non-negative value.
    qint64 waited = -1;
    QCOMPARE(canbus::receiveExact(port, frame.data(), sdo::kFrameSize, waited), complete);
    QCOMPARE(port.asked, asked);
    if (complete) {
        QCOMPARE(sdo::value(frame.data()), sdo::kBootTag);
        QCOMPARE(waited, qint64(-1));
    } else {
        QVERIFY(waited >= 0);
    }
}

void TestCanbusCodec::guardLeavesFollowingBytes()
{
    // The guard frame is 4 bytes; whatever the coupler sends after it belongs
    // to the next read.
    ScriptedPort port({QByteArray::fromHex("0107010081")});
    sdo::GuardFrame guard{};
    qint64 waited = 0;
    QVERIFY(canbus::receiveExact(port, guard.data(), sdo::kGuardFrameSize, waited));
    QCOMPARE(int(guard[3]), 0);
    uint8_t next = 0;
    QCOMPARE(port.read(&next, 1), 1);
    QCOMPARE(int(next), 0x81);
}

void TestCanbusCodec::logLineJoinsLikeQDebug()
{
    // The same items through QDebug: joined by single spaces, the final
    // separator dropped when the message is written.
    const sdo::Frame frame = sdo::uploadRequest(0x7F, 0x5102, 0x3F);
    QString expected;
    {
        QDebug debug(&expected);
        // Qt::hex stays in effect for the rest of the stream, and QDebug adds a space after each
        // item, which is why " SubIndex:" ends up after two spaces.
        debug << "Upload request Index:" << Qt::hex << 0x5102u << " SubIndex:" << 0x3Fu << " Data:";
        for (uint8_t byte : frame)
            debug << unsigned(byte) << " ";
    }
    // Drops one trailing character so that the QDebug text and the LogLine text end alike.
    expected.chop(1);

    sdo::LogLine line;
    line.text("Upload request Index:").hex(0x5102).text(" SubIndex:").hex(0x3F).text(" Data:");
    for (uint8_t byte : frame)
        line.hex(byte).text(" ");
    QCOMPARE(QString::fromLatin1(line.view().data(), int(line.view().size())), expected);
    // The bytes appear without zero-padding, each followed by its own " " item and the automatic
    // space, giving "7f   6".
    QVERIFY(expected.startsWith("Upload request Index: 5102  SubIndex: 3f  Data: 7f   6   8   40 "));

    // A line longer than its buffer is cut, never overrun.
    sdo::LogLine longLine;
    // 200 values of 8 hex digits plus separators far exceed 240 characters, so the view must have
    // been cut off.
    for (int i = 0; i < 200; ++i)
        longLine.hex(0xFFFFFFFFu);
    QVERIFY(longLine.view().size() <= 240);
}

// No QApplication object is needed because the test creates no widgets.
QTEST_APPLESS_MAIN(TestCanbusCodec)
#include "tst_canbus_codec.moc"
