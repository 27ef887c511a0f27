// The simulated EtherCAT coupler driven with hand-built frames over a veth
// pair: the ESC rules a master relies on (addressing, working counters,
// mailbox full/empty and repeat, SII), the AL state machine, the way into the
// boot loader, the CoE and FoE servers, the fault injection, a segment of
// several slaves and the command.
#include <QProcess>
#include <QtEndian>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <optional>
#include <atomic>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ecatsim.h"
#include "simsupport.h"
#include "vethpair.h"

using namespace ecat_sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Configured station address that configure() writes to register 0x0010 and that read(), write()
// and the mailbox helpers address with FPRD/FPWR. In little-endian it is the byte pair 0x01, 0x10,
// which is why several rows expect "\x01\x10" when they read 0x0010 back.
constexpr uint16_t kStation = 0x1001;
// Field of the FoE write request in every download below; the simulator answers it with an ACK of
// packet 0, and the "wrong-password" fault turns that answer into an error.
constexpr uint32_t kPassword = 0x4E2B7C19;
// Value toBoot() downloads to object 0x5000 subindex 3 before it asks for BOOT; any other value
// leaves the firmware as User, as sdoServer checks.
constexpr uint32_t kBootValue = 0x63A1D5F0;

// The enumerators count up from 0, so each one equals its EtherCAT command code: APRD is 1, BRD 7,
// LRD 10 and FRMW 14.
enum : uint8_t { NOP = 0, APRD, APWR, APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, LRD, LWR, LRW, ARMW, FRMW };

// Little-endian 16-bit read; p must point at two readable bytes. Example: {0x01, 0x10} gives
// 0x1001.
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
// Joins two little-endian halves, so p needs four readable bytes; {0x00, 0x10, 0x00, 0x02} gives
// 0x02001000.
uint32_t get32(const uint8_t *p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }
// Overwrites two bytes that already exist in b; it never grows the vector, so at + 1 must be
// inside it.
void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// Writes the low half first, so a 32-bit value comes out in little-endian order; b must already
// hold at + 4 bytes.
void put32(Bytes &b, size_t at, uint32_t v)
{
    put16(b, at, uint16_t(v));
    put16(b, at + 2, uint16_t(v >> 16));
}
// Builds a new two-byte payload instead of writing into an existing one.
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// One datagram as it goes out or comes back: the command, the address pair (ADP, ADO) and the data
// bytes. In a reply, adp holds the value the slaves left in it, so auto-increment changes can be
// seen.
struct Datagram {
    uint8_t cmd = 0;
    uint16_t adp = 0, ado = 0;
    Bytes data;
};

// A received frame with its datagrams parsed in frame order; wkc[i] belongs to datagrams[i].
struct Reply {
    Bytes frame;
    std::vector<Datagram> datagrams;
    std::vector<uint16_t> wkc;
    // Gives the data of the first datagram; callers count on at least one datagram having been
    // parsed.
    const Bytes &data() const { return datagrams.front().data; }
    // Gives the counter of the last datagram, which is the one a master looks at for a
    // single-datagram frame.
    uint16_t lastWkc() const { return wkc.back(); }
};

// A minimal master: one raw socket on the master's end of the pair.
class RawMaster {
public:
    // A negative fd means the packet socket for the EtherCAT EtherType could not be opened on that
    // interface; ok() reports this.
    explicit RawMaster(const std::string &ifname)
    {
        fd = sim_support::openPacketSocket(ifname, kEtherTypeEcat);
    }
    ~RawMaster()
    {
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return fd >= 0; }

    // Builds a complete EtherCAT frame. Each datagram takes a 10-byte header, its data and a
    // 2-byte working counter left at zero. Example: one BRD with 2 data bytes gives 12 + 2 = 14
    // bytes, an EtherCAT header of 0x100E and a frame of 16 + 14 = 30 bytes. Padding is added
    // after the datagrams and is not counted in the header length.
    static Bytes frame(const std::vector<Datagram> &dgs, uint8_t index, size_t padTo = 0)
    {
        // Broadcast destination, source 01:01:01:01:01:01, EtherType 0x88A4, and two bytes kept
        // for the EtherCAT header, which is filled in once the length is known.
        Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 1, 1, 1, 1, 1, 0x88, 0xA4, 0, 0};
        size_t length = 0;
        for (size_t i = 0; i < dgs.size(); ++i) {
            const Datagram &d = dgs[i];
            size_t at = f.size();
            // resize fills with zeros, so the IRQ field and the working counter of each datagram
            // start at 0 for the slaves to count up.
            f.resize(at + 12 + d.data.size(), 0);
            f[at] = d.cmd;
            // Consecutive datagrams get consecutive indices; exchange() matches a reply by the
            // first one.
            f[at + 1] = uint8_t(index + i);
            put16(f, at + 2, d.adp);
            put16(f, at + 4, d.ado);
            // Low 11 bits are the data length; bit 15 says that another datagram follows, so it is
            // set on every datagram except the last.
            put16(f, at + 6, uint16_t(d.data.size() | (i + 1 < dgs.size() ? 0x8000 : 0)));
            std::copy(d.data.begin(), d.data.end(), f.begin() + long(at) + 10);
            length += 12 + d.data.size();
        }
        // Length in the low 11 bits, with type 1 (0x1000) above it.
        put16(f, 14, uint16_t(0x1000 | length));
        if (f.size() < padTo)
            f.resize(padTo, 0);
        return f;
    }

    // Sends the frame and waits for the frame that carries its index back.
    std::optional<Reply> exchange(const Bytes &f, int timeoutMs = 300)
    {
        send(fd, f.data(), f.size(), 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        Bytes buf(2048);
        for (;;) {
            // Remaining time is worked out again on each pass, so skipped frames never stretch the
            // total wait past timeoutMs.
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            // A packet socket also sees the frames it sends itself (PACKET_OUTGOING); those
            // copies, runt frames and frames whose first datagram index differs from the request
            // are skipped, so a late reply to an earlier request is not taken for this one.
            if (n < 18 || from.sll_pkttype == PACKET_OUTGOING || buf[16 + 1] != f[16 + 1])
                continue;
            Reply r;
            r.frame.assign(buf.begin(), buf.begin() + n);
            // Parsing stops at the end given by the 11-bit length in the EtherCAT header, and
            // never goes past the bytes actually received.
            size_t at = 16, end = 16 + (get16(&r.frame[14]) & 0x7FF);
            while (at + 12 <= end && at + 12 <= r.frame.size()) {
                Datagram d;
                d.cmd = r.frame[at];
                d.adp = get16(&r.frame[at + 2]);
                d.ado = get16(&r.frame[at + 4]);
                uint16_t lw = get16(&r.frame[at + 6]);
                size_t dl = lw & 0x7FF;
                d.data.assign(r.frame.begin() + long(at) + 10, r.frame.begin() + long(at + 10 + dl));
                // The working counter sits right after the dl data bytes of each datagram.
                r.wkc.push_back(get16(&r.frame[at + 10 + dl]));
                r.datagrams.push_back(d);
                at += 12 + dl;
                // A clear "more follows" bit ends the chain, even when the header length would
                // allow more bytes.
                if (!(lw & 0x8000))
                    break;
            }
            return r;
        }
    }

    // Sends one datagram as its own frame. index is post-incremented (a uint8_t that wraps after
    // 255), so each request can be told apart from a late reply to the one before.
    std::optional<Reply> dg(uint8_t cmd, uint16_t adp, uint16_t ado, const Bytes &data, int timeoutMs = 300)
    {
        return exchange(frame({{cmd, adp, ado, data}}, index++), timeoutMs);
    }
    // WKC of one datagram, -1 without reply.
    int wkc(uint8_t cmd, uint16_t adp, uint16_t ado, const Bytes &data)
    {
        auto r = dg(cmd, adp, ado, data);
        return r ? r->lastWkc() : -1;
    }
    // FPRD of n zero bytes at kStation, so configure() or a manual APWR must have set the station
    // address first. An empty result and -1 in wkcOut mean that no reply came.
    Bytes read(uint16_t ado, size_t n, int *wkcOut = nullptr)
    {
        auto r = dg(FPRD, kStation, ado, Bytes(n, 0));
        if (wkcOut)
            *wkcOut = r ? r->lastWkc() : -1;
        return r ? r->data() : Bytes();
    }
    // FPWR to kStation; gives the working counter, or -1 when no reply came.
    int write(uint16_t ado, const Bytes &data) { return wkc(FPWR, kStation, ado, data); }
    // Reads 6 bytes (AL status, the reserved word and the status code at 0x0134) but gives back
    // only the first word, which holds the state and the error flag 0x10.
    uint16_t alStatus() { return get16(read(0x0130, 6).data()); }

    int fd = -1;
    uint8_t index = 0;
};

struct Rig {
    // The veth pair is built before the body runs, so the simulator is told to use its slave end
    // whatever interface the caller's options named, and the master socket opens on the other end.
    explicit Rig(EcatSlaveSimulator::Options o = {}) : veth("fes")
    {
        o.interfaceName = veth.slave();
        sim = std::make_unique<EcatSlaveSimulator>(o);
        master = std::make_unique<RawMaster>(veth.master());
    }
    // why receives the reason for a failure; QFAIL in START_RIG then stops the test.
    bool start(QString *why)
    {
        std::string error;
        if (!veth.ok()) {
            *why = QString::fromStdString(veth.error());
            return false;
        }
        if (!sim->start(&error) || !master->ok()) {
            *why = QString::fromStdString(error);
            return false;
        }
        return true;
    }
    // Station address, standard mailbox in SM0/SM1, optionally PRE-OP.
    void configure(bool preOp = true, uint16_t rxSize = 512, uint16_t txSize = 512)
    {
        master->wkc(APWR, position, 0x0010, le16(kStation));
        Bytes sms(16, 0);
        put16(sms, 0, 0x1000);
        put16(sms, 2, rxSize);
        put32(sms, 4, 0x00010026);
        put16(sms, 8, 0x1200);
        put16(sms, 10, txSize);
        put32(sms, 12, 0x00010022);
        master->write(0x0800, sms);
        // sendMailbox() fills exactly this many bytes, so its writes end on the last byte of SM0.
        smLength = rxSize;
        if (preOp)
            master->write(0x0120, le16(0x0012));
    }

