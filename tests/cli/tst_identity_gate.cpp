// The identity gate of every family, as the command line runs a job: the
// family table's update with a firmware whose description says what it
// fits, against the simulated devices. A device the file does not fit is
// refused with nothing that changes it; one it fits is updated; a CANopen
// coupler that does not answer its identity object, and an Ethernet
// coupler, are updated with the outcome saying the identity was not checked.
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

#include "canbussim.h"
#include "couplersim.h"
#include "ecatframes.h"
#include "ecatsim.h"
#include "families.h"
#include "harness.h"
#include "history.h"
#include "hexcore.h"
#include "modulesim.h"
#include "vethpair.h"

Q_DECLARE_METATYPE(flashmere::Description)
Q_DECLARE_METATYPE(flashmere::Result)

namespace {

flashmere::Description modelsFit(std::vector<std::string> models)
{
    flashmere::Description d;
    d.kind = "module";
    d.models = std::move(models);
    return d;
}

flashmere::Description identityFits(const char *kind, uint32_t vendor, uint32_t product, uint32_t low = 0,
                                    uint32_t high = 0)
{
    flashmere::Description d;
    d.kind = kind;
    flashmere::IdentityFit fit;
    fit.vendorId = vendor;
    fit.productCode = product;
    fit.hasRevisions = low || high;
    fit.revisionLow = low;
    fit.revisionHigh = high;
    d.identities.push_back(fit);
    return d;
}

QByteArray prefix(const std::vector<uint8_t> &bytes, int size)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), size);
}

// What a device holds after a HEX file of `data` was burnt: the loader
// writes the vector checksum into word 7.
QByteArray burnt(QByteArray data)
{
    hex::fillVectorChecksum(reinterpret_cast<uint8_t *>(data.data()));
    return data;
}

// One job of the family table on a simulated device: the device made as
// the row's variant asks, the job run, and what the device holds after.
struct Seen {
    flashmere::Outcome outcome;
    bool untouched = false;   // nothing that changes the device reached it
    bool holdsImage = false;  // the device (every module of the range) holds the image
    QString why;              // what was found touched or missing, for the failure message
};

class GateRig {
public:
    GateRig() { QVERIFY(dir.isValid()); }

    // Reads `name` (written from `content`) as the family reads a firmware
    // file, with `description`.
    bool load(const char *kind, const QString &name, const QByteArray &content,
              const std::optional<flashmere::Description> &description)
    {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            return false;
        f.close();
        family = families::familyOf(kind);
        std::string error;
        if (!family || !families::loadFirmware(*family, f.fileName().toStdString(), firmware, error))
            return false;
        firmware.description = description;
        return true;
    }
    // The update, or with `survey` the dry run's look.
    flashmere::Outcome run(const families::Target &target, bool survey)
    {
        flashmere::SilentObserver observer;
        return (survey ? family->survey : family->update)(target, firmware, observer).outcome;
    }

    QTemporaryDir dir;
    const families::Family *family = nullptr;
    families::Firmware firmware;
};

// Modules 1 and 2 behind one coupler: "Qm-AN4T-01 twice", "Qm-AN4T-01 and
// Qm-AN4V-02", "model read fails" (module 2 answers its model read with an
// exception).
Seen runModule(const QString &device, const QString &file, const flashmere::Description &fits, bool skip,
               bool survey)
{
    Seen seen;
    module_sim::ModuleSimulator::Options options;
    options.address = "127.0.9.1";
    options.modules.resize(2);
    module_sim::ModuleSimulator sim(options);
    if (!sim.start())
        return seen;
    if (device == "Qm-AN4T-01 and Qm-AN4V-02")
        sim.setModelCode(2, 1061);
    else if (device == "model read fails")
        sim.setModelRead(2, module_sim::ModelRead::Exception);
    const std::vector<uint8_t> before[] = {sim.flash(1), sim.flash(2)};
    const QByteArray image = firmwareBytes(2500, 41);
    GateRig rig;
    if (!rig.load("module", file, makeHexText(image), fits))
        return seen;
    families::Target target;
    target.ip = options.address;
    target.moduleStart = 1;
    target.moduleEnd = 2;
    target.skipModelCheck = skip;
    seen.outcome = rig.run(target, survey);
    seen.untouched = seen.holdsImage = true;
    for (int module = 1; module <= 2; ++module) {
        if (sim.state(module).selects != 0 || sim.flash(module) != before[module - 1]) {
            seen.untouched = false;
            seen.why += QString("module %1 selected or written; ").arg(module);
        }
        if (prefix(sim.flash(module), image.size()) != burnt(image)) {
            seen.holdsImage = false;
            seen.why += QString("module %1 does not hold the image; ").arg(module);
        }
    }
    return seen;
}

