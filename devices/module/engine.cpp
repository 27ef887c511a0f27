#include "module/engine.h"

#include <cctype>
#include <cstring>

#include "boxtexts.h"
#include "hexcore.h"
#include "module/link.h"

namespace module {

namespace {

using flashmere::arg;
using flashmere::BoxIcon;
using flashmere::Outcome;
using flashmere::Phase;
using flashmere::Result;

constexpr int kSelectSettleMs = 100;
constexpr int kSelectedSettleMs = 1000;
constexpr int kStubSettleMs = 500;

const char kConnectionTitle[] = "Connection failed";
const char kConnectionText[] = "Please check field of IP and port is correct";

// An outcome that names the module it concerns (the window's box and the
// command line's report say which one).
Outcome outcome(Result result, BoxIcon icon, std::string title, std::string text, int module)
{
    Outcome out = flashmere::makeOutcome(result, icon, std::move(title), std::move(text));
    out.module = module;
    return out;
}

// `text` with its "%1" replaced by the module or the range ("3", "1-4").
std::string modulesText(const std::string &text, int first, int last)
{
    return arg(text, first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last));
}

}  // namespace

std::string quotedLine(const std::string &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    bool afterHexEscape = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A hex digit right after a \x escape would read as part of it: the
        // quotes are closed and opened again in between.
        if (afterHexEscape && std::isxdigit(byte))
            out += "\"\"";
        afterHexEscape = false;
        if (byte >= ' ' && byte < 0x7F && c != '\\' && c != '"') {
            out += c;
            continue;
        }
        out += '\\';
        switch (c) {
        case '"':
        case '\\':
            out += c;
            break;
        case '\b':
            out += 'b';
            break;
        case '\f':
            out += 'f';
            break;
        case '\n':
            out += 'n';
            break;
        case '\r':
            out += 'r';
            break;
        case '\t':
            out += 't';
            break;
        default:
            out += 'x';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
            afterHexEscape = true;
        }
    }
    out += '"';
    return out;
}

std::unique_ptr<TunnelLink> modbusTunnel(const std::string &address, int port)
{
    return std::make_unique<ModbusTunnel>(address, port);
}

ModuleEngine::ModuleEngine(ModuleTarget target, TunnelFactory factory, flashmere::Clock &clock)
    : where(std::move(target)), makeTunnel(factory ? std::move(factory) : TunnelFactory(modbusTunnel)),
      timeSource(clock)
{
}

ModuleEngine::~ModuleEngine() = default;

void ModuleEngine::setReadBackBuffer(uint8_t *buffer, int32_t capacity)
{
    readBackData = buffer;
    readBackCapacity = buffer ? capacity : 0;
}

void ModuleEngine::close()
{
    tunnel.reset();
}

std::optional<Outcome> ModuleEngine::connect()
{
    if (!tunnel)
        tunnel = makeTunnel(where.address, where.port);
    if (tunnel && tunnel->connect())
        return std::nullopt;
    Outcome failed = outcome(Result::NoConnection, BoxIcon::Critical, kConnectionTitle, kConnectionText, where.start);
    failed.systemError = tunnel ? tunnel->lastError() : 0;
    return failed;
}

void ModuleEngine::setValue(int32_t value)
{
    observer->progress(value, 2LL * imageSize + 1);
}

void ModuleEngine::exchange(const Bytes &raw, Bytes *reply)
{
    // The reply is emptied first: a response that does not come, or comes
    // cut short, must never leave an earlier exchange's answer in its place.
    Bytes response;
    tunnel->send(raw);
    tunnel->receive(response);
    if (reply)
        *reply = replyText(response.data(), response.size());
}

void ModuleEngine::selectModule(int module)
{
    exchange(selectRequest(0), nullptr);
    timeSource.sleepMs(kSelectSettleMs);
    exchange(selectRequest(static_cast<uint8_t>(module)), nullptr);
    timeSource.sleepMs(kSelectedSettleMs);
}

Bytes ModuleEngine::sendIspText(const std::string &text)
{
    const int64_t began = timeSource.nowUs();
    const Bytes raw = textRequest(text);
    observer->trace(quotedLine(text));
    Bytes reply;
    exchange(raw, &reply);
    observer->trace("Cost time " + std::to_string(timeSource.nowUs() - began) + " microsecond");
    return reply;
}

void ModuleEngine::sendIspData(const uint8_t *chunk)
{
    // The module takes the data into RAM without a word: nothing is read.
    tunnel->send(dataChunkRequest(chunk));
}

bool ModuleEngine::synchronize()
{
    for (int attempt = 0; attempt < kSyncAttempts; ++attempt)
        if (isSynchronized(sendIspText(kSyncProbe)))
            return true;
    return false;
}

