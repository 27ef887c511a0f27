// Raw network access without a capability of one's own: the helper
// flashmere-rawsock (the only file with cap_net_raw) opens the EtherCAT
// packet socket and hands it over. Its exit status for each refusal, and the
// real `flashmere` and the window's worker (flashmere-ecat-update) run as an
// unprivileged user (uid 65534, no groups) beside a copy of the helper:
// updating the simulated coupler when the helper has its capability, and the
// sentence saying what to do when it lacks it or the user may not run it.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ecatsim.h"
#include "harness.h"
#include "ecat/rawsocket.h"
#include "vethpair.h"

namespace {

constexpr uid_t kNobody = 65534;

// `setpriv` arguments that run what follows as uid and gid 65534 with no
// supplementary groups and, being no longer root, no capability.
QStringList asNobody()
{
    // The "--" ends setpriv's own options, so the program path and its arguments can follow the
    // returned list directly.
    return {"--reuid=" + QString::number(kNobody), "--regid=" + QString::number(kNobody), "--clear-groups", "--"};
}

// The result of one helper run: its exit status, whether a packet socket came back over the socket
// pair, and all it wrote to standard error.
struct HelperRun {
    int status = -1;          // exit status; -1 when it did not exit
    // True only when a descriptor arrived as SCM_RIGHTS and its SO_DOMAIN reads back as AF_PACKET.
    bool gotPacketSocket = false;
    QString err;
};

// Runs the helper at `helper` (as uid 65534 when `unprivileged`) with one
// end of a socket pair as its standard input, as the programs do.
HelperRun runHelper(const QString &helper, const QStringList &args, bool unprivileged, bool stdinSocket = true)
{
    // It is returned with status -1 if the socket pair or pipe cannot be made, or if the spawn
    // fails.
    HelperRun out;
    int pair[2];
    int errPipe[2];
    // With close-on-exec on all four ends, only the copies that dup2 puts on descriptors 0 and 2
    // reach the child, because dup2 clears the flag on its target.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return out;
    // argv points into these byte arrays, so they must stay alive until posix_spawnp has run.
    QList<QByteArray> words;
    if (unprivileged) {
        words << "setpriv";
        for (const QString &a : asNobody())
            words << a.toLocal8Bit();
    }
    words << helper.toLocal8Bit();
    for (const QString &a : args)
        words << a.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &w : words)
        argv.push_back(w.data());
    // posix_spawnp needs the argument vector to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The "standard input no socket" row uses /dev/null here, so the helper sees a descriptor 0
    // that is not a Unix socket.
    if (stdinSocket)
        posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid = -1;
    // posix_spawnp searches PATH for "setpriv", while the helper's absolute path is used as it is;
    // the child gets the test's environment.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so that recvmsg and read get end-of-file once the helper
    // exits. Without this they would wait forever on a helper that sends nothing.
    close(pair[1]);
    close(errPipe[1]);
    if (spawned == 0) {
        char byte = 0;
        iovec part{&byte, 1};
        // The control buffer holds room for one descriptor and is aligned for cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // A result of 1 means the helper sent its one data byte. A helper that exits without
        // sending gives 0 at end-of-file, and gotPacketSocket stays false.
        if (recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1) {
            cmsghdr *c = CMSG_FIRSTHDR(&message);
            if (c && c->cmsg_type == SCM_RIGHTS) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                int domain = 0;
                socklen_t length = sizeof domain;
                out.gotPacketSocket = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_PACKET;
                // Only the socket's kind matters here, so it is closed at once.
                close(fd);
            }
        }
        char buffer[1024];
        ssize_t n;
        // The loop reads until end-of-file, which comes when the helper's copy of the pipe closes
        // as it exits.
        while ((n = read(errPipe[0], buffer, sizeof buffer)) > 0)
            out.err += QString::fromLocal8Bit(buffer, int(n));
        int status = 0;
        // Only a normal exit fills in status; a helper killed by a signal leaves it at -1.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            out.status = WEXITSTATUS(status);
    }
    close(pair[0]);
    close(errPipe[0]);
    return out;
}

