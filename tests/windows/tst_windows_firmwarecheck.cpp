// Every window with a firmware file that carries a description signed with
// the real minisign tool, under the trust settings an administrator puts in
// /etc/flashmere: the window shows the file's version and who signed it, and
// sends a file it may send; a file it may not send (a description changed
// after signing, an unsigned one where a signature is required) is refused
// at "Update" with one box saying why, and the device receives nothing.
//
// The windows read /etc/flashmere and nothing else: the test runs in a mount
// namespace of its own whose /etc is an overlay (see CMakeLists.txt), and
// writes its settings there.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>
#include <arpa/inet.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "canbusrig.h"
#include "couplerrig.h"
#include "devicelock.h"
#include "firmwareinfo.h"
#include "history.h"
#include "modulerig.h"
#include "module/link.h"
#ifdef FLASHMERE_TEST_ECAT
#include "ecatrig.h"
#endif

namespace {

const char kSystemFolder[] = "/etc/flashmere";

// Root, with an overlay mounted on /etc itself (and, where the first
// process's mount namespace can be seen, in another one): writing
// /etc/flashmere here leaves the real /etc untouched.
bool inPrivateEtc()
{
    if (::geteuid() != 0)
        return false;
    char own[128] = {};
    char first[128] = {};
    if (::readlink("/proc/self/ns/mnt", own, sizeof own - 1) > 0
        && ::readlink("/proc/1/ns/mnt", first, sizeof first - 1) > 0 && QByteArray(own) == QByteArray(first))
        return false;
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    bool overlay = false;
    // "id parent major:minor root mountpoint options ... - fstype source ...";
    // the last mount on /etc is the one seen.
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int dash = fields.indexOf("-");
        if (fields.size() > 4 && dash > 0 && dash + 1 < fields.size() && fields[4] == "/etc")
            overlay = fields[dash + 1] == "overlay";
    }
    return overlay;
}

// Two minisign keys made with the tool: "maker" (trusted once installed)
// and "other".
struct SigningKeys {
    SigningKeys()
    {
        made = dir.isValid() && make("maker", makerId) && make("other", otherId);
    }
    bool make(const QString &name, QString &id)
    {
        if (!run({"-G", "-W", "-p", path(name + ".pub"), "-s", path(name + ".key")}))
            return false;
        // The id as a reader sees it: from the key file's data, not its comment.
        QFile pub(path(name + ".pub"));
        if (!pub.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> lines = pub.readAll().split('\n');
        const QByteArray key = lines.size() > 1 ? QByteArray::fromBase64(lines[1]) : QByteArray();
        if (key.size() != 42)
            return false;
        std::array<uint8_t, 8> bytes{};
        std::copy(key.begin() + 2, key.begin() + 10, bytes.begin());
        id = QString::fromStdString(flashmere::keyIdText(bytes));
        return true;
    }
    bool sign(const QString &name, const QString &file) const
    {
        return run({"-S", "-s", path(name + ".key"), "-m", file, "-t", "Flashmere test firmware"});
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    static bool run(const QStringList &arguments)
    {
        QProcess minisign;
        minisign.start(QStringLiteral("minisign"), arguments);
        minisign.closeWriteChannel();
        return minisign.waitForFinished(30000) && minisign.exitStatus() == QProcess::NormalExit
               && minisign.exitCode() == 0;
    }

    QTemporaryDir dir;
    bool made = false;
    QString makerId;
    QString otherId;
};

// The trust settings of one case: the maker's key trusted, and `policy` as
// policy.json (none when empty).
bool installTrust(const SigningKeys &keys, const QByteArray &policy)
{
    QDir folder(QString::fromLatin1(kSystemFolder));
    if (folder.exists() && !folder.removeRecursively())
        return false;
    if (!QDir().mkpath(folder.filePath("keys")) || !QFile::copy(keys.path("maker.pub"), folder.filePath("keys/maker.pub")))
        return false;
    if (policy.isEmpty())
        return true;
    QFile file(folder.filePath("policy.json"));
    return file.open(QIODevice::WriteOnly) && file.write(policy) == policy.size();
}

// Whether another program could take the lock of device `key` now.
bool lockFree(const std::string &key, QString &why)
{
    flashmere::DeviceLock probe;
    std::string refusal;
    if (probe.acquire(key, "probe", refusal))
        return true;
    why = QString::fromStdString(refusal);
    return false;
}

// Whether UDP `port` can be bound now (nobody listens on it).
bool udpPortFree(quint16 port)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    const bool bound = s >= 0 && ::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
    if (s >= 0)
        ::close(s);
    return bound;
}

// A window with its simulated device and one firmware file, chosen.
struct Subject {
    virtual ~Subject() = default;
    virtual const char *kind() const = 0;
    // The "fits" member of the file's description ("" for none).
    virtual QString fits() const = 0;
    virtual QString firmwarePath() const = 0;
    virtual void open() = 0;
    virtual QWidget *window() const = 0;
    virtual void pressUpdate() = 0;
    virtual QStringList boxes() const = 0;
    virtual QString successBox() const = 0;
    // The device holds the file's image.
    virtual bool updated() const = 0;
    // What reached the device: requests, frames.
    virtual int received() const = 0;
    // Nothing of the device is held (its lock, its port); `why` says what is.
    virtual bool nothingHeld(QString &why) const = 0;
    virtual MessageBoxCatcher &catcher() = 0;

