// The EtherCAT update engine against scripted transcripts: every frame the
// engine must put on the wire, byte for byte, with the coupler's answers,
// and the outcome it must return. The frames here are written from the
// EtherCAT frame layout, not with the master's own codec, so a fault in
// either shows. The clock moves only when the master waits, so a coupler
// that stays silent or never reaches BOOT costs no real seconds.
#include <QtTest>
#include <optional>

#include "ecat/engine.h"
#include "enginerig.h"
#include "errortablecheck.h"

using enginetest::Bytes;
using enginetest::RecordingObserver;
using enginetest::Script;
using flashmere::Phase;
using flashmere::Result;

namespace {

constexpr uint16_t kStation = 0x1001;
constexpr uint16_t kMailboxOut = 0x1000;  // the coupler's receive mailbox
constexpr uint16_t kMailboxIn = 0x1080;   // its send mailbox
constexpr uint16_t kMailboxSize = 128;    // FoE segments of 116 bytes
constexpr size_t kSegment = kMailboxSize - 12;
constexpr char kAdapter[] = "ecat0";
constexpr char kFileName[] = "/fw/qm-ecat.bin";

enum : uint8_t { APRD = 1, APWR = 2, FPRD = 4, FPWR = 5, BRD = 7, BWR = 8 };
enum : uint8_t { Init = 1, PreOp = 2, Boot = 3 };

Bytes le16(uint16_t v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}
Bytes zeros(size_t n)
{
    return Bytes(n, 0);
}

// A whole mailbox area: header (length, address 0, channel 0, type and
// counter), the payload, zeros to the end.
Bytes mailbox(uint8_t type, uint8_t counter, const Bytes &payload, uint16_t size = kMailboxSize)
{
    Bytes box = cat({le16(uint16_t(payload.size())), le16(0), {0, uint8_t(type | (counter << 4))}, payload});
    box.resize(size, 0);
    return box;
}
Bytes foe(uint8_t counter, uint8_t opcode, uint32_t value, const Bytes &data = {}, uint16_t size = kMailboxSize)
{
    return mailbox(4, counter, cat({{opcode, 0}, le32(value), data}), size);
}
// A SyncManager as the master writes it: start, length, control and enable.
Bytes syncManager(uint16_t start, uint16_t length, uint32_t flags)
{
    return cat({le16(start), le16(length), le32(flags)});
}
constexpr uint32_t kSm0Flags = 0x00010026;  // receive mailbox, enabled
constexpr uint32_t kSm1Flags = 0x00010022;  // send mailbox, enabled

// The master's frames and the coupler's answers, in order; the datagram
// index counts up with every new datagram (not with a repeat).
class Wire {
public:
    // One datagram; the answer carries `in` (the request's data when
    // empty) and `wkc`.
    Wire &datagram(uint8_t command, uint16_t adp, uint16_t ado, const Bytes &out, const Bytes &in = {},
                   uint16_t wkc = 1)
    {
        const uint8_t index = m_index++;
        script.send(frame(command, index, adp, ado, out, 0, false))
            .reply(frame(command, index, adp, ado, in.empty() ? out : in, wkc, true));
        return *this;
    }
    // A datagram nobody answers, sent `times` times.
    Wire &unanswered(uint8_t command, uint16_t adp, uint16_t ado, const Bytes &out, int times)
    {
        const uint8_t index = m_index++;
        for (int i = 0; i < times; ++i)
            script.send(frame(command, index, adp, ado, out, 0, false)).silence();
        return *this;
    }

    Wire &fprd(uint16_t ado, const Bytes &in) { return datagram(FPRD, kStation, ado, zeros(in.size()), in); }
    Wire &fpwr(uint16_t ado, const Bytes &out) { return datagram(FPWR, kStation, ado, out); }
    Wire &alStatus(uint8_t state, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            fprd(0x0130, {state, 0, 0, 0, 0, 0});
        return *this;
    }
    Wire &alControl(uint8_t state) { return fpwr(0x0120, {state, 0}); }
    // One SII word pair through the SII interface (idle, read command,
    // idle, data).
    Wire &sii(uint16_t word, uint32_t value)
    {
        return fprd(0x0502, {0, 0}).fpwr(0x0502, cat({{0, 1}, le16(word), {0, 0}})).fprd(0x0502, {0, 0})
            .fprd(0x0508, le32(value));
    }
    // The mailbox the following exchanges go through (the standard one
    // until changed).
    Wire &useMailbox(uint16_t out, uint16_t in, uint16_t size)
    {
        m_out = out;
        m_in = in;
        m_size = size;
        return *this;
    }
    size_t segmentSize() const { return size_t(m_size) - 12; }
    // An FoE mailbox of the size in use.
    Bytes box(uint8_t counter, uint8_t opcode, uint32_t value, const Bytes &data = {}) const
    {
        return foe(counter, opcode, value, data, m_size);
    }
    Wire &mailboxWrite(const Bytes &box) { return fpwr(m_out, box); }
    Wire &mailboxEmpty() { return fprd(0x080D, {0x00}); }
    Wire &mailboxRead(const Bytes &box) { return fprd(0x080D, {0x08}).fprd(m_in, box); }
    // The SyncManagers 0 and 1 written as mailbox `out`/`in` of `size`.
    Wire &mailboxSyncManagers(uint16_t out, uint16_t in, uint16_t size)
    {
        return fpwr(0x0800, syncManager(out, size, kSm0Flags)).fpwr(0x0808, syncManager(in, size, kSm1Flags));
    }

