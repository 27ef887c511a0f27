// The coupler boot protocol without the GUI: request bytes, reply checks,
// reply dumps, the exceptions' texts, and the filtered receive over real
// loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>
#include <atomic>
#include <cstring>
#include <thread>

#include "coupler/errors.h"
#include "coupler/link.h"
#include "coupler/survey.h"
#include "coupler/wire.h"
#include "harness.h"

using coupler::Bytes;

namespace {

// Copies the library's byte vector into a QByteArray so it can be compared and shown as hex.
QByteArray qbytes(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()));
}

// Views a QByteArray's bytes as uint8_t for the parsers. The pointer lives only as long as the
// array.
const uint8_t *u8(const QByteArray &bytes)
{
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

// A UDP socket bound to address:0, closed with the object.
struct LoopbackSocket {
    // Stays -1 until the constructor creates the socket.
    int fd = -1;
    // After construction it holds the bound address, including the port the system chose, so other
    // sockets can send here.
    sockaddr_in address{};

    // Binding to port 0 lets the system choose a free port. getsockname() then reads that port
    // back into address.
    explicit LoopbackSocket(const char *ip)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        // getsockname() needs the buffer size in and returns the written size out.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    }
    ~LoopbackSocket() { ::close(fd); }
    // Sends one datagram to another loopback socket's bound address.
    void sendTo(const LoopbackSocket &to, const QByteArray &bytes) const
    {
        ::sendto(fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                 reinterpret_cast<const sockaddr *>(&to.address), sizeof to.address);
    }
};

}  // namespace

// Exercises the protocol functions directly and receiveReplyFrom() over real or faked sockets,
// without any widget.
class TestCouplerProtocol : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void requestBytes_data();
    void requestBytes();
    void writeDataRequestCarriesPage();
    void pageCounts_data();
    void pageCounts();
    void confirmReplies_data();
    void confirmReplies();
    void pageReplies_data();
    void pageReplies();
    void checksumReplies();
    void replyDumps();
    void exceptionTexts();
    void dumpForDisplay_data();
    void dumpForDisplay();
    void receiveTakesOnlyTheCouplersReply();
    void receiveGivesUpAfterItsBudget();
    void budgetHoldsUnderAFlood();
    void budgetHoldsUnderAnEndlessFlood();
};

void TestCouplerProtocol::initTestCase()
{
    QCoreApplication::setOrganizationName("Korvane");
    QCoreApplication::setApplicationName("Flashmere(ETN)");
}

// A request is the 6-byte identifier, a command byte, the listen port with its most significant
// byte first, then any payload. Each row's hex shows its command byte.
void TestCouplerProtocol::requestBytes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    // Listen port 23456 = 0x5BA0, most significant byte first.
    const QByteArray head = QByteArray("Qm-COP");
    // Step 2 must copy these four bytes unchanged after the port.
    const uint8_t value[4] = {0x12, 0x34, 0x56, 0x78};
    QTest::newRow("CONFIRM BOOT MODE") << qbytes(coupler::headerRequest(coupler::ConfirmBootMode, 23456))
                                       << head + QByteArray::fromHex("005BA0");
    QTest::newRow("ENTER BOOT MODE") << qbytes(coupler::headerRequest(coupler::EnterBootMode, 23456))
                                     << head + QByteArray::fromHex("AA5BA0");
    QTest::newRow("RUN USER MODE") << qbytes(coupler::headerRequest(coupler::RunUserMode, 23456))
                                   << head + QByteArray::fromHex("045BA0");
    QTest::newRow("WRITE CHECKSUM Step 1") << qbytes(coupler::headerRequest(coupler::WriteChecksumStep1, 23456))
                                           << head + QByteArray::fromHex("065BA0");
    QTest::newRow("WRITE CHECKSUM Step 2, value passed on unchanged")
        << qbytes(coupler::checksumStep2Request(23456, value)) << head + QByteArray::fromHex("055BA012345678");
    QTest::newRow("READ DATA page 256") << qbytes(coupler::readDataRequest(23456, 256))
                                        << head + QByteArray::fromHex("015BA00100");
    // Page 256 + 4095 = 4351 = 0x10FF is the last of 4096 pages. Port 1 becomes 0x0001.
    QTest::newRow("READ DATA last page, port 1") << qbytes(coupler::readDataRequest(1, 256 + 4095))
                                                 << head + QByteArray::fromHex("01000110FF");
}

