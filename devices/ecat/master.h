// A small EtherCAT master: the calls and the slave table the firmware update
// needs. All of a master's state (link, slave table, mailbox buffers,
// counters) lives in one ecat::Master, so two masters on two adapters run at
// once on two threads; there is no process-wide master. Slaves are numbered
// from 1 in the order of the segment; slave(0) stands for all slaves
// together.
//
// Time-outs are in microseconds. Every datagram is sent again, unchanged,
// when its reply is 2000 us late, until the call's time-out; a working
// counter of 0 is a valid reply and ends the retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clock.h"
#include "ecat/errors.h"

constexpr int EC_MAXSLAVE = 200;
constexpr int EC_MAXSM = 8;

enum {
    EC_STATE_NONE = 0x00,
    EC_STATE_INIT = 0x01,
    EC_STATE_PRE_OP = 0x02,
    EC_STATE_BOOT = 0x03,
    EC_STATE_SAFE_OP = 0x04,
    EC_STATE_OPERATIONAL = 0x08,
    EC_STATE_ACK = 0x10,
    EC_STATE_ERROR = 0x10,
};

constexpr int EC_TIMEOUTRET = 2000;      // one datagram round trip
constexpr int EC_TIMEOUTRET3 = 6000;     // three tries
constexpr int EC_TIMEOUTSAFE = 20000;    // the slave count
constexpr int EC_TIMEOUTEEP = 20000;     // one SII read
constexpr int EC_TIMEOUTTXM = 20000;     // a mailbox write into a full SM0
constexpr int EC_TIMEOUTRXM = 700000;    // a mailbox reply
constexpr int EC_TIMEOUTSTATE = 2000000; // a state change

// Working counts below 0 (register access, the slave count of configInit).
constexpr int EC_NOFRAME = -1;           // no reply at all
constexpr int EC_SLAVECOUNTEXCEEDED = -2;

// One SyncManager register block as it goes on the wire (0x0800 + 8 n):
// start address, length, then control, status, activate and PDI control as
// one 32-bit word. The targets are little-endian, so the record is written
// to the slave as it lies in memory.
struct ec_smt {
    uint16_t StartAddr;
    uint16_t SMlength;
    uint32_t SMflags;
};
static_assert(sizeof(ec_smt) == 8, "a SyncManager record is 8 bytes on the wire");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ec_smt is sent as it lies in memory");

constexpr uint32_t EC_DEFAULTMBXSM0 = 0x00010026;  // mailbox, master writes, enabled
constexpr uint32_t EC_DEFAULTMBXSM1 = 0x00010022;  // mailbox, master reads, enabled

struct ec_slavet {
    uint16_t state;          // AL status as last read, or the state to request next
    uint16_t ALstatuscode;
    uint16_t configadr;      // configured station address
    uint16_t aliasadr;
    uint16_t Itype;          // PDI control, informative
    uint32_t eep_man;        // vendor ID
    uint32_t eep_id;         // product code
    uint32_t eep_rev;        // revision
    bool eep_8byte;          // the SII interface returns 8 bytes per read
    bool eep_pdi;            // the slave's application holds the SII
    ec_smt SM[EC_MAXSM];
    uint16_t mbx_l;          // receive mailbox (SM0): length and offset
    uint16_t mbx_wo;
    uint16_t mbx_rl;         // send mailbox (SM1): length and offset
    uint16_t mbx_ro;
    uint16_t mbx_proto;      // SII word 0x001C
    uint8_t mbx_cnt;         // counter of the last mailbox sent
};

namespace ecat {

class Link;

class Master {
public:
    // `clock` times every wait and pause of the master; a test gives one whose
    // time moves only when the master waits, so a silent slave costs no real
    // seconds and no timer races the test.
    explicit Master(flashmere::Clock &clock = flashmere::steadyClock());
    ~Master();
    Master(const Master &) = delete;
    Master &operator=(const Master &) = delete;

    // Slave `n` (1 = first on the segment; 0 stands for all) as configInit
    // found it; the engine keeps its state and mailbox record here.
    ec_slavet &slave(uint16_t n) { return m_slaves[n]; }
    const ec_slavet &slave(uint16_t n) const { return m_slaves[n]; }
    // The slaves configInit counted.
    int slaveCount() const { return m_slaveCount; }

    // Opens the adapter (a network adapter name such as eth1, as
    // openAdapterLink does) and clears the slave table. 1 on success, 0 when
    // it cannot be opened, the reason in `error`.
    int init(const char *ifname, std::string *error = nullptr);
    // Runs the master over `link` from now on, as init does with the adapter
    // it opens (a scripted link in tests); close releases it.
    void useLink(std::unique_ptr<Link> link);
    // Closes the adapter. Slaves are left as they are.
    void close();

