// A simulated Qm-ECAT coupler: an EtherCAT segment of one or more slaves on a
// network interface (normally one end of a veth pair), answering the master's
// frames through a raw AF_PACKET socket of its own.
//
// The segment
// - A frame passes slave 1, 2, ..., N in order and comes back; every slave
//   handles every datagram as it arrives from the slave before it. A
//   position-addressed datagram is taken by the slave that sees its ADP at
//   0 (each slave adds one to it on the way), a node-addressed one by the
//   slave whose station address (or enabled alias) it names, a broadcast by
//   every slave (reads ORed together); each slave that takes a datagram adds
//   its share to the working counter, so a BRD counts the slaves.
// - Each slave has its own EEPROM image, registers, AL state machine,
//   mailboxes, boot request object, stored file and faults. The frame faults
//   (no-slave, drop-frame, lose-reply, late-frame, hold-state-read) act on
//   the whole segment and are taken from slave 1's list only.
//
// What each slave models
// - The slave controller: register reads and writes with the working-counter
//   rules of an ESC for the position, node and broadcast commands (APRD, APWR,
//   APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, ARMW, FRMW; logical commands are
//   passed on untouched, NOP is ignored). The station address, the AL control,
//   status and status code, SyncManagers 0 and 1 as mailboxes (full/empty, the
//   "last byte" rule, the repeat request and its acknowledge) and the SII
//   EEPROM interface with an EEPROM image built from EepromConfig.
// - The application: the AL state machine (BOOT only from INIT), a CoE
//   expedited SDO download server and, in the boot loader, an FoE write server.
//
// How the coupler reaches its boot loader
// - The user firmware refuses BOOT (code 0x0013, bootstrap not supported).
//   In PRE-OP or higher it takes an SDO download of the boot request value to
//   0x5000:3; it answers the download and, once the master has read that
//   answer from SM1 (plus Options::bootRestartDelayMs), restarts into its boot
//   loader. A restart is local: the ESC keeps its registers (station address,
//   SyncManagers, AL control) and the boot loader starts with AL status INIT,
//   no error, then evaluates the AL control register like any application that
//   has just started. A BOOT request written before or after the restart
//   therefore takes it INIT -> BOOT (with the bootstrap mailbox check, 0x0015).
// - The boot loader knows INIT and BOOT only, and serves its mailbox only
//   while SyncManagers 0 and 1 hold the bootstrap mailbox. Asked to leave BOOT (a request
//   for any other state) it starts the stored image if one was completely
//   written: the user firmware restarts in INIT and then evaluates the pending
//   request (so PRE-OP reaches PRE-OP). Without a complete image it has nothing
//   to start and stays in BOOT, refusing with 0x0014 (no valid firmware); this
//   is how a coupler whose download ended early is still found in BOOT by the
//   next master, which is what makes a new download possible.
//
// Time: the simulator answers each frame as soon as it has processed it;
// faults add delays or drop frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ecat_sim {

constexpr uint16_t kEtherTypeEcat = 0x88A4;

namespace al {
constexpr uint8_t Init = 0x01;
constexpr uint8_t PreOp = 0x02;
constexpr uint8_t Boot = 0x03;
constexpr uint8_t SafeOp = 0x04;
constexpr uint8_t Op = 0x08;
constexpr uint8_t ErrorBit = 0x10;
}  // namespace al

namespace alcode {
constexpr uint16_t None = 0x0000;
constexpr uint16_t InvalidStateChange = 0x0011;
constexpr uint16_t UnknownState = 0x0012;
constexpr uint16_t BootstrapNotSupported = 0x0013;
constexpr uint16_t NoValidFirmware = 0x0014;
constexpr uint16_t InvalidMailboxBoot = 0x0015;
constexpr uint16_t InvalidMailboxPreOp = 0x0016;
}  // namespace alcode

namespace foeerr {
constexpr uint32_t NotDefined = 0x8000;
constexpr uint32_t NotFound = 0x8001;
constexpr uint32_t AccessDenied = 0x8002;
constexpr uint32_t DiskFull = 0x8003;
constexpr uint32_t Illegal = 0x8004;
constexpr uint32_t PacketNumberWrong = 0x8005;
constexpr uint32_t BootstrapOnly = 0x8008;
constexpr uint32_t NotInBootstrap = 0x8009;
}  // namespace foeerr

// The contents of the slave's SII EEPROM that matter here.
struct EepromConfig {
    uint32_t vendorId = 0x00000A5E;
    uint32_t productCode = 0x0000ECA7;
    uint32_t revision = 0x00010003;
    uint32_t serial = 0x00000001;
    uint16_t alias = 0;
    // Standard mailbox (SII words 0x0018..0x001B): SM0 receive, SM1 send.
    uint16_t stdRxOffset = 0x1000, stdRxSize = 512;
    uint16_t stdTxOffset = 0x1200, stdTxSize = 512;
    // Bootstrap mailbox (SII words 0x0014..0x0017).
    uint16_t bootRxOffset = 0x1000, bootRxSize = 512;
    uint16_t bootTxOffset = 0x1200, bootTxSize = 512;
    // SII word 0x001C: bit 2 CoE, bit 3 FoE.
    uint16_t mailboxProtocols = 0x000C;
    // 0x0502 bit 6: the interface returns 8 bytes per read instead of 4.
    bool eightByteReads = false;
    std::string name = "Qm-ECAT";
};

