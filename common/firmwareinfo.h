// What a firmware file is and where it comes from: its description (a
// `NAME.json` beside `NAME.hex` / `NAME.bin`: kind, version, what it fits,
// the SHA-256 of the file), the description's detached minisign signature
// (`NAME.json.minisig`), the keys an administrator trusts and the policy that
// says whether a signature is required. Plain C++ without Qt: the command
// line and the windows decide alike whether a file may be sent.
//
//   flashmere::Trust trust = flashmere::loadTrust(flashmere::systemTrustPlaces());
//   flashmere::FirmwareCheck check = flashmere::checkFirmware("ecat", path, trust);
//   if (!check.usable)
//       refuse(check.why);              // nothing is sent
//   else if (check.description && !check.description->fitsIdentity(found))
//       refuse(...);                    // the identity gate
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flashmere {

// ---- versions -------------------------------------------------------------

// "2.10.0" -> {2, 10, 0}. False for anything but dot-separated decimal
// numbers (no sign, no empty part, each below 2^32).
bool parseVersion(const std::string &text, std::vector<uint32_t> &parts);
// <0, 0, >0 as a is older than, as old as or newer than b, comparing the
// numbers in turn (a missing part counts as 0: "2.1" == "2.1.0"). Only for
// texts parseVersion accepts.
int compareVersions(const std::string &a, const std::string &b);

// ---- descriptions -----------------------------------------------------------

// An EtherCAT or CANopen coupler a file fits: vendor ID and product code,
// and optionally an inclusive range of revisions.
struct IdentityFit {
    uint32_t vendorId = 0;
    uint32_t productCode = 0;
    bool hasRevisions = false;
    uint32_t revisionLow = 0;
    uint32_t revisionHigh = 0;
};

// What a device says it is, as far as it could be read.
struct DeviceIdentity {
    uint32_t vendorId = 0;
    uint32_t productCode = 0;
    uint32_t revision = 0;
};

struct Description {
    std::string kind;      // "coupler", "module", "canbus", "ecat"
    std::string version;   // dotted numbers
    std::string released;  // "2026-11-30", or empty
    std::string notes;     // or empty
    std::string sha256;    // lower-case hex of the firmware file
    std::vector<std::string> models;       // module: the model names it fits
    std::vector<IdentityFit> identities;   // ecat, canbus: the couplers it fits

    bool fitsModel(const std::string &modelName) const;
    bool fitsIdentity(const DeviceIdentity &identity) const;
    // What the file fits, for a refusal: "Qm-AN4T-01, Qm-AN4T-02";
    // "vendor 0x0000ECA7 product 0x00010001 revisions 0x00000001-0x00000003".
    std::string fitsText() const;
};

// "vendor 0x0000ECA7 product 0x00010001 revision 0x00000002".
std::string identityText(const DeviceIdentity &identity);

// The description's path beside a firmware file: "dir/NAME.hex" ->
// "dir/NAME.json".
std::string descriptionPathOf(const std::string &firmwarePath);

// Parses a description's text for a file of `kind`. False with the reason in
// `why` (bad JSON, a missing or unknown field, another kind, an empty or
// malformed `fits`, a bad version or digest).
bool parseDescription(const std::string &text, const std::string &kind, Description &description,
                      std::string &why);

// ---- keys, policy, signatures ----------------------------------------------

// A minisign public key.
struct TrustedKey {
    std::array<uint8_t, 8> id{};          // as minisign stores it (little-endian)
    std::array<uint8_t, 32> publicKey{};  // Ed25519
    std::string file;                     // where it was read
};
// "5F3A0B12C4D6E8F0": the id as minisign prints it, 16 upper-case hex digits.
std::string keyIdText(const std::array<uint8_t, 8> &id);

// Where the trust settings are read from. The programs use
// systemTrustPlaces(); tests give their own folders.
struct TrustPlaces {
    std::string systemFolder;  // "/etc/flashmere": policy.json and keys/
    std::string userKeys;      // "$XDG_CONFIG_HOME/Flashmere/keys" (~/.config/...)
};
TrustPlaces systemTrustPlaces();

struct Trust {
    std::string systemFolder;        // where the policy and the keys were read, for messages
    bool policyFound = false;        // policy.json exists
    bool requireSignature = false;   // as the policy says, or forced (below)
    bool userKeysCount = false;      // keys in the user's folder are trusted
    // Empty when the policy and the key folder are trusted; else why they are
    // not ("/etc/flashmere/policy.json can be written by user 1000"), and
    // requireSignature is then true.
    std::string distrust;
    std::vector<TrustedKey> keys;
    std::vector<std::string> warnings;  // key files skipped, with why
};
// Reads the policy and the keys. Never fails: what cannot be trusted makes
// the settings stricter, with the reason in `distrust` or `warnings`.
Trust loadTrust(const TrustPlaces &places);

enum class Signature {
    None,        // no NAME.json.minisig (or no description at all)
    Trusted,     // verified with a trusted key
    UnknownKey,  // made by a key that is not trusted
    Invalid,     // does not verify, or the signature file is malformed
};
// "unsigned", "trusted", "unknown key", "invalid".
const char *signatureName(Signature signature);

// ---- a firmware file, all together ------------------------------------------

struct FirmwareCheck {
    bool usable = true;         // may be sent under the policy
    std::string why;            // when not usable: a sentence saying why and what to do
    std::optional<Description> description;  // none: "no description"
    std::string descriptionProblem;          // a description that is there but unusable
    Signature signature = Signature::None;
    std::string keyId;          // of the signature's key, when there is a signature
    std::string keyFile;        // the trusted key's file, when Trusted
    std::string trustedComment; // the signature's trusted comment, when verified
    // One line for a user: "no description", "version 2.1.0, signed by
    // 5F3A0B12C4D6E8F0", "version 2.1.0, unsigned", ...
    std::string summary() const;
    // The history's firmware.signer: the key id of a trusted signature, or "unsigned".
    std::string signer() const;
};

// Checks the file at `firmwarePath` for a job of `kind`: its description
// (parsed, its kind and digest compared), its signature and the policy.
FirmwareCheck checkFirmware(const std::string &kind, const std::string &firmwarePath, const Trust &trust);

}  // namespace flashmere