// Comparing hex makes a mismatch readable in the failure message.
void TestCouplerProtocol::requestBytes()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    QCOMPARE(request.toHex(), expected.toHex());
}

// Filling the page in descending order makes a shifted or reversed copy show up in the comparison.
void TestCouplerProtocol::writeDataRequestCarriesPage()
{
    uint8_t page[256];
    for (int i = 0; i < 256; ++i)
        page[i] = static_cast<uint8_t>(255 - i);
    const QByteArray request = qbytes(coupler::writeDataRequest(23456, 257, page));
    // An 11-byte header (identifier 6, code 1, port 2, page 2) plus 256 page bytes gives 267. Page
    // 257 travels as 0x0101.
    QCOMPARE(request.size(), 267);
    QCOMPARE(request.left(11).toHex(), (QByteArray("Qm-COP") + QByteArray::fromHex("025BA00101")).toHex());
    QCOMPARE(request.mid(11), QByteArray(reinterpret_cast<const char *>(page), 256));
}

// pages = ceil(size / 256) and rounded = pages * 256. For example, 300 bytes gives 2 pages and 512
// bytes, and 1048576 bytes gives 4096 pages.
void TestCouplerProtocol::pageCounts_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("pages");
    QTest::addColumn<int>("rounded");
    QTest::newRow("empty") << 0 << 0 << 0;
    QTest::newRow("one byte") << 1 << 1 << 256;
    QTest::newRow("one page") << 256 << 1 << 256;
    QTest::newRow("one byte more") << 257 << 2 << 512;
    QTest::newRow("300 bytes") << 300 << 2 << 512;
    QTest::newRow("whole image") << 1048576 << 4096 << 1048576;
}

void TestCouplerProtocol::pageCounts()
{
    QFETCH(int, imageSize);
    QFETCH(int, pages);
    QFETCH(int, rounded);
    QCOMPARE(coupler::pageCount(imageSize), pages);
    QCOMPARE(coupler::roundedImageSize(imageSize), rounded);
    // The last page index maps to page 255 + pages, since numbering starts at 256. For the empty
    // row this checks index -1 against 255.
    QCOMPARE(int(coupler::pageNumber(pages - 1)), 255 + pages);
}

// A confirm reply is 8 bytes: the identifier, a byte not examined, and the state, where 0 is user
// mode, 1 is boot mode and anything else is invalid.
void TestCouplerProtocol::confirmReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("state");  // coupler::BootState
    using S = coupler::BootState;
    // The state is stored as int because that is the column's type.
    QTest::newRow("user mode") << QByteArray("Qm-COP\x00\x00", 8) << int(S::UserMode);
    QTest::newRow("boot mode") << QByteArray("Qm-COP\x00\x01", 8) << int(S::BootMode);
    QTest::newRow("byte 6 not examined") << QByteArray("Qm-COP\x7f\x01", 8) << int(S::BootMode);
    QTest::newRow("state 0x02") << QByteArray("Qm-COP\x00\x02", 8) << int(S::Invalid);
    QTest::newRow("7 bytes") << QByteArray("Qm-COP\x00", 7) << int(S::Invalid);
    QTest::newRow("9 bytes") << QByteArray("Qm-COP\x00\x01\x00", 9) << int(S::Invalid);
    // The identifier is compared case-sensitively.
    QTest::newRow("identifier case") << QByteArray("QM-COP\x00\x01", 8) << int(S::Invalid);
    QTest::newRow("nothing") << QByteArray() << int(S::Invalid);
}

void TestCouplerProtocol::confirmReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, state);
    // An empty reply is passed as length -1, the parsers' sign for a reply that never came.
    QCOMPARE(int(coupler::parseConfirmReply(u8(reply), reply.isEmpty() ? -1 : reply.size())), state);

    // The survey's check turns an invalid reply into the named format error.
    bool inBootMode = state != int(coupler::BootState::BootMode);
    // Returns a Failure for an invalid reply, and nothing after setting inBootMode for a valid
    // one.
    const std::optional<coupler::Failure> refused =
        coupler::readConfirmReply(u8(reply), reply.isEmpty() ? -1 : reply.size(), inBootMode);
    if (refused) {
        QCOMPARE(state, int(coupler::BootState::Invalid));
        QCOMPARE(int(refused->code()), int(coupler::Error::FormatError));
        QCOMPARE(QString(refused->what()), QString("In function: confirm_boot_mode_command"));
        // Only a reply that never came is a time-out.
        QCOMPARE(refused->timedOut(), reply.isEmpty());
    } else {
        QVERIFY(state != int(coupler::BootState::Invalid));
        QCOMPARE(inBootMode, state == int(coupler::BootState::BootMode));
    }
}

