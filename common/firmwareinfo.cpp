/*
 * Decides whether a firmware file may be used: its JSON description beside it (same name, ".json")
 * must parse, must be for the job's kind and must give the file's SHA-256, and a minisign
 * signature of the description (".json.minisig") is checked against public keys.
 * systemTrustPlaces() says where the settings are, loadTrust() reads the policy and keys once into
 * a Trust, and checkFirmware() uses that Trust for each file and returns a FirmwareCheck with a
 * verdict and a sentence for the user. Settings that someone other than root could change are not
 * believed: any such problem turns on the signature requirement and turns off the user's own keys.
 * The version helpers compare dotted version numbers.
 */
#include "firmwareinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sha256.h"

#ifndef FLASHMERE_SYSCONF_DIR
// The system folder holding policy.json and keys/, unless the build names another.
#define FLASHMERE_SYSCONF_DIR "/etc/flashmere"
#endif

namespace flashmere {

namespace {

using json = nlohmann::json;

// Descriptions, signatures, keys and the policy are a few hundred bytes; a
// file far beyond that is not one of them (and is not read into memory).
constexpr size_t kMaxSmallFile = 1 << 20;

// Missing and Failed lead to different outcomes: a missing description is allowed unless
// signatures are required, while an unreadable one makes the file unusable.
enum class ReadResult { Ok, Missing, Failed };

// Reads a whole small file. `why` says what failed ("permission denied",
// "larger than 1 MiB").
ReadResult readSmallFile(const std::string &path, std::string &text, std::string &why)
{
    text.clear();
    // O_CLOEXEC keeps the descriptor from passing into programs this process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only "no such file" counts as missing; any other error, such as permission denied, is a
        // failure with the system's wording in `why`.
        if (errno == ENOENT)
            return ReadResult::Missing;
        why = std::strerror(errno);
        return ReadResult::Failed;
    }
    // Reads in 4 KiB pieces until end of file, so the size is never trusted from the file's
    // status.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read cut short by a signal is simply retried.
            if (errno == EINTR)
                continue;
            why = std::strerror(errno);
            ::close(fd);
            return ReadResult::Failed;
        }
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
        // Checked after appending: a file of exactly 1048576 bytes is accepted and one of 1048577
        // is refused, with at most one piece read past the limit.
        if (text.size() > kMaxSmallFile) {
            why = "larger than 1 MiB";
            ::close(fd);
            return ReadResult::Failed;
        }
    }
    ::close(fd);
    return ReadResult::Ok;
}

