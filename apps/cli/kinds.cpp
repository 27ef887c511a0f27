#include "kinds.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "couplerengine.h"
#include "hexcore.h"
#include "portmap.h"
#include "serialport_posix.h"
#include "sha256.h"

namespace cli {

using flashmere::BoxIcon;
using flashmere::Outcome;
using flashmere::Result;

namespace {

const hex::Profile *hexProfile(const std::string &kind)
{
    if (kind == "coupler")
        return &hex::kCouplerProfile;
    if (kind == "module")
        return &hex::kModuleProfile;
    if (kind == "canbus")
        return &hex::kCanbusProfile;
    return nullptr;
}

constexpr size_t kEcatCapacity = 8 * 1024 * 1024;
constexpr size_t kEcatPage = 256;

Outcome failure(Result result, const std::string &title, const std::string &text)
{
    Outcome outcome;
    outcome.result = result;
    outcome.icon = BoxIcon::Critical;
    outcome.title = title;
    outcome.text = text;
    return outcome;
}

// ---------------------------------------------------------------------------
// canbus

std::string userName()
{
    const char *user = std::getenv("USER");
    return user && *user ? user : "$USER";
}

JobResult runCanbus(const Job &job, const Firmware &firmware, bool dryRun, flashmere::UpdateObserver &observer)
{
    JobResult out;
    canopen::Target target;
    target.comNumber = job.com;
    target.devicePath = job.device;
    target.nodeId = uint8_t(job.node);
    const std::string mapping = portmap::defaultMappingFile();
    std::string device = job.device;
    if (job.com) {
        device = portmap::devicePathForPort(job.com, mapping);
        if (device.empty()) {
            out.outcome = failure(Result::NoConnection, "No serial port",
                                  "COM " + std::to_string(job.com) + " is not given to any serial device (" +
                                      mapping + "); number the port in Flashmere(CANBus) or use --device PATH.");
            return out;
        }
    }
    canopen::CouplerEngine engine(target, posixPorts(mapping));
    observer.phase(flashmere::Phase::Connect, 0);
    Outcome openFailure;
    if (!engine.open(&openFailure)) {
        const int error = openFailure.systemError;
        std::string why = std::strerror(error ? error : EIO);
        if (error == EACCES || error == EPERM)
            why = "no permission to open " + device + ": add the user to the dialout group (sudo usermod -aG dialout " +
                  userName() + "), then log in again";
        else if (error == EWOULDBLOCK || error == EBUSY)
            why = device + " is held by another program; close it and try again";
        else if (error == ENOENT)
            why = "there is no serial device " + device;
        openFailure.text += " (" + why + ")";
        out.outcome = openFailure;
        return out;
    }
    out.touched = true;
    if (dryRun) {
        try {
            const bool boot = engine.isBootMode();
            out.facts["mode"] = boot ? "boot loader" : "user firmware";
            out.facts["would_send_bytes"] = firmware.size;
            out.outcome.result = Result::Updated;
            out.outcome.icon = BoxIcon::Information;
            out.outcome.text = std::string("The coupler answers, running its ") + (boot ? "boot loader" : "firmware") +
                               "; nothing was written.";
        } catch (const std::exception &e) {
            out.outcome = failure(Result::NoConnection, "", std::string("The coupler did not answer: ") + e.what());
            out.outcome.timedOut = true;
        }
        engine.close();
        return out;
    }
    out.outcome = engine.run(firmware.image(), observer);
    return out;
}

JobResult notYet(const Job &job)
{
    JobResult out;
    out.outcome = failure(Result::DeviceFailed, "", "The " + job.kind + " engine is not available in this build.");
    return out;
}

}  // namespace

flashmere::ImageRef Firmware::image() const
{
    flashmere::ImageRef ref;
    ref.data = buffer.data();
    ref.size = size;
    ref.capacity = buffer.size();
    return ref;
}

bool loadFirmware(const std::string &kind, const std::string &path, Firmware &firmware, std::string &error)
{
    firmware.kind = kind;
    firmware.path = path;
    if (const hex::Profile *profile = hexProfile(kind)) {
        firmware.buffer.assign(size_t(profile->capacity), 0xFF);
        const hex::Result result = hex::loadFile(path, *profile, firmware.buffer.data());
        if (result.error != hex::Error::None) {
            std::string message = hex::message(result.error);
            const size_t mark = message.find("%1");
            if (mark != std::string::npos)
                message.replace(mark, 2, std::to_string(profile->capacity) + " bytes");
            error = message;
            return false;
        }
        if (result.size == 0) {
            error = hex::message(hex::Error::Empty);
            return false;
        }
        firmware.size = size_t(result.size);
    } else {
        firmware.buffer.assign(kEcatCapacity, 0xFF);
        const hex::BinaryResult result = hex::loadBinary(path, firmware.buffer.data(), kEcatCapacity, kEcatPage);
        switch (result.error) {
        case hex::Error::None:
            break;
        case hex::Error::Empty:
            error = "the firmware file is empty";
            return false;
        case hex::Error::TooLarge:
            error = "the firmware file is longer than " + std::to_string(kEcatCapacity) + " bytes";
            return false;
        default:
            error = "cannot open the firmware file";
            return false;
        }
        firmware.size = result.padded;
    }
    firmware.sha256 = flashmere::sha256OfFile(path);
    struct stat st {};
    firmware.fileSize = ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
    return true;
}

JobResult runJob(const Job &job, const Firmware &firmware, bool dryRun, flashmere::UpdateObserver &observer)
{
    if (job.kind == "canbus")
        return runCanbus(job, firmware, dryRun, observer);
    return notYet(job);
}

const char *resultWord(const flashmere::Outcome &outcome, bool dryRun)
{
    switch (outcome.result) {
    case Result::Updated:
        return dryRun ? "checked" : "updated";
    case Result::Stopped:
        return "cancelled";
    case Result::ImageRefused:
        return "refused";
    default:
        return "failed";
    }
}

}  // namespace cli