// The EEPROM image (16-bit words) for `config`: configuration area with its
// CRC in word 7, identity, mailbox words, then the Strings, General, FMMU and
// SyncManager categories and the 0xFFFF end marker.
std::vector<uint16_t> buildEepromImage(const EepromConfig &config);

enum class FaultKind {
    NoSlave,         // nothing comes back: frames are seen and recorded only
    NeverBoot,       // the boot request is answered but the firmware never
                     // restarts; every BOOT request is refused (0x0013)
    DropFrame,       // the n-th frame (1-based, counting every received
                     // EtherCAT frame) and the `count`-1 after it are lost on
                     // the way to the slave: not processed, no reply
    LoseReply,       // the n-th frame (and `count`-1 after it) is processed
                     // but its reply is lost on the way back
    LateFrame,       // the reply to the n-th frame (and `count`-1 after it)
                     // leaves `param` ms late
    MailboxDelay,    // the reply to the n-th mailbox request is put into SM1
                     // only after `param` ms
    FoeBusyWrq,      // the n-th write request and the `count`-1 after it
                     // (a master asks again with a new request) are
                     // answered BUSY
    FoeBusyData,     // data packet number n is answered BUSY, `count` times
    FoeError,        // packet n (0 = the write request) is answered by an FoE
                     // error with code `param` (0 means 0x8000)
    FoeNotFound,     // the n-th write request is answered by error 0x8001
    FoeWrongAck,     // the acknowledge of packet n carries n + 1 + param
    WrongPassword,   // the slave expects another password than the master's
                     // (the write request is answered by error 0x8002)
    FoeUnexpected,   // packet n (0 = the write request) is answered by an FoE
                     // packet of opcode `param` (0 means 3, DATA), `count`
                     // times; the packet is not taken
    FoeCoeReply,     // packet n (0 = the write request) is answered by a CoE
                     // SDO response instead of FoE, `count` times; not taken
    FoeBusyDataFor,  // data packet number n is answered BUSY for `param` ms
                     // from the first time it came, with a done count that
                     // rises every 100 ms (an erase in progress)
    HoldMailbox,     // the reply to the n-th mailbox request is kept from SM1
                     // until release()
    HoldStateRead,   // the first read of the AL status that finds the
                     // application in state n, and every frame after it, go
                     // unanswered (recorded, not processed) until release()
    AlError,         // the first `count` times the application enters state n
                     // on a request it shows its error indication, code
                     // `param` (0 means 0x0001), staying in that state
    MailboxFull,     // the n-th mailbox the master writes (n >= 2) and the
                     // `count`-1 after it find SM0 still full: the application
                     // frees SM0 after the mailbox before only once the master
                     // has read SM0's status `param` times (0: never)
};
const char *faultKindName(FaultKind kind);
bool parseFaultKind(const std::string &name, FaultKind *kind);

struct Fault {
    FaultKind kind;
    int n = 1;       // which occurrence / packet number
    int count = 1;   // how many times in a row
    int param = 0;   // milliseconds, error code or offset, by kind
};

// "kind[:n[:count[:param]]]", e.g. "foe-busy-data:3:2", "late-frame:40:1:5",
// "foe-error:0:1:0x8003". Numbers may be decimal or 0x-hex.
bool parseFault(const std::string &text, Fault *fault, std::string *error);

// One EtherCAT frame the simulator received, with the reply it sent (empty
// when none left).
struct FrameRecord {
    std::chrono::steady_clock::time_point when;
    std::vector<uint8_t> request;  // the whole Ethernet frame as received
    std::vector<uint8_t> reply;    // the whole Ethernet frame as sent
};

// One mailbox the master wrote into SM0 and the application took.
struct MailboxRecord {
    uint8_t type = 0;      // 3 CoE, 4 FoE, ...
    uint8_t counter = 0;
    bool duplicate = false;  // same non-zero counter as the one before: dropped
    std::vector<uint8_t> bytes;  // header + payload (header Length bytes)
};

// One AL state change of the application (not the refused requests).
struct StateChange {
    uint8_t from = 0;
    uint8_t to = 0;
    bool bootLoader = false;  // the boot loader runs after the change
};

// Writes the frames and their replies, in order, as a pcap file (Ethernet
// link type) for Wireshark or tshark.
bool writePcap(const std::string &path, const std::vector<FrameRecord> &frames);

enum class Firmware { User, BootLoader };