    // The configuration of a segment with one coupler, as it is counted,
    // addressed, read and set to PRE-OP.
    Wire &configure(uint8_t state)
    {
        datagram(BWR, 0, 0x0103, {0});
        datagram(BWR, 0, 0x0120, {0x11, 0});
        datagram(BWR, 0, 0x0120, {0x11, 0});
        datagram(BRD, 0, 0x0000, {0, 0}, {0x11, 0x00});
        datagram(BWR, 0, 0x0101, {0});
        datagram(BWR, 0, 0x0200, {0x04, 0});
        datagram(BWR, 0, 0x0300, zeros(8));
        datagram(BWR, 0, 0x0600, zeros(48));
        datagram(BWR, 0, 0x0800, zeros(32));
        datagram(BWR, 0, 0x0981, {0});
        datagram(BWR, 0, 0x0910, zeros(4));
        datagram(BWR, 0, 0x0930, {0x00, 0x10});
        datagram(BWR, 0, 0x0934, {0x00, 0x0C});
        datagram(BWR, 0, 0x0103, {0});
        datagram(BWR, 0, 0x0120, {0x11, 0});
        datagram(BWR, 0, 0x0500, {2});
        datagram(BWR, 0, 0x0500, {0});
        datagram(APRD, 0, 0x0140, {0, 0}, {0x08, 0x00});
        datagram(APWR, 0, 0x0010, {0x01, 0x10});
        datagram(APWR, 0, 0x0100, {0x01, 0x00});
        datagram(APRD, 0, 0x0010, {0, 0}, {0x01, 0x10});
        fprd(0x0012, {0, 0});
        fprd(0x0502, {0, 0});
        sii(0x0008, 0x00000A55);
        sii(0x000A, 0x00ECA7);
        sii(0x000C, 0x00010000);
        sii(0x0018, uint32_t(kMailboxSize) << 16 | kMailboxOut);
        sii(0x001A, uint32_t(kMailboxSize) << 16 | kMailboxIn);
        sii(0x001C, 0x000C);
        // A boot loader stays in BOOT: the wait for INIT runs its 2 s.
        if (state == Boot)
            alStatus(Boot, 2001);
        else
            alStatus(Init);
        sii(0x0040, 0xFFFF);
        fpwr(0x0800, cat({le16(kMailboxOut), le16(kMailboxSize), le32(0x00010026), le16(kMailboxIn),
                          le16(kMailboxSize), le32(0x00010022)}));
        fpwr(0x0500, {1});
        return datagram(FPWR, kStation, 0x0120, {0x12, 0});
    }

    // The bootstrap mailbox read from the SII: here the standard one.
    Wire &bootstrapMailbox(bool siiWithCoupler)
    {
        return bootstrapMailbox(siiWithCoupler, kMailboxOut, kMailboxIn, kMailboxSize);
    }
    // A bootstrap mailbox of its own at `out`/`in`, of `size`.
    Wire &bootstrapMailbox(bool siiWithCoupler, uint16_t out, uint16_t in, uint16_t size)
    {
        if (siiWithCoupler)
            fpwr(0x0500, {2}).fpwr(0x0500, {0});
        return sii(0x0014, uint32_t(size) << 16 | out).sii(0x0016, uint32_t(size) << 16 | in);
    }

    // From user firmware in PRE-OP to the boot request: INIT, the
    // SyncManagers written again, 2 s without BOOT, PRE-OP and the boot
    // request object, then BOOT asked for.
    Wire &toBootThroughBootRequest()
    {
        alControl(Init).alStatus(Init).bootstrapMailbox(true);
        fpwr(0x0800, cat({le16(kMailboxOut), le16(kMailboxSize), le32(0x00010026)}));
        fpwr(0x0808, cat({le16(kMailboxIn), le16(kMailboxSize), le32(0x00010022)}));
        alStatus(Init, 2001);
        alControl(PreOp).mailboxEmpty();
        mailboxWrite(mailbox(3, 1, cat({{0x00, 0x20, 0x23}, le16(0x5000), {0x03}, le32(0x63A1D5F0)})));
        mailboxRead(mailbox(3, 1, cat({{0x00, 0x30, 0x60}, le16(0x5000), {0x03}, zeros(4)})));
        return alControl(Boot);
    }

