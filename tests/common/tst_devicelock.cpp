// The device lock between programs: the second taker is refused at once and
// told who holds it, the lock goes with its holder (released, destroyed or
// the process gone), and other devices, other namespaces and other users'
// files behave as separate or shared as they are.
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "devicelock.h"

using flashmere::DeviceLock;

namespace {

const char kDevice[] = "192.0.2.10";

std::string key()
{
    return flashmere::couplerDeviceKey(kDevice);
}

QString ownUser()
{
    const passwd *me = ::getpwuid(::geteuid());
    return me ? QString(me->pw_name) : QString();
}

// Runs `body` in a child process that stays alive until finish() (its
// locks with it). `body` returns one line for the parent.
class Child {
public:
    explicit Child(const std::function<std::string()> &body)
    {
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            const std::string line = body() + "\n";
            (void)!::write(report[1], line.data(), line.size());
            char byte;
            (void)!::read(hold[0], &byte, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        m_report = report[0];
        m_hold = hold[1];
    }
    ~Child() { finish(); }
    bool ok() const { return m_pid > 0; }
    // The child's line (blocks until it has written it).
    QString line()
    {
        std::string text;
        char c;
        while (::read(m_report, &c, 1) == 1 && c != '\n')
            text += c;
        return QString::fromStdString(text);
    }
    pid_t pid() const { return m_pid; }
    void finish()
    {
        if (m_pid <= 0)
            return;
        ::close(m_hold);
        ::close(m_report);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_report = -1;
    int m_hold = -1;
};

}  // namespace

class TestDeviceLock : public QObject {
    Q_OBJECT
private slots:
    void secondTakerIsRefusedNamingTheHolder();
    void theLockGoesWithItsHolder();
    void keysAndNamespacesAreSeparateDevices();
    void anotherUserSeesTheHolder();
    void holderTextIsShownAsPlainText();
};

void TestDeviceLock::secondTakerIsRefusedNamingTheHolder()
{
    QTemporaryDir dir;
    DeviceLock first(dir.path().toStdString());
    std::string refusal;
    QVERIFY2(first.acquire(key(), kDevice, refusal, "flashmere-etn"), refusal.c_str());
    QVERIFY(first.held());

    // In another process, as another program would see it.
    Child other([&] {
        DeviceLock second(dir.path().toStdString());
        std::string why;
        return second.acquire(key(), kDevice, why, "flashmere") ? std::string("taken") : why;
    });
    QVERIFY(other.ok());
    QCOMPARE(other.line(), QString("192.0.2.10 is being updated by flashmere-etn (user %1, pid %2)")
                               .arg(ownUser())
                               .arg(::getpid()));

    // A second taker in this process is refused the same way: the lock is
    // the open file's, not the process's.
    DeviceLock again(dir.path().toStdString());
    QVERIFY(!again.acquire(key(), kDevice, refusal));
    QVERIFY2(QString::fromStdString(refusal).startsWith("192.0.2.10 is being updated by flashmere-etn (user "),
             refusal.c_str());
    QVERIFY(!again.held());

    // The file can be read by every user whatever the umask, and stays.
    const std::string path = first.pathOf(key());
    struct stat st {};
    QCOMPARE(::stat(path.c_str(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0666);
    first.release();
    QCOMPARE(::stat(path.c_str(), &st), 0);
}

void TestDeviceLock::theLockGoesWithItsHolder()
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    std::string refusal;
    DeviceLock taker(folder);

    // Released by hand.
    {
        DeviceLock holder(folder);
        QVERIFY(holder.acquire(key(), kDevice, refusal));
        QVERIFY(!taker.acquire(key(), kDevice, refusal));
        holder.release();
        QVERIFY(!holder.held());
        QVERIFY2(taker.acquire(key(), kDevice, refusal), refusal.c_str());
        taker.release();
    }
    // Released when the object goes.
    {
        DeviceLock holder(folder);
        QVERIFY(holder.acquire(key(), kDevice, refusal));
    }
    QVERIFY2(taker.acquire(key(), kDevice, refusal), refusal.c_str());
    taker.release();

    // Released when the holding process ends, however it ends.
    Child process([&] {
        auto *holder = new DeviceLock(folder);  // kept until the process ends
        std::string why;
        return holder->acquire(key(), kDevice, why, "flashmere") ? std::string("held") : why;
    });
    QVERIFY(process.ok());
    QCOMPARE(process.line(), QString("held"));
    QVERIFY(!taker.acquire(key(), kDevice, refusal));
    QVERIFY2(QString::fromStdString(refusal).endsWith(QString(", pid %1)").arg(process.pid())), refusal.c_str());
    ::kill(process.pid(), SIGKILL);
    process.finish();
    QVERIFY2(taker.acquire(key(), kDevice, refusal), refusal.c_str());
}

void TestDeviceLock::keysAndNamespacesAreSeparateDevices()
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    std::string refusal;
    DeviceLock holder(folder);
    QVERIFY(holder.acquire(key(), kDevice, refusal));

    // A coupler update and the updates of its modules are one device; the
    // Modbus port counts only when it is not the default one.
    QCOMPARE(flashmere::couplerDeviceKey(kDevice, 502), key());
    struct Case {
        std::string key;
        bool free;
    };
    const Case cases[] = {
        {flashmere::couplerDeviceKey(kDevice), false},
        {flashmere::couplerDeviceKey("192.0.2.11"), true},
        {flashmere::couplerDeviceKey(kDevice, 1502), true},
        {flashmere::adapterDeviceKey(kDevice), true},
        {flashmere::adapterDeviceKey("veth0"), true},
    };
    for (const Case &c : cases) {
        DeviceLock other(folder);
        QVERIFY2(other.acquire(c.key, kDevice, refusal) == c.free, c.key.c_str());
    }

    // The same address in another network namespace is another device.
    Child elsewhere([&] {
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("no namespace");
        DeviceLock other(folder);
        std::string why;
        return other.acquire(key(), kDevice, why) ? std::string("taken") : why;
    });
    QVERIFY(elsewhere.ok());
    const QString line = elsewhere.line();
    if (line == "no namespace")
        QSKIP("no network namespace can be made here (needs root)");
    QCOMPARE(line, QString("taken"));
}

void TestDeviceLock::anotherUserSeesTheHolder()
{
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    QTemporaryDir dir;
    QVERIFY(::chmod(dir.path().toUtf8().constData(), 01777) == 0);
    const std::string folder = dir.path().toStdString();
    std::string refusal;
    DeviceLock holder(folder);
    QVERIFY(holder.acquire(key(), kDevice, refusal, "flashmere-ecat"));
    // Even from a file it may only read, another user is refused and told
    // who holds the device; once free, it takes the lock.
    QVERIFY(::chmod(holder.pathOf(key()).c_str(), 0644) == 0);
    auto asNobody = [&] {
        Child nobody([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                return std::string("no setuid");
            DeviceLock lock(folder);
            std::string why;
            return lock.acquire(key(), kDevice, why) ? std::string("taken") : why;
        });
        return nobody.line();
    };
    QCOMPARE(asNobody(), QString("192.0.2.10 is being updated by flashmere-ecat (user %1, pid %2)")
                             .arg(ownUser())
                             .arg(::getpid()));
    holder.release();
    QCOMPARE(asNobody(), QString("taken"));
}

void TestDeviceLock::holderTextIsShownAsPlainText()
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    std::string refusal;
    DeviceLock holder(folder);
    QVERIFY(holder.acquire(key(), kDevice, refusal));
    // Anyone may write the file: what a refused program shows is one line of
    // printable text, and a line that is not "program user pid" names nobody.
    struct Case {
        QByteArray content;
        QString shown;
    };
    const Case cases[] = {
        {"Flashmere(ETN) x bob 42\n", "Flashmere(ETN) x (user bob, pid 42)"},
        {"evil\x1b[2J bob 7\nsecond line", "evil?[2J (user bob, pid 7)"},
        {"no pid here\n", "another program"},
    };
    for (const Case &c : cases) {
        const int fd = ::open(holder.pathOf(key()).c_str(), O_WRONLY | O_TRUNC);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, c.content.constData(), size_t(c.content.size())), ssize_t(c.content.size()));
        ::close(fd);
        DeviceLock other(folder);
        QVERIFY(!other.acquire(key(), kDevice, refusal));
        QCOMPARE(QString::fromStdString(refusal), "192.0.2.10 is being updated by " + c.shown);
    }
}

QTEST_APPLESS_MAIN(TestDeviceLock)
#include "tst_devicelock.moc"
