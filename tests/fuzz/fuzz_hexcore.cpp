// libFuzzer target for the HEX loader core: on every input and in every
// profile the loader must agree with the plain model of the rules (error or
// not, which error, the size and every byte of the image), besides surviving
// the input under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hexcore.h"
#include "hexmodel.h"

namespace {

const char *verdictName(hexmodel::Verdict v)
{
    switch (v) {
    case hexmodel::Verdict::Loaded:
        return "loaded";
    case hexmodel::Verdict::BadRecord:
        return "format error";
    case hexmodel::Verdict::TooMuchData:
        return "too large";
    }
    return "?";
}

hexmodel::Verdict asVerdict(hex::Error error)
{
    switch (error) {
    case hex::Error::None:
        return hexmodel::Verdict::Loaded;
    case hex::Error::TooLarge:
        return hexmodel::Verdict::TooMuchData;
    default:
        return hexmodel::Verdict::BadRecord;
    }
}

[[noreturn]] void disagree(const hex::Profile &profile, const char *what)
{
    std::fprintf(stderr, "loader and model disagree (%s profile): %s\n", profile.name, what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The real rules with a small capacity: the limit, and gaps past it, are
    // reached by small inputs and each run stays cheap.
    static std::vector<uint8_t> image(4096);
    const char *text = reinterpret_cast<const char *>(data);
    for (const hex::Profile *real : {&hex::kCouplerProfile, &hex::kModuleProfile, &hex::kCanbusProfile}) {
        hex::Profile profile = *real;
        profile.capacity = static_cast<int32_t>(image.size());
        const hex::Result result = hex::parse(text, size, profile, image.data());
        if (result.error != hex::Error::None && result.error != hex::Error::Format && result.error != hex::Error::TooLarge)
            disagree(profile, "parse() reported an error of files");
        const hexmodel::Reading expected = hexmodel::read(std::string(text, size), profile.capacity, profile.maxRecordBytes);
        if (asVerdict(result.error) != expected.verdict) {
            char what[80];
            std::snprintf(what, sizeof what, "loader %s, model %s", verdictName(asVerdict(result.error)),
                          verdictName(expected.verdict));
            disagree(profile, what);
        }
        if (result.error != hex::Error::None)
            continue;
        if (static_cast<size_t>(result.size) != expected.image.size())
            disagree(profile, "image sizes differ");
        if (!expected.image.empty() && std::memcmp(image.data(), expected.image.data(), expected.image.size()) != 0)
            disagree(profile, "image bytes differ");
        for (size_t i = expected.image.size(); i < image.size(); ++i)
            if (image[i] != 0xFF)
                disagree(profile, "a byte past the data is not 0xFF");
    }
    return 0;
}