// QFile::copy refuses to overwrite an existing file, so any old copy is removed first. The mode
// works out to 0755, so uid 65534 can run the copy.
bool copyExecutable(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                         QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther);
}

// Gives `file` cap_net_raw; the reason when the file system or the process
// cannot.
QString giveCapability(const QString &file)
{
    // giveCapability returns an empty string on success. If setcap does not finish within 30
    // seconds, the reason is QProcess's error text.
    QProcess setcap;
    setcap.start("setcap", {"cap_net_raw+ep", file});
    if (!setcap.waitForFinished(30000))
        return "setcap did not run: " + setcap.errorString();
    if (setcap.exitStatus() != QProcess::NormalExit || setcap.exitCode() != 0)
        return "setcap failed: " + QString::fromLocal8Bit(setcap.readAllStandardError()).trimmed();
    return QString();
}

// A folder (on /tmp, which keeps file capabilities) holding copies of the
// command line and the helper side by side, as the package installs them,
// and a home for uid 65534.
struct Install {
    // The folder is made under the temporary path from this template, and QTemporaryDir removes it
    // when the Install goes out of scope.
    QTemporaryDir dir{QDir::tempPath() + "/flashmere-rawaccess-XXXXXX"};
    QString flashmere, worker, helper, home;

    // prepare returns an empty string on success, or a reason. The paths are only filled in once
    // it has run.
    QString prepare()
    {
        if (!dir.isValid())
            return "no temporary folder";
        flashmere = dir.filePath("flashmere");
        worker = dir.filePath("flashmere-ecat-update");
        helper = dir.filePath("flashmere-rawsock");
        home = dir.filePath("home");
        // The folder gets mode 0755 so uid 65534 can reach the copies inside. The home is handed
        // to uid and gid 65534 so the programs, running as that user, can write there.
        if (chmod(QFile::encodeName(dir.path()).constData(), 0755) != 0 ||
            !copyExecutable(FLASHMERE_BIN, flashmere) || !copyExecutable(FLASHMERE_ECAT_UPDATE_BIN, worker) ||
            !copyExecutable(FLASHMERE_RAWSOCK_BIN, helper) ||
            !QDir().mkpath(home) || chown(QFile::encodeName(home).constData(), kNobody, kNobody) != 0)
            return "cannot prepare " + dir.path();
        return QString();
    }
};

}  // namespace

class TestRawAccess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void helperExitStatus_data();
    void helperExitStatus();
    void unprivilegedPrograms_data();
    void unprivilegedPrograms();
};

void TestRawAccess::initTestCase()
{
    // The test is skipped rather than failed when not run as root.
    if (geteuid() != 0)
        QSKIP("runs programs as uid 65534 and sets file capabilities: needs root (run it in unshare -n as root)");
}