// One slave's configuration.
struct SlaveOptions {
    // Start in the boot loader, in BOOT, with no complete image stored.
    bool startInBoot = false;
    EepromConfig eeprom;
    uint32_t foePassword = 0x4E2B7C19;
    uint32_t bootRequestValue = 0x63A1D5F0;
    // Time between the master reading the answer to the boot request and
    // the restart into the boot loader.
    int bootRestartDelayMs = 0;
    // Longest file the boot loader stores (the rest: error 0x8003).
    size_t maxFileSize = 16u * 1024 * 1024;
    std::vector<Fault> faults;
};

class EcatSlaveSimulator {
public:
    // The members inherited from SlaveOptions configure slave 1 (the one
    // next to the master); furtherSlaves the slaves after it, in order
    // (taken as given: their serial numbers too, so give each its own).
    // Frame faults in a further slave's list do nothing.
    struct Options : SlaveOptions {
        std::string interfaceName;
        std::vector<SlaveOptions> furtherSlaves;
    };

    // One slave of the segment: the same queries as the simulator's own
    // below (which are slave 1's). Valid while the simulator lives.
    class Slave {
    public:
        uint8_t alStatus() const;
        uint8_t alState() const { return alStatus() & 0x0F; }
        uint16_t alStatusCode() const;
        Firmware firmware() const;
        uint16_t stationAddress() const;
        std::vector<StateChange> stateChanges() const;
        bool bootRequested() const;
        uint32_t bootRequestObject() const;
        std::vector<uint8_t> storedFile() const;
        std::string storedFileName() const;
        bool storedFileComplete() const;
        int foeWriteRequests() const;
        int completeDownloads() const;
        std::vector<MailboxRecord> mailboxes() const;
        bool waitForState(uint8_t state, int timeoutMs) const;
        int sm0StatusReads() const;

    private:
        friend class EcatSlaveSimulator;
        Slave(const EcatSlaveSimulator *sim, size_t index) : sim(sim), index(index) {}
        template <class F> auto with(F f) const;
        const EcatSlaveSimulator *sim;
        size_t index;
    };

    explicit EcatSlaveSimulator(Options options);
    ~EcatSlaveSimulator();
    EcatSlaveSimulator(const EcatSlaveSimulator &) = delete;
    EcatSlaveSimulator &operator=(const EcatSlaveSimulator &) = delete;

    // Opens the raw socket on the interface and starts the thread.
    bool start(std::string *error = nullptr);
    void stop();

    // The number of slaves, and slave `position` (1 to slaveCount(); any
    // other position throws std::out_of_range).
    int slaveCount() const;
    Slave slave(int position) const;

    // Slave 1's queries.
    // AL status register (state | error bit) and AL status code.
    uint8_t alStatus() const { return slave(1).alStatus(); }
    uint8_t alState() const { return slave(1).alState(); }
    uint16_t alStatusCode() const { return slave(1).alStatusCode(); }
    Firmware firmware() const { return slave(1).firmware(); }
    uint16_t stationAddress() const { return slave(1).stationAddress(); }
    std::vector<StateChange> stateChanges() const { return slave(1).stateChanges(); }

    // The boot request value arrived at 0x5000:3.
    bool bootRequested() const { return slave(1).bootRequested(); }
    // The last value written to 0x5000:3 (0 when none).
    uint32_t bootRequestObject() const { return slave(1).bootRequestObject(); }

    // The file of the last FoE write (as far as it got), its name, and
    // whether it was complete (last packet acknowledged).
    std::vector<uint8_t> storedFile() const { return slave(1).storedFile(); }
    std::string storedFileName() const { return slave(1).storedFileName(); }
    bool storedFileComplete() const { return slave(1).storedFileComplete(); }
    // Number of FoE write requests taken and complete files stored.
    int foeWriteRequests() const { return slave(1).foeWriteRequests(); }
    int completeDownloads() const { return slave(1).completeDownloads(); }
    std::vector<MailboxRecord> mailboxes() const { return slave(1).mailboxes(); }
    // Waits until the application is in `state` (low nibble).
    bool waitForState(uint8_t state, int timeoutMs) const { return slave(1).waitForState(state, timeoutMs); }
    // Times the master read SM0's status byte (0x0805).
    int sm0StatusReads() const { return slave(1).sm0StatusReads(); }

    // The segment's frames: each once, with the reply the segment sent.
    std::vector<FrameRecord> frames() const;
    size_t frameCount() const;
    // Forgets the frames and every slave's mailboxes and state changes.
    void clearRecords();
    // Waits until the simulator has received at least `count` frames.
    bool waitForFrames(size_t count, int timeoutMs) const;

    // A HoldMailbox (of any slave) or HoldStateRead fault is holding back
    // its answer now.
    bool holding() const;
    bool waitForHold(int timeoutMs) const;
    // Lets what is held go (a held mailbox reply is posted, held frames
    // stay unanswered); the holds of the whole segment are spent.
    void release();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace ecat_sim
