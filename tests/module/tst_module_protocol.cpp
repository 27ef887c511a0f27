// The tunnel's wire format byte for byte, the ISP lines and answer checks,
// the model table, and the tunnel response reader on a real TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QtTest>
#include <thread>

#include "module/wire.h"
#include "module/link.h"

using module::Bytes;

namespace {

// A loopback address of its own, so this test's sockets stay apart from other tests. TcpPair
// leaves the port at 0 so the system picks a free one.
const char kAddress[] = "127.0.5.1";

// Copies the bytes into a QByteArray so the tests can compare and print them as hex.
QByteArray bytes(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size()));
}

// Copies only the characters of `text` and adds no terminating zero.
Bytes textBytes(const QByteArray &text)
{
    return Bytes(text.begin(), text.end());
}

// A connected TCP pair on loopback: `client` is what the tunnel reads from.
struct TcpPair {
    // The socket the code under test reads from; `server` is the accepted end the test writes
    // into.
    int client = -1;
    int server = -1;
    // Any failure here ends the whole test run through qFatal, since no test can go on without the
    // pair.
    TcpPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays 0 from the value-initialisation, so bind takes an ephemeral port.
        // getsockname then writes the real port back into `addr`, which connect uses.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
        socklen_t length = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
            qFatal("cannot listen on %s", kAddress);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            qFatal("cannot connect");
        // The client is already connected and waiting in the backlog of 1, so accept returns at
        // once. The listener is not needed after that and is closed.
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    // Closes both ends; `server` is checked because accept can return -1.
    ~TcpPair()
    {
        ::close(client);
        if (server >= 0)
            ::close(server);
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A short
    // send is treated as fatal rather than retried.
    void write(const Bytes &data) const
    {
        if (::send(server, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
            qFatal("send failed");
    }
};

// A tunnel response carrying `reply` (N = 5 + reply length).
Bytes response(const Bytes &reply)
{
    // N counts the unit byte, the function byte, the two sub-function bytes and the count byte,
    // plus the reply. For example, a 195-byte reply gives N = 200 and 6 + 200 = 206 bytes in all.
    const size_t n = 5 + reply.size();
    // Sized once and filled: growing an 11-byte vector by the reply makes
    // GCC 12 at -O3 warn about a copy it cannot prove in bounds.
    Bytes adu(11 + reply.size());
    // Layout: transaction and protocol (4 zero bytes), N big-endian, unit 1, function 0x6D,
    // sub-function 0x0002, then the reply length as a single byte.
    const uint8_t head[11] = {0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x01,
                              0x6D, 0x00, 0x02, static_cast<uint8_t>(reply.size())};
    std::copy(head, head + 11, adu.begin());
    std::copy(reply.begin(), reply.end(), adu.begin() + 11);
    return adu;
}

}  // namespace

// Each private slot is a test case, and a slot ending in _data fills the rows for the slot of the
// same name.
class TestModuleProtocol : public QObject {
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void textRequestLength_data();
    void textRequestLength();
    void responseLength_data();
    void responseLength();
    void replyTextStartsAtOffset11();
    void modelRegister();
    void lines();
    void answers_data();
    void answers();
    void blockCount_data();
    void blockCount();
    void models_data();
    void models();

    void readerTakesWholeResponseInFragments();
    void readerStopsAtEndOfResponse();
    void readerRefuses_data();
    void readerRefuses();
    void readerGivesUpOnSilenceAndCutResponse_data();
    void readerGivesUpOnSilenceAndCutResponse();
    void connectionRefusedFailsFast();
    void unansweredConnectionGivesUpAfterHalfASecond();
};

// Expected frames: the length 6 covers the unit, the function 0x6D, the sub-function and two data
// bytes. Select puts the module after sub-function 0x0001 and ends with 0xAA (0 or 0x10). Release
// sends 01 55, and finish uses sub-function 0x0003 with 55 AA. For the start stub, 0x22 = 34 = 5 +
// 0x1D, where 0x1D = 29 is the 24-byte block plus the 5 bytes of "A 1\r\n".
void TestModuleProtocol::requests_data()
{
    QTest::addColumn<QByteArray>("adu");
    QTest::addColumn<QByteArray>("expected");
    // Each row goes through tunnelAdu, so the request builders and the framing are checked
    // together.
    const auto adu = [](const Bytes &raw) { return bytes(module::tunnelAdu(raw)); };
    QTest::newRow("select 0") << adu(module::selectRequest(0)) << QByteArray::fromHex("000000000006016D000100AA");
    QTest::newRow("select 16") << adu(module::selectRequest(16)) << QByteArray::fromHex("000000000006016D000110AA");
    QTest::newRow("release") << adu(module::releaseRequest()) << QByteArray::fromHex("000000000006016D00010155");
    QTest::newRow("finish") << adu(module::finishRequest()) << QByteArray::fromHex("000000000006016D000355AA");
    QTest::newRow("probe ?") << adu(module::textRequest("?")) << QByteArray::fromHex("000000000006016D0002013F");
    QTest::newRow("J line") << adu(module::textRequest("J\r\n")) << QByteArray::fromHex("000000000008016D0002034A0D0A");
    QTest::newRow("start stub")
        << adu(module::startStubRequest())
        << QByteArray::fromHex("000000000022016D00021D"
                               "860B157307760328" "45B8655379DABFF3" "6F8FA84700000000"
                               "4120310D0A");
}

void TestModuleProtocol::requests()
{
    QFETCH(QByteArray, adu);
    QFETCH(QByteArray, expected);
    // Comparing hex strings makes a mismatch readable in the test log.
    QCOMPARE(adu.toHex(), expected.toHex());
}

void TestModuleProtocol::textRequestLength_data()
{
    QTest::addColumn<int>("n");
    // 133 - 5 = 128 is the largest text here, so the largest length field checked is 133.
    for (int n : {1, 9, 16, 133 - 5})
        QTest::addRow("%d bytes", n) << n;
}

void TestModuleProtocol::textRequestLength()
{
    // A text of n bytes: 11 + n bytes on the wire, length field n + 5.
    QFETCH(int, n);
    const Bytes adu = module::tunnelAdu(module::textRequest(std::string(static_cast<size_t>(n), 'x')));
    QCOMPARE(static_cast<int>(adu.size()), 11 + n);
    // The length field is big-endian in bytes 4 and 5. For n = 128 that is 0x00 0x85 = 133.
    QCOMPARE(adu[4] << 8 | adu[5], n + 5);
    QCOMPARE(static_cast<int>(adu[10]), n);
}

void TestModuleProtocol::responseLength_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<int>("total");
    // The total is N + 6, counting the six bytes before the unit byte. Only N from 3 to 254 is
    // accepted; anything else gives -1. For example, N 3 is the smallest frame at 9 bytes, and N
    // 254 gives 260.
    QTest::newRow("N 200 read to byte 206") << 200 << 206;
    QTest::newRow("N 3, the smallest") << 3 << 9;
    QTest::newRow("N 254, 260 in all") << 254 << 260;
    QTest::newRow("N 255, too long") << 255 << -1;
    QTest::newRow("N 0x0100, too long") << 256 << -1;
    QTest::newRow("N 0xFFFF") << 0xFFFF << -1;
    QTest::newRow("N 2, too short") << 2 << -1;
    QTest::newRow("N 0") << 0 << -1;
}

void TestModuleProtocol::responseLength()
{
    QFETCH(int, field);
    QFETCH(int, total);
    // Only the first 8 header bytes are passed, so the length must come from bytes 4 and 5 alone.
    const uint8_t head[8] = {0, 0, 0, 0, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field), 1, 0x6D};
    QCOMPARE(module::tunnelResponseLength(head), total);
}