    // The write request, then `image` in segments; every one acknowledged.
    // `counter` is the mailbox counter of the write request.
    Wire &download(const Bytes &image, uint8_t counter)
    {
        const Bytes name(kFileName, kFileName + sizeof kFileName - 1);
        mailboxEmpty().mailboxWrite(box(counter, 2, 0x4E2B7C19, name)).mailboxRead(box(1, 4, 0));
        uint32_t packet = 1;
        for (size_t at = 0;; at += segmentSize(), ++packet) {
            const size_t n = std::min(segmentSize(), image.size() - at);
            counter = uint8_t(counter >= 7 ? 1 : counter + 1);
            mailboxWrite(box(counter, 3, packet, Bytes(image.begin() + long(at), image.begin() + long(at + n))));
            mailboxRead(box(1, 4, packet));
            if (n < segmentSize())
                break;
        }
        return *this;
    }
    // The data segment `packet` of `image` (1: the first), sent with `counter`.
    Wire &segment(const Bytes &image, uint32_t packet, uint8_t counter)
    {
        const size_t at = (packet - 1) * segmentSize();
        const size_t n = std::min(segmentSize(), image.size() - at);
        return mailboxWrite(box(counter, 3, packet, Bytes(image.begin() + long(at), image.begin() + long(at + n))));
    }
    Wire &writeRequest(uint8_t counter)
    {
        const Bytes name(kFileName, kFileName + sizeof kFileName - 1);
        return mailboxEmpty().mailboxWrite(box(counter, 2, 0x4E2B7C19, name));
    }

    Script script;

private:
    static Bytes frame(uint8_t command, uint8_t index, uint16_t adp, uint16_t ado, const Bytes &data, uint16_t wkc,
                       bool processed)
    {
        const Bytes ethernet = cat({Bytes(6, 0xFF), Bytes{uint8_t(processed ? 0x03 : 0x01), 1, 1, 1, 1, 1},
                                    {0x88, 0xA4}});
        const uint16_t contents = uint16_t(10 + data.size() + 2);
        return cat({ethernet, le16(uint16_t(0x1000 | contents)), {command, index}, le16(adp), le16(ado),
                    le16(uint16_t(data.size())), le16(0), data, le16(wkc)});
    }

    uint8_t m_index = 0;
    uint16_t m_out = kMailboxOut;
    uint16_t m_in = kMailboxIn;
    uint16_t m_size = kMailboxSize;
};

using enginetest::ScriptedClock;

// The adapter: plays the transcript; a request the coupler does not answer
// costs the whole wait the master allows for it.
class ScriptedLink : public ecat::Link {
public:
    ScriptedLink(enginetest::Transcript &transcript, ScriptedClock &clock) : m_transcript(transcript), m_clock(clock) {}
    bool send(const uint8_t *frame, size_t size) override
    {
        m_reply = m_transcript.onRequest(Bytes(frame, frame + size));
        return true;
    }
    int receive(uint8_t *buffer, size_t capacity, int timeoutUs) override
    {
        if (!m_reply) {
            m_clock.now += timeoutUs;
            return 0;
        }
        const size_t n = std::min(capacity, m_reply->size());
        std::copy(m_reply->begin(), m_reply->begin() + long(n), buffer);
        m_reply.reset();
        return int(n);
    }

private:
    enginetest::Transcript &m_transcript;
    ScriptedClock &m_clock;
    std::optional<Bytes> m_reply;
};

Bytes imageOf(size_t size)
{
    Bytes image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = uint8_t(i * 7 + 1);
    return image;
}

QStringList lines(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *t : texts)
        list << QString::fromUtf8(t);
    return list;
}

const QStringList kOpened = lines({"Starting firmware update example", "ec_init on ecat0 succeeded.",
                                   "1 slaves found and configured."});
const QStringList kIntoInit = lines({"Request init state for slave 1", "Slave 1 state to INIT.",
                                     " SM0 A:1000 L: 128 F:00010026", " SM1 A:1080 L: 128 F:00010022"});
const QStringList kClosed = lines({"End firmware update example, close socket"});
const QStringList kPreOp = lines({"Request Pre-OP state for slave 1"});
QStringList bootAndFile(int bytes)
{
    return {QStringLiteral("Slave 1 state to BOOT."), QStringLiteral("File read OK, %1 bytes.").arg(bytes)};
}
QStringList foeResult(int result)
{
    return {QStringLiteral("FoE write....result %1.").arg(result)};
}

