// Texts of the boxes and progress labels that more than one place shows:
// an engine's outcome, the command line's report and a window's own box say
// them alike, so they are written here once. Untranslated; a window
// translates the text in its own context, as it does an engine's outcome
// texts. "%1" is filled with flashmere::arg (or QString::arg in a window).
#pragma once

namespace flashmere {

// The coupler and CANopen coupler updates' result boxes and read-back label.
inline constexpr char kBurningSucceededTitle[] = "Burning Firmware Successful";
inline constexpr char kBurningFailedTitle[] = "Burning Firmware Failed";
inline constexpr char kReadingFlashLabel[] = "Reading Flash for comparing...";

// The coupler's listen port could not be had ("%1": the port asked for).
inline constexpr char kPortBindingFailedTitle[] = "Port binding failed";
inline constexpr char kPortOccupiedText[] = "Port %1 is probably occupied is using for UDP broadcast";

// Another program holds the device's lock.
inline constexpr char kDeviceInUseTitle[] = "Device in use";

// The module update's progress label ("%1": the module in hand).
inline constexpr char kBurningModuleLabel[] = "Burning Firmware to module %1...";

}  // namespace flashmere