// A 32-bit value as ten characters, "0x" and eight uppercase digits: 255 gives "0x000000FF".
std::string hex8(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

// The part after the last slash, or the whole text when there is none: "fw/a.json" gives "a.json".
std::string fileNameOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lines of a small text file, without their line ends ("\n" or "\r\n").
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // A final "\n" adds no empty last line and empty text gives no lines, but blank lines inside
    // are kept: "a\n\nb\n" gives "a", "", "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool startsWith(const std::string &text, const char *prefix)
{
    // A text shorter than the prefix compares unequal, so no length check is needed.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Decodes standard base64 into exactly `length` bytes.
bool decodeBase64(const std::string &text, uint8_t *out, size_t length)
{
    size_t decoded = 0;
    const char *end = nullptr;
    // Spaces and tabs are skipped; the call fails when the bytes do not fit in `length`.
    if (sodium_base642bin(out, length, text.data(), text.size(), " \t", &decoded, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Fewer bytes than asked, or text left over after the decoded part, also count as failure.
    return decoded == length && end == text.data() + text.size();
}

bool readUint32(const json &value, uint32_t &out)
{
    // Negative numbers, fractions and texts are refused; nlohmann::json stores a non-negative
    // integer literal as unsigned.
    if (!value.is_number_unsigned())
        return false;
    const uint64_t number = value.get<uint64_t>();
    // 4294967296 and above are refused rather than cut to 32 bits.
    if (number > 0xFFFFFFFFu)
        return false;
    out = uint32_t(number);
    return true;
}

bool isDate(const std::string &text)
{
    // YYYY-MM-DD with a plausible month and day.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    // Every position except the two dashes must be a digit.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    const int month = std::atoi(text.substr(5, 2).c_str());
    const int day = std::atoi(text.substr(8, 2).c_str());
    // The month is checked against 1 to 12 and the day against 1 to 31 only, not against the
    // month.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Fills `description` from "fits": a module file lists model names, and any other kind lists
// identity objects; an empty list is refused because the file would fit no device.
bool parseFits(const json &fits, const std::string &kind, Description &description, std::string &why)
{
    if (!fits.is_array()) {
        why = "\"fits\" is not a list";
        return false;
    }
    if (fits.empty()) {
        why = "\"fits\" is empty: the file fits no device";
        return false;
    }
    // Module files name models, as fitsModel() compares them.
    if (kind == "module") {
        for (const json &model : fits) {
            if (!model.is_string() || model.get<std::string>().empty()) {
                why = "\"fits\" of a module file holds model names, such as \"Qm-AN4T-01\"";
                return false;
            }
            description.models.push_back(model.get<std::string>());
        }
        return true;
    }
    for (const json &entry : fits) {
        if (!entry.is_object()) {
            why = "\"fits\" of a " + kind +
                  " file holds objects {\"vendor_id\": N, \"product_code\": N, \"revisions\": [LOW, HIGH]}";
            return false;
        }
        IdentityFit fit;
        bool haveVendor = false, haveProduct = false;
        // Every key of an entry is looked at; a key other than the three named ones is refused
        // rather than ignored.
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            if (it.key() == "vendor_id") {
                haveVendor = readUint32(it.value(), fit.vendorId);
                if (!haveVendor) {
                    why = "\"vendor_id\" in \"fits\" is not a number from 0 to 4294967295";
                    return false;
                }
            } else if (it.key() == "product_code") {
                haveProduct = readUint32(it.value(), fit.productCode);
                if (!haveProduct) {
                    why = "\"product_code\" in \"fits\" is not a number from 0 to 4294967295";
                    return false;
                }
            } else if (it.key() == "revisions") {
                const json &range = it.value();
                // Exactly two unsigned 32-bit numbers with the low not above the high; [3, 3] is a
                // single revision.
                if (!range.is_array() || range.size() != 2 || !readUint32(range[0], fit.revisionLow) ||
                    !readUint32(range[1], fit.revisionHigh) || fit.revisionLow > fit.revisionHigh) {
                    why = "\"revisions\" in \"fits\" is not [LOW, HIGH] with LOW not above HIGH";
                    return false;
                }
                // Without "revisions" hasRevisions stays false and any revision of that vendor and
                // product fits.
                fit.hasRevisions = true;
            } else {
                why = "unknown field \"" + it.key() + "\" in \"fits\"";
                return false;
            }
        }
        // Vendor and product are both required; the message names product_code when the vendor was
        // given, else vendor_id, including when both are missing.
        if (!haveVendor || !haveProduct) {
            why = std::string("an entry of \"fits\" has no \"") + (haveVendor ? "product_code" : "vendor_id") + "\"";
            return false;
        }
        description.identities.push_back(fit);
    }
    return true;
}

// Who may write a file or folder besides root, from its status; empty when
// nobody else may.
std::string writableByOthers(const struct stat &st)
{
    // The owner is looked at first: a file owned by uid 1000 gives "user 1000" whatever its mode;
    // a root-owned file with mode 0775 and group 0 gives "group 0".
    if (st.st_uid != 0)
        return "user " + std::to_string(st.st_uid);
    if (st.st_mode & S_IWOTH)
        return "every user";
    if (st.st_mode & S_IWGRP)
        return "group " + std::to_string(st.st_gid);
    return std::string();
}

// Empty when `path` is missing or only root can write it; else a sentence.
std::string distrustOf(const std::string &path, bool &exists)
{
    // stat() follows symbolic links, so the status judged is that of the file finally reached.
    struct stat st {};
    exists = ::stat(path.c_str(), &st) == 0;
    if (!exists) {
        // A path that is not there is no cause for distrust; the caller learns that from `exists`.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::string();
        // Any other stat failure counts as present and distrusted, so a path that cannot be
        // examined never loosens the policy.
        exists = true;
        return path + " cannot be examined (" + std::strerror(errno) + ")";
    }
    const std::string who = writableByOthers(st);
    return who.empty() ? std::string() : path + " can be written by " + who;
}

// Parses a minisign public key file: an untrusted comment line, then the
// base64 of "Ed", the key id and the Ed25519 public key.
bool parsePublicKey(const std::string &text, TrustedKey &key, std::string &why)
{
    // Blank lines after the key line are allowed; any other third line refuses the file.
    const std::vector<std::string> lines = linesOf(text);
    if (lines.size() < 2 || !startsWith(lines[0], "untrusted comment:")) {
        why = "not a minisign public key (no \"untrusted comment:\" line)";
        return false;
    }
    for (size_t i = 2; i < lines.size(); ++i)
        if (!lines[i].empty()) {
            why = "not a minisign public key (more than two lines)";
            return false;
        }
    // 42 bytes: the two algorithm letters "Ed", the 8-byte key id and the 32-byte Ed25519 key.
    uint8_t raw[2 + 8 + 32];
    if (!decodeBase64(lines[1], raw, sizeof raw) || raw[0] != 'E' || raw[1] != 'd') {
        why = "not a minisign public key (the key line is not an Ed25519 key)";
        return false;
    }
    std::copy(raw + 2, raw + 10, key.id.begin());
    std::copy(raw + 10, raw + 42, key.publicKey.begin());
    return true;
}

// Adds every readable .pub key in `folder` to trust.keys; a folder that does not exist is silent,
// and one that cannot be read adds a warning.
void readKeyFolder(const std::string &folder, Trust &trust)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR)
            trust.warnings.push_back("key folder " + folder + " cannot be read (" + std::strerror(errno) +
                                     "); its keys are not trusted");
        return;
    }
    std::vector<std::string> names;
    while (const dirent *d = ::readdir(dir)) {
        const std::string name = d->d_name;
        // Hidden files and a file named just ".pub" are passed over.
        if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".pub") == 0)
            names.push_back(name);
    }
    ::closedir(dir);
    // Sorted so keys and warnings come in name order whatever order the directory lists them in.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = folder + "/" + name;
        std::string text, why;
        const ReadResult read = readSmallFile(path, text, why);
        // A file removed between listing and reading is skipped without a warning.
        if (read == ReadResult::Missing)
            continue;
        TrustedKey key;
        if (read == ReadResult::Failed) {
            trust.warnings.push_back("key file " + path + " skipped: " + why);
            continue;
        }
        if (!parsePublicKey(text, key, why)) {
            trust.warnings.push_back("key file " + path + " skipped: " + why);
            continue;
        }
        // The path is kept so loadTrust() can check who may write it and a check can say which key
        // file verified it.
        key.file = path;
        trust.keys.push_back(key);
    }
}