    QString shown() const { return window()->findChild<QTextEdit *>("textEdit_explain")->toPlainText(); }
    QString error;
};

struct CouplerSubject : Subject {
    CouplerSubject() : rig("127.0.0.71"), data(patternData(3 * 256, 5))
    {
        rig.addFirmware(data);
    }
    const char *kind() const override { return "coupler"; }
    QString fits() const override { return QString(); }
    QString firmwarePath() const override { return rig.root.path() + "/Coupler Firmware/fw.hex"; }
    void open() override
    {
        rig.makeWidget();
        rig.startCoupler(true);
    }
    QWidget *window() const override { return rig.widget.get(); }
    void pressUpdate() override { rig.pressUpdate(); }
    QStringList boxes() const override { return boxCatcher.summary(); }
    QString successBox() const override
    {
        return "information|Burning Firmware Successful|Firmware of Remote IO has beed updated.";
    }
    bool updated() const override
    {
        const QByteArray image = expectedImage(data);
        return rig.flash(image.size()) == image;
    }
    int received() const override { return int(rig.coupler->requests().size()); }
    bool nothingHeld(QString &why) const override
    {
        if (!udpPortFree(rig.listenPort())) {
            why = "the listen port is bound";
            return false;
        }
        return lockFree(flashmere::couplerDeviceKey(rig.address.toStdString()), why);
    }
    MessageBoxCatcher &catcher() override { return boxCatcher; }

    CouplerRig rig;
    QByteArray data;
    MessageBoxCatcher boxCatcher;
};

struct ModuleSubject : Subject {
    ModuleSubject() : rig("127.0.5.71"), data(modulePattern(2 * 1024, 5))
    {
        rig.addFirmware(data);
    }
    const char *kind() const override { return "module"; }
    QString fits() const override { return R"("fits": ["Qm-AN4T-01"])"; }
    QString firmwarePath() const override
    {
        return rig.root.path() + "/Module Firmware/" + QString::fromLatin1(ModuleRig::kFirmwareName);
    }
    void open() override
    {
        rig.makeWidget();
        if (!rig.startSimulator({moduleOf(module_sim::ModuleKind::Sectors64)}))
            error = "the simulated coupler did not start";
        rig.setRange(1, 1);
    }
    QWidget *window() const override { return rig.widget.get(); }
    void pressUpdate() override { rig.pressUpdate(); }
    QStringList boxes() const override { return rig.boxes(); }
    QString successBox() const override
    {
        return "information|Flashmere(ETN)|Burning firmware successful. Firmware of module 1 has been updated.";
    }
    bool updated() const override
    {
        const QByteArray image = expectedModuleImage(data);
        return rig.flash(1, image.size()) == image;
    }
    int received() const override { return int(rig.sim->requests().size()); }
    bool nothingHeld(QString &why) const override
    {
        return lockFree(flashmere::couplerDeviceKey(rig.address.toStdString()), why);
    }
    MessageBoxCatcher &catcher() override { return rig.catcher; }

