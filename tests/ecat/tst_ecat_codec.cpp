// The EtherCAT frame, mailbox, CoE and FoE formats, byte for byte, and the
// master's datagram exchange over a scripted link: all without a network.
#include <QtTest>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "ecat/wire.h"
#include "ecat/link.h"
#include "ecat/master.h"

using namespace ecat;

namespace {

// Wraps a raw buffer in a QByteArray so that QCOMPARE can compare two buffers and show them on a
// mismatch; the size is cast to int, so it must stay below INT_MAX.
QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

// A reply as a slave controller sends it back: source marked as processed,
// working counter set, optionally padded to the Ethernet minimum.
std::vector<uint8_t> replyOf(const uint8_t *request, size_t size, uint16_t wkc, size_t padTo = 0)
{
    // Starts from the request's bytes, so command, index, addresses and data come back unchanged,
    // as a slave controller passes them through.
    std::vector<uint8_t> reply(request, request + size);
    // Byte 6 is the first byte of the source address, after the 6-byte destination.
    // isProcessedFrame reads bit 0x02 there, so the 0x01 that buildFrame writes becomes 0x03.
    reply[6] |= 0x02;
    // The working counter is the last two bytes of the unpadded frame, little-endian. It must be
    // written before the padding; afterwards the last two bytes would be padding.
    putLe16(&reply[size - 2], wkc);
    // Zero padding goes after the working counter, so parseFrame has to find the datagram from the
    // EtherCAT length and not from the frame size.
    if (reply.size() < padTo)
        reply.resize(padTo, 0);
    return reply;
}

// The wire under the master, scripted: a slave that answers each datagram at
// once, a master thread the scheduler holds up right after each send, or no
// slave at all and a stream of frames meant for somebody else.
class ScriptedLink : public Link {
public:
    // Held by reference in the link, so the counts stay readable after the master has closed the
    // link it owns.
    struct Record {
        // Counts every call to send, including frames that fail to parse.
        int sends = 0;
        // Set only by the guard in receive.
        bool exhausted = false;  // the master never stopped reading
    };
    // With Answers, each send queues one reply. With ForeignFramesOnly, receive always returns a
    // frame whose index does not match the request.
    enum class Wire { Answers, ForeignFramesOnly };

    // A heldUpUs above zero makes send sleep after it has queued the reply. When the master starts
    // reading, its reply is already waiting.
    ScriptedLink(Record &record, Wire wire, int heldUpUs) : m_record(record), m_wire(wire), m_heldUpUs(heldUpUs) {}

    bool send(const uint8_t *frame, size_t size) override
    {
        ++m_record.sends;
        Datagram request;
        // A frame that does not parse is counted but gets no reply, and the master sees the send
        // fail.
        if (!parseFrame(frame, size, request))
            return false;
        if (m_wire == Wire::Answers) {
            // One reply per send, with working counter 1, taken first in, first out.
            m_queue.push_back(replyOf(frame, size, 1));
        } else {
            // The foreign frame copies the request's command, addresses and length, but its index
            // is 100 higher (wrapping in uint8_t). The index is its only difference from a true
            // reply.
            uint8_t foreign[kMaxFrameSize];
            const size_t length = buildFrame(foreign, Command(request.command), uint8_t(request.index + 100),
                                             request.adp, request.ado, nullptr, request.length);
            // It carries the processed mark, so only an index check can tell it apart. Each send
            // replaces the one before.
            m_foreign = replyOf(foreign, length, 1);
        }
        // The sleep comes after queuing: the reply exists before the master's receive window
        // opens.
        if (m_heldUpUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(m_heldUpUs));
        return true;
    }