// "one slave": the simulator's slave (vendor 0x00000A5E, product
// 0x0000ECA7, revision 0x00010003). "slave 2 of 3": products 0xECA7,
// 0xECA8, 0xECA9 in turn, slave 2 updated.
Seen runEcat(const QString &device, const flashmere::Description &fits, bool skip, bool survey)
{
    Seen seen;
    VethPair veth("fig");
    if (!veth.ok()) {
        seen.why = QString::fromStdString(veth.error());
        return seen;
    }
    ecat_sim::EcatSlaveSimulator::Options options;
    options.interfaceName = veth.slave();
    int slave = 1;
    if (device == "slave 2 of 3") {
        slave = 2;
        for (uint32_t position = 2; position <= 3; ++position) {
            ecat_sim::SlaveOptions further;
            further.eeprom.serial = position;
            further.eeprom.productCode = 0xECA6 + position;
            options.furtherSlaves.push_back(further);
        }
    }
    ecat_sim::EcatSlaveSimulator sim(options);
    if (!sim.start())
        return seen;
    const QByteArray image = firmwareBytes(3000, 42);
    GateRig rig;
    if (!rig.load("ecat", "e.bin", image, fits))
        return seen;
    families::Target target;
    target.adapter = veth.master();
    target.slave = slave;
    target.skipModelCheck = skip;
    seen.outcome = rig.run(target, survey);

    const ecat_sim::EcatSlaveSimulator::Slave updated = sim.slave(slave);
    seen.holdsImage = prefix(updated.storedFile(), image.size()) == image && updated.storedFileComplete();
    // Untouched: no AL control write, no mailbox, no station address; the
    // only registers written are the SII interface's (0x0500-0x050F).
    seen.untouched = true;
    for (const ecat_sim::FrameRecord &frame : sim.frames())
        for (const RegisterWrite &write : registerWrites(frame.request))
            if (write.ado < 0x0500 || write.ado > 0x050F) {
                seen.untouched = false;
                seen.why += QString("register 0x%1 written; ").arg(write.ado, 4, 16, QChar('0'));
            }
    for (int position = 1; position <= sim.slaveCount(); ++position) {
        const ecat_sim::EcatSlaveSimulator::Slave s = sim.slave(position);
        if (!s.mailboxes().empty() || !s.stateChanges().empty() || s.stationAddress() != 0 ||
            !s.storedFile().empty()) {
            seen.untouched = false;
            seen.why += QString("slave %1 changed; ").arg(position);
        }
    }
    return seen;
}

// "identity 0x00000A5E 0x00000C0B 0x00000002": the coupler answers 0x1018
// so; "identity aborted": with an SDO abort; "identity silent": not at all.
Seen runCanbus(const QString &device, const flashmere::Description &fits, bool skip, bool survey)
{
    Seen seen;
    canbus_sim::Simulator sim(3, canbus_sim::Mode::User);
    if (device == "identity 0x00000A5E 0x00000C0B 0x00000002")
        sim.setIdentity(canbus_sim::Identity{0x0A5E, 0x0C0B, 2, 77});
    else if (device == "identity silent")
        sim.setSilentIdentity(true);
    if (!sim.start())
        return seen;
    const std::vector<uint8_t> before = sim.flash();
    const QByteArray image = firmwareBytes(600, 43);
    GateRig rig;
    if (!rig.load("canbus", "k.hex", makeHexText(image, 0x8000), fits))
        return seen;
    families::Target target;
    target.device = sim.devicePath();
    target.node = 3;
    target.skipModelCheck = skip;
    seen.outcome = rig.run(target, survey);
    seen.holdsImage = prefix(sim.flash(), image.size()) == burnt(image);
    // Untouched: reads only (SDO uploads), the flash and the mode as they were.
    seen.untouched = sim.flash() == before && sim.blocksProgrammed() == 0 && sim.mode() == canbus_sim::Mode::User;
    for (const canbus_sim::Frame &f : sim.frames())
        if ((f[3] & 0xE0) != 0x40)
            seen.untouched = false;
    if (!seen.untouched)
        seen.why = "the coupler got more than reads";
    return seen;
}

Seen runCoupler(const flashmere::Description &fits, bool skip, bool survey)
{
    Seen seen;
    coupler_sim::CouplerSimulator::Options options;
    options.address = "127.0.9.2";
    coupler_sim::CouplerSimulator sim(options);
    if (!sim.start())
        return seen;
    const QByteArray image = firmwareBytes(3000, 44);
    GateRig rig;
    if (!rig.load("coupler", "c.hex", makeHexText(image), fits))
        return seen;
    families::Target target;
    target.ip = options.address;
    target.skipModelCheck = skip;
    seen.outcome = rig.run(target, survey);
    seen.holdsImage = prefix(sim.flash(), image.size()) == burnt(image);
    return seen;
}