void TestModuleProtocol::replyTextStartsAtOffset11()
{
    // The reply text starts after the 11-byte header. A size of exactly 11, or 0, leaves nothing
    // to return, and the result must be empty rather than a read past the end.
    const Bytes adu = response(textBytes("0\r\n5449\r\n"));
    QCOMPARE(bytes(module::replyText(adu.data(), adu.size())), QByteArray("0\r\n5449\r\n"));
    QVERIFY(module::replyText(adu.data(), 11).empty());
    QVERIFY(module::replyText(adu.data(), 0).empty());
}

void TestModuleProtocol::modelRegister()
{
    // Module m maps to 30000 + 100 × (m − 1); for m = 16 that is 30000 + 1500 = 31500.
    QCOMPARE(module::modelRegister(1), 30000);
    QCOMPARE(module::modelRegister(16), 31500);
}

void TestModuleProtocol::lines()
{
    using module::FlashLayout;
    // The prepare and erase lines always cover every sector, from 0 up to 63 or 15.
    QCOMPARE(module::prepareLine(FlashLayout::Sectors64), std::string("P 0 63\r\n"));
    QCOMPARE(module::eraseLine(FlashLayout::Sectors64), std::string("E 0 63\r\n"));
    QCOMPARE(module::prepareLine(FlashLayout::Sectors16), std::string("P 0 15\r\n"));
    QCOMPARE(module::eraseLine(FlashLayout::Sectors16), std::string("E 0 15\r\n"));
    // kRamBuffer + 896 = 33556096 puts kRamBuffer at 33555200, the same RAM address copyLine
    // writes as its source.
    QCOMPARE(module::writeLine(module::kRamBuffer + 128 * 7, 128), std::string("W 33556096 128\r\n"));
    QCOMPARE(module::copyLine(3072, 384), std::string("C 3072 33555200 384\r\n"));
    // A count of 0 is still formatted, not refused; the simulator test shows the module then
    // answers with status 6.
    QCOMPARE(module::copyLine(0, 0), std::string("C 0 33555200 0\r\n"));
    QCOMPARE(module::readLine(960, 40), std::string("R 960 40\r\n"));
    // 1048384 + 192 = 1048576, the last 192-byte chunk of a 1 MiB read.
    QCOMPARE(module::readLine(1048384, 192), std::string("R 1048384 192\r\n"));
}

