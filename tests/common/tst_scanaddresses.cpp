// What a scan's --ip values name, and the pace its queries leave at.
#include <QtTest>

#include "addresslist.h"
#include "enginerig.h"
#include "pacer.h"

#include <algorithm>

class TestScanAddresses : public QObject {
    Q_OBJECT
private slots:
    void values_data();
    void values();
    void namedTwiceIsQueriedOnce();
    void refusedValueAddsNothing();
    void pace_data();
    void pace();
};

void TestScanAddresses::values_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("count");      // -1: a usage error
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("expected");  // part of the error sentence
    // A single address names just itself, so both first and last are the same text.
    QTest::newRow("one address") << "192.168.0.10" << 1 << "192.168.0.10" << "192.168.0.10" << "";
    // A range counts both ends: 40 - 10 + 1 = 31 addresses.
    QTest::newRow("range") << "192.168.0.10-192.168.0.40" << 31 << "192.168.0.10" << "192.168.0.40" << "";
    QTest::newRow("range of one") << "10.0.0.5-10.0.0.5" << 1 << "10.0.0.5" << "10.0.0.5" << "";
    // The range runs from .250 to .255 (six addresses) and on from 1.0 to 1.5 (six more), twelve
    // in all.
    QTest::newRow("range across an octet") << "10.0.0.250-10.0.1.5" << 12 << "10.0.0.250" << "10.0.1.5" << "";
    // A block leaves out its network and broadcast addresses: 256 - 2 = 254.
    QTest::newRow("/24 without network and broadcast") << "192.168.0.0/24" << 254 << "192.168.0.1"
                                                        << "192.168.0.254" << "";
    QTest::newRow("/22, the largest") << "10.1.4.0/22" << 1022 << "10.1.4.1" << "10.1.7.254" << "";
    // The /30 that holds .77 runs from .76 to .79, so its hosts are .77 and .78, though the value
    // itself names .77.
    QTest::newRow("host bits of a block are its network's") << "192.168.0.77/30" << 2 << "192.168.0.77"
                                                             << "192.168.0.78" << "";
    QTest::newRow("/31: both are hosts") << "10.0.0.6/31" << 2 << "10.0.0.6" << "10.0.0.7" << "";
    QTest::newRow("/32") << "10.0.0.6/32" << 1 << "10.0.0.6" << "10.0.0.6" << "";
    // A range keeps its .0 and .255 ends, so 1024 addresses is the range limit, two more than a
    // /22 yields.
    QTest::newRow("range of 1024") << "10.0.0.0-10.0.3.255" << 1024 << "10.0.0.0" << "10.0.3.255" << "";
    QTest::newRow("/21 is too large") << "10.0.0.0/21" << -1 << "" << "" << "at most a /22";
    QTest::newRow("/0 is too large") << "0.0.0.0/0" << -1 << "" << "" << "at most a /22";
    QTest::newRow("range of 1025") << "10.0.0.0-10.0.4.0" << -1 << "" << "" << "more than 1024";
    QTest::newRow("range backwards") << "10.0.0.9-10.0.0.1" << -1 << "" << "" << "ends before it begins";
    QTest::newRow("prefix 33") << "10.0.0.0/33" << -1 << "" << "" << "not an address block";
    QTest::newRow("prefix empty") << "10.0.0.0/" << -1 << "" << "" << "not an address block";
    QTest::newRow("prefix signed") << "10.0.0.0/+24" << -1 << "" << "" << "not an address block";
    QTest::newRow("short address") << "10.1" << -1 << "" << "" << "not an IPv4 address";
    QTest::newRow("name") << "coupler.local" << -1 << "" << "" << "not an IPv4 address";
    QTest::newRow("octet too large") << "10.0.0.256" << -1 << "" << "" << "not an IPv4 address";
    QTest::newRow("range end missing") << "10.0.0.1-" << -1 << "" << "" << "not an address range";
    QTest::newRow("empty") << "" << -1 << "" << "" << "not an IPv4 address";
}