Seen run(const QString &kind, const QString &device, const QString &file, const flashmere::Description &fits,
         bool skip, bool survey)
{
    return kind == "module" ? runModule(device, file, fits, skip, survey)
           : kind == "ecat" ? runEcat(device, fits, skip, survey)
           : kind == "canbus" ? runCanbus(device, fits, skip, survey)
                              : runCoupler(fits, skip, survey);
}

}  // namespace

class TestIdentityGate : public QObject {
    Q_OBJECT
private slots:
    void gate_data();
    void gate();
    void dryRun_data();
    void dryRun();
};

void TestIdentityGate::gate_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("device");  // the simulated device's variant (see the run functions)
    QTest::addColumn<QString>("file");    // module: the firmware file's name
    QTest::addColumn<flashmere::Description>("fits");
    QTest::addColumn<bool>("skip");       // --skip-identity-check
    QTest::addColumn<flashmere::Result>("result");
    QTest::addColumn<bool>("checked");    // the outcome says the identity was checked
    QTest::addColumn<QString>("note");    // a part of the outcome's identity note ("" none)
    QTest::addColumn<QString>("says");    // a refusal: a part of its text

    using flashmere::Result;
    const auto both = modelsFit({"Qm-AM6V-03", "Qm-AN4T-01"});
    // Modules: the description's list takes the place of the file-name rule.
    QTest::newRow("module: two of the listed model, a file named for none")
        << "module" << "Qm-AN4T-01 twice" << "build-7.hex" << both << false << Result::Updated << true << "" << "";
    QTest::newRow("module: module 2 of another model")
        << "module" << "Qm-AN4T-01 and Qm-AN4V-02" << "build-7.hex" << both << false << Result::ImageRefused << true
        << "" << "module 2 (a Qm-AN4V-02); the file fits Qm-AM6V-03, Qm-AN4T-01";
    QTest::newRow("module: file named for the model, description for another")
        << "module" << "Qm-AN4T-01 twice" << "Qm-AN4T-01_2.0.hex" << modelsFit({"Qm-AN4V-02"}) << false
        << Result::ImageRefused << true << "" << "module 1 (a Qm-AN4T-01), 2 (a Qm-AN4T-01); the file fits Qm-AN4V-02";
    QTest::newRow("module: a model read that fails does not fit")
        << "module" << "model read fails" << "build-7.hex" << both << false << Result::ImageRefused << true << ""
        << "module 2 (its model could not be read)";
    QTest::newRow("module: check skipped")
        << "module" << "Qm-AN4T-01 and Qm-AN4V-02" << "build-7.hex" << both << true << Result::Updated << false << ""
        << "";

    // EtherCAT: the slave's SII identity, read before anything is written.
    QTest::newRow("ecat: fits")
        << "ecat" << "one slave" << "" << identityFits("ecat", 0x0A5E, 0xECA7, 0x10001, 0x10003) << false
        << Result::Updated << true << "" << "";
    QTest::newRow("ecat: another product code")
        << "ecat" << "one slave" << "" << identityFits("ecat", 0x0A5E, 0xECA8) << false << Result::ImageRefused << true
        << "" << "slave 1: it is vendor 0x00000A5E product 0x0000ECA7 revision 0x00010003; the firmware fits vendor "
                 "0x00000A5E product 0x0000ECA8. Nothing was written.";
    QTest::newRow("ecat: revision outside the range")
        << "ecat" << "one slave" << "" << identityFits("ecat", 0x0A5E, 0xECA7, 0x10000, 0x10002) << false
        << Result::ImageRefused << true << "" << "revisions 0x00010000-0x00010002";
    QTest::newRow("ecat: slave 2 of 3 by its own identity")
        << "ecat" << "slave 2 of 3" << "" << identityFits("ecat", 0x0A5E, 0xECA7) << false << Result::ImageRefused
        << true << "" << "slave 2: it is vendor 0x00000A5E product 0x0000ECA8";
    QTest::newRow("ecat: slave 2 of 3 fits")
        << "ecat" << "slave 2 of 3" << "" << identityFits("ecat", 0x0A5E, 0xECA8) << false << Result::Updated << true
        << "" << "";
    QTest::newRow("ecat: check skipped")
        << "ecat" << "one slave" << "" << identityFits("ecat", 0x0A5E, 0xECA8) << true << Result::Updated << false
        << "" << "";

    // CANopen: the identity object, where the coupler answers it.
    const QString canId = "identity 0x00000A5E 0x00000C0B 0x00000002";
    QTest::newRow("canbus: fits") << "canbus" << canId << "" << identityFits("canbus", 0x0A5E, 0x0C0B, 1, 2) << false
                                  << Result::Updated << true << "" << "";
    QTest::newRow("canbus: another revision")
        << "canbus" << canId << "" << identityFits("canbus", 0x0A5E, 0x0C0B, 3, 4) << false << Result::ImageRefused
        << true << "" << "the coupler at node 3: it is vendor 0x00000A5E product 0x00000C0B revision 0x00000002";
    QTest::newRow("canbus: identity object aborted")
        << "canbus" << "identity aborted" << "" << identityFits("canbus", 0x0A5E, 0x0C0B) << false << Result::Updated
        << false << "its identity was not checked" << "";
    QTest::newRow("canbus: identity object unanswered")
        << "canbus" << "identity silent" << "" << identityFits("canbus", 0x0A5E, 0x0C0B) << false << Result::Updated
        << false << "its identity was not checked" << "";

    // An Ethernet coupler has nothing to read.
    flashmere::Description coupler;
    coupler.kind = "coupler";
    QTest::newRow("coupler") << "coupler" << "" << "" << coupler << false << Result::Updated << false
                             << "no identity beyond its kind" << "";
}

