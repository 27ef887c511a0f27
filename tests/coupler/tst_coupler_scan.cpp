// The scan of many coupler addresses over a scripted link and a scripted
// clock: which datagrams go out to which addresses in which order, at which
// pace, and which replies make a coupler listed.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <QtTest>
#include <map>
#include <string>
#include <vector>

#include "coupler/survey.h"
#include "enginerig.h"

using enginetest::Bytes;
using enginetest::ScriptedClock;

namespace {

constexpr uint16_t kListenPort = 23456;  // 0x5BA0
constexpr int kListenSocket = 7;

// A datagram that reaches the listen socket at a time of the scripted clock.
struct Arrival {
    int64_t atMs = 0;
    std::string from;  // dotted
    Bytes bytes;
};

// A link whose listen socket receives scripted arrivals once the clock has
// reached them; a wait moves the clock to the next arrival or to its end.
class ScanLink : public coupler::DatagramLink {
public:
    explicit ScanLink(ScriptedClock &clock) : clock(clock) {}

    struct Sent {
        int64_t atUs;
        int socket;
        std::string to;
        uint16_t port;
        Bytes bytes;
    };

    int openSocket() override { return ++extraSockets, 100 + extraSockets; }
    int openListenSocket(uint16_t) override { return kListenSocket; }
    void closeSocket(int) override {}
    long sendTo(int socket, const uint8_t *data, size_t length, const sockaddr_in &to) override
    {
        sent.push_back({clock.now, socket, coupler::dottedAddress(to.sin_addr.s_addr), ntohs(to.sin_port),
                        Bytes(data, data + length)});
        if (onSend)
            onSend(sent.back());
        return long(length);
    }
    long receiveFrom(int socket, uint8_t *buffer, size_t capacity, sockaddr_in &from) override
    {
        if (socket != kListenSocket || arrivals.empty() || arrivals.begin()->first > clock.now)
            return -1;
        const Arrival a = arrivals.begin()->second;
        arrivals.erase(arrivals.begin());
        from = sockaddr_in{};
        from.sin_family = AF_INET;
        from.sin_port = htons(40000);
        from.sin_addr.s_addr = coupler::addressOf(a.from);
        const size_t length = std::min(capacity, a.bytes.size());
        std::copy(a.bytes.begin(), a.bytes.begin() + long(length), buffer);
        return long(length);
    }
    bool waitReadable(int, int timeoutMs) override
    {
        const int64_t end = clock.now + int64_t(timeoutMs) * 1000;
        if (!arrivals.empty() && arrivals.begin()->first <= end) {
            clock.now = std::max(clock.now, arrivals.begin()->first);
            return true;
        }
        clock.now = end;
        return false;
    }
    int lastError() const override { return 0; }

    void add(const Arrival &a) { arrivals.emplace(a.atMs * 1000, a); }