struct Expected {
    Result result;
    flashmere::BoxIcon icon;
    const char *text;
    int foeError = 0;
    bool timedOut = false;
};
const Expected kUpdated{Result::Updated, flashmere::BoxIcon::Information, "Update firmware successfully."};
const Expected kStopped{Result::Stopped, flashmere::BoxIcon::None, ""};
Expected failed(Result result, int foeError = 0, bool timedOut = false)
{
    return {result, flashmere::BoxIcon::Critical, "Update Firmware failed.", foeError, timedOut};
}

struct Row {
    Script script;
    size_t imageSize = 256;
    bool adapterOpens = true;
    std::function<bool(const RecordingObserver &)> stopWhen;
    Expected expected = kUpdated;
    QStringList trace;
};

}  // namespace

Q_DECLARE_METATYPE(Row)
Q_DECLARE_METATYPE(enginetest::Script)

class TestEcatEngine : public QObject {
    Q_OBJECT

private slots:
    void transcript_data();
    void transcript();
    void identityGate_data();
    void identityGate();
    void errorTableHasEveryCode();
    void timeOutAndFoeErrorAreTwoCodes();
};

void TestEcatEngine::transcript_data()
{
    QTest::addColumn<Row>("row");
    const Bytes image = imageOf(256);  // segments of 116, 116 and 24 bytes
    const Bytes full = imageOf(2 * kSegment);  // two full segments and an empty one

    {
        Wire w;
        w.configure(Boot).alStatus(Boot).bootstrapMailbox(true).alStatus(Boot).alControl(Boot).download(image, 1);
        w.alControl(0x12);
        QTest::newRow("found in BOOT: updated")
            << Row{w.script, 256, true, {}, kUpdated, kOpened + bootAndFile(256) + foeResult(1) + kPreOp + kClosed};
    }
    {
        Wire w;
        w.configure(PreOp).alStatus(PreOp, 2001).toBootThroughBootRequest().alStatus(Boot).alControl(Boot);
        w.download(image, 2).alControl(0x12);
        QTest::newRow("from user firmware through the boot request: updated")
            << Row{w.script, 256, true, {}, kUpdated,
                   kOpened + kIntoInit + bootAndFile(256) + foeResult(1) + kPreOp + kClosed};
    }
    {
        // A file of whole segments ends with an empty one.
        Wire w;
        w.configure(Boot).alStatus(Boot).bootstrapMailbox(true).alStatus(Boot).alControl(Boot).download(full, 1);
        w.alControl(0x12);
        QTest::newRow("whole segments, then an empty one: updated")
            << Row{w.script, full.size(), true, {}, kUpdated,
                   kOpened + bootAndFile(int(full.size())) + foeResult(1) + kPreOp + kClosed};
    }
    {
        QTest::newRow("adapter cannot be opened")
            << Row{Script(), 256, false, {}, failed(Result::NoConnection),
                   lines({"Starting firmware update example", "No socket connection on ecat0", "Excecute as root"})};
    }
    {
        Wire w;
        w.datagram(BWR, 0, 0x0103, {0}, {}, 0).datagram(BWR, 0, 0x0120, {0x11, 0}, {}, 0);
        w.datagram(BWR, 0, 0x0120, {0x11, 0}, {}, 0).datagram(BRD, 0, 0x0000, {0, 0}, {}, 0);
        QTest::newRow("no slave on the segment")
            << Row{w.script, 256, true, {}, failed(Result::NoConnection, 0, true),
                   lines({"Starting firmware update example", "ec_init on ecat0 succeeded.", "No slaves found!",
                          "End firmware update example, close socket"})};
    }
    {
        // Asked for BOOT, the coupler stays in INIT for the 8 s it is given.
        Wire w;
        w.configure(PreOp).alStatus(PreOp, 2001).toBootThroughBootRequest().alStatus(Init, 8001);
        w.alControl(0x12);
        QTest::newRow("never reaches BOOT")
            << Row{w.script, 256, true, {}, failed(Result::DeviceFailed, 0, true),
                   kOpened + kIntoInit + kPreOp + kClosed};
    }
    // The download's failures, from BOOT.
    auto fromBoot = [](Wire &w) {
        w.configure(Boot).alStatus(Boot).bootstrapMailbox(true).alStatus(Boot).alControl(Boot);
    };
    const QStringList boot = kOpened + bootAndFile(256);
    {
        Wire w;
        fromBoot(w);
        w.writeRequest(1).mailboxRead(foe(1, 4, 0)).segment(image, 1, 2).mailboxRead(foe(1, 5, 0x8003));
        w.alControl(0x12);
        QTest::newRow("FoE error on a data segment")
            << Row{w.script, 256, true, {}, failed(Result::DeviceFailed, 0x8003), boot + foeResult(-5) + kPreOp + kClosed};
    }
    {
        // An FoE error reply whose code is 0 is still the coupler's refusal,
        // not a coupler that stopped answering.
        Wire w;
        fromBoot(w);
        w.writeRequest(1).mailboxRead(foe(1, 4, 0)).segment(image, 1, 2).mailboxRead(foe(1, 5, 0));
        w.alControl(0x12);
        QTest::newRow("FoE error with code 0: an error reply, not a time-out")
            << Row{w.script, 256, true, {}, failed(Result::DeviceFailed, 0, false),
                   boot + foeResult(-5) + kPreOp + kClosed};
    }
    {
        Wire w;
        fromBoot(w);
        w.writeRequest(1).mailboxRead(foe(1, 5, 0x8001)).alControl(0x12);
        QTest::newRow("file not found")
            << Row{w.script, 256, true, {}, failed(Result::DeviceFailed, 0x8001), boot + foeResult(-10) + kPreOp + kClosed};
    }
    {
        Wire w;
        fromBoot(w);
        w.writeRequest(1).mailboxRead(foe(1, 4, 0)).segment(image, 1, 2).mailboxRead(foe(1, 4, 2));
        w.alControl(0x12);
        QTest::newRow("acknowledge of the wrong packet")
            << Row{w.script, 256, true, {}, failed(Result::DeviceFailed), boot + foeResult(-7) + kPreOp + kClosed};
    }
    {
        Wire w;
        fromBoot(w);
        w.writeRequest(1).mailboxRead(foe(1, 3, 0)).alControl(0x12);
        QTest::newRow("unexpected FoE opcode")
            << Row{w.script, 256, true, {}, failed(Result::DeviceFailed), boot + foeResult(-3) + kPreOp + kClosed};
    }
    {
        // The coupler answers its status reads but posts no reply for 2 s:
        // a time-out, not an FoE error, although both read -5.
        Wire w;
        fromBoot(w);
        w.writeRequest(1);
        for (int i = 0; i < 10002; ++i)
            w.mailboxEmpty();
        w.alControl(0x12);
        QTest::newRow("no reply within 2 s")
            << Row{w.script, 256, true, {}, failed(Result::DeviceFailed, 0, true), boot + foeResult(-5) + kPreOp + kClosed};
    }
    {
        // Gone after the first data segment: nothing answers any more. The
        // reply is looked for during the 2 s it may take (each look waits
        // 2 ms for its frame, with a pause of 0.2 ms between looks), and
        // PRE-OP is asked for three times in 6 ms.
        Wire w;
        fromBoot(w);
        w.writeRequest(1).mailboxRead(foe(1, 4, 0)).segment(image, 1, 2);
        for (int i = 0; i < 910; ++i)
            w.unanswered(FPRD, kStation, 0x080D, {0}, 1);
        w.unanswered(FPWR, kStation, 0x0120, {0x12, 0}, 3);
        QTest::newRow("goes silent during the download")
            << Row{w.script, 256, true, {}, failed(Result::DeviceFailed, 0, true), boot + foeResult(-1) + kPreOp + kClosed};
    }
    {
        // An erase that takes its time: BUSY without progress (the done
        // count stays 0 of 100) for about 4.5 s of the master's waits, the
        // packet sent again after each pause (1 ms, doubling to 50 ms);
        // then the acknowledge, and the rest of the file.
        Wire w;
        fromBoot(w);
        w.writeRequest(1).mailboxRead(foe(1, 4, 0));
        uint8_t counter = 2;
        auto next = [&counter] {
            const uint8_t c = counter;
            counter = uint8_t(counter >= 7 ? 1 : counter + 1);
            return c;
        };
        w.segment(image, 1, next());
        int waitedMs = 0;
        for (int pauseMs = 1; waitedMs < 4500; pauseMs = std::min(2 * pauseMs, 50)) {
            w.mailboxRead(foe(1, 6, 100u << 16)).segment(image, 1, next());
            waitedMs += pauseMs;
        }
        w.mailboxRead(foe(1, 4, 1)).segment(image, 2, next()).mailboxRead(foe(1, 4, 2));
        w.segment(image, 3, next()).mailboxRead(foe(1, 4, 3)).alControl(0x12);
        QTest::newRow("BUSY without progress for 4.5 s, then acknowledged: updated")
            << Row{w.script, 256, true, {}, kUpdated, boot + foeResult(1) + kPreOp + kClosed};
    }
    {
        // The reply to data packet 1 is lost on its way back (SM1 full, the
        // read finds nothing): the master toggles the repeat request in
        // SM1's activate byte, waits until the slave's repeat acknowledge
        // in the PDI control byte matches it, and reads the reply again.
        Wire w;
        fromBoot(w);
        w.writeRequest(1).mailboxRead(foe(1, 4, 0)).segment(image, 1, 2);
        w.fprd(0x080D, {0x08}).datagram(FPRD, kStation, kMailboxIn, zeros(kMailboxSize), {}, 0);
        w.fprd(0x080D, {0x08, 0x01}).fpwr(0x080D, {0x08, 0x03});
        w.fprd(0x080F, {0x00}).fprd(0x080F, {0x02});
        w.mailboxRead(foe(1, 4, 1)).segment(image, 2, 3).mailboxRead(foe(1, 4, 2));
        w.segment(image, 3, 4).mailboxRead(foe(1, 4, 3)).alControl(0x12);
        QTest::newRow("reply lost: repeat request toggled, its acknowledge awaited: updated")
            << Row{w.script, 256, true, {}, kUpdated, boot + foeResult(1) + kPreOp + kClosed};
    }
    {
        // Nine segments: the mailbox counter runs 1..7 and starts again at 1
        // (0 is never used once counting has begun).
        const Bytes long9 = imageOf(8 * kSegment + 10);
        Wire w;
        fromBoot(w);
        w.download(long9, 1).alControl(0x12);
        QTest::newRow("mailbox counter wraps from 7 to 1: updated")
            << Row{w.script, long9.size(), true, {}, kUpdated,
                   kOpened + bootAndFile(int(long9.size())) + foeResult(1) + kPreOp + kClosed};
    }
    // A boot loader with a bootstrap mailbox of its own (0x1400/0x1800, 256
    // bytes): the download goes through it, and before PRE-OP the slave is
    // taken to INIT and its SyncManagers get the standard mailbox back, which
    // the new image serves.
    const QStringList bootstrapLines = lines({"Bootstrap mailbox for slave 1:", " SM0 A:1400 L: 256 F:00010026",
                                              " SM1 A:1800 L: 256 F:00010022"});
    const QStringList standardLines = lines({"Standard mailbox for slave 1:", " SM0 A:1000 L: 128 F:00010026",
                                             " SM1 A:1080 L: 128 F:00010022"});
    auto restoreStandard = [](Wire &w) {
        w.useMailbox(kMailboxOut, kMailboxIn, kMailboxSize).alControl(Init).alStatus(Init);
        w.mailboxSyncManagers(kMailboxOut, kMailboxIn, kMailboxSize).alControl(0x12);
    };
    {
        Wire w;
        w.configure(Boot).alStatus(Boot).bootstrapMailbox(true, 0x1400, 0x1800, 256);
        w.mailboxSyncManagers(0x1400, 0x1800, 256).useMailbox(0x1400, 0x1800, 256);
        w.alStatus(Boot).alControl(Boot).download(image, 1);  // segments of 244 and 12 bytes
        restoreStandard(w);
        QTest::newRow("found in BOOT, own bootstrap mailbox: standard mailbox restored, updated")
            << Row{w.script, 256, true, {}, kUpdated,
                   kOpened + bootstrapLines + bootAndFile(256) + foeResult(1) + standardLines + kPreOp + kClosed};
    }
    {
        // From the user firmware: the boot request through the standard
        // mailbox in PRE-OP, then INIT for the bootstrap mailbox and BOOT.
        Wire w;
        w.configure(PreOp).alStatus(PreOp, 2001);
        w.alControl(Init).alStatus(Init).bootstrapMailbox(true, 0x1400, 0x1800, 256);
        w.mailboxSyncManagers(kMailboxOut, kMailboxIn, kMailboxSize).alStatus(Init, 2001);
        w.alControl(PreOp).mailboxEmpty();
        w.mailboxWrite(mailbox(3, 1, cat({{0x00, 0x20, 0x23}, le16(0x5000), {0x03}, le32(0x63A1D5F0)})));
        w.mailboxRead(mailbox(3, 1, cat({{0x00, 0x30, 0x60}, le16(0x5000), {0x03}, zeros(4)})));
        w.alControl(Init).alStatus(Init).mailboxSyncManagers(0x1400, 0x1800, 256).useMailbox(0x1400, 0x1800, 256);
        w.alControl(Boot).alStatus(Boot).alControl(Boot).download(image, 2);
        restoreStandard(w);
        QTest::newRow("from user firmware, own bootstrap mailbox: standard mailbox restored, updated")
            << Row{w.script, 256, true, {}, kUpdated,
                   kOpened + kIntoInit + bootstrapLines + bootAndFile(256) + foeResult(1) + standardLines + kPreOp +
                       kClosed};
    }
    // Abort in each phase.
    {
        QTest::newRow("Abort while connecting: the adapter stays closed")
            << Row{Script(), 256, true, RecordingObserver::inPhase(Phase::Connect), kStopped,
                   lines({"Starting firmware update example", "Update stopped before the adapter was opened."})};
    }
    {
        Wire w;
        w.configure(PreOp).alStatus(PreOp, 2001);
        QTest::newRow("Abort while preparing, before BOOT is asked for: no state request")
            << Row{w.script, 256, true, RecordingObserver::inPhase(Phase::Prepare), kStopped,
                   kOpened + lines({"Update stopped before slave 1 was asked for BOOT; its state is left as it is.",
                                    "End firmware update example, close socket"})};
    }
    {
        Wire w;
        fromBoot(w);
        w.alControl(0x12);
        QTest::newRow("Abort at the start of the write: no write request")
            << Row{w.script, 256, true, RecordingObserver::inPhase(Phase::Write), kStopped,
                   boot + foeResult(0) + kPreOp + kClosed};
    }
    {
        Wire w;
        fromBoot(w);
        w.writeRequest(1).mailboxRead(foe(1, 4, 0)).segment(image, 1, 2).mailboxRead(foe(1, 4, 1));
        w.segment(image, 2, 3).alControl(0x12);
        QTest::newRow("Abort during the write: ends after the segment in flight")
            << Row{w.script, 256, true, RecordingObserver::atProgress(Phase::Write, long(kSegment)), kStopped,
                   boot + foeResult(1) + kPreOp + kClosed};
    }
    {
        Wire w;
        fromBoot(w);
        w.download(image, 1).alControl(0x12);
        QTest::newRow("Abort while starting: PRE-OP is asked for all the same")
            << Row{w.script, 256, true, RecordingObserver::inPhase(Phase::Start), kUpdated,
                   boot + foeResult(1) + kPreOp + kClosed};
    }
}

