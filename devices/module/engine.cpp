#include "module/engine.h"

#include <cctype>
#include <cstring>

#include "boxtexts.h"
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

ModuleEngine::ModuleEngine(ModuleTarget target, TunnelFactory factory, flashmere::Clock &clock)
    : m_target(std::move(target)), m_makeTunnel(factory ? std::move(factory) : TunnelFactory(modbusTunnel)),
      m_clock(clock)
{
}

ModuleEngine::~ModuleEngine() = default;

void ModuleEngine::setReadBackBuffer(uint8_t *buffer, int32_t capacity)
{
    m_readBack = buffer;
    m_readBackCapacity = buffer ? capacity : 0;
}

void ModuleEngine::close()
{
    m_tunnel.reset();
}

std::optional<Outcome> ModuleEngine::connect()
{
    if (const std::optional<Failure> failed = connectTunnel(m_tunnel, m_target, m_makeTunnel))
        return outcomeOf(*failed);
    return std::nullopt;
}

void ModuleEngine::setValue(int32_t value)
{
    m_observer->progress(value, 2LL * m_imageSize + 1);
}

void ModuleEngine::exchange(const Bytes &raw, Bytes *reply)
{
    // The reply is emptied first: a response that does not come, or comes
    // cut short, must never leave an earlier exchange's answer in its place.
    Bytes response;
    m_tunnel->send(raw);
    m_tunnel->receive(response);
    if (reply)
        *reply = replyText(response.data(), response.size());
}

void ModuleEngine::selectModule(int module)
{
    exchange(selectRequest(0), nullptr);
    m_clock.sleepMs(kSelectSettleMs);
    exchange(selectRequest(static_cast<uint8_t>(module)), nullptr);
    m_clock.sleepMs(kSelectedSettleMs);
}

Bytes ModuleEngine::sendIspText(const std::string &text)
{
    const int64_t began = m_clock.nowUs();
    const Bytes raw = textRequest(text);
    m_observer->trace(quotedLine(text));
    Bytes reply;
    exchange(raw, &reply);
    m_observer->trace("Cost time " + std::to_string(m_clock.nowUs() - began) + " microsecond");
    return reply;
}

void ModuleEngine::sendIspData(const uint8_t *chunk)
{
    // The module takes the data into RAM without a word: nothing is read.
    m_tunnel->send(dataChunkRequest(chunk));
}

std::optional<Failure> ModuleEngine::synchronize(int module)
{
    for (int attempt = 0; attempt < kSyncAttempts; ++attempt)
        if (isSynchronized(sendIspText(kSyncProbe)))
            return std::nullopt;
    return Failure(Error::SyncFailed, module, "", 0, true);
}

void ModuleEngine::burnBlock(uint32_t address, FlashLayout layout)
{
    sendIspText(kUnlockLine);
    int sent = 0;
    for (int i = 0; i < kChunksPerBlock; ++i) {
        if (m_observer->stopRequested())
            break;
        sendIspText(writeLine(kRamBuffer + static_cast<uint32_t>(kChunkSize * i), kChunkSize));
        sendIspData(m_image + address + static_cast<uint32_t>(kChunkSize * i));
        setValue(m_counter);
        m_counter += kChunkSize;
        ++sent;
    }
    sendIspText(prepareLine(layout));
    // After "Abort" only the chunks that went into RAM are copied, and block 0
    // not at all: its vector table and checksum would make the module boot
    // an image it never got whole, where an erased block 0 keeps it in its
    // boot loader.
    const bool withheld = address == 0 && m_observer->stopRequested();
    sendIspText(copyLine(address, withheld ? 0 : kChunkSize * sent));
}

bool ModuleEngine::readModuleFlash()
{
    bool whole = true;
    for (int32_t offset = 0; offset < m_imageSize; offset += kReadChunkSize) {
        if (m_observer->stopRequested())
            return false;
        const int count = m_imageSize - offset < kReadChunkSize ? m_imageSize - offset : kReadChunkSize;
        // The boot loader reads whole words only: the last chunk of an image
        // of any length asks for its count rounded up, and only the image's
        // bytes are taken.
        const int asked = wordCount(count);
        const Bytes reply = sendIspText(readLine(static_cast<uint32_t>(offset), asked));
        // Only a whole answer counts: a missing or short one leaves the
        // chunk unread, so the comparison fails even where the image holds
        // the erased value.
        if (isReadReply(reply, asked))
            std::memcpy(m_readBack + offset, reply.data() + 3, static_cast<size_t>(count));
        else
            whole = false;
        setValue(m_counter);
        m_counter += count;
    }
    return whole;
}

std::optional<Failure> ModuleEngine::compare(int module, bool whole) const
{
    if (whole && std::memcmp(m_image, m_readBack, static_cast<size_t>(m_imageSize)) == 0)
        return std::nullopt;
    return Failure(Error::ReadBackDiffers, module, std::to_string(module));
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
    m_clock.sleepMs(kStubSettleMs);
    sendIspText(kUnlockLine);
    sendIspText(goLine(kRamBuffer));
    releaseModule();
}

