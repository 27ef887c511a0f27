// Every window while its update is held in the middle of an exchange: the
// GUI thread goes on handling its events (a timer fires, the progress dialog
// is painted) and a press of "Abort" is seen by the update's very next look,
// which ends it as a press of "Abort" always has. The hold is ended by the
// test itself once it has pressed, never by a timer; a window that ran its
// update on the GUI thread would never get there (the hold gives up after a
// few seconds, and the test fails).
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "canbusrig.h"
#include "couplerrig.h"
#include "modulerig.h"
#include "module/link.h"

namespace {

// Holds the thread that reaches it until the test opens it, or for a few
// seconds at most (so a window that blocks its GUI thread is not held for
// ever).
class Gate {
public:
    static constexpr int kGiveUpMs = 3000;

    void hold()
    {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.wait_for(lock, std::chrono::milliseconds(kGiveUpMs), [this] { return opened; });
        held = false;
    }
    bool holding() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return held;
    }
    void open()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool opened = false;
};

// The POSIX link; the second WRITE DATA waits at the gate before it leaves.
class GatedDatagramLink : public coupler::PosixDatagramLink {
public:
    explicit GatedDatagramLink(Gate &gate) : gate(gate) {}
    long sendTo(int socket, const uint8_t *data, size_t length, const sockaddr_in &to) override
    {
        if (length > 6 && data[6] == coupler_sim::code::WriteData && ++writes == 2)
            gate.hold();
        return PosixDatagramLink::sendTo(socket, data, length, to);
    }

private:
    Gate &gate;
    int writes = 0;
};

// The Modbus TCP tunnel; the third "W" command line waits at the gate before
// it leaves.
class GatedTunnel : public module::TunnelLink {
public:
    GatedTunnel(std::unique_ptr<module::TunnelLink> inner, Gate &gate) : inner(std::move(inner)), gate(gate) {}
    bool connect() override { return inner->connect(); }
    bool send(const module::Bytes &raw) override
    {
        const size_t head = module::textRequest("").size();
        const std::string text(raw.begin() + long(std::min(head, raw.size())), raw.end());
        if (text.size() < 40 && text.rfind("W ", 0) == 0 && text.find("\r\n") != std::string::npos
            && ++writeLines == 3)
            gate.hold();
        return inner->send(raw);
    }
    bool receive(module::Bytes &response) override { return inner->receive(response); }
    bool readRegister(int address, uint16_t &value) override { return inner->readRegister(address, value); }
    int lastError() const override { return inner->lastError(); }

private:
    std::unique_ptr<module::TunnelLink> inner;
    Gate &gate;
    int writeLines = 0;
};

// One window with its simulated device, its update held at `gate`.
struct Subject {
    virtual ~Subject() = default;
    // The window whose progress dialog is pressed.
    virtual QWidget *window() const = 0;
    virtual void pressUpdate() = 0;
    // The boxes the update ended with.
    virtual QStringList boxes() const = 0;
    // What the device received and holds matches a stop at the first look
    // after the held exchange; `why` tells otherwise.
    virtual bool stoppedAtOnce(QString &why) const = 0;
    Gate gate;
};

struct CouplerSubject : Subject {
    CouplerSubject() : rig("127.0.0.61"), link(gate)
    {
        rig.addFirmware(patternData(8 * 256));
        rig.makeWidget();
        rig.widget->setDatagramLink(&link);
        rig.startCoupler(true);
    }
    QWidget *window() const override { return rig.widget.get(); }
    void pressUpdate() override { rig.pressUpdate(); }
    QStringList boxes() const override { return catcher.summary(); }
    bool stoppedAtOnce(QString &why) const override
    {
        // The held page goes, the next one does not; the coupler closes its
        // write with the checksum steps and stays in its boot loader.
        why = QString("commands %1").arg(rig.commands().size());
        return rig.commands() == commandList("confirm write*2 step1 step2") && rig.coupler->bootMode();
    }
    CouplerRig rig;
    GatedDatagramLink link;
    MessageBoxCatcher catcher;
};

struct ModuleSubject : Subject {
    ModuleSubject() : rig("127.0.5.61")
    {
        rig.addFirmware(modulePattern(5 * 1024));
        rig.makeWidget();
        rig.widget->setTunnelFactory([this](const std::string &address, int port) {
            return std::make_unique<GatedTunnel>(module::modbusTunnel(address, port), gate);
        });
        started = rig.startSimulator({moduleOf(module_sim::ModuleKind::Sectors64)});
        rig.setRange(1, 1);
    }
    QWidget *window() const override { return rig.widget.get(); }
    void pressUpdate() override { rig.pressUpdate(); }
    QStringList boxes() const override { return rig.boxes(); }
    bool stoppedAtOnce(QString &why) const override
    {
        // The held command line and its chunk go; no further chunk, no
        // read-back, and the module stays in its boot loader.
        QStringList writes;
        QStringList reads;
        for (const module_sim::IspCommand &command : rig.sim->ispCommands(1)) {
            const QString line = QString::fromStdString(command.line);
            if (line.startsWith("W "))
                writes << line;
            if (line.startsWith("R ") || line.startsWith("G "))
                reads << line;
        }
        why = QString("W lines %1, R/G lines %2").arg(writes.size()).arg(reads.size());
        return started && writes.size() == 3 && reads.isEmpty() && !rig.sim->state(1).running;
    }
    ModuleRig rig;
    bool started = false;
};

