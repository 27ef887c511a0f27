// The simulated coupler with modules, driven over a real TCP connection by a
// small client of its own: the Modbus framing, the tunnel routing, the boot
// loader's rules and the fault injection. The Module tab's tests rely on it
// being faithful, so these tests spell the bytes out rather than reuse the
// program's tunnel code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>
#include <chrono>
#include <memory>

#include "modulesim.h"

using namespace module_sim;

namespace {

using Bytes = std::vector<uint8_t>;

// Simulators started by startSim bind here on port 502, which is also where Client connects by
// default; busyAddressIsReported relies on that port.
const char kAddress[] = "127.0.6.1";
// The 24-byte block the start-stub request carries, the same bytes the protocol test expects in
// its start-stub frame. goWithoutStubHangsTheModule flips one bit of it.
const Bytes kStub = {0x86, 0x0B, 0x15, 0x73, 0x07, 0x76, 0x03, 0x28, 0x45, 0xB8, 0x65, 0x53,
                     0x79, 0xDA, 0xBF, 0xF3, 0x6F, 0x8F, 0xA8, 0x47, 0x00, 0x00, 0x00, 0x00};

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }
// Returns an empty string when `from` is at or past the end, so a reply of only a header gives "".
std::string textOf(const Bytes &bytes, size_t from = 0)
{
    return bytes.size() > from ? std::string(bytes.begin() + long(from), bytes.end()) : std::string();
}

// Builds the frame: transaction big-endian, protocol id 0, then the length, the unit, the function
// and the data. The length is the data size plus 2 for the unit and function bytes. For example, a
// 4-byte select gives length 6 and 12 bytes in all.
Bytes adu(uint8_t unit, uint8_t function, const Bytes &data, uint16_t transaction = 0)
{
    const size_t n = data.size() + 2;
    // Sized once and filled: growing the 8-byte head by the data makes GCC 12
    // at -O3 warn about a copy it cannot prove in bounds.
    Bytes out(8 + data.size());
    const uint8_t head[8] = {uint8_t(transaction >> 8), uint8_t(transaction), 0, 0, uint8_t(n >> 8), uint8_t(n),
                             unit, function};
    std::copy(head, head + 8, out.begin());
    std::copy(data.begin(), data.end(), out.begin() + 8);
    return out;
}

// Text goes through unit 1, function 0x6D and sub-function 0x0002, followed by a one-byte count.
// "J\r\n" gives length 2 + 3 + 3 = 8.
Bytes tunnelText(const Bytes &payload)
{
    Bytes data = {0x00, 0x02, uint8_t(payload.size())};
    data.insert(data.end(), payload.begin(), payload.end());
    return adu(1, 0x6D, data);
}