uint16_t ModuleEngine::readModelCode(int module)
{
    return m_tunnel ? module::readModelCode(*m_tunnel, module) : 0;
}

std::optional<Failure> ModuleEngine::imageRefusal(const flashmere::ImageRef &image) const
{
    // Erasing a module for an image without data would leave it without
    // firmware; an image beyond the flash cannot be read back.
    if (image.size != 0 && image.data && image.size <= static_cast<size_t>(kImageCapacity))
        return std::nullopt;
    return Failure(image.size == 0 ? Error::ImageEmpty : Error::ImageTooLarge, m_target.start,
                   std::to_string(kImageCapacity));
}

std::optional<Outcome> ModuleEngine::checkModels(flashmere::UpdateObserver &watcher)
{
    m_modelsChecked = false;
    watcher.phase(Phase::Connect, 0);
    if (std::optional<Outcome> failed = connect())
        return failed;
    if (m_target.skipModelCheck)
        return std::nullopt;
    m_modelsChecked = true;

    watcher.phase(Phase::Prepare, m_target.end - m_target.start + 1);
    // A name outside the table matches no module: no register is read. A
    // description's refusal says what each module is: they are read.
    const bool known = m_target.description || modelCodeOf(modelNameOf(m_target.firmwarePath)) >= 0;
    const std::optional<Failure> refused = modelRefusal(
        m_target, known ? readModelCodes(*m_tunnel, m_target.start, m_target.end)
                        : std::vector<uint16_t>(size_t(m_target.end - m_target.start + 1), 0));
    if (!refused)
        return std::nullopt;
    // Nothing is programmed after a refusal: the connection goes at once.
    close();
    Outcome out = outcomeOf(*refused);
    out.identityChecked = m_modelsChecked;
    return out;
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
    Outcome out = programRange(firmware, watcher);
    out.identityChecked = m_modelsChecked;
    return out;
}

Outcome ModuleEngine::programRange(const flashmere::ImageRef &firmware, flashmere::UpdateObserver &watcher)
{
    const int start = m_target.start;
    const int end = m_target.end;
    if (!m_tunnel)
        watcher.phase(Phase::Connect, 0);
    if (std::optional<Outcome> failed = connect())
        return *failed;
    if (const std::optional<Failure> refused = imageRefusal(firmware))
        return outcomeOf(*refused);
    // Whole blocks are sent: the caller's image must reach the end of the last one.
    const int blocks = blockCount(static_cast<int32_t>(firmware.size));
    std::vector<uint8_t> padded;
    m_image = firmware.data;
    if (firmware.capacity < static_cast<size_t>(blocks) * kBlockSize) {
        padded.assign(static_cast<size_t>(blocks) * kBlockSize, 0xFF);
        std::memcpy(padded.data(), firmware.data, firmware.size);
        m_image = padded.data();
    }
    m_imageSize = static_cast<int32_t>(firmware.size);
    if (!m_readBack || m_readBackCapacity < m_imageSize) {
        m_ownReadBack.assign(static_cast<size_t>(m_imageSize), 0xFF);
        m_readBack = m_ownReadBack.data();
        m_readBackCapacity = m_imageSize;
    }
    m_observer = &watcher;
    struct Finish {
        ModuleEngine &engine;
        ~Finish()
        {
            engine.m_observer = nullptr;
            engine.m_image = nullptr;
        }
    } finish{*this};

    int module = start;
    for (; module <= end; ++module) {
        m_counter = 0;
        setValue(1);
        watcher.showProgress();
        watcher.label(arg(flashmere::kBurningModuleLabel, module));
        // An "Abort" that came while the previous module was being started
        // must not cost the next module its firmware: it is left untouched.
        if (watcher.stopRequested())
            break;
        watcher.phase(Phase::Prepare, 0);

        selectModule(module);
        if (const std::optional<Failure> failed = synchronize(module))
            return outcomeOf(*failed);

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
        int64_t began = m_clock.nowUs();
        // Block 0 holds the vector table with its checksum: written last, so
        // the module never holds a valid table in front of a partial image.
        for (int block = 1; block < blocks; ++block) {
            burnBlock(static_cast<uint32_t>(block) * kBlockSize, layout);
            if (watcher.stopRequested())
                break;
        }
        burnBlock(0, layout);
        setValue(m_imageSize);
        watcher.trace("Cost time " + std::to_string((m_clock.nowUs() - began) / 1000000) + " second");

        std::memset(m_readBack, 0xFF, static_cast<size_t>(m_readBackCapacity));
        began = m_clock.nowUs();
        watcher.phase(Phase::Verify, m_imageSize);
        watcher.label(arg("Reading flash data on module %1 ...", module));
        const bool whole = readModuleFlash();
        watcher.trace("Cost time " + std::to_string((m_clock.nowUs() - began) / 1000000) + " second");
        watcher.showProgress();
        if (watcher.stopRequested())
            break;

        watcher.label(arg("Comparing data of module %1 ...", module));
        if (const std::optional<Failure> differs = compare(module, whole))
            return outcomeOf(*differs);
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