    int receive(uint8_t *buffer, size_t capacity, int timeoutUs) override
    {
        // After ten million receives, the call returns -1 and marks the record. A master that
        // never stops reading then ends with an error instead of hanging the test.
        if (++m_receives > 10000000) {
            m_record.exhausted = true;
            return -1;
        }
        std::vector<uint8_t> frame;
        if (m_wire == Wire::ForeignFramesOnly) {
            // The foreign frame is returned again on every call and never used up. Only the
            // master's own clock can end the wait.
            frame = m_foreign;
        } else if (!m_queue.empty()) {
            frame = m_queue.front();
            m_queue.pop_front();
        } else {
            // With nothing queued, the call waits the whole time-out and returns 0, as a receive
            // that times out would.
            std::this_thread::sleep_for(std::chrono::microseconds(timeoutUs));
            return 0;
        }
        // A frame longer than the buffer is cut to the buffer's capacity.
        const size_t size = std::min(capacity, frame.size());
        std::memcpy(buffer, frame.data(), size);
        return int(size);
    }

private:
    Record &m_record;
    Wire m_wire;
    int m_heldUpUs;
    long m_receives = 0;
    std::deque<std::vector<uint8_t>> m_queue;
    std::vector<uint8_t> m_foreign;
};

}  // namespace

class TestEcatCodec : public QObject {
    Q_OBJECT

private slots:
    void frameBytes();
    void frameRoundTrip_data();
    void frameRoundTrip();
    void frameRejected_data();
    void frameRejected();
    void processedMark();
    void mailboxHeader();
    void sdoDownload_data();
    void sdoDownload();
    void sdoReply_data();
    void sdoReply();
    void foeWriteRequest();
    void foeData();
    void foeReply_data();
    void foeReply();
    void foeSegments_data();
    void foeSegments();
    void datagramExchange_data();
    void datagramExchange();
};

void TestEcatCodec::frameBytes()
{
    // AL control of the first slave: PRE-OP with acknowledge.
    uint8_t frame[kMaxFrameSize];
    const uint8_t state[2] = {0x12, 0x00};
    // FPWR to station 0x1001, register 0x0120, with index 7 and two data bytes.
    const size_t size = buildFrame(frame, FPWR, 0x07, 0x1001, 0x0120, state, 2);
    QCOMPARE(size, size_t(30));  // unpadded: 14 + 2 + 10 + 2 + 2
    // Trace: ff×6 is the broadcast destination and 01×6 the source. 88 a4 is the EtherType. 0e 10
    // is 0x100e: length 14 (10 + 2 + 2) and type 1. Then come 05 (FPWR), 07 (index), 01 10
    // (0x1001), 20 01 (0x0120), 02 00 (length 2, no datagram follows), 00 00 (interrupt), 12 00
    // (data) and 00 00 (working counter).
    QCOMPARE(bytes(frame, size).toHex(' '),
             QByteArray("ff ff ff ff ff ff 01 01 01 01 01 01 88 a4 0e 10 "
                        "05 07 01 10 20 01 02 00 00 00 12 00 00 00"));

    // Reads go out with zeroed data.
    const size_t readSize = buildFrame(frame, FPRD, 0x08, 0x1001, 0x0130, nullptr, 6);
    // Eight bytes from the data offset: six zeroed data bytes, then the zero working counter.
    QCOMPARE(bytes(frame + kDataOffset, 8).toHex(), QByteArray("0000000000000000"));
    // 14 + 2 + 10 + 6 + 2 = 34.
    QCOMPARE(readSize, size_t(34));

    // A data length one past kMaxDatagramData makes buildFrame return 0, meaning nothing was
    // built.
    QCOMPARE(buildFrame(frame, FPWR, 0, 0, 0, nullptr, uint16_t(kMaxDatagramData + 1)), size_t(0));
}

