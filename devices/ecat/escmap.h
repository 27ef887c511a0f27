// Where things are in an EtherCAT slave controller: its registers and the
// word addresses of the SII EEPROM, for the master, the segment survey and
// the update engine. Every address they use is named here and only here.
#pragma once

#include <cstdint>

namespace ecat::esc {

// Registers.
constexpr uint16_t kRegType = 0x0000;
constexpr uint16_t kRegStationAddress = 0x0010;
constexpr uint16_t kRegAlias = 0x0012;
constexpr uint16_t kRegDlControl = 0x0100;
constexpr uint16_t kRegDlControlLoops = 0x0101;     // loop control of the ports
constexpr uint16_t kRegDlControlAlias = 0x0103;     // station alias in use
constexpr uint16_t kRegAlControl = 0x0120;
constexpr uint16_t kRegAlStatus = 0x0130;
constexpr uint16_t kRegAlStatusCode = 0x0134;
constexpr uint16_t kRegPdiControl = 0x0140;
constexpr uint16_t kRegEventMask = 0x0200;          // ECAT event mask
constexpr uint16_t kRegRxErrorCounters = 0x0300;    // RX error counters of the ports (8 bytes)
constexpr uint16_t kRegEepConfig = 0x0500;
constexpr uint16_t kRegEepControl = 0x0502;
constexpr uint16_t kRegEepData = 0x0508;
constexpr uint16_t kRegFmmu0 = 0x0600;              // FMMUs, 16 bytes each
constexpr uint16_t kRegSm0 = 0x0800;                // SyncManagers, 8 bytes each
constexpr uint16_t kRegSm0Status = 0x0805;
constexpr uint16_t kRegSm1 = 0x0808;
constexpr uint16_t kRegSm1Status = 0x080D;
constexpr uint16_t kRegSm1PdiControl = 0x080F;
constexpr uint16_t kRegDcSystemTime = 0x0910;
constexpr uint16_t kRegDcSpeedCounterStart = 0x0930;
constexpr uint16_t kRegDcTimeFilterDepth = 0x0934;
constexpr uint16_t kRegDcActivation = 0x0981;

// SII words.
constexpr uint16_t kSiiVendor = 0x0008;
constexpr uint16_t kSiiProduct = 0x000A;
constexpr uint16_t kSiiRevision = 0x000C;
constexpr uint16_t kSiiSerial = 0x000E;
constexpr uint16_t kSiiBootstrapMailbox = 0x0014;      // receive mailbox in the boot loader
constexpr uint16_t kSiiBootstrapSendMailbox = 0x0016;  // send mailbox in the boot loader
constexpr uint16_t kSiiStandardMailbox = 0x0018;
constexpr uint16_t kSiiStandardSendMailbox = 0x001A;
constexpr uint16_t kSiiProtocols = 0x001C;
constexpr uint16_t kSiiFirstCategory = 0x0040;
constexpr uint16_t kSiiCategoryStrings = 10;
constexpr uint16_t kSiiCategoryGeneral = 30;
constexpr uint16_t kSiiCategorySyncManager = 41;
constexpr uint16_t kSiiCategoryEnd = 0xFFFF;

}  // namespace ecat::esc
