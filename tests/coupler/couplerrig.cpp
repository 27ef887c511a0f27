/*
 * Test helpers that let a Coupler firmware tab run against a simulated coupler over loopback. A
 * test calls addFirmware to fill the temporary firmware folder, then makeWidget to build the tab
 * with the coupler's IP and a free listen port, then startCoupler. If the preferred address is
 * taken, startCoupler moves the simulator and rewrites the tab's fields; it may also pick a new
 * port. pressUpdate clicks the button, and flash and commands read back what the simulator
 * received. The destructor tears down the tab before it stops the simulator.
 */
#include "couplerrig.h"

#include <QApplication>
#include <QMessageBox>
#include <QUdpSocket>
#include <QtTest>

#include "hexcore.h"

quint16 freeUdpPort()
{
    QUdpSocket probe;
    // Port 0 lets the kernel choose; the socket closes on return, so the port is only free at that
    // moment, not reserved.
    probe.bind(QHostAddress(QStringLiteral("0.0.0.0")), 0);
    return probe.localPort();
}

QByteArray patternData(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + (i >> 8) * 7 + seed) & 0xFF);
    return data;
}

QByteArray expectedImage(const QByteArray &data)
{
    // Rounds up to whole 256-byte pages: 300 gives 512, 256 stays 256, 0 stays 0.
    const int rounded = (data.size() + 255) / 256 * 256;
    QByteArray image = data + QByteArray(rounded - data.size(), '\xff');
    // The checksum needs the first 32 bytes, so empty data gives an empty image with no checksum.
    if (image.size() >= 32)
        hex::fillVectorChecksum(reinterpret_cast<uint8_t *>(image.data()));
    return image;
}

QString formatErrorText(const QString &head, const std::vector<uint8_t> &reply, bool missing)
{
    // A missing reply is counted as -1 and dumps no bytes.
    QString text = QStringLiteral("In function: ") + head + QStringLiteral(", bytes_received:")
                   + QString::number(missing ? -1 : static_cast<int>(reply.size())) + QStringLiteral(", data:");
    if (!missing) {
        for (size_t i = 0; i < reply.size(); ++i) {
            text += QStringLiteral("[%1]=").arg(i);
            const uint8_t byte = reply[i];
            // Printable means 0x20..0x7E; anything else becomes \x with two uppercase hex digits,
            // so 0x0A is written \x0A.
            if (byte == '\\')
                text += QStringLiteral("\\\\");
            else if (byte >= 0x20 && byte < 0x7F)
                text += QChar(QLatin1Char(static_cast<char>(byte)));
            else
                text += QStringLiteral("\\x") + QString::number(byte, 16).toUpper().rightJustified(2, '0');
        }
    }
    return text;
}

DetailsCatcher::DetailsCatcher()
{
    // An application-wide filter sees the Show event of every message box, including modal ones.
    qApp->installEventFilter(this);
}

DetailsCatcher::~DetailsCatcher()
{
    qApp->removeEventFilter(this);
}

bool DetailsCatcher::eventFilter(QObject *watched, QEvent *event)
{
    // Before the box's own event loop runs: nobody has pressed it yet.
    if (event->type() == QEvent::Show) {
        if (auto *box = qobject_cast<QMessageBox *>(watched))
            details << box->detailedText();
    }
    // Returning false lets every event go on to its target unchanged.
    return false;
}

CouplerRig::CouplerRig(const QString &address) : address(address) {}

CouplerRig::~CouplerRig()
{
    // The tab is destroyed first, while the simulator is still running.
    widget.reset();
    if (coupler)
        coupler->stop();
}

void CouplerRig::addFirmware(const QByteArray &data, const QString &name)
{
    root.addFile(QStringLiteral("Coupler Firmware"), name, makeHexText(data));
}