// A minisign signature file: untrusted comment, base64 of the algorithm, key
// id and signature, "trusted comment: ...", base64 of the global signature.
struct SignatureFile {
    // True for the "ED" algorithm, whose signature covers the BLAKE2b-512 digest of the data
    // rather than the data itself.
    bool prehashed = false;
    std::array<uint8_t, 8> keyId{};
    uint8_t signature[crypto_sign_BYTES]{};
    std::string trustedComment;
    uint8_t globalSignature[crypto_sign_BYTES]{};
};

// Four lines are required and any further ones must be blank; the signature line decodes to 74
// bytes, the algorithm letters, the key id and the 64-byte signature.
bool parseSignature(const std::string &text, SignatureFile &sig)
{
    const std::vector<std::string> lines = linesOf(text);
    if (lines.size() < 4 || !startsWith(lines[0], "untrusted comment:") ||
        !startsWith(lines[2], "trusted comment: "))
        return false;
    for (size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty())
            return false;
    uint8_t raw[2 + 8 + crypto_sign_BYTES];
    if (!decodeBase64(lines[1], raw, sizeof raw) || raw[0] != 'E')
        return false;
    if (raw[1] == 'D')
        sig.prehashed = true;
    else if (raw[1] != 'd')
        return false;
    std::copy(raw + 2, raw + 10, sig.keyId.begin());
    std::copy(raw + 10, raw + sizeof raw, sig.signature);
    // The trusted comment is kept exactly as written after its prefix, since the global signature
    // covers those bytes.
    sig.trustedComment = lines[2].substr(std::strlen("trusted comment: "));
    return decodeBase64(lines[3], sig.globalSignature, sizeof sig.globalSignature);
}

