// The simulated coupler itself: the device model, its sockets and its fault
// descriptions. The widget tests rely on it being faithful.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>
#include <cstring>
#include <memory>

#include "couplersim.h"

using namespace coupler_sim;

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out a request as the model expects it: the six identifier bytes "Qm-COP", the command byte,
// the port big-endian, then `tail`. With the default port 23456 the port bytes are 0x5B 0xA0, so a
// request with no tail is 9 bytes long.
Bytes request(uint8_t command, uint16_t port = 23456, Bytes tail = {})
{
    Bytes out(9 + tail.size());
    const uint8_t head[9] = {'Q', 'm', '-', 'C', 'O', 'P', command, uint8_t(port >> 8), uint8_t(port)};
    std::copy(head, head + 9, out.begin());
    std::copy(tail.begin(), tail.end(), out.begin() + 9);
    return out;
}

// The tail starts with the page number big-endian, for example 257 becomes 0x01 0x01. Only WRITE
// DATA also gets 256 bytes of `fill`, making a 267-byte request; READ DATA carries just the page,
// 11 bytes in all.
Bytes pageRequest(uint8_t command, int page, uint8_t fill)
{
    Bytes tail = {uint8_t(page >> 8), uint8_t(page)};
    if (command == code::WriteData)
        tail.resize(2 + 256, fill);
    return request(command, 23456, tail);
}

// An empty optional means the device sent no answer, which is how the tests below see that a
// request was ignored.
std::optional<Bytes> send(CouplerDevice &device, const Bytes &bytes)
{
    return device.handle(bytes.data(), bytes.size());
}

// Binding to port 0 lets the system choose the port; getsockname then reads that port back into
// `*bound` so the tests can name it in a query or compare it to a sender.
int udpSocket(const char *ip, sockaddr_in *bound)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *bound = address;
    return fd;
}

}  // namespace

class TestCouplerSim : public QObject {
    Q_OBJECT
private slots:
    void userModeKnowsOnlyConfirmAndEnter();
    void bootModeBurnsReadsAndChecksums();
    void runUserModeNeedsTheChecksum();
    void refusedBootMode();
    void answersFromItsSessionPort();
    void faultTexts_data();
    void faultTexts();
};

// In user mode only CONFIRM BOOT MODE is answered, with state 0x00. WRITE DATA and the checksum
// step get no answer. ENTER BOOT MODE gets none either, yet it switches the device, so the next
// confirm reports 0x01.
void TestCouplerSim::userModeKnowsOnlyConfirmAndEnter()
{
    CouplerDevice device;
    QCOMPARE(*send(device, request(code::ConfirmBootMode)), (Bytes{'Q', 'm', '-', 'C', 'O', 'P', 0x00, 0x00}));
    QVERIFY(!send(device, pageRequest(code::WriteData, 256, 0x11)));
    QVERIFY(!send(device, request(code::ChecksumStep1)));
    QVERIFY(!send(device, request(code::EnterBootMode)));
    QVERIFY(device.bootMode());
    QCOMPARE(send(device, request(code::ConfirmBootMode))->at(7), uint8_t(0x01));
    // Requests without the identifier or of the wrong length are ignored.
    Bytes bad = request(code::ConfirmBootMode);
    // A lowercase first byte spoils the identifier.
    bad[0] = 'q';
    QVERIFY(!send(device, bad));
    // One extra tail byte makes a 10-byte confirm, one longer than that command allows.
    QVERIFY(!send(device, request(code::ConfirmBootMode, 1, {0})));
}

