// The coupler engine over a scripted link: each row is a transcript of the
// datagrams the engine must send, byte for byte, with the coupler's replies
// (or its silence), and the outcome the engine must return. The clock is
// scripted too, so a silent coupler costs no real time and the fixed pauses
// can be read off.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>

#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "coupler/engine.h"
#include "couplersim.h"
#include "enginerig.h"
#include "errortablecheck.h"

using enginetest::Bytes;
using enginetest::Script;
using flashmere::BoxIcon;
using flashmere::Phase;
using flashmere::Result;

Q_DECLARE_METATYPE(enginetest::Script)

namespace {

const char kCouplerIp[] = "127.0.0.5";
constexpr uint16_t kSessionPort = 40000;  // where the coupler answers from
constexpr uint16_t kListenPort = 23456;   // 0x5BA0
constexpr int kImageSize = 300;           // two pages, the second partly filled

using enginetest::ScriptedClock;

// A link that plays a transcript: each datagram sent is checked against it,
// its reply (if any) is then waiting on the listen socket, from the coupler's
// session address. A wait on an empty queue uses up its whole time.
class ScriptedLink : public coupler::DatagramLink {
public:
    ScriptedLink(enginetest::Transcript &transcript, ScriptedClock &clock) : transcript(transcript), clock(clock) {}

    int openSocket() override
    {
        if (refuseSockets) {
            error = refuseSockets;
            return -1;
        }
        return ++sockets;
    }
    int openListenSocket(uint16_t) override { return ++sockets; }
    void closeSocket(int) override {}
    long sendTo(int, const uint8_t *data, size_t length, const sockaddr_in &to) override
    {
        const Bytes frame(data, data + length);
        destinations.push_back(to);
        const std::optional<Bytes> reply = transcript.onRequest(frame);
        if (int(destinations.size()) - 1 == failAt) {
            error = failError;
            return failResult;
        }
        if (reply)
            waiting.push_back(*reply);
        return static_cast<long>(length);
    }
    long receiveFrom(int, uint8_t *buffer, size_t capacity, sockaddr_in &from) override
    {
        if (waiting.empty())
            return -1;
        const Bytes reply = waiting.front();
        waiting.pop_front();
        from = sockaddr_in{};
        from.sin_family = AF_INET;
        from.sin_port = htons(kSessionPort);
        ::inet_pton(AF_INET, kCouplerIp, &from.sin_addr);
        const size_t length = std::min(capacity, reply.size());
        std::copy(reply.begin(), reply.begin() + long(length), buffer);
        return static_cast<long>(length);
    }
    bool waitReadable(int, int timeoutMs) override
    {
        if (!waiting.empty())
            return true;
        clock.now += int64_t(timeoutMs) * 1000;
        return false;
    }
    int lastError() const override { return error; }

    // The send of request `failAt` (0: the first query) returns `failResult`
    // with `failError` as the last error.
    int failAt = -1;
    long failResult = -1;
    int failError = 0;
    // Non-zero: the socket layer refuses the first query its socket, with
    // this error (the listen socket is made all the same).
    int refuseSockets = 0;
    std::vector<sockaddr_in> destinations;

private:
    enginetest::Transcript &transcript;
    ScriptedClock &clock;
    std::deque<Bytes> waiting;
    int sockets = 10;
    int error = 0;
};

// The bytes of the protocol, written out here rather than taken from the
// engine's own builders, so a fault there is not mirrored.
const std::string kId = "51 6d 2d 43 4f 50";  // "Qm-COP"
const std::string kPort = "5b a0";

std::string pageHex(int page)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x %02x", page >> 8, page & 0xFF);
    return text;
}

Bytes request(const std::string &code, const std::string &rest = "")
{
    return enginetest::hexBytes(kId + code + kPort + rest);
}

// The image: a pattern that differs from page to page, 0xFF past its end.
Bytes imageBytes()
{
    Bytes image(512, 0xFF);
    for (int i = 0; i < kImageSize; ++i)
        image[size_t(i)] = uint8_t(i * 7 + i / 256 + 1);
    return image;
}