void TestModuleProtocol::answers_data()
{
    QTest::addColumn<QString>("check");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("expected");

    // The sync check takes the word with or without CRLF but refuses a cut word or an echoed "?"
    // in front.
    QTest::newRow("sync") << "sync" << QByteArray("Synchronized\r\n") << 0 << true;
    QTest::newRow("sync, bare word") << "sync" << QByteArray("Synchronized") << 0 << true;
    QTest::newRow("sync, cut") << "sync" << QByteArray("Synchronize") << 0 << false;
    QTest::newRow("sync, echo first") << "sync" << QByteArray("?Synchronized") << 0 << false;
    QTest::newRow("sync, empty") << "sync" << QByteArray() << 0 << false;

    // A part id that begins with 5449 means 64 sectors, even with more digits after it. An echoed
    // line in front of the status makes the check fail.
    QTest::newRow("part 5449") << "64" << QByteArray("0\r\n5449\r\n") << 0 << true;
    QTest::newRow("part 54490001") << "64" << QByteArray("0\r\n54490001\r\n") << 0 << true;
    QTest::newRow("part 5447") << "64" << QByteArray("0\r\n5447\r\n") << 0 << false;
    QTest::newRow("part 5449 with echo") << "64" << QByteArray("J\r\n0\r\n5449\r\n") << 0 << false;
    QTest::newRow("part, cut") << "64" << QByteArray("0\r\n544") << 0 << false;
    QTest::newRow("part, none") << "64" << QByteArray() << 0 << false;

    // A read reply must be exactly "0\r\n" followed by `count` bytes, here 43 bytes. One byte
    // fewer or more, or a non-zero status, fails.
    const QByteArray data(40, '\xff');
    QTest::newRow("read, whole") << "read" << (QByteArray("0\r\n") + data) << 40 << true;
    QTest::newRow("read, one byte short") << "read" << (QByteArray("0\r\n") + data.left(39)) << 40 << false;
    QTest::newRow("read, one byte over") << "read" << (QByteArray("0\r\n") + data + 'x') << 40 << false;
    QTest::newRow("read, error status") << "read" << (QByteArray("2\r\n") + data) << 40 << false;
    QTest::newRow("read, status only") << "read" << QByteArray("0\r\n") << 40 << false;
    QTest::newRow("read, nothing") << "read" << QByteArray() << 40 << false;
}

void TestModuleProtocol::answers()
{
    QFETCH(QString, check);
    QFETCH(QByteArray, reply);
    QFETCH(int, count);
    QFETCH(bool, expected);
    const Bytes text = textBytes(reply);
    if (check == "sync")
        QCOMPARE(module::isSynchronized(text), expected);
    else if (check == "64")
        QCOMPARE(module::layoutFromPartId(text) == module::FlashLayout::Sectors64, expected);
    else
        QCOMPARE(module::isReadReply(text, count), expected);
}