void TestCouplerSim::bootModeBurnsReadsAndChecksums()
{
    // The `true` argument starts the device in its boot loader, so writes are answered at once.
    CouplerDevice device(true);
    const std::optional<Bytes> written = send(device, pageRequest(code::WriteData, 257, 0x11));
    QVERIFY(written);
    // The write reply repeats the identifier, command 0x02, the port and the page, with no data:
    // 11 bytes.
    QCOMPARE(*written, (Bytes{'Q', 'm', '-', 'C', 'O', 'P', 0x02, 0x5B, 0xA0, 0x01, 0x01}));
    // Page 257 is flash offset 256; pages outside 256..4351 are not answered.
    QCOMPARE(int(device.flash()[255]), 0xFF);
    QCOMPARE(int(device.flash()[256]), 0x11);
    QCOMPARE(int(device.flash()[511]), 0x11);
    // Page 255 lies below the range and 256 + 4096 = 4352 lies above it; 4351 is the last page
    // accepted.
    QVERIFY(!send(device, pageRequest(code::WriteData, 255, 0x22)));
    QVERIFY(!send(device, pageRequest(code::WriteData, 256 + 4096, 0x22)));
    QVERIFY(send(device, pageRequest(code::WriteData, 256 + 4095, 0x22)));

    const std::optional<Bytes> read = send(device, pageRequest(code::ReadData, 257, 0));
    QVERIFY(read);
    // 11 header bytes, the same as a write reply but with command 0x01, followed by the page's 256
    // bytes.
    QCOMPARE(read->size(), size_t(267));
    QCOMPARE(Bytes(read->begin(), read->begin() + 11), (Bytes{'Q', 'm', '-', 'C', 'O', 'P', 0x01, 0x5B, 0xA0, 0x01, 0x01}));
    QCOMPARE(Bytes(read->begin() + 11, read->end()), Bytes(256, 0x11));

    // The value depends on the flash: writing a page changes it.
    const std::optional<Bytes> step1 = send(device, request(code::ChecksumStep1));
    QVERIFY(step1 && step1->size() == 11);
    const uint32_t sum = device.flashChecksum();
    // The step 1 reply carries the sum at offsets 7 to 10, least significant byte first.
    QCOMPARE(Bytes(step1->begin() + 7, step1->end()),
             (Bytes{uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)}));
    // Page 300 still held 0xFF, so writing zeros there must move the sum.
    send(device, pageRequest(code::WriteData, 300, 0x00));
    QVERIFY(device.flashChecksum() != sum);
}

void TestCouplerSim::runUserModeNeedsTheChecksum()
{
    CouplerDevice device(true);
    send(device, pageRequest(code::WriteData, 256, 0x42));
    const Bytes step1 = *send(device, request(code::ChecksumStep1));
    const Bytes value(step1.begin() + 7, step1.end());

    Bytes wrong = value;
    // Flipping one bit gives a value that differs from the device's sum.
    wrong[0] ^= 1;
    const std::optional<Bytes> refused = send(device, request(code::ChecksumStep2, 23456, wrong));
    QVERIFY(refused);
    QCOMPARE(Bytes(refused->begin() + 7, refused->end()), wrong);  // the device echoes what it got
    QVERIFY(!device.checksumConfirmed());
    // Without a confirmed checksum, RUN USER MODE gets no answer and the device stays in its boot
    // loader.
    QVERIFY(!send(device, request(code::RunUserMode)));
    QVERIFY(device.bootMode());

    send(device, request(code::ChecksumStep2, 23456, value));
    QVERIFY(device.checksumConfirmed());
    send(device, request(code::RunUserMode));
    QVERIFY(!device.bootMode());
}

void TestCouplerSim::refusedBootMode()
{
    CouplerDevice device;
    device.setRefuseBootMode(true);
    // ENTER BOOT MODE is swallowed, so the device keeps running user firmware and the confirm
    // still reports 0x00.
    send(device, request(code::EnterBootMode));
    QVERIFY(!device.bootMode());
    QCOMPARE(send(device, request(code::ConfirmBootMode))->at(7), uint8_t(0x00));
}

