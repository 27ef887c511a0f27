// The scan of the modules behind one coupler against the simulated coupler:
// what is listed, and that the coupler only saw model register reads.
#include <QtTest>
#include <cerrno>

#include "module/survey.h"
#include "modulesim.h"

namespace {

std::string listed(const module::ModuleScan &scan)
{
    std::string out;
    for (const module::FoundModule &m : scan.modules)
        out += (out.empty() ? "" : ", ") + std::to_string(m.module) + "=" + std::to_string(m.code);
    return out;
}

}  // namespace

class TestModuleScan : public QObject {
    Q_OBJECT
private slots:
    void slotsListedReadOnly();
    void connectionRefused();
    void stopBeforeEveryRead();
};

// Modules of two models, an empty slot (code 0) between them, a slot whose
// read is refused and slots past the last module: only the modules with a
// code are listed, and the coupler saw nothing but the 16 reads.
void TestModuleScan::slotsListedReadOnly()
{
    module_sim::ModuleSimulator::Options options;
    options.address = "127.0.12.1";
    options.port = 0;
    options.modules.resize(5);
    module_sim::ModuleSimulator sim(options);
    QVERIFY(sim.start());
    sim.setModelCode(1, 1062);
    sim.setModelCode(2, 0);
    sim.setModelCode(3, 1061);
    sim.setModelCode(4, 1062);
    sim.setModelRead(4, module_sim::ModelRead::Exception);
    sim.setModelCode(5, 4242);
    const std::vector<uint8_t> flashBefore = sim.flash(1);

    const module::ModuleScan scan = module::scanModules("127.0.12.1", sim.port());
    QVERIFY(!scan.failure);
    QVERIFY(!scan.stopped);
    QCOMPARE(QString::fromStdString(listed(scan)), QString("1=1062, 3=1061, 5=4242"));

    const std::vector<module_sim::Request> requests = sim.requests();
    QCOMPARE(int(requests.size()), 16);
    for (size_t i = 0; i < requests.size(); ++i) {
        QCOMPARE(QString::fromStdString(requests[i].kind), QString("model"));
        QCOMPARE(requests[i].function(), 3);
        const int address = requests[i].adu[8] << 8 | requests[i].adu[9];
        QCOMPARE(address, module_sim::modelRegisterAddress(int(i) + 1));
    }
    for (int m = 1; m <= 5; ++m)
        QCOMPARE(sim.state(m).selects, 0);
    QCOMPARE(sim.routedModule(), 0);
    QVERIFY(sim.flash(1) == flashBefore);
    QCOMPARE(module::modelNameOfCode(1062), std::string("Qm-AN4T-01"));
    QCOMPARE(module::modelNameOfCode(1061), std::string("Qm-AN4V-02"));
    QCOMPARE(module::modelNameOfCode(4242), std::string());
}

// Nobody on the port: the failure says so with the system's reason.
void TestModuleScan::connectionRefused()
{
    module_sim::ModuleSimulator::Options options;
    options.address = "127.0.12.2";
    options.port = 0;
    auto sim = std::make_unique<module_sim::ModuleSimulator>(options);
    QVERIFY(sim->start());
    const uint16_t port = sim->port();
    sim.reset();  // the port is free again, and nobody listens there
    const module::ModuleScan scan = module::scanModules("127.0.12.2", port);
    QVERIFY(scan.failure);
    QCOMPARE(int(scan.failure->code), int(module::Error::ConnectionFailed));
    QCOMPARE(scan.failure->systemError, ECONNREFUSED);
    QVERIFY(scan.modules.empty());
}

// A stop asked for after two reads: no further read goes out.
void TestModuleScan::stopBeforeEveryRead()
{
    module_sim::ModuleSimulator::Options options;
    options.address = "127.0.12.3";
    options.port = 0;
    options.modules.resize(4);
    module_sim::ModuleSimulator sim(options);
    QVERIFY(sim.start());
    int asked = 0;
    const module::ModuleScan scan =
        module::scanModules("127.0.12.3", sim.port(), module::modbusTunnel, [&] { return ++asked > 2; });
    QVERIFY(scan.stopped);
    QCOMPARE(QString::fromStdString(listed(scan)), QString("1=1062, 2=1062"));
    QCOMPARE(int(sim.requestCount()), 2);
}

QTEST_GUILESS_MAIN(TestModuleScan)
#include "tst_module_scan.moc"