// A WRITE DATA reply is 11 bytes: the identifier, code 0x02, two bytes not examined, and the page
// with its high byte first. A READ DATA reply is the same header with code 0x01 plus 256 data
// bytes.
void TestCouplerProtocol::pageReplies_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("valid");

    // Page 256 travels as 0x01 0x00.
    const QByteArray data(256, '\x5a');
    // Bytes 7..8 hold the port here, but the check ignores them.
    const QByteArray write = QByteArray("Qm-COP\x02\x5b\xa0\x01\x00", 11);
    const QByteArray read = QByteArray("Qm-COP\x01\x00\x00\x01\x00", 11) + data;
    QTest::newRow("write ok") << int(coupler::WriteData) << write << true;
    QTest::newRow("write, bytes 7..8 not examined") << int(coupler::WriteData)
                                                    << QByteArray("Qm-COP\x02\xff\xff\x01\x00", 11) << true;
    QTest::newRow("write, other page") << int(coupler::WriteData) << QByteArray("Qm-COP\x02\x5b\xa0\x01\x01", 11)
                                       << false;
    QTest::newRow("write, page bytes swapped") << int(coupler::WriteData)
                                               << QByteArray("Qm-COP\x02\x5b\xa0\x00\x01", 11) << false;
    QTest::newRow("write, code 0x01") << int(coupler::WriteData) << QByteArray("Qm-COP\x01\x5b\xa0\x01\x00", 11)
                                      << false;
    QTest::newRow("write, 12 bytes") << int(coupler::WriteData) << write + '\0' << false;
    QTest::newRow("write, identifier") << int(coupler::WriteData) << QByteArray("Qm-CAP\x02\x5b\xa0\x01\x00", 11)
                                       << false;
    QTest::newRow("write, nothing") << int(coupler::WriteData) << QByteArray() << false;
    QTest::newRow("read ok") << int(coupler::ReadData) << read << true;
    // One byte short of 267.
    QTest::newRow("read, 266 bytes") << int(coupler::ReadData) << read.left(266) << false;
    // Byte 6 is the command code.
    QTest::newRow("read, code 0x02") << int(coupler::ReadData) << QByteArray(read).replace(6, 1, "\x02") << false;
    // Byte 10 is the page's low byte, so this reply answers page 257.
    QTest::newRow("read, other page") << int(coupler::ReadData) << QByteArray(read).replace(10, 1, "\x01") << false;
}

void TestCouplerProtocol::pageReplies()
{
    QFETCH(int, command);
    QFETCH(QByteArray, reply);
    QFETCH(bool, valid);
    // The same -1 convention as for confirm replies marks a missing reply.
    const int length = reply.isEmpty() ? -1 : reply.size();
    if (command == coupler::WriteData)
        QCOMPARE(coupler::isWriteDataReply(u8(reply), length, 256), valid);
    else
        QCOMPARE(coupler::isReadDataReply(u8(reply), length, 256), valid);
}