// A plain blocking TCP client with a deadline per read.
class Client {
public:
    Client(const char *address = kAddress, uint16_t port = 502)
    {
        // SOCK_CLOEXEC keeps the socket from leaking into any child process.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        // The result is stored rather than fatal, so a test can check connected() itself.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        // TCP_NODELAY sends each small request at once instead of holding it back for coalescing,
        // which keeps the timing tests close to their limits.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(m_fd); }
    bool connected() const { return m_connected; }

    // QCOMPARE inside a void method only returns from send; the failure is still recorded for the
    // running test.
    void send(const Bytes &bytes) { QCOMPARE(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

    // Everything that arrives within `ms` (stops early once a whole ADU is in).
    Bytes receive(int ms = 300)
    {
        // Stops as soon as 6 + length-field bytes are in. If they never come, it returns whatever
        // arrived by the deadline, possibly nothing. Bytes past one frame that came in the same
        // recv stay in `got`.
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Checked before polling, so a frame that is already complete returns without waiting.
            if (got.size() >= 6 && got.size() >= 6 + size_t(got[4] << 8 | got[5]))
                return got;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd p{m_fd, POLLIN, 0};
            // Waits only for the time left. A time-out or a poll error ends the read with what was
            // gathered.
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                return got;
            uint8_t buffer[512];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // 0 means the peer closed and a negative value an error; either ends the read.
            if (n <= 0)
                return got;
            got.insert(got.end(), buffer, buffer + n);
        }
    }

    Bytes exchange(const Bytes &request, int ms = 300)
    {
        send(request);
        return receive(ms);
    }
    // The module's reply to a text (ADU offset 11 on), or "<none>".
    std::string text(const std::string &line, int ms = 300)
    {
        const Bytes r = exchange(tunnelText(bytesOf(line)), ms);
        return r.empty() ? std::string("<none>") : textOf(r, 11);
    }
    // Sends without waiting, because the simulator answers data chunks with nothing.
    void data(const Bytes &chunk) { send(tunnelText(chunk)); }
    // Select uses sub-function 0x0001 with the module number followed by the 0xAA marker.
    Bytes select(int module) { return exchange(adu(1, 0x6D, {0x00, 0x01, uint8_t(module), 0xAA})); }

    // Select, synchronise, echo off: the state in which the updater programs.
    void open(int module)
    {
        // Routes to nothing first, then to the module. The "?" probe gets the sync word, and the
        // sync word comes back echoed with OK. The "0\r\n" line is answered the same way. "A 0"
        // then turns echo off, but its own reply is still echoed.
        select(0);
        select(module);
        QCOMPARE(text("?"), std::string("Synchronized\r\n"));
        QCOMPARE(text("Synchronized\r\n"), std::string("Synchronized\r\nOK\r\n"));
        QCOMPARE(text("0\r\n"), std::string("0\r\nOK\r\n"));
        QCOMPARE(text("A 0\r\n"), std::string("A 0\r\n0\r\n"));
    }
    // One 1 KB block through RAM, the updater's way.
    std::string writeBlock(uint32_t flashAddress, const Bytes &block, const std::string &prepare = "P 0 63\r\n")
    {
        // Unlocks, then sends each 128-byte chunk after a W line to RAM at 33555200 + 128 × i,
        // then prepares and copies. The block size must be a multiple of 128, since each chunk
        // takes a full 128 bytes. Only the copy's reply is returned; earlier replies are ignored.
        text("U 08988\r\n");
        for (size_t i = 0; i * 128 < block.size(); ++i) {
            text("W " + std::to_string(33555200 + 128 * i) + " 128\r\n");
            data(Bytes(block.begin() + long(128 * i), block.begin() + long(128 * i + 128)));
        }
        text(prepare);
        return text("C " + std::to_string(flashAddress) + " 33555200 " + std::to_string(block.size()) + "\r\n");
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// seed + 7i alone would repeat every 256 bytes, and i >> 8 shifts each further 256-byte stretch.
// For example, at i = 256: seed + 1792 + 1 wraps to seed + 1, not seed.
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = uint8_t(seed + i * 7 + (i >> 8));
    return out;
}

// The address is always forced to kAddress. A start failure ends the run with the simulator's
// error text.
std::unique_ptr<ModuleSimulator> startSim(ModuleSimulator::Options options)
{
    options.address = kAddress;
    auto sim = std::make_unique<ModuleSimulator>(options);
    std::string error;
    if (!sim->start(&error))
        qFatal("simulator: %s", error.c_str());
    return sim;
}

std::unique_ptr<ModuleSimulator> startSim(int modules = 1)
{
    ModuleSimulator::Options options;
    options.modules.resize(size_t(modules));
    return startSim(options);
}

}  // namespace

// Each private slot is a test case; each _data slot fills the rows of its namesake.
class TestModuleSim : public QObject {
    Q_OBJECT
private slots:
    void modelRegister_data();
    void modelRegister();
    void malformedRequests_data();
    void malformedRequests();
    void selectRoutesAndResetsTheModule();
    void synchronisation_data();
    void synchronisation();
    void partIdentification_data();
    void partIdentification();
    void blockWriteAndReadBack();
    void copyRefusals_data();
    void copyRefusals();
    void eraseAndReadRules_data();
    void eraseAndReadRules();
    void programmingWithoutEraseLeavesOldBits();
    void startStubRunsTheNewFirmware();
    void goWithoutStubHangsTheModule();
    void flashDefect();
    void faults_data();
    void faults();
    void faultForOneModuleOnly();
    void delayedResponseKeepsOrder();
    void recordsEveryRequest();
    void parseFault_data();
    void parseFault();
    void busyAddressIsReported();
};

void TestModuleSim::modelRegister_data()
{
    QTest::addColumn<int>("module");
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<int>("behaviour");  // ModelRead of module 2
    QTest::addColumn<QByteArray>("expected");  // from the unit byte on; empty: no response

    // Rows give the PDU from the unit byte on. 0x0426 = 1062 is module 1's code here, and 0x0352 =
    // 850 is set below for module 2. Slot 16 has no module and reads 0. Exceptions use function
    // 0x83 with code 0x0B for a silent target or another unit, 0x02 for an address outside
    // 30000..31599, and 0x03 for quantity 0.
    QTest::newRow("module 1 at 30000") << 1 << 255 << 30000 << 1 << 0 << QByteArray::fromHex("ff0302 0426");
    QTest::newRow("module 2 at 30100") << 2 << 255 << 30100 << 1 << 0 << QByteArray::fromHex("ff0302 0352");
    QTest::newRow("module 16 at 31500, absent") << 16 << 255 << 31500 << 1 << 0 << QByteArray::fromHex("ff0302 0000");
    QTest::newRow("two registers") << 1 << 255 << 30000 << 2 << 0 << QByteArray::fromHex("ff0304 0426 0000");
    QTest::newRow("silent module") << 2 << 255 << 30100 << 1 << 1 << QByteArray();
    QTest::newRow("refusing module") << 2 << 255 << 30100 << 1 << 2 << QByteArray::fromHex("ff830b");
    QTest::newRow("other unit") << 1 << 1 << 30000 << 1 << 0 << QByteArray::fromHex("01830b");
    QTest::newRow("below the block") << 1 << 255 << 29999 << 1 << 0 << QByteArray::fromHex("ff8302");
    QTest::newRow("beyond the block") << 16 << 255 << 31600 << 1 << 0 << QByteArray::fromHex("ff8302");
    QTest::newRow("quantity 0") << 1 << 255 << 30000 << 0 << 0 << QByteArray::fromHex("ff8303");
}

void TestModuleSim::modelRegister()
{
    QFETCH(int, unit);
    QFETCH(int, address);
    QFETCH(int, quantity);
    QFETCH(int, behaviour);
    QFETCH(QByteArray, expected);
    ModuleSimulator::Options options;
    options.modules.resize(2);
    // Index 1 is module 2; `behaviour` picks its ModelRead: 0 answers, 1 is silent and 2 refuses.
    options.modules[1].modelCode = 850;
    options.modules[1].modelRead = ModelRead(behaviour);
    auto sim = startSim(options);
    Client client;
    QVERIFY(client.connected());
    const Bytes r = client.exchange(
        adu(uint8_t(unit), 3, {uint8_t(address >> 8), uint8_t(address), uint8_t(quantity >> 8), uint8_t(quantity)}, 0x1234));
    // An empty `expected` means nothing arrived within Client's 300 ms.
    if (expected.isEmpty()) {
        QVERIFY(r.empty());
        return;
    }
    QVERIFY(r.size() >= 7);
    QCOMPARE(r[0], uint8_t(0x12));  // transaction echoed
    QCOMPARE(r[1], uint8_t(0x34));
    // The length field counts everything from the unit byte on.
    QCOMPARE(size_t(r[4] << 8 | r[5]), r.size() - 6);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(r.data()) + 6, int(r.size() - 6)).toHex(), expected.toHex());
}