void TestModuleProtocol::blockCount_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("blocks");
    // The block count is the size divided by 1024, rounded up, with at least one block. For
    // example, 0 gives 1, 2049 gives 3 and 1048576 gives 1024.
    QTest::newRow("0") << 0 << 1;
    QTest::newRow("1000") << 1000 << 1;
    QTest::newRow("1024") << 1024 << 1;
    QTest::newRow("2048") << 2048 << 2;
    QTest::newRow("2049") << 2049 << 3;
    QTest::newRow("1 MiB") << 1048576 << 1024;
}

void TestModuleProtocol::blockCount()
{
    QFETCH(int, size);
    QFETCH(int, blocks);
    QCOMPARE(module::blockCount(size), blocks);
}

void TestModuleProtocol::models_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    // The name comes from the file name up to its first underscore, compared with case. The
    // underscore in the directory "/a_b/" is not used; a name with no underscore, or with
    // different case, finds no model and gives -1.
    QTest::newRow("first row") << "/x/Module Firmware/Qm-AN4T-01_v2.hex" << 1062;
    QTest::newRow("last row") << "/x/Qm-PG01-B_1.hex" << 2073;
    QTest::newRow("Qm-DO16-A") << "/a_b/Qm-DO16-A_x_y.HEX" << 593;
    QTest::newRow("Qm-DX16-7") << "Qm-DX16-7_.hex" << 849;
    QTest::newRow("no underscore") << "/x/Qm-AN4T-01.hex" << -1;
    QTest::newRow("case differs") << "/x/qm-an4t-01_v2.hex" << -1;
    QTest::newRow("unknown model") << "/x/Qm-XX99-0_v2.hex" << -1;
    QTest::newRow("empty path") << "" << -1;
}

void TestModuleProtocol::models()
{
    QFETCH(QString, path);
    QFETCH(int, code);
    // The name and code lookups are chained, so an unknown name also ends in -1.
    QCOMPARE(module::modelCodeOf(module::modelNameOf(path.toStdString())), code);
}