void ModuleEngine::burnBlock(uint32_t address, FlashLayout layout)
{
    sendIspText(kUnlockLine);
    int sent = 0;
    for (int i = 0; i < kChunksPerBlock; ++i) {
        if (observer->stopRequested())
            break;
        sendIspText(writeLine(kRamBuffer + static_cast<uint32_t>(kChunkSize * i), kChunkSize));
        sendIspData(image + address + static_cast<uint32_t>(kChunkSize * i));
        setValue(counter);
        counter += kChunkSize;
        ++sent;
    }
    sendIspText(prepareLine(layout));
    // After "Abort" only the chunks that went into RAM are copied, and block 0
    // not at all: its vector table and checksum would make the module boot
    // an image it never got whole, where an erased block 0 keeps it in its
    // boot loader.
    const bool withheld = address == 0 && observer->stopRequested();
    sendIspText(copyLine(address, withheld ? 0 : kChunkSize * sent));
}

bool ModuleEngine::readModuleFlash()
{
    bool whole = true;
    for (int32_t offset = 0; offset < imageSize; offset += kReadChunkSize) {
        if (observer->stopRequested())
            return false;
        const int count = imageSize - offset < kReadChunkSize ? imageSize - offset : kReadChunkSize;
        // The boot loader reads whole words only: the last chunk of an image
        // of any length asks for its count rounded up, and only the image's
        // bytes are taken.
        const int asked = wordCount(count);
        const Bytes reply = sendIspText(readLine(static_cast<uint32_t>(offset), asked));
        // Only a whole answer counts: a missing or short one leaves the
        // chunk unread, so the comparison fails even where the image holds
        // the erased value.
        if (isReadReply(reply, asked))
            std::memcpy(readBackData + offset, reply.data() + 3, static_cast<size_t>(count));
        else
            whole = false;
        setValue(counter);
        counter += count;
    }
    return whole;
}

void ModuleEngine::releaseModule()
{
    exchange(releaseRequest(), nullptr);
    exchange(finishRequest(), nullptr);
}

void ModuleEngine::startUserProgram()
{
    sendIspText(writeLine(kRamBuffer, kStartStubLength));
    exchange(startStubRequest(), nullptr);
    timeSource.sleepMs(kStubSettleMs);
    sendIspText(kUnlockLine);
    sendIspText(goLine(kRamBuffer));
    releaseModule();
}

uint16_t ModuleEngine::readModelCode(int module)
{
    uint16_t value = 0;
    if (!tunnel || !tunnel->readRegister(modelRegister(module), value))
        value = 0;
    return value;
}

std::vector<uint16_t> ModuleEngine::readModelCodes()
{
    std::vector<uint16_t> codes;
    for (int module = where.start; module <= where.end; ++module)
        codes.push_back(readModelCode(module));
    return codes;
}

std::optional<Outcome> ModuleEngine::modelRefusal(const std::vector<uint16_t> &codes) const
{
    if (where.skipModelCheck)
        return std::nullopt;
    const int expected = modelCodeOf(modelNameOf(where.firmwarePath));
    std::string mismatches;
    int first = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        // A name outside the table matches no module, not even one whose
        // read failed.
        if (expected >= 0 && codes[i] == expected)
            continue;
        const int module = where.start + static_cast<int>(i);
        if (!first)
            first = module;
        mismatches += (mismatches.empty() ? "" : ", ") + std::to_string(module);
    }
    if (mismatches.empty())
        return std::nullopt;
    return outcome(Result::ImageRefused, BoxIcon::Critical, "Firmware matching error",
                   arg("Firmware does not match with the module %1", mismatches), first);
}

std::optional<Outcome> ModuleEngine::checkModels(flashmere::UpdateObserver &watcher)
{
    watcher.phase(Phase::Connect, 0);
    if (std::optional<Outcome> failed = connect())
        return failed;
    if (where.skipModelCheck)
        return std::nullopt;

    watcher.phase(Phase::Prepare, where.end - where.start + 1);
    // A name outside the table matches no module: no register is read.
    const bool known = modelCodeOf(modelNameOf(where.firmwarePath)) >= 0;
    std::optional<Outcome> refused =
        modelRefusal(known ? readModelCodes() : std::vector<uint16_t>(size_t(where.end - where.start + 1), 0));
    // Nothing is programmed after a refusal: the connection goes at once.
    if (refused)
        close();
    return refused;
}

Outcome ModuleEngine::run(const flashmere::ImageRef &firmware, flashmere::UpdateObserver &watcher)
{
    Outcome out;
    if (const std::optional<Outcome> refused = checkModels(watcher))
        out = *refused;
    else
        out = program(firmware, watcher);
    close();
    return out;
}