struct CanbusSubject : Subject {
    CanbusSubject() : rig(canbus_sim::Mode::Boot)
    {
        rig.addFirmware("cop", firmwareBytes(6 * 256));
        // The tenth frame of the second block is answered once the gate opens.
        canbus_sim::Faults faults;
        faults.holdReplyTo = 1 + 1 + 65 + 10;
        faults.holdUntil = [this] { gate.hold(); };
        rig.sim.setFaults(faults);
        rig.open();
    }
    QWidget *window() const override { return rig.window.get(); }
    void pressUpdate() override { rig.update(); }
    QStringList boxes() const override { return rig.catcher.summary(); }
    bool stoppedAtOnce(QString &why) const override
    {
        // The held block is finished and programmed, the next one not begun;
        // nothing is finalised.
        why = QString("blocks %1, frames %2").arg(rig.sim.blocksProgrammed()).arg(rig.sim.frameCount());
        return rig.started && rig.sim.blocksProgrammed() == 2 && rig.sim.frameCount() == 1 + 1 + 2 * 65
               && rig.sim.mode() == canbus_sim::Mode::Boot && !rig.sim.finalised();
    }
    Rig rig;
};

// Watches the GUI thread while the update is held: the first tick of its
// timer during the hold asks the dialog to repaint; once the dialog has been
// painted, still during the hold, it presses "Abort" and opens the gate.
class HoldWatcher : public QObject {
public:
    explicit HoldWatcher(Subject &subject) : subject(subject)
    {
        qApp->installEventFilter(this);
        connect(&timer, &QTimer::timeout, this, &HoldWatcher::tick);
        timer.start(1);
    }
    ~HoldWatcher() override
    {
        qApp->removeEventFilter(this);
        // However the test went, nothing stays held.
        subject.gate.open();
    }

    bool timerFired = false;
    bool painted = false;
    bool pressed = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || !dialog || !subject.gate.holding())
            return false;
        for (QObject *at = watched; at; at = at->parent())
            if (at == dialog)
                painted = timerFired;
        return false;
    }

private:
    void tick()
    {
        if (pressed || !subject.gate.holding())
            return;
        dialog = subject.window()->findChild<QProgressDialog *>();
        if (!dialog || !dialog->isVisible())
            return;
        if (!timerFired) {
            timerFired = true;
            dialog->update();
            return;
        }
        if (!painted)
            return;
        for (QPushButton *button : dialog->findChildren<QPushButton *>())
            if (button->text() == QLatin1String("Abort"))
                button->click();
        pressed = dialog->wasCanceled();
        subject.gate.open();
    }

    Subject &subject;
    QTimer timer;
    QPointer<QProgressDialog> dialog;
};

}  // namespace

class TestWindowsResponsive : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void abortWhileHeld_data();
    void abortWhileHeld();
};

void TestWindowsResponsive::initTestCase()
{
    setModuleTestIdentity();
}

void TestWindowsResponsive::abortWhileHeld_data()
{
    QTest::addColumn<QString>("window");
    // The boxes a stop ends with: the Module tab says so, the others show none.
    QTest::addColumn<QStringList>("boxes");
    QTest::newRow("Coupler tab") << "coupler" << QStringList();
    QTest::newRow("Module tab") << "module"
                                << QStringList{"information|Flashmere(ETN)|User cancel the operation."};
    QTest::newRow("Flashmere(CANBus)") << "canbus" << QStringList();
}

void TestWindowsResponsive::abortWhileHeld()
{
    QFETCH(QString, window);
    QFETCH(QStringList, boxes);
    std::unique_ptr<Subject> subject;
    if (window == "coupler")
        subject = std::make_unique<CouplerSubject>();
    else if (window == "module")
        subject = std::make_unique<ModuleSubject>();
    else
        subject = std::make_unique<CanbusSubject>();

    auto watcher = std::make_unique<HoldWatcher>(*subject);
    subject->pressUpdate();
    const bool fired = watcher->timerFired;
    const bool painted = watcher->painted;
    const bool pressed = watcher->pressed;
    watcher.reset();

    QVERIFY2(fired, "no timer fired on the GUI thread while the update was held");
    QVERIFY2(painted, "the progress dialog was not painted while the update was held");
    QVERIFY(pressed);
    QCOMPARE(subject->boxes(), boxes);
    QString why;
    QVERIFY2(subject->stoppedAtOnce(why), qPrintable(why));
    QVERIFY(subject->window()->findChild<QPushButton *>("button_update")->isEnabled());
}

QTEST_MAIN(TestWindowsResponsive)
#include "tst_windows_responsive.moc"