Bytes pageOf(int k)
{
    const Bytes image = imageBytes();
    return Bytes(image.begin() + k * 256, image.begin() + (k + 1) * 256);
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kQuery = request("00");
Bytes confirmReply(int state) { return enginetest::hexBytes(kId + "00" + (state ? "01" : "00")); }
Bytes confirmReplyRaw(const std::string &last) { return enginetest::hexBytes(kId + "00" + last); }
const Bytes kEnter = request("aa");
const Bytes kConfirm = request("00");
Bytes writeRequest(int k) { return concat(request("02", pageHex(256 + k)), pageOf(k)); }
Bytes writeReply(int page, const std::string &code = "02")
{
    return enginetest::hexBytes(kId + code + "00 00" + pageHex(page));
}
const Bytes kStep1 = request("06");
const std::string kValue = "de ad be ef";
const Bytes kStep1Reply = enginetest::hexBytes("00 00 00 00 00 00 00" + kValue);
const Bytes kStep2 = request("05", kValue);
const Bytes kStep2Reply = enginetest::hexBytes("00 00 00 00 00 00 00" + kValue);
Bytes readRequest(int k) { return request("01", pageHex(256 + k)); }
Bytes readReply(int page, const Bytes &data)
{
    return concat(enginetest::hexBytes(kId + "01 00 00" + pageHex(page)), data);
}
const Bytes kRun = request("04");

// Pieces of transcripts.
Script contact(bool bootMode)
{
    Script s;
    s.send(kQuery).reply(confirmReply(bootMode ? 1 : 0));
    if (!bootMode)
        s.send(kEnter).silence().send(kConfirm).reply(confirmReply(1));
    return s;
}
Script writes()
{
    Script s;
    for (int k = 0; k < 2; ++k)
        s.send(writeRequest(k)).reply(writeReply(256 + k));
    return s;
}
Script checksum()
{
    return Script().send(kStep1).reply(kStep1Reply).send(kStep2).reply(kStep2Reply);
}
Script reads()
{
    Script s;
    for (int k = 0; k < 2; ++k)
        s.send(readRequest(k)).reply(readReply(256 + k, pageOf(k)));
    return s;
}
Script restart(int stateAfter = 0)
{
    return Script().send(kRun).silence().send(kConfirm).reply(confirmReply(stateAfter));
}
Script whole(bool bootMode)
{
    return contact(bootMode).then(writes()).then(checksum()).then(reads()).then(restart());
}

enum Stop { Never, AtOnce, AfterFirstWrite, AfterFirstRead, AfterReadBack, InStart };

const char kSuccess[] = "updated|information|Burning Firmware Successful|Firmware of Remote IO has beed updated.";
const char kNoContact[] = "no connection|critical||Connection failed. Please check field of IP is correct.";
const char kConfirmFailed[] = "device failed|critical|Format error exception|In function: confirm_boot_mode_command";
const char kStopped[] = "stopped|none||";
const std::string kFormatErrorTitle = "Format error exception";
const char kAllPhases[] = "connect prepare write verify start";

QString summary(const flashmere::Outcome &o)
{
    const char *icons[] = {"none", "information", "warning", "critical"};
    return QString("%1|%2|%3|%4")
        .arg(flashmere::resultName(o.result), icons[int(o.icon)], QString::fromStdString(o.title),
             QString::fromStdString(o.text).remove('\n'));
}

}  // namespace

class TestCouplerEngine : public QObject {
    Q_OBJECT
private slots:
    void transcripts_data();
    void transcripts();
    void imagesRefusedBeforeAnythingIsSent_data();
    void imagesRefusedBeforeAnythingIsSent();
    void querySocketRefused();
    void twoEnginesAtOnce();
    void heldListenPortIsNeverShared();
    void survey_data();
    void survey();
    void errorTable_data();
    void errorTable();
    void everyCodeHasItsRow();
};

