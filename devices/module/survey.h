// A look at the modules behind one coupler that changes nothing: the model
// code each module of a range reports, and whether they are all of the model
// a firmware file is named for. Only the model registers are read; no module
// is selected, erased or written. The command line's dry run is this survey;
// the engine's model check decides with the same functions.
//
//     module::ModuleTarget target;
//     target.address = "10.0.0.5";
//     target.start = 1;
//     target.end = 4;
//     target.firmwarePath = "Qm-AN4T-01_v2.hex";
//     flashmere::SilentObserver observer;
//     const module::ModelSurvey seen = module::surveyModels(target, observer);
//     if (seen.failure)
//         report(module::outcomeOf(*seen.failure));  // no connection, or modules of another model
//     // seen.codes: the model code of each module, first module first
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmwareinfo.h"
#include "module/errors.h"
#include "module/link.h"
#include "module/wire.h"
#include "update.h"

namespace module {

// Which modules behind which coupler, and what the model check compares.
struct ModuleTarget {
    std::string address;  // the coupler, as the resolver takes it ("10.0.0.5")
    int port = kModbusPort;
    int start = 1;  // module range, start <= end, 1..16
    int end = 1;
    // The firmware file's path; its name up to the first '_' names the model.
    std::string firmwarePath;
    // The firmware's description: its model list takes the place of the
    // file name's model. None: the file name's rule.
    std::optional<flashmere::Description> description;
    // A developer's machine: any firmware goes into any module.
    bool skipModelCheck = false;
};

// Makes `tunnel` through `makeTunnel` unless there is one, and connects it
// unless connected. Empty when connected, else the ConnectionFailed.
std::optional<Failure> connectTunnel(std::unique_ptr<TunnelLink> &tunnel, const ModuleTarget &target,
                                     const TunnelFactory &makeTunnel);

// The model register of `module` over a connected tunnel; 0 when the read failed.
uint16_t readModelCode(TunnelLink &tunnel, int module);
// The model registers of modules `start`..`end`, first module first (0
// where the read failed).
std::vector<uint16_t> readModelCodes(TunnelLink &tunnel, int start, int end);

// The refusal for codes read from the target's range: empty when every
// module is of the firmware's model or the check is skipped. A firmware
// named for no known model matches no module. With a description, a module
// fits when its code names a model of the description's list (a read that
// failed names none), and the refusal says what each misfit is and what the
// file fits.
std::optional<Failure> modelRefusal(const ModuleTarget &target, const std::vector<uint16_t> &codes);

// What the survey of a range found.
struct ModelSurvey {
    bool connected = false;
    // The model codes of the range, first module first; empty when not connected.
    std::vector<uint16_t> codes;
    // The connection failed, or modules are of another model (modelRefusal).
    std::optional<Failure> failure;
};

// The survey of `target`: phase Connect, the connection through
// `makeTunnel`, phase Prepare, the model registers of the whole range (read
// also when the check is skipped), and the connection closed.
ModelSurvey surveyModels(const ModuleTarget &target, flashmere::UpdateObserver &observer,
                         const TunnelFactory &makeTunnel = modbusTunnel);

// A module a scan found: its number behind the coupler and its model code.
struct FoundModule {
    int module = 0;
    uint16_t code = 0;
};

// What a scan of one coupler's slots found.
struct ModuleScan {
    // Empty when the Modbus TCP connection was made, else its failure.
    std::optional<Failure> failure;
    // The slots whose model register read gave a code (not 0), first first.
    std::vector<FoundModule> modules;
    bool stopped = false;  // `stop` said so before every slot was read
};

// The model register of every slot, 1 to kMaxModule, of the coupler at
// `address` (`port`), over a connection through `makeTunnel`. A slot whose
// read fails or gives 0 holds no module. Only reads: no module is selected,
// erased or written. `stop` (when given) is asked before each read.
ModuleScan scanModules(const std::string &address, int port = kModbusPort,
                       const TunnelFactory &makeTunnel = modbusTunnel, const std::function<bool()> &stop = {});

}  // namespace module