void TestCouplerSim::answersFromItsSessionPort()
{
    // 127.0.0.7, or another loopback address when the same test runs from
    // another build at this moment.
    std::unique_ptr<CouplerSimulator> started;
    std::string error;
    std::string address;
    for (int k = 0; k < 20 && !started; ++k) {
        CouplerSimulator::Options options;
        address = k == 0 ? "127.0.0.7" : "127.0.7." + std::to_string(k + 1);
        options.address = address;
        started.reset(new CouplerSimulator(options));
        if (!started->start(&error))
            started.reset();
    }
    QVERIFY2(started, error.c_str());
    CouplerSimulator &simulator = *started;
    // The session port must differ from the boot port 10275, or the check on the reply's source
    // port below would prove nothing.
    QVERIFY(simulator.sessionPort() != 10275);

    sockaddr_in queryFrom{}, listen{};
    const int querySocket = udpSocket("127.0.0.1", &queryFrom);
    const int listenSocket = udpSocket("127.0.0.1", &listen);

    sockaddr_in boot{};
    boot.sin_family = AF_INET;
    boot.sin_port = htons(10275);
    ::inet_pton(AF_INET, address.c_str(), &boot.sin_addr);
    // The query names the listen socket's port, so the reply must arrive at `listenSocket`, not at
    // `querySocket`, which sent it.
    const Bytes query = request(code::ConfirmBootMode, ntohs(listen.sin_port));
    ::sendto(querySocket, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&boot), sizeof boot);

    // The reply goes to the port the query named, from another port.
    uint8_t buffer[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t length = ::recvfrom(listenSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                                      &fromLength);
    QCOMPARE(length, ssize_t(8));
    QCOMPARE(ntohs(from.sin_port), simulator.sessionPort());
    QCOMPARE(from.sin_addr.s_addr, boot.sin_addr.s_addr);

    // A later request to that port is answered to its sender.
    const Bytes enter = request(code::EnterBootMode, ntohs(listen.sin_port));
    ::sendto(listenSocket, enter.data(), enter.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    // This confirm names port 1, yet its reply is read on `listenSocket`. That shows a request on
    // the session port is answered to its sender, whatever port it names. The 0x01 in the reply
    // comes from the preceding ENTER BOOT MODE, which itself gets no reply.
    const Bytes confirm = request(code::ConfirmBootMode, 1);
    ::sendto(listenSocket, confirm.data(), confirm.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    QCOMPARE(::recv(listenSocket, buffer, sizeof buffer, 0), ssize_t(8));
    QCOMPARE(int(buffer[7]), 1);

    // Waiting for three recorded requests, for at most 1000 ms, makes sure the list read next
    // holds all of them.
    QVERIFY(simulator.waitForRequests(3, 1000));
    const std::vector<Request> requests = simulator.requests();
    QCOMPARE(simulator.commands(), (std::vector<int>{code::ConfirmBootMode, code::EnterBootMode, code::ConfirmBootMode}));
    // Only the first query reached the boot port; its recorded sender port is the one
    // `querySocket` was bound to.
    QVERIFY(requests[0].onBootPort);
    QVERIFY(!requests[1].onBootPort);
    QCOMPARE(requests[0].senderPort, ntohs(queryFrom.sin_port));
    QCOMPARE(requests[0].reply.size(), size_t(8));
    QVERIFY(requests[1].reply.empty());
    ::close(querySocket);
    ::close(listenSocket);
}

void TestCouplerSim::faultTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<int>("param");
    // A fault text reads kind[:command[:n[:param]]]. Left out, command is any, n is 1 and param is
    // 0. The rows show write as 2, read as 1 and step1 as 6.
    QTest::newRow("kind only") << "drop" << true << int(FaultKind::Drop) << kAnyCommand << 1 << 0;
    QTest::newRow("command and n") << "wrong-page:write:3" << true << int(FaultKind::WrongPage) << 2 << 3 << 0;
    QTest::newRow("param") << "delay:read:2:300" << true << int(FaultKind::Delay) << 1 << 2 << 300;
    QTest::newRow("negative param") << "wrong-length:step1:1:-1" << true << int(FaultKind::WrongLength) << 6 << 1 << -1;
    QTest::newRow("unknown kind") << "explode" << false << 0 << 0 << 0 << 0;
    QTest::newRow("unknown command") << "drop:erase" << false << 0 << 0 << 0 << 0;
    // The occurrence counts from 1, so 0 is refused.
    QTest::newRow("n of 0") << "drop:any:0" << false << 0 << 0 << 0 << 0;
    QTest::newRow("too many fields") << "drop:any:1:2:3" << false << 0 << 0 << 0 << 0;
    QTest::newRow("not a number") << "delay:any:x" << false << 0 << 0 << 0 << 0;
}

void TestCouplerSim::faultTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    // Starting from Stray means a parse that never set the kind cannot pass the "drop" rows by
    // accident.
    Fault fault{FaultKind::Stray};
    std::string error;
    QCOMPARE(parseFault(text.toStdString(), &fault, &error), valid);
    if (!valid) {
        // Every refused text must come with an explanation in `error`.
        QVERIFY(!error.empty());
        return;
    }
    QTEST(int(fault.kind), "kind");
    QTEST(fault.command, "command");
    QTEST(fault.occurrence, "occurrence");
    QTEST(fault.param, "param");
}

QTEST_GUILESS_MAIN(TestCouplerSim)
#include "tst_coupler_sim.moc"
