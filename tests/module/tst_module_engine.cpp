// The module engine byte for byte: each row is a transcript of what the
// engine must send and what it gets back, then the outcome it must return.
// The link plays the transcript, the pauses are skipped and the clock stands
// still, so a silent device costs no real time. Then two engines at once
// against two simulated couplers over loopback.
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <thread>

#include "enginerig.h"
#include "errortablecheck.h"
#include "module/engine.h"
#include "modulesim.h"
#include "module/link.h"
#include "module/survey.h"

using enginetest::Bytes;
using enginetest::Script;
using flashmere::BoxIcon;
using flashmere::Outcome;
using flashmere::Phase;
using flashmere::Result;

// Registering these types lets addColumn and QFETCH carry them. The alias gives the stop condition
// one named type for its column.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(module::ModuleTarget)
using StopWhen = std::function<bool(const enginetest::RecordingObserver &)>;
Q_DECLARE_METATYPE(StopWhen)

namespace {

// A tunnel that plays a transcript: tunnel requests as whole ADUs (with the
// transaction 0, protocol 0 and length header), register reads as unit and
// PDU ("ff 03 75 30 00 01", answered "03 02 hi lo").
class TranscriptTunnel : public module::TunnelLink {
public:
    TranscriptTunnel(enginetest::Transcript &transcript, bool reachable)
        : transcript(transcript), reachable(reachable)
    {
    }
    bool connect() override { return reachable; }
    // Only an unreachable link reports ECONNREFUSED, which the "no connection" rows expect as the
    // outcome's systemError.
    int lastError() const override { return reachable ? 0 : ECONNREFUSED; }
    bool send(const module::Bytes &raw) override
    {
        // The engine hands over bare PDUs. The six-byte header is added here (transaction and
        // protocol zero, big-endian length) so a request matches the whole ADU in the script.
        Bytes frame{0, 0, 0, 0, uint8_t(raw.size() >> 8), uint8_t(raw.size())};
        frame.insert(frame.end(), raw.begin(), raw.end());
        // The transcript checks the frame against the next scripted step and returns that step's
        // reply, or none for a silenced step. With none, the following receive() fails.
        pending = transcript.onRequest(frame);
        return true;
    }
    bool receive(module::Bytes &response) override
    {
        response.clear();
        if (!pending)
            return false;
        response = *pending;
        pending.reset();
        return true;
    }
    bool readRegister(int address, uint16_t &value) override
    {
        // Anything other than a four-byte reply fails the read, and a silent step counts as one.
        // The rows below expect such a module to count as model 0.
        const std::optional<Bytes> reply =
            transcript.onRequest({0xFF, 0x03, uint8_t(address >> 8), uint8_t(address), 0x00, 0x01});
        if (!reply || reply->size() != 4)
            return false;
        value = uint16_t((*reply)[2] << 8 | (*reply)[3]);
        return true;
    }

private:
    enginetest::Transcript &transcript;
    bool reachable;
    std::optional<Bytes> pending;
};

Bytes ascii(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes withHeader(const Bytes &pdu)
{
    Bytes adu{0, 0, 0, 0, uint8_t(pdu.size() >> 8), uint8_t(pdu.size())};
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

// A command line or data passed to the module, and the module's answer.
Bytes pass(const Bytes &data)
{
    // The pass PDU: unit 1, function 0x6D, sub-function 2, then a one-byte count. Data must
    // therefore stay below 256 bytes; the 128-byte chunks fit.
    Bytes pdu{0x01, 0x6D, 0x00, 0x02, uint8_t(data.size())};
    pdu.insert(pdu.end(), data.begin(), data.end());
    return withHeader(pdu);
}
// Answers are framed exactly like requests, so this is pass under another name, for reading the
// scripts.
Bytes answer(const Bytes &text)
{
    return pass(text);
}

Script say(const std::string &line, const std::string &reply = "0\r\n")
{
    // A command line gets the boot loader's "0\r\n" unless the step says otherwise.
    return Script().send(pass(ascii(line))).reply(answer(ascii(reply)));
}

Script registerRead(int module, int code)
{
    // One register per module, 100 apart. Module 1 reads 30000 and module 15 reads 31400.
    const int address = 29900 + 100 * module;
    Script script;
    script.send(Bytes{0xFF, 0x03, uint8_t(address >> 8), uint8_t(address), 0x00, 0x01});
    // A negative code scripts the request with no reply at all, which plays a module that stays
    // silent.
    if (code >= 0)
        script.reply(Bytes{0x03, 0x02, uint8_t(code >> 8), uint8_t(code)});
    return script;
}

const char kSelect0[] = "00 00 00 00 00 06 01 6d 00 01 00 aa";
const char kRelease[] = "00 00 00 00 00 06 01 6d 00 01 01 55";
const char kFinish[] = "00 00 00 00 00 06 01 6d 00 03 55 aa";
const char kStub[] = "86 0b 15 73 07 76 03 28 45 b8 65 53 79 da bf f3 6f 8f a8 47 00 00 00 00 41 20 31 0d 0a";
const char kAck[] = "00 00 00 00 00 08 01 6d 00 02 03 30 0d 0a";  // "0\r\n"

// The firmware of every row: eight bytes, one block, read back in one chunk.
const Bytes kImage{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

Script selectAndIdentify(int module)
{
    Script script;
    // Each selection first selects unit 0, then the module, each acknowledged. Then come the sync
    // probe, the echoed lines and J, whose reply carries the part id.
    script.send(kSelect0).reply(kAck);
    script.send(Bytes{0, 0, 0, 0, 0, 6, 0x01, 0x6D, 0x00, 0x01, uint8_t(module), 0xAA}).reply(kAck);
    script.then(say("?", "Synchronized\r\n"))
        .then(say("Synchronized\r\n"))
        .then(say("0\r\n"))
        .then(say("A 0\r\n"))
        .then(say("J\r\n", "0\r\n54490201\r\n"));
    return script;
}

// Block 0 with `chunks` of its eight chunks, copied with `copied` bytes.
Script block0(int chunks, int copied)
{
    // Chunks go to RAM addresses 128 apart: chunk 0 to 33555200, chunk 7 to 33556096. Raw data
    // gets no answer, hence silence() after each chunk.
    Script script = say("U 08988\r\n");
    for (int i = 0; i < chunks; ++i) {
        script.then(say("W " + std::to_string(33555200 + 128 * i) + " 128\r\n"));
        Bytes data(128, 0xFF);
        // Only chunk 0 carries the eight image bytes; the rest of each chunk is 0xFF padding.
        if (i == 0)
            std::copy(kImage.begin(), kImage.end(), data.begin());
        script.send(pass(data)).silence();
    }
    // `copied` becomes the byte count of the C line. Full runs use 1024; the Abort rows pass 0.
    return script.then(say("P 0 63\r\n")).then(say("C 0 33555200 " + std::to_string(copied) + "\r\n"));
}

Script erase()
{
    return say("U 08988\r\n").then(say("P 0 63\r\n")).then(say("E 0 63\r\n"));
}

Script eraseWriteRead(const Bytes &flash)
{
    Bytes reply = ascii("0\r\n");
    reply.insert(reply.end(), flash.begin(), flash.end());
    // The read-back reply is the status line followed directly by the flash bytes. "R 0 8" asks
    // for exactly the image's eight bytes.
    return erase().then(block0(8, 1024)).then(Script().send(pass(ascii("R 0 8\r\n"))).reply(answer(reply)));
}

Script startAndRelease()
{
    // After programming, the stub is written to RAM and started with G. Then the module is
    // released and the tunnel is finished, each acknowledged.
    return say("W 33555200 24\r\n")
        .then(Script().send(pass(enginetest::hexBytes(kStub))).reply(kAck))
        .then(say("U 08988\r\n"))
        .then(say("G 33555200 T\r\n"))
        .then(Script().send(kRelease).reply(kAck).send(kFinish).reply(kAck));
}

Script wholeModule(int module)
{
    // The whole exchange for one module: selection and identification, erase, write, read-back,
    // start and release.
    return selectAndIdentify(module).then(eraseWriteRead(kImage)).then(startAndRelease());
}

module::ModuleTarget target(int start, int end, const std::string &file = "/fw/Qm-AN4T-01_sample-1.0.hex",
                         bool skipModelCheck = false)
{
    // transcript() checks that the engine asked the link factory for exactly this address with
    // port 502.
    module::ModuleTarget where;
    where.address = "192.0.2.7";
    where.start = start;
    where.end = end;
    where.firmwarePath = file;
    where.skipModelCheck = skipModelCheck;
    return where;
}

Outcome outcome(Result result, BoxIcon icon, const std::string &title, const std::string &text, int module,
                bool timedOut = false, int systemError = 0)
{
    Outcome out;
    out.result = result;
    out.icon = icon;
    out.title = title;
    out.text = text;
    out.module = module;
    out.timedOut = timedOut;
    out.systemError = systemError;
    return out;
}

const char kUpdated1[] = "Burning firmware successful. Firmware of module 1 has been updated.";
const char kCancelled[] = "User cancel the operation.";

// "Abort" pressed once the engine has sent the command line `line` the
// `times`-th time (it shows in the trace as sent).
StopWhen afterLine(const std::string &line, int times = 1)
{
    // The quoted form is how the observer's trace holds a sent line, so counting equal entries
    // tells how often that line went out.
    return [quoted = module::quotedLine(line), times](const enginetest::RecordingObserver &observer) {
        return std::count(observer.traceLines.begin(), observer.traceLines.end(), quoted) >= times;
    };
}

}  // namespace

class TestModuleEngine : public QObject {
    Q_OBJECT
private slots:
    void transcript_data();
    void transcript();
    void twoEnginesAtOnce();
    void survey_data();
    void survey();
    void errorTable_data();
    void errorTable();
    void everyCodeHasItsRow();
};

void TestModuleEngine::transcript_data()
{
    QTest::addColumn<module::ModuleTarget>("where");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<StopWhen>("stopWhen");  // when "Abort" is pressed; none when empty
    QTest::addColumn<Script>("script");
    QTest::addColumn<Outcome>("expected");

    const Outcome updated1 = outcome(Result::Updated, BoxIcon::Information, "", kUpdated1, 1);
    const Outcome stopped1 = outcome(Result::Stopped, BoxIcon::Information, "", kCancelled, 1);
    const Outcome notEqual1 = outcome(Result::VerificationFailed, BoxIcon::Critical, "",
                                      "Burning Firmware to module 1 Failed. Comparison is NOT equal. Content is "
                                      "different between local file and flash.",
                                      1);

    // The range's register reads all come first; each module's exchange follows only after the
    // model check has passed.
    QTest::newRow("one module updated") << target(1, 1) << true << StopWhen() << registerRead(1, 1062).then(wholeModule(1))
                                        << updated1;
    // The outcome names the last module updated, 16, while the text names the range.
    QTest::newRow("range updated, module 16 on its register")
        << target(15, 16) << true << StopWhen()
        << registerRead(15, 1062).then(registerRead(16, 1062)).then(wholeModule(15)).then(wholeModule(16))
        << outcome(Result::Updated, BoxIcon::Information, "",
                   "Burning firmware successful. Firmware of module 15-16 has been updated.", 16);
    // With the check skipped, no register is read and any file name is accepted.
    QTest::newRow("model check skipped") << target(1, 1, "/fw/anything.hex", true) << true << StopWhen() << wholeModule(1)
                                         << updated1;

    // The script is empty, so an unreachable coupler must see no request at all.
    QTest::newRow("no connection") << target(1, 1) << false << StopWhen() << Script()
                                   << outcome(Result::NoConnection, BoxIcon::Critical, "Connection failed",
                                              "Please check field of IP and port is correct", 1, false,
                                              ECONNREFUSED);
    // Every module of another model is listed; a read that gets no answer
    // counts as model 0; nothing is programmed.
    QTest::newRow("modules 2 and 4 of another model")
        << target(2, 4) << true << StopWhen() << registerRead(2, 849).then(registerRead(3, 1062)).then(registerRead(4, -1))
        << outcome(Result::ImageRefused, BoxIcon::Critical, "Firmware matching error",
                   "Firmware does not match with the module 2, 4", 2);
    // A name in no row matches no module, whatever it reports: nothing to read.
    QTest::newRow("file named for no model")
        << target(1, 2, "/fw/QmAN4T01.hex") << true << StopWhen() << Script()
        << outcome(Result::ImageRefused, BoxIcon::Critical, "Firmware matching error",
                   "Firmware does not match with the module 1, 2", 1);

    // The selections of unit 0 and module 1 go unanswered, then 15 "?" probes get no reply. After
    // the 15th the run ends with timedOut set, and module 2 is never touched.
    Script silent = Script().send(kSelect0).silence();
    silent.send("00 00 00 00 00 06 01 6d 00 01 01 aa").silence();
    for (int i = 0; i < 15; ++i)
        silent.send(pass(ascii("?"))).silence();
    QTest::newRow("silent module: 15 probes")
        << target(1, 2) << true << StopWhen() << registerRead(1, 1062).then(registerRead(2, 1062)).then(silent)
        << outcome(Result::NoConnection, BoxIcon::Critical, "",
                   "Connection failed. Synchronizing baudrate of module failed.", 1, true);

    Bytes changed = kImage;
    // One flipped bit in byte 5 is enough to make the read-back differ.
    changed[5] ^= 0x01;
    QTest::newRow("read-back differs") << target(1, 1) << true << StopWhen()
                                       << registerRead(1, 1062).then(selectAndIdentify(1)).then(eraseWriteRead(changed))
                                       << notEqual1;
    // The common start of the later rows: module 1 read, selected, identified and erased.
    const Script erased1 = registerRead(1, 1062).then(selectAndIdentify(1)).then(erase());
    Script quietRead = Script().then(erased1).then(block0(8, 1024));
    // The read-back gets no reply; a silent read ends in the same verification failure as a wrong
    // one.
    quietRead.send(pass(ascii("R 0 8\r\n"))).silence();
    QTest::newRow("silent during the read-back") << target(1, 1) << true << StopWhen() << quietRead
                                                 << notEqual1;

    QTest::newRow("Abort before the module is selected")
        << target(1, 1) << true << enginetest::RecordingObserver::inPhase(Phase::Prepare) << registerRead(1, 1062) << stopped1;
    // Block 0 goes without data and is not copied: the module stays in its
    // boot loader.
    QTest::newRow("Abort while writing")
        << target(1, 1) << true << enginetest::RecordingObserver::inPhase(Phase::Write)
        << Script().then(erased1).then(block0(0, 0))
        << stopped1;
    QTest::newRow("Abort inside block 0")
        << target(1, 1) << true << enginetest::RecordingObserver::atProgress(Phase::Write, 256)
        << Script().then(erased1).then(block0(3, 0)) << stopped1;
    QTest::newRow("Abort while reading back")
        << target(1, 1) << true << enginetest::RecordingObserver::inPhase(Phase::Verify)
        << Script().then(erased1).then(block0(8, 1024))
        << stopped1;
    // Module 1 is started and released; module 2 keeps what it has. The
    // box's detail says which modules hold the image.
    Outcome startedOne = outcome(Result::Stopped, BoxIcon::Information, "", kCancelled, 2);
    startedOne.details = "Firmware of module 1 has been updated. Module 2 was not updated.";
    QTest::newRow("Abort while starting")
        << target(1, 2) << true << enginetest::RecordingObserver::inPhase(Phase::Start)
        << registerRead(1, 1062).then(registerRead(2, 1062)).then(wholeModule(1)) << startedOne;
    // Selected, synchronised and identified, then "Abort": the last look
    // before the erase. Nothing is erased; the module is released.
    QTest::newRow("Abort right before the erase")
        << target(1, 1) << true << afterLine("J\r\n")
        << registerRead(1, 1062).then(selectAndIdentify(1)).then(Script().send(kRelease).reply(kAck).send(kFinish).reply(kAck))
        << stopped1;
    // Modules 1-2 of 1-4 hold the image when module 3 is stopped while it
    // is written: cancelled, and the detail names the modules updated.
    Outcome twoOfFour = outcome(Result::Stopped, BoxIcon::Information, "", kCancelled, 3);
    twoOfFour.details = "Firmware of module 1-2 has been updated. Module 3-4 was not updated.";
    QTest::newRow("Abort while module 3 of 1-4 is written")
        << target(1, 4) << true << afterLine("E 0 63\r\n", 3)
        << registerRead(1, 1062).then(registerRead(2, 1062)).then(registerRead(3, 1062)).then(registerRead(4, 1062))
               .then(wholeModule(1)).then(wholeModule(2)).then(selectAndIdentify(3)).then(erase()).then(block0(0, 0))
        << twoOfFour;
    // "Abort" once the last module was told to run its firmware comes too
    // late to stop anything: every module holds the image and runs it.
    QTest::newRow("Abort after the last module's start")
        << target(1, 2) << true << afterLine("G 33555200 T\r\n", 2)
        << registerRead(1, 1062).then(registerRead(2, 1062)).then(wholeModule(1)).then(wholeModule(2))
        << outcome(Result::Updated, BoxIcon::Information, "",
                   "Burning firmware successful. Firmware of module 1-2 has been updated.", 2);
}

void TestModuleEngine::transcript()
{
    QFETCH(module::ModuleTarget, where);
    QFETCH(bool, reachable);
    QFETCH(StopWhen, stopWhen);
    QFETCH(Script, script);
    QFETCH(Outcome, expected);

    // The transcript checks each request against the script. complete() afterwards proves that
    // every scripted step went out.
    enginetest::Transcript transcript(script);
    std::string madeFor;
    enginetest::ScriptedClock clock;
    // Every connection the engine makes gets a fresh tunnel over the same transcript, so a
    // reconnect carries on where the script stands. madeFor keeps the address and port of the last
    // one.
    module::ModuleEngine engine(
        where,
        [&](const std::string &address, int port) {
            madeFor = address + ":" + std::to_string(port);
            return std::make_unique<TranscriptTunnel>(transcript, reachable);
        },
        clock);
    enginetest::RecordingObserver observer;
    observer.stopWhen = stopWhen;

    // All three fields are 8 here, the size of kImage.
    const Outcome got = engine.run({kImage.data(), kImage.size(), kImage.size()}, observer);

    QVERIFY2(transcript.complete(), transcript.verdict().c_str());
    QCOMPARE(madeFor, std::string("192.0.2.7:502"));
    QCOMPARE(flashmere::resultName(got.result), flashmere::resultName(expected.result));
    QCOMPARE(static_cast<int>(got.icon), static_cast<int>(expected.icon));
    QCOMPARE(got.title, expected.title);
    QCOMPARE(got.text, expected.text);
    QCOMPARE(got.module, expected.module);
    QCOMPARE(got.timedOut, expected.timedOut);
    QCOMPARE(got.systemError, expected.systemError);
    QCOMPARE(got.details, expected.details);
    // The observer must report a stop exactly when the row gave a stop condition.
    QCOMPARE(observer.stopped, bool(stopWhen));
}

void TestModuleEngine::twoEnginesAtOnce()
{
    // Two couplers, each with two modules, each updated by its own engine on
    // its own thread with its own firmware.
    struct Side {
        std::unique_ptr<module_sim::ModuleSimulator> sim;
        std::vector<uint8_t> image;
        Outcome outcome;
    };
    Side sides[2];
    for (int i = 0; i < 2; ++i) {
        module_sim::ModuleSimulator::Options options;
        options.address = "127.0.0.1";
        // Port 0 lets the simulator take a free port, which the engine reads back through port().
        options.port = 0;
        options.modules = std::vector<module_sim::ModuleConfig>(2);
        // Module 2 uses the Sectors16 kind, so each coupler serves two different module kinds.
        options.modules[1].kind = module_sim::ModuleKind::Sectors16;
        sides[i].sim = std::make_unique<module_sim::ModuleSimulator>(options);
        std::string error;
        QVERIFY2(sides[i].sim->start(&error), error.c_str());
        // Images of 1500 and 2700 bytes with different patterns, so a mix-up between the two sides
        // shows up in the flash.
        sides[i].image.resize(static_cast<size_t>(1500 + 1200 * i));
        for (size_t k = 0; k < sides[i].image.size(); ++k)
            sides[i].image[k] = static_cast<uint8_t>(k * (3 + 4 * i) + i);
    }
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        // Each thread captures only its own Side and writes its outcome there. join() orders those
        // writes before the checks below read them.
        threads[i] = std::thread([&side = sides[i]] {
            module::ModuleTarget where;
            where.address = side.sim->address();
            where.port = side.sim->port();
            where.start = 1;
            where.end = 2;
            where.firmwarePath = "Qm-AN4T-01_two.hex";
            // No link factory or clock is given here, so this engine talks to the simulator over
            // the real loopback network.
            module::ModuleEngine engine(where);
            flashmere::SilentObserver quiet;
            side.outcome = engine.run({side.image.data(), side.image.size(), side.image.size()}, quiet);
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    for (Side &side : sides) {
        QCOMPARE(side.outcome.text, std::string("Burning firmware successful. Firmware of module 1-2 has been updated."));
        for (int module = 1; module <= 2; ++module) {
            std::vector<uint8_t> flash = side.sim->flash(module);
            // Flash is longer than the image, so only the image's length is compared.
            flash.resize(side.image.size());
            QVERIFY(flash == side.image);
            // running shows that the module was started after it was programmed.
            QVERIFY(side.sim->state(module).running);
        }
        side.sim->stop();
    }
}

// The read-only survey of a range: the phases, the codes read and the
// refusal, over the same transcript tunnel; nothing but register reads goes out.
void TestModuleEngine::survey_data()
{
    QTest::addColumn<module::ModuleTarget>("where");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("phases");
    QTest::addColumn<QString>("codes");
    QTest::addColumn<Outcome>("expected");  // the failure's outcome; result Updated: none

    const Outcome none = outcome(Result::Updated, BoxIcon::None, "", "", 0);
    QTest::newRow("every module of the model")
        << target(2, 3) << true << registerRead(2, 1062).then(registerRead(3, 1062)) << "connect prepare"
        << "1062 1062" << none;
    // A read without an answer counts as model 0.
    QTest::newRow("modules 1 and 3 of another model")
        << target(1, 3) << true << registerRead(1, 849).then(registerRead(2, 1062)).then(registerRead(3, -1))
        << "connect prepare" << "849 1062 0"
        << outcome(Result::ImageRefused, BoxIcon::Critical, "Firmware matching error",
                   "Firmware does not match with the module 1, 3", 1);
    // Skipped, the codes are read all the same and nothing is refused.
    QTest::newRow("check skipped") << target(1, 1, "/fw/anything.hex", true) << true << registerRead(1, 849)
                                   << "connect prepare" << "849" << none;
    // Unreachable: only the connect phase is reported, no code is read and seen.connected is
    // false.
    QTest::newRow("no connection") << target(4, 5) << false << Script() << "connect" << ""
                                   << outcome(Result::NoConnection, BoxIcon::Critical, "Connection failed",
                                              "Please check field of IP and port is correct", 4, false,
                                              ECONNREFUSED);
}

void TestModuleEngine::survey()
{
    QFETCH(module::ModuleTarget, where);
    QFETCH(bool, reachable);
    QFETCH(Script, script);
    QFETCH(QString, phases);
    QFETCH(QString, codes);
    QFETCH(Outcome, expected);

    enginetest::Transcript transcript(script);
    enginetest::RecordingObserver observer;
    // The factory ignores the address and port; every link plays the same transcript.
    const module::ModelSurvey seen = module::surveyModels(where, observer, [&](const std::string &, int) {
        return std::make_unique<TranscriptTunnel>(transcript, reachable);
    });

    QVERIFY2(transcript.complete(), transcript.verdict().c_str());
    QCOMPARE(QString::fromStdString(observer.phaseText()), phases);
    QCOMPARE(seen.connected, reachable);
    QStringList read;
    for (uint16_t code : seen.codes)
        read << QString::number(code);
    QCOMPARE(read.join(' '), codes);
    // A row whose expected result is Updated means the survey must report no failure at all.
    QCOMPARE(bool(seen.failure), expected.result != Result::Updated);
    if (!seen.failure)
        return;
    const Outcome got = module::outcomeOf(*seen.failure);
    QCOMPARE(flashmere::resultName(got.result), flashmere::resultName(expected.result));
    QCOMPARE(got.title, expected.title);
    QCOMPARE(got.text, expected.text);
    QCOMPARE(got.module, expected.module);
    QCOMPARE(got.systemError, expected.systemError);
}

// The table of failures: each code with the value its text is filled with,
// and the box the user is shown, word for word.
void TestModuleEngine::errorTable_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    using module::Error;
    QTest::newRow("connection failed") << int(Error::ConnectionFailed) << "" << "no connection"
                                       << "Connection failed" << "Please check field of IP and port is correct";
    QTest::newRow("model mismatch") << int(Error::ModelMismatch) << "2, 4" << "image refused"
                                    << "Firmware matching error" << "Firmware does not match with the module 2, 4";
    QTest::newRow("image empty") << int(Error::ImageEmpty) << "1048576" << "image refused"
                                 << "Load hex file error" << "The hex file holds no firmware data.";
    QTest::newRow("image too large") << int(Error::ImageTooLarge) << "1048576" << "image refused"
                                     << "Load hex file error" << "Data size in hex file is bigger than 1048576";
    QTest::newRow("sync failed") << int(Error::SyncFailed) << "" << "no connection" << ""
                                 << "Connection failed. Synchronizing baudrate of module failed.";
    QTest::newRow("read-back differs")
        << int(Error::ReadBackDiffers) << "7" << "verification failed" << ""
        << "Burning Firmware to module 7 Failed. Comparison is NOT equal. Content is different between local "
           "file and flash.";
}

void TestModuleEngine::errorTable()
{
    QFETCH(int, code);
    QFETCH(QString, value);
    QFETCH(QString, result);
    QFETCH(QString, title);
    QFETCH(QString, text);
    // Every row builds its failure for module 7 with system error 5 and timedOut true, so each
    // check shows these pass through unchanged; `value` fills the text.
    const module::Failure failure(module::Error(code), 7, value.toStdString(), 5, true);
    const Outcome got = module::outcomeOf(failure);
    QCOMPARE(QString(flashmere::resultName(got.result)), result);
    QCOMPARE(int(got.icon), int(BoxIcon::Critical));
    QCOMPARE(QString::fromStdString(got.title), title);
    QCOMPARE(QString::fromStdString(got.text), text);
    QCOMPARE(got.module, 7);
    QCOMPARE(got.systemError, 5);
    QVERIFY(got.timedOut);
}

void TestModuleEngine::everyCodeHasItsRow()
{
    // Checks module::errorRow for the Error type with the shared helper, so this test depends on
    // every code having its row.
    enginetest::verifyErrorTable<module::Error>(module::errorRow);
}

QTEST_GUILESS_MAIN(TestModuleEngine)
#include "tst_module_engine.moc"