void TestCouplerEngine::transcripts_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("stop");
    QTest::addColumn<int>("failAt");        // the send that fails (-1: none)
    QTest::addColumn<int>("failResult");
    QTest::addColumn<int>("failError");
    QTest::addColumn<QString>("outcome");   // result|icon|title|text
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<QString>("details");   // how the unfoldable text starts ("": none)
    QTest::addColumn<QString>("phases");
    QTest::addColumn<QString>("pauses");    // the fixed pauses, in ms

    const auto row = [](const char *name, const Script &script, const QString &outcome, const QString &phases,
                        const QString &pauses, bool timedOut = false, const QString &details = QString()) {
        QTest::newRow(name) << script << int(Never) << -1 << 0 << 0 << outcome << timedOut << details << phases
                            << pauses;
    };
    const QString dumpBox = "device failed|critical|Format error exception|In function: ";

    // The stages a row goes through before its own part.
    const Script written = contact(true).then(writes());
    const Script summed = Script(written).then(checksum());
    const Script read = Script(summed).then(reads());
    const auto page1Read = [&](const Bytes &data) {
        return Script(summed).then(Script()
                                       .send(readRequest(0))
                                       .reply(readReply(256, pageOf(0)))
                                       .send(readRequest(1))
                                       .reply(readReply(257, data)));
    };

    // Going through.
    row("from user mode", whole(false), kSuccess, kAllPhases, "500 1000");
    row("from boot mode: no ENTER BOOT MODE", whole(true), kSuccess, kAllPhases, "1000");
    row("Step 1 reply without the identifier",
        Script(written)
            .then(Script()
                      .send(kStep1)
                      .reply(enginetest::hexBytes("ff ff ff ff ff ff ff" + kValue))
                      .send(kStep2)
                      .reply(kStep2Reply))
            .then(reads())
            .then(restart()),
        kSuccess, kAllPhases, "1000");
    {
        // Byte 299 is the image's last; 300.. are fill and not compared.
        Bytes fill = pageOf(1);
        fill[100] ^= 0x01;
        row("read-back differs beyond the image only", page1Read(fill).then(restart()), kSuccess, kAllPhases,
            "1000");
        Bytes inside = pageOf(1);
        inside[43] ^= 0x01;
        // No RUN USER MODE: the coupler stays in its boot loader.
        row("read-back differs inside the image", page1Read(inside),
            "verification failed|critical|Burning Firmware Failed|Flash data is different from file content",
            "connect prepare write verify", "");
    }

    // First contact.
    row("coupler silent", Script().send(kQuery).silence(), kNoContact, "connect", "", true);
    row("first reply says boot state 2", Script().send(kQuery).reply(confirmReplyRaw("02")), kConfirmFailed,
        "connect", "");
    row("first reply of 7 bytes", Script().send(kQuery).reply(enginetest::hexBytes(kId + "00")), kConfirmFailed,
        "connect", "");
    row("no confirm after ENTER BOOT MODE",
        Script().send(kQuery).reply(confirmReply(0)).send(kEnter).silence().send(kConfirm).silence(),
        kConfirmFailed, "connect prepare", "500", true);

    // Writing.
    row("WRITE DATA reply missing",
        contact(true).then(Script().send(writeRequest(0)).reply(writeReply(256)).send(writeRequest(1)).silence()),
        dumpBox + "WRITE DATA page:257, bytes_received:-1, data:", "connect prepare write", "", true);
    row("WRITE DATA echoes another page", contact(true).then(Script().send(writeRequest(0)).reply(writeReply(257))),
        dumpBox + "WRITE DATA page:256, bytes_received:11, data:"
                  "[0]=Q[1]=m[2]=-[3]=C[4]=O[5]=P[6]=\\x02[7]=\\x00[8]=\\x00[9]=\\x01[10]=\\x01",
        "connect prepare write", "");
    row("WRITE DATA reply with code 0x01",
        contact(true).then(Script().send(writeRequest(0)).reply(writeReply(256, "01"))),
        dumpBox + "WRITE DATA page:256, bytes_received:11, data:"
                  "[0]=Q[1]=m[2]=-[3]=C[4]=O[5]=P[6]=\\x01[7]=\\x00[8]=\\x00[9]=\\x01[10]=\\x00",
        "connect prepare write", "");

    // The coupler's checksum.
    row("Step 1 reply of 10 bytes",
        Script(written).then(Script().send(kStep1).reply(enginetest::hexBytes("41 42 43 44 45 46 47 48 49 4a"))),
        dumpBox + "WRITE CHECKSUM Step 1, bytes_received:10, data:[0]=A[1]=B[2]=C[3]=D[4]=E[5]=F[6]=G[7]=H[8]=I[9]=J",
        "connect prepare write verify", "");
    row("Step 2 echoes another value",
        Script(written).then(Script()
                                 .send(kStep1)
                                 .reply(kStep1Reply)
                                 .send(kStep2)
                                 .reply(enginetest::hexBytes("41 41 41 41 41 41 41 de ad be ee"))),
        dumpBox + "WRITE CHECKSUM Step 2, bytes_received:11, data:"
                  "[0]=A[1]=A[2]=A[3]=A[4]=A[5]=A[6]=A[7]=\\xDE[8]=\\xAD[9]=\\xBE[10]=\\xEE",
        "connect prepare write verify", "");
    row("Step 2 reply missing",
        Script(written).then(Script().send(kStep1).reply(kStep1Reply).send(kStep2).silence()),
        dumpBox + "WRITE CHECKSUM Step 2, bytes_received:-1, data:", "connect prepare write verify", "", true);

    // Reading back: a whole page dump is cut in the box, whole in the details.
    row("READ DATA reply missing",
        Script(summed).then(
            Script().send(readRequest(0)).reply(readReply(256, pageOf(0))).send(readRequest(1)).silence()),
        dumpBox + "READ DATA page:257, bytes_received:-1, data:", "connect prepare write verify", "", true);
    QTest::newRow("READ DATA echoes another page")
        << Script(summed).then(Script().send(readRequest(0)).reply(readReply(257, pageOf(1)))) << int(Never) << -1
        << 0 << 0
        << dumpBox + "READ DATA page:256, bytes_received:267, data:"
                     "[0]=Q[1]=m[2]=-[3]=C[4]=O[5]=P[6]=\\x01[7]=\\x00[8]=\\x00[9]=\\x01[10]=\\x01[11]=\\x02"
        << false << "In function: READ DATA page:256, bytes_received:267, data:[0]=Q"
        << "connect prepare write verify" << "";

    // Restarting the coupler.
    row("no confirm after RUN USER MODE",
        Script(read).then(Script().send(kRun).silence().send(kConfirm).silence()), kConfirmFailed, kAllPhases,
        "1000", true);
    row("still in boot mode after RUN USER MODE", Script(read).then(restart(1)),
        "device failed|critical|Burning Firmware Failed|"
        "The coupler did not start its new firmware; it is still in boot mode.",
        kAllPhases, "1000");

    // A send the socket layer does not take whole: nothing after it is sent.
    const auto sendRow = [](const char *name, const Script &script, int failAt, int result, int error,
                            const QString &text, const QString &phases, const QString &pauses) {
        QTest::newRow(name) << script << int(Never) << failAt << result << error
                            << "device failed|critical|Sending failed exception|" + text << false << QString()
                            << phases << pauses;
    };
    sendRow("ENTER BOOT MODE sent short", Script().send(kQuery).reply(confirmReply(0)).send(kEnter).silence(), 1, 3,
            0, "function:ENTER BOOT MODE,bytes_seneded=3,error=0", "connect prepare", "");
    sendRow("WRITE DATA refused", contact(true).then(Script().send(writeRequest(0)).silence()), 1, -1, 11,
            "function:WRITE DATA,bytes_seneded=-1,error=11", "connect prepare write", "");
    sendRow("READ DATA refused", Script(summed).then(Script().send(readRequest(0)).silence()), 5, -1, 90,
            "function:READ DATA,bytes_seneded=-1,error=90", "connect prepare write verify", "");
    // After the comparison: reported all the same, never as success.
    sendRow("RUN USER MODE refused", Script(read).then(Script().send(kRun).silence()), 7, -1, 101,
            "function:RUN USER MODE,bytes_seneded=-1,error=101", kAllPhases, "");

    // "Abort". It is looked at before every page and once after the
    // read-back; a stop during the writes still lets the checksum steps run.
    const auto stopRow = [](const char *name, Stop stop, const Script &script, const QString &outcome,
                            const QString &phases, const QString &pauses) {
        QTest::newRow(name) << script << int(stop) << -1 << 0 << 0 << outcome << false << QString() << phases
                            << pauses;
    };
    stopRow("abort while connecting", AtOnce, contact(false).then(checksum()), kStopped,
            "connect prepare write verify", "500");
    stopRow("abort after the first page written", AfterFirstWrite,
            contact(true).then(Script().send(writeRequest(0)).reply(writeReply(256))).then(checksum()), kStopped,
            "connect prepare write verify", "");
    stopRow("abort after the first page read", AfterFirstRead,
            Script(summed).then(Script().send(readRequest(0)).reply(readReply(256, pageOf(0)))), kStopped,
            "connect prepare write verify", "");
    stopRow("abort once everything is read", AfterReadBack, read, kStopped, "connect prepare write verify", "");
    // Once RUN USER MODE may go out nothing stops it halfway.
    stopRow("abort while starting", InStart, whole(true), kSuccess, kAllPhases, "1000");
}

