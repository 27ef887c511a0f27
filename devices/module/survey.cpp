/*
 * Reads the model registers of the modules behind a coupler and decides whether they fit the
 * firmware. Throughout, a code of 0 stands for a read that failed. surveyModels connects, reads
 * the codes of start..end, releases the tunnel, and only then applies modelRefusal. scanModules
 * probes modules 1..kMaxModule over one connection and lists those that answered.
 */
#include "module/survey.h"

#include <memory>

namespace module {

uint16_t readModelCode(TunnelLink &tunnel, int module)
{
    uint16_t value = 0;
    // Resetting to 0 keeps a failed read from passing on whatever the register call left in value.
    if (!tunnel.readRegister(modelRegister(module), value))
        value = 0;
    return value;
}

std::vector<uint16_t> readModelCodes(TunnelLink &tunnel, int start, int end)
{
    std::vector<uint16_t> codes;
    for (int module = start; module <= end; ++module)
        codes.push_back(readModelCode(tunnel, module));
    return codes;
}

namespace {

// What a module is, for a refusal: "a Qm-DI16-01", "model code 1234", "its
// model could not be read".
std::string moduleIsText(uint16_t code)
{
    if (code == 0)
        return "its model could not be read";
    const std::string name = modelNameOfCode(code);
    return name.empty() ? "model code " + std::to_string(code) : "a " + name;
}

}  // namespace

std::optional<Failure> modelRefusal(const ModuleTarget &target, const std::vector<uint16_t> &codes)
{
    if (target.skipModelCheck)
        return std::nullopt;
    const flashmere::Description *description = target.description ? &*target.description : nullptr;
    // The value -1 stands for "use the description" here. Without a description, a file name whose
    // model is outside the table also gives a negative code, which matches nothing.
    const int expected = description ? -1 : modelCodeOf(modelNameOf(target.firmwarePath));
    std::string mismatches;
    int first = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        // A name outside the table matches no module, not even one whose
        // read failed.
        if (description ? codes[i] != 0 && description->fitsModel(modelNameOfCode(codes[i]))
                        : expected >= 0 && codes[i] == expected)
            continue;
        // codes[i] was read for module start + i. With start 3, index 1 is module 4.
        const int module = target.start + static_cast<int>(i);
        if (!first)
            first = module;
        // This builds a list such as "2, 4". With a description, each entry also says what the
        // module is, e.g. "2 (a Qm-DI16-01), 4 (its model could not be read); the file fits ...".
        mismatches += (mismatches.empty() ? "" : ", ") + std::to_string(module);
        if (description)
            mismatches += " (" + moduleIsText(codes[i]) + ")";
    }
    if (mismatches.empty())
        return std::nullopt;
    if (description)
        mismatches += "; the file fits " + description->fitsText();
    return Failure(Error::ModelMismatch, first, mismatches);
}

std::optional<Failure> connectTunnel(std::unique_ptr<TunnelLink> &tunnel, const ModuleTarget &target,
                                     const TunnelFactory &makeTunnel)
{
    // A tunnel that already exists is reused, so a second call only connects.
    if (!tunnel)
        tunnel = makeTunnel(target.address, target.port);
    if (tunnel && tunnel->connect())
        return std::nullopt;
    // The failure names the range's first module. Its errno is 0 when the factory made no tunnel.
    return Failure(Error::ConnectionFailed, target.start, "", tunnel ? tunnel->lastError() : 0);
}

ModelSurvey surveyModels(const ModuleTarget &target, flashmere::UpdateObserver &observer,
                         const TunnelFactory &makeTunnel)
{
    ModelSurvey seen;
    observer.phase(flashmere::Phase::Connect, 0);
    std::unique_ptr<TunnelLink> tunnel;
    // On a failed connection, connected stays false and no codes are read.
    if ((seen.failure = connectTunnel(tunnel, target, makeTunnel)))
        return seen;
    seen.connected = true;
    observer.phase(flashmere::Phase::Prepare, target.end - target.start + 1);
    seen.codes = readModelCodes(*tunnel, target.start, target.end);
    // The tunnel is released before the comparison, so a refusal holds no connection open.
    tunnel.reset();
    seen.failure = modelRefusal(target, seen.codes);
    return seen;
}

ModuleScan scanModules(const std::string &address, int port, const TunnelFactory &makeTunnel,
                       const std::function<bool()> &stop)
{
    ModuleScan scan;
    ModuleTarget target;
    target.address = address;
    target.port = port;
    std::unique_ptr<TunnelLink> tunnel;
    if ((scan.failure = connectTunnel(tunnel, target, makeTunnel)))
        return scan;
    for (int module = 1; module <= kMaxModule; ++module) {
        // Stop is asked before each read, so a stop costs at most the read in progress.
        if (stop && stop()) {
            scan.stopped = true;
            break;
        }
        // Modules whose read gave 0 are left out of the list.
        if (const uint16_t code = readModelCode(*tunnel, module))
            scan.modules.push_back(FoundModule{module, code});
    }
    return scan;
}

}  // namespace module
