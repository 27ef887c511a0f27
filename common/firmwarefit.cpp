// What a firmware description fits, and the texts a refusal names it with:
// the identity gate's half of firmwareinfo.h, kept apart from the parsing
// and the signatures so that the device libraries need nothing else.
#include "firmwareinfo.h"
#include "update.h"

namespace flashmere {

using flashmere::hex32;

bool Description::fitsModel(const std::string &modelName) const
{
    for (const std::string &model : models)
        if (model == modelName)
            return true;
    return false;
}

bool Description::fitsIdentity(const DeviceIdentity &identity) const
{
    for (const IdentityFit &fit : identities) {
        if (fit.vendorId != identity.vendorId || fit.productCode != identity.productCode)
            continue;
        if (!fit.hasRevisions || (identity.revision >= fit.revisionLow && identity.revision <= fit.revisionHigh))
            return true;
    }
    return false;
}

std::string Description::fitsText() const
{
    std::string text;
    for (const std::string &model : models)
        text += (text.empty() ? "" : ", ") + model;
    for (const IdentityFit &fit : identities) {
        text += (text.empty() ? "" : "; ") + std::string("vendor ") + hex32(fit.vendorId) + " product " +
                hex32(fit.productCode);
        if (fit.hasRevisions)
            text += fit.revisionLow == fit.revisionHigh
                        ? " revision " + hex32(fit.revisionLow)
                        : " revisions " + hex32(fit.revisionLow) + "-" + hex32(fit.revisionHigh);
    }
    return text;
}

std::string identityText(const DeviceIdentity &identity)
{
    return "vendor " + hex32(identity.vendorId) + " product " + hex32(identity.productCode) + " revision " +
           hex32(identity.revision);
}

std::string misfitText(const std::string &device, const std::string &is, const std::string &fits)
{
    return "The firmware does not fit " + device + ": " + is + "; the firmware fits " + fits +
           ". Nothing was written.";
}

}  // namespace flashmere
