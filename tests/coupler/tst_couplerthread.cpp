// The first query when the socket layer refuses it a socket: the tab's
// handler ends the process with status 1 and its one line, without running
// exit handlers or static destructors while an event loop is still running
// (the update runs on a thread of its own here). Each case runs in a child
// process of this program.
#include <QCoreApplication>
#include <QProcess>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "couplerengine.h"
#include "couplerfirmwarewidget.h"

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
    coupler::CouplerEngine engine(coupler::Target{"127.0.0.1", 0}, link);
    engine.setQuerySocketRefused(&CouplerFirmwareWidget::endForRefusedSocket);
    const uint8_t firmware[256] = {};
    std::thread thread;
    QTimer::singleShot(0, [&] {
        thread = std::thread([&] {
            flashmere::SilentObserver observer;
            engine.run(flashmere::ImageRef{firmware, sizeof firmware, sizeof firmware}, observer);
        });
    });
    QTimer::singleShot(5000, [&] {
        std::fputs("still running\n", stderr);
        app.exit(3);
    });
    const int status = app.exec();
    thread.join();
    return status;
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