// Step 1 is judged only by its length of 11. Step 2 must be exactly 11 bytes with the four
// checksum bytes echoed at bytes 7..10.
void TestCouplerProtocol::checksumReplies()
{
    const uint8_t value[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // Step 1 is judged by its length only, even without the identifier.
    QVERIFY(coupler::isChecksumStep1Reply(11));
    QVERIFY(!coupler::isChecksumStep1Reply(10));
    QVERIFY(!coupler::isChecksumStep1Reply(-1));
    // The first seven bytes are not examined by the step 2 check.
    const QByteArray echo = QByteArray("xxxxxxx\xde\xad\xbe\xef", 11);
    QVERIFY(coupler::isChecksumStep2Reply(u8(echo), echo.size(), value));
    // Only the last checksum byte differs.
    const QByteArray other = QByteArray("Qm-COP\x05\xde\xad\xbe\xee", 11);
    QVERIFY(!coupler::isChecksumStep2Reply(u8(other), other.size(), value));
    // 12 bytes fails even with a correct echo.
    const QByteArray longer = echo + 'x';
    QVERIFY(!coupler::isChecksumStep2Reply(u8(longer), longer.size(), value));
}

// A dump is the head, the received length, then "[i]=" and the raw byte for each byte. It is empty
// after "data:" when there is no reply or a zero length.
void TestCouplerProtocol::replyDumps()
{
    QCOMPARE(QString::fromStdString(coupler::replyDump(coupler::pageDumpHead(coupler::WriteData, 256), nullptr, -1)),
             QString("WRITE DATA page:256, bytes_received:-1, data:"));
    const QByteArray reply("Qm\x01", 3);
    const std::string dump = coupler::replyDump(coupler::pageDumpHead(coupler::ReadData, 4351), u8(reply), 3);
    QCOMPARE(QByteArray(dump.data(), int(dump.size())),
             QByteArray("READ DATA page:4351, bytes_received:3, data:[0]=Q[1]=m[2]=\x01"));
    // Every byte is kept, a zero byte included.
    const QByteArray withZero("A\0B", 3);
    // The std::string keeps the zero byte, so both sides are compared as QByteArray with explicit
    // lengths.
    const std::string zeroDump = coupler::replyDump(coupler::kChecksumStep1DumpHead, u8(withZero), 3);
    const char expected[] = "WRITE CHECKSUM Step 1, bytes_received:3, data:[0]=A[1]=\0[2]=B";
    QCOMPARE(QByteArray(zeroDump.data(), int(zeroDump.size())), QByteArray(expected, sizeof expected - 1));
    QCOMPARE(QString::fromStdString(coupler::replyDump(coupler::kChecksumStep2DumpHead, nullptr, 0)),
             QString("WRITE CHECKSUM Step 2, bytes_received:0, data:"));
}

// A Failure fills its error's text from the argument list. SendFailed takes the function, the
// bytes sent and the error, and FormatError takes the function name.
void TestCouplerProtocol::exceptionTexts()
{
    using coupler::Error;
    using coupler::Failure;
    // The trailing 105 is a further constructor argument, given here but not in the next case.
    const Failure failed(Error::SendFailed, {"WRITE DATA", "-1", "105"}, 105);
    QCOMPARE(QString(failed.what()), QString("function:WRITE DATA,bytes_seneded=-1,error=105"));
    // The text lives in the object: a copy keeps its own.
    const Failure copy = failed;
    QCOMPARE(QString(copy.what()), QString("function:WRITE DATA,bytes_seneded=-1,error=105"));
    // The short send is built without the extra argument.
    const Failure shortSend(Error::SendFailed, {"WRITE CHECKSUM Step 2", "7", "0"});
    QCOMPARE(QString(shortSend.what()), QString("function:WRITE CHECKSUM Step 2,bytes_seneded=7,error=0"));

    // A format error's text is "In function: " followed by the name.
    const Failure format(Error::FormatError, {"confirm_boot_mode_command"});
    QCOMPARE(QString(format.what()), QString("In function: confirm_boot_mode_command"));
    // Failure derives from std::exception, so callers can catch it as one.
    QVERIFY(dynamic_cast<const std::exception *>(&format));
}

// escapedText() writes each byte outside printable ASCII as an uppercase \xHH escape and doubles
// backslashes. shortenedText() wraps the result at the given width into at most four lines and
// adds "..." when it cuts.
void TestCouplerProtocol::dumpForDisplay_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("cut");
    QTest::newRow("printable, fits") << QByteArray("[0]=Q[1]=m") << 64 << "[0]=Q[1]=m" << false;
    QTest::newRow("control and high bytes") << QByteArray("[0]=\n[1]=\x00[2]=\xff[3]=\x7f", 20)
                                            << 64 << "[0]=\\x0A[1]=\\x00[2]=\\xFF[3]=\\x7F" << false;
    // The backslash is doubled, so the literal "\x41" can't be read as an escape.
    QTest::newRow("backslash stays readable") << QByteArray("a\\x41") << 64 << "a\\\\x41" << false;
    // Lines of 6: an escape is never split, so the first line keeps 5.
    QTest::newRow("escape not split") << QByteArray("abcde\x01" "fgh") << 6 << "abcde\n\\x01fg\nh" << false;
    // 40 characters at width 8 fill four lines with 32. The remaining 8 are dropped and "..." is
    // appended to the last line.
    QTest::newRow("four lines, then cut") << QByteArray(40, 'z') << 8
                                          << "zzzzzzzz\nzzzzzzzz\nzzzzzzzz\nzzzzzzzz..." << true;
    // 32 characters fill four lines exactly, so nothing is cut and no "..." is added.
    QTest::newRow("exactly four lines") << QByteArray(32, 'z') << 8 << "zzzzzzzz\nzzzzzzzz\nzzzzzzzz\nzzzzzzzz"
                                        << false;
}