    // Mailbox I/O as a master does it: the whole SM area in one datagram.
    int sendMailbox(uint8_t type, const Bytes &payload, uint8_t counter = 0)
    {
        Bytes box(smLength, 0);
        put16(box, 0, uint16_t(payload.size()));
        if (!counter)
            counter = nextCounter = uint8_t(nextCounter % 7 + 1);
        box[5] = uint8_t(type | (counter << 4));
        std::copy(payload.begin(), payload.end(), box.begin() + 6);
        return master->write(0x1000, box);
    }
    // The next reply: payload after the mailbox header (empty when none came).
    Bytes receiveMailbox(int timeoutMs = 500, uint8_t *type = nullptr)
    {
        lastType = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            Bytes status = master->read(0x080D, 1);
            if (!status.empty() && (status[0] & 0x08)) {
                int w = 0;
                Bytes box = master->read(0x1200, 512, &w);
                if (w != 1)
                    return {};
                lastType = box[5] & 0x0F;
                if (type)
                    *type = lastType;
                return Bytes(box.begin() + 6, box.begin() + 6 + get16(box.data()));
            }
            QThread::usleep(200);
        }
        return {};
    }
    // Builds an expedited SDO download: CoE header 0x2000 (service 2, SDO request), the command
    // byte (0x23 writes four bytes), the index in little-endian, the subindex, then the four value
    // bytes. Example: index 0x5000, sub 3 gives bytes 00 20 23 00 50 03 followed by the value.
    Bytes sdoDownload(uint16_t index, uint8_t sub, uint32_t value, uint8_t command = 0x23)
    {
        Bytes p = {0x00, 0x20, command, uint8_t(index), uint8_t(index >> 8), sub};
        Bytes v = le32(value);
        p.insert(p.end(), v.begin(), v.end());
        sendMailbox(3, p);
        return receiveMailbox();
    }
    // FoE header: opcode, a reserved byte, then the 32-bit field (the password for a write
    // request, the packet number for DATA), followed by the data. Gives back the reply payload, or
    // an empty one on timeout.
    Bytes foe(uint8_t opcode, uint32_t field, const Bytes &data = {})
    {
        Bytes p = {opcode, 0};
        Bytes f = le32(field);
        p.insert(p.end(), f.begin(), f.end());
        p.insert(p.end(), data.begin(), data.end());
        sendMailbox(4, p);
        return receiveMailbox();
    }
    // Takes a slave in user firmware to BOOT the way the update does it.
    bool toBoot(uint16_t rxSize = 512)
    {
        configure(true, rxSize);
        master->write(0x0120, le16(0x0001));
        master->write(0x0120, le16(0x0002));
        sdoDownload(0x5000, 3, kBootValue);
        master->write(0x0120, le16(0x0003));
        return (master->alStatus() & 0x1F) == 0x03;
    }

    VethPair veth;
    // Owned here and created in the constructor body, after veth, so the interface name can be put
    // into the options first.
    std::unique_ptr<EcatSlaveSimulator> sim;
    std::unique_ptr<RawMaster> master;
    // The auto-increment address of the slave configure() gives kStation
    // (0: the first slave); every other helper talks to kStation.
    uint16_t position = 0;
    // Length of SM0 as configure() last set it; sendMailbox() sizes every mailbox write to it.
    uint16_t smLength = 512;
    // Last counter handed out automatically; the inline FoE helper in bootNeedsBootstrapMailbox
    // advances it too, so counters stay in sequence across both paths.
    uint8_t nextCounter = 0;
    uint8_t lastType = 0;  // mailbox type of the last reply
};

// The do/while(0) lets the macro stand as one statement. QFAIL returns from the calling test
// function, so nothing after a failed start runs.
#define START_RIG(rig)                                  \
    do {                                                \
        QString why_;                                   \
        if (!(rig).start(&why_))                        \
            QFAIL(qPrintable("no rig: " + why_));       \
    } while (0)

// A payload shorter than the 6-byte FoE header gives 0xFF, an opcode no check expects, so a
// missing reply fails the comparison.
uint8_t foeOpcode(const Bytes &p) { return p.size() >= 6 ? p[0] : 0xFF; }
// Same guard as foeOpcode: a short or empty reply gives 0xFFFFFFFF instead of reading past the
// end.
uint32_t foeField(const Bytes &p) { return p.size() >= 6 ? get32(&p[2]) : 0xFFFFFFFF; }

// Words `word` and `word` + 1 of the SII EEPROM of the slave at
// auto-increment address `adp` (empty when the read did not complete).
Bytes siiRead(RawMaster &master, uint16_t adp, uint32_t word)
{
    // Control word with the read command in its high byte (bit 8), followed by the 32-bit word
    // address; the whole block is written from 0x0502 in a single datagram.
    Bytes command = {0x00, 0x01};
    Bytes address = le32(word);
    command.insert(command.end(), address.begin(), address.end());
    // Auto-increment addressing, so no station address is needed. Every step must be counted by
    // exactly one slave, otherwise the result is empty; an empty position therefore gives an empty
    // read, as checked for position 4.
    if (master.wkc(APWR, adp, 0x0502, command) != 1)
        return {};
    auto status = master.dg(APRD, adp, 0x0502, Bytes(2, 0));
    // Any of the busy, error or pending bits in mask 0xA700 turns the read into a failure.
    if (!status || status->lastWkc() != 1 || (get16(status->data().data()) & 0xA700))
        return {};
    // Four bytes at 0x0508, that is the two words that start at `word`.
    auto data = master.dg(APRD, adp, 0x0508, Bytes(4, 0));
    return data && data->lastWkc() == 1 ? data->data() : Bytes();
}

// A segment of `count` slaves told apart by their identity.
EcatSlaveSimulator::Options segmentOptions(int count = 3)
{
    EcatSlaveSimulator::Options o;
    for (int position = 1; position <= count; ++position) {
        SlaveOptions slave;
        slave.eeprom.vendorId = 0x00000A5E + uint32_t(position / 3);
        slave.eeprom.productCode = 0x0000ECA0 + uint32_t(position);
        slave.eeprom.serial = 0x00100000u * uint32_t(position) + 7;
        slave.eeprom.name = "Qm-ECAT #" + std::to_string(position);
        // Position 1 fills the SlaveOptions base of Options through a reference cast; later
        // positions are appended to furtherSlaves in order.
        if (position == 1)
            static_cast<SlaveOptions &>(o) = slave;
        else
            o.furtherSlaves.push_back(slave);
    }
    return o;
}

// Deterministic bytes from a linear congruential generator seeded by `seed`, so a stored file can
// be compared byte for byte with what was sent, and different seeds give different images. Each
// byte is bits 16..23 of the state after one step.
Bytes pattern(size_t n, int seed = 1)
{
    Bytes b(n);
    uint32_t x = uint32_t(seed) * 2654435761u;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

}  // namespace

class TestEcatSim : public QObject {
    Q_OBJECT
private slots:
    void addressingAndWorkingCounter_data();
    void addressingAndWorkingCounter();
    void frameIsEchoedAndMarked();
    void multiDatagramFrame();
    void siiReads_data();
    void siiReads();
    void siiNeedsEcatOwnership();
    void eepromImageLayout();
    void alStateMachine_data();
    void alStateMachine();
    void errorNeedsAcknowledge();
    void mailboxFullEmptyAndRepeat();
    void mailboxLastByteRuleAndDirection();
    void duplicateMailboxDropped();
    void sdoServer_data();
    void sdoServer();
    void bootRequestTakesCouplerToBoot_data();
    void bootRequestTakesCouplerToBoot();
    void neverBoot();
    void bootNeedsBootstrapMailbox();
    void foeWriteStoresFile_data();
    void foeWriteStoresFile();
    void foeFaults_data();
    void foeFaults();
    void foeBusyThenAccepts();
    void bootLoaderLeavesBootOnlyWithImage();
    void startInBootStaysThroughInitBroadcast();
    void frameFaults_data();
    void frameFaults();
    void mailboxReplyDelayed();
    void noSlave();
    void wiresharkDecodesExchange();
    void command();
    void socketTakesOnlyItsInterface();
    void segmentAddressing_data();
    void segmentAddressing();
    void segmentSiiByPosition();
    void segmentUpdatesOnlyItsSlave();
    void commandRunsSegment();
};

// Each row sends one datagram to a single slave whose station address is kStation. adpBack is the
// address as it returns: an auto-increment address goes up by one per slave, so 0 comes back as 1
// and 0xFFFF as 0. dataBack is what the slave left in the data.
void TestEcatSim::addressingAndWorkingCounter_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<int>("adp");
    QTest::addColumn<int>("ado");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("wkc");
    QTest::addColumn<int>("adpBack");
    QTest::addColumn<QByteArray>("dataBack");

    const QByteArray two(2, 0);
    // The second row ORs 0x80 into the first byte the slave gives back, so 0x80 | 0x04 = 0x84.
    QTest::newRow("BRD slave count") << int(BRD) << 0 << 0x0000 << two << 1 << 1 << QByteArray("\x04\x02", 2);
    QTest::newRow("BRD ORs its bytes") << int(BRD) << 0 << 0x0000 << QByteArray("\x80\x00", 2) << 1 << 1
                                       << QByteArray("\x84\x02", 2);
    QTest::newRow("APRD position 1") << int(APRD) << 0 << 0x0010 << two << 1 << 1 << QByteArray("\x01\x10", 2);
    QTest::newRow("APRD position 2: nobody") << int(APRD) << 0xFFFF << 0x0010 << two << 0 << 0 << two;
    QTest::newRow("FPRD own address") << int(FPRD) << int(kStation) << 0x0010 << two << 1 << int(kStation)
                                      << QByteArray("\x01\x10", 2);
    QTest::newRow("FPRD other address") << int(FPRD) << 0x1002 << 0x0010 << two << 0 << 0x1002 << two;
    QTest::newRow("FPWR") << int(FPWR) << int(kStation) << 0x0200 << QByteArray("\x04\x00", 2) << 1 << int(kStation)
                          << QByteArray("\x04\x00", 2);
    // A read-write that succeeds counts 1 for the read plus 2 for the write, so 3. The data gives
    // back the register's previous value, 0.
    QTest::newRow("FPRW read+write") << int(FPRW) << int(kStation) << 0x0200 << QByteArray("\x08\x00", 2) << 3
                                     << int(kStation) << two;
    QTest::newRow("BRW read+write: ORs") << int(BRW) << 0 << 0x0200 << QByteArray("\x01\x00", 2) << 3 << 1
                                           << QByteArray("\x01\x00", 2);
    QTest::newRow("APRW") << int(APRW) << 0 << 0x0200 << QByteArray("\x02\x00", 2) << 3 << 1 << two;
    // The slave that is addressed by ARMW reads its station address into the data; when ADP 0xFFFF
    // addresses no slave, the only slave writes the data instead and counts 1.
    QTest::newRow("ARMW addressed: read") << int(ARMW) << 0 << 0x0010 << two << 1 << 1 << QByteArray("\x01\x10", 2);
    QTest::newRow("ARMW elsewhere: write") << int(ARMW) << 0xFFFF << 0x0200 << QByteArray("\x04\x00", 2) << 1 << 0
                                           << QByteArray("\x04\x00", 2);
    QTest::newRow("FRMW addressed: read") << int(FRMW) << int(kStation) << 0x0010 << two << 1 << int(kStation)
                                          << QByteArray("\x01\x10", 2);
    // The write to AL status is counted, yet the register keeps its value; the check at the end of
    // the test confirms this.
    QTest::newRow("BWR read-only register") << int(BWR) << 0 << 0x0130 << QByteArray("\x08\x00", 2) << 1 << 1
                                            << QByteArray("\x08\x00", 2);
    QTest::newRow("NOP") << int(NOP) << 0 << 0x0010 << two << 0 << 0 << two;
    // Logical commands reach nothing while no FMMU is set up, so the counter stays 0 and the data
    // passes unchanged.
    QTest::newRow("LRD without FMMU") << int(LRD) << 0 << 0 << two << 0 << 0 << two;
}

