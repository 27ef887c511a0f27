// The survey of a whole EtherCAT segment against the simulated segment of
// three slaves over a veth pair: every slave with its state and identity,
// and the segment as it was before the look (no state, station address,
// mailbox or other register written; the SII handed back as found).
#include <QtTest>

#include "ecat/escmap.h"
#include "ecat/master.h"
#include "ecat/survey.h"
#include "ecatframes.h"
#include "ecatsim.h"
#include "vethpair.h"

using ecat_sim::EcatSlaveSimulator;
using ecat_sim::SlaveOptions;

namespace {

constexpr uint8_t kAssignedToPdi = 0x01;  // EEPROM configuration: the application has the SII

// Three slaves told apart by their identity; slave 2 waits in its boot loader.
EcatSlaveSimulator::Options threeSlaves(const std::string &interfaceName)
{
    EcatSlaveSimulator::Options o;
    o.interfaceName = interfaceName;
    for (int position = 1; position <= 3; ++position) {
        SlaveOptions slave;
        slave.eeprom.vendorId = 0x00000A5E + uint32_t(position);
        slave.eeprom.productCode = 0x0000ECA0 + uint32_t(position);
        slave.eeprom.revision = 0x00020000 + uint32_t(position);
        slave.eeprom.serial = 0x00100000u * uint32_t(position) + 7;
        slave.eeprom.name = "Qm-ECAT #" + std::to_string(position);
        slave.startInBoot = position == 2;
        if (position == 1)
            static_cast<SlaveOptions &>(o) = slave;
        else
            o.furtherSlaves.push_back(slave);
    }
    return o;
}

}  // namespace

class TestEcatSurvey : public QObject {
    Q_OBJECT
private slots:
    void everySlaveAndNothingChanged();
    void noSlave();
};

void TestEcatSurvey::everySlaveAndNothingChanged()
{
    VethPair veth("fsv");
    QVERIFY2(veth.ok(), veth.error().c_str());
    EcatSlaveSimulator sim(threeSlaves(veth.slave()));
    QVERIFY(sim.start());

    ecat::Master master;
    std::string why;
    QVERIFY2(master.init(veth.master().c_str(), &why) > 0, why.c_str());
    // Slave 3 refuses BOOT in its user firmware and shows the error; its
    // application holds the SII.
    const uint8_t boot[2] = {0x03, 0};
    QCOMPARE(master.APWR(uint16_t(1 - 3), ecat::esc::kRegAlControl, 2, boot, EC_TIMEOUTRET3), 1);
    QVERIFY(sim.slave(3).waitForState(0x01, 2000));
    QCOMPARE(int(sim.slave(3).alStatus()), 0x11);
    const uint8_t toPdi = kAssignedToPdi;
    QCOMPARE(master.APWR(uint16_t(1 - 3), ecat::esc::kRegEepConfig, 1, &toPdi, EC_TIMEOUTRET3), 1);
    sim.clearRecords();

    struct Before {
        uint8_t alStatus;
        uint16_t alStatusCode, station;
    };
    std::vector<Before> before;
    for (int position = 1; position <= 3; ++position)
        before.push_back({sim.slave(position).alStatus(), sim.slave(position).alStatusCode(),
                          sim.slave(position).stationAddress()});

    const ecat::SegmentSurvey seen = ecat::surveySegment(master);
    QVERIFY2(seen.answered(), seen.why.c_str());
    QCOMPARE(int(seen.slaves.size()), 3);

    struct Expected {
        uint8_t state;
        const char *stateName;
        bool error;
        uint16_t code;
    };
    const Expected expected[] = {{0x01, "INIT", false, 0x0000}, {0x03, "BOOT", false, 0x0000},
                                 {0x01, "INIT", true, 0x0013}};
    for (int position = 1; position <= 3; ++position) {
        const ecat::SlaveFacts &slave = seen.slaves[size_t(position - 1)];
        const Expected &e = expected[position - 1];
        const QByteArray at = "slave " + QByteArray::number(position);
        QVERIFY2(slave.position == position, at);
        QVERIFY2(slave.alState() == e.state, at);
        QVERIFY2(ecat::alStateNameOnly(slave.alStatus) == e.stateName, at);
        QVERIFY2(slave.alError() == e.error, at);
        QVERIFY2(slave.alStatusCode == e.code, at);
        QVERIFY2(slave.vendorId == 0x00000A5E + uint32_t(position), at);
        QVERIFY2(slave.productCode == 0x0000ECA0 + uint32_t(position), at);
        QVERIFY2(slave.revision == 0x00020000 + uint32_t(position), at);
        QVERIFY2(slave.serialNumber == 0x00100000u * uint32_t(position) + 7, at);
        QVERIFY2(slave.name == "Qm-ECAT #" + std::to_string(position), at);
    }

    // Every slave as it was: state, code, station address; no mailbox, no
    // state change; the SII back with slave 3's application.
    for (int position = 1; position <= 3; ++position) {
        const QByteArray at = "slave " + QByteArray::number(position);
        const EcatSlaveSimulator::Slave slave = sim.slave(position);
        QVERIFY2(slave.alStatus() == before[size_t(position - 1)].alStatus, at);
        QVERIFY2(slave.alStatusCode() == before[size_t(position - 1)].alStatusCode, at);
        QVERIFY2(slave.stationAddress() == before[size_t(position - 1)].station, at);
        QVERIFY2(slave.mailboxes().empty(), at);
        QVERIFY2(slave.stateChanges().empty(), at);
    }
    uint8_t config = 0;
    QCOMPARE(master.APRD(uint16_t(1 - 3), ecat::esc::kRegEepConfig, 1, &config, EC_TIMEOUTRET3), 1);
    QCOMPARE(int(config & kAssignedToPdi), int(kAssignedToPdi));
    for (int position = 1; position <= 2; ++position) {
        QCOMPARE(master.APRD(uint16_t(1 - position), ecat::esc::kRegEepConfig, 1, &config, EC_TIMEOUTRET3), 1);
        QCOMPARE(int(config & kAssignedToPdi), 0);
    }
    // The only registers written are the SII interface's (0x0500..0x050F).
    int siiWrites = 0;
    for (const ecat_sim::FrameRecord &frame : sim.frames())
        for (const RegisterWrite &write : registerWrites(frame.request)) {
            QVERIFY2(write.ado >= 0x0500 && write.ado <= 0x050F,
                     qPrintable(QString("command %1 wrote 0x%2").arg(write.command).arg(write.ado, 4, 16)));
            ++siiWrites;
        }
    QVERIFY(siiWrites > 0);
    master.close();
}

void TestEcatSurvey::noSlave()
{
    VethPair veth("fsv");
    QVERIFY2(veth.ok(), veth.error().c_str());
    EcatSlaveSimulator::Options options = threeSlaves(veth.slave());
    options.faults.push_back({ecat_sim::FaultKind::NoSlave});
    EcatSlaveSimulator sim(options);
    QVERIFY(sim.start());
    const ecat::SegmentSurvey seen = ecat::surveySegment(veth.master());
    QCOMPARE(int(seen.error), int(ecat::Error::NoSlave));
    QVERIFY(seen.slaves.empty());
    QVERIFY(!seen.why.empty());

    const ecat::SegmentSurvey none = ecat::surveySegment(std::string("fsv-no-such"));
    QCOMPARE(int(none.error), int(ecat::Error::NoAdapter));
    QVERIFY(QString::fromStdString(none.why).contains("fsv-no-such"));
}

QTEST_GUILESS_MAIN(TestEcatSurvey)
#include "tst_ecat_survey.moc"