void TestRawAccess::helperExitStatus_data()
{
    QTest::addColumn<QStringList>("args");  // "ADAPTER" is the veth pair's master end
    QTest::addColumn<bool>("unprivileged");
    QTest::addColumn<bool>("stdinSocket");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");

    // This is the only row that expects the socket to be handed over and nothing on standard
    // error.
    QTest::newRow("opened and handed over") << QStringList{"ADAPTER"} << false << true << int(ecat::kRawsockSent)
                                            << QString();
    QTest::newRow("no argument") << QStringList{} << false << true << int(ecat::kRawsockUsage) << "usage:";
    QTest::newRow("two arguments") << QStringList{"ADAPTER", "x"} << false << true << int(ecat::kRawsockUsage)
                                   << "usage:";
    QTest::newRow("empty name") << QStringList{""} << false << true << int(ecat::kRawsockUsage)
                                << "not an adapter name";
    // The name is sixteen characters, one more than a Linux interface name can hold.
    QTest::newRow("name too long") << QStringList{"abcdefghijklmnop"} << false << true
                                   << int(ecat::kRawsockUsage) << "not an adapter name";
    QTest::newRow("path in the name") << QStringList{"../eth0"} << false << true << int(ecat::kRawsockUsage)
                                      << "not an adapter name";
    QTest::newRow("shell characters") << QStringList{"eth0;id"} << false << true << int(ecat::kRawsockUsage)
                                      << "not an adapter name";
    QTest::newRow("option as name") << QStringList{"--help"} << false << true << int(ecat::kRawsockUsage)
                                    << "not an adapter name";
    QTest::newRow("standard input no socket") << QStringList{"ADAPTER"} << false << false
                                              << int(ecat::kRawsockUsage) << "not a Unix socket";
    QTest::newRow("no such adapter") << QStringList{"fnoneth9"} << false << true
                                     << int(ecat::kRawsockNoSuchAdapter) << "fnoneth9: no such network adapter";
    QTest::newRow("loopback") << QStringList{"lo"} << false << true << int(ecat::kRawsockNotEthernet)
                              << "lo: not an Ethernet adapter";
    // Every other row runs as root, whose own privileges let the helper open the socket. This
    // fresh copy has no file capability, so under setpriv it has none at all.
    QTest::newRow("without its capability") << QStringList{"ADAPTER"} << true << true
                                            << int(ecat::kRawsockNotPermitted) << "lacks its capability cap_net_raw";
}

void TestRawAccess::helperExitStatus()
{
    QFETCH(QStringList, args);
    QFETCH(bool, unprivileged);
    QFETCH(bool, stdinSocket);
    QFETCH(int, status);
    QFETCH(QString, says);
    // Each row gets its own veth pair, and its master end replaces the "ADAPTER" placeholder
    // below.
    VethPair veth("fra");
    QVERIFY2(veth.ok(), veth.error().c_str());
    // The anchored pattern replaces only list elements that are exactly "ADAPTER", so "../eth0"
    // and the other names stay as written.
    args.replaceInStrings(QRegularExpression("^ADAPTER$"), QString::fromStdString(veth.master()));
    Install install;
    const QString prepared = install.prepare();
    QVERIFY2(prepared.isEmpty(), qPrintable(prepared));

    const HelperRun run = runHelper(install.helper, args, unprivileged, stdinSocket);
    QCOMPARE(run.status, status);
    // A socket must arrive exactly when the expected status is kRawsockSent, never with a refusal.
    QCOMPARE(run.gotPacketSocket, status == ecat::kRawsockSent);
    if (says.isEmpty()) {
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    } else {
        QVERIFY2(run.err.contains(says), qPrintable(run.err));
        // A refusal must be a single line ending in a newline.
        QCOMPARE(run.err.count('\n'), 1);  // one line
    }
}

void TestRawAccess::unprivilegedPrograms_data()
{
    QTest::addColumn<bool>("window");     // the window's worker (flashmere-ecat-update), else flashmere
    QTest::addColumn<QString>("helper");  // "capable", "no capability", "other group"
    QTest::addColumn<QString>("says");    // %ADAPTER%, %HELPER%, %GROUP%: the pair's end, the copy, its group

    const QString noCapability =
        "Raw network access to %ADAPTER% goes through the helper %HELPER%, which lacks its capability: an "
        "administrator restores it with 'setcap cap_net_raw+ep %HELPER%'";
    const QString otherGroup = "Raw network access to %ADAPTER% needs membership in the group %GROUP%: ask an "
                               "administrator to run 'adduser nobody %GROUP%', then log in again.";
    // The loop makes six rows: each of the three helper setups, once through the command line and
    // once through the window's worker.
    for (bool window : {false, true}) {
        const char *who = window ? "window: " : "command line: ";
        QTest::addRow("%sthrough the helper", who) << window << "capable" << QString();
        QTest::addRow("%shelper without its capability", who) << window << "no capability" << noCapability;
        QTest::addRow("%suser outside the helper's group", who) << window << "other group" << otherGroup;
    }
}