void TestScanAddresses::values()
{
    QFETCH(QString, value);
    QFETCH(int, count);
    // The vector starts empty, so the size check below counts only what this one value adds.
    std::vector<uint32_t> addresses;
    std::string error;
    const bool ok = flashmere::addAddresses(value.toStdString(), addresses, error);
    // A refused value must give an error that holds the row's words, and it must append nothing.
    if (count < 0) {
        QVERIFY(!ok);
        QFETCH(QString, expected);
        QVERIFY2(QString::fromStdString(error).contains(expected), error.c_str());
        QVERIFY(addresses.empty());
        return;
    }
    QVERIFY2(ok, error.c_str());
    QCOMPARE(int(addresses.size()), count);
    QFETCH(QString, first);
    QFETCH(QString, last);
    // addressText turns each stored number back into dotted form, so it can be compared with the
    // row.
    QCOMPARE(QString::fromStdString(flashmere::addressText(addresses.front())), first);
    QCOMPARE(QString::fromStdString(flashmere::addressText(addresses.back())), last);
    // Ascending, each once.
    QVERIFY(std::is_sorted(addresses.begin(), addresses.end()));
    QVERIFY(std::adjacent_find(addresses.begin(), addresses.end()) == addresses.end());
}

void TestScanAddresses::namedTwiceIsQueriedOnce()
{
    std::vector<uint32_t> addresses;
    std::string error;
    // The /29 yields .1 to .6 and the range yields .6 to .9. So .5 and .6 are each named twice,
    // and the last value adds nothing.
    for (const char *value : {"192.168.0.5", "192.168.0.0/29", "192.168.0.6-192.168.0.9", "192.168.0.5"})
        QVERIFY2(flashmere::addAddresses(value, addresses, error), error.c_str());
    QStringList texts;
    for (uint32_t address : addresses)
        texts << QString::fromStdString(flashmere::addressText(address));
    // The order in which they were first named.
    QCOMPARE(texts, QStringList({"192.168.0.5", "192.168.0.1", "192.168.0.2", "192.168.0.3", "192.168.0.4",
                                 "192.168.0.6", "192.168.0.7", "192.168.0.8", "192.168.0.9"}));
}

void TestScanAddresses::refusedValueAddsNothing()
{
    std::vector<uint32_t> addresses;
    std::string error;
    QVERIFY(flashmere::addAddresses("10.0.0.1", addresses, error));
    // A /20 is past the /22 limit. The address taken before must stay, and no part of the block
    // may be added.
    QVERIFY(!flashmere::addAddresses("10.0.0.0/20", addresses, error));
    QCOMPARE(int(addresses.size()), 1);
}

void TestScanAddresses::pace_data()
{
    QTest::addColumn<int>("sends");
    QTest::addColumn<int>("sendMs");      // what each send itself takes
    QTest::addColumn<int>("longestMs");   // the most the whole burst may take
    // With no time spent per send, 100 sends fit in one window and none of them waits.
    QTest::newRow("one window's worth leaves at once") << 100 << 0 << 0;
    // The 1022 sends leave in eleven bursts of at most 100, each 50 ms after the one before. The
    // last burst leaves at 10 × 50 = 500 ms.
    QTest::newRow("a /22 at 100 per 50 ms") << 1022 << 0 << 500;
    // At 1 ms per send, 100 sends already span 100 ms, more than a 50 ms window. So the pacer
    // holds none back, and the 300th send leaves at 299 ms.
    QTest::newRow("slow sends are not slowed further") << 300 << 1 << 300;
}

void TestScanAddresses::pace()
{
    QFETCH(int, sends);
    QFETCH(int, sendMs);
    QFETCH(int, longestMs);
    // The clock counts microseconds, as the 50000 and the × 1000 below take it.
    enginetest::ScriptedClock clock;
    clock.now = 5000000;
    const int64_t began = clock.now;
    // The pacer allows at most 100 sends in any 50 ms window.
    flashmere::Pacer pacer(100, 50, clock);
    std::vector<int64_t> times;
    for (int i = 0; i < sends; ++i) {
        pacer.waitTurn();
        // The time is read after waitTurn returns, so any wait the pacer made shows in the
        // recorded times.
        times.push_back(clock.now);
        // Moving the clock on here stands for the time the send itself takes.
        clock.now += int64_t(sendMs) * 1000;
    }
    // No window of 50 ms holds more than 100 sends: the send 100 places on
    // left at least 50 ms after.
    for (std::size_t i = 100; i < times.size(); ++i)
        QVERIFY2(times[i] - times[i - 100] >= 50000, qPrintable(QString("send %1").arg(i)));
    // And the pace is no slower than it must be.
    QVERIFY(times.back() - began <= int64_t(longestMs) * 1000);
}

QTEST_GUILESS_MAIN(TestScanAddresses)
#include "tst_scanaddresses.moc"