void TestEcatCodec::frameRoundTrip_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("padded");
    // Padded rows pad the reply to 60 bytes. This two-byte BRD is 30 bytes unpadded, so 30 zero
    // bytes follow its working counter.
    QTest::newRow("BRD slave count") << int(BRD) << 2 << true;
    QTest::newRow("APWR station address") << int(APWR) << 2 << false;
    QTest::newRow("FPRD AL status") << int(FPRD) << 6 << true;
    QTest::newRow("FPWR SM0+SM1") << int(FPWR) << 16 << false;
    QTest::newRow("FPWR mailbox") << int(FPWR) << 512 << false;
    // The largest data length must still fit in kMaxFrameSize.
    QTest::newRow("largest datagram") << int(FPRD) << int(kMaxDatagramData) << false;
    // NOP with no data is 28 bytes, padded to 60.
    QTest::newRow("empty") << int(NOP) << 0 << true;
}

void TestEcatCodec::frameRoundTrip()
{
    QFETCH(int, command);
    QFETCH(int, length);
    QFETCH(bool, padded);
    std::vector<uint8_t> data(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        data[size_t(i)] = uint8_t(i * 7 + 3);
    uint8_t frame[kMaxFrameSize];
    // Index, ADP and ADO are distinct values that are not zero, so swapped or dropped fields show.
    const size_t size = buildFrame(frame, Command(command), 0xA5, 0xFFFE, 0x0810, data.data(), uint16_t(length));
    // Working counter 3 differs from the padding's zeros. A parser that read the counter from the
    // end of a padded frame would fail here.
    const std::vector<uint8_t> reply = replyOf(frame, size, 3, padded ? 60 : 0);

    Datagram d;
    QVERIFY(parseFrame(reply.data(), reply.size(), d));
    QCOMPARE(int(d.command), command);
    QCOMPARE(int(d.index), 0xA5);
    QCOMPARE(int(d.adp), 0xFFFE);
    QCOMPARE(int(d.ado), 0x0810);
    QCOMPARE(int(d.length), length);
    // One datagram only, so bit 0x8000 of its length word stays clear.
    QVERIFY(!d.more);
    QCOMPARE(int(d.wkc), 3);
    QCOMPARE(bytes(d.data, d.length), bytes(data.data(), data.size()));
}

void TestEcatCodec::frameRejected_data()
{
    QTest::addColumn<QByteArray>("frame");
    uint8_t frame[kMaxFrameSize];
    const uint8_t two[2] = {1, 2};
    const size_t size = buildFrame(frame, FPRD, 1, 0x1001, 0x0130, two, 2);
    const QByteArray good = bytes(frame, size);

    QByteArray other = good;
    // Bytes 12 and 13 hold the EtherType 0x88A4. This changes its low byte, giving 0x88DD.
    other[13] = char(0xDD);  // IPv6
    QTest::newRow("other EtherType") << other;
    QByteArray type = good;
    // Byte 15 is the high byte of the EtherCAT header. Its top four bits carry the type, so 0x10
    // (type 1) becomes 0x50.
    type[15] = char(0x50);  // frame type 5
    QTest::newRow("not EtherCAT commands") << type;
    // One byte short: the working counter is incomplete.
    QTest::newRow("cut short") << good.left(good.size() - 1);
    // The Ethernet and EtherCAT headers only, without a datagram header.
    QTest::newRow("header only") << good.left(16);
    QByteArray longer = good;
    // Byte 22 is the low byte of the datagram's length word. A length of 200 runs far past the
    // 30-byte frame.
    longer[14 + 2 + 6] = char(200);  // datagram longer than the frame says
    QTest::newRow("datagram beyond frame length") << longer;
}

void TestEcatCodec::frameRejected()
{
    QFETCH(QByteArray, frame);
    Datagram d;
    QVERIFY(!parseFrame(reinterpret_cast<const uint8_t *>(frame.constData()), size_t(frame.size()), d));
}

void TestEcatCodec::processedMark()
{
    uint8_t frame[kMaxFrameSize];
    const size_t size = buildFrame(frame, BRD, 0, 0, 0, nullptr, 2);
    // Our own request, as a capture handle would see it, is not a reply.
    QVERIFY(!isProcessedFrame(frame, size));
    const std::vector<uint8_t> reply = replyOf(frame, size, 1);
    // 0x01 | 0x02: the source byte keeps its own bit and gains the mark.
    QCOMPARE(int(reply[6]), 0x03);
    QVERIFY(isProcessedFrame(reply.data(), reply.size()));
}

void TestEcatCodec::mailboxHeader()
{
    uint8_t mbx[16] = {};
    writeMailboxHeader(mbx, 10, MbxCoE, 1);
    // Length 10, little-endian. Then the address (0000) and the channel byte (00). 0x13 puts
    // counter 1 in the high nibble and type 3 (CoE) in the low nibble.
    QCOMPARE(bytes(mbx, 6).toHex(' '), QByteArray("0a 00 00 00 00 13"));
    MailboxHeader h;
    // The 6-byte header plus the announced 10 bytes needs 16; with 15 the read is rejected.
    QVERIFY(readMailboxHeader(mbx, 16, h));
    QCOMPARE(int(h.length), 10);
    QCOMPARE(int(h.type), int(MbxCoE));
    QCOMPARE(int(h.counter), 1);
    // The announced payload must fit.
    QVERIFY(!readMailboxHeader(mbx, 15, h));

    // Counters run 1..7 and never take 0.
    QList<int> counters;
    uint8_t c = 0;
    for (int i = 0; i < 9; ++i)
        counters << (c = nextMailboxCounter(c));
    QCOMPARE(counters, (QList<int>{1, 2, 3, 4, 5, 6, 7, 1, 2}));
}

void TestEcatCodec::sdoDownload_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<uint>("value");
    QTest::addColumn<QByteArray>("payload");
    // The CoE header 0x2000 is service 2, an SDO request. 0x23 is an expedited transfer of 4
    // bytes. Each byte less adds 4 to the command byte (0x27, 0x2b, 0x2f). Index 0x2000 and
    // subindex 1 follow, then four data bytes.
    QTest::newRow("4 bytes") << 4 << 0x12345678u << QByteArray("0020 23 0020 01 78563412");
    QTest::newRow("3 bytes") << 3 << 0x00345678u << QByteArray("0020 27 0020 01 78563400");
    QTest::newRow("2 bytes") << 2 << 0x00005678u << QByteArray("0020 2b 0020 01 78560000");
    QTest::newRow("1 byte") << 1 << 0x00000078u << QByteArray("0020 2f 0020 01 78000000");
}