    // Counts the slaves, gives each its station address (0x1001, 0x1002,
    // ...), reads its identity and mailbox settings from the SII, programs
    // SM0/SM1 with the standard mailbox and requests PRE-OP (not awaited).
    // Returns the slave count, or 0 or less when no slave answered.
    int configInit();
    // Reads the AL status of `slave` (0: all, OR-ed) until its state equals
    // `reqstate` or `timeout` has passed, polling every millisecond. Stores
    // the status word in slave(slave).state (and the status code) and
    // returns the state read (low four bits), 0 when nothing answered.
    uint16_t statecheck(uint16_t slave, uint16_t reqstate, int timeout);
    // Writes slave(slave).state to AL control; returns the working counter.
    int writestate(uint16_t slave);
    // 32 bits from the slave's SII at word address `eeproma` (that word in
    // the low half); 0 when the read failed.
    uint32_t readeeprom(uint16_t slave, uint16_t eeproma, int timeout);
    // One SII read (4 bytes at word `address`) of the slave at `position`
    // (1 = first on the wire) by position addressing: nothing of the slave's
    // configuration is written, so it serves a look that changes nothing.
    bool siiRead(uint16_t position, uint16_t address, uint32_t &value);

    // Register access by configured address (FP), by position (AP) and to
    // all slaves (B). The working counter, or EC_NOFRAME.
    int FPWR(uint16_t ADP, uint16_t ADO, uint16_t length, const void *data, int timeout);
    int FPRD(uint16_t ADP, uint16_t ADO, uint16_t length, void *data, int timeout);
    int APWR(uint16_t ADP, uint16_t ADO, uint16_t length, const void *data, int timeout);
    int APRD(uint16_t ADP, uint16_t ADO, uint16_t length, void *data, int timeout);
    int BWR(uint16_t ADP, uint16_t ADO, uint16_t length, const void *data, int timeout);
    int BRD(uint16_t ADP, uint16_t ADO, uint16_t length, void *data, int timeout);

    // Expedited SDO download of `psize` (1..4) bytes to index:subindex.
    // Error::None when the slave confirmed it; SdoRefused when it aborted or
    // answered something else; otherwise why no reply came (Timeout within
    // `Timeout`, NoFrame, ...).
    Error SDOwrite(uint16_t slave, uint16_t index, uint8_t subindex, bool CA, int psize, const void *p, int Timeout);

    // FoE write of `psize` bytes under `filename` (cut to the mailbox) with
    // `password`. `timeout` applies to each reply. Error::None: the slave
    // acknowledged the last segment, or the stop check (below) asked to stop
    // after a data segment had been sent (`wkc`, when given: the working
    // counter of that last exchange), or before the write request went out
    // or would have gone again (`wkc` 0: nothing more sent). Otherwise the
    // failure: an FoE error reply (FoeError, FoeFileNotFound, its code in
    // lastFoeError()), an unexpected reply, or the mailbox exchange that
    // failed (Timeout, NoFrame, ...). A BUSY reply makes the same packet go
    // again after a pause that grows from 1 ms to 50 ms, for as long as the
    // slave keeps answering BUSY; after 10 s of BUSY without progress (no
    // packet acknowledged, no rise of the done count the BUSY replies carry)
    // the write gives up with Error::Timeout. BUSY is never taken for success.
    Error FOEwrite(uint16_t slave, const char *filename, uint32_t password, int psize, const void *p, int timeout,
                   int *wkc = nullptr);

    // The stop check of FOEwrite, asked before the write request goes out
    // and after each data segment sent; empty for none.
    void setFoeStopCheck(std::function<bool()> stopRequested) { m_foeStop = std::move(stopRequested); }
    // Told the file bytes the slave has acknowledged, after each acknowledge.
    void setFoeProgress(std::function<void(size_t)> acknowledged) { m_foeProgress = std::move(acknowledged); }
    // The error code of the FoE error reply that ended the last FOEwrite; 0
    // when it ended otherwise.
    uint32_t lastFoeError() const { return m_foeError; }
    // Frames put on the wire since the link was opened (retries included).
    uint64_t framesSent() const { return m_framesSent; }

private:
    int exchange(uint8_t command, uint16_t adp, uint16_t ado, uint16_t length, const void *out, void *in,
                 int timeout);
    bool validSlave(uint16_t slave) const;
    // `positional`: the slave is addressed by its position (auto-increment,
    // `configadr` then holds the ADP), as before any station address is set.
    bool eepromIdle(uint16_t configadr, int timeout, uint16_t &status, bool positional = false);
    bool eepromRead(uint16_t configadr, uint16_t address, int timeout, uint32_t &value, bool positional = false);
    void eepromToMaster(uint16_t slave);
    void readSyncManagerCategory(uint16_t slave);
    Error foeWrite(uint16_t slave, const char *filename, uint32_t password, int psize, const void *p, int timeout,
                   int &wkc);
    Error mailboxSend(uint16_t slave, const uint8_t *mailbox, int timeout, int &wkc);
    void mailboxRepeat(const ec_slavet &s, int64_t deadline);
    Error mailboxReceive(uint16_t slave, uint8_t *mailbox, int timeout, int &wkc);
    uint8_t nextCounter(uint16_t slave);
    bool foeStopRequested() const { return m_foeStop && m_foeStop(); }
    int64_t usLeft(int64_t deadline) { return deadline - m_clock.nowUs(); }

    flashmere::Clock &m_clock;
    ec_slavet m_slaves[EC_MAXSLAVE] = {};
    int m_slaveCount = 0;
    std::unique_ptr<Link> m_link;
    uint8_t m_index = 0;
    uint64_t m_framesSent = 0;
    std::function<bool()> m_foeStop;
    std::function<void(size_t)> m_foeProgress;
    uint32_t m_foeError = 0;
    struct Buffers;
    std::unique_ptr<Buffers> m_buffers;
};

}  // namespace ecat