    ModuleRig rig;
    QByteArray data;
};

struct CanbusSubject : Subject {
    CanbusSubject() : rig(canbus_sim::Mode::Boot)
    {
        image = rig.addFirmware("cop", firmwareBytes(3 * 256, 5));
        // The coupler tells its identity: the update compares it with the fits.
        rig.sim.setIdentity(canbus_sim::Identity());
        if (!rig.started)
            error = "the simulated coupler did not start";
    }
    const char *kind() const override { return "canbus"; }
    QString fits() const override
    {
        const canbus_sim::Identity identity;
        return QString(R"("fits": [{"vendor_id": %1, "product_code": %2}])")
            .arg(identity.vendorId)
            .arg(identity.productCode);
    }
    QString firmwarePath() const override { return rig.root.path() + "/COP Firmware/cop.hex"; }
    void open() override { rig.open(); }
    QWidget *window() const override { return rig.window.get(); }
    void pressUpdate() override { rig.update(); }
    QStringList boxes() const override { return rig.catcher.summary(); }
    QString successBox() const override
    {
        return "information|Burning Firmware Successful|Firmware of remote IO has beed updated.";
    }
    bool updated() const override
    {
        const std::vector<uint8_t> flash = rig.sim.flash();
        return QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())).left(image.size()) == image;
    }
    int received() const override { return rig.sim.frameCount(); }
    bool nothingHeld(QString &why) const override
    {
        why = "the serial port is open";
        return rig.portIsFree();
    }
    MessageBoxCatcher &catcher() override { return rig.catcher; }

    Rig rig;
    QByteArray image;
};

#ifdef FLASHMERE_TEST_ECAT
struct EcatSubject : Subject {
    EcatSubject() : data(firmwareBytes(700, 5))
    {
        if (!rig.started)
            error = rig.error;
        path = rig.addFirmware("qm-ecat", data);
    }
    const char *kind() const override { return "ecat"; }
    QString fits() const override
    {
        const ecat_sim::EepromConfig eeprom;
        return QString(R"("fits": [{"vendor_id": %1, "product_code": %2}])").arg(eeprom.vendorId).arg(eeprom.productCode);
    }
    QString firmwarePath() const override { return path; }
    void open() override { rig.open(); }
    QWidget *window() const override { return rig.window.get(); }
    void pressUpdate() override { rig.update(); }
    QStringList boxes() const override { return rig.catcher.summary(); }
    QString successBox() const override { return kUpdateSucceeded; }
    bool updated() const override { return rig.stored() == paddedImage(data); }
    int received() const override { return int(rig.sim->frameCount()); }
    bool nothingHeld(QString &why) const override
    {
        return lockFree(flashmere::adapterDeviceKey(rig.masterName().toStdString()), why);
    }
    MessageBoxCatcher &catcher() override { return rig.catcher; }

    EcatRig rig;
    QByteArray data;
    QString path;
};
#endif

std::unique_ptr<Subject> makeSubject(const QString &window)
{
    if (window == "coupler")
        return std::make_unique<CouplerSubject>();
    if (window == "module")
        return std::make_unique<ModuleSubject>();
#ifdef FLASHMERE_TEST_ECAT
    if (window == "ecat")
        return std::make_unique<EcatSubject>();
#endif
    return std::make_unique<CanbusSubject>();
}

// The description of `firmware` (its digest taken from the file) as the maker
// writes it, at `version`.
bool describe(const Subject &subject, const QString &version)
{
    QFile firmware(subject.firmwarePath());
    if (!firmware.open(QIODevice::ReadOnly))
        return false;
    const QByteArray sha = QCryptographicHash::hash(firmware.readAll(), QCryptographicHash::Sha256).toHex();
    QString text = QString(R"({"kind": "%1", "version": "%2", "released": "2026-11-30", "notes": "Starts faster.", )"
                           R"("sha256": "%3")")
                       .arg(QLatin1String(subject.kind()), version, QString::fromLatin1(sha));
    if (!subject.fits().isEmpty())
        text += ", " + subject.fits();
    text += "}\n";
    QFile description(QString::fromStdString(flashmere::descriptionPathOf(subject.firmwarePath().toStdString())));
    const QByteArray bytes = text.toUtf8();
    return description.open(QIODevice::WriteOnly | QIODevice::Truncate) && description.write(bytes) == bytes.size();
}

}  // namespace

class TestWindowsFirmwareCheck : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void describedAndChecked_data();
    void describedAndChecked();
    void replacedAfterTheCheck_data();
    void replacedAfterTheCheck();