void TestEcatCodec::sdoDownload()
{
    QFETCH(int, size);
    QFETCH(uint, value);
    QFETCH(QByteArray, payload);
    uint8_t mbx[128];
    // 0xEE marks every byte the builder did not write, so the zeros checked below had to be
    // written by it.
    std::memset(mbx, 0xEE, sizeof mbx);
    uint8_t data[4];
    putLe32(data, value);
    QVERIFY(buildSdoDownloadExpedited(mbx, sizeof mbx, 1, 0x2000, 1, false, data, size));
    // Mailbox length 10 is the 2-byte CoE header plus 8 SDO bytes. 0x13 is counter 1 and type CoE.
    QCOMPARE(bytes(mbx, 16).toHex(), "0a0000000013" + QByteArray(payload).replace(' ', ""));
    // The rest of the mailbox area goes out as zeros.
    QCOMPARE(bytes(mbx + 16, sizeof mbx - 16), QByteArray(int(sizeof mbx) - 16, '\0'));

    // A size of 5 does not fit an expedited transfer and is rejected.
    QVERIFY(!buildSdoDownloadExpedited(mbx, sizeof mbx, 1, 0x2000, 1, false, data, 5));
    // Fifteen bytes are one short of the 16 the request needs.
    QVERIFY(!buildSdoDownloadExpedited(mbx, 15, 1, 0x2000, 1, false, data, 4));
}