// Both signatures, as `minisign -V` checks them: the data's (over its
// BLAKE2b-512 digest when pre-hashed) and the global one over the signature
// followed by the trusted comment.
bool verifySignature(const SignatureFile &sig, const std::string &data, const TrustedKey &key)
{
    int dataOk;
    if (sig.prehashed) {
        // crypto_generichash with no key and its 64-byte maximum output is BLAKE2b-512, the digest
        // minisign signs in its pre-hashed form.
        uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                           nullptr, 0);
        dataOk = crypto_sign_verify_detached(sig.signature, digest, sizeof digest, key.publicKey.data());
    } else {
        dataOk = crypto_sign_verify_detached(sig.signature, reinterpret_cast<const uint8_t *>(data.data()),
                                             data.size(), key.publicKey.data());
    }
    if (dataOk != 0)
        return false;
    // The 64 signature bytes followed by the trusted comment: changing the comment alone makes
    // this second check fail.
    std::string global(reinterpret_cast<const char *>(sig.signature), sizeof sig.signature);
    global += sig.trustedComment;
    return crypto_sign_verify_detached(sig.globalSignature, reinterpret_cast<const uint8_t *>(global.data()),
                                       global.size(), key.publicKey.data()) == 0;
}

bool sodiumReady()
{
    // sodium_init() runs once, on the first check that has a key with a matching id; if it fails,
    // such a signature ends up Invalid rather than Trusted.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Why a signature is required, for a refusal.
std::string requiredBecause(const Trust &trust)
{
    // A distrust reason, when there is one, is named ahead of the policy, because it forces the
    // requirement whatever the policy says.
    if (!trust.distrust.empty())
        return "the trust settings are not trusted (" + trust.distrust + "), so a signature is required";
    return "the policy " + trust.systemFolder + "/policy.json requires a signature";
}

}  // namespace

// ---- versions -------------------------------------------------------------

bool parseVersion(const std::string &text, std::vector<uint32_t> &parts)
{
    // Accepts only dotted decimal numbers, each fitting in 32 bits: "2.1.0" and "02.1" (as 2, 1)
    // pass, while "", "2.", ".1", "2..1" and "v2" fail; `parts` is empty after any failure.
    parts.clear();
    size_t i = 0;
    for (;;) {
        uint64_t value = 0;
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + uint64_t(text[i] - '0');
            // Checked at each digit, so `value` never exceeds 0xFFFFFFFF before the next multiply
            // and the 64-bit sum cannot overflow.
            if (value > 0xFFFFFFFFu) {
                parts.clear();
                return false;
            }
            ++i;
        }
        if (i == start) {
            parts.clear();
            return false;
        }
        parts.push_back(uint32_t(value));
        if (i == text.size())
            return true;
        if (text[i] != '.') {
            parts.clear();
            return false;
        }
        ++i;
    }
}

