// The simulated CANopen bus answers reads of the standard objects as a
// CANopen device does: the identity expedited, a long software version by
// segmented upload with its toggle bit, other nodes their mode tag, a silent
// node nothing, and a late node only after the asker has moved on.
#include <QtTest>

#include "canbus/link_posix.h"
#include "canbussim.h"

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 11 bytes of one frame as the port carries it: the COB-ID low byte first, the length
// 8, then the eight SDO bytes. For example, node 1, index 0x1018, sub 1 gives 01 06 08 40 18 10 01
// 00 00 00 00.
Bytes request(uint8_t node, uint8_t command, uint16_t index, uint8_t sub)
{
    // 0x600 + node is the CANopen client-to-server SDO channel, so node 1 is addressed as 0x601.
    const uint16_t cob = uint16_t(0x600 + node);
    return {uint8_t(cob), uint8_t(cob >> 8), 8, command, uint8_t(index), uint8_t(index >> 8), sub, 0, 0, 0, 0};
}

Bytes reply(uint8_t node, uint8_t command, uint16_t index, uint8_t sub, uint32_t value)
{
    // Answers come on 0x580 + node. The value is laid out little-endian in the last four bytes, as
    // an expedited SDO answer carries it.
    const uint16_t cob = uint16_t(0x580 + node);
    return {uint8_t(cob), uint8_t(cob >> 8), 8, command, uint8_t(index), uint8_t(index >> 8), sub,
            uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// Copies exactly seven bytes, zeros included, so `seven` must hold at least seven characters.
// Command 0x00 means toggle 0 with more to follow; 0x15 is toggle 0x10 + two unused bytes (2 << 2
// = 0x04) + last segment (0x01).
Bytes segment(uint8_t node, uint8_t command, const char *seven)
{
    const uint16_t cob = uint16_t(0x580 + node);
    Bytes frame{uint8_t(cob), uint8_t(cob >> 8), 8, command};
    for (int i = 0; i < 7; ++i)
        frame.push_back(uint8_t(seven[i]));
    return frame;
}

struct Step {
    Bytes sent;
    Bytes expected;  // empty: nothing comes back
};

}  // namespace

// Registering the metatype lets a QTest data column hold a whole sequence of steps.
Q_DECLARE_METATYPE(std::vector<Step>)

class TestCanbusSim : public QObject {
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
};

void TestCanbusSim::reads_data()
{
    QTest::addColumn<std::vector<Step>>("steps");
    const Bytes none;
    // The 0x4F answer is expedited with three unused bytes, so only the count 4 is valid. The 0x43
    // answers use all four bytes, and sub 5 is beyond the count, so it is aborted.
    QTest::newRow("identity of the coupler")
        << std::vector<Step>{
               {request(1, 0x40, 0x1018, 0), reply(1, 0x4F, 0x1018, 0, 4)},
               {request(1, 0x40, 0x1018, 1), reply(1, 0x43, 0x1018, 1, 0x000004D2)},
               {request(1, 0x40, 0x1018, 2), reply(1, 0x43, 0x1018, 2, 0x00C0FFEE)},
               {request(1, 0x40, 0x1018, 3), reply(1, 0x43, 0x1018, 3, 0x00020001)},
               {request(1, 0x40, 0x1018, 4), reply(1, 0x43, 0x1018, 4, 77)},
               {request(1, 0x40, 0x1018, 5), reply(1, 0x80, 0x1018, 5, canbus_sim::kAbortNoSubIndex)}};
    // "QmCOP 2.10.3": 12 bytes, two segments, the last with 2 unused bytes.
    QTest::newRow("long software version, segmented")
        << std::vector<Step>{
               {request(1, 0x40, 0x100A, 0), reply(1, 0x41, 0x100A, 0, 12)},
               {request(1, 0x60, 0, 0), segment(1, 0x00, "QmCOP 2")},
               {request(1, 0x70, 0, 0), segment(1, 0x15, ".10.3\0\0")}};
    // The first segment request carries toggle 1 (0x70) where 0 is due, so it is aborted.
    // Afterwards no upload is open, and even a correct 0x60 is answered as an unknown command.
    QTest::newRow("segment with the wrong toggle bit is aborted")
        << std::vector<Step>{
               {request(1, 0x40, 0x100A, 0), reply(1, 0x41, 0x100A, 0, 12)},
               {request(1, 0x70, 0, 0), reply(1, 0x80, 0, 0, canbus_sim::kAbortToggle)},
               {request(1, 0x60, 0, 0), reply(1, 0x80, 0, 0, canbus_sim::kAbortCommandUnknown)}};
    // Node 2's "1.0" fits in one frame: 0x47 is expedited, size given, one unused byte, so three
    // bytes are valid.
    QTest::newRow("short version, expedited with its size")
        << std::vector<Step>{{request(2, 0x40, 0x100A, 0), reply(2, 0x47, 0x100A, 0, 0x00302E31)}};
    QTest::newRow("other node: its mode, its identity missing, no update objects")
        << std::vector<Step>{
               {request(2, 0x40, 0x5101, 0), reply(2, 0x43, 0x5101, 0, 0x626F6F74)},
               {request(2, 0x40, 0x1018, 1), reply(2, 0x80, 0x1018, 1, canbus_sim::kAbortNoObject)},
               {request(2, 0x40, 0x5102, 0), reply(2, 0x80, 0x5102, 0, canbus_sim::kAbortNoObject)}};
    QTest::newRow("node that refuses its mode read")
        << std::vector<Step>{{request(3, 0x40, 0x5101, 0), reply(3, 0x80, 0x5101, 0, canbus_sim::kAbortDeviceState)}};
    QTest::newRow("silent identity, absent node")
        << std::vector<Step>{{request(4, 0x40, 0x1018, 1), none}, {request(9, 0x40, 0x5101, 0), none}};
    // Node 5's answer leaves only when the next frame (to node 9, absent)
    // has arrived.
    QTest::newRow("late node")
        << std::vector<Step>{{request(5, 0x40, 0x5101, 0), none},
                             {request(9, 0x40, 0x5101, 0), reply(5, 0x43, 0x5101, 0, 0x6E6F726D)}};
}

// Each data row runs against a freshly started simulator: node 1 is the simulator's own coupler,
// and nodes 2 to 5 each carry one peculiarity.
void TestCanbusSim::reads()
{
    QFETCH(std::vector<Step>, steps);
    // Every identity, version and node is set before start(), which is when the simulator opens
    // the device the port connects to.
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
    sim.setIdentity(canbus_sim::Identity{0x4D2, 0xC0FFEE, 0x20001, 77});
    sim.setSoftwareVersion("QmCOP 2.10.3");
    canbus_sim::NodeFacts two;
    two.mode = canbus_sim::Mode::Boot;
    two.softwareVersion = "1.0";
    sim.addNode(2, two);
    canbus_sim::NodeFacts three;
    three.statusAbort = canbus_sim::kAbortDeviceState;
    sim.addNode(3, three);
    canbus_sim::NodeFacts four;
    four.identity = canbus_sim::Identity{1, 2, 3, 4};
    four.silentIdentity = true;
    sim.addNode(4, four);
    canbus_sim::NodeFacts five;
    five.lateReplies = true;
    sim.addNode(5, five);
    std::string error;
    QVERIFY2(sim.start(&error), error.c_str());

    canbus::PosixSerialPort port;
    QVERIFY(port.openDevice(sim.devicePath()));
    int sent = 0;
    for (const Step &step : steps) {
        QVERIFY(port.write(step.sent.data(), int(step.sent.size())));
        ++sent;
        // Nothing is raced: the simulator has heard the frame before the
        // answer (or its absence) is looked at.
        QVERIFY(sim.waitForFrames(sent, 5000));
        // The buffer is sized 11 so that a full answer compares byte for byte against the expected
        // frame.
        Bytes got(11);
        // Where silence is expected, 200 ms bounds the wait that proves it. An expected answer
        // gets 5 s.
        port.setReadTimeout(step.expected.empty() ? 200 : 5000);
        const int n = port.read(got.data(), 11);
        if (step.expected.empty()) {
            // A read that times out returns 0. In the late-node row, the first step's read sees
            // nothing because node 5's answer only comes out during the second step.
            QCOMPARE(n, 0);
        } else {
            QCOMPARE(n, 11);
            QCOMPARE(got, step.expected);
        }
    }
    // Reads change nothing.
    QCOMPARE(sim.mode(), canbus_sim::Mode::User);
    QCOMPARE(sim.blocksProgrammed(), 0);
}

QTEST_GUILESS_MAIN(TestCanbusSim)
#include "tst_canbus_sim.moc"
