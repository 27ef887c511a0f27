// The firmware update of an EtherCAT coupler, without any GUI: on its own
// master it opens the adapter, takes the slave to its boot loader (BOOT),
// sends the image by FoE, asks for PRE-OP, which starts the new firmware,
// and closes the adapter. Each engine has its own master, so engines on
// different adapters run at once on different threads. Every failure is an
// ecat::Error (error.h); run() returns it as the flashmere::Outcome the user
// is shown.
//
//     std::vector<uint8_t> buffer(ecat::kFirmwareCapacity);
//     const hex::BinaryResult file = ecat::loadFirmwareFile("qm-ecat.bin", buffer.data());
//     if (file.error != hex::Error::None)
//         return refuse(file);
//     ecat::FoeUpdateEngine engine({"eth1", 1, "qm-ecat.bin"});
//     const flashmere::Outcome outcome =
//         engine.run({buffer.data(), file.padded, buffer.size()}, observer);
//     // A read-only look at the segment first: ecat::surveySlave (survey.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ecat/errors.h"
#include "ecat/link.h"
#include "ecat/master.h"
#include "firmwareinfo.h"
#include "hexcore.h"
#include "update.h"

namespace ecat {

// Largest image the coupler takes, and the page its boot loader writes: an
// image is filled up with 0xFF to a whole number of pages.
constexpr size_t kFirmwareCapacity = 8 * 1024 * 1024;
constexpr size_t kFirmwarePage = 256;

// Reads the raw firmware file at `path` into `buffer` (kFirmwareCapacity
// bytes), byte for byte, filled up with 0xFF to a multiple of kFirmwarePage;
// what is refused (no path, a file that cannot be read, an empty one, one
// longer than kFirmwareCapacity) is hex::loadBinary's. With `digest`, the
// length and SHA-256 of the bytes read go there.
hex::BinaryResult loadFirmwareFile(const std::string &path, uint8_t *buffer, hex::FileDigest *digest = nullptr);

// Which coupler: the adapter its segment is wired to (a network adapter
// name), its position on the segment, and the name its file gets by FoE.
struct Target {
    std::string adapter;
    uint16_t slave = 1;
    std::string fileName;
};

// Opens an adapter for the engine's master; null with the reason in `error`
// when it cannot.
using LinkFactory = std::function<std::unique_ptr<Link>(const std::string &adapter, std::string *error)>;

class FoeUpdateEngine : public flashmere::UpdateEngine {
public:
    explicit FoeUpdateEngine(Target target, LinkFactory openLink = openAdapterLink,
                             flashmere::Clock &clock = flashmere::steadyClock());

    // One update with `image` (its size a multiple of 256, as the coupler's
    // boot loader takes it). Trace lines are those the program writes to
    // its standard output; the stop is asked before the adapter is opened,
    // before each state request that moves towards BOOT, before the
    // download and after each data segment.
    flashmere::Outcome run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer) override;

    // What the firmware fits, from its description: the slave's SII identity
    // is read by its position and compared with it before any state request
    // or mailbox, and a slave it does not fit (or whose identity cannot be
    // read) is refused. None (the default): no identity check.
    void setDescription(std::optional<flashmere::Description> description) { m_description = std::move(description); }

    // The FoE write's result of the last run, the number its trace line
    // shows: greater than 0 when the download was acknowledged or stopped
    // after a segment; 0 when it never ran (ecat::traceNumber otherwise).
    int lastResult() const { return m_result; }
    // Why the adapter could not be opened in the last run; empty otherwise.
    const std::string &linkError() const { return m_linkError; }

private:
    Target m_target;
    std::optional<flashmere::Description> m_description;
    LinkFactory m_openLink;
    flashmere::Clock &m_clock;
    int m_result = 0;
    std::string m_linkError;
};

}  // namespace ecat