// Gives -1, 0 or 1, part by part, with missing parts counting as 0: "2.1" equals "2.1.0" and
// "2.10" is above "2.9". A text that does not parse compares as no parts, i.e. as 0.
int compareVersions(const std::string &a, const std::string &b)
{
    std::vector<uint32_t> pa, pb;
    parseVersion(a, pa);
    parseVersion(b, pb);
    const size_t n = std::max(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = i < pa.size() ? pa[i] : 0;
        const uint32_t y = i < pb.size() ? pb[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// ---- descriptions -----------------------------------------------------------

bool Description::fitsModel(const std::string &modelName) const
{
    // An exact, case-sensitive match against any listed model.
    return std::find(models.begin(), models.end(), modelName) != models.end();
}

// True when some entry has the same vendor and product and either no revision range or one holding
// the revision, both ends included.
bool Description::fitsIdentity(const DeviceIdentity &identity) const
{
    for (const IdentityFit &fit : identities) {
        if (fit.vendorId != identity.vendorId || fit.productCode != identity.productCode)
            continue;
        if (fit.hasRevisions && (identity.revision < fit.revisionLow || identity.revision > fit.revisionHigh))
            continue;
        return true;
    }
    return false;
}

// Models first, then identities, joined by ", ": for example "vendor 0x00000002 product 0x00000010
// revisions 0x00000001-0x00000003".
std::string Description::fitsText() const
{
    std::string text;
    for (const std::string &model : models)
        text += (text.empty() ? "" : ", ") + model;
    for (const IdentityFit &fit : identities) {
        text += (text.empty() ? "" : ", ") + std::string("vendor ") + hex8(fit.vendorId) + " product " +
                hex8(fit.productCode);
        if (fit.hasRevisions)
            text += " revisions " + hex8(fit.revisionLow) + "-" + hex8(fit.revisionHigh);
    }
    return text;
}

std::string identityText(const DeviceIdentity &identity)
{
    return "vendor " + hex8(identity.vendorId) + " product " + hex8(identity.productCode) + " revision " +
           hex8(identity.revision);
}

// Replaces the file's extension with ".json": "fw/a.hex" gives "fw/a.json", while "fw/.hex" and
// "fw.d/a" have none and give "fw/.hex.json" and "fw.d/a.json".
std::string descriptionPathOf(const std::string &firmwarePath)
{
    const size_t slash = firmwarePath.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = firmwarePath.rfind('.');
    // A leading dot is part of a hidden file's name, not an extension.
    if (dot == std::string::npos || dot <= nameStart)
        return firmwarePath + ".json";
    return firmwarePath.substr(0, dot) + ".json";
}

// Fills `description` from the JSON text, for a file of `kind`; on false `why` finishes a sentence
// that begins with the description's name.
bool parseDescription(const std::string &text, const std::string &kind, Description &description,
                      std::string &why)
{
    description = Description();
    json document;
    try {
        // nlohmann::json throws parse_error for text that is not JSON; its byte position goes into
        // the message.
        document = json::parse(text);
    } catch (const json::parse_error &e) {
        why = "is not valid JSON (at byte " + std::to_string(e.byte) + ")";
        return false;
    }
    if (!document.is_object()) {
        why = "is not a JSON object";
        return false;
    }
    bool haveFits = false;
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string &key = it.key();
        const json &value = it.value();
        if (key == "fits") {
            haveFits = true;
            // "fits" is read last because its form depends on the kind.
            continue;  // once the kind is known
        }
        if (key != "kind" && key != "version" && key != "released" && key != "notes" && key != "sha256") {
            why = "has an unknown field \"" + key + "\"";
            return false;
        }
        if (!value.is_string()) {
            why = "\"" + key + "\" is not a text";
            return false;
        }
    }
    // The loop above has made sure each of these that is present is a text, so the
    // get<std::string>() calls below cannot throw.
    for (const char *required : {"kind", "version", "sha256"})
        if (!document.contains(required)) {
            why = std::string("has no \"") + required + "\"";
            return false;
        }
    description.kind = document["kind"].get<std::string>();
    // The kind must be one of the four known ones and also the kind of the job, so a module file's
    // description cannot pass for a coupler file's.
    if (description.kind != "coupler" && description.kind != "module" && description.kind != "canbus" &&
        description.kind != "ecat") {
        why = "names an unknown kind \"" + description.kind + "\"";
        return false;
    }
    if (description.kind != kind) {
        why = "describes a " + description.kind + " file, not a " + kind + " file";
        return false;
    }
    description.version = document["version"].get<std::string>();
    std::vector<uint32_t> parts;
    if (!parseVersion(description.version, parts)) {
        why = "has a version \"" + description.version + "\" that is not dotted numbers such as 2.1.0";
        return false;
    }
    std::string digest = document["sha256"].get<std::string>();
    // Uppercase hex digits are folded so the stored digest is always lowercase; it is later
    // compared as text with sha256OfFile()'s result.
    std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) {
        return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c;
    });
    if (digest.size() != 64 ||
        digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        why = "has a \"sha256\" that is not 64 hexadecimal digits";
        return false;
    }
    description.sha256 = digest;
    if (document.contains("released")) {
        description.released = document["released"].get<std::string>();
        if (!isDate(description.released)) {
            why = "has a \"released\" date that is not YYYY-MM-DD";
            return false;
        }
    }
    if (document.contains("notes"))
        description.notes = document["notes"].get<std::string>();
    // Coupler descriptions name no devices; every other kind must.
    if (description.kind == "coupler") {
        if (haveFits) {
            why = "has \"fits\", which a coupler file does not have";
            return false;
        }
        return true;
    }
    if (!haveFits) {
        why = "has no \"fits\": a " + kind + " file names the devices it fits";
        return false;
    }
    return parseFits(document["fits"], kind, description, why);
}