void TestCouplerProtocol::dumpForDisplay()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, width);
    QFETCH(QString, shown);
    QFETCH(bool, cut);
    // Starts opposite to the expected flag so the comparison proves shortenedText() wrote it.
    bool wasCut = !cut;
    // Escaping comes first, so the widths count escaped characters.
    const std::string escaped = coupler::escapedText(std::string(raw.constData(), size_t(raw.size())));
    QCOMPARE(QString::fromStdString(coupler::shortenedText(escaped, size_t(width), 4, &wasCut)), shown);
    QCOMPARE(wasCut, cut);
}

// Three sockets on distinct loopback addresses. The receive is told the coupler's address and must
// skip the intruder's datagram, which was queued first.
void TestCouplerProtocol::receiveTakesOnlyTheCouplersReply()
{
    coupler::PosixDatagramLink link;
    LoopbackSocket pc("127.0.0.1");
    LoopbackSocket couplerSide("127.0.0.5");
    LoopbackSocket intruder("127.0.0.6");

    // The intruder's datagram is queued first and looks like a valid reply.
    intruder.sendTo(pc, "Qm-COP\x02\x00\x00\x01\x00");
    // 12 bytes, the length the receive must return.
    couplerSide.sendTo(pc, "from coupler");

    // An out parameter: it receives the sender of the accepted datagram.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The library's own buffer size, as used by its callers.
    uint8_t buffer[coupler::kReplyBufferSize];
    // The last argument is the coupler's address in network byte order, taken from its bound
    // socket.
    const int length = coupler::receiveReplyFrom(link, pc.fd, buffer, sizeof buffer,
                                                 address, couplerSide.address.sin_addr.s_addr);
    QCOMPARE(length, 12);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buffer), length), QByteArray("from coupler"));
    // The reply's sender is where the next request goes.
    QCOMPARE(address.sin_addr.s_addr, couplerSide.address.sin_addr.s_addr);
    // The port must match too, not only the address.
    QCOMPARE(address.sin_port, couplerSide.address.sin_port);
}

// Only a datagram from the wrong address arrives, so the receive must wait out its whole budget
// and then report -1.
void TestCouplerProtocol::receiveGivesUpAfterItsBudget()
{
    coupler::PosixDatagramLink link;
    LoopbackSocket pc("127.0.0.1");
    LoopbackSocket intruder("127.0.0.6");
    intruder.sendTo(pc, "noise");

    sockaddr_in address{};
    // A marker value: it must survive a receive that accepts nothing.
    address.sin_port = htons(4242);
    uint8_t buffer[coupler::kReplyBufferSize];
    in_addr expected{};
    ::inet_pton(AF_INET, "127.0.0.5", &expected);
    QElapsedTimer timer;
    timer.start();
    const int length = coupler::receiveReplyFrom(link, pc.fd, buffer, sizeof buffer,
                                                 address, expected.s_addr);
    // -1 is returned when no matching reply came within the budget.
    QCOMPARE(length, -1);
    // The budget is spent waiting, not skipped.
    QVERIFY2(timer.elapsed() >= coupler::kReplyBudgetMs - 5, qPrintable(QString::number(timer.elapsed())));
    // Checked after the receive, the marker proves the address was not overwritten.
    QCOMPARE(ntohs(address.sin_port), 4242);  // untouched without a reply
}