void TestEcatCodec::sdoReply_data()
{
    QTest::addColumn<QByteArray>("mailbox");
    QTest::addColumn<int>("expected");
    QTest::addColumn<uint>("abortCode");
    const int confirmed = int(SdoReply::Confirmed), aborted = int(SdoReply::Aborted),
              unexpected = int(SdoReply::Unexpected);
    // Counter 2 and type CoE. 0x3000 is service 3, an SDO response. 0x60 confirms a download of
    // index 0x5000, subindex 3.
    QTest::newRow("confirmation") << QByteArray::fromHex("0a0000000023 0030 60 0050 03 00000000") << confirmed << 0u;
    // An abort uses service 2 and command 0x80. The code 22 00 00 08 is read little-endian as
    // 0x08000022.
    QTest::newRow("abort") << QByteArray::fromHex("0a0000000023 0020 80 0050 03 22000008") << aborted
                           << 0x08000022u;
    // An abort dressed as a response must not pass for a confirmation.
    QTest::newRow("abort as response") << QByteArray::fromHex("0a0000000023 0030 80 0050 03 22000008")
                                       << unexpected << 0u;
    QTest::newRow("other object") << QByteArray::fromHex("0a0000000023 0030 60 0050 04 00000000") << unexpected
                                  << 0u;
    QTest::newRow("other index") << QByteArray::fromHex("0a0000000023 0030 60 0150 03 00000000") << unexpected
                                 << 0u;
    // Mailbox type 4 is FoE, so the CoE service bits are never looked at.
    QTest::newRow("FoE mailbox") << QByteArray::fromHex("0a0000000024 0400 00000000 0000") << unexpected << 0u;
    // Service 1 in the CoE header marks an emergency.
    QTest::newRow("emergency") << QByteArray::fromHex("0a0000000023 0010 0000 00 0000000000") << unexpected << 0u;
}

void TestEcatCodec::sdoReply()
{
    QFETCH(QByteArray, mailbox);
    QFETCH(int, expected);
    QFETCH(uint, abortCode);
    uint32_t code = 0;
    const auto *m = reinterpret_cast<const uint8_t *>(mailbox.constData());
    // Replies are matched against index 0x5000, subindex 3, so subindex 4 and index 0x5001 count
    // as Unexpected.
    QCOMPARE(int(classifySdoDownloadReply(m, size_t(mailbox.size()), 0x5000, 3, &code)), expected);
    // The abort code is filled in only for a true abort and stays 0 otherwise.
    QCOMPARE(uint(code), abortCode);
    QCOMPARE(isCoeEmergency(m, size_t(mailbox.size())), QTest::currentDataTag() == QByteArray("emergency"));
}

void TestEcatCodec::foeWriteRequest()
{
    uint8_t mbx[512];
    const char name[] = "fw.bin";
    QVERIFY(buildFoeWriteRequest(mbx, sizeof mbx, 5, 0x12345678, name, 6));
    // Length 12 is the 6-byte FoE header plus the 6-byte name, sent without a terminator. 0x54 is
    // counter 5 and type FoE. 02 00 is opcode 2, write request. The password 0x12345678 follows,
    // little-endian.
    QCOMPARE(bytes(mbx, 18).toHex(' '), QByteArray("0c 00 00 00 00 54 02 00 78 56 34 12 66 77 2e 62 69 6e"));
    QCOMPARE(bytes(mbx + 18, 512 - 18), QByteArray(512 - 18, '\0'));

    // A name longer than a segment is cut to the segment.
    uint8_t small[32];
    const QByteArray longName(40, 'n');
    QVERIFY(buildFoeWriteRequest(small, sizeof small, 1, 0x4E2B7C19, longName.constData(), size_t(longName.size())));
    MailboxHeader h;
    QVERIFY(readMailboxHeader(small, sizeof small, h));
    // A 32-byte mailbox leaves 32 - 6 - 6 = 20 bytes for the name, so the length is 6 + 20.
    QCOMPARE(int(h.length), 6 + 20);
    // The password sits at offset 8, after the mailbox header and the opcode word.
    QCOMPARE(bytes(small + 8, 4).toHex(), QByteArray("197c2b4e"));

    // Twelve bytes hold only the two 6-byte headers, with no room for the name.
    QVERIFY(!buildFoeWriteRequest(small, 12, 1, 0, name, 6));
}