// ---- keys, policy, signatures ----------------------------------------------

std::string keyIdText(const std::array<uint8_t, 8> &id)
{
    // minisign prints the id as a little-endian 64-bit number.
    std::string text;
    // Emits the id bytes last to first as 16 uppercase hex digits: bytes 01 02 ... 08 print
    // "0807060504030201".
    char digits[3];
    // Counts down from size()-1 to 0 with an unsigned index.
    for (size_t i = id.size(); i-- > 0;) {
        std::snprintf(digits, sizeof digits, "%02X", unsigned(id[i]));
        text += digits;
    }
    return text;
}

// The user's key folder is <config>/Flashmere/keys, where <config> is XDG_CONFIG_HOME if absolute,
// else $HOME/.config if HOME is absolute, else the passwd home's .config; with none of these
// userKeys stays empty and no user keys are read.
TrustPlaces systemTrustPlaces()
{
    TrustPlaces places;
    places.systemFolder = FLASHMERE_SYSCONF_DIR;
    std::string config;
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        config = xdg;
    } else {
        const char *home = std::getenv("HOME");
        if (home && home[0] == '/') {
            config = std::string(home) + "/.config";
        } else if (const passwd *pw = ::getpwuid(::getuid())) {
            if (pw->pw_dir && pw->pw_dir[0] == '/')
                config = std::string(pw->pw_dir) + "/.config";
        }
    }
    if (!config.empty())
        places.userKeys = config + "/Flashmere/keys";
    return places;
}

