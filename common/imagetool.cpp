// flashmere-image: shows what an updater would burn from an Intel HEX file.
//
//   flashmere-image --profile coupler|module|canbus FILE.hex OUT.bin
//
// Writes the first imageSize bytes of the image to OUT.bin and prints
// "size=N checksum=XXXXXXXX". Loader errors go to standard error with exit
// status 1; usage and output errors with exit status 2.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "hexcore.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: flashmere-image --profile coupler|module|canbus FILE.hex OUT.bin\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 || std::strcmp(argv[1], "--profile") != 0)
        return usage();
    const hex::Profile *profile = hex::profileByName(argv[2]);
    if (!profile) {
        std::fprintf(stderr, "flashmere-image: unknown profile '%s'\n", argv[2]);
        return usage();
    }

    std::unique_ptr<uint8_t[]> image(new uint8_t[static_cast<size_t>(profile->capacity)]);
    const hex::Result result = hex::loadFile(argv[3], *profile, image.get());
    if (result.error != hex::Error::None) {
        std::string text = hex::message(result.error);
        const size_t placeholder = text.find("%1");
        if (placeholder != std::string::npos)
            text.replace(placeholder, 2, std::to_string(profile->capacity));
        std::fprintf(stderr, "%s\n", text.c_str());
        return 1;
    }

    std::FILE *out = std::fopen(argv[4], "wb");
    if (!out) {
        std::fprintf(stderr, "flashmere-image: cannot write %s: %s\n", argv[4], std::strerror(errno));
        return 2;
    }
    const size_t size = static_cast<size_t>(result.size);
    const bool written = std::fwrite(image.get(), 1, size, out) == size;
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "flashmere-image: cannot write %s: %s\n", argv[4], std::strerror(errno));
        return 2;
    }
    std::printf("size=%d checksum=%08X\n", result.size, result.checksum);
    return 0;
}