void TestEcatEngine::transcript()
{
    QFETCH(Row, row);
    enginetest::Transcript transcript(row.script);
    ScriptedClock clock;
    int opened = 0;
    auto open = [&](const std::string &adapter, std::string *error) -> std::unique_ptr<ecat::Link> {
        ++opened;
        if (adapter != kAdapter || !row.adapterOpens) {
            *error = "no such device";
            return nullptr;
        }
        return std::make_unique<ScriptedLink>(transcript, clock);
    };
    ecat::FoeUpdateEngine engine({kAdapter, 1, kFileName}, open, clock);
    const Bytes image = imageOf(row.imageSize);
    RecordingObserver observer;
    observer.stopWhen = row.stopWhen;

    const flashmere::Outcome outcome = engine.run({image.data(), image.size(), image.size()}, observer);

    QVERIFY2(transcript.complete(), transcript.verdict().c_str());
    QCOMPARE(opened, row.stopWhen && row.expected.result == Result::Stopped && row.script.exchanges().empty() ? 0 : 1);
    QCOMPARE(flashmere::resultName(outcome.result), flashmere::resultName(row.expected.result));
    QCOMPARE(int(outcome.icon), int(row.expected.icon));
    QCOMPARE(QString::fromStdString(outcome.title), QString());
    QCOMPARE(QString::fromStdString(outcome.text), QString::fromUtf8(row.expected.text));
    QCOMPARE(outcome.foeError, row.expected.foeError);
    QCOMPARE(outcome.timedOut, row.expected.timedOut);
    QStringList trace;
    for (const std::string &line : observer.traceLines)
        trace << QString::fromStdString(line);
    QCOMPARE(trace, row.trace);
    QVERIFY(observer.progressConsistent());
}