void TestModuleSim::malformedRequests_data()
{
    QTest::addColumn<QByteArray>("request");   // from the unit byte on
    QTest::addColumn<QByteArray>("expected");  // from the unit byte on

    // Function 0x10 is refused with 0x90 01. On 0x6D, sub-function 4 gets 0xED 01. Select 17, a
    // select without 0xAA, a count of 5 with one byte, and finish with swapped bytes each get 0xED
    // 03. Tunnelling on unit 255 gets 0xED 0x0B.
    QTest::newRow("unknown function") << QByteArray::fromHex("0110 0000") << QByteArray::fromHex("019001");
    QTest::newRow("unknown sub-function") << QByteArray::fromHex("016d 0004 00aa") << QByteArray::fromHex("01ed01");
    QTest::newRow("select 17") << QByteArray::fromHex("016d 0001 11aa") << QByteArray::fromHex("01ed03");
    QTest::newRow("select without marker") << QByteArray::fromHex("016d 0001 0300") << QByteArray::fromHex("01ed03");
    QTest::newRow("count above the data") << QByteArray::fromHex("016d 0002 05 3f") << QByteArray::fromHex("01ed03");
    QTest::newRow("finish with wrong data") << QByteArray::fromHex("016d 0003 aa55") << QByteArray::fromHex("01ed03");
    QTest::newRow("tunnel on unit 255") << QByteArray::fromHex("ff6d 0001 00aa") << QByteArray::fromHex("ffed0b");
}

void TestModuleSim::malformedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    auto sim = startSim();
    Client client;
    // The first two hex bytes are the unit and function, and the rest is the PDU data.
    Bytes pdu(request.begin() + 2, request.end());
    const Bytes r = client.exchange(adu(uint8_t(request[0]), uint8_t(request[1]), pdu));
    QVERIFY(r.size() > 6);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(r.data()) + 6, int(r.size() - 6)).toHex(), expected.toHex());
    // No malformed request routes a module or counts as a select.
    QCOMPARE(sim->routedModule(), 0);
    QCOMPARE(sim->state(1).selects, 0);
}

void TestModuleSim::selectRoutesAndResetsTheModule()
{
    auto sim = startSim(2);
    Client client;
    // The answer repeats the request with a byte 0x02 inserted after the sub-function, so the
    // length grows from 6 to 7 and the frame to 13 bytes.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(client.select(0).data()), 13).toHex(),
             QByteArray("000000000007016d00010200aa"));
    QCOMPARE(sim->routedModule(), 0);
    // With module 0 routed, a text goes nowhere and gets no answer.
    QCOMPARE(client.text("?"), std::string("<none>"));  // nobody listens
    client.open(2);
    QCOMPARE(sim->routedModule(), 2);
    QVERIFY(sim->state(2).synchronised);
    QVERIFY(!sim->state(1).synchronised);
    // open has turned echo off, so the unlock answers with the bare status.
    QCOMPARE(client.text("U 08988\r\n"), std::string("0\r\n"));
    QVERIFY(sim->state(2).unlocked);

    // Selecting it again restarts its boot loader: unsynchronised, echo on, locked.
    client.select(2);
    const ModuleState s = sim->state(2);
    QCOMPARE(s.selects, 2);
    QVERIFY(!s.synchronised && s.echo && !s.unlocked && s.inBootLoader);
    QCOMPARE(client.text("J\r\n"), std::string("<none>"));  // not a probe: ignored

    // Release and finish end the turn; both are answered by the coupler.
    Bytes r = client.exchange(adu(1, 0x6D, {0x00, 0x01, 0x01, 0x55}));
    // Release and finish are answered the same way as select, with 0x02 inserted after the
    // sub-function.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(r.data()), int(r.size())).toHex(), QByteArray("000000000007016d0001020155"));
    r = client.exchange(adu(1, 0x6D, {0x00, 0x03, 0x55, 0xAA}));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(r.data()), int(r.size())).toHex(), QByteArray("000000000007016d00030255aa"));
    QCOMPARE(sim->state(2).releases, 1);
    QCOMPARE(sim->state(2).finishes, 1);
    // Finish routes back to module 0.
    QCOMPARE(sim->routedModule(), 0);
}

void TestModuleSim::synchronisation_data()
{
    QTest::addColumn<int>("syncAfter");
    QTest::addColumn<QByteArray>("unsyncedReply");
    QTest::addColumn<QList<QByteArray>>("replies");  // to five probes

    const QByteArray none = "<none>", sync = "Synchronized\r\n", noise = "\xf0\x00";
    // syncAfter 1 answers from the first probe, and 3 leaves two probes unanswered first. With 0
    // there is never sync: the module stays silent, or it sends the noise bytes for every probe.
    QTest::newRow("first probe") << 1 << QByteArray() << QList<QByteArray>{sync, sync, sync, sync, sync};
    QTest::newRow("third probe") << 3 << QByteArray() << QList<QByteArray>{none, none, sync, sync, sync};
    QTest::newRow("never, silent") << 0 << QByteArray() << QList<QByteArray>{none, none, none, none, none};
    QTest::newRow("never, noise") << 0 << noise << QList<QByteArray>{noise, noise, noise, noise, noise};
}