// Each row gets a fresh rig. The station address is set by APWR first, so the FP rows have a
// target, and then the row's datagram is sent on its own.
void TestEcatSim::addressingAndWorkingCounter()
{
    QFETCH(int, cmd);
    QFETCH(int, adp);
    QFETCH(int, ado);
    QFETCH(QByteArray, data);
    QFETCH(int, wkc);
    QFETCH(int, adpBack);
    QFETCH(QByteArray, dataBack);
    Rig rig;
    START_RIG(rig);
    QCOMPARE(rig.master->wkc(APWR, 0, 0x0010, le16(kStation)), 1);
    auto r = rig.master->dg(uint8_t(cmd), uint16_t(adp), uint16_t(ado), Bytes(data.begin(), data.end()));
    QVERIFY(r);
    QCOMPARE(int(r->lastWkc()), wkc);
    QCOMPARE(int(r->datagrams[0].adp), adpBack);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(r->data().data()), int(r->data().size())), dataBack);
    // AL status stays the slave's own whatever was written to it.
    QCOMPARE(rig.master->alStatus() & 0x0F, 0x01);
}

// Sent once unpadded (30 bytes) and once padded to 60. The reply must keep the exact size, and
// every header byte except the first source byte must come back unchanged.
void TestEcatSim::frameIsEchoedAndMarked()
{
    Rig rig;
    START_RIG(rig);
    for (size_t pad : {size_t(0), size_t(60)}) {
        Bytes f = RawMaster::frame({{BRD, 0, 0x0130, Bytes(2, 0)}}, 0x5A, pad);
        auto r = rig.master->exchange(f);
        QVERIFY(r);
        QCOMPARE(r->frame.size(), f.size());  // no padding added or cut
        // The first source MAC byte goes from 0x01 to 0x03 once a slave has processed the frame.
        QCOMPARE(int(r->frame[6]), 0x03);     // processed: locally administered bit
        QVERIFY(std::equal(f.begin() + 7, f.begin() + 16, r->frame.begin() + 7));
        QCOMPARE(int(r->frame[17]), 0x5A);
        QCOMPARE(int(r->lastWkc()), 1);
    }
    QCOMPARE(rig.sim->frameCount(), size_t(2));
    // The simulator records the first request at its own length of 30 bytes: 16 header bytes plus
    // 14 for the datagram.
    QCOMPARE(rig.sim->frames()[0].request.size(), size_t(30));
}

void TestEcatSim::multiDatagramFrame()
{
    Rig rig;
    START_RIG(rig);
    // Station address and mailbox only; the slave stays in INIT, so byte 0 of AL status reads
    // 0x01.
    rig.configure(false);
    // Station read, a write and a read of another station in one frame: each
    // datagram gets its own counter, the last one is what a master looks at.
    auto r = rig.master->exchange(RawMaster::frame({{FPRD, kStation, 0x0130, Bytes(6, 0)},
                                                    {FPWR, kStation, 0x0200, le16(4)},
                                                    {FPRD, 0x2222, 0x0130, Bytes(2, 0)}},
                                                   3));
    QVERIFY(r);
    QCOMPARE(r->datagrams.size(), size_t(3));
    QCOMPARE(r->wkc, (std::vector<uint16_t>{1, 1, 0}));
    QCOMPARE(int(r->datagrams[0].data[0]), 0x01);
    QCOMPARE(get16(rig.master->read(0x0200, 2).data()), uint16_t(4));
}

// The data register is read either 4 or 8 bytes wide, depending on the simulator option; the read
// width follows it.
void TestEcatSim::siiReads_data()
{
    QTest::addColumn<bool>("eightBytes");
    QTest::newRow("4-byte reads") << false;
    QTest::newRow("8-byte reads") << true;
}

// The bootstrap mailbox option values are chosen so that words 0x0014 and 0x0015 of the image can
// be recognised when they are read back.
void TestEcatSim::siiReads()
{
    QFETCH(bool, eightBytes);
    EcatSlaveSimulator::Options o;
    o.eeprom.eightByteReads = eightBytes;
    o.eeprom.bootRxOffset = 0x1800;
    o.eeprom.bootRxSize = 1024;
    Rig rig(o);
    START_RIG(rig);
    rig.configure(false);
    // Writing 2 and then 0 to 0x0500 gives the EEPROM back to EtherCAT, the same step
    // siiNeedsEcatOwnership uses after handing it to the PDI.
    QCOMPARE(rig.master->write(0x0500, {2}), 1);
    QCOMPARE(rig.master->write(0x0500, {0}), 1);
    Bytes control = rig.master->read(0x0502, 2);
    // Bit 6 of the low control byte reports the 8-byte read width.
    QCOMPARE(bool(control[0] & 0x40), eightBytes);
    // Writes the read command and word address, checks the status once, and reads the data
    // register at the configured width; it does not poll, so it relies on the read finishing
    // before the next datagram.
    auto readWords = [&](uint32_t word) {
        Bytes cmd = {0x00, 0x01};
        Bytes a = le32(word);
        cmd.insert(cmd.end(), a.begin(), a.end());
        rig.master->write(0x0502, cmd);
        Bytes status = rig.master->read(0x0502, 2);
        if (get16(status.data()) & 0xA700)
            return Bytes();  // busy, error or a command still pending
        return rig.master->read(0x0508, eightBytes ? 8 : 4);
    };
    // Words 0x0014..0x0016: bootstrap receive offset and size and, in 8-byte mode, the bootstrap
    // send offset 0x1200.
    Bytes w = readWords(0x0014);
    QCOMPARE(w.size(), size_t(eightBytes ? 8 : 4));
    QCOMPARE(get16(&w[0]), uint16_t(0x1800));
    QCOMPARE(get16(&w[2]), uint16_t(1024));
    if (eightBytes)
        QCOMPARE(get16(&w[4]), uint16_t(0x1200));
    // Standard receive mailbox words: offset 0x1000 in the low half and size 0x0200 in the high
    // half, read as one 32-bit value 0x02001000.
    w = readWords(0x0018);
    QCOMPARE(get32(&w[0]), 0x02001000u);
    // Mailbox protocols word: 0x000C is CoE (0x04) together with FoE (0x08).
    w = readWords(0x001C);
    QCOMPARE(get16(&w[0]), uint16_t(0x000C));
    w = readWords(0x0008);
    QCOMPARE(get32(&w[0]), o.eeprom.vendorId);
    w = readWords(0x7000);  // past the end of the image
    QCOMPARE(get32(&w[0]), 0xFFFFFFFFu);
    // The master's write of the control word keeps the read-only bits.
    rig.master->write(0x0502, {0x00, 0x00});
    QCOMPARE(bool(rig.master->read(0x0502, 2)[0] & 0x40), eightBytes);
    // An unknown command is refused with the NACK bit; command 0 clears it.
    rig.master->write(0x0502, {0x00, 0x03});
    QVERIFY(get16(rig.master->read(0x0502, 2).data()) & 0x2000);
    rig.master->write(0x0502, {0x00, 0x00});
    QVERIFY(!(get16(rig.master->read(0x0502, 2).data()) & 0x2000));
}

// 0xAA bytes are written into the data register first, so a read command that is ignored can be
// told apart from one that ran.
void TestEcatSim::siiNeedsEcatOwnership()
{
    Rig rig;
    START_RIG(rig);
    rig.configure(false);
    QCOMPARE(rig.master->write(0x0508, Bytes(4, 0xAA)), 1);
    QCOMPARE(rig.master->write(0x0500, {1}), 1);  // handed to the PDI
    // Read command for word 8: the control word, then address 0x00000008.
    rig.master->write(0x0502, {0x00, 0x01, 0x08, 0x00, 0x00, 0x00});
    // While the PDI owns the EEPROM, the read command leaves the data register unchanged.
    QCOMPARE(rig.master->read(0x0508, 4), Bytes(4, 0xAA));
    rig.master->write(0x0500, {2});
    rig.master->write(0x0500, {0});
    rig.master->write(0x0502, {0x00, 0x01, 0x08, 0x00, 0x00, 0x00});
    QCOMPARE(get32(rig.master->read(0x0508, 4).data()), EepromConfig().vendorId);
}