private:
    SigningKeys keys;
    QTemporaryDir userConfig;
};

void TestWindowsFirmwareCheck::initTestCase()
{
    if (!inPrivateEtc())
        QSKIP("needs root in a mount namespace of its own whose /etc is an overlay (run it through ctest)");
    QVERIFY2(keys.made, "the minisign tool did not make the keys");
    // Keys of the user running the test count for nothing here.
    QVERIFY(userConfig.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(userConfig.path()));
}

void TestWindowsFirmwareCheck::init()
{
    // The Flashmere(CANBus) and Flashmere(ECAT) windows name the application
    // for themselves; the tabs of Flashmere(ETN) are tested under its name.
    setModuleTestIdentity();
}

void TestWindowsFirmwareCheck::describedAndChecked_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("made");     // signed, tampered (after the window was opened), unsigned
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QString>("signature");  // the line shown while the window is open
    QTest::addColumn<QString>("refusal");    // in the box's text; empty: the update goes on

    const QByteArray byDefault = R"({"require_signature": false, "user_keys": false})";
    const QByteArray required = R"({"require_signature": true, "user_keys": false})";
    QStringList windows{"coupler", "module", "canbus"};
#ifdef FLASHMERE_TEST_ECAT
    windows << "ecat";
#endif
    for (const QString &window : windows) {
        QTest::addRow("%s: good signature", qPrintable(window))
            << window << "signed" << byDefault << "Signature: trusted, signed by %M%" << "";
        QTest::addRow("%s: description changed after signing", qPrintable(window))
            << window << "tampered" << byDefault << "Signature: trusted, signed by %M%" << "does not verify";
        QTest::addRow("%s: unsigned, signature required", qPrintable(window))
            << window << "unsigned" << required << "Signature: unsigned" << "is unsigned";
    }
}

void TestWindowsFirmwareCheck::describedAndChecked()
{
    QFETCH(QString, window);
    QFETCH(QString, made);
    QFETCH(QByteArray, policy);
    QFETCH(QString, signature);
    QFETCH(QString, refusal);
    signature.replace("%M%", keys.makerId);

    QVERIFY(installTrust(keys, policy));
    std::unique_ptr<Subject> subject = makeSubject(window);
    QVERIFY2(subject->error.isEmpty(), qPrintable(subject->error));
    QVERIFY(describe(*subject, "2.1.0"));
    const QString description =
        QString::fromStdString(flashmere::descriptionPathOf(subject->firmwarePath().toStdString()));
    if (made != "unsigned")
        QVERIFY(keys.sign("maker", description));
    subject->open();
    QVERIFY2(subject->error.isEmpty(), qPrintable(subject->error));

    // What the chosen file is, above the README text.
    const QString shown = subject->shown();
    QVERIFY2(shown.startsWith("Version: 2.1.0\nReleased: 2026-11-30\nNotes: Starts faster.\n" + signature),
             qPrintable(shown));
    QCOMPARE(shown.contains("Not usable: "), made == "unsigned");

    // Changed once the window shows it as signed: the press looks again.
    if (made == "tampered")
        QVERIFY(describe(*subject, "2.2.0"));
    // While a refusal is up, nothing of the device has been taken.
    QStringList held;
    subject->catcher().setOnBox([&](const MessageBoxCatcher::Box &box) {
        QString why;
        if (box.icon == QMessageBox::Critical && !subject->nothingHeld(why))
            held << why;
    });
    subject->pressUpdate();

    if (refusal.isEmpty()) {
        QCOMPARE(subject->boxes(), QStringList{subject->successBox()});
        QVERIFY(subject->updated());
        // The history says which version went out, who vouched for it and
        // whether the device's identity was compared with what it fits (an
        // Ethernet coupler tells none).
        const flashmere::HistoryRead read = flashmere::readHistory();
        QVERIFY(!read.entries.empty());
        const flashmere::HistoryEntry &line = read.entries.back();
        QCOMPARE(QString::fromStdString(line.firmwareVersion), QString("2.1.0"));
        QCOMPARE(QString::fromStdString(line.firmwareSigner), keys.makerId);
        QCOMPARE(line.identityChecked, window != "coupler");
        return;
    }
    const std::string why =
        flashmere::checkFirmware(subject->kind(), subject->firmwarePath().toStdString(),
                                 flashmere::loadTrust(flashmere::systemTrustPlaces()))
            .why;
    QVERIFY2(QString::fromStdString(why).contains(refusal), why.c_str());
    QCOMPARE(subject->boxes(),
             QStringList{"critical|" + QCoreApplication::applicationName() + "|" + QString::fromStdString(why)});
    QCOMPARE(subject->received(), 0);
    QCOMPARE(held, QStringList());
    QVERIFY(!subject->updated());
}