void TestCouplerEngine::transcripts()
{
    QFETCH(Script, script);
    QFETCH(int, stop);
    QFETCH(int, failAt);
    QFETCH(int, failResult);
    QFETCH(int, failError);
    QFETCH(QString, outcome);
    QFETCH(bool, timedOut);
    QFETCH(QString, details);
    QFETCH(QString, phases);
    QFETCH(QString, pauses);

    enginetest::Transcript transcript(script);
    ScriptedClock clock;
    ScriptedLink link(transcript, clock);
    link.failAt = failAt;
    link.failResult = failResult;
    link.failError = failError;
    coupler::CouplerEngine engine(coupler::Target{kCouplerIp, kListenPort}, link, clock);

    enginetest::RecordingObserver observer;
    switch (Stop(stop)) {
    case Never: break;
    case AtOnce: observer.stopWhen = [](const enginetest::RecordingObserver &) { return true; }; break;
    case AfterFirstWrite: observer.stopWhen = enginetest::RecordingObserver::atProgress(Phase::Write, 0); break;
    case AfterFirstRead: observer.stopWhen = enginetest::RecordingObserver::atProgress(Phase::Verify, 512); break;
    // Two questions before the writes, two before the reads: the fifth
    // comes after the read-back.
    case AfterReadBack:
        observer.stopWhen = [](const enginetest::RecordingObserver &o) { return o.stopQuestions >= 5; };
        break;
    case InStart: observer.stopWhen = enginetest::RecordingObserver::inPhase(Phase::Start); break;
    }

    const Bytes image = imageBytes();
    const flashmere::Outcome result = engine.run(flashmere::ImageRef{image.data(), kImageSize, image.size()}, observer);

    QVERIFY2(transcript.complete(), transcript.verdict().c_str());
    // A reply dump is boxed in a few lines that fit on a screen; a text cut
    // to them ends in "..." and is given whole in the details.
    if (result.title == kFormatErrorTitle) {
        const QStringList lines = QString::fromStdString(result.text).split('\n');
        QVERIFY2(lines.size() <= 4, result.text.c_str());
        for (const QString &line : lines)
            QVERIFY2(line.size() <= 64 + 3, qPrintable(line));
    }
    if (details.isEmpty()) {
        QCOMPARE(summary(result), outcome);
    } else {
        QVERIFY2(summary(result).startsWith(outcome), qPrintable(summary(result)));
        QVERIFY(summary(result).endsWith("..."));
    }
    QCOMPARE(result.timedOut, timedOut);
    QCOMPARE(result.systemError, failAt >= 0 ? failError : 0);
    if (details.isEmpty()) {
        QVERIFY2(result.details.empty(), result.details.c_str());
    } else {
        QVERIFY2(QString::fromStdString(result.details).startsWith(details), result.details.c_str());
        // The box shows the beginning of what the details hold.
        const std::string shown = QString::fromStdString(result.text).remove('\n').chopped(3).toStdString();
        QVERIFY(result.details.rfind(shown, 0) == 0);
    }
    // The box text quotes the device: never taken as markup.
    if (result.title == kFormatErrorTitle)
        QVERIFY(result.plainText);
    QCOMPARE(QString::fromStdString(observer.phaseText()), phases);
    QStringList paused;
    for (int ms : clock.sleepsMs)
        paused << QString::number(ms);
    QCOMPARE(paused.join(' '), pauses);
    QVERIFY(observer.progressConsistent());

    // The query goes to the coupler's boot port at the typed address; every
    // later request to where the last reply came from.
    QVERIFY(!link.destinations.empty());
    QCOMPARE(ntohs(link.destinations[0].sin_port), coupler::kBootPort);
    for (size_t i = 1; i < link.destinations.size(); ++i)
        QCOMPARE(ntohs(link.destinations[i].sin_port), kSessionPort);

    // The trace names the coupler and every page that went through.
    const auto traced = [&](const std::string &line) {
        return std::find(observer.traceLines.begin(), observer.traceLines.end(), line) != observer.traceLines.end();
    };
    if (result.updated()) {
        QVERIFY(traced("ip: 127.0.0.5 , port: 40000"));
        QVERIFY(traced("Write Page 257:Cost time 0 micro second"));
        QVERIFY(traced("Read Page 257:Cost time 0 micro second"));
        // The bar ends on the read-back's last page, of 2 x 512 + 1.
        QCOMPARE(observer.values.back(), (std::pair<long long, long long>(768, 1025)));
    }
    if (result.title == kFormatErrorTitle)
        QVERIFY(traced("Format error exception "
                       + (result.details.empty() ? QString::fromStdString(result.text).remove('\n').toStdString()
                                                 : result.details)));
}