void TestModuleSim::synchronisation()
{
    QFETCH(int, syncAfter);
    QFETCH(QByteArray, unsyncedReply);
    QFETCH(QList<QByteArray>, replies);
    auto sim = startSim();
    sim->setSyncAfterProbes(1, syncAfter, unsyncedReply.toStdString());
    Client client;
    client.select(0);
    client.select(1);
    for (const QByteArray &expected : replies) {
        // 150 ms per probe keeps a run of five silent probes under a second.
        const std::string reply = client.text("?", 150);
        QCOMPARE(QByteArray(reply.data(), int(reply.size())).toHex(), expected.toHex());
    }
    // Every probe is counted, answered or not.
    QCOMPARE(sim->state(1).probes, 5);
    // A probe answered is followed by the handshake.
    if (syncAfter > 0) {
        QCOMPARE(client.text("Synchronized\r\n"), std::string("Synchronized\r\nOK\r\n"));
        QCOMPARE(client.text("0\r\n"), std::string("0\r\nOK\r\n"));
        QVERIFY(sim->state(1).synchronised);
        // A 0 is echoed because echo was still on. A 1 gets a bare "0\r\n" because echo was off,
        // and it turns echo on. A 2 is therefore echoed, with status 12.
        QCOMPARE(client.text("A 0\r\n"), std::string("A 0\r\n0\r\n"));  // echoed before echo goes off
        QCOMPARE(client.text("A 1\r\n"), std::string("0\r\n"));
        QCOMPARE(client.text("A 2\r\n"), std::string("A 2\r\n12\r\n"));
    } else {
        QVERIFY(!sim->state(1).synchronised);
    }
}

void TestModuleSim::partIdentification_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("lastSector");
    // The part id the module reports and the last sector number for each kind.
    QTest::newRow("64 sectors") << int(ModuleKind::Sectors64) << "0\r\n5449\r\n" << 63;
    QTest::newRow("16 sectors") << int(ModuleKind::Sectors16) << "0\r\n5447\r\n" << 15;
}