void TestRawAccess::unprivilegedPrograms()
{
    QFETCH(bool, window);
    QFETCH(QString, helper);
    QFETCH(QString, says);
    Install install;
    const QString prepared = install.prepare();
    QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
    QString group;
    // The helper is given to root and the group daemon with mode 0750, so uid 65534, having no
    // groups, may not run it.
    if (helper == "other group") {
        // A group uid 65534 is not in (the package uses its own, flashmere).
        const struct group *g = getgrnam("daemon");
        if (!g)
            QSKIP("no group daemon to give the helper");
        group = QString::fromLocal8Bit(g->gr_name);
        // The capability is given after this chown and chmod. In this row the helper is capable
        // but out of the user's reach.
        QCOMPARE(chown(QFile::encodeName(install.helper).constData(), 0, g->gr_gid), 0);
        QCOMPARE(chmod(QFile::encodeName(install.helper).constData(), 0750), 0);
    }
    // The capable and other-group rows both need setcap. If the file system or process cannot set
    // it, the row is skipped rather than failed.
    if (helper != "no capability") {
        const QString why = giveCapability(install.helper);
        if (!why.isEmpty())
            QSKIP(qPrintable("cannot give the helper its capability on " + install.dir.path() + ": " + why));
    }

    // The simulated coupler listens on the pair's slave end, while the programs under test are
    // pointed at the master end.
    VethPair veth("frc");
    QVERIFY2(veth.ok(), veth.error().c_str());
    ecat_sim::EcatSlaveSimulator::Options options;
    options.interfaceName = veth.slave();
    ecat_sim::EcatSlaveSimulator sim(options);
    QVERIFY(sim.start());
    const QByteArray image = firmwareBytes(3000, 31);
    // The 3000-byte image goes into uid 65534's home, where the programs read it.
    const QString firmware = install.home + "/e.bin";
    {
        QFile f(firmware);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
    }

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME, the XDG folders and USER all point at the home owned by uid 65534, so the programs
    // keep their settings there and not in root's home.
    env.insert("HOME", install.home);
    env.insert("XDG_DATA_HOME", install.home + "/data");
    env.insert("XDG_CONFIG_HOME", install.home + "/config");
    env.insert("USER", "nobody");
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(install.home);
    const QString adapter = QString::fromStdString(veth.master());
    // The worker takes the adapter and the file as plain arguments. flashmere takes its ecat
    // subcommand, --adapter and --json.
    if (window)
        process.start("setpriv", asNobody() << install.worker << adapter << firmware);
    else
        process.start("setpriv", asNobody() << install.flashmere << "ecat" << firmware << "--adapter" << adapter
                                            << "--json");
    // The run is given up to 240 seconds to finish.
    QVERIFY(process.waitForFinished(240000));
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    // What the user reads: the outcome's text, or the worker's standard error.
    QString result = window ? QString(process.exitCode() == 0 ? "updated" : "failed") : QString();
    QString text = err;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (!window && event["event"].toString() == "outcome") {
            result = event["result"].toString();
            text = event["text"].toString();
        }
    }
    // An empty result here means flashmere printed no outcome event.
    QVERIFY2(!result.isEmpty(), qPrintable(err));

    if (says.isEmpty()) {
        QCOMPARE(result, QString("updated"));
        QCOMPARE(process.exitCode(), 0);
        // The first image.size() bytes the simulator stored must equal the image written to the
        // file.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(sim.storedFile().data()), image.size()), image);
        return;
    }
    // The placeholders are filled in with this row's adapter, the helper copy's path and the group
    // name.
    says.replace("%ADAPTER%", adapter).replace("%HELPER%", install.helper).replace("%GROUP%", group);
    QCOMPARE(result, QString("failed"));
    QVERIFY2(text.contains(says), qPrintable(text));
    QVERIFY(process.exitCode() != 0);
    // Nothing reached the coupler.
    QCOMPARE(sim.foeWriteRequests(), 0);
    QVERIFY(sim.stateChanges().empty());
}

QTEST_GUILESS_MAIN(TestRawAccess)
#include "tst_ecat_rawaccess.moc"