void TestModuleProtocol::readerTakesWholeResponseInFragments()
{
    TcpPair pair;
    // 195 reply bytes make N = 200 and a 206-byte response.
    const Bytes adu = response(Bytes(195, 0xA5));  // the reply to a 192-byte read chunk: 206 bytes
    std::thread writer([&] {
        // Fragments well inside the byte time-out.
        pair.write(Bytes(adu.begin(), adu.begin() + 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pair.write(Bytes(adu.begin() + 5, adu.begin() + 9));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pair.write(Bytes(adu.begin() + 9, adu.end()));
    });
    // kMaxResponseLength bytes on the stack; the reader must never write more than that.
    uint8_t buffer[module::kMaxResponseLength];
    // The two 500 ms arguments are the waits the reader allows. It returns the byte count, or -1.
    const int length = module::readTunnelResponse(pair.client, buffer, 500, 500);
    // Joined before any QCOMPARE can return early: destroying a joinable std::thread calls
    // std::terminate.
    writer.join();
    QCOMPARE(length, 206);
    QCOMPARE(bytes(Bytes(buffer, buffer + length)), bytes(adu));
}

void TestModuleProtocol::readerStopsAtEndOfResponse()
{
    // Two responses back to back: each read takes exactly one.
    TcpPair pair;
    // The first response is 11 + 14 = 25 bytes and the second 11 + 3 = 14. The reader must stop at
    // 25 by the length field and leave the rest in the socket.
    const Bytes first = response(textBytes("Synchronized\r\n"));
    const Bytes second = response(textBytes("0\r\n"));
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    pair.write(both);
    uint8_t buffer[module::kMaxResponseLength];
    QCOMPARE(module::readTunnelResponse(pair.client, buffer, 500, 500), static_cast<int>(first.size()));
    QCOMPARE(module::readTunnelResponse(pair.client, buffer, 500, 500), static_cast<int>(second.size()));
    // The buffer now holds only the second response.
    QCOMPARE(bytes(module::replyText(buffer, second.size())), QByteArray("0\r\n"));
}

void TestModuleProtocol::readerRefuses_data()
{
    QTest::addColumn<QByteArray>("head");
    // Length field 2 is below the minimum of 3, and 0xFF = 255 is above the maximum of 254.
    QTest::newRow("N 2") << QByteArray::fromHex("0000000000020100");
    QTest::newRow("N 255") << QByteArray::fromHex("000000000" "0FF016D");
}

void TestModuleProtocol::readerRefuses()
{
    QFETCH(QByteArray, head);
    TcpPair pair;
    Bytes adu(head.begin(), head.end());
    // Padding to 300 bytes with '0' means there are enough bytes to read, so any refusal must come
    // from the header alone.
    adu.resize(300, 0x30);
    pair.write(adu);
    uint8_t buffer[module::kMaxResponseLength];
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(module::readTunnelResponse(pair.client, buffer, 500, 500), -1);
    // Refused at once, not after waiting for bytes that would not fit.
    QVERIFY2(timer.elapsed() < 300, qPrintable(QString::number(timer.elapsed())));
}

void TestModuleProtocol::readerGivesUpOnSilenceAndCutResponse_data()
{
    // Cut points: nothing at all, inside the length field, the header up to the function byte, and
    // near the end of the reply.
    QTest::addColumn<int>("sent");
    QTest::newRow("nothing") << 0;
    QTest::newRow("half a header") << 4;
    QTest::newRow("header only") << 8;
    QTest::newRow("one byte short") << 19;
}

void TestModuleProtocol::readerGivesUpOnSilenceAndCutResponse()
{
    QFETCH(int, sent);
    TcpPair pair;
    const Bytes adu = response(textBytes("0\r\n12345678"));  // 20 bytes
    pair.write(Bytes(adu.begin(), adu.begin() + sent));
    uint8_t buffer[module::kMaxResponseLength];
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(module::readTunnelResponse(pair.client, buffer, 500, 500), -1);
    const qint64 waited = timer.elapsed();
    // The lower bound of 450 allows for timer granularity below the 500 ms wait, and the upper
    // bound shows the reader did not wait twice in full.
    QVERIFY2(waited >= 450 && waited < 1500, qPrintable(QString::number(waited)));
}

void TestModuleProtocol::connectionRefusedFailsFast()
{
    // Nobody listens on port 502 of this address.
    module::ModbusTunnel tunnel("127.0.5.250", 502);
    QElapsedTimer timer;
    timer.start();
    // On loopback a refusal arrives at once, so the 700 ms limit shows no time-out was waited out.
    QVERIFY(!tunnel.connect());
    QVERIFY(timer.elapsed() < 700);
    // lastError keeps the errno value of the failed connect.
    QCOMPARE(tunnel.lastError(), ECONNREFUSED);
    Bytes response;
    // After a failed connect, both send and receive fail and leave `response` untouched and empty.
    QVERIFY(!tunnel.send(module::textRequest("?")));
    QVERIFY(!tunnel.receive(response));
    QVERIFY(response.empty());

    // An address with an empty octet, and one the library cannot hold.
    QVERIFY(!module::ModbusTunnel("127.0..1", 502).connect());
    QVERIFY(!module::ModbusTunnel("1270.0.0.1111111111", 502).connect());
}

void TestModuleProtocol::unansweredConnectionGivesUpAfterHalfASecond()
{
    // A listener whose queue is full drops further connection requests
    // unanswered, like a coupler that is not there.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 again, so the system picks a free port that getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
    socklen_t length = sizeof addr;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    // A backlog of 0 lets the three fillers fill the queue quickly.
    QVERIFY(::listen(listener, 0) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length) == 0);
    std::vector<int> fillers;
    // Non-blocking sockets make connect return at once while the handshake goes on; the results
    // are ignored on purpose.
    for (int i = 0; i < 3; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fillers.push_back(filler);
    }
    // Lets the fillers' handshakes finish, so the queue is already full when the tunnel tries.
    QTest::qWait(100);

    // ntohs because sin_port is in network order while ModbusTunnel takes the port in host order.
    module::ModbusTunnel tunnel(kAddress, ntohs(addr.sin_port));
    QElapsedTimer timer;
    timer.start();
    const bool connected = tunnel.connect();
    // Measured before the sockets are closed, so the cleanup time does not count.
    const qint64 waited = timer.elapsed();
    // Closed before the checks, because a failing QVERIFY returns from the function and would
    // leave the sockets open.
    for (int filler : fillers)
        ::close(filler);
    ::close(listener);
    QVERIFY(!connected);
    // A window around the half-second connect time-out: well above instant failure, well below a
    // system time-out.
    QVERIFY2(waited >= 400 && waited < 1000, qPrintable(QString::number(waited)));
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestModuleProtocol)
#include "tst_module_protocol.moc"
