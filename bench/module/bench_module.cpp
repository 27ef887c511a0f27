// Module tab throughput: a 1 MiB image programmed into one simulated 64-sector
// module (its flash enlarged to hold it) over loopback through the real tab,
// compared with the bare round trip of one tunnel exchange against the same
// simulator in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modulerig.h"

namespace {

const char kAddress[] = "127.0.6.20";
constexpr int kImageSize = 1024 * 1024;
// Per module: 100 ms and 1 s after the two selects, 500 ms after the stub.
constexpr double kFixedSleepsSeconds = 1.6;

// A raw Modbus TCP client of its own: one tunnel text out, its whole
// response in, nothing else.
class RawTunnel {
public:
    explicit RawTunnel(const QString &address)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(502);
        ::inet_pton(AF_INET, qPrintable(address), &to.sin_addr);
        m_ok = ::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawTunnel() { ::close(m_fd); }
    bool ok() const { return m_ok; }

    // Sends sub-function `sub` with `data`; returns the response's reply text.
    std::string exchange(int sub, const std::string &data, bool spin = false)
    {
        const size_t n = data.size() + 4;
        std::string request = {0, 0, 0, 0, char(n >> 8), char(n), 1, 0x6D, 0, char(sub)};
        request += data;
        if (::send(m_fd, request.data(), request.size(), 0) != ssize_t(request.size()))
            m_ok = false;
        uint8_t head[6];
        if (!read(head, 6, spin))
            return std::string();
        const size_t length = size_t(head[4] << 8 | head[5]);
        std::vector<uint8_t> rest(length);
        if (!read(rest.data(), length, spin) || length < 5)
            return std::string();
        return std::string(rest.begin() + 5, rest.end());
    }
    std::string text(const std::string &line, bool spin = false)
    {
        return exchange(2, std::string(1, char(line.size())) + line, spin);
    }

private:
    bool read(uint8_t *into, size_t size, bool spin)
    {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(m_fd, into + got, size - got, spin ? MSG_DONTWAIT : 0);
            if (n > 0)
                got += size_t(n);
            else if (n == 0 || !spin || (errno != EAGAIN && errno != EWOULDBLOCK))
                return m_ok = false;
        }
        return true;
    }
    int m_fd = -1;
    bool m_ok = false;
};

// The median time of one "U 08988" exchange (the shortest text and reply of
// the dialogue) with the module routed and synchronised.
double measureRoundTripSeconds(const QString &address, bool spin)
{
    RawTunnel tunnel(address);
    tunnel.exchange(1, std::string("\x00\xAA", 2));
    tunnel.exchange(1, std::string("\x01\xAA", 2));
    tunnel.text("?");
    tunnel.text("Synchronized\r\n");
    tunnel.text("0\r\n");
    tunnel.text("A 0\r\n");
    std::vector<double> batches;
    for (int batch = 0; batch < 41 && tunnel.ok(); ++batch) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 500; ++i) {
            if (tunnel.text("U 08988\r\n", spin) != "0\r\n") {
                std::fprintf(stderr, "round trip: unexpected reply\n");
                std::exit(1);
            }
        }
        batches.push_back(timer.nsecsElapsed() / 1e9 / 500);
    }
    if (batches.empty()) {
        std::fprintf(stderr, "round trip: cannot reach the simulator\n");
        std::exit(1);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

}  // namespace

int main(int argc, char *argv[])
{
    installBenchmarkLog(argc, argv);
    QApplication app(argc, argv);
    setModuleTestIdentity();

    ModuleRig rig(QString::fromLatin1(kAddress));
    const QByteArray data = modulePattern(kImageSize, 7);
    rig.addFirmware(data);
    rig.makeWidget();
    module_sim::ModuleConfig module = moduleOf(module_sim::ModuleKind::Sectors64);
    module.flashSize = kImageSize;  // 64 sectors of 16 KiB
    if (!rig.startSimulator({module}))
        return 1;
    rig.setRange(1, 1);

    std::chrono::steady_clock::time_point pressed, boxShown;
    bool boxSeen = false;
    rig.catcher.setOnBox([&](const MessageBoxCatcher::Box &) {
        if (!boxSeen)
            boxShown = std::chrono::steady_clock::now();
        boxSeen = true;
    });
    pressed = std::chrono::steady_clock::now();
    rig.pressUpdate();
    const QStringList boxes = rig.boxes();
    const bool flashMatches = rig.flash(1, kImageSize) == expectedModuleImage(data);

    // The programming run starts with the first select; what comes before it
    // (connection, model check, loading the file) is not counted.
    const std::vector<module_sim::Request> requests = rig.sim->requests();
    int waiting = 0, chunks = 0;
    std::chrono::steady_clock::time_point firstSelect{};
    for (const module_sim::Request &r : requests) {
        if (!r.isTunnel())
            continue;
        if (r.kind == "select" && firstSelect == std::chrono::steady_clock::time_point{})
            firstSelect = r.received;
        // A data chunk taken by a W command gets no response; the start
        // stub's request also carries "A 1" and waits for its status.
        ++(r.kind == "data" && r.response.empty() ? chunks : waiting);
    }

    const double blocking = measureRoundTripSeconds(rig.address, false);
    const double spinning = measureRoundTripSeconds(rig.address, true);
    // The faster of the two is the loopback's own round trip; measuring
    // against it gives the larger, more demanding ratio.
    const double roundTrip = std::min(blocking, spinning);

    auto seconds = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const double before = seconds(firstSelect - pressed);
    const double wall = seconds(boxShown - firstSelect);
    const double ratio = (wall - kFixedSleepsSeconds) / (waiting * roundTrip);
    std::printf("image:              %d bytes (%d blocks of 1 KB) into one 64-sector module\n", kImageSize,
                kImageSize / 1024);
    std::printf("outcome:            %s\n", boxes.isEmpty() ? "no box" : qPrintable(boxes.join(" / ")));
    std::printf("flash matches:      %s\n", flashMatches ? "yes" : "NO");
    std::printf("waiting exchanges:  %d (and %d data chunks sent without waiting)\n", waiting, chunks);
    std::printf("round trip:         %.1f us (one tunnel text against the same simulator, median of 41 x 500;"
                " blocking receive %.1f us, spinning %.1f us)\n",
                roundTrip * 1e6, blocking * 1e6, spinning * 1e6);
    std::printf("before the run:     %.3f s (connection, model check, loading the file; not counted)\n", before);
    std::printf("wall time:          %.3f s (first select to result box)\n", wall);
    std::printf("fixed sleeps:       %.1f s\n", kFixedSleepsSeconds);
    std::printf("ratio:              %.2f  (wall - fixed sleeps) / (waiting exchanges x round trip); goal <= 2\n",
                ratio);
    return boxSeen && boxes.size() == 1 && boxes[0].startsWith("information|") && flashMatches ? 0 : 1;
}
