#include "ecatsim.h"

namespace ecat_sim {

struct EcatSlaveSimulator::Impl {
    Options options;
};

std::vector<uint16_t> buildEepromImage(const EepromConfig &) { return {}; }
const char *faultKindName(FaultKind) { return ""; }
bool parseFaultKind(const std::string &, FaultKind *) { return false; }
bool parseFault(const std::string &, Fault *, std::string *) { return false; }

EcatSlaveSimulator::EcatSlaveSimulator(Options options) : d(new Impl{std::move(options)}) {}
EcatSlaveSimulator::~EcatSlaveSimulator() = default;
bool EcatSlaveSimulator::start(std::string *) { return false; }
void EcatSlaveSimulator::stop() {}
uint8_t EcatSlaveSimulator::alStatus() const { return 0; }
uint16_t EcatSlaveSimulator::alStatusCode() const { return 0; }
Firmware EcatSlaveSimulator::firmware() const { return Firmware::User; }
uint16_t EcatSlaveSimulator::stationAddress() const { return 0; }
std::vector<StateChange> EcatSlaveSimulator::stateChanges() const { return {}; }
bool EcatSlaveSimulator::bootRequested() const { return false; }
uint32_t EcatSlaveSimulator::bootRequestObject() const { return 0; }
std::vector<uint8_t> EcatSlaveSimulator::storedFile() const { return {}; }
std::string EcatSlaveSimulator::storedFileName() const { return {}; }
bool EcatSlaveSimulator::storedFileComplete() const { return false; }
int EcatSlaveSimulator::foeWriteRequests() const { return 0; }
int EcatSlaveSimulator::completeDownloads() const { return 0; }
std::vector<FrameRecord> EcatSlaveSimulator::frames() const { return {}; }
size_t EcatSlaveSimulator::frameCount() const { return 0; }
std::vector<MailboxRecord> EcatSlaveSimulator::mailboxes() const { return {}; }
void EcatSlaveSimulator::clearRecords() {}
bool EcatSlaveSimulator::waitForFrames(size_t, int) const { return false; }
bool EcatSlaveSimulator::waitForState(uint8_t, int) const { return false; }

}  // namespace ecat_sim
