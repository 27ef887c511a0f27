// libFuzzer target for the HEX loader core: every profile must survive any
// input, never report more bytes than the image holds, and leave the rest of
// the image at the fill value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hexcore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The real rules with a small capacity: the limit is reached by small
    // inputs and each run stays cheap.
    static std::vector<uint8_t> image(4096);
    for (const hex::Profile *real : {&hex::kCouplerProfile, &hex::kModuleProfile, &hex::kCanbusProfile}) {
        hex::Profile small = *real;
        small.capacity = static_cast<int32_t>(image.size());
        const hex::Profile *profile = &small;
        const hex::Result result = hex::parse(reinterpret_cast<const char *>(data), size, *profile, image.data());
        if (result.error == hex::Error::None) {
            if (result.size < 0 || result.size > profile->capacity)
                std::abort();
            for (int32_t i = result.size; i < profile->capacity; ++i)
                if (image[static_cast<size_t>(i)] != 0xFF)
                    std::abort();
        }
    }
    return 0;
}