void TestModuleSim::partIdentification()
{
    QFETCH(int, kind);
    QFETCH(QString, reply);
    QFETCH(int, lastSector);
    ModuleSimulator::Options options;
    options.modules[0].kind = ModuleKind(kind);
    auto sim = startSim(options);
    Client client;
    client.open(1);
    QCOMPARE(QString::fromStdString(client.text("J\r\n")), reply);
    // Prepare needs no unlock (a locked prepare is accepted in eraseAndReadRules), so status 7
    // comes from the range one sector past the last.
    const std::string range = " 0 " + std::to_string(lastSector) + "\r\n";
    const std::string beyond = " 0 " + std::to_string(lastSector + 1) + "\r\n";
    QCOMPARE(client.text("P" + beyond), std::string("7\r\n"));
    QCOMPARE(client.text("U 08988\r\n"), std::string("0\r\n"));
    QCOMPARE(client.text("P" + range), std::string("0\r\n"));
    QCOMPARE(client.text("E" + range), std::string("0\r\n"));
    // After the erase, the whole flash, sized by the kind's default, must read 0xFF.
    const Bytes flash = sim->flash(1);
    QCOMPARE(flash.size(), size_t(defaultFlashSizeOf(ModuleKind(kind))));
    QVERIFY(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

void TestModuleSim::blockWriteAndReadBack()
{
    auto sim = startSim();
    Client client;
    client.open(1);
    client.text("U 08988\r\n");
    client.text("P 0 63\r\n");
    QCOMPARE(client.text("E 0 63\r\n"), std::string("0\r\n"));
    // Writing block 1 before block 0 shows that order does not matter; each copy is recorded.
    const Bytes block1 = pattern(1024, 0x11), block0 = pattern(1024, 0x22);
    QCOMPARE(client.writeBlock(1024, block1), std::string("0\r\n"));
    QCOMPARE(client.writeBlock(0, block0), std::string("0\r\n"));
    const Bytes flash = sim->flash(1);
    QVERIFY(std::equal(block0.begin(), block0.end(), flash.begin()));
    QVERIFY(std::equal(block1.begin(), block1.end(), flash.begin() + 1024));
    // The first byte after the two blocks stays erased.
    QCOMPARE(flash[2048], uint8_t(0xFF));
    const std::vector<CopyRecord> copies = sim->copies(1);
    QCOMPARE(copies.size(), size_t(2));
    // Copies are recorded in the order they ran, so the last one is at 0.
    QCOMPARE(copies.back().flashAddress, 0u);

    // The data chunks got no response; every text got one.
    for (const Request &r : sim->requests())
        QCOMPARE(r.response.empty(), r.kind == "data");

    // Read back in 192-byte chunks, the last one shorter and not a multiple of 4.
    Bytes back;
    // Ten full 192-byte chunks cover 1920 bytes, then a last chunk of 2000 − 1920 = 80.
    for (uint32_t a = 0; a < 2000; a += 192) {
        const uint32_t n = std::min<uint32_t>(192, 2000 - a);
        const std::string reply = client.text("R " + std::to_string(a) + " " + std::to_string(n) + "\r\n");
        QCOMPARE(reply.substr(0, 3), std::string("0\r\n"));
        // A read reply is exactly the 3-byte status line followed by n data bytes.
        QCOMPARE(reply.size(), size_t(3 + n));
        back.insert(back.end(), reply.begin() + 3, reply.end());
    }
    // `back` holds 2000 bytes and is compared with the start of the flash.
    QVERIFY(std::equal(back.begin(), back.end(), flash.begin()));
}

void TestModuleSim::copyRefusals_data()
{
    QTest::addColumn<bool>("unlock");
    QTest::addColumn<QString>("prepare");
    QTest::addColumn<QString>("copy");
    QTest::addColumn<QString>("status");

    // Statuses: 15 when locked; 9 without a prepare covering the target; 6 for a count of 0 or 896
    // (seven 128-byte chunks); 3 when the flash address is not on 256; 2 when the RAM address is
    // not on a word. 261120 + 4096 = 265216 runs past the flash and gives 5, a source outside RAM
    // gives 4, and a missing count gives 12.
    QTest::newRow("accepted") << true << "P 0 63" << "C 1024 33555200 1024" << "0";
    QTest::newRow("256 bytes accepted") << true << "P 0 63" << "C 1280 33555200 256" << "0";
    QTest::newRow("locked") << false << "P 0 63" << "C 1024 33555200 1024" << "15";
    QTest::newRow("not prepared") << true << "" << "C 1024 33555200 1024" << "9";
    QTest::newRow("other sector prepared") << true << "P 2 63" << "C 1024 33555200 1024" << "9";
    QTest::newRow("count 0 after an early abort") << true << "P 0 63" << "C 0 33555200 0" << "6";
    QTest::newRow("count of seven chunks") << true << "P 0 63" << "C 3072 33555200 896" << "6";
    QTest::newRow("flash address not on 256") << true << "P 0 63" << "C 1100 33555200 1024" << "3";
    QTest::newRow("RAM address not on a word") << true << "P 0 63" << "C 1024 33555202 1024" << "2";
    QTest::newRow("beyond the flash") << true << "P 0 63" << "C 261120 33555200 4096" << "5";
    QTest::newRow("source not RAM") << true << "P 0 63" << "C 1024 4096 1024" << "4";
    QTest::newRow("missing count") << true << "P 0 63" << "C 1024 33555200" << "12";
}

void TestModuleSim::copyRefusals()
{
    QFETCH(bool, unlock);
    QFETCH(QString, prepare);
    QFETCH(QString, copy);
    QFETCH(QString, status);
    ModuleSimulator::Options options;
    // A blank flash holds no 0x00, so counting zeros afterwards tells how many bytes were copied.
    options.modules[0].blankFlash = true;
    auto sim = startSim(options);
    Client client;
    client.open(1);
    // Fills all eight 128-byte chunks of the 1024-byte RAM buffer with zeros.
    for (int i = 0; i < 8; ++i) {
        client.text("W " + std::to_string(33555200 + 128 * i) + " 128\r\n");
        client.data(Bytes(128, 0x00));
    }
    if (unlock)
        client.text("U 08988\r\n");
    if (!prepare.isEmpty())
        QCOMPARE(client.text(prepare.toStdString() + "\r\n"), std::string("0\r\n"));
    QCOMPARE(QString::fromStdString(client.text(copy.toStdString() + "\r\n")), status + "\r\n");
    const Bytes flash = sim->flash(1);
    const size_t zeros = size_t(std::count(flash.begin(), flash.end(), 0x00));
    if (status == "0") {
        // The number of zeros must equal the copy's count, the last field of the line.
        QCOMPARE(zeros, size_t(copy.split(' ').last().toInt()));
        // The prepare is used up by the copy.
        QCOMPARE(client.text(copy.toStdString() + "\r\n"), std::string("9\r\n"));
    } else {
        QCOMPARE(zeros, size_t(0));  // nothing copied
        QVERIFY(sim->copies(1).empty());
    }
}

void TestModuleSim::eraseAndReadRules_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("lastReply");

    // Statuses: 15 locked, 9 unprepared, 7 reversed range, 16 wrong unlock code. For reads: 2
    // unaligned, 6 not a whole number of words, 4 past the flash. For writes: 3 unaligned, 6
    // count, 5 outside RAM. A go while locked gives 15, and an unknown letter gives 1.
    QTest::newRow("erase while locked") << QStringList{"P 0 63", "E 0 63"} << "15\r\n";
    QTest::newRow("erase unprepared") << QStringList{"U 08988", "E 0 63"} << "9\r\n";
    QTest::newRow("erase reversed range") << QStringList{"U 08988", "P 0 63", "E 5 2"} << "7\r\n";
    QTest::newRow("wrong unlock code") << QStringList{"U 23130"} << "16\r\n";
    QTest::newRow("read unaligned") << QStringList{"R 2 4"} << "2\r\n";
    QTest::newRow("read count not of words") << QStringList{"R 0 6"} << "6\r\n";
    QTest::newRow("read beyond the flash") << QStringList{"R 262140 8"} << "4\r\n";
    // The zeros read back are the 4 data bytes the loop sends after the accepted W line.
    QTest::newRow("read of RAM") << QStringList{"W 33555200 4", "R 33555200 4"} << QString("0\r\n") + QChar(0) + QChar(0) + QChar(0) + QChar(0);
    QTest::newRow("write to RAM unaligned") << QStringList{"W 33555202 4"} << "3\r\n";
    QTest::newRow("write count not of words") << QStringList{"W 33555200 6"} << "6\r\n";
    QTest::newRow("write outside RAM") << QStringList{"W 4096 4"} << "5\r\n";
    QTest::newRow("go while locked") << QStringList{"G 33555200 T"} << "15\r\n";
    QTest::newRow("unknown command") << QStringList{"Z 1"} << "1\r\n";
}

void TestModuleSim::eraseAndReadRules()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, lastReply);
    auto sim = startSim();
    const Bytes before = sim->flash(1);
    Client client;
    client.open(1);
    std::string reply;
    for (const QString &line : lines) {
        reply = client.text(line.toStdString() + "\r\n");
        // Sends the data chunk that an accepted W line announces, as the updater would.
        if (line.startsWith("W ") && reply == "0\r\n")
            client.data(Bytes(size_t(line.split(' ').last().toInt()), 0x00));
    }
    QCOMPARE(QString::fromLatin1(reply.data(), int(reply.size())), lastReply);
    // No row may change the flash or leave the boot loader.
    QVERIFY(sim->flash(1) == before);
    QVERIFY(sim->state(1).inBootLoader);
}