Outcome ModuleEngine::program(const flashmere::ImageRef &firmware, flashmere::UpdateObserver &watcher)
{
    const int start = where.start;
    const int end = where.end;
    if (!tunnel)
        watcher.phase(Phase::Connect, 0);
    if (std::optional<Outcome> failed = connect())
        return *failed;
    // Erasing a module for an image without data would leave it without
    // firmware; an image beyond the flash cannot be read back.
    if (firmware.size == 0 || !firmware.data || firmware.size > static_cast<size_t>(kImageCapacity))
        return outcome(Result::ImageRefused, BoxIcon::Critical, hex::kLoadErrorTitle,
                       firmware.size == 0 ? std::string(hex::message(hex::Error::Empty))
                                          : arg(hex::message(hex::Error::TooLarge), kImageCapacity),
                       start);
    // Whole blocks are sent: the caller's image must reach the end of the last one.
    const int blocks = blockCount(static_cast<int32_t>(firmware.size));
    std::vector<uint8_t> padded;
    image = firmware.data;
    if (firmware.capacity < static_cast<size_t>(blocks) * kBlockSize) {
        padded.assign(static_cast<size_t>(blocks) * kBlockSize, 0xFF);
        std::memcpy(padded.data(), firmware.data, firmware.size);
        image = padded.data();
    }
    imageSize = static_cast<int32_t>(firmware.size);
    if (!readBackData || readBackCapacity < imageSize) {
        ownReadBack.assign(static_cast<size_t>(imageSize), 0xFF);
        readBackData = ownReadBack.data();
        readBackCapacity = imageSize;
    }
    observer = &watcher;
    struct Finish {
        ModuleEngine &engine;
        ~Finish()
        {
            engine.observer = nullptr;
            engine.image = nullptr;
        }
    } finish{*this};

    int module = start;
    for (; module <= end; ++module) {
        counter = 0;
        setValue(1);
        watcher.showProgress();
        watcher.label(arg(flashmere::kBurningModuleLabel, module));
        // An "Abort" that came while the previous module was being started
        // must not cost the next module its firmware: it is left untouched.
        if (watcher.stopRequested())
            break;
        watcher.phase(Phase::Prepare, 0);

        selectModule(module);
        if (!synchronize()) {
            Outcome failed = outcome(Result::NoConnection, BoxIcon::Critical, "",
                                     "Connection failed. Synchronizing baudrate of module failed.", module);
            failed.timedOut = true;
            return failed;
        }

        sendIspText("Synchronized\r\n");
        sendIspText("0\r\n");
        sendIspText("A 0\r\n");
        const FlashLayout layout = layoutFromPartId(sendIspText(kPartIdLine));
        // Selecting, synchronising and identifying block for seconds without
        // a look at the window: the last look before the erase. An "Abort"
        // there leaves the module's flash as it was, so it is released.
        watcher.checkpoint();
        if (watcher.stopRequested()) {
            releaseModule();
            break;
        }
        sendIspText(kUnlockLine);
        sendIspText(prepareLine(layout));
        sendIspText(eraseLine(layout));

        watcher.phase(Phase::Write, static_cast<long long>(blocks) * kBlockSize);
        int64_t began = timeSource.nowUs();
        // Block 0 holds the vector table with its checksum: written last, so
        // the module never holds a valid table in front of a partial image.
        for (int block = 1; block < blocks; ++block) {
            burnBlock(static_cast<uint32_t>(block) * kBlockSize, layout);
            if (watcher.stopRequested())
                break;
        }
        burnBlock(0, layout);
        setValue(imageSize);
        watcher.trace("Cost time " + std::to_string((timeSource.nowUs() - began) / 1000000) + " second");

        std::memset(readBackData, 0xFF, static_cast<size_t>(readBackCapacity));
        began = timeSource.nowUs();
        watcher.phase(Phase::Verify, imageSize);
        watcher.label(arg("Reading flash data on module %1 ...", module));
        const bool whole = readModuleFlash();
        watcher.trace("Cost time " + std::to_string((timeSource.nowUs() - began) / 1000000) + " second");
        watcher.showProgress();
        if (watcher.stopRequested())
            break;

        watcher.label(arg("Comparing data of module %1 ...", module));
        if (!whole || std::memcmp(image, readBackData, static_cast<size_t>(imageSize)) != 0)
            return outcome(Result::VerificationFailed, BoxIcon::Critical, "",
                           arg("Burning Firmware to module %1 Failed. Comparison is NOT equal. Content is "
                               "different between local file and flash.",
                               module),
                           module);
        watcher.phase(Phase::Start, 0);
        startUserProgram();
    }

    // Every way out of the loop before its end is a stop; the modules before
    // the one in hand hold the image and run it.
    if (module <= end) {
        Outcome stopped = outcome(Result::Stopped, BoxIcon::Information, "", "User cancel the operation.", module);
        // The box's text stays as it is; what each module holds goes into
        // the detail the box lets the user unfold.
        if (module > start)
            stopped.details = modulesText("Firmware of module %1 has been updated.", start, module - 1) + " " +
                              modulesText("Module %1 was not updated.", module, end);
        return stopped;
    }
    // A stop asked for once the last module was started came too late to
    // stop anything: every module holds the image and runs it, and that is
    // what is reported.
    if (watcher.stopRequested())
        watcher.trace("Abort came after the last module was started: every module was updated");
    return outcome(Result::Updated, BoxIcon::Information, "",
                   modulesText("Burning firmware successful. Firmware of module %1 has been updated.", start, end),
                   end);
}

}  // namespace module