void TestCouplerEngine::imagesRefusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QString>("text");
    // Burnt, nothing would be written and the comparison of nothing would
    // restart the coupler into whatever its flash holds.
    QTest::newRow("empty") << 0 << 256 << "The hex file holds no firmware data.";
    // Its last page would be read from beyond the image.
    QTest::newRow("last page beyond the capacity") << 300 << 256 << "Data size in hex file is bigger than 256";
}

void TestCouplerEngine::imagesRefusedBeforeAnythingIsSent()
{
    QFETCH(int, size);
    QFETCH(int, capacity);
    QFETCH(QString, text);
    enginetest::Transcript transcript;
    ScriptedClock clock;
    ScriptedLink link(transcript, clock);
    coupler::CouplerEngine engine(coupler::Target{kCouplerIp, kListenPort}, link, clock);
    enginetest::RecordingObserver observer;
    const Bytes image(size_t(capacity), 0xFF);

    const flashmere::Outcome result =
        engine.run(flashmere::ImageRef{image.data(), size_t(size), image.size()}, observer);

    QCOMPARE(summary(result), "image refused|critical|Load hex file error|" + text);
    QVERIFY(link.destinations.empty());
    QVERIFY(observer.phases.empty());
}

// The socket layer refuses the first query its socket: nothing is sent, the
// update ends at once with the refusal and the system's error (no wait for
// a reply that cannot come), and the caller goes on running.
void TestCouplerEngine::querySocketRefused()
{
    enginetest::Transcript transcript;
    ScriptedClock clock;
    ScriptedLink link(transcript, clock);
    link.refuseSockets = EMFILE;
    coupler::CouplerEngine engine(coupler::Target{kCouplerIp, kListenPort}, link, clock);
    enginetest::RecordingObserver observer;
    const Bytes image = imageBytes();

    const flashmere::Outcome result = engine.run(flashmere::ImageRef{image.data(), kImageSize, image.size()}, observer);

    QCOMPARE(summary(result), QString("no connection|critical||socket() error"));
    QCOMPARE(result.systemError, EMFILE);
    QVERIFY(!result.timedOut);
    QVERIFY(link.destinations.empty());
    QCOMPARE(QString::fromStdString(observer.phaseText()), QString("connect"));
    QCOMPARE(clock.now, int64_t(0));
}