// Every problem found is gathered in `distrust`; a missing policy means no signature is required
// and user keys are read, and a policy that is present sets both from its fields.
Trust loadTrust(const TrustPlaces &places)
{
    Trust trust;
    trust.systemFolder = places.systemFolder;
    std::vector<std::string> distrust;
    bool exists = false;

    const std::string folderProblem = distrustOf(places.systemFolder, exists);
    if (!folderProblem.empty())
        distrust.push_back(folderProblem);

    const std::string policyPath = places.systemFolder + "/policy.json";
    const std::string policyProblem = distrustOf(policyPath, trust.policyFound);
    if (!policyProblem.empty())
        distrust.push_back(policyProblem);
    // User keys are on by default only when there is no policy file at all.
    bool userKeys = !trust.policyFound;
    if (trust.policyFound) {
        std::string text, why;
        const ReadResult read = readSmallFile(policyPath, text, why);
        // Missing here means the file went away after distrustOf() found it.
        if (read != ReadResult::Ok) {
            distrust.push_back(policyPath + " cannot be read (" +
                               (read == ReadResult::Missing ? std::string("it went away") : why) + ")");
        } else {
            json policy;
            try {
                policy = json::parse(text);
                // A valid JSON value that is not an object leaves `why` set, so neither the field
                // loop nor policy.value() below runs on it.
                if (!policy.is_object())
                    why = "it is not a JSON object";
            } catch (const json::parse_error &e) {
                why = "it is not valid JSON (at byte " + std::to_string(e.byte) + ")";
            }
            if (why.empty()) {
                for (auto it = policy.begin(); it != policy.end(); ++it) {
                    if (it.key() != "require_signature" && it.key() != "user_keys") {
                        why = "unknown field \"" + it.key() + "\"";
                        break;
                    }
                    if (!it.value().is_boolean()) {
                        why = "\"" + it.key() + "\" is not true or false";
                        break;
                    }
                }
            }
            if (why.empty()) {
                // A field left out of the policy counts as false.
                trust.requireSignature = policy.value("require_signature", false);
                userKeys = policy.value("user_keys", false);
            } else {
                distrust.push_back(policyPath + " does not parse: " + why);
            }
        }
    }

    const std::string keyFolder = places.systemFolder + "/keys";
    // When the system folder itself is distrusted, keys/ is not examined, its keys are not read,
    // and the same problem is not listed a second time.
    std::string keysProblem = folderProblem.empty() ? distrustOf(keyFolder, exists) : folderProblem;
    if (!keysProblem.empty() && keysProblem != folderProblem)
        distrust.push_back(keysProblem);
    if (keysProblem.empty()) {
        readKeyFolder(keyFolder, trust);
        // A key file someone else may replace is no more trusted than the folder.
        for (const TrustedKey &key : trust.keys) {
            // Each key file is checked after reading; one that others may write discards every
            // system key, not just itself.
            const std::string fileProblem = distrustOf(key.file, exists);
            if (!fileProblem.empty()) {
                distrust.push_back(fileProblem);
                keysProblem = fileProblem;
            }
        }
        if (!keysProblem.empty())
            trust.keys.clear();
    }

    for (const std::string &problem : distrust)
        trust.distrust += (trust.distrust.empty() ? "" : "; ") + problem;
    // Any distrust forces signatures and shuts out user keys, overriding whatever policy.json
    // says.
    if (!trust.distrust.empty()) {
        trust.requireSignature = true;
        userKeys = false;
    }
    trust.userKeysCount = userKeys;
    // User keys are appended after the system keys, so both are tried when a signature is checked.
    if (userKeys && !places.userKeys.empty())
        readKeyFolder(places.userKeys, trust);
    return trust;
}

// The word for a signature state in summaries; a value outside the enum falls through to
// "invalid".
const char *signatureName(Signature signature)
{
    switch (signature) {
    case Signature::None:
        return "unsigned";
    case Signature::Trusted:
        return "trusted";
    case Signature::UnknownKey:
        return "unknown key";
    case Signature::Invalid:
        return "invalid";
    }
    return "invalid";
}

// ---- a firmware file, all together ------------------------------------------

std::string FirmwareCheck::summary() const
{
    // For example "version 2.1.0, signed by 0807060504030201"; a check without a description or a
    // description problem returns "no description" and names no signature.
    std::string text;
    if (!descriptionProblem.empty())
        text = "unusable description: " + descriptionProblem;
    else if (!description)
        return "no description";
    else
        text = "version " + description->version;
    switch (signature) {
    case Signature::None:
        return text + ", unsigned";
    case Signature::Trusted:
        return text + ", signed by " + keyId;
    case Signature::UnknownKey:
        return text + ", signed by unknown key " + keyId;
    case Signature::Invalid:
        return text + ", invalid signature";
    }
    return text;
}

std::string FirmwareCheck::signer() const
{
    // Only a trusted signature names its key; every other state counts as unsigned.
    return signature == Signature::Trusted ? keyId : std::string("unsigned");
}