void TestModuleSim::programmingWithoutEraseLeavesOldBits()
{
    // Flash can only clear bits: a block written over the old firmware
    // without an erase does not read back as written.
    auto sim = startSim();
    const Bytes before = sim->flash(1);
    Client client;
    client.open(1);
    const Bytes block = pattern(1024, 0x5A);
    QCOMPARE(client.writeBlock(0, block), std::string("0\r\n"));
    const Bytes after = sim->flash(1);
    QVERIFY(!std::equal(block.begin(), block.end(), after.begin()));
    // Every byte is the old byte ANDed with the new one, since programming only clears bits.
    for (size_t i = 0; i < 1024; ++i)
        QCOMPARE(after[i], uint8_t(before[i] & block[i]));
}

void TestModuleSim::startStubRunsTheNewFirmware()
{
    auto sim = startSim();
    Client client;
    client.open(1);
    client.text("U 08988\r\n");
    client.text("P 0 63\r\n");
    client.text("E 0 63\r\n");
    Bytes block = pattern(1024, 0x33);
    // The word at bytes 4 to 7 is little-endian, so the module reports reset vector 0xC1.
    block[4] = 0xC1, block[5] = 0x00, block[6] = 0x00, block[7] = 0x00;  // reset vector 0xC1
    client.writeBlock(0, block);

    // Announces 24 bytes for RAM. The next text carries the 24 stub bytes with "A 1\r\n" after
    // them, so the module takes the first 24 as data and the rest as a line.
    QCOMPARE(client.text("W 33555200 24\r\n"), std::string("0\r\n"));
    Bytes stubRequest = kStub;
    for (char c : std::string("A 1\r\n"))
        stubRequest.push_back(uint8_t(c));
    const Bytes r = client.exchange(tunnelText(stubRequest));
    QCOMPARE(textOf(r, 11), std::string("0\r\n"));  // the A 1 line's status, echo was still off
    // A 1 turned echo on, so the unlock and go lines now come back echoed.
    QCOMPARE(client.text("U 08988\r\n"), std::string("U 08988\r\n0\r\n"));
    QCOMPARE(client.text("G 33555200 T\r\n"), std::string("G 33555200 T\r\n0\r\n"));
    ModuleState s = sim->state(1);
    QVERIFY(s.running);
    QVERIFY(!s.inBootLoader);
    QCOMPARE(s.startedResetVector, 0xC1u);
    QCOMPARE(client.text("J\r\n"), std::string("<none>"));  // its firmware speaks no ISP

    // Release and finish are still counted while the firmware runs.
    client.exchange(adu(1, 0x6D, {0x00, 0x01, 0x01, 0x55}));
    client.exchange(adu(1, 0x6D, {0x00, 0x03, 0x55, 0xAA}));
    s = sim->state(1);
    QVERIFY(s.running);
    QCOMPARE(s.releases, 1);
    QCOMPARE(s.finishes, 1);
}

void TestModuleSim::goWithoutStubHangsTheModule()
{
    auto sim = startSim();
    Client client;
    client.open(1);
    client.text("W 33555200 24\r\n");
    // One bit of byte 3 flipped, so the RAM no longer holds the stub.
    Bytes wrong = kStub;
    wrong[3] ^= 0x01;
    client.data(wrong);
    client.text("U 08988\r\n");
    // The go is accepted with status 0 (echo is off), yet the module neither runs nor stays in the
    // boot loader.
    QCOMPARE(client.text("G 33555200 T\r\n"), std::string("0\r\n"));
    QVERIFY(!sim->state(1).running);
    QVERIFY(!sim->state(1).inBootLoader);
    // Only a new select brings it back.
    client.select(1);
    QVERIFY(sim->state(1).inBootLoader);
    QCOMPARE(client.text("?"), std::string("Synchronized\r\n"));
}

void TestModuleSim::flashDefect()
{
    ModuleSimulator::Options options;
    // Flash offset 1500 has bit 0x04 flipped on programming; 1500 − 1024 = 476 within the block
    // written at 1024.
    options.modules[0].defects.push_back({1500, 0x04});
    auto sim = startSim(options);
    Client client;
    client.open(1);
    client.text("U 08988\r\n");
    client.text("P 0 63\r\n");
    client.text("E 0 63\r\n");
    const Bytes block = pattern(1024, 0x44);
    client.writeBlock(1024, block);
    const Bytes flash = sim->flash(1);
    for (size_t i = 0; i < 1024; ++i)
        QCOMPARE(flash[1024 + i], uint8_t(i == 476 ? block[i] ^ 0x04 : block[i]));
    // The read starts at 1496, so offset 1500 is data byte 4, after the 3 status bytes.
    const std::string reply = client.text("R 1496 8\r\n");
    QCOMPARE(uint8_t(reply[3 + 4]), uint8_t(block[476] ^ 0x04));
}