namespace {

// A UDP port of this host nobody holds right now.
uint16_t freeUdpPort()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&local), &length);
    ::close(s);
    return ntohs(local.sin_port);
}

// One simulated coupler in user mode, with the moments its requests came.
struct TimedCoupler {
    explicit TimedCoupler(const char *address)
    {
        coupler_sim::CouplerSimulator::Options options;
        options.address = address;
        options.onRequest = [this](const coupler_sim::Request &) {
            const std::lock_guard<std::mutex> lock(mutex);
            moments.push_back(std::chrono::steady_clock::now());
        };
        simulator = std::make_unique<coupler_sim::CouplerSimulator>(options);
    }
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> moments;
    std::unique_ptr<coupler_sim::CouplerSimulator> simulator;
};

}  // namespace

void TestCouplerEngine::twoEnginesAtOnce()
{
    // Each engine with its own link, its own listen port and its own image,
    // each on its own thread, against a coupler of its own.
    const char *addresses[2] = {"127.0.0.41", "127.0.0.42"};
    const int sizes[2] = {5 * 256 + 17, 3 * 256};
    TimedCoupler couplers[2] = {TimedCoupler(addresses[0]), TimedCoupler(addresses[1])};
    std::vector<uint8_t> images[2];
    for (int i = 0; i < 2; ++i) {
        std::string error;
        QVERIFY2(couplers[i].simulator->start(&error), error.c_str());
        images[i].assign(8 * 256, 0xFF);
        for (int b = 0; b < sizes[i]; ++b)
            images[i][size_t(b)] = uint8_t((b * (i + 3)) ^ (b >> 8));
    }

    flashmere::Outcome outcomes[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            coupler::PosixDatagramLink link;
            coupler::CouplerEngine engine(coupler::Target{addresses[i], freeUdpPort()}, link);
            flashmere::SilentObserver observer;
            outcomes[i] = engine.run(flashmere::ImageRef{images[i].data(), size_t(sizes[i]), images[i].size()},
                                     observer);
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    for (int i = 0; i < 2; ++i) {
        QVERIFY2(outcomes[i].updated(), outcomes[i].text.c_str());
        // Each coupler holds its own image, whole pages filled with 0xFF.
        const std::vector<uint8_t> flash = couplers[i].simulator->flash();
        const size_t whole = (size_t(sizes[i]) + 255) / 256 * 256;
        QVERIFY(std::equal(images[i].begin(), images[i].begin() + long(whole), flash.begin()));
        QVERIFY(!couplers[i].simulator->bootMode());
    }
    // The two updates ran at the same time, not one after the other.
    QVERIFY(couplers[0].moments.front() < couplers[1].moments.back());
    QVERIFY(couplers[1].moments.front() < couplers[0].moments.back());
}

// A listen port another socket holds is refused, also when that socket
// allows sharing (as a second program's listen socket may): a shared port
// would hand one program the other's replies.
void TestCouplerEngine::heldListenPortIsNeverShared()
{
    coupler_sim::CouplerSimulator::Options options;
    options.address = "127.0.0.43";
    coupler_sim::CouplerSimulator simulator(options);
    QVERIFY(simulator.start());
    for (const bool shareable : {false, true}) {
        const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int reuse = 1;
        if (shareable)
            QCOMPARE(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        QCOMPARE(::bind(holder, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        ::getsockname(holder, reinterpret_cast<sockaddr *>(&local), &length);
        const uint16_t port = ntohs(local.sin_port);

        coupler::PosixDatagramLink link;
        QCOMPARE(link.openListenSocket(port), -1);
        QCOMPARE(link.lastError(), EADDRINUSE);
        coupler::CouplerEngine engine(coupler::Target{options.address, port}, link);
        flashmere::SilentObserver observer;
        std::vector<uint8_t> image(256, 0x5A);
        const flashmere::Outcome result = engine.run({image.data(), image.size(), image.size()}, observer);
        ::close(holder);
        QCOMPARE(summary(result), QString("no connection|critical|Port binding failed|Port %1 is probably occupied "
                                          "is using for UDP broadcast")
                                      .arg(port));
    }
    QVERIFY(simulator.requests().empty());
}

// The read-only survey, as the command line's dry run makes it: the first
// query alone, and what its answer says.
void TestCouplerEngine::survey_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<QString>("trace");  // the sender's line ("": none)
    const QString from = "ip: 127.0.0.5 , port: 40000";
    QTest::newRow("boot loader runs") << Script().send(kQuery).reply(confirmReply(1)) << true
                                      << "updated|information||The coupler answers; its boot loader runs." << false
                                      << from;
    QTest::newRow("user firmware runs") << Script().send(kQuery).reply(confirmReply(0)) << true
                                        << "updated|information||The coupler answers; its firmware runs." << false
                                        << from;
    QTest::newRow("silent") << Script().send(kQuery).silence() << false << kNoContact << true << "";
    QTest::newRow("boot state 2") << Script().send(kQuery).reply(confirmReplyRaw("02")) << true << kConfirmFailed
                                  << false << from;
}

void TestCouplerEngine::survey()
{
    QFETCH(Script, script);
    QFETCH(bool, answered);
    QFETCH(QString, outcome);
    QFETCH(bool, timedOut);
    QFETCH(QString, trace);
    enginetest::Transcript transcript(script);
    ScriptedClock clock;
    ScriptedLink link(transcript, clock);
    enginetest::RecordingObserver observer;

    const coupler::BootModeSurvey seen =
        coupler::surveyBootMode(link, link.openListenSocket(kListenPort), {kCouplerIp, kListenPort}, observer, clock);

    QVERIFY2(transcript.complete(), transcript.verdict().c_str());
    QCOMPARE(ntohs(link.destinations.at(0).sin_port), coupler::kBootPort);
    QCOMPARE(seen.answered, answered);
    const flashmere::Outcome result = coupler::surveyOutcome(seen);
    QCOMPARE(summary(result), outcome);
    QCOMPARE(result.timedOut, timedOut);
    QCOMPARE(QString::fromStdString(observer.phaseText()), QString("connect"));
    const bool traced = std::find(observer.traceLines.begin(), observer.traceLines.end(), trace.toStdString())
                        != observer.traceLines.end();
    QCOMPARE(traced, !trace.isEmpty());
    // Nothing but the query went out, and no time beyond the wait for its reply.
    QCOMPARE(link.destinations.size(), size_t(1));
    QVERIFY(clock.sleepsMs.empty());
}

// The table of failures: each code with the values its text is filled with,
// and the box the user is shown, word for word.
void TestCouplerEngine::errorTable_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("outcome");
    using coupler::Error;
    QTest::newRow("port binding failed")
        << int(Error::PortBindingFailed) << QStringList{"23456"}
        << "no connection|critical|Port binding failed|Port 23456 is probably occupied is using for UDP broadcast";
    QTest::newRow("socket refused") << int(Error::SocketRefused) << QStringList()
                                    << "no connection|critical||socket() error";
    QTest::newRow("no answer") << int(Error::NoAnswer) << QStringList() << kNoContact;
    QTest::newRow("format error") << int(Error::FormatError) << QStringList{"confirm_boot_mode_command"}
                                  << kConfirmFailed;
    // A quoted reply is escaped byte for byte.
    QTest::newRow("format error quoting a reply")
        << int(Error::FormatError) << QStringList{QString::fromLatin1("[0]=Q[1]=\x01[2]=\n")}
        << "device failed|critical|Format error exception|In function: [0]=Q[1]=\\x01[2]=\\x0A";
    QTest::newRow("send failed") << int(Error::SendFailed) << QStringList{"RUN USER MODE", "-1", "101"}
                                 << "device failed|critical|Sending failed exception|"
                                    "function:RUN USER MODE,bytes_seneded=-1,error=101";
    QTest::newRow("image empty") << int(Error::ImageEmpty) << QStringList()
                                 << "image refused|critical|Load hex file error|The hex file holds no firmware data.";
    QTest::newRow("image too large") << int(Error::ImageTooLarge) << QStringList{"1048576"}
                                     << "image refused|critical|Load hex file error|"
                                        "Data size in hex file is bigger than 1048576";
    QTest::newRow("flash differs")
        << int(Error::FlashDiffers) << QStringList()
        << "verification failed|critical|Burning Firmware Failed|Flash data is different from file content";
    QTest::newRow("still in boot mode") << int(Error::StillInBootMode) << QStringList()
                                        << "device failed|critical|Burning Firmware Failed|"
                                           "The coupler did not start its new firmware; it is still in boot mode.";
}

void TestCouplerEngine::errorTable()
{
    QFETCH(int, code);
    QFETCH(QStringList, values);
    QFETCH(QString, outcome);
    std::vector<std::string> filled;
    for (const QString &value : values)
        filled.push_back(value.toStdString());
    const coupler::Failure failure(coupler::Error(code), filled, 7);
    const flashmere::Outcome shown = coupler::outcomeOf(failure);
    QCOMPARE(summary(shown), outcome);
    QCOMPARE(shown.systemError, 7);
    // The failure's own text is the box's, whole.
    QCOMPARE(QString(failure.what()), outcome.section('|', 3));
}

void TestCouplerEngine::everyCodeHasItsRow()
{
    enginetest::verifyErrorTable<coupler::Error>(coupler::errorRow);
}

QTEST_APPLESS_MAIN(TestCouplerEngine)
#include "tst_coupler_engine.moc"