// Reads the description, then its signature, then checks the description and the file's digest,
// and finally decides, so that an invalid signature's message outranks every other.
FirmwareCheck checkFirmware(const std::string &kind, const std::string &firmwarePath, const Trust &trust)
{
    FirmwareCheck check;
    const std::string descriptionPath = descriptionPathOf(firmwarePath);
    const std::string descriptionName = fileNameOf(descriptionPath);
    std::string text, why;
    const ReadResult read = readSmallFile(descriptionPath, text, why);
    // Without a description there is no signature to look for: the file stays usable unless
    // signatures are required.
    if (read == ReadResult::Missing) {
        if (trust.requireSignature) {
            check.usable = false;
            check.why = fileNameOf(firmwarePath) + " has no description and so no signature, and " +
                        requiredBecause(trust) + ": ask the maker for a signed description (" +
                        descriptionName + " and " + descriptionName + ".minisig).";
        }
        return check;
    }
    if (read == ReadResult::Failed) {
        check.usable = false;
        check.descriptionProblem = descriptionName + " cannot be read (" + why + ")";
        check.why = "The description " + check.descriptionProblem + ".";
        return check;
    }

    // The signature covers the description's bytes as they are.
    const std::string signaturePath = descriptionPath + ".minisig";
    const std::string signatureName = fileNameOf(signaturePath);
    // The default wording is for a parsed signature whose key id matches a key but does not
    // verify.
    std::string signatureText, signatureProblem = "with the key it names";
    // A missing .minisig leaves check.signature as it is, and the description is still checked
    // below.
    const ReadResult signatureRead = readSmallFile(signaturePath, signatureText, why);
    if (signatureRead == ReadResult::Failed) {
        check.signature = Signature::Invalid;
        signatureProblem = "(it cannot be read: " + why + ")";
    } else if (signatureRead == ReadResult::Ok) {
        SignatureFile sig;
        if (!parseSignature(signatureText, sig)) {
            check.signature = Signature::Invalid;
            signatureProblem = "(it is not a minisign signature)";
        } else {
            check.keyId = keyIdText(sig.keyId);
            check.signature = Signature::UnknownKey;
            // A matching key id that does not verify sets Invalid but the loop goes on, so a later
            // key with the same id can still make it Trusted; no matching id leaves UnknownKey.
            for (const TrustedKey &key : trust.keys) {
                if (key.id != sig.keyId)
                    continue;
                if (sodiumReady() && verifySignature(sig, text, key)) {
                    check.signature = Signature::Trusted;
                    check.keyFile = key.file;
                    check.trustedComment = sig.trustedComment;
                    break;
                }
                check.signature = Signature::Invalid;
            }
        }
    }

    Description description;
    // The description is checked whatever the signature's state, so its problems are reported as
    // well; it is kept only when it parses and its digest equals the file's.
    if (parseDescription(text, kind, description, why)) {
        const std::string actual = sha256OfFile(firmwarePath);
        // An empty digest means the firmware file itself could not be read.
        if (actual.empty())
            why = "cannot be checked: " + fileNameOf(firmwarePath) + " cannot be read";
        else if (actual != description.sha256)
            why = "gives a sha256 that is not the file's (" + actual + "): the file is not the one described";
        else
            why.clear();
        if (why.empty())
            check.description = description;
    }
    if (!check.description) {
        check.descriptionProblem = descriptionName + " " + why;
        check.usable = false;
        check.why = "The description " + check.descriptionProblem + ".";
    }

    // An invalid signature replaces any earlier message, even one about the description.
    if (check.signature == Signature::Invalid) {
        // Whatever else is wrong, a signature that does not verify means the
        // description (or the signature) was changed after signing.
        check.usable = false;
 check.why = "The signature " + signatureName + " does not verify " + signatureProblem + ": " + descriptionName + " or its signature was changed after signing; do not use this file.";
    } else if (check.usable && trust.requireSignature && check.signature == Signature::None) {
        check.usable = false;
        check.why = descriptionName + " is unsigned, and " + requiredBecause(trust) + ": ask the maker for " +
                    signatureName + ", made with a key in " + trust.systemFolder + "/keys.";
    } else if (check.usable && trust.requireSignature && check.signature == Signature::UnknownKey) {
        check.usable = false;
        check.why = descriptionName + " is signed by key " + check.keyId + ", which is not trusted, and " +
                    requiredBecause(trust) + ": an administrator who has checked that the key is the maker's "
                    "adds its .pub file to " + trust.systemFolder + "/keys.";
    }
    return check;
}

}  // namespace flashmere