    ScriptedClock &clock;
    std::multimap<int64_t, Arrival> arrivals;
    std::vector<Sent> sent;
    std::function<void(const Sent &)> onSend;
    int extraSockets = 0;
};

// The protocol's bytes written out here, not taken from the library's builders.
const char kQuery[] = "51 6d 2d 43 4f 50 00 5b a0";     // "Qm-COP", CONFIRM BOOT MODE, port 23456
const char kUserReply[] = "51 6d 2d 43 4f 50 00 00";    // user firmware runs
const char kBootReply[] = "51 6d 2d 43 4f 50 00 01";    // boot loader runs

uint32_t host(const char *dotted)
{
    return ntohl(coupler::addressOf(dotted));
}

std::string listed(const coupler::CouplerScan &scan)
{
    std::string out;
    for (const coupler::FoundCoupler &f : scan.found)
        out += (out.empty() ? "" : ", ") + coupler::dottedAddress(htonl(f.address)) +
               (f.inBootMode ? " boot" : " user");
    return out;
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<Arrival>)

class TestCouplerScan : public QObject {
    Q_OBJECT
private slots:
    void whatIsListed_data();
    void whatIsListed();
    void pacedAndAwaitedOnce();
    void stopEndsTheQueries();
};

// Four addresses asked (10.0.0.1-4), the wait 1500 ms from the last query
// (all four leave at 0 ms): what arrives, and what is listed.
void TestCouplerScan::whatIsListed_data()
{
    QTest::addColumn<std::vector<Arrival>>("arrivals");
    QTest::addColumn<QString>("expected");
    auto at = [](int64_t ms, const char *from, const char *hex) {
        return Arrival{ms, from, enginetest::hexBytes(hex)};
    };
    QTest::newRow("answering and silent")
        << std::vector<Arrival>{at(10, "10.0.0.2", kUserReply), at(1400, "10.0.0.4", kBootReply)}
        << "10.0.0.2 user, 10.0.0.4 boot";
    QTest::newRow("listed in the order asked")
        << std::vector<Arrival>{at(30, "10.0.0.3", kBootReply), at(40, "10.0.0.1", kUserReply)}
        << "10.0.0.1 user, 10.0.0.3 boot";
    QTest::newRow("an address not asked is ignored")
        << std::vector<Arrival>{at(5, "10.0.0.9", kUserReply), at(6, "10.0.0.2", kBootReply)} << "10.0.0.2 boot";
    QTest::newRow("a repeat counts once")
        << std::vector<Arrival>{at(5, "10.0.0.1", kUserReply), at(6, "10.0.0.1", kBootReply),
                                at(7, "10.0.0.1", kBootReply)}
        << "10.0.0.1 user";
    QTest::newRow("the reply at the end of the wait counts")
        << std::vector<Arrival>{at(1500, "10.0.0.1", kUserReply)} << "10.0.0.1 user";
    QTest::newRow("a reply after the wait is ignored")
        << std::vector<Arrival>{at(1501, "10.0.0.1", kUserReply), at(3000, "10.0.0.2", kUserReply)} << "";
    QTest::newRow("invalid replies are not listed")
        << std::vector<Arrival>{at(5, "10.0.0.1", "41 6d 2d 43 4f 50 00 00"),      // identifier
                                at(6, "10.0.0.2", "51 6d 2d 43 4f 50 00 00 00"),   // length
                                at(7, "10.0.0.3", "51 6d 2d 43 4f 50 00 02"),      // state
                                at(8, "10.0.0.4", kBootReply)}
        << "10.0.0.4 boot";
    QTest::newRow("an invalid reply, then a valid one")
        << std::vector<Arrival>{at(5, "10.0.0.1", "51 6d 2d"), at(9, "10.0.0.1", kBootReply)} << "10.0.0.1 boot";
}

void TestCouplerScan::whatIsListed()
{
    QFETCH(std::vector<Arrival>, arrivals);
    QFETCH(QString, expected);
    ScriptedClock clock;
    ScanLink link(clock);
    for (const Arrival &a : arrivals)
        link.add(a);
    std::vector<std::string> trace;
    // 10.0.0.2 named twice is asked once.
    const std::vector<uint32_t> addresses = {host("10.0.0.1"), host("10.0.0.2"), host("10.0.0.3"),
                                             host("10.0.0.2"), host("10.0.0.4")};
    const coupler::CouplerScan scan = coupler::scanCouplers(link, kListenSocket, addresses, kListenPort, 1500, clock,
                                                            {}, [&](const std::string &l) { trace.push_back(l); });
    QCOMPARE(QString::fromStdString(listed(scan)), expected);
    QVERIFY(!scan.stopped);
    QCOMPARE(scan.queried, 4);
    // One query to each address's boot port, in order, from the listen socket.
    QCOMPARE(int(link.sent.size()), 4);
    const char *order[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    for (size_t i = 0; i < link.sent.size(); ++i) {
        QCOMPARE(link.sent[i].to, std::string(order[i]));
        QCOMPARE(int(link.sent[i].port), 10275);
        QCOMPARE(link.sent[i].socket, kListenSocket);
        QCOMPARE(enginetest::hexText(link.sent[i].bytes), std::string(kQuery));
    }
    QCOMPARE(link.extraSockets, 0);
    // The wait is one: the scan ends 1500 ms after the last query.
    QCOMPARE(clock.now, int64_t(1500) * 1000);
    if (QTest::currentDataTag() == QString("invalid replies are not listed"))
        QVERIFY(trace.size() >= 3);
}

// 250 addresses: 100 at once, the next 100 a window (50 ms) later, the last
// 50 another window on; the replies are awaited once, from the last query.
void TestCouplerScan::pacedAndAwaitedOnce()
{
    ScriptedClock clock;
    ScanLink link(clock);
    std::vector<uint32_t> addresses;
    for (uint32_t i = 1; i <= 250; ++i)
        addresses.push_back(host("10.1.0.0") + i);
    // Every tenth coupler answers 20 ms after its query.
    link.onSend = [&](const ScanLink::Sent &sent) {
        if ((ntohl(coupler::addressOf(sent.to)) & 0xFF) % 10 == 0)
            link.add({sent.atUs / 1000 + 20, sent.to, enginetest::hexBytes(kUserReply)});
    };
    const coupler::CouplerScan scan =
        coupler::scanCouplers(link, kListenSocket, addresses, kListenPort, 1500, clock);
    QCOMPARE(int(link.sent.size()), 250);
    for (size_t i = 0; i < link.sent.size(); ++i)
        QCOMPARE(link.sent[i].atUs, int64_t(i / 100) * 50 * 1000);
    QCOMPARE(clock.now, int64_t(100 + 1500) * 1000);
    QCOMPARE(int(scan.found.size()), 25);
    QCOMPARE(scan.found.front().address, host("10.1.0.10"));
    QCOMPARE(scan.found.back().address, host("10.1.0.250"));
}

// A stop between queries sends no further query and ends the wait at once.
void TestCouplerScan::stopEndsTheQueries()
{
    ScriptedClock clock;
    ScanLink link(clock);
    std::vector<uint32_t> addresses;
    for (uint32_t i = 1; i <= 250; ++i)
        addresses.push_back(host("10.2.0.0") + i);
    link.add({0, "10.2.0.1", enginetest::hexBytes(kBootReply)});
    const coupler::CouplerScan scan = coupler::scanCouplers(link, kListenSocket, addresses, kListenPort, 1500, clock,
                                                            [&] { return link.sent.size() >= 120; });
    QVERIFY(scan.stopped);
    QCOMPARE(int(link.sent.size()), 120);
    QCOMPARE(clock.now, int64_t(50) * 1000);  // no wait after the stop
    QCOMPARE(QString::fromStdString(listed(scan)), QString("10.2.0.1 boot"));
}

QTEST_GUILESS_MAIN(TestCouplerScan)
#include "tst_coupler_scan.moc"
