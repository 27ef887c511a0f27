// The query thread when the socket layer refuses it a socket: the process
// ends with status 1 and its one line, without running exit handlers or
// static destructors under the GUI thread, which is still running. Each case
// runs in a child process of this program.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <cstdlib>

#include "directconnectthread.h"

namespace {

const char kChildVariable[] = "FLASHMERE_QUERY_THREAD_CHILD";

// Static destructors that run write this; they must not run.
struct StaticWitness {
    ~StaticWitness()
    {
        if (qEnvironmentVariableIsSet(kChildVariable))
            std::fputs("static destructor ran\n", stderr);
    }
} witness;

// Leaves the process no descriptor for a new socket: every number below the
// limit is taken, and the limit is the number of the next descriptor.
void useUpDescriptors()
{
    // One spare descriptor for the thread's own event machinery; the socket
    // is the next one asked for.
    int highest = -1;
    for (const QString &entry : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        highest = qMax(highest, entry.toInt());
    for (int fd = 0; fd <= highest; ++fd)
        if (::fcntl(fd, F_GETFD) < 0)
            ::dup2(2, fd);
    const rlimit limit{rlim_t(highest + 2), rlim_t(highest + 2)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int child(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::atexit([] { std::fputs("exit handler ran\n", stderr); });
    useUpDescriptors();
    DirectConnectThread thread("127.0.0.1", 0, nullptr);
    QTimer::singleShot(0, [&] { thread.start(); });
    QTimer::singleShot(5000, [&] {
        std::fputs("still running\n", stderr);
        app.exit(3);
    });
    return app.exec();
}

}  // namespace

class TestCouplerThread : public QObject {
    Q_OBJECT
private slots:
    void socketFailureEndsTheProcessAtOnce();
};

void TestCouplerThread::socketFailureEndsTheProcessAtOnce()
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildVariable, "1");
    process.setProcessEnvironment(environment);
    process.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(process.waitForFinished(20000));
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(errors, QByteArray("socket() error\n"));
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kChildVariable))
        return child(argc, argv);
    QCoreApplication app(argc, argv);
    TestCouplerThread test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_couplerthread.moc"