// Builds the image directly, with no network involved, and checks the header checksum, the alias
// word and the category list.
void TestEcatSim::eepromImageLayout()
{
    EepromConfig c;
    c.alias = 0x1234;
    std::vector<uint16_t> w = buildEepromImage(c);
    // CRC-8 (polynomial 0x07, initial 0xFF) over words 0..6 in word 7.
    uint8_t crc = 0xFF;
    // 14 bytes are words 0..6, low byte first, fed into the CRC bit by bit, most significant bit
    // first.
    for (int i = 0; i < 14; ++i) {
        crc ^= uint8_t(w[size_t(i / 2)] >> (8 * (i % 2)));
        for (int b = 0; b < 8; ++b)
            crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    QCOMPARE(w[7] & 0xFF, int(crc));
    QCOMPARE(w[4], uint16_t(0x1234));
    // Walk the categories: Strings names the slave, SyncManager matches the
    // mailbox words, and the list ends with 0xFFFF.
    size_t at = 0x40;
    bool sawSm = false, sawName = false;
    // Each category is a type word and a length in words, followed by that many data words; adding
    // 2 + words moves to the next header.
    while (at < w.size() && w[at] != 0xFFFF) {
        uint16_t type = w[at], words = w[at + 1];
        QVERIFY(at + 2 + words <= w.size());
        Bytes data;
        for (size_t i = 0; i < words; ++i) {
            data.push_back(uint8_t(w[at + 2 + i]));
            data.push_back(uint8_t(w[at + 2 + i] >> 8));
        }
        if (type == 10) {
            // Strings data: a count byte (1 here), then the length byte and the characters of each
            // string.
            QCOMPARE(int(data[0]), 1);
            QCOMPARE(std::string(data.begin() + 2, data.begin() + 2 + data[1]), c.name);
            sawName = true;
        }
        // SyncManager data: 8 bytes per SyncManager, with the control byte at offset 4 of each, so
        // 0x26 and 0x22 match the values configure() programs.
        if (type == 41) {
            QCOMPARE(get16(&data[0]), c.stdRxOffset);
            QCOMPARE(get16(&data[2]), c.stdRxSize);
            QCOMPARE(int(data[4]), 0x26);
            QCOMPARE(get16(&data[8]), c.stdTxOffset);
            QCOMPARE(get16(&data[10]), c.stdTxSize);
            QCOMPARE(int(data[12]), 0x22);
            sawSm = true;
        }
        at += 2 + words;
    }
    // Passing this check means the loop stopped on the 0xFFFF terminator rather than running off
    // the end of the image.
    QVERIFY(at < w.size());
    QVERIFY(sawSm && sawName);
}

// Each row starts in INIT with the standard mailbox programmed, unless sms is false. status
// includes the error flag 0x10; code is the word at 0x0134.
void TestEcatSim::alStateMachine_data()
{
    QTest::addColumn<bool>("sms");         // standard mailbox programmed
    QTest::addColumn<QList<int>>("writes");  // AL control values in order
    QTest::addColumn<int>("status");       // AL status at the end
    QTest::addColumn<int>("code");

    QTest::newRow("INIT -> PRE-OP") << true << QList<int>{0x02} << 0x02 << 0;
    // Without SyncManagers PRE-OP is refused: the slave stays in INIT and sets the error flag,
    // giving 0x11.
    QTest::newRow("PRE-OP without mailbox") << false << QList<int>{0x02} << 0x11 << 0x16;
    QTest::newRow("user firmware: INIT -> BOOT") << true << QList<int>{0x03} << 0x11 << 0x13;
    // A refused BOOT from PRE-OP leaves the slave in PRE-OP with the error flag, giving 0x12.
    QTest::newRow("PRE-OP -> BOOT") << true << QList<int>{0x02, 0x03} << 0x12 << 0x11;
    QTest::newRow("to OP and back to INIT") << true << QList<int>{0x02, 0x04, 0x08, 0x01} << 0x01 << 0;
    QTest::newRow("INIT -> OP") << true << QList<int>{0x08} << 0x11 << 0x11;
    QTest::newRow("unknown state") << true << QList<int>{0x05} << 0x11 << 0x12;
    // 0x12 asks for PRE-OP with the acknowledge bit; it is taken as a new request, which is
    // refused again for the same reason.
    QTest::newRow("acknowledged retry") << false << QList<int>{0x02, 0x12} << 0x11 << 0x16;
}

// configure(false) leaves the slave in INIT. Writing 16 zero bytes clears both SyncManagers for
// the rows without a mailbox. Every AL control write must be counted, even a refused one.
void TestEcatSim::alStateMachine()
{
    QFETCH(bool, sms);
    QFETCH(QList<int>, writes);
    QFETCH(int, status);
    QFETCH(int, code);
    Rig rig;
    START_RIG(rig);
    rig.configure(false);
    if (!sms)
        rig.master->write(0x0800, Bytes(16, 0));
    for (int v : writes)
        QCOMPARE(rig.master->write(0x0120, le16(uint16_t(v))), 1);
    // One 6-byte read covers 0x0130..0x0135, so the status code is at offset 4.
    Bytes st = rig.master->read(0x0130, 6);  // status, reserved, code in one read
    QCOMPARE(int(st[0]), status);
    QCOMPARE(int(get16(&st[4])), code);
    // The state on the wire and the simulator's own view must agree.
    QCOMPARE(int(rig.sim->alStatus()), status);
}

// Once a refused request has set the error flag, a new request without the acknowledge bit changes
// nothing; an acknowledged request is carried out and clears the status code.
void TestEcatSim::errorNeedsAcknowledge()
{
    Rig rig;
    START_RIG(rig);
    rig.configure(false);
    rig.master->write(0x0120, le16(0x0008));  // refused: error bit
    QCOMPARE(rig.master->alStatus() & 0xFF, 0x11);
    rig.master->write(0x0120, le16(0x0002));  // ignored: not acknowledged
    QCOMPARE(rig.master->alStatus() & 0xFF, 0x11);
    // A single-byte write to 0x0120 holds both the state and the acknowledge bit.
    QCOMPARE(rig.master->write(0x0120, {0x12}), 1);  // one byte, as old masters write it
    QCOMPARE(rig.master->alStatus() & 0xFF, 0x02);
    QCOMPARE(get16(rig.master->read(0x0134, 2).data()), uint16_t(0));
}

// Reading an empty SM1 is not counted. A full one is counted once and then empties. A repeat
// request brings the same reply back.
void TestEcatSim::mailboxFullEmptyAndRepeat()
{
    Rig rig;
    START_RIG(rig);
    rig.configure();
    QCOMPARE(rig.master->read(0x080D, 1)[0] & 0x08, 0);
    int w = -1;
    rig.master->read(0x1200, 512, &w);
    QCOMPARE(w, 0);  // empty: no increment
    QCOMPARE(rig.sendMailbox(3, {0x00, 0x20, 0x23, 0x00, 0x50, 0x03, 1, 2, 3, 4}), 1);
    QVERIFY(rig.master->read(0x080D, 1)[0] & 0x08);
    // Two bytes at 0x080D: status and activate.
    QCOMPARE(rig.master->read(0x080D, 2).size(), size_t(2));
    Bytes first = rig.master->read(0x1200, 512, &w);
    QCOMPARE(w, 1);
    // Byte 6 + 2 is the SDO command byte of the reply; 0x60 is the download response.
    QCOMPARE(int(first[6 + 2]), 0x60);
    QCOMPARE(rig.master->read(0x080D, 1)[0] & 0x08, 0);
    rig.master->read(0x1200, 512, &w);
    QCOMPARE(w, 0);
    // Repeat request: toggle 0x080E bit 1 with a two-byte write at 0x080D.
    Bytes sm1 = rig.master->read(0x080D, 2);
    QCOMPARE(rig.master->write(0x080D, {sm1[0], uint8_t(sm1[1] ^ 0x02)}), 1);
    QCOMPARE(rig.master->read(0x080F, 1)[0] & 0x02, (sm1[1] ^ 0x02) & 0x02);
    Bytes again = rig.master->read(0x1200, 512, &w);
    QCOMPARE(w, 1);
    QCOMPARE(again, first);
}

// Checks that a mailbox counts as written or read only when the access reaches its last byte, and
// that the master cannot write into SM1.
void TestEcatSim::mailboxLastByteRuleAndDirection()
{
    Rig rig;
    START_RIG(rig);
    rig.configure();
    // A write that stops short of the last byte is not a mailbox yet.
    Bytes box = {10, 0, 0, 0, 0, 0x13, 0x00, 0x20, 0x23, 0x00, 0x50, 0x03, 1, 2, 3, 4};
    QCOMPARE(rig.master->write(0x1000, box), 1);
    // Gives the simulator time to act on the write; the checks below then show that it did not
    // take the mailbox.
    QThread::msleep(20);
    QCOMPARE(rig.master->read(0x080D, 1)[0] & 0x08, 0);
    QCOMPARE(rig.sim->mailboxes().size(), size_t(0));
    // The rest up to the last byte completes it.
    QCOMPARE(rig.master->write(uint16_t(0x1000 + box.size()), Bytes(512 - box.size(), 0)), 1);
    QCOMPARE(rig.sim->mailboxes().size(), size_t(1));
    // A partial read leaves the reply in place; reading the last byte takes it.
    int w = 0;
    // Bytes 0x1200..0x120F are counted but the reply stays; the read of 0x1210..0x13FF reaches the
    // last byte and empties SM1.
    rig.master->read(0x1200, 16, &w);
    QCOMPARE(w, 1);
    QVERIFY(rig.master->read(0x080D, 1)[0] & 0x08);
    rig.master->read(0x1210, 512 - 16, &w);
    QCOMPARE(w, 1);
    QCOMPARE(rig.master->read(0x080D, 1)[0] & 0x08, 0);
    // The master cannot write into the slave's send mailbox.
    QCOMPARE(rig.master->write(0x1200, Bytes(512, 0)), 0);
}

// The same counter twice in a row marks the second mailbox as a duplicate: it is recorded but gets
// no reply. A new counter is served again. The counters are passed explicitly, so nextCounter is
// not used.
void TestEcatSim::duplicateMailboxDropped()
{
    Rig rig;
    START_RIG(rig);
    rig.configure();
    Bytes req = {0x00, 0x20, 0x23, 0x00, 0x50, 0x03, 1, 0, 0, 0};
    rig.sendMailbox(3, req, 2);
    QVERIFY(!rig.receiveMailbox().empty());
    rig.sendMailbox(3, req, 2);  // the same mailbox again: dropped
    // The short wait keeps the test fast; a duplicate gets no reply however long the wait.
    QVERIFY(rig.receiveMailbox(100).empty());
    rig.sendMailbox(3, req, 3);
    QVERIFY(!rig.receiveMailbox().empty());
    auto boxes = rig.sim->mailboxes();
    QCOMPARE(boxes.size(), size_t(3));
    QVERIFY(!boxes[0].duplicate && boxes[1].duplicate && !boxes[2].duplicate);
}

// Each row names the case; abort is the code the slave must return, or 0 when a normal download
// response is expected.
void TestEcatSim::sdoServer_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("sub");
    QTest::addColumn<int>("command");
    QTest::addColumn<quint32>("abort");  // 0: download response expected

    QTest::newRow("0x5000:3, 4 bytes") << 0x5000 << 3 << 0x23 << 0u;
    QTest::newRow("unknown object") << 0x6000 << 1 << 0x23 << 0x06020000u;
    QTest::newRow("unknown subindex") << 0x5000 << 7 << 0x23 << 0x06090011u;
    QTest::newRow("read-only subindex") << 0x5000 << 1 << 0x23 << 0x06010002u;
    QTest::newRow("2 bytes") << 0x5000 << 3 << 0x2B << 0x06070010u;
    QTest::newRow("upload") << 0x5000 << 3 << 0x40 << 0x05040001u;
}