void TestModuleSim::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("expectedSize");    // bytes of the J response received; 0: none
    QTest::addColumn<int>("lengthField");     // -1: not checked
    QTest::addColumn<QString>("reply");       // reply text when whole

    // The J response is normally 11 + 9 bytes with length field 14.
    QTest::newRow("none") << "no-answer:select:5" << 20 << 14 << "0\r\n5449\r\n";
    // open sends four texts, so J is the fifth text. Cut defaults to half of 20 bytes;
    // wrong-length defaults to +1 and takes −1 as a parameter; length-field sets the field
    // outright. The "none" row aims at a fifth select that never comes, so J is untouched.
    QTest::newRow("no answer to J") << "no-answer:J" << 0 << -1 << "";
    QTest::newRow("no answer to the 5th text") << "no-answer:text:5" << 0 << -1 << "";
    QTest::newRow("cut in half") << "cut:J" << 10 << -1 << "";
    QTest::newRow("cut after 13 bytes") << "cut:J:1:13" << 13 << -1 << "";
    QTest::newRow("length one short") << "wrong-length:J:1:-1" << 20 << 13 << "";
    QTest::newRow("length one long") << "wrong-length:J" << 20 << 15 << "";
    QTest::newRow("length below 3") << "length-field:J:1:2" << 20 << 2 << "";
    QTest::newRow("length above 260") << "length-field:J:1:300" << 20 << 300 << "";
    QTest::newRow("corrupt reply byte 3") << "corrupt-reply:J:1:3" << 20 << 14 << "0\r\no449\r\n";
    QTest::newRow("late") << "delay:J:1:200" << 20 << 14 << "0\r\n5449\r\n";
}

void TestModuleSim::faults()
{
    QFETCH(QString, fault);
    QFETCH(int, expectedSize);
    QFETCH(int, lengthField);
    QFETCH(QString, reply);
    Fault f;
    std::string error;
    QVERIFY2(module_sim::parseFault(fault.toStdString(), &f, &error), error.c_str());
    ModuleSimulator::Options options;
    options.faults.push_back(f);
    auto sim = startSim(options);
    Client client;
    client.open(1);  // select 0, select 1 and four texts
    const auto started = std::chrono::steady_clock::now();
    // The 400 ms wait lets the 200 ms delayed answer still arrive.
    const Bytes r = client.exchange(tunnelText(bytesOf("J\r\n")), 400);
    const auto took = std::chrono::steady_clock::now() - started;
    QCOMPARE(int(r.size()), expectedSize);
    if (lengthField >= 0)
        QCOMPARE(r[4] << 8 | r[5], lengthField);
    if (!reply.isEmpty())
        QCOMPARE(QString::fromLatin1(textOf(r, 11).c_str()), reply);
    // 190 rather than 200 allows for clock slack.
    if (f.kind == FaultKind::Delay)
        QVERIFY(took >= std::chrono::milliseconds(190));
    // The module took the command all the same, and the next exchange is whole.
    QCOMPARE(sim->ispCommands(1).back().line, std::string("J"));
    // After a wrong length or a cut, the client's length-based framing is out of step with the
    // stream, so no further exchange is checked.
    if (f.kind != FaultKind::WrongLength && f.kind != FaultKind::LengthField && f.kind != FaultKind::Cut)
        QCOMPARE(client.text("U 08988\r\n"), std::string("0\r\n"));
    // The record holds the response as it was sent.
    const std::vector<Request> requests = sim->requests();
    // Index 6: the two selects come first, then the four texts of open, then J.
    QCOMPARE(requests[6].text(), std::string("J\r\n"));
    QCOMPARE(int(requests[6].response.size()), expectedSize);
}

void TestModuleSim::faultForOneModuleOnly()
{
    auto sim = startSim(2);
    // The fields are kind, match, occurrence, module and param, as the two initialisers here show
    // with module 2 and a 250 ms delay.
    sim->addFault({FaultKind::NoAnswer, "?", 1, 2, 0});
    Client client;
    client.select(0);
    client.select(1);
    QCOMPARE(client.text("?"), std::string("Synchronized\r\n"));
    client.select(2);
    // The first probe to module 2 is lost; module 1 was not affected.
    QCOMPARE(client.text("?"), std::string("<none>"));
    // The module did answer; the coupler lost it. A second probe gets through.
    QCOMPARE(client.text("?"), std::string("Synchronized\r\n"));
    // The module counted both probes, including the lost one.
    QCOMPARE(sim->state(2).probes, 2);
    sim->clearFaults();
}