void TestEcatCodec::foeData()
{
    uint8_t mbx[512];
    std::vector<uint8_t> data(500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    QVERIFY(buildFoeData(mbx, sizeof mbx, 6, 1, data.data(), data.size()));
    // 0x01fa = 506 = 6 + 500. 0x64 is counter 6 and type FoE. 03 00 is opcode 3, data. Packet 1
    // follows as 32 bits, little-endian.
    QCOMPARE(bytes(mbx, 12).toHex(' '), QByteArray("fa 01 00 00 00 64 03 00 01 00 00 00"));
    QCOMPARE(bytes(mbx + 12, 500), bytes(data.data(), 500));

    // Packet numbers are 32 bits; an empty last segment is a header alone.
    QVERIFY(buildFoeData(mbx, sizeof mbx, 7, 0x00012345, nullptr, 0));
    // The 32-bit packet number 0x00012345 comes out little-endian; the length is 6, the header
    // alone.
    QCOMPARE(bytes(mbx, 12).toHex(' '), QByteArray("06 00 00 00 00 74 03 00 45 23 01 00"));
    // The same buffer still held the earlier data, so these zeros show the builder clears the
    // unused area.
    QCOMPARE(bytes(mbx + 12, 500), QByteArray(500, '\0'));

    // A 512-byte mailbox carries at most 512 - 12 = 500 data bytes.
    QVERIFY(!buildFoeData(mbx, sizeof mbx, 1, 2, data.data(), 501));
}

void TestEcatCodec::foeReply_data()
{
    QTest::addColumn<QByteArray>("mailbox");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<int>("opcode");
    QTest::addColumn<uint>("value");
    QTest::newRow("ACK 0") << QByteArray::fromHex("060000000034 0400 00000000") << true << int(FoeAck) << 0u;
    // 70 11 01 00 is 0x00011170 = 70000, the full 32-bit packet number.
    QTest::newRow("ACK 70000") << QByteArray::fromHex("060000000044 0400 70110100") << true << int(FoeAck) << 70000u;
    QTest::newRow("ERR not found") << QByteArray::fromHex("0a0000000054 0500 01800000 6e6f6e65") << true
                                   << int(FoeErr) << 0x8001u;
    // BUSY packs two 16-bit fields into value: 0x0001 low and 0x000A high, giving 0x000A0001.
    QTest::newRow("BUSY") << QByteArray::fromHex("060000000064 0600 0100 0a00") << true << int(FoeBusy)
                          << 0x000A0001u;
    QTest::newRow("CoE mailbox") << QByteArray::fromHex("0a0000000023 0030 60 0050 03 00000000") << false << 0
                                 << 0u;
    // Length 4 is shorter than the 6-byte FoE header.
    QTest::newRow("short FoE") << QByteArray::fromHex("040000000034 0400 0000") << false << 0 << 0u;
    // 255 bytes are announced, but the mailbox holds only 12.
    QTest::newRow("length past the mailbox") << QByteArray::fromHex("ff0000000034 0400 00000000") << false << 0
                                             << 0u;
}

void TestEcatCodec::foeReply()
{
    QFETCH(QByteArray, mailbox);
    QFETCH(bool, parsed);
    QFETCH(int, opcode);
    QFETCH(uint, value);
    FoeReply reply;
    QCOMPARE(parseFoeReply(reinterpret_cast<const uint8_t *>(mailbox.constData()), size_t(mailbox.size()), reply),
             parsed);
    if (parsed) {
        QCOMPARE(int(reply.opcode), opcode);
        QCOMPARE(uint(reply.value), value);
    }
}

void TestEcatCodec::foeSegments_data()
{
    QTest::addColumn<int>("mailbox");
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<int>("segments");
    // With 500 data bytes per segment (512 - 12), the count is size / 500 + 1. An exact multiple
    // ends with an empty segment: 0→1, 499→1, 500→2, 1000→3, 1024→2+1=3.
    QTest::newRow("empty file: one empty segment") << 512 << 0 << 1;
    QTest::newRow("one short segment") << 512 << 499 << 1;
    QTest::newRow("exactly one segment, then an empty one") << 512 << 500 << 2;
    QTest::newRow("1024 bytes") << 512 << 1024 << 3;
    QTest::newRow("two full, then an empty one") << 512 << 1000 << 3;
    // 128 - 12 = 116 bytes per segment: 256 / 116 = 2, plus 1 gives 3.
    QTest::newRow("128-byte mailbox") << 128 << 256 << 3;
    // A 12-byte mailbox leaves no data room, and the count is 0.
    QTest::newRow("mailbox too small") << 12 << 256 << 0;
}

void TestEcatCodec::foeSegments()
{
    QFETCH(int, mailbox);
    QFETCH(int, fileSize);
    QFETCH(int, segments);
    QCOMPARE(int(foeSegmentCount(size_t(fileSize), foeMaxData(size_t(mailbox)))), segments);
}

void TestEcatCodec::datagramExchange_data()
{
    QTest::addColumn<int>("wire");
    QTest::addColumn<int>("heldUpUs");
    QTest::addColumn<int>("timeoutUs");
    QTest::addColumn<int>("wkc");
    QTest::addColumn<int>("maxSends");
    const int answers = int(ScriptedLink::Wire::Answers);
    const int foreign = int(ScriptedLink::Wire::ForeignFramesOnly);
    QTest::newRow("answered at once") << answers << 0 << EC_TIMEOUTRET << 1 << 1;
    // The reply is waiting when the thread gets back: it is taken, not
    // given up on or asked for again.
    QTest::newRow("held up past the window, one try") << answers << 3000 << EC_TIMEOUTRET << 1 << 1;
    QTest::newRow("held up past the window, three tries") << answers << 7000 << EC_TIMEOUTRET3 << 1 << 1;
    // Frames for others are never taken for the reply, and their stream
    // does not keep the call from ending. One send per window (and one more
    // when a sliver of the time-out is left after the third).
    QTest::newRow("foreign frames only, one try") << foreign << 0 << EC_TIMEOUTRET << EC_NOFRAME << 1;
    QTest::newRow("foreign frames only, three tries") << foreign << 0 << EC_TIMEOUTRET3 << EC_NOFRAME << 4;
}

void TestEcatCodec::datagramExchange()
{
    QFETCH(int, wire);
    QFETCH(int, heldUpUs);
    QFETCH(int, timeoutUs);
    QFETCH(int, wkc);
    QFETCH(int, maxSends);
    ScriptedLink::Record record;
    Master master;
    // The master owns the link; the record stays on this stack frame.
    master.useLink(std::make_unique<ScriptedLink>(record, ScriptedLink::Wire(wire), heldUpUs));
    uint8_t status[2] = {};
    // Reads two bytes of register 0x0130 at station 0x1001, waiting up to timeoutUs.
    const int result = master.FPRD(0x1001, 0x0130, sizeof status, status, timeoutUs);
    master.close();
    // Shows the call ended by its own time-out and not by the link's ten-million-receive guard.
    QVERIFY(!record.exhausted);
    QCOMPARE(result, wkc);
    // The upper bound catches a master that sends again after a reply was already waiting.
    QVERIFY2(record.sends >= 1 && record.sends <= maxSends, qPrintable(QString::number(record.sends)));
}

// No application object is created, since these cases use no widgets or event loop.
QTEST_APPLESS_MAIN(TestEcatCodec)
#include "tst_ecat_codec.moc"