// The four data bytes are the little-endian form of 0x12345678, which a successful download stores
// in the boot request object.
void TestEcatSim::sdoServer()
{
    QFETCH(int, index);
    QFETCH(int, sub);
    QFETCH(int, command);
    QFETCH(quint32, abort);
    Rig rig;
    START_RIG(rig);
    rig.configure();
    uint8_t type = 0;
    Bytes p = {0x00, 0x20, uint8_t(command), uint8_t(index), uint8_t(index >> 8), uint8_t(sub), 0x78, 0x56, 0x34, 0x12};
    rig.sendMailbox(3, p);
    Bytes r = rig.receiveMailbox(500, &type);
    QCOMPARE(int(type), 3);
    // An SDO reply is 10 bytes: CoE header (2), command (1), index (2), subindex (1), then 4 bytes
    // of data or abort code.
    QCOMPARE(r.size(), size_t(10));
    QCOMPARE(get16(&r[3]), uint16_t(index));
    QCOMPARE(int(r[5]), sub);
    if (abort) {
        QCOMPARE(get16(&r[0]), uint16_t(0x2000));  // an abort is service 2
        QCOMPARE(int(r[2]), 0x80);
        QCOMPARE(get32(&r[6]), abort);
    } else {
        QCOMPARE(get16(&r[0]), uint16_t(0x3000));
        QCOMPARE(int(r[2]), 0x60);
        QCOMPARE(rig.sim->bootRequestObject(), 0x12345678u);
    }
    // Whatever the outcome, only kBootValue would start the boot loader, so the firmware stays
    // User.
    QCOMPARE(rig.sim->firmware(), Firmware::User);  // not the boot request value
}

void TestEcatSim::bootRequestTakesCouplerToBoot_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::newRow("restart at once") << 0;
    QTest::newRow("restart after the BOOT request") << 50;
}

// With or without a restart delay, the boot value followed by a BOOT request must end in BOOT
// under the boot loader with no status code; waitForState allows up to 2 seconds for the restart.
void TestEcatSim::bootRequestTakesCouplerToBoot()
{
    QFETCH(int, delayMs);
    EcatSlaveSimulator::Options o;
    o.bootRestartDelayMs = delayMs;
    Rig rig(o);
    START_RIG(rig);
    rig.configure();
    Bytes r = rig.sdoDownload(0x5000, 3, kBootValue);
    QCOMPARE(int(r[2]), 0x60);
    rig.master->write(0x0120, le16(0x0003));
    // Either the boot loader took the BOOT request directly, or the user
    // firmware refused it and the boot loader acted on it after the restart.
    QVERIFY(rig.sim->waitForState(al::Boot, 2000));
    QCOMPARE(rig.sim->firmware(), Firmware::BootLoader);
    QCOMPARE(int(rig.sim->alStatus()), 0x03);
    QCOMPARE(rig.sim->alStatusCode(), uint16_t(0));
}

// With the NeverBoot fault the boot value changes nothing: BOOT is refused from PRE-OP.
void TestEcatSim::neverBoot()
{
    EcatSlaveSimulator::Options o;
    o.faults.push_back({FaultKind::NeverBoot, 1, 1, 0});
    Rig rig(o);
    START_RIG(rig);
    QVERIFY(!rig.toBoot());
    // Leaves time for a delayed restart that would have shown up, so the checks below catch it.
    QThread::msleep(50);
    QCOMPARE(rig.sim->firmware(), Firmware::User);
    QCOMPARE(int(rig.sim->alStatus()), 0x12);
    QCOMPARE(rig.sim->alStatusCode(), alcode::InvalidStateChange);
}

// Right after the download the boot loader is running (BootLoader), and a BOOT request with the
// standard areas still programmed leaves it in INIT with the error flag set.
void TestEcatSim::bootNeedsBootstrapMailbox()
{
    // A coupler whose bootstrap mailbox differs from the standard one refuses
    // BOOT while the SyncManagers still hold the standard mailbox, and takes
    // it once the bootstrap mailbox is programmed; FoE then cuts its segments
    // to the bootstrap size.
    EcatSlaveSimulator::Options o;
    o.eeprom.bootRxOffset = 0x1400;
    o.eeprom.bootRxSize = 256;
    o.eeprom.bootTxOffset = 0x1600;
    o.eeprom.bootTxSize = 256;
    Rig rig(o);
    START_RIG(rig);
    rig.configure();
    rig.sdoDownload(0x5000, 3, kBootValue);
    QCOMPARE(rig.sim->firmware(), Firmware::BootLoader);
    rig.master->write(0x0120, le16(0x0003));
    QCOMPARE(int(rig.sim->alStatus()), 0x11);
    QCOMPARE(rig.sim->alStatusCode(), alcode::InvalidMailboxBoot);
    Bytes sms(16, 0);
    put16(sms, 0, 0x1400);
    put16(sms, 2, 256);
    put32(sms, 4, 0x00010026);
    put16(sms, 8, 0x1600);
    put16(sms, 10, 256);
    put32(sms, 12, 0x00010022);
    rig.master->write(0x0800, sms);
    // 0x0013 asks for BOOT and acknowledges the earlier error in the same write.
    rig.master->write(0x0120, le16(0x0013));
    QCOMPARE(int(rig.sim->alStatus()), 0x03);
    // Mailbox I/O on the bootstrap areas now.
    auto foe = [&](uint8_t opcode, uint32_t field, const Bytes &data) {
        Bytes box(256, 0);
        put16(box, 0, uint16_t(6 + data.size()));
        rig.nextCounter = uint8_t(rig.nextCounter % 7 + 1);
        box[5] = uint8_t(4 | (rig.nextCounter << 4));
        box[6] = opcode;
        put32(box, 8, field);
        std::copy(data.begin(), data.end(), box.begin() + 12);
        rig.master->write(0x1400, box);
        int w = 0;
        Bytes reply = rig.master->read(0x1600, 256, &w);
        return w == 1 ? Bytes(reply.begin() + 6, reply.begin() + 6 + get16(reply.data())) : Bytes();
    };
    QCOMPARE(foeField(foe(2, kPassword, {'f'})), 0u);
    Bytes image = pattern(300);
    // The largest segment is 256 − 6 (mailbox header) − 6 (FoE header) = 244 bytes; the remaining
    // 56 bytes of the 300 make the short segment that ends the file.
    QCOMPARE(foeField(foe(3, 1, Bytes(image.begin(), image.begin() + 244))), 1u);
    QVERIFY(!rig.sim->storedFileComplete());
    QCOMPARE(foeField(foe(3, 2, Bytes(image.begin() + 244, image.end()))), 2u);
    QVERIFY(rig.sim->storedFileComplete());
    QCOMPARE(rig.sim->storedFile(), image);
}

// maxData is smLength − 12. 1300 bytes go out as 500, 500, 300; 1000 bytes as 500, 500 and then an
// empty packet; 0 bytes as one empty packet; 700 bytes with a 128-byte mailbox as six packets of
// 116 and one of 4.
void TestEcatSim::foeWriteStoresFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("smLength");
    QTest::newRow("short last segment") << 1300 << 512;
    QTest::newRow("multiple of maxdata: empty last") << 1000 << 512;
    QTest::newRow("empty file") << 0 << 512;
    QTest::newRow("128-byte mailbox") << 700 << 128;
}

// The EEPROM's standard and bootstrap receive sizes are set to the size the rig programs, so BOOT
// is not refused for a mailbox mismatch.
void TestEcatSim::foeWriteStoresFile()
{
    QFETCH(int, size);
    QFETCH(int, smLength);
    EcatSlaveSimulator::Options o;
    o.eeprom.stdRxSize = o.eeprom.bootRxSize = uint16_t(smLength);
    Rig rig(o);
    START_RIG(rig);
    QVERIFY(rig.toBoot(uint16_t(smLength)));
    Bytes image = pattern(size_t(size));
    std::string name = "fw.bin";
    Bytes ack = rig.foe(2, kPassword, Bytes(name.begin(), name.end()));
    QCOMPARE(int(foeOpcode(ack)), 4);
    QCOMPARE(foeField(ack), 0u);
    // A segment that fills the mailbox means more will follow, so the loop keeps going after a
    // full one. lastFull starts true, so even an empty file sends one packet.
    size_t maxData = size_t(smLength) - 12, sent = 0;
    uint32_t packet = 0;
    bool lastFull = true;
    while (sent < image.size() || lastFull) {
        size_t n = std::min(maxData, image.size() - sent);
        ack = rig.foe(3, ++packet, Bytes(image.begin() + long(sent), image.begin() + long(sent + n)));
        QCOMPARE(int(foeOpcode(ack)), 4);
        QCOMPARE(foeField(ack), packet);
        sent += n;
        lastFull = n == maxData;
    }
    QVERIFY(rig.sim->storedFileComplete());
    QCOMPARE(rig.sim->storedFile(), image);
    QCOMPARE(rig.sim->storedFileName(), name);
    QCOMPARE(rig.sim->completeDownloads(), 1);
    // Asked to leave BOOT, the boot loader starts the new image.
    rig.master->write(0x0120, le16(0x0002));
    QCOMPARE(rig.sim->firmware(), Firmware::User);
    QCOMPARE(int(rig.sim->alStatus()), 0x02);
}

