// The programming run of the Module tab without any widget: one module after
// the other is selected through the coupler's tunnel, synchronised with its
// ISP boot loader, erased, written block by block, read back, compared and
// started. Progress and "Abort" go through a ProgressReporter; the outcome,
// with the text the user is shown, is returned as a value.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

#include "ispprotocol.h"

class ProgressReporter;

namespace isp {

class TunnelLink;

struct RunOutcome {
    enum class Kind {
        Updated,           // every module of the range programmed and started
        Cancelled,         // "Abort" pressed
        NotSynchronized,   // a module's boot loader never answered the probe
        NotEqual,          // a module's flash differs from the image
    };
    Kind kind;
    bool critical;  // critical box, else information
    QString text;   // the text of the one box, translated
    int module;     // the module in hand when the run ended
};

class ModuleProgrammer {
public:
    // `image` holds `imageSize` bytes of firmware and is readable up to the
    // end of its last 1 KiB block; `readBack` has room for `capacity` bytes.
    ModuleProgrammer(TunnelLink &link, ProgressReporter &progress, const uint8_t *image, int32_t imageSize,
                     uint8_t *readBack, int32_t capacity);

    // The fixed pauses of the dialogue; tests may replace the sleep.
    void setSleep(std::function<void(int ms)> sleep) { sleepFor = std::move(sleep); }

    // The whole run over modules `start`..`end`.
    RunOutcome burnModules(int start, int end);

    // The steps of a module's turn.
    void selectModule(int module);
    // One command line to the selected module; returns its reply text, empty
    // when no whole response came.
    Bytes sendIspText(const std::string &text);
    void sendIspData(const uint8_t *chunk);
    bool synchronize();
    void burnBlock(uint32_t address, FlashLayout layout);
    // Fills readBack[0..imageSize); true when every chunk came whole (a run
    // cut short by "Abort" is not whole either).
    bool readModuleFlash();
    void startUserProgram();
    void releaseModule();

    int32_t progressCount() const { return counter; }

private:
    void exchange(const Bytes &raw, Bytes *reply);
    void pause(int ms);

    TunnelLink &link;
    ProgressReporter &progress;
    const uint8_t *image;
    int32_t imageSize;
    uint8_t *readBack;
    int32_t capacity;
    int32_t counter = 0;  // progress of the module in hand
    std::function<void(int)> sleepFor;
};

}  // namespace isp