namespace {

// The POSIX link; the listen port is bound only after `beforeBinding` has run.
class HookedDatagramLink : public coupler::PosixDatagramLink {
public:
    explicit HookedDatagramLink(std::function<void()> beforeBinding) : beforeBinding(std::move(beforeBinding)) {}
    int openListenSocket(uint16_t port) override
    {
        beforeBinding();
        return PosixDatagramLink::openListenSocket(port);
    }

private:
    std::function<void()> beforeBinding;
};

}  // namespace

// Runs `act` once, when the first progress dialog is shown.
class OnProgressShown : public QObject {
public:
    explicit OnProgressShown(std::function<void()> act) : act(std::move(act)) { qApp->installEventFilter(this); }
    ~OnProgressShown() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QProgressDialog *>(watched))
            act();
        return false;
    }

private:
    std::function<void()> act;
};

// A file replaced between the check at "Update" and its load (the firmware
// folder is writable by a whole group): the bytes read are not those the
// signed description stands for, and nothing is sent. The Coupler tab loads
// after binding its listen port, the Module tab after its model check,
// Flashmere(ECAT) once its busy dialog is up.
void TestWindowsFirmwareCheck::replacedAfterTheCheck_data()
{
    QTest::addColumn<QString>("window");
    QTest::newRow("Coupler tab") << "coupler";
    QTest::newRow("Module tab") << "module";
#ifdef FLASHMERE_TEST_ECAT
    QTest::newRow("Flashmere(ECAT)") << "ecat";
#endif
}

void TestWindowsFirmwareCheck::replacedAfterTheCheck()
{
    QFETCH(QString, window);
    QVERIFY(installTrust(keys, R"({"require_signature": false, "user_keys": false})"));
    std::unique_ptr<Subject> subject = makeSubject(window);
    QVERIFY2(subject->error.isEmpty(), qPrintable(subject->error));
    QVERIFY(describe(*subject, "2.1.0"));
    QVERIFY(keys.sign("maker", QString::fromStdString(flashmere::descriptionPathOf(subject->firmwarePath().toStdString()))));
    subject->open();
    QVERIFY2(subject->error.isEmpty(), qPrintable(subject->error));

    int replaced = 0;
    const auto replace = [&subject, &replaced] {
        QFile file(subject->firmwarePath());
        if (replaced++ == 0 && file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(makeHexText(firmwareBytes(1024, 77)));
    };
    std::unique_ptr<HookedDatagramLink> link;
    std::unique_ptr<OnProgressShown> onShown;
    if (window == "ecat") {
        onShown = std::make_unique<OnProgressShown>(replace);
    } else if (window == "coupler") {
        auto &coupler = static_cast<CouplerSubject &>(*subject);
        link = std::make_unique<HookedDatagramLink>(replace);
        coupler.rig.widget->setDatagramLink(link.get());
    } else {
        auto &module = static_cast<ModuleSubject &>(*subject);
        module.rig.widget->setTunnelFactory([replace](const std::string &address, int port) {
            replace();
            return module::modbusTunnel(address, port);
        });
    }
    subject->pressUpdate();

    QCOMPARE(replaced, 1);
    const QString name = QFileInfo(subject->firmwarePath()).fileName();
    QCOMPARE(subject->boxes(),
             QStringList{"critical|" + QCoreApplication::applicationName() + "|" + name
                         + " changed after it was checked: its content is not the one its description stands "
                           "for. Nothing was sent; press Update again."});
    QVERIFY(!subject->updated());
    if (window == "module")
        QCOMPARE(static_cast<ModuleSubject &>(*subject).rig.sim->ispCommands(1).size(), size_t(0));
    else
        QCOMPARE(subject->received(), 0);
}

QTEST_MAIN(TestWindowsFirmwareCheck)
#include "tst_windows_firmwarecheck.moc"