// fault is given in the same text form the command line takes; failAt is the packet whose answer
// is checked (0 for the write request); type is the mailbox type that answer must carry.
void TestEcatSim::foeFaults_data()
{
    QTest::addColumn<QString>("fault");  // as the command takes it
    QTest::addColumn<int>("failAt");     // packet whose answer is checked (0 = WRQ)
    QTest::addColumn<int>("opcode");
    QTest::addColumn<quint32>("field");
    QTest::addColumn<int>("type");  // mailbox type of the answer

    QTest::newRow("busy on the write request") << "foe-busy-wrq:1" << 0 << 6 << 0u << 4;
    QTest::newRow("busy on a data segment") << "foe-busy-data:2" << 2 << 6 << 0u << 4;
    QTest::newRow("error on a data segment") << "foe-error:2:1:0x8003" << 2 << 5 << 0x8003u << 4;
    QTest::newRow("error on the write request") << "foe-error:0:1:0x800B" << 0 << 5 << 0x800Bu << 4;
    QTest::newRow("file not found") << "foe-not-found" << 0 << 5 << 0x8001u << 4;
    QTest::newRow("wrong password") << "wrong-password" << 0 << 5 << 0x8002u << 4;
    QTest::newRow("ack with a wrong number") << "foe-wrong-ack:1" << 1 << 4 << 2u << 4;
    QTest::newRow("ack of the request wrong") << "foe-wrong-ack:0:1:4" << 0 << 4 << 5u << 4;
    QTest::newRow("DATA in answer to DATA") << "foe-unexpected:2" << 2 << 3 << 2u << 4;
    QTest::newRow("RRQ in answer to the request") << "foe-unexpected:0:1:1" << 0 << 1 << 0u << 4;
    QTest::newRow("CoE in answer to DATA") << "foe-coe-reply:1" << 1 << 0 << 0u << 3;
}

// Each packet holds 500 bytes of the 2000-byte image. Every answer before failAt must be an ACK,
// and the answer to packet failAt (or to the write request when failAt is 0) is the one checked.
void TestEcatSim::foeFaults()
{
    QFETCH(QString, fault);
    QFETCH(int, failAt);
    QFETCH(int, opcode);
    QFETCH(quint32, field);
    QFETCH(int, type);
    EcatSlaveSimulator::Options o;
    Fault f;
    std::string error;
    QVERIFY2(parseFault(fault.toStdString(), &f, &error), error.c_str());
    o.faults.push_back(f);
    Rig rig(o);
    START_RIG(rig);
    QVERIFY(rig.toBoot());
    Bytes image = pattern(2000);
    Bytes r = rig.foe(2, kPassword, {'f', 'w'});
    for (int packet = 1; packet <= failAt; ++packet) {
        QCOMPARE(int(foeOpcode(r)), 4);
        r = rig.foe(3, uint32_t(packet), Bytes(image.begin() + (packet - 1) * 500, image.begin() + packet * 500));
    }
    // The mailbox type comes from the last receiveMailbox(); a CoE answer ends the check here,
    // because its payload is not FoE.
    QCOMPARE(int(rig.lastType), type);
    if (type != 4)
        return;
    QCOMPARE(int(foeOpcode(r)), opcode);
    // The BUSY field carries progress, so only its top 16 bits are required to be zero.
    if (opcode == 6)
        QCOMPARE(foeField(r) >> 16, 0u);  // "done" of "entire": progress only
    else
        QCOMPARE(foeField(r), field);
    // No row finishes the file, so it must never be marked complete.
    QVERIFY(!rig.sim->storedFileComplete());
}

void TestEcatSim::foeBusyThenAccepts()
{
    // Busy on the first two write requests and twice on packet 2: the same
    // packet sent again is then taken, and a wrong packet number afterwards
    // kills the transfer (0x8005).
    EcatSlaveSimulator::Options o;
    o.faults.push_back({FaultKind::FoeBusyData, 2, 2, 0});
    o.faults.push_back({FaultKind::FoeBusyWrq, 1, 2, 0});
    Rig rig(o);
    START_RIG(rig);
    QVERIFY(rig.toBoot());
    Bytes image = pattern(1200);
    for (int i = 0; i < 2; ++i)  // each request asked again is busy too
        QCOMPARE(int(foeOpcode(rig.foe(2, kPassword, {'f'}))), 6);
    Bytes first = rig.foe(2, kPassword, {'f'});
    QCOMPARE(int(foeOpcode(first)), 4);
    QCOMPARE(foeField(first), 0u);
    QCOMPARE(foeField(rig.foe(3, 1, Bytes(image.begin(), image.begin() + 500))), 1u);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(int(foeOpcode(rig.foe(3, 2, Bytes(image.begin() + 500, image.begin() + 1000)))), 6);
    Bytes ack = rig.foe(3, 2, Bytes(image.begin() + 500, image.begin() + 1000));
    QCOMPARE(int(foeOpcode(ack)), 4);
    QCOMPARE(foeField(ack), 2u);
    // Packet 4 straight after packet 2 skips a number, which ends the transfer; the stored file
    // keeps the first 1000 bytes.
    Bytes err = rig.foe(3, 4, Bytes(image.begin() + 1000, image.end()));
    QCOMPARE(int(foeOpcode(err)), 5);
    QCOMPARE(foeField(err), foeerr::PacketNumberWrong);
    QCOMPARE(rig.sim->storedFile(), Bytes(image.begin(), image.begin() + 1000));
    QVERIFY(!rig.sim->storedFileComplete());
}

// One complete 100-byte write is taken, then a second write request is left open. Asked for INIT,
// the boot loader then stays in BOOT with the error flag (0x13) and no valid firmware.
void TestEcatSim::bootLoaderLeavesBootOnlyWithImage()
{
    Rig rig;
    START_RIG(rig);
    QVERIFY(rig.toBoot());
    // In the boot loader the old firmware is still intact until a write starts.
    QCOMPARE(int(foeOpcode(rig.foe(2, kPassword, {'f'}))), 4);
    QCOMPARE(int(foeOpcode(rig.foe(3, 1, pattern(100)))), 4);
    QVERIFY(rig.sim->storedFileComplete());
    QCOMPARE(int(foeOpcode(rig.foe(2, kPassword, {'g'}))), 4);  // a second, unfinished write
    rig.master->write(0x0120, le16(0x0001));
    QCOMPARE(int(rig.sim->alStatus()), 0x13);
    QCOMPARE(rig.sim->alStatusCode(), alcode::NoValidFirmware);
    QCOMPARE(rig.sim->firmware(), Firmware::BootLoader);
    // The user firmware answers FoE with "bootstrap only".
    Rig user;
    START_RIG(user);
    user.configure();
    Bytes r = user.foe(2, kPassword, {'f'});
    QCOMPARE(int(foeOpcode(r)), 5);
    QCOMPARE(foeField(r), foeerr::BootstrapOnly);
}

// When the simulator starts in the boot loader, a broadcast INIT with acknowledge, and then
// configure(), leave it in BOOT. Only after a file has been stored does INIT start the user
// firmware.
void TestEcatSim::startInBootStaysThroughInitBroadcast()
{
    EcatSlaveSimulator::Options o;
    o.startInBoot = true;
    Rig rig(o);
    START_RIG(rig);
    // 0x0011 is INIT with the acknowledge bit, as a master broadcasts it while bringing up a
    // segment.
    QCOMPARE(rig.master->wkc(BWR, 0, 0x0120, le16(0x0011)), 1);
    rig.configure(true);
    QCOMPARE(rig.master->alStatus() & 0x0F, 0x03);
    QCOMPARE(rig.sim->alStatusCode(), alcode::NoValidFirmware);
    // The mailbox serves FoE in BOOT, error bit or not.
    QCOMPARE(int(foeOpcode(rig.foe(2, kPassword, {'f'}))), 4);
    QCOMPARE(int(foeOpcode(rig.foe(3, 1, pattern(10)))), 4);
    rig.master->write(0x0120, le16(0x0011));
    QCOMPARE(rig.sim->firmware(), Firmware::User);
    QCOMPARE(int(rig.sim->alStatus()), 0x01);
}

// replied: a reply must come back; processed: the APWR's station address must have been taken;
// minDelayMs: the shortest time the reply may take.
void TestEcatSim::frameFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("replied");
    QTest::addColumn<bool>("processed");  // the station address was taken
    QTest::addColumn<int>("minDelayMs");

    QTest::newRow("dropped") << "drop-frame:2" << false << false << 0;
    QTest::newRow("reply lost") << "lose-reply:2" << false << true << 0;
    QTest::newRow("late") << "late-frame:2:1:80" << true << true << 80;
    // The fault is meant for the third frame, which this test never sends, so the second frame
    // goes through normally.
    QTest::newRow("other frame") << "drop-frame:3" << true << true << 0;
}

// The BRD is frame 1 and the APWR carrying 0x1234 is frame 2, the one the faults point at. The 500
// ms timeout leaves room for the 80 ms late reply.
void TestEcatSim::frameFaults()
{
    QFETCH(QString, fault);
    QFETCH(bool, replied);
    QFETCH(bool, processed);
    QFETCH(int, minDelayMs);
    EcatSlaveSimulator::Options o;
    Fault f;
    QVERIFY(parseFault(fault.toStdString(), &f, nullptr));
    o.faults.push_back(f);
    Rig rig(o);
    START_RIG(rig);
    QCOMPARE(rig.master->wkc(BRD, 0, 0, Bytes(2, 0)), 1);
    auto t0 = std::chrono::steady_clock::now();
    auto r = rig.master->dg(APWR, 0, 0x0010, le16(0x1234), 500);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    QCOMPARE(bool(r), replied);
    if (replied)
        QVERIFY2(ms >= minDelayMs, qPrintable(QString::number(ms)));
    QCOMPARE(rig.sim->stationAddress() == 0x1234, processed);
    // Both frames are recorded, even one that was dropped or whose reply was lost.
    QCOMPARE(rig.sim->frameCount(), size_t(2));
}

// The reply is held back 300 ms: a 150 ms wait misses it, and the following wait of up to 1000 ms
// gets it.
void TestEcatSim::mailboxReplyDelayed()
{
    EcatSlaveSimulator::Options o;
    o.faults.push_back({FaultKind::MailboxDelay, 1, 1, 300});
    Rig rig(o);
    START_RIG(rig);
    rig.configure();
    rig.sendMailbox(3, {0x00, 0x20, 0x23, 0x00, 0x50, 0x03, 1, 0, 0, 0});
    QVERIFY(rig.receiveMailbox(150).empty());  // past the master's time-out
    Bytes late = rig.receiveMailbox(1000);
    QCOMPARE(late.size(), size_t(10));
    QCOMPARE(int(late[2]), 0x60);
}

// With the NoSlave fault nothing answers and the AL control write has no effect, yet each frame is
// still recorded.
void TestEcatSim::noSlave()
{
    EcatSlaveSimulator::Options o;
    o.faults.push_back({FaultKind::NoSlave, 1, 1, 0});
    Rig rig(o);
    START_RIG(rig);
    QVERIFY(!rig.master->dg(BRD, 0, 0, Bytes(2, 0), 100));
    QVERIFY(!rig.master->dg(BWR, 0, 0x0120, le16(0x11), 100));
    QCOMPARE(rig.sim->frameCount(), size_t(2));  // seen and recorded all the same
    QCOMPARE(int(rig.sim->alStatus()), 0x01);
}