// A thread floods the socket while the receive expects a silent address. The receive must still
// end near its budget, and the drop log must stay sparse.
void TestCouplerProtocol::budgetHoldsUnderAFlood()
{
    coupler::PosixDatagramLink link;
    coupler::DroppedDatagramLog dropped(flashmere::steadyClock(),
                                        [](const std::string &line) { qDebug().noquote() << line.c_str(); });
    // Another address sends without pause while the coupler stays silent:
    // every datagram read and dropped counts against the budget, and the
    // debug log gets a line now and then, not one per datagram.
    LoopbackSocket pc("127.0.0.1");
    // Shared with the flood thread, so both flags are atomic.
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    // Sends until told to stop or until 4 s have passed, so the thread ends even if the scope
    // guard never runs.
    std::thread flood([&] {
        LoopbackSocket intruder("127.0.0.6");
        QElapsedTimer running;
        running.start();
        while (!stop && !running.hasExpired(4000)) {
            intruder.sendTo(pc, "Qm-COP\x02\x00\x00\x01\x00");
            ++sent;
        }
    });
    // Stops and joins the thread on every exit, including a failed check that returns early.
    const auto joinFlood = qScopeGuard([&] {
        stop = true;
        flood.join();
    });
    // Waits until more than 100 datagrams are queued so the receive starts against a backlog.
    QTRY_VERIFY(sent > 100);

    sockaddr_in address{};
    uint8_t buffer[coupler::kReplyBufferSize];
    in_addr expected{};
    ::inet_pton(AF_INET, "127.0.0.5", &expected);
    OutputCapture debug;
    QElapsedTimer timer;
    timer.start();
    // This overload takes the budget, a clock and the drop log explicitly. The log writes through
    // the lambda into qDebug, where OutputCapture collects it.
    const int length = coupler::receiveReplyFrom(link, pc.fd, buffer, sizeof buffer,
                                                 address, expected.s_addr, coupler::kReplyBudgetMs,
                                                 flashmere::steadyClock(), &dropped);
    const qint64 elapsed = timer.elapsed();
    const QStringList lines = debug.lines();

    QCOMPARE(length, -1);
    // The lower bound allows 5 ms of timer slack. The upper bound of 1000 ms catches a receive
    // that keeps reading past its budget.
    QVERIFY2(elapsed >= coupler::kReplyBudgetMs - 5 && elapsed < 1000, qPrintable(QString::number(elapsed)));
    // One line at most every quarter of a second.
    QVERIFY2(lines.size() <= elapsed / coupler::kDroppedLogIntervalMs + 1, qPrintable(lines.join('\n')));
}

// No socket is involved: the fake link answers every read itself, and the receive is given fd -1.
void TestCouplerProtocol::budgetHoldsUnderAnEndlessFlood()
{
    // A link on which another sender's datagram is always waiting: the
    // receive must still end with its budget. (The link dries up after a few
    // seconds, so a receive that ignores its budget ends too, only late.)
    class EndlessStrays : public coupler::PosixDatagramLink {
    public:
        // The clock that ends the stream of fake datagrams.
        EndlessStrays() { running.start(); }
        long receiveFrom(int, uint8_t *buffer, size_t, sockaddr_in &from) override
        {
            if (running.hasExpired(3000))
                return -1;
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, "127.0.0.6", &from.sin_addr);
            from.sin_port = htons(5000);
            buffer[0] = 'x';
            ++handed;
            return 1;
        }
        // Always reports false. Since handed must still grow, the receive reads from the link
        // regardless of this answer.
        bool waitReadable(int, int) override { return false; }
        QElapsedTimer running;
        // Counts the datagrams handed out, checked after the receive.
        long handed = 0;
    } link;

    sockaddr_in address{};
    uint8_t buffer[coupler::kReplyBufferSize];
    in_addr expected{};
    ::inet_pton(AF_INET, "127.0.0.5", &expected);
    // Captures the drop log's lines so they stay out of the test output.
    OutputCapture quiet;
    QElapsedTimer timer;
    timer.start();
    // This overload is called without a budget argument, so it uses the library's default.
    const int length = coupler::receiveReplyFrom(link, -1, buffer, sizeof buffer, address, expected.s_addr);
    const qint64 elapsed = timer.elapsed();
    quiet.stop();

    // No datagram ever comes from the expected address, so the receive must fail.
    QCOMPARE(length, -1);
    // At least one stray was read, so the receive did not return without touching the link.
    QVERIFY(link.handed > 0);
    // Ending well under 1000 ms, long before the fake link dries up at 3000 ms, shows the budget
    // ended the receive.
    QVERIFY2(elapsed >= coupler::kReplyBudgetMs - 5 && elapsed < 1000, qPrintable(QString::number(elapsed)));
}

QTEST_MAIN(TestCouplerProtocol)
#include "tst_coupler_protocol.moc"
