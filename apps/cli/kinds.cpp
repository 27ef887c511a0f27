/*
 * Looks up a job's row in the family table and hands each step to it: reading the firmware,
 * running or surveying, locking and naming the device. An unknown kind becomes an error message or
 * an ImageRefused outcome, and no device is reached.
 */
#include "kinds.h"

#include "boxtexts.h"
#include "history.h"

namespace cli {

bool loadFirmware(const std::string &kind, const std::string &path, Firmware &firmware, std::string &error)
{
    const families::Family *family = families::familyOf(kind);
    if (!family) {
        error = "unknown kind \"" + kind + "\" (" + flashmere::kindList() + ")";
        return false;
    }
    return families::loadFirmware(*family, path, firmware, error);
}

JobResult runJob(const Job &job, const Firmware &firmware, bool dryRun, flashmere::UpdateObserver &observer)
{
    const families::Family *family = job.family();
    if (!family) {
        JobResult out;
        out.outcome = flashmere::makeOutcome(flashmere::Result::ImageRefused, flashmere::BoxIcon::Critical, "",
                                             "unknown kind \"" + job.kind + "\"");
        return out;
    }
    // A dry run calls the family's survey and a real run its update; both take the same three
    // arguments.
    return (dryRun ? family->survey : family->update)(job, firmware, observer);
}

bool lockDevice(const Job &job, flashmere::DeviceLock &lock, flashmere::Outcome &refused)
{
    const families::Family *family = job.family();
    // A family with no lockedDevice is treated as locked here, so its jobs go straight on to run.
    if (!family || !family->lockedDevice)
        return true;
    std::string refusal;
    if (lock.acquire(job.deviceKey(), family->lockedDevice(job), refusal))
        return true;
    refused = flashmere::makeOutcome(flashmere::Result::NoConnection, flashmere::BoxIcon::Critical,
                                     flashmere::kDeviceInUseTitle, refusal);
    return false;
}

std::string resolvedDeviceKey(const Job &job)
{
    const families::Family *family = job.family();
    const std::string path = family && family->deviceFile ? family->deviceFile(job) : std::string();
    // When the family resolves a device file, the key becomes "device <path>". A COM number and a
    // device path naming that same file then share one key and run in order.
    return path.empty() ? job.deviceKey() : "device " + path;
}

const char *resultWord(const flashmere::Outcome &outcome, bool dryRun)
{
    // Only in a dry run does a successful outcome read "checked"; every other case takes the
    // history's word.
    return dryRun && outcome.updated() ? "checked" : flashmere::historyResultWord(outcome);
}

}  // namespace cli