// Saves the captured frames as a pcap and has tshark decode them. No frame may be malformed, and
// the FoE and CoE fields must come out with the expected values.
void TestEcatSim::wiresharkDecodesExchange()
{
    if (!runCommand("command -v tshark"))
        QSKIP("tshark is not installed");
    Rig rig;
    START_RIG(rig);
    QVERIFY(rig.toBoot());
    rig.foe(2, kPassword, {'f', 'w', '.', 'b', 'i', 'n'});
    rig.foe(3, 1, pattern(500));
    rig.foe(3, 2, pattern(20));
    QTemporaryDir dir;
    std::string pcap = dir.filePath("sim.pcap").toStdString();
    QVERIFY(writePcap(pcap, rig.sim->frames()));
    std::string out;
    // The braces group the tshark call so that only its own stderr is sent to /dev/null.
    auto tshark = [&](const std::string &args) { return runCommand("{ tshark -r " + pcap + " " + args + " 2>/dev/null; }", &out); };
    QVERIFY(tshark("-Y _ws.malformed -T fields -e frame.number"));
    QVERIFY2(out.empty(), out.c_str());
    QVERIFY(tshark("-Y ecat_mailbox.foe -T fields -e eth.src -e ecat_mailbox.foe_opmode -e ecat_mailbox.foe_packetno"));
    // Requests from the master and answers from the slave (processed bit).
    QVERIFY2(out.find("01:01:01:01:01:01\t0x02") != std::string::npos, out.c_str());
    QVERIFY2(out.find("03:01:01:01:01:01\t0x04\t0") != std::string::npos, out.c_str());
    QVERIFY2(out.find("01:01:01:01:01:01\t0x03\t2") != std::string::npos, out.c_str());
    QVERIFY2(out.find("03:01:01:01:01:01\t0x04\t2") != std::string::npos, out.c_str());
    QVERIFY(tshark("-Y ecat_mailbox.coe -T fields -e ecat_mailbox.coe.sdoidx -e ecat_mailbox.coe.sdosub"
                   " -e ecat_mailbox.coe.sdodata"));
    // The SDO download toBoot() makes: index 0x5000, subindex 3, value kBootValue.
    QVERIFY2(out.find("0x5000\t0x03\t0x63a1d5f0") != std::string::npos, out.c_str());
}

