// Coupler tab throughput: a 1 MiB image burnt into the simulated coupler over
// loopback through the real widget, compared with the bare loopback round
// trip of the same exchanges.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <vector>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <cstdio>
#include <cstring>
#include <memory>

#include "couplerfirmwarewidget.h"
#include "coupler/wire.h"
#include "couplersim.h"
#include "harness.h"

namespace {

const char kAddress[] = "127.0.0.9";
const char kRoundTripAddress[] = "127.0.0.10";
constexpr double kFixedWaitsSeconds = 1.5;  // 500 ms after ENTER BOOT MODE, 1 s after RUN USER MODE

// Time of one WRITE DATA or READ DATA exchange with the simulator, with
// plain socket calls and nothing else in between.
double measureRoundTripSeconds(int batchCount, int batchSize, bool spin)
{
    coupler_sim::CouplerSimulator::Options options;
    options.address = kRoundTripAddress;
    options.bootMode = true;
    coupler_sim::CouplerSimulator simulator(options);
    std::string error;
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        std::exit(1);
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(simulator.sessionPort());
    ::inet_pton(AF_INET, kRoundTripAddress, &to.sin_addr);

    uint8_t page[256];
    std::memset(page, 0x5A, sizeof page);
    uint8_t reply[512];
    // The median of many short batches, so a moment of load on the machine
    // does not decide the figure.
    std::vector<double> batches;
    for (int batch = 0; batch < batchCount; ++batch) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < batchSize; ++i) {
            const uint16_t number = coupler::pageNumber(i % 4096);
            const coupler::Bytes request = i % 2 == 0 ? coupler::writeDataRequest(40000, number, page)
                                                      : coupler::readDataRequest(40000, number);
            ::sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            // Spinning on a non-blocking receive leaves out the cost of
            // putting this thread to sleep and waking it again.
            while (::recv(s, reply, sizeof reply, spin ? MSG_DONTWAIT : 0) < 0) {
            }
        }
        batches.push_back(timer.nsecsElapsed() / 1e9 / batchSize);
    }
    std::sort(batches.begin(), batches.end());
    const double seconds = batches[batches.size() / 2];
    ::close(s);
    return seconds;
}

}  // namespace

int main(int argc, char *argv[])
{
    installBenchmarkLog(argc, argv);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Korvane");
    QCoreApplication::setApplicationName("Flashmere(ETN)");

    TempSettings settings;
    TempFirmwareRoot root;
    QByteArray data(CouplerFirmwareWidget::kImageCapacity, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
    root.addFile("Coupler Firmware", "bench.hex", makeHexText(data));

    const double blockingRoundTrip = measureRoundTripSeconds(41, 500, false);
    const double spinningRoundTrip = measureRoundTripSeconds(41, 500, true);
    // The faster of the two is the loopback's own round trip; measuring
    // against it gives the larger, more demanding ratio.
    const double roundTrip = std::min(blockingRoundTrip, spinningRoundTrip);

    coupler_sim::CouplerSimulator::Options options;
    options.address = kAddress;
    // When the coupler hears the query: the update starts there, after the
    // image has been loaded.
    std::atomic<qint64> firstRequestNs{-1};
    QElapsedTimer wall;
    options.onRequest = [&](const coupler_sim::Request &) {
        qint64 unset = -1;
        firstRequestNs.compare_exchange_strong(unset, wall.nsecsElapsed());
    };
    coupler_sim::CouplerSimulator simulator(options);
    std::string error;
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }

    std::unique_ptr<CouplerFirmwareWidget> widget(new CouplerFirmwareWidget);
    const QStringList octets = QString(kAddress).split('.');
    for (int i = 0; i < 4; ++i)
        widget->findChild<QLineEdit *>(QString("lineEdit_ip%1").arg(i + 1))->setText(octets[i]);
    widget->findChild<QLineEdit *>("lineEdit_port")->setText("23460");

    qint64 wallNs = -1;
    MessageBoxCatcher catcher;
    catcher.setOnBox([&](const MessageBoxCatcher::Box &) {
        if (wallNs < 0)
            wallNs = wall.nsecsElapsed();
    });
    wall.start();
    QTest::mouseClick(widget->findChild<QPushButton *>("button_update"), Qt::LeftButton);

    const QStringList boxes = catcher.summary();
    // The image's word 7 carries the vector checksum, so compare around it.
    const std::vector<uint8_t> flash = simulator.flash();
    const bool flashMatches =
        std::memcmp(flash.data(), data.constData(), 28) == 0
        && std::memcmp(flash.data() + 32, data.constData() + 32, static_cast<size_t>(data.size() - 32)) == 0;
    int exchanges = 0;
    for (const coupler_sim::Request &request : simulator.requests())
        exchanges += request.command() != coupler_sim::code::EnterBootMode
                     && request.command() != coupler_sim::code::RunUserMode;

    const double loadSeconds = firstRequestNs / 1e9;
    const double wallSeconds = (wallNs - firstRequestNs) / 1e9;
    const double ratio = (wallSeconds - kFixedWaitsSeconds) / (exchanges * roundTrip);
    std::printf("image:            %d bytes (%d pages)\n", data.size(), data.size() / 256);
    std::printf("outcome:          %s\n", boxes.isEmpty() ? "no box" : qPrintable(boxes.join(" / ")));
    std::printf("flash matches:    %s\n", flashMatches ? "yes" : "NO");
    std::printf("exchanges:        %d\n", exchanges);
    std::printf("round trip:       %.1f us (loopback, median of 41 x 500; blocking receive %.1f us, spinning %.1f us)\n",
                roundTrip * 1e6, blockingRoundTrip * 1e6, spinningRoundTrip * 1e6);
    std::printf("loading the file: %.3f s (press to the first query, not counted)\n", loadSeconds);
    std::printf("wall time:        %.3f s (first query to result box)\n", wallSeconds);
    std::printf("fixed waits:      %.1f s\n", kFixedWaitsSeconds);
    std::printf("ratio:            %.2f  (wall - fixed waits) / (exchanges x round trip); goal <= 3\n", ratio);
    return boxes.size() == 1 && boxes[0].startsWith("information|") && flashMatches ? 0 : 1;
}