CouplerFirmwareWidget *CouplerRig::makeWidget()
{
    widget.reset(new CouplerFirmwareWidget);
    // A missing octet yields an empty string rather than failing.
    const QStringList octets = address.split('.');
    child<QLineEdit>("lineEdit_ip1")->setText(octets.value(0));
    child<QLineEdit>("lineEdit_ip2")->setText(octets.value(1));
    child<QLineEdit>("lineEdit_ip3")->setText(octets.value(2));
    child<QLineEdit>("lineEdit_ip4")->setText(octets.value(3));
    port = freeUdpPort();
    child<QLineEdit>("lineEdit_port")->setText(QString::number(port));
    return widget.get();
}

void CouplerRig::startCoupler(bool bootMode, const QStringList &faults, bool refuseBootMode)
{
    coupler_sim::CouplerSimulator::Options options;
    options.bootMode = bootMode;
    options.refuseBootMode = refuseBootMode;
    for (const QString &text : faults) {
        coupler_sim::Fault fault{coupler_sim::FaultKind::Drop};
        std::string error;
        // QFAIL returns from this method, so a bad fault text starts no simulator.
        if (!coupler_sim::parseFault(text.toStdString(), &fault, &error))
            QFAIL(error.c_str());
        options.faults.push_back(fault);
    }
    // Port 10275 of the preferred address may be held by the same test
    // running from another build; then another loopback address serves.
    QStringList candidates{address};
    for (int k = 0; k < 50; ++k)
        candidates << QString("127.0.%1.%2").arg(10 + k).arg(QCoreApplication::applicationPid() % 200 + 2);
    std::string error;
    for (const QString &candidate : candidates) {
        options.address = candidate.toStdString();
        // Each attempt replaces the previous simulator.
        coupler.reset(new coupler_sim::CouplerSimulator(options));
        if (coupler->start(&error)) {
            if (candidate != address && widget) {
                const QStringList octets = candidate.split('.');
                // Candidates share 127.0, so only the last two fields need changing.
                child<QLineEdit>("lineEdit_ip3")->setText(octets[2]);
                child<QLineEdit>("lineEdit_ip4")->setText(octets[3]);
            }
            address = candidate;
            // The simulator's own sockets took ports the kernel chose, maybe
            // the one picked for the window (free when it was picked): pick
            // again now that they hold theirs, unless the test set its own.
            if (widget && child<QLineEdit>("lineEdit_port")->text() == QString::number(port)) {
                port = freeUdpPort();
                child<QLineEdit>("lineEdit_port")->setText(QString::number(port));
            }
            return;
        }
    }
    // Reports the error from the last attempt only.
    QFAIL(error.c_str());
}

void CouplerRig::pressUpdate()
{
    QTest::mouseClick(child<QPushButton>("button_update"), Qt::LeftButton);
}

QByteArray CouplerRig::flash(int size) const
{
    const std::vector<uint8_t> bytes = coupler->flash();
    // The caller must keep size within the simulator's flash size.
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), size);
}

std::vector<int> fullRun(bool fromUserMode, int pages)
{
    using namespace coupler_sim::code;
    // For fullRun(true, 2): confirm, enter, confirm, two writes, step 1, step 2, two reads, run,
    // confirm.
    std::vector<int> run = {ConfirmBootMode};
    if (fromUserMode)
        run.insert(run.end(), {EnterBootMode, ConfirmBootMode});
    run.insert(run.end(), static_cast<size_t>(pages), WriteData);
    run.insert(run.end(), {ChecksumStep1, ChecksumStep2});
    run.insert(run.end(), static_cast<size_t>(pages), ReadData);
    run.insert(run.end(), {RunUserMode, ConfirmBootMode});
    return run;
}

std::vector<int> commandList(const QString &text)
{
    std::vector<int> out;
    for (const QString &word : text.split(' ', Qt::SkipEmptyParts)) {
        const QStringList parts = word.split('*');
        int command = coupler_sim::kAnyCommand;
        if (!coupler_sim::parseCommand(parts[0].toStdString(), &command) || command == coupler_sim::kAnyCommand)
            qFatal("unknown command name %s", qPrintable(parts[0]));
        // "write*3" adds three codes and a bare word adds one; a non-numeric count parses as 0 and
        // adds none.
        out.insert(out.end(), static_cast<size_t>(parts.value(1, "1").toInt()), command);
    }
    return out;
}