// With a description, the slave's SII identity is read by its position
// (the slaves counted, the SII interface asked by position) before the
// configuration writes anything; a slave the firmware does not fit gets
// nothing more.
void TestEcatEngine::identityGate_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<uint32_t>("product");  // the description fits vendor 0x0A55 and this product
    QTest::addColumn<bool>("updated");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("trace");

    const Bytes image = imageOf(256);
    // The slaves counted, the SII not the application's, then vendor,
    // product and revision, each through the SII interface by position.
    auto identity = [](Wire &w) {
        w.datagram(BRD, 0, 0x0000, {0}, {0x11});
        w.datagram(APRD, 0, 0x0500, {0}, {0});
        for (const auto &[word, value] : {std::pair<uint16_t, uint32_t>{0x0008, 0x00000A55}, {0x000A, 0x00ECA7},
                                          {0x000C, 0x00010000}}) {
            w.datagram(APRD, 0, 0x0502, {0, 0}).datagram(APWR, 0, 0x0502, cat({{0, 1}, le16(word), {0, 0}}));
            w.datagram(APRD, 0, 0x0502, {0, 0}).datagram(APRD, 0, 0x0508, zeros(4), le32(value));
        }
    };
    {
        Wire w;
        identity(w);
        w.configure(Boot).alStatus(Boot).bootstrapMailbox(true).alStatus(Boot).alControl(Boot).download(image, 1);
        w.alControl(0x12);
        QTest::newRow("fits: read first, then updated as without a description")
            << w.script << 0x00ECA7u << true << "Update firmware successfully."
            << kOpened + bootAndFile(256) + foeResult(1) + kPreOp + kClosed;
    }
    {
        Wire w;
        identity(w);
        QTest::newRow("another product: nothing after the reads")
            << w.script << 0x00ECA8u << false
            << "The firmware does not fit slave 1: it is vendor 0x00000A55 product 0x0000ECA7 revision 0x00010000; "
               "the firmware fits vendor 0x00000A55 product 0x0000ECA8. Nothing was written."
            << lines({"Starting firmware update example", "ec_init on ecat0 succeeded.",
                      "Slave 1 is vendor 0x00000A55 product 0x0000ECA7 revision 0x00010000: the firmware does not "
                      "fit it.",
                      "End firmware update example, close socket"});
    }
}

