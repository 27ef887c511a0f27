// Two EtherCAT update engines at once in one process, on two threads, each
// over its own veth pair to its own simulated coupler: each master keeps its
// own slave table, mailbox counters and link, so both couplers get their own
// image. The engines are held at the start of their downloads until both
// have got there, so the two really run side by side.
#include <QtTest>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ecat/engine.h"
#include "ecatsim.h"
#include "enginerig.h"
#include "vethpair.h"

namespace {

// Lets every engine on past the start of its download once all have got
// there (or after a generous wait, so a broken engine fails the test rather
// than hanging it).
class Meeting {
public:
    explicit Meeting(int parties) : m_waiting(parties) {}
    bool arrive()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        --m_waiting;
        m_changed.notify_all();
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_waiting <= 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting;
};

class MeetingObserver : public enginetest::RecordingObserver {
public:
    explicit MeetingObserver(Meeting &meeting) : m_meeting(meeting) {}
    void phase(flashmere::Phase phase, long long total) override
    {
        RecordingObserver::phase(phase, total);
        if (phase == flashmere::Phase::Write)
            met = m_meeting.arrive();
    }
    bool met = false;

private:
    Meeting &m_meeting;
};

std::vector<uint8_t> imageOf(size_t size, uint8_t seed)
{
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = uint8_t(i * 13 + seed);
    return image;
}

}  // namespace

class TestEcatTwoEngines : public QObject {
    Q_OBJECT

private slots:
    void twoCouplersAtOnce();
};

void TestEcatTwoEngines::twoCouplersAtOnce()
{
    // One coupler runs its user firmware (boot request path), the other
    // waits in its boot loader; the images differ in size and contents.
    VethPair vethA("fea"), vethB("fea");
    QVERIFY2(vethA.ok(), vethA.error().c_str());
    QVERIFY2(vethB.ok(), vethB.error().c_str());
    ecat_sim::EcatSlaveSimulator::Options optionsA;
    optionsA.interfaceName = vethA.slave();
    ecat_sim::EcatSlaveSimulator::Options optionsB;
    optionsB.interfaceName = vethB.slave();
    optionsB.startInBoot = true;
    ecat_sim::EcatSlaveSimulator simA(optionsA), simB(optionsB);
    std::string error;
    QVERIFY2(simA.start(&error), error.c_str());
    QVERIFY2(simB.start(&error), error.c_str());

    const std::vector<uint8_t> imageA = imageOf(4096, 1), imageB = imageOf(2560, 7);
    ecat::FoeUpdateEngine engineA({vethA.master(), 1, "a.bin"});
    ecat::FoeUpdateEngine engineB({vethB.master(), 1, "b.bin"});
    Meeting meeting(2);
    MeetingObserver observerA(meeting), observerB(meeting);
    flashmere::Outcome outcomeA, outcomeB;
    std::thread a([&] { outcomeA = engineA.run({imageA.data(), imageA.size(), imageA.size()}, observerA); });
    std::thread b([&] { outcomeB = engineB.run({imageB.data(), imageB.size(), imageB.size()}, observerB); });
    a.join();
    b.join();

    QVERIFY(observerA.met && observerB.met);
    QCOMPARE(flashmere::resultName(outcomeA.result), "updated");
    QCOMPARE(flashmere::resultName(outcomeB.result), "updated");
    QVERIFY(simA.storedFileComplete() && simB.storedFileComplete());
    QVERIFY(simA.storedFile() == imageA);
    QVERIFY(simB.storedFile() == imageB);
    QCOMPARE(simA.storedFileName(), std::string("a.bin"));
    QCOMPARE(simB.storedFileName(), std::string("b.bin"));
    // Only the coupler that ran its user firmware was asked through its
    // boot request object.
    QCOMPARE(simA.bootRequestObject(), 0x63A1D5F0u);
    QCOMPARE(simB.bootRequestObject(), 0u);
    QVERIFY(observerA.traceLines.size() > observerB.traceLines.size());
}

QTEST_APPLESS_MAIN(TestEcatTwoEngines)
#include "tst_ecat_twoengines.moc"