void TestIdentityGate::gate()
{
    QFETCH(QString, kind);
    QFETCH(QString, device);
    QFETCH(QString, file);
    QFETCH(flashmere::Description, fits);
    QFETCH(bool, skip);
    QFETCH(flashmere::Result, result);
    QFETCH(bool, checked);
    QFETCH(QString, note);
    QFETCH(QString, says);

    const Seen seen = run(kind, device, file, fits, skip, false);
    const flashmere::Outcome &o = seen.outcome;
    QVERIFY2(o.result == result, (std::string(flashmere::resultName(o.result)) + ": " + o.text).c_str());
    QCOMPARE(o.identityChecked, checked);
    if (note.isEmpty())
        QCOMPARE(QString::fromStdString(o.identityNote), QString());
    else
        QVERIFY2(QString::fromStdString(o.identityNote).contains(note), o.identityNote.c_str());
    if (result == flashmere::Result::Updated) {
        QVERIFY2(seen.holdsImage, qPrintable(seen.why));
        return;
    }
    QVERIFY2(QString::fromStdString(o.text).contains(says), o.text.c_str());
    QVERIFY2(seen.untouched, qPrintable(seen.why));
    QCOMPARE(flashmere::historyResultWord(o), "refused");
}

// A dry run reads the same identity and says what the update would refuse;
// it changes nothing either way.
void TestIdentityGate::dryRun_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("device");
    QTest::addColumn<flashmere::Description>("fits");
    QTest::addColumn<flashmere::Result>("result");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("noted");

    using flashmere::Result;
    const QString canId = "identity 0x00000A5E 0x00000C0B 0x00000002";
    QTest::newRow("module of another model") << "module" << "Qm-AN4T-01 and Qm-AN4V-02"
                                             << modelsFit({"Qm-AN4T-01"}) << Result::ImageRefused << true << false;
    QTest::newRow("module that fits") << "module" << "Qm-AN4T-01 twice" << modelsFit({"Qm-AN4T-01"})
                                      << Result::Updated << true << false;
    QTest::newRow("ecat slave 2 of another product") << "ecat" << "slave 2 of 3" << identityFits("ecat", 0x0A5E, 0xECA7)
                                                     << Result::ImageRefused << true << false;
    QTest::newRow("ecat that fits") << "ecat" << "one slave" << identityFits("ecat", 0x0A5E, 0xECA7) << Result::Updated
                                    << true << false;
    QTest::newRow("canbus of another product") << "canbus" << canId << identityFits("canbus", 0x0A5E, 0x0C0C)
                                               << Result::ImageRefused << true << false;
    QTest::newRow("canbus that fits") << "canbus" << canId << identityFits("canbus", 0x0A5E, 0x0C0B) << Result::Updated
                                      << true << false;
    QTest::newRow("canbus without the identity object") << "canbus" << "identity aborted"
                                                        << identityFits("canbus", 0x0A5E, 0x0C0B) << Result::Updated
                                                        << false << true;
}

void TestIdentityGate::dryRun()
{
    QFETCH(QString, kind);
    QFETCH(QString, device);
    QFETCH(flashmere::Description, fits);
    QFETCH(flashmere::Result, result);
    QFETCH(bool, checked);
    QFETCH(bool, noted);

    const Seen seen = run(kind, device, "build-7.hex", fits, false, true);
    const flashmere::Outcome &o = seen.outcome;
    QVERIFY2(o.result == result, (std::string(flashmere::resultName(o.result)) + ": " + o.text).c_str());
    QCOMPARE(o.identityChecked, checked);
    QCOMPARE(!o.identityNote.empty(), noted);
    QVERIFY2(seen.untouched, qPrintable(seen.why));
}

QTEST_GUILESS_MAIN(TestIdentityGate)
#include "tst_identity_gate.moc"