void TestEcatEngine::identityGate()
{
    QFETCH(Script, script);
    QFETCH(uint32_t, product);
    QFETCH(bool, updated);
    QFETCH(QString, text);
    QFETCH(QStringList, trace);
    enginetest::Transcript transcript(script);
    ScriptedClock clock;
    ecat::FoeUpdateEngine engine(
        {kAdapter, 1, kFileName},
        [&](const std::string &, std::string *) { return std::make_unique<ScriptedLink>(transcript, clock); }, clock);
    flashmere::Description fits;
    fits.kind = "ecat";
    fits.identities.push_back({0x0A55, product, false, 0, 0});
    engine.setDescription(fits);
    const Bytes image = imageOf(256);
    RecordingObserver observer;
    const flashmere::Outcome outcome = engine.run({image.data(), image.size(), image.size()}, observer);

    QVERIFY2(transcript.complete(), transcript.verdict().c_str());
    QCOMPARE(flashmere::resultName(outcome.result),
             flashmere::resultName(updated ? Result::Updated : Result::ImageRefused));
    QCOMPARE(QString::fromStdString(outcome.text), text);
    QVERIFY(outcome.identityChecked);
    QStringList lines;
    for (const std::string &line : observer.traceLines)
        lines << QString::fromStdString(line);
    QCOMPARE(lines, trace);
}

