// The query thread when the socket layer refuses it a socket: the process
// ends with status 1 and its one line, without running exit handlers or
// static destructors under the GUI thread, which is still running. Each case
// runs in a child process of this program.
#include <QCoreApplication>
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

int child(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::atexit([] { std::fputs("exit handler ran\n", stderr); });
    // The socket layer refuses the thread its socket.
    class NoSockets : public coupler::PosixDatagramLink {
    public:
        int openSocket() override { return -1; }
    } link;
    DirectConnectThread thread("127.0.0.1", 0, nullptr, &link);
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

#include "tst_coupler_thread.moc"
