// The coupler's update engine on its own: each row a transcript of the SDO
// exchange, byte for byte, played by a scripted serial port, and the outcome
// the engine must return. No real waits: the engine's clock and sleeps are
// the test's, and a silent coupler costs nothing. Then two engines at once
// against two simulated couplers.
#include <QtTest>
#include <cstdio>
#include <thread>

#include "canbussim.h"
#include "canbus/engine.h"
#include "canbus/survey.h"
#include "hexcore.h"
#include "enginerig.h"
#include "errortablecheck.h"
#include "canbus/link_posix.h"
#include "scriptedport.h"

using enginetest::Bytes;
using enginetest::RecordingObserver;
using enginetest::Script;
using canbustest::Link;
using canbustest::ScriptedPort;
using canbustest::frame;
using canbustest::hex8;
using flashmere::Phase;
using flashmere::Result;

// Registering these types lets QTest data columns and QFETCH carry scripts, results and icons by
// value.
Q_DECLARE_METATYPE(enginetest::Script)
Q_DECLARE_METATYPE(flashmere::Result)
Q_DECLARE_METATYPE(flashmere::BoxIcon)

namespace {

// Reads four bytes from `at` as a little-endian 32-bit word; the caller must leave at least four
// bytes from `at`. For testImage(), bytes 0 to 3 are 11, 48, 85 and 122, so wordAt(image, 0) is
// 0x7A55300B.
uint32_t wordAt(const Bytes &bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// The two key words go in the value field of the 0x5100 downloads: kModeKey with sub-indices 1 to
// 4, kProgrammingKey with sub-index 8. Scripts match requests byte for byte, so the engine must
// send exactly these.
constexpr uint32_t kModeKey = 0x3B9D6E25;
constexpr uint32_t kProgrammingKey = 0x9C47E1B6;
// The two status values the status object 0x5101 can report; the tests treat kBoot as the boot
// loader and kNorm as user firmware.
constexpr uint32_t kBoot = 0x626F6F74;
constexpr uint32_t kNorm = 0x6E6F726D;

// The coupler's side of one node.
struct Node {
    // Every frame's identifier is derived from id: requests 0x600+id, replies 0x580+id, the guard
    // frame 0x700+id. For node 127 these are 0x67F, 0x5FF and 0x77F.
    unsigned id = 1;

    // A request carrying a 4-byte value, built with command byte 0x23.
    std::string down(unsigned index, unsigned sub, uint32_t value) const
    {
        return frame(0x600 + id, 0x23, index, sub, value);
    }
    // up is an upload request (0x40) with a zero value. ack (0x60) confirms a download. value
    // (0x43) answers an upload with four data bytes.
    std::string up(unsigned index, unsigned sub) const { return frame(0x600 + id, 0x40, index, sub, 0); }
    std::string ack(unsigned index, unsigned sub) const { return frame(0x580 + id, 0x60, index, sub, 0); }
    std::string value(unsigned index, unsigned sub, uint32_t v) const { return frame(0x580 + id, 0x43, index, sub, v); }
    // The coupler's refusal (0x80), carrying the abort code in the value field; refused() and the
    // abort rows put it where an ack or value would be.
    std::string abort(unsigned index, unsigned sub, uint32_t code) const
    {
        return frame(0x580 + id, 0x80, index, sub, code);
    }
    // The frame the coupler sends after the restart request, in place of an ack; restart() uses it
    // as the reply to sub-index 3.
    std::string guard() const { return hex8(0x700 + id) + "07 01 00"; }

    // One upload of object 0x5101 sub-index 0, answered with `tag`; scripts chain it with then().
    Script status(uint32_t tag) const { return Script().send(up(0x5101, 0)).reply(value(0x5101, 0, tag)); }
    // Sub-index 1 gets no reply, so the engine must send sub-index 2 without waiting for one. The
    // status read that follows must report kBoot for boot entry to count as done.
    Script bootEntry() const
    {
        return Script()
            .send(down(0x5100, 1, kModeKey))  // no reply: the coupler restarts
            .send(down(0x5100, 2, kModeKey))
            .reply(ack(0x5100, 2))
            .then(status(kBoot));
    }
    // The programming start must be acked before any buffer word is sent.
    Script programStart() const
    {
        return Script().send(down(0x5100, 8, kProgrammingKey)).reply(ack(0x5100, 8));
    }
    // One block is 64 words of 4 bytes (256 bytes) downloaded to sub-indices 0 to 63 of 0x5102,
    // then programmed with a sub-index 6 command at address 0x8000 + 256 * block. Block 1 gives
    // 0x8100. `image` must hold at least (block + 1) * 256 bytes; burn() pads to ensure it.
    Script write(const Bytes &image, int block) const
    {
        Script s;
        for (unsigned k = 0; k < 64; ++k) {
            s.send(down(0x5102, k, wordAt(image, size_t(block) * 256 + 4 * k))).reply(ack(0x5102, k));
        }
        return s.send(down(0x5100, 6, 0x8000 + 256u * unsigned(block))).reply(ack(0x5100, 6));
    }
    // A read-back first sends the block's load command (sub-index 7, same address scheme), then
    // uploads the 64 words. The words come from `flash` rather than the image, so a row can make
    // the read-back differ from what was written.
    Script read(const Bytes &flash, int block) const
    {
        Script s;
        s.send(down(0x5100, 7, 0x8000 + 256u * unsigned(block))).reply(ack(0x5100, 7));
        for (unsigned k = 0; k < 64; ++k) {
            s.send(up(0x5102, k)).reply(value(0x5102, k, wordAt(flash, size_t(block) * 256 + 4 * k)));
        }
        return s;
    }
    // Finalise (sub-index 4) is acked, then the restart (sub-index 3) is answered by the guard
    // frame. The closing status read decides whether user mode was entered.
    Script restart(uint32_t tag) const
    {
        return Script()
            .send(down(0x5100, 4, kModeKey))
            .reply(ack(0x5100, 4))
            .send(down(0x5100, 3, kModeKey))
            .reply(guard())
            .then(status(tag));
    }
    // Everything from the programming start on, the coupler holding `flash`.
    Script burn(const Bytes &image, const Bytes &flash, uint32_t tagAfterRestart = kNorm) const
    {
        // Rounds up to whole blocks: 300 bytes give 2 blocks, 512 give 2, 0 give 0. The image is
        // padded with 0xFF to 512 bytes, the padding the engine is expected to send.
        const int blocks = int((image.size() + 255) / 256);
        Bytes padded = image;
        padded.resize(size_t(blocks) * 256, 0xFF);
        Script s = programStart();
        for (int j = 0; j < blocks; ++j)
            s.then(write(padded, j));
        // All blocks are written before any is read back. The script therefore fixes that order,
        // and a write interleaved with a read would not match.
        for (int j = 0; j < blocks; ++j)
            s.then(read(flash, j));
        return s.then(restart(tagAfterRestart));
    }
};

// A 300-byte image: two blocks, the second padded.
Bytes testImage(size_t size = 300)
{
    // Each byte is i * 37 + 11 truncated to 8 bits, so neighbouring bytes differ and a word
    // shifted by one position would not match.
    Bytes image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = uint8_t(i * 37 + 11);
    return image;
}

// What a coupler holds after a correct burn: the image followed by 0xFF up to the simulator's
// flash size. For a 300-byte image, bytes 300 to 511 read back as 0xFF, the same as the padding.
Bytes flashHolding(const Bytes &image)
{
    Bytes flash = image;
    flash.resize(canbus_sim::kFlashSize, 0xFF);
    return flash;
}

// The script up to (not including) the first exchange whose request is
// `request`, then that request with `reply` (nothing: the coupler says
// nothing); the script ends there.
Script cutAt(const Script &full, const std::string &request, const std::optional<std::string> &reply)
{
    // The request text is converted to bytes once, so the comparison is against what Script
    // stored. The first match ends the copy; later exchanges are dropped.
    const Bytes wanted = enginetest::hexBytes(request);
    Script out;
    for (const enginetest::Exchange &e : full.exchanges()) {
        out.send(e.request);
        // The matched exchange keeps its request but takes `reply` instead of its own, or no reply
        // at all. This is how a row makes the coupler go silent or refuse at one exact point.
        if (e.request == wanted) {
            if (reply)
                out.reply(*reply);
            return out;
        }
        if (e.reply)
            out.reply(*e.reply);
    }
    // A request that is not in the script is a mistake in the row itself, so the whole test run
    // stops instead of testing a wrong transcript.
    qFatal("request %s is not in the script", request.c_str());
    return out;
}

// The script up to and including the exchange whose request is `request`.
Script upTo(const Script &full, const std::string &request)
{
    // Finds the first matching exchange and passes its own reply, turned back into text with
    // hexText, to cutAt. The cut therefore ends with the original answer. A request with no reply
    // stays unanswered.
    for (const enginetest::Exchange &e : full.exchanges())
        if (e.request == enginetest::hexBytes(request))
            return cutAt(full, request, e.reply ? std::optional<std::string>(enginetest::hexText(*e.reply))
                                                : std::nullopt);
    qFatal("request %s is not in the script", request.c_str());
    return Script();
}

// The script before the first exchange whose request is `request`.
Script before(const Script &full, const std::string &request)
{
    // Unlike cutAt, the matched request itself is left out, so the engine must not send it at all.
    // A row can use this to check that the engine never finalises.
    const Bytes wanted = enginetest::hexBytes(request);
    Script out;
    for (const enginetest::Exchange &e : full.exchanges()) {
        if (e.request == wanted)
            return out;
        out.send(e.request);
        if (e.reply)
            out.reply(*e.reply);
    }
    qFatal("request %s is not in the script", request.c_str());
    return out;
}

// The whole script, the first `request` answered with `reply` instead.
Script replyReplaced(const Script &full, const std::string &request, const std::string &reply)
{
    // Only the first match is changed; every later exchange, and any reply after it, is kept as it
    // was. A matched request that had no reply gains one.
    const Bytes wanted = enginetest::hexBytes(request);
    Script out;
    bool replaced = false;
    for (const enginetest::Exchange &e : full.exchanges()) {
        out.send(e.request);
        if (!replaced && e.request == wanted) {
            out.reply(reply);
            replaced = true;
        } else if (e.reply) {
            out.reply(*e.reply);
        }
    }
    return out;
}

// When the observer asks the engine to stop. Each value is paired in transcript_data with a script
// that ends where the engine must notice the request.
enum class Stop { Never, FromTheStart, AfterFirstWrittenBlock, AfterFirstReadBlock, OnRestart };

// Builds the observer's stop predicate from RecordingObserver's helpers. nullptr means never stop,
// and FromTheStart asks from the first check on. The return after the switch covers a value
// outside the enum.
std::function<bool(const RecordingObserver &)> stopCondition(Stop stop)
{
    switch (stop) {
    case Stop::Never:
        return nullptr;
    case Stop::FromTheStart:
        return [](const RecordingObserver &) { return true; };
    case Stop::AfterFirstWrittenBlock:
        return RecordingObserver::atProgress(Phase::Write, 0);
    case Stop::AfterFirstReadBlock:
        return RecordingObserver::atProgress(Phase::Verify, 512);
    case Stop::OnRestart:
        return RecordingObserver::inPhase(Phase::Start);
    }
    return nullptr;
}

}  // namespace

// Needed so the Stop and Error columns can be fetched with QFETCH.
Q_DECLARE_METATYPE(Stop)
Q_DECLARE_METATYPE(canbus::Error)

class TestCanopenEngine : public QObject {
    Q_OBJECT

private slots:
    // Each *_data slot fills the rows that QtTest then runs through the slot of the same name.
    void transcript_data();
    void transcript();
    void errorTableHasEveryCode();
    void errorTexts_data();
    void errorTexts();
    void survey_data();
    void survey();
    void identityGate_data();
    void identityGate();
    void twoEnginesAtOnce();
};

// Each row is a full transcript with the engine's expected outcome. The columns are streamed in
// exactly this order, so the lambdas below must stream them in the same order.
void TestCanopenEngine::transcript_data()
{
    QTest::addColumn<int>("nodeId");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<Script>("script");
    QTest::addColumn<Stop>("stop");
    QTest::addColumn<int>("link");  // 0 fine, 1 the open fails (EBUSY), 2 silence means the device is gone
    QTest::addColumn<Result>("result");
    QTest::addColumn<flashmere::BoxIcon>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("sdoAbort");
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<QString>("traceLine");  // a line the trace must hold ("" none)
    QTest::addColumn<QString>("sleeps");     // the engine's sleeps in ms

    using flashmere::BoxIcon;
    // A default Node is node 1. Rows for node 127 build their own Node.
    const Node n;
    const Bytes image = testImage();
    const Bytes flash = flashHolding(image);
    // fromUser starts in user firmware and needs the boot entry first. fromBoot finds the boot
    // loader already running and goes straight to the burn.
    const Script fromUser = n.status(kNorm).then(n.bootEntry()).then(n.burn(image, flash));
    const Script fromBoot = n.status(kBoot).then(n.burn(image, flash));
    // Bytes 20 to 23 of the image are word 5 of block 0, the value sent to sub-index 5 of 0x5102.
    const uint32_t word5 = wordAt(image, 20);  // word 5 of block 0
    // Outcome texts are compared exactly, so this spelling must match the engine's own.
    const QString success = "Firmware of remote IO has beed updated.";
    const QString successTitle = "Burning Firmware Successful";

    // Returning a pointer to the new row lets the lambdas stream all columns through one
    // expression.
    auto row = [](const char *name) { return &QTest::newRow(name); };
    // A successful row: link 0, no SDO abort, no time-out, no system error and no trace
    // requirement. Only node, size, script, sleeps and the stop condition vary.
    auto updated = [&](const char *name, int node, int size, const Script &script, const QString &sleeps,
                       Stop stop = Stop::Never) {
        *row(name) << node << size << script << stop << 0 << Result::Updated << BoxIcon::Information << successTitle
                   << success << 0u << false << 0 << "" << sleeps;
    };
    // Every time-out row uses node 1 and a 300-byte image. It expects NoConnection with timedOut
    // set, and the named trace line must appear.
    auto timeout = [&](const char *name, const Script &script, const QString &text, const QString &trace,
                       const QString &sleeps) {
        *row(name) << 1 << 300 << script << Stop::Never << 0 << Result::NoConnection << BoxIcon::Critical
                   << "Read timeout" << text << 0u << true << 0 << trace << sleeps;
    };
    // The abort code is expected both in the text, formatted %04X and %08X (for example object
    // 0x5100 sub-index 8), and as outcome.sdoAbort. The script ends at the refusal, so the engine
    // must send nothing after it.
    auto refused = [&](const char *name, const std::string &request, unsigned index, unsigned sub, uint32_t code) {
        const QString text = QString::asprintf(
            "The coupler refused the transfer (object 0x%04X sub-index %u, abort code 0x%08X).", index, sub, code);
        *row(name) << 1 << 300 << cutAt(fromBoot, request, n.abort(index, sub, code)) << Stop::Never << 0
                   << Result::DeviceFailed << BoxIcon::Critical << "Burning Firmware Failed" << text << uint(code)
                   << false << 0 << "" << "";
    };
    // A stopped run shows no box: no icon, empty title and text.
    auto stopped = [&](const char *name, const Script &script, Stop stop, const QString &sleeps = "") {
        *row(name) << 1 << 300 << script << stop << 0 << Result::Stopped << BoxIcon::None << "" << "" << 0u << false
                   << 0 << "" << sleeps;
    };
    // Exact trace texts, double spaces included, that the engine writes when a reply does not
    // come.
    const QString downloadTimeout = "SDO download response timeout:  4000  milli-second";
    const QString uploadTimeout = "SDO upload response timeout:  4000  milli-second";

    // Success.
    updated("from user firmware", 1, 300, fromUser, "500 5000");
    // No boot entry means no 500 ms sleep; only the restart wait is left.
    updated("from the boot loader: no boot request", 1, 300, fromBoot, "5000");
    {
        // 512 bytes are exactly two blocks, so nothing is padded. The far node checks that every
        // identifier follows the node ID.
        const Node far{127};
        const Bytes whole = testImage(512);
        updated("node 127, image of whole blocks", 127, 512,
                far.status(kBoot).then(far.burn(whole, flashHolding(whole))), "5000");
    }
    // An abort to the status read is taken as "not the boot loader", so the full boot entry
    // follows.
    updated("status answered with an abort: taken as not in the boot loader", 1, 300,
            Script()
                .send(n.up(0x5101, 0))
                .reply(n.abort(0x5101, 0, canbus_sim::kAbortNoObject))
                .then(n.bootEntry())
                .then(n.burn(image, flash)),
            "500 5000");
    {
        // Byte 400 lies inside block 1's padding but beyond the file. The run still succeeds, so
        // only the file's bytes are compared.
        Bytes fill = flash;
        fill[400] = 0x00;  // beyond the file's 300 bytes
        updated("the fill of the last block reads back changed", 1, 300, n.status(kBoot).then(n.burn(image, fill)),
                "5000");
    }

    // The coupler's own refusals.
    *row("boot loader refused") << 1 << 300 << n.status(kNorm).then(upTo(n.bootEntry(), n.down(0x5100, 2, kModeKey))).then(n.status(kNorm))
                                << Stop::Never << 0 << Result::DeviceFailed << BoxIcon::Critical << "" << "Enter Boot Mode Failed"
                                << 0u << false << 0 << "Check is boot mode" << "500";
    *row("user firmware refused") << 1 << 300 << n.status(kBoot).then(n.burn(image, flash, kBoot)) << Stop::Never << 0
                                  << Result::DeviceFailed << BoxIcon::Critical << "" << "Enter User Mode Failed" << 0u << false
                                  << 0 << "Receive guide" << "5000";
    {
        // Flipping the file's last byte makes verification fail. The script ends before the
        // finalise request, so the engine must not finalise after a mismatch. The trace line shows
        // the 512 bytes read back; the cost is 0 because the test's clock only moves by sleeps.
        Bytes wrong = flash;
        wrong[299] ^= 0x01;  // the file's last byte
        *row("read-back differs") << 1 << 300 << before(n.status(kBoot).then(n.burn(image, wrong)), n.down(0x5100, 4, kModeKey))
                                  << Stop::Never << 0 << Result::VerificationFailed << BoxIcon::Critical
                                  << "Burning Firmware Failed" << "File is different" << 0u << false << 0
                                  << "Read 512 Bytes, Cost time 0 microsecond" << "";
    }
    {
        // An abort answering a read-back upload is not told apart from data;
        // the comparison catches it.
        Script s = replyReplaced(fromBoot, n.up(0x5102, 10), n.abort(0x5102, 10, canbus_sim::kAbortCannotStore));
        *row("abort to a read-back upload") << 1 << 300 << before(s, n.down(0x5100, 4, kModeKey)) << Stop::Never << 0
                                            << Result::VerificationFailed << BoxIcon::Critical
                                            << "Burning Firmware Failed" << "File is different" << 0u << false << 0
                                            << "" << "";
    }

    // Every download whose reply is checked, refused with an SDO abort.
    refused("programming start refused: device state", n.down(0x5100, 8, kProgrammingKey), 0x5100, 8,
            canbus_sim::kAbortDeviceState);
    // The same request refused with a second code, to show the abort code reaches the text and the
    // outcome unchanged.
    refused("programming start refused: command unknown", n.down(0x5100, 8, kProgrammingKey), 0x5100, 8,
            canbus_sim::kAbortCommandUnknown);
    // Refused in the middle of block 0's words, after words 0 to 4 were acked.
    refused("buffer word refused: value range", n.down(0x5102, 5, word5), 0x5102, 5, canbus_sim::kAbortValueRange);
    // 0x8100 is block 1's program command, so the abort comes after both blocks' words were sent
    // and block 0 was programmed.
    refused("block program refused: cannot store", n.down(0x5100, 6, 0x8100), 0x5100, 6, canbus_sim::kAbortCannotStore);
    // 0x8000 is the first read-back load: every write succeeded.
    refused("block load refused: no sub-index", n.down(0x5100, 7, 0x8000), 0x5100, 7, canbus_sim::kAbortNoSubIndex);
    // Refused at finalise, after the read-back has matched.
    refused("finalise refused: no object", n.down(0x5100, 4, kModeKey), 0x5100, 4, canbus_sim::kAbortNoObject);

    // Every reply that does not come.
    timeout("silent from the start", cutAt(fromUser, n.up(0x5101, 0), std::nullopt), "Index: 5101, SubIndex: 0",
            uploadTimeout, "");
    // Seven bytes of the reply arrive and no more. A partial frame is handled as a time-out, not
    // as a garbled answer.
    timeout("reply stops after 7 bytes", cutAt(fromUser, n.up(0x5101, 0), "81 05 08 43 01 51 00"),
            "Index: 5101, SubIndex: 0", uploadTimeout, "");
    // Sub-index 2 goes unanswered after the 500 ms sleep, so that sleep is recorded.
    timeout("boot confirmation unanswered", cutAt(fromUser, n.down(0x5100, 2, kModeKey), std::nullopt),
            "Index: 5100, SubIndex:  2", downloadTimeout, "500");
    {
        // The second status read: the one after the boot confirmation.
        Script s = n.status(kNorm).then(upTo(n.bootEntry(), n.down(0x5100, 2, kModeKey))).send(n.up(0x5101, 0));
        // The boot confirmation is acked, but the status read after it gets no answer.
        timeout("boot loader silent after the restart", s, "Index: 5101, SubIndex: 0", uploadTimeout, "500");
    }
    // In the trace texts that follow, a download's sub-index is written padded to two places
    // ("SubIndex:  8"), while an upload's is written in hex without padding ("SubIndex: 3f",
    // "SubIndex: 0").
    timeout("programming start unanswered", cutAt(fromBoot, n.down(0x5100, 8, kProgrammingKey), std::nullopt),
            "Index: 5100, SubIndex:  8", downloadTimeout, "");
    timeout("buffer word unanswered", cutAt(fromBoot, n.down(0x5102, 5, word5), std::nullopt),
            "Index: 5102, SubIndex:  5", downloadTimeout, "");
    timeout("block program unanswered", cutAt(fromBoot, n.down(0x5100, 6, 0x8100), std::nullopt),
            "Index: 5100, SubIndex:  6", downloadTimeout, "");
    timeout("block load unanswered", cutAt(fromBoot, n.down(0x5100, 7, 0x8100), std::nullopt),
            "Index: 5100, SubIndex:  7", downloadTimeout, "");
    // Sub-index 63 is the last upload of block 0's read-back, written "3f".
    timeout("read-back word unanswered", cutAt(fromBoot, n.up(0x5102, 63), std::nullopt), "Index: 5102, SubIndex: 3f",
            uploadTimeout, "");
    timeout("finalise unanswered", cutAt(fromBoot, n.down(0x5100, 4, kModeKey), std::nullopt),
            "Index: 5100, SubIndex:  4", downloadTimeout, "");
    // A missing guard frame has its own text, "Receive Guard". The 5000 ms sleep is recorded, so
    // that sleep comes after the finalise ack.
    timeout("no guard frame after the restart", cutAt(fromBoot, n.down(0x5100, 3, kModeKey), std::nullopt),
            "Receive Guard", "Receive guard timeout: cost  4000  milli-second", "5000");
    {
        // The guard frame arrives, but the final status read gets no answer.
        Script s = upTo(fromBoot, n.down(0x5100, 3, kModeKey)).send(n.up(0x5101, 0));
        timeout("user firmware silent after the guard frame", s, "Index: 5101, SubIndex: 0", uploadTimeout, "5000");
    }

    // Abort, in each phase: noticed before a block, never in the middle of
    // one; once the coupler is finalised the restart is seen through.
    stopped("Abort while entering the boot loader", n.status(kNorm).then(n.bootEntry()).then(n.programStart()),
            Stop::FromTheStart, "500");
    // The script ends at block 0's program command, so the engine must check for a stop only
    // between blocks and send nothing of block 1.
    stopped("Abort while writing", upTo(fromBoot, n.down(0x5100, 6, 0x8000)), Stop::AfterFirstWrittenBlock);
    // The script ends with block 0's last read-back word; block 1's load command must not follow.
    stopped("Abort while reading back", upTo(fromBoot, n.up(0x5102, 63)), Stop::AfterFirstReadBlock);
    // A stop asked for once restarting has begun is not obeyed: the restart is completed and the
    // result is Updated.
    updated("Abort during the restart", 1, 300, fromBoot, "5000", Stop::OnRestart);

    // Refused before the coupler is touched.
    *row("image without data") << 1 << 0 << Script() << Stop::Never << 0 << Result::ImageRefused << BoxIcon::Critical
                               << "Load hex file error" << "The hex file holds no firmware data." << 0u << false << 0
                               << "" << "";
    *row("port does not open") << 1 << 300 << Script() << Stop::Never << 1 << Result::NoConnection << BoxIcon::Critical
                               << "Open Serial COM7 failed" << "Does there has other application lock the COM port?"
                               << 0u << false << EBUSY << "" << "";
    *row("adapter pulled while writing") << 1 << 300 << cutAt(fromBoot, n.down(0x5102, 5, word5), std::nullopt)
                                         << Stop::Never << 2 << Result::NoConnection << BoxIcon::Critical
                                         << "Serial COM7 lost"
                                         << "The serial port stopped working during the update; the device was "
                                            "probably removed. The coupler may be left in its boot loader."
                                         << 0u << false << EIO
                                         << "Serial port lost waiting for the reply to index 5102 sub-index 5" << "";
}

// Plays one row: a scripted port replays the transcript through the test's clock, and every field
// of the outcome, the trace, the sleeps and the port's use are checked.
void TestCanopenEngine::transcript()
{
    QFETCH(int, nodeId);
    QFETCH(int, imageSize);
    QFETCH(Script, script);
    QFETCH(Stop, stop);
    QFETCH(int, link);
    QFETCH(Result, result);
    QFETCH(flashmere::BoxIcon, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(uint, sdoAbort);
    QFETCH(bool, timedOut);
    QFETCH(int, systemError);
    QFETCH(QString, traceLine);
    QFETCH(QString, sleeps);

    // `state` is shared by every port the factory makes; it holds the script, the clock and the
    // records of opens and purges.
    Link state;
    state.transcript.reset(script);
    // Link 1 makes the open fail with EBUSY. Link 2 turns silence into a lost device, which is
    // expected to surface as EIO.
    state.openError = link == 1 ? EBUSY : 0;
    state.losesDevice = link == 2;
    canbus::Target target;
    target.comNumber = 7;
    target.nodeId = uint8_t(nodeId);
    // The factory captures `state` by reference, so `state` must outlive the engine. Passing
    // state.clock makes every wait and sleep the test's own.
    canbus::CouplerEngine engine(target, [&] { return std::make_unique<ScriptedPort>(state); }, state.clock);

    // The buffer has the engine's full capacity, filled with 0xFF past the file. ref.size is only
    // the file's length, and 0 for the empty-image row.
    std::vector<uint8_t> image(canbus::CouplerEngine::kImageCapacity, 0xFF);
    const Bytes bytes = testImage(size_t(imageSize));
    std::copy(bytes.begin(), bytes.end(), image.begin());
    flashmere::ImageRef ref;
    ref.data = image.data();
    ref.size = size_t(imageSize);
    ref.capacity = image.size();

    RecordingObserver observer;
    observer.stopWhen = stopCondition(stop);
    const flashmere::Outcome outcome = engine.run(ref, observer);

    // complete() holds only if every scripted exchange was used; verdict() says where the engine
    // left the script.
    QVERIFY2(state.transcript.complete(), state.transcript.verdict().c_str());
    QCOMPARE(outcome.result, result);
    QCOMPARE(outcome.icon, icon);
    QCOMPARE(QString::fromStdString(outcome.title), title);
    QCOMPARE(QString::fromStdString(outcome.text), text);
    QCOMPARE(uint(outcome.sdoAbort), sdoAbort);
    QCOMPARE(outcome.timedOut, timedOut);
    QCOMPARE(outcome.systemError, systemError);
    // An empty traceLine means the row sets no requirement on the trace.
    if (!traceLine.isEmpty())
        QVERIFY2(std::count(observer.traceLines.begin(), observer.traceLines.end(), traceLine.toStdString()) > 0,
                 qPrintable(traceLine));
    // Sleeps are joined with single spaces, so a row with none expects "".
    QStringList slept;
    for (int ms : state.clock.sleepsMs)
        slept << QString::number(ms);
    QCOMPARE(slept.join(' '), sleeps);
    QVERIFY(observer.progressConsistent());
    // The port is closed whichever way the run ends, and stale bytes were
    // dropped before the first request.
    QVERIFY(!state.open);
    // Stale bytes are purged once before the first request. Rows refused before any request have
    // empty scripts and expect no purge.
    QCOMPARE(state.purges, script.exchanges().empty() ? 0 : 1);
    // Only a full update passes through all five phases and both labels, and ends with progress at
    // 1 of 1.
    if (result == Result::Updated) {
        QCOMPARE(observer.phaseText(), std::string("connect prepare write verify start"));
        QCOMPARE(observer.labels, (std::vector<std::string>{"Reading Flash for comparing...",
                                                            "Enter user mode...(wait 5 second)"}));
        QCOMPARE(observer.values.back(), (std::pair<long long, long long>(1, 1)));
    }
}

// Checks that the error table matches canbus::Error, code by code, as described by the comment
// below.
void TestCanopenEngine::errorTableHasEveryCode()
{
    // Every code has its row, in its place: a code added without a row (or
    // rows out of order) would show another failure's box.
    enginetest::verifyErrorTable(&canbus::errorRow);
    // Goes through every code below Count, so a code added later is checked too.
    for (int at = 0; at < int(canbus::Error::Count); ++at) {
        const canbus::Error code = canbus::Error(at);
        const canbus::ErrorRow &row = canbus::errorRow(code);
        // Only the mode refusals show the program's name as their title.
        const bool programTitle = code == canbus::Error::BootModeRefused || code == canbus::Error::UserModeRefused;
        // A title whose first character is 0 is empty; only the two mode refusals may have one.
        QVERIFY2(programTitle == (*row.title == 0), row.name);
        QCOMPARE(row.result == Result::Updated, code == canbus::Error::None);
        const bool stoppedAnswering = code == canbus::Error::Timeout || code == canbus::Error::GuardTimeout;
        QCOMPARE(row.timedOut, stoppedAnswering);
    }
    // A value outside the table reads as no error rather than past its end.
    QCOMPARE(int(canbus::errorRow(canbus::Error::Count).code), int(canbus::Error::None));
}

// Builds a Failure by hand for each code, so the texts can be checked apart from any transcript.
void TestCanopenEngine::errorTexts_data()
{
    // A failure with its detail, and the box the user sees for it, exactly.
    QTest::addColumn<canbus::Error>("code");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("subIndex");
    QTest::addColumn<bool>("download");
    QTest::addColumn<uint>("abortCode");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("what");
    using canbus::Error;
    // The same padding rules as in the transcripts: a download's sub-index padded to two places,
    // an upload's in hex.
    QTest::newRow("download time-out") << Error::Timeout << 0x5100 << 2 << true << 0u << "Read timeout"
                                       << "Index: 5100, SubIndex:  2" << "Index: 5100, SubIndex:  2";
    QTest::newRow("upload time-out") << Error::Timeout << 0x5102 << 0x3f << false << 0u << "Read timeout"
                                     << "Index: 5102, SubIndex: 3f" << "Index: 5102, SubIndex: 3f";
    QTest::newRow("guard time-out") << Error::GuardTimeout << 0 << 0 << false << 0u << "Read timeout"
                                    << "Receive Guard" << "Receive Guard";
    QTest::newRow("refused") << Error::Refused << 0x5100 << 4 << true << 0x08000000u << "Burning Firmware Failed"
                             << "The coupler refused the transfer (object 0x5100 sub-index 4, abort code 0x08000000)."
                             << "The coupler refused the transfer (object 0x5100 sub-index 4, abort code 0x08000000).";
    // For a lost port, what() is a short phrase, while the box text is the long explanation.
    QTest::newRow("port lost") << Error::PortLost << 0 << 0 << false << 0u << "Serial COM7 lost"
                               << "The serial port stopped working during the update; the device was probably "
                                  "removed. The coupler may be left in its boot loader."
                               << "serial port lost";
    QTest::newRow("port not opened") << Error::PortNotOpened << 0 << 0 << false << 0u << "Open Serial COM7 failed"
                                     << "Does there has other application lock the COM port?"
                                     << "Does there has other application lock the COM port?";
    // The expected text is the hex library's own message for TooLarge, filled with 131072.
    QTest::newRow("image too large") << Error::ImageTooLarge << 0 << 0 << false << 0u << "Load hex file error"
                                     << QString::fromUtf8(hex::message(hex::Error::TooLarge)).arg(131072)
                                     << QString::fromUtf8(hex::message(hex::Error::TooLarge)).arg(131072);
    // A boot-mode refusal has an empty title, matching the "boot loader refused" transcript row.
    QTest::newRow("boot loader not entered") << Error::BootModeRefused << 0 << 0 << false << 0u << ""
                                             << "Enter Boot Mode Failed" << "Enter Boot Mode Failed";
}

// title() and outcome() take the port's name, which appears in the PortLost and PortNotOpened
// titles.
void TestCanopenEngine::errorTexts()
{
    QFETCH(canbus::Error, code);
    QFETCH(int, index);
    QFETCH(int, subIndex);
    QFETCH(bool, download);
    QFETCH(uint, abortCode);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, what);
    canbus::Failure failure;
    failure.error = code;
    failure.index = uint16_t(index);
    failure.subIndex = uint8_t(subIndex);
    failure.download = download;
    failure.abortCode = abortCode;
    QCOMPARE(QString::fromStdString(failure.title("COM7")), title);
    QCOMPARE(QString::fromStdString(failure.text()), text);
    QCOMPARE(QString::fromStdString(failure.what()), what);
    const flashmere::Outcome outcome = failure.outcome("COM7");
    QCOMPARE(QString::fromStdString(outcome.title), title);
    QCOMPARE(QString::fromStdString(outcome.text), text);
    // Only a refusal carries its abort code into the outcome; every other code leaves sdoAbort at
    // 0.
    QCOMPARE(outcome.sdoAbort, code == canbus::Error::Refused ? abortCode : 0u);
}

// Each row is one status read and what probe() must make of its reply.
void TestCanopenEngine::survey_data()
{
    // The look a dry run takes: exactly one upload of the status object,
    // byte for byte, and what the reply (or its absence) says.
    QTest::addColumn<int>("nodeId");
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("lostOnSilence");
    QTest::addColumn<canbus::Error>("error");
    QTest::addColumn<bool>("bootLoader");
    QTest::addColumn<QString>("what");
    using canbus::Error;
    const Node n;
    const Node far{127};
    // Node 127 checks that the probe addresses the target's node rather than node 1.
    QTest::newRow("boot loader") << 1 << n.status(kBoot) << false << Error::None << true << "";
    QTest::newRow("user firmware, node 127") << 127 << far.status(kNorm) << false << Error::None << false << "";
    QTest::newRow("abort: answered, not the boot loader")
        << 1 << Script().send(n.up(0x5101, 0)).reply(n.abort(0x5101, 0, canbus_sim::kAbortNoObject)) << false
        << Error::None << false << "";
    // Silence is a time-out, not an answer, and what() names the object read.
    QTest::newRow("silent") << 1 << Script().send(n.up(0x5101, 0)) << false << Error::Timeout << false
                            << "Index: 5101, SubIndex: 0";
    QTest::newRow("reply cut short") << 1 << Script().send(n.up(0x5101, 0)).reply("81 05 08 43 01 51 00") << false
                                     << Error::Timeout << false << "Index: 5101, SubIndex: 0";
    // The same silence with losesDevice set becomes PortLost with EIO.
    QTest::newRow("adapter pulled") << 1 << Script().send(n.up(0x5101, 0)) << true << Error::PortLost << false
                                    << "serial port lost";
}

// Drives probe() by itself: it must fail before open(), then make exactly one status read and
// leave the port open.
void TestCanopenEngine::survey()
{
    QFETCH(int, nodeId);
    QFETCH(Script, script);
    QFETCH(bool, lostOnSilence);
    QFETCH(canbus::Error, error);
    QFETCH(bool, bootLoader);
    QFETCH(QString, what);

    Link state;
    state.transcript.reset(script);
    state.losesDevice = lostOnSilence;
    canbus::Target target;
    target.comNumber = 7;
    target.nodeId = uint8_t(nodeId);
    // Through the engine, as the command line's dry run looks.
    canbus::CouplerEngine engine(target, [&] { return std::make_unique<ScriptedPort>(state); }, state.clock);
    // Probing an engine that has no open port yields PortNotOpened and uses no exchange.
    QCOMPARE(int(engine.probe().failure.error), int(canbus::Error::PortNotOpened));
    QVERIFY(engine.open());
    const canbus::Survey seen = engine.probe();
    QVERIFY2(state.transcript.complete(), state.transcript.verdict().c_str());
    QCOMPARE(int(seen.failure.error), int(error));
    QCOMPARE(seen.answered(), error == canbus::Error::None);
    QCOMPARE(seen.bootLoader(), bootLoader);
    QCOMPARE(QString::fromStdString(seen.failure.what()), what);
    QCOMPARE(seen.failure.systemError, lostOnSilence ? EIO : 0);
    // Nothing dropped, nothing waited for but the reply.
    QCOMPARE(state.purges, 0);
    QVERIFY(state.clock.sleepsMs.empty());
    QVERIFY(state.open);
    engine.close();
    QVERIFY(!state.open);
}

// The same update script is used with a description on the target, to check when the identity
// reads allow, refuse or skip the burn.
void TestCanopenEngine::identityGate_data()
{
    // With a description the identity object's sub-indices 1, 2 and 3 are
    // read first, each waiting a scan's 100 ms at most; the update follows
    // as without one, or nothing follows the reads (a refusal).
    QTest::addColumn<Script>("script");
    QTest::addColumn<Result>("result");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("noted");       // the outcome says the identity was not checked
    QTest::addColumn<int>("identityWaitMs");  // time spent waiting on the identity object
    QTest::addColumn<int>("purges");

    const Node n;
    const Bytes image = testImage();
    const Script update = n.status(kBoot).then(n.burn(image, flashHolding(image)));
    // One row's three identity reads, each answered with a value.
    const auto identity = [&](uint32_t vendor, uint32_t product, uint32_t revision) {
        return Script()
            .send(n.up(0x1018, 1)).reply(n.value(0x1018, 1, vendor))
            .send(n.up(0x1018, 2)).reply(n.value(0x1018, 2, product))
            .send(n.up(0x1018, 3)).reply(n.value(0x1018, 3, revision));
    };
    // The description below fits vendor 0x0A5E, product 0x0C0B, revisions 2-4.
    QTest::newRow("fits") << Script(identity(0x0A5E, 0x0C0B, 4)).then(update) << Result::Updated << true << false << 0
                          << 1;
    // A refusing row's script holds only the reads, so complete() fails if the engine touches the
    // coupler after refusing.
    QTest::newRow("another vendor: refused after the reads") << identity(0x0A5F, 0x0C0B, 3) << Result::ImageRefused
                                                            << true << false << 0 << 1;
    QTest::newRow("revision below the range") << identity(0x0A5E, 0x0C0B, 1) << Result::ImageRefused << true << false
                                              << 0 << 1;
    // An abort to the vendor read ends the identity check: the update runs unchecked, with a note.
    // A second purge comes before the update.
    QTest::newRow("object aborted: updated unchecked")
        << Script()
               .send(n.up(0x1018, 1))
               .reply(n.abort(0x1018, 1, canbus_sim::kAbortNoObject))
               .then(update)
        << Result::Updated << false << true << 0 << 2;
    QTest::newRow("revision aborted: updated unchecked")
        << Script()
               .send(n.up(0x1018, 1)).reply(n.value(0x1018, 1, 0x0A5E))
               .send(n.up(0x1018, 2)).reply(n.value(0x1018, 2, 0x0C0B))
               .send(n.up(0x1018, 3)).reply(n.abort(0x1018, 3, canbus_sim::kAbortNoSubIndex))
               .then(update)
        << Result::Updated << false << true << 0 << 2;
    // Only the vendor ID is required of a node: a part already tells a
    // coupler the file cannot fit.
    QTest::newRow("vendor alone, another vendor: refused")
        << Script()
               .send(n.up(0x1018, 1)).reply(n.value(0x1018, 1, 0x0A5F))
               .send(n.up(0x1018, 2)).reply(n.abort(0x1018, 2, canbus_sim::kAbortNoSubIndex))
        << Result::ImageRefused << true << false << 0 << 2;
    // The vendor fits but the product cannot be read, so nothing more can be checked and the
    // update goes ahead with a note.
    QTest::newRow("vendor alone, the vendor fits: updated unchecked")
        << Script()
               .send(n.up(0x1018, 1)).reply(n.value(0x1018, 1, 0x0A5E))
               .send(n.up(0x1018, 2)).reply(n.abort(0x1018, 2, canbus_sim::kAbortNoSubIndex))
               .then(update)
        << Result::Updated << false << true << 0 << 2;
    // Vendor and product are read and the product does not fit, which is enough to refuse even
    // without a revision.
    QTest::newRow("vendor and another product, no revision: refused")
        << Script()
               .send(n.up(0x1018, 1)).reply(n.value(0x1018, 1, 0x0A5E))
               .send(n.up(0x1018, 2)).reply(n.value(0x1018, 2, 0x0C0C))
               .send(n.up(0x1018, 3)).reply(n.abort(0x1018, 3, canbus_sim::kAbortNoSubIndex))
        << Result::ImageRefused << true << false << 0 << 2;
    // A single unanswered read costs 100 ms. No further identity read is sent, and the update
    // follows unchecked.
    QTest::newRow("object unanswered: one time-out, updated unchecked")
        << Script().send(n.up(0x1018, 1)).then(update) << Result::Updated << false << true << 100 << 2;
}

// Only fit.vendorId, productCode and revisions 2 to 4 decide the rows; the refusal text must quote
// them in 8-digit hex.
void TestCanopenEngine::identityGate()
{
    QFETCH(Script, script);
    QFETCH(Result, result);
    QFETCH(bool, checked);
    QFETCH(bool, noted);
    QFETCH(int, identityWaitMs);
    QFETCH(int, purges);

    Link state;
    state.transcript.reset(script);
    canbus::Target target;
    target.comNumber = 7;
    target.nodeId = 1;
    flashmere::Description fits;
    fits.kind = "canbus";
    flashmere::IdentityFit fit;
    fit.vendorId = 0x0A5E;
    fit.productCode = 0x0C0B;
    fit.hasRevisions = true;
    fit.revisionLow = 2;
    fit.revisionHigh = 4;
    fits.identities.push_back(fit);
    target.description = fits;
    canbus::CouplerEngine engine(target, [&] { return std::make_unique<ScriptedPort>(state); }, state.clock);

    std::vector<uint8_t> image(canbus::CouplerEngine::kImageCapacity, 0xFF);
    const Bytes bytes = testImage();
    std::copy(bytes.begin(), bytes.end(), image.begin());
    RecordingObserver observer;
    // The brace initialiser fills data, size and capacity in that order, as `ref` is filled field
    // by field in transcript().
    const flashmere::Outcome outcome = engine.run({image.data(), bytes.size(), image.size()}, observer);

    QVERIFY2(state.transcript.complete(), state.transcript.verdict().c_str());
    QVERIFY2(outcome.result == result, outcome.text.c_str());
    QCOMPARE(outcome.identityChecked, checked);
    QCOMPARE(outcome.identityNote.empty(), !noted);
    if (result == Result::ImageRefused) {
        QCOMPARE(QString::fromStdString(outcome.title), QString("Firmware does not fit"));
        QVERIFY2(QString::fromStdString(outcome.text).contains("; the firmware fits vendor 0x00000A5E product "
                                                               "0x00000C0B revisions 0x00000002-0x00000004."),
                 outcome.text.c_str());
        // A refusal happens before any update phase, so only "connect" is recorded.
        QCOMPARE(observer.phaseText(), std::string("connect"));
    }
    // The clock moves only by the engine's sleeps and the reads that waited.
    long long slept = 0;
    for (int ms : state.clock.sleepsMs)
        slept += ms;
    // now is divided by 1000 to compare it with the sleeps in ms. What is left after the sleeps is
    // the time spent waiting on identity reads: 100 ms in the unanswered row, 0 elsewhere.
    QCOMPARE(int(state.clock.now / 1000 - slept), identityWaitMs);
    // A late answer to an unanswered or refused read is dropped before the update's first request.
    QCOMPARE(state.purges, purges);
    QVERIFY(!state.open);
}

// Unlike the other slots, this one uses simulated couplers behind real POSIX ports and real
// threads; each thread touches only its own Run.
void TestCanopenEngine::twoEnginesAtOnce()
{
    // Two couplers on two ports, one still in its user firmware and one in
    // its boot loader, updated by two engines on two threads: each ends with
    // its own image.
    struct Run {
        uint8_t node;
        canbus_sim::Mode mode;
        size_t size;
        std::unique_ptr<canbus_sim::Simulator> sim;
        Bytes image;
        flashmere::Outcome outcome;
    };
    // Node 3 starts in user firmware with a 1000-byte image (4 blocks). Node 9 starts in the boot
    // loader with 700 bytes (3 blocks), so the two runs take different paths and lengths.
    Run runs[2] = {{3, canbus_sim::Mode::User, 1000, nullptr, {}, {}}, {9, canbus_sim::Mode::Boot, 700, nullptr, {}, {}}};
    for (Run &r : runs) {
        r.sim = std::make_unique<canbus_sim::Simulator>(r.node, r.mode);
        std::string error;
        QVERIFY2(r.sim->start(&error), error.c_str());
        // A shorter restart delay for the simulator.
        r.sim->setRestartDelayMs(100);
        r.image = testImage(r.size);
        r.image[0] = r.node;  // the two images differ from their first byte
    }

    // Each run builds its own target, engine, buffer and observer, so the two threads share no
    // engine state. The target's device path comes from the run's simulator.
    auto update = [](Run &r) {
        canbus::Target target;
        target.devicePath = r.sim->devicePath();
        target.nodeId = r.node;
        canbus::CouplerEngine engine(target, canbus::posixPorts());
        std::vector<uint8_t> image(canbus::CouplerEngine::kImageCapacity, 0xFF);
        std::copy(r.image.begin(), r.image.end(), image.begin());
        flashmere::ImageRef ref{image.data(), r.image.size(), image.size()};
        flashmere::SilentObserver observer;
        r.outcome = engine.run(ref, observer);
    };
    // std::ref hands each thread its own Run rather than a copy, so the outcome is written where
    // the checks read it.
    std::thread first(update, std::ref(runs[0]));
    std::thread second(update, std::ref(runs[1]));
    first.join();
    second.join();

    for (Run &r : runs) {
        QCOMPARE(QString::fromStdString(r.outcome.text), QString("Firmware of remote IO has beed updated."));
        QCOMPARE(r.outcome.result, Result::Updated);
        const std::vector<uint8_t> flash = r.sim->flash();
        // Only the file's bytes are compared, since the flash holds padding beyond them.
        QVERIFY(std::equal(r.image.begin(), r.image.end(), flash.begin()));
        QCOMPARE(r.sim->mode(), canbus_sim::Mode::User);
        QVERIFY(r.sim->finalised());
        // Every frame went to this coupler's node.
        for (const canbus_sim::Frame &f : r.sim->frames())
            QCOMPARE(int(f[0]), int(r.node));
    }
}

// Runs the tests without creating a Qt application object.
QTEST_APPLESS_MAIN(TestCanopenEngine)
#include "tst_canbus_engine.moc"