void TestEcatEngine::errorTableHasEveryCode()
{
    // Every code has its row, in its place, with the box the user sees: the
    // success text for no error, the one failure text for every failure.
    // Every failure shows the one failure box, so boxes are not told apart.
    enginetest::verifyErrorTable(&ecat::errorRow, false);
    for (int at = 0; at < int(ecat::Error::Count); ++at) {
        const ecat::Error code = ecat::Error(at);
        const ecat::ErrorRow &row = ecat::errorRow(code);
        // The box is titled with the program's name.
        QCOMPARE(QString::fromUtf8(row.title), QString());
        const flashmere::Outcome outcome = ecat::outcomeOf(code);
        QCOMPARE(QString::fromStdString(outcome.text), code == ecat::Error::None
                                                           ? QStringLiteral("Update firmware successfully.")
                                                           : QStringLiteral("Update Firmware failed."));
        QCOMPARE(outcome.updated(), code == ecat::Error::None);
        QCOMPARE(outcome.timedOut, row.timedOut);
    }
    QCOMPARE(int(ecat::errorRow(ecat::Error::Count).code), int(ecat::Error::None));
}

void TestEcatEngine::timeOutAndFoeErrorAreTwoCodes()
{
    // The trace keeps showing -5 for both, as the log always has; the codes
    // and what the outcome says about them differ.
    const ecat::ErrorRow &timeout = ecat::errorRow(ecat::Error::Timeout);
    const ecat::ErrorRow &foe = ecat::errorRow(ecat::Error::FoeError);
    QCOMPARE(ecat::traceNumber(ecat::Error::Timeout), -5);
    QCOMPARE(ecat::traceNumber(ecat::Error::FoeError), -5);
    QVERIFY(QByteArray(timeout.name) != QByteArray(foe.name));
    QVERIFY(ecat::outcomeOf(ecat::Error::Timeout).timedOut);
    QVERIFY(!ecat::outcomeOf(ecat::Error::FoeError).timedOut);
    QCOMPARE(ecat::outcomeOf(ecat::Error::FoeError, 0x8003).foeError, 0x8003);
}

QTEST_APPLESS_MAIN(TestEcatEngine)
#include "tst_ecat_engine.moc"
