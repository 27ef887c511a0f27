#include "modulesim.h"

namespace module_sim {

struct ModuleSimulator::Impl {};

ModuleSimulator::ModuleSimulator(Options options) : m_options(std::move(options)) {}
ModuleSimulator::~ModuleSimulator() { stop(); }
bool ModuleSimulator::start(std::string *error)
{
    if (error)
        *error = "not built yet";
    return false;
}
void ModuleSimulator::stop() {}
int ModuleSimulator::moduleCount() const { return 0; }
void ModuleSimulator::addFault(const Fault &) {}
void ModuleSimulator::clearFaults() {}
void ModuleSimulator::setModelCode(int, uint16_t) {}
void ModuleSimulator::setModelRead(int, ModelRead) {}
void ModuleSimulator::setSyncAfterProbes(int, int, const std::string &) {}
void ModuleSimulator::addFlashDefect(int, FlashDefect) {}
std::vector<uint8_t> ModuleSimulator::flash(int) const { return {}; }
void ModuleSimulator::setFlash(int, const std::vector<uint8_t> &) {}
ModuleState ModuleSimulator::state(int) const { return {}; }
std::vector<IspCommand> ModuleSimulator::ispCommands(int) const { return {}; }
std::vector<CopyRecord> ModuleSimulator::copies(int) const { return {}; }
int ModuleSimulator::routedModule() const { return 0; }
std::vector<Request> ModuleSimulator::requests() const { return {}; }
size_t ModuleSimulator::requestCount() const { return 0; }
size_t ModuleSimulator::connectionCount() const { return 0; }
void ModuleSimulator::clearRequests() {}
bool ModuleSimulator::waitForRequests(size_t, int) const { return false; }
void ModuleSimulator::run() {}

}  // namespace module_sim