void TestModuleSim::delayedResponseKeepsOrder()
{
    auto sim = startSim();
    // Only the first select is delayed, by 250 ms.
    sim->addFault({FaultKind::Delay, "select", 1, 0, 250});
    Client client;
    client.send(adu(1, 0x6D, {0x00, 0x01, 0x00, 0xAA}));
    client.send(adu(1, 0x6D, {0x00, 0x01, 0x01, 0xAA}));
    // Nothing arrives within 100 ms, not even the undelayed second answer, since answers keep
    // their order.
    QVERIFY(client.receive(100).empty());
    Bytes both;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    // Collects until two 13-byte select answers (26 bytes) are in, or 600 ms pass.
    while (both.size() < 26 && std::chrono::steady_clock::now() < deadline) {
        const Bytes r = client.receive(100);
        both.insert(both.end(), r.begin(), r.end());
    }
    QCOMPARE(both.size(), size_t(26));
    // In a select answer the module byte sits at offset 11, after the header, the sub-function and
    // the 0x02. The second answer starts at 13.
    QCOMPARE(both[10 + 1], uint8_t(0x00));  // select 0 first, then select 1
    QCOMPARE(both[13 + 11], uint8_t(0x01));
}

void TestModuleSim::recordsEveryRequest()
{
    auto sim = startSim(2);
    {
        Client first;
        first.open(1);
        first.text("W 33555200 8\r\n");
        first.data(Bytes(8, 0x55));
    }
    Client second;
    // 0x7530 = 30000, the model register of module 1, read on unit 255.
    second.exchange(adu(255, 3, {0x75, 0x30, 0x00, 0x01}));
    // Waits, since the simulator may still be handling the requests when the call returns.
    QVERIFY(sim->waitForRequests(9, 1000));
    const std::vector<Request> r = sim->requests();
    QCOMPARE(r.size(), size_t(9));
    // Two selects and four texts from open, the W line as a fifth text, its data, and then the
    // second connection's model read.
    const QStringList kinds = {"select", "select", "text", "text", "text", "text", "text", "data", "model"};
    for (size_t i = 0; i < r.size(); ++i) {
        QCOMPARE(QString::fromStdString(r[i].kind), kinds[int(i)]);
        // Sequence numbers run from 1 across all connections, which are numbered from 1 in the
        // order they opened.
        QCOMPARE(r[i].sequence, uint64_t(i + 1));
        QCOMPARE(r[i].connection, i < 8 ? 1 : 2);
    }
    QCOMPARE(r[0].routedModule, 0);
    QCOMPARE(r[2].routedModule, 1);
    QCOMPARE(r[2].text(), std::string("?"));
    QCOMPARE(r[7].text(), std::string(8, '\x55'));
    QVERIFY(r[7].response.empty());
    QCOMPARE(sim->connectionCount(), size_t(2));
    {
        // A connection that sends nothing is still counted, giving three.
        Client silent;  // connects and leaves without a word
    }
    QVERIFY(sim->waitForConnections(3, 1000));
    // The command is stored without its CRLF, together with the status it got.
    QCOMPARE(sim->ispCommands(1).back().line, std::string("W 33555200 8"));
    QCOMPARE(sim->ispCommands(1).back().status, 0);
    sim->clearRequests();
    QVERIFY(sim->requests().empty());
}

void TestModuleSim::parseFault_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("match");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<int>("param");
    QTest::addColumn<int>("module");

    // The text is kind[:match[:occurrence[:param[:module]]]]. Occurrence defaults to 1, and param
    // and module to 0. "any" gives an empty match, and a trailing space in the match is kept.
    // Occurrence 0, module 17, a sixth field and an unknown kind are refused.
    QTest::newRow("kind only") << "no-answer" << true << int(FaultKind::NoAnswer) << "" << 1 << 0 << 0;
    QTest::newRow("any") << "cut:any:4" << true << int(FaultKind::Cut) << "" << 4 << 0 << 0;
    QTest::newRow("text with space") << "cut:R :3:20" << true << int(FaultKind::Cut) << "R " << 3 << 20 << 0;
    QTest::newRow("negative param") << "wrong-length:J:1:-2:5" << true << int(FaultKind::WrongLength) << "J" << 1 << -2 << 5;
    QTest::newRow("unknown kind") << "drop:J" << false << 0 << "" << 0 << 0 << 0;
    QTest::newRow("occurrence 0") << "cut:J:0" << false << 0 << "" << 0 << 0 << 0;
    QTest::newRow("module 17") << "cut:J:1:0:17" << false << 0 << "" << 0 << 0 << 0;
    QTest::newRow("too many fields") << "cut:J:1:0:1:1" << false << 0 << "" << 0 << 0 << 0;
}

void TestModuleSim::parseFault()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    Fault f;
    std::string error;
    QCOMPARE(module_sim::parseFault(text.toStdString(), &f, &error), ok);
    // For a refusal only a non-empty error is checked; the other columns are not read.
    if (!ok) {
        QVERIFY(!error.empty());
        return;
    }
    QFETCH(int, kind);
    QFETCH(QString, match);
    QFETCH(int, occurrence);
    QFETCH(int, param);
    QFETCH(int, module);
    QCOMPARE(int(f.kind), kind);
    QCOMPARE(QString::fromStdString(f.match), match);
    QCOMPARE(f.occurrence, occurrence);
    QCOMPARE(f.param, param);
    QCOMPARE(f.module, module);
}

void TestModuleSim::busyAddressIsReported()
{
    // The first simulator holds kAddress:502, so the second, on the same address and port, must
    // fail with both in its error text.
    auto sim = startSim();
    ModuleSimulator::Options options;
    options.address = kAddress;
    ModuleSimulator second(options);
    std::string error;
    QVERIFY(!second.start(&error));
    QVERIFY2(error.find("127.0.6.1:502") != std::string::npos, error.c_str());
}

QTEST_GUILESS_MAIN(TestModuleSim)
#include "tst_module_sim.moc"
