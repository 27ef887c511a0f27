/*
 * Turns a firmware check and the trust settings into what the command line prints. loadSystemTrust
 * loads the system trust places and reports their warnings on standard error. checkLine builds the
 * one-line listing summary and checkJson the machine-readable fields. runVerify checks a single
 * file against the kind its own description names. It prints either one JSON object or an aligned
 * text report, built from describedSignature and policyText, and maps usability to an exit code.
 */
#include "firmwarecheck.h"

#include <cstdio>
#include <sstream>
#include <sys/stat.h>

#include "jobs.h"

namespace cli {

namespace {

// Invalid with an empty key ID means no key ID was read from the signature; with one, it names the
// key that failed to verify.
std::string describedSignature(const flashmere::FirmwareCheck &check)
{
    switch (check.signature) {
    case flashmere::Signature::None:
        return "unsigned";
    case flashmere::Signature::Trusted:
        return "trusted, key " + check.keyId + " (" + check.keyFile + ")";
    case flashmere::Signature::UnknownKey:
        return "unknown key " + check.keyId + " (not among the trusted keys)";
    case flashmere::Signature::Invalid:
        return check.keyId.empty() ? std::string("invalid (not a minisign signature that can be read)")
                                   : "invalid: does not verify with key " + check.keyId;
    }
    // Reached only by a value outside the listed cases.
    return std::string();
}

// Distrust overrides the policy: the text then says a signature is required whatever
// requireSignature holds. The policy file's path is named whether or not it was found.
std::string policyText(const flashmere::Trust &trust)
{
    const std::string file = trust.systemFolder + "/policy.json";
    if (!trust.distrust.empty())
        return "a signature is required: the settings are not trusted (" + trust.distrust + ")";
    std::string text = trust.requireSignature ? "a signature is required" : "a signature is not required";
    text += trust.policyFound ? " (" + file + ")" : " (no " + file + ": the defaults)";
    if (trust.userKeysCount)
        text += "; the user's keys count";
    return text;
}

}  // namespace

flashmere::Trust loadSystemTrust()
{
    // Each warning goes to standard error, then the distrust reason; the trust itself is returned
    // unchanged.
    const flashmere::Trust trust = flashmere::loadTrust(flashmere::systemTrustPlaces());
    for (const std::string &warning : trust.warnings)
        std::fprintf(stderr, "flashmere: %s\n", warning.c_str());
    if (!trust.distrust.empty())
        std::fprintf(stderr, "flashmere: the firmware policy is not trusted, so a signature is required: %s\n",
                     trust.distrust.c_str());
    return trust;
}

std::string checkLine(const flashmere::FirmwareCheck &check)
{
    // An unusable description yields only its reason, with no version or signature part.
    if (!check.descriptionProblem.empty())
        return "not usable: " + check.why;
    std::string line;
    if (check.description) {
        const flashmere::Description &d = *check.description;
        line = "version " + d.version;
        if (!d.released.empty())
            line += ", released " + d.released;
        if (!d.fitsText().empty())
            line += ", fits " + d.fitsText();
        // The signature's part of the summary: "unsigned", "signed by ...".
        const std::string summary = check.summary();
        // Keeps the summary from its first ", " onward: for "A, signed by K" it appends ", signed
        // by K"; a summary with no comma adds nothing.
        const size_t comma = summary.find(", ");
        line += comma == std::string::npos ? std::string() : summary.substr(comma);
    } else {
        line = check.summary();
    }
    if (!check.usable)
        line += "; not usable: " + check.why;
    return line;
}

nlohmann::json checkJson(const flashmere::FirmwareCheck &check)
{
    // "description" starts as null and becomes an object only when the check has a description.
    nlohmann::json out = {{"usable", check.usable},
                          {"why", check.why},
                          {"summary", check.summary()},
                          {"description", nullptr},
                          {"description_problem", check.descriptionProblem},
                          {"signature", flashmere::signatureName(check.signature)},
                          {"key_id", check.keyId},
                          {"key_file", check.keyFile},
                          {"trusted_comment", check.trustedComment}};
    if (check.description) {
        const flashmere::Description &d = *check.description;
        nlohmann::json fits = nlohmann::json::array();
        // "fits" holds model names as strings first, then identity objects with vendor_id,
        // product_code and, when given, a [low, high] revision pair.
        for (const std::string &model : d.models)
            fits.push_back(model);
        for (const flashmere::IdentityFit &fit : d.identities) {
            nlohmann::json entry = {{"vendor_id", fit.vendorId}, {"product_code", fit.productCode}};
            if (fit.hasRevisions)
                entry["revisions"] = {fit.revisionLow, fit.revisionHigh};
            fits.push_back(entry);
        }
        out["description"] = {{"kind", d.kind},       {"version", d.version}, {"released", d.released},
                              {"notes", d.notes},     {"sha256", d.sha256},   {"fits", fits},
                              {"fits_text", d.fitsText()}};
    }
    return out;
}

int runVerify(const std::string &path, bool json, const flashmere::Trust &trust)
{
    struct stat st {};
    // A missing path or one that is not a regular file ends with kExitUsage before any check is
    // made.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "flashmere: firmware verify: %s: %s\n", path.c_str(),
                     ::stat(path.c_str(), &st) != 0 ? "no such file" : "not a regular file");
        return kExitUsage;
    }
    // The kind the description names: a file is verified for what it says it is.
    const flashmere::FirmwareCheck check = flashmere::checkFirmware(flashmere::describedKind(path), path, trust);
    const std::string descriptionPath = flashmere::descriptionPathOf(path);
    if (json) {
        nlohmann::json out = checkJson(check);
        out["file"] = path;
        out["description_file"] = descriptionPath;
        out["policy"] = {{"require_signature", trust.requireSignature},
                         {"policy_found", trust.policyFound},
                         {"user_keys", trust.userKeysCount},
                         {"distrust", trust.distrust}};
        // One line, no indentation; the replace handler substitutes invalid UTF-8 in names or
        // comments instead of throwing.
        std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        // The text report is built in a stream and written with a single fputs.
        std::ostringstream out;
        out << "file:        " << path << "\n";
        if (check.description) {
            const flashmere::Description &d = *check.description;
            out << "description: " << descriptionPath << "\n"
                << "  kind:      " << d.kind << "\n"
                << "  version:   " << d.version << "\n";
            if (!d.released.empty())
                out << "  released:  " << d.released << "\n";
            if (!d.notes.empty())
                out << "  notes:     " << d.notes << "\n";
            if (!d.fitsText().empty())
                out << "  fits:      " << d.fitsText() << "\n";
            out << "  sha256:    " << d.sha256 << " (the file's)\n";
        } else if (!check.descriptionProblem.empty()) {
            out << "description: " << descriptionPath << ": not usable: " << check.descriptionProblem << "\n";
        } else {
            out << "description: none (no description)\n";
        }
        out << "signature:   " << describedSignature(check) << "\n";
        if (!check.trustedComment.empty())
            out << "  trusted comment: " << check.trustedComment << "\n";
        out << "policy:      " << policyText(trust) << "\n";
        out << "usable:      " << (check.usable ? std::string("yes") : "no: " + check.why) << "\n";
        std::fputs(out.str().c_str(), stdout);
    }
    // Usable maps to kExitUpdated, anything else to kExitFailed.
    return check.usable ? kExitUpdated : kExitFailed;
}

}  // namespace cli
