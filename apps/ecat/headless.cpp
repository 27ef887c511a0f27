// flashmere-ecat-update ADAPTER FILE: the worker's update sequence without
// the window, for scripts (demo, benchmark, capture checks). Prints the same
// lines as the program; exit status 0 when the coupler acknowledged the image.
#include <cstdio>
#include <cstring>

#include <string>

#include "devicelock.h"
#include "firmwareupdatorthread.h"

int main(int argc, char *argv[])
{
    if (argc != 3 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "Usage: flashmere-ecat-update ADAPTER FILE\n"
                     "Updates the first EtherCAT slave on ADAPTER with the raw image FILE, as\n"
                     "Flashmere(ECAT) does. Raw frames go through the helper flashmere-rawsock\n"
                     "(beside this program, or in /usr/lib/flashmere), which members of the group\n"
                     "flashmere may run; root opens the adapter itself.\n");
        return argc == 2 ? 0 : 2;
    }
    // One program per adapter at a time, as the window and the command line.
    flashmere::DeviceLock lock;
    std::string refusal;
    if (!lock.acquire(flashmere::adapterDeviceKey(argv[1]), argv[1], refusal)) {
        std::fprintf(stderr, "flashmere-ecat-update: %s\n", refusal.c_str());
        return 1;
    }
    return runFirmwareUpdate(argv[1], 1, argv[2]) > 0 ? 0 : 1;
}
