// Burns a 128 KiB image into the simulated coupler through the real window
// and relates the update's wall time to the round trip of one exchange.
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "catalogue.h"
#include "comports.h"
#include "canbussim.h"
#include "harness.h"
#include "korvaneremoteiofirmwareupdater.h"
#include "canbus/wire.h"
#include "canbus/link_posix.h"

namespace {

// Installed over the update unless --log is given: debug lines are dropped, and every other
// message still goes to standard error in Qt's format.
void dropDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// Mean time of one request and its reply over the pseudo-terminal.
double roundTripMicroseconds(const std::string &device, int exchanges)
{
    // A port of its own on the device path; a failed open or receive returns -1, which main treats
    // as a failed probe.
    canbus::PosixSerialPort port;
    if (!port.openDevice(device))
        return -1;
    const sdo::Frame request = sdo::uploadRequest(1, sdo::kStatusIndex, 0);
    sdo::Frame reply{};
    long long waited = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < exchanges; ++i) {
        port.write(request.data(), sdo::kFrameSize);
        if (!canbus::receiveExact(port, reply.data(), sdo::kFrameSize, waited))
            return -1;
    }
    // Mean in microseconds: for example 50,000,000 ns over 1000 exchanges gives 50 us.
    return double(timer.nsecsElapsed()) / 1000.0 / exchanges;
}

}  // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Only an exact first argument of --log keeps the debug output during the update.
    const bool keepLog = argc > 1 && QByteArray(argv[1]) == "--log";
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(CANBus)"));
    TempSettings settings;
    TempFirmwareRoot root;
    QTemporaryDir devices;  // an empty device folder: only the simulator is listed
    comports::setDeviceDirectoryForTesting(devices.path());

    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    comports::registerPort(7, QString::fromStdString(sim.devicePath()));

    // The machine's load drifts; batches before and after the update, and
    // their median, keep one unlucky moment from setting the figure.
    const int batches = 5;
    const int perBatch = 1000;
    std::vector<double> samples;
    auto probe = [&] {
        for (int i = 0; i < batches; ++i)
            samples.push_back(roundTripMicroseconds(sim.devicePath(), perBatch));
    };
    probe();
    // The first probe's frames are counted here so the update's exchanges leave them out; the
    // second probe runs only after the update's count is taken.
    const int probeFrames = sim.frameCount();

    QByteArray firmware(KorvaneRemoteIOFirmwareUpdater::kImageCapacity, '\0');
    quint32 x = 99;
    for (char &c : firmware) {
        // A fixed seed and recurrence give the same pseudo-random image on every run, so runs
        // compare.
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    root.addFile(QStringLiteral("COP Firmware"), QStringLiteral("full.hex"), makeHexText(firmware));

    KorvaneRemoteIOFirmwareUpdater window;
    window.show();
    MessageBoxCatcher catcher;
    if (!keepLog)
        qInstallMessageHandler(dropDebug);
    // The wall time covers only what the button's click handler takes.
    QElapsedTimer wall;
    wall.start();
    window.findChild<QPushButton *>(QStringLiteral("button_update"))->click();
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    // Restores Qt's default message handler once the update is over.
    qInstallMessageHandler(nullptr);

    const int exchanges = sim.frameCount() - probeFrames;
    probe();
    // A failed batch returns -1, so a minimum at or below zero means some probe never completed.
    if (*std::min_element(samples.begin(), samples.end()) <= 0) {
        std::fprintf(stderr, "round trip probe failed\n");
        return 1;
    }
    std::sort(samples.begin(), samples.end());
    // Median of the ten samples, five batches per probe: with an even count it averages indices 4
    // and 5 after sorting.
    const double roundTrip = (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2;
    const int blocks = 512;
    const double fixedWaits = 5.5;
    // Round trip is in microseconds, hence the 1e6; e.g. 66,560 exchanges at 50 us give 3.328 s,
    // so a wall time of 8.828 s yields ratio 1.
    const double ratio = (wallSeconds - fixedWaits) / (exchanges * roundTrip / 1e6);
    const QStringList outcome = catcher.summary();

    std::printf("image:                 %d bytes, %d blocks\n", int(firmware.size()), blocks);
    std::printf("outcome:               %s\n", qPrintable(outcome.join(QStringLiteral("; "))));
    // Exchanges beyond blocks times 130 are printed as the mode changes' share.
    std::printf("exchanges:             %d (%d blocks x 130 = %d, plus %d for the mode changes)\n", exchanges,
                blocks, blocks * 130, exchanges - blocks * 130);
    std::printf("round trip:            %.1f us (median of %d batches of %d status reads; %.1f..%.1f us)\n",
                roundTrip, int(samples.size()), perBatch, samples.front(), samples.back());
    std::printf("update wall time:      %.3f s (of which %.1f s fixed waits)\n", wallSeconds, fixedWaits);
    std::printf("ratio:                 %.2f  (wall - %.1f s) / (exchanges x round trip); goal <= 1.5\n", ratio,
                fixedWaits);
    std::printf("debug log:             %s\n", keepLog ? "written to stderr" : "dropped");

    // Clears the device directory that was set before the window was made.
    comports::setDeviceDirectoryForTesting(QString());
    // Success needs exactly one caught message, an information one, and at least 130 exchanges per
    // block.
    const bool ok = outcome.size() == 1 && outcome.first().startsWith(QStringLiteral("information|")) &&
                    exchanges >= blocks * 130;
    return ok ? 0 : 1;
}