// Runs the built executable: --help must exit 0 and mention --fault, an unknown fault must exit 2,
// and a normal run is then started in BOOT with the store and pcap files written to a temporary
// directory.
void TestEcatSim::command()
{
    VethPair veth("fes");
    QVERIFY2(veth.ok(), veth.error().c_str());
    QTemporaryDir dir;
    QProcess help;
    help.start(FLASHMERE_ECAT_SIM, {"--help"});
    QVERIFY(help.waitForFinished(5000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(help.readAllStandardOutput().contains("--fault SPEC"));
    QProcess bad;
    bad.start(FLASHMERE_ECAT_SIM, {"-i", QString::fromStdString(veth.slave()), "--fault", "no-such-fault"});
    QVERIFY(bad.waitForFinished(5000));
    QCOMPARE(bad.exitCode(), 2);

    QProcess sim;
    sim.start(FLASHMERE_ECAT_SIM, {"-i", QString::fromStdString(veth.slave()), "--boot", "--store",
                                   dir.filePath("stored.bin"), "--pcap", dir.filePath("seen.pcap")});
    // The first line on stdout is the interface name; waiting for it means the simulator is ready
    // to take frames.
    QVERIFY(sim.waitForReadyRead(5000));
    QCOMPARE(sim.readLine().trimmed(), QByteArray(veth.slave().c_str()));
    RawMaster master(veth.master());
    QVERIFY(master.ok());
    QCOMPARE(master.wkc(BRD, 0, 0, Bytes(2, 0)), 1);
    auto st = master.dg(BRD, 0, 0x0130, Bytes(2, 0));
    QVERIFY(st);
    QCOMPARE(int(st->data()[0]), 0x03);
    // terminate() asks the process to stop; it must exit 0 and print its summary to stderr.
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
    QByteArray summary = sim.readAllStandardError();
    QVERIFY(QFile::exists(dir.filePath("stored.bin")));
    QFile pcap(dir.filePath("seen.pcap"));
    QVERIFY(pcap.open(QIODevice::ReadOnly));
    const QByteArray seen = pcap.readAll();
    // Every frame the simulator kept, in hex, to tell what an unexpected one was.
    QByteArray frames;
    // Classic pcap: a 24-byte file header, then for each record a 16-byte header whose captured
    // length sits at offset 8, followed by that many bytes.
    for (int at = 24; at + 16 <= seen.size();) {
        const int length = int(qFromLittleEndian<quint32>(seen.constData() + at + 8));
        frames += seen.mid(at + 16, length).toHex() + '\n';
        at += 16 + length;
    }
    QVERIFY2(summary.contains("frames received: 2, state: BOOT, firmware: boot loader"),
             (summary + frames).constData());
    // 24 + 4 record headers of 16 + four 30-byte frames (two BRD requests and their two replies).
    QVERIFY2(seen.size() == 24 + 4 * 16 + 2 * 2 * 30, frames.constData());  // two frames, two replies
}

void TestEcatSim::socketTakesOnlyItsInterface()
{
    // Another pair carries a steady stream of EtherCAT frames (another test
    // beside this one): a simulator's socket on this pair must never hold
    // one of them, not even one that came while the socket was being made.
    VethPair mine("fem");
    VethPair other("feo");
    QVERIFY2(mine.ok() && other.ok(), (mine.error() + other.error()).c_str());
    // Sends on the master end of the other pair, so frames for that pair reach only its own slave
    // end.
    const int flood = sim_support::openPacketSocket(other.master(), kEtherTypeEcat);
    QVERIFY(flood >= 0);
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread sender([&] {
        const Bytes frame = RawMaster::frame({{BRD, 0, 0, Bytes(2, 0)}}, 0);
        while (!stop)
            if (send(flood, frame.data(), frame.size(), 0) > 0)
                ++sent;
    });
    // Waits until the flood is running before any socket on `mine` is opened.
    while (sent < 1000)
        std::this_thread::yield();
    int failedSockets = 0;
    int foreign = 0;
    // Nothing is ever sent on `mine`, so any frame read from a fresh socket (drained without
    // blocking) came from the other pair.
    for (int i = 0; i < 300; ++i) {
        const int fd = sim_support::openPacketSocket(mine.slave(), kEtherTypeEcat);
        if (fd < 0) {
            ++failedSockets;
            continue;
        }
        uint8_t buffer[256];
        while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            ++foreign;
        close(fd);
    }
    // stop is atomic, so the sender thread sees it and ends before its socket is closed.
    stop = true;
    sender.join();
    close(flood);
    QCOMPARE(failedSockets, 0);
    QCOMPARE(foreign, 0);
}

void TestEcatSim::segmentAddressing_data()
{
    // Three slaves with station addresses 0x1001..0x1003 and 0x0101, 0x0202,
    // 0x0404 in register 0x0200; `after` is that register in each slave once
    // the datagram has passed.
    QTest::addColumn<int>("cmd");
    QTest::addColumn<int>("adp");
    QTest::addColumn<int>("ado");
    QTest::addColumn<int>("data");  // two bytes
    QTest::addColumn<int>("wkc");
    QTest::addColumn<int>("adpBack");
    QTest::addColumn<int>("dataBack");
    QTest::addColumn<QList<int>>("after");

    const QList<int> same{0x0101, 0x0202, 0x0404};
    // ADP comes back raised by one per slave: 0 + 3 = 3, 0xFFFF + 3 = 2, 0xFFFE + 3 = 1, and
    // 0xFFFD + 3 = 0 when nobody is at position 4.
    QTest::newRow("APRD position 1") << int(APRD) << 0x0000 << 0x0010 << 0 << 1 << 3 << 0x1001 << same;
    QTest::newRow("APRD position 2") << int(APRD) << 0xFFFF << 0x0010 << 0 << 1 << 2 << 0x1002 << same;
    QTest::newRow("APRD position 3") << int(APRD) << 0xFFFE << 0x0010 << 0 << 1 << 1 << 0x1003 << same;
    QTest::newRow("APRD position 4: nobody") << int(APRD) << 0xFFFD << 0x0010 << 0 << 0 << 0 << 0 << same;
    QTest::newRow("BRD counts the slaves") << int(BRD) << 0 << 0x0130 << 0 << 3 << 3 << 0x0001 << same;
    // 0x8000 | 0x0101 | 0x0202 | 0x0404 = 0x8707.
    QTest::newRow("BRD ORs every slave's bytes") << int(BRD) << 0 << 0x0200 << 0x8000 << 3 << 3 << 0x8707 << same;
    QTest::newRow("FPRD slave 2") << int(FPRD) << 0x1002 << 0x0010 << 0 << 1 << 0x1002 << 0x1002 << same;
    QTest::newRow("FPRD unknown station") << int(FPRD) << 0x1004 << 0x0010 << 0 << 0 << 0x1004 << 0 << same;
    QTest::newRow("FPWR slave 3") << int(FPWR) << 0x1003 << 0x0200 << 0x0008 << 1 << 0x1003 << 0x0008
                                  << QList<int>{0x0101, 0x0202, 0x0008};
    QTest::newRow("APWR position 2") << int(APWR) << 0xFFFF << 0x0200 << 0x0009 << 1 << 2 << 0x0009
                                     << QList<int>{0x0101, 0x0009, 0x0404};
    QTest::newRow("BWR every slave") << int(BWR) << 0 << 0x0200 << 0x0010 << 3 << 3 << 0x0010
                                     << QList<int>{0x0010, 0x0010, 0x0010};
    QTest::newRow("APRW position 3") << int(APRW) << 0xFFFE << 0x0200 << 0x0020 << 3 << 1 << 0x0404
                                     << QList<int>{0x0101, 0x0202, 0x0020};
    QTest::newRow("FPRW slave 1") << int(FPRW) << 0x1001 << 0x0200 << 0x0030 << 3 << 0x1001 << 0x0101
                                  << QList<int>{0x0030, 0x0202, 0x0404};
    // Each slave writes the data as it comes from the slave before it.
    QTest::newRow("BRW") << int(BRW) << 0 << 0x0200 << 0x4000 << 9 << 3 << 0x4707
                         << QList<int>{0x4000, 0x4101, 0x4303};
    // Slave 1 writes 0x5555 before position 2 reads; position 2 puts 0x0202 into the data, which
    // slave 3 then writes.
    QTest::newRow("ARMW: position 2 reads, the others write") << int(ARMW) << 0xFFFF << 0x0200 << 0x5555 << 3 << 2
                                                              << 0x0202 << QList<int>{0x5555, 0x0202, 0x0202};
    QTest::newRow("FRMW: slave 1 reads, the others write") << int(FRMW) << 0x1001 << 0x0200 << 0 << 3 << 0x1001
                                                           << 0x0101 << QList<int>{0x0101, 0x0101, 0x0101};
    QTest::newRow("NOP") << int(NOP) << 0 << 0x0200 << 0x0077 << 0 << 0 << 0x0077 << same;
    QTest::newRow("LWR passed on") << int(LWR) << 0 << 0 << 0x0077 << 0 << 0 << 0x0077 << same;
}

// Gives slave p (at ADP 1 − p, so 0, 0xFFFF and 0xFFFE) station address 0x1000 + p and register
// 0x0200 set to 0x0101 << (p − 1). It then sends the row's datagram and reads register 0x0200 back
// from each slave.
void TestEcatSim::segmentAddressing()
{
    QFETCH(int, cmd);
    QFETCH(int, adp);
    QFETCH(int, ado);
    QFETCH(int, data);
    QFETCH(int, wkc);
    QFETCH(int, adpBack);
    QFETCH(int, dataBack);
    QFETCH(QList<int>, after);
    Rig rig(segmentOptions());
    START_RIG(rig);
    for (int position = 1; position <= 3; ++position) {
        const uint16_t at = uint16_t(1 - position);
        QCOMPARE(rig.master->wkc(APWR, at, 0x0010, le16(uint16_t(0x1000 + position))), 1);
        QCOMPARE(rig.master->wkc(APWR, at, 0x0200, le16(uint16_t(0x0101 << (position - 1)))), 1);
    }
    const size_t framesBefore = rig.sim->frameCount();
    auto r = rig.master->dg(uint8_t(cmd), uint16_t(adp), uint16_t(ado), le16(uint16_t(data)));
    QVERIFY(r);
    QCOMPARE(int(r->lastWkc()), wkc);
    QCOMPARE(int(r->datagrams[0].adp), adpBack);
    QCOMPARE(int(get16(r->data().data())), dataBack);
    // The whole segment answers a frame with a single record, not one record per slave.
    QCOMPARE(rig.sim->frameCount(), framesBefore + 1);  // one segment, one record
    for (int position = 1; position <= 3; ++position) {
        auto mask = rig.master->dg(APRD, uint16_t(1 - position), 0x0200, Bytes(2, 0));
        QVERIFY(mask && mask->lastWkc() == 1);
        QCOMPARE(int(get16(mask->data().data())), after[position - 1]);
        QCOMPARE(int(rig.sim->slave(position).stationAddress()), 0x1000 + position);
    }
}

// Each slave answers SII reads at its own position with its own vendor (word 0x08), product (0x0A)
// and serial (0x0E).
void TestEcatSim::segmentSiiByPosition()
{
    const EcatSlaveSimulator::Options o = segmentOptions();
    Rig rig(o);
    START_RIG(rig);
    QCOMPARE(rig.sim->slaveCount(), 3);
    for (int position = 1; position <= 3; ++position) {
        const EepromConfig &e = position == 1 ? o.eeprom : o.furtherSlaves[size_t(position - 2)].eeprom;
        const uint16_t adp = uint16_t(1 - position);
        const Bytes vendor = siiRead(*rig.master, adp, 0x08);
        const Bytes product = siiRead(*rig.master, adp, 0x0A);
        const Bytes serial = siiRead(*rig.master, adp, 0x0E);
        QVERIFY(vendor.size() == 4 && product.size() == 4 && serial.size() == 4);
        QCOMPARE(get32(vendor.data()), e.vendorId);
        QCOMPARE(get32(product.data()), e.productCode);
        QCOMPARE(get32(serial.data()), e.serial);
        // The Strings category comes first: string count, length, name.
        Bytes strings;
        // The Strings category starts at word 0x40, so its data starts at 0x42. Four reads of two
        // words give 16 bytes: the count, the length, and a name of up to 14 characters, which
        // holds "Qm-ECAT #1".
        for (uint32_t word = 0x42; word < 0x4A; word += 2) {
            const Bytes w = siiRead(*rig.master, adp, word);
            strings.insert(strings.end(), w.begin(), w.end());
        }
        QCOMPARE(strings.size(), size_t(16));
        QCOMPARE(std::string(strings.begin() + 2, strings.begin() + 2 + strings[1]), e.name);
    }
    QVERIFY(siiRead(*rig.master, 0xFFFD, 0x08).empty());  // nobody at position 4
}

// After each update the address is set back to 0x2000 + p, so only the slave being updated holds
// kStation, and FPRD/FPWR reach just that one.
void TestEcatSim::segmentUpdatesOnlyItsSlave()
{
    // Slaves 1 and 3 are given a file each and started again; then slave 2
    // is taken to BOOT and given its file. Each download reaches its slave
    // only, and the others keep their state and their stored file.
    Rig rig(segmentOptions());
    START_RIG(rig);
    // Own addresses away from kStation, which the rig's mailbox helpers use.
    auto ownAddress = [&](int position) {
        return rig.master->wkc(APWR, uint16_t(1 - position), 0x0010, le16(uint16_t(0x2000 + position)));
    };
    for (int position = 1; position <= 3; ++position)
        QCOMPARE(ownAddress(position), 1);
    std::vector<Bytes> images = {pattern(600, 1), pattern(700, 2), pattern(800, 3)};
    for (int position : {1, 3, 2}) {
        const Bytes &image = images[size_t(position - 1)];
        // configure(), called inside toBoot(), writes kStation at this auto-increment address.
        rig.position = uint16_t(1 - position);
        QVERIFY(rig.toBoot());
        QCOMPARE(int(foeOpcode(rig.foe(2, kPassword, {'f', 'w'}))), 4);
        // 500 bytes and then the 100 to 300 left over: the short second segment ends each file.
        QCOMPARE(foeField(rig.foe(3, 1, Bytes(image.begin(), image.begin() + 500))), 1u);
        QCOMPARE(foeField(rig.foe(3, 2, Bytes(image.begin() + 500, image.end()))), 2u);
        if (position != 2)
            QCOMPARE(rig.master->write(0x0120, le16(0x0001)), 1);  // starts the new image
        QCOMPARE(ownAddress(position), 1);
    }
    // On the wire: slave 2 in BOOT, the others in INIT, no error anywhere.
    const int states[] = {0x01, 0x03, 0x01};
    for (int position = 1; position <= 3; ++position) {
        auto st = rig.master->dg(APRD, uint16_t(1 - position), 0x0130, Bytes(2, 0));
        QVERIFY(st && st->lastWkc() == 1);
        QCOMPARE(int(st->data()[0]), states[position - 1]);
    }
    for (int position = 1; position <= 3; ++position) {
        // Each slave has its own download counts, stored file and boot request object, so no slave
        // picked up another's transfer.
        const EcatSlaveSimulator::Slave slave = rig.sim->slave(position);
        QCOMPARE(int(slave.alStatus()), states[position - 1]);
        QCOMPARE(slave.firmware(), position == 2 ? Firmware::BootLoader : Firmware::User);
        QCOMPARE(slave.storedFile(), images[size_t(position - 1)]);
        QVERIFY(slave.storedFileComplete());
        QCOMPARE(slave.foeWriteRequests(), 1);
        QCOMPARE(slave.completeDownloads(), 1);
        QCOMPARE(slave.bootRequestObject(), kBootValue);
    }
    // Slave 1's queries are the simulator's own.
    QCOMPARE(rig.sim->storedFile(), images[0]);
    QCOMPARE(rig.sim->mailboxes().size(), rig.sim->slave(1).mailboxes().size());
}

// Three argument sets must each be refused with exit code 2. Then three slaves run with --boot and
// --product applied to slave 2 only.
void TestEcatSim::commandRunsSegment()
{
    VethPair veth("fes");
    QVERIFY2(veth.ok(), veth.error().c_str());
    const QString slaveEnd = QString::fromStdString(veth.slave());
    for (const QStringList &bad : {QStringList{"--slaves", "0"}, QStringList{"--slaves", "3", "--slave", "4"},
                                   QStringList{"--slaves", "2", "--slave", "2", "--fault", "drop-frame:3"}}) {
        QProcess refused;
        refused.start(FLASHMERE_ECAT_SIM, QStringList{"-i", slaveEnd} + bad);
        QVERIFY(refused.waitForFinished(5000));
        QVERIFY2(refused.exitCode() == 2, qPrintable(bad.join(' ')));
    }
    QProcess sim;
    sim.start(FLASHMERE_ECAT_SIM, {"-i", slaveEnd, "--slaves", "3", "--name", "Qm-ECAT", "--slave", "2", "--boot",
                                   "--product", "0x1234"});
    QVERIFY(sim.waitForReadyRead(5000));
    QCOMPARE(sim.readLine().trimmed(), QByteArray(veth.slave().c_str()));
    RawMaster master(veth.master());
    QVERIFY(master.ok());
    auto st = master.dg(BRD, 0, 0x0130, Bytes(2, 0));
    QVERIFY(st);
    QCOMPARE(int(st->lastWkc()), 3);
    // BRD ORs slave 2's BOOT (0x03) with the others' INIT (0x01), and each of the three slaves
    // counts once.
    QCOMPARE(int(st->data()[0]), 0x01 | 0x03);
    for (int position = 1; position <= 3; ++position) {
        const uint16_t adp = uint16_t(1 - position);
        const Bytes serial = siiRead(master, adp, 0x0E);
        const Bytes product = siiRead(master, adp, 0x0A);
        QVERIFY(serial.size() == 4 && product.size() == 4);
        // Serials equal the position; only slave 2 takes the product code given on the command
        // line.
        QCOMPARE(get32(serial.data()), uint32_t(position));
        QCOMPARE(get32(product.data()), position == 2 ? 0x1234u : EepromConfig().productCode);
    }
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
    const QByteArray summary = sim.readAllStandardError();
    QVERIFY2(summary.contains("state: INIT, firmware: user") &&
                 summary.contains("slave 2: state: BOOT, firmware: boot loader") &&
                 summary.contains("slave 3: state: INIT, firmware: user"),
             summary.constData());
}

// Builds main() without a GUI application. The moc include below is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestEcatSim)
#include "tst_ecat_sim.moc"
