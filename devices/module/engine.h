// The update of the I/O modules behind one Ethernet coupler, without any
// window: the model check (each module's model register against the model the
// firmware file is named for, see module/survey.h), then one module after the
// other is selected through the coupler's tunnel, synchronised with its ISP
// boot loader, erased, written block by block, read back, compared and
// started. Progress, "Abort" and the trace go through an UpdateObserver; the
// outcome, with the text the user is shown, is returned as a value. Every
// failure is one of the codes of module/errors.h.
//
//     module::ModuleTarget target;
//     target.address = "10.0.0.5";
//     target.start = 1;
//     target.end = 4;
//     target.firmwarePath = "/fw/Qm-AN4T-01_v2.hex";
//     module::ModuleEngine engine(target);
//     flashmere::SilentObserver observer;  // or a progress display
//     const flashmere::Outcome outcome = engine.run(image, observer);
//     if (!outcome.updated())
//         show(outcome.title, outcome.text);  // outcome.module: the module in hand
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "module/errors.h"
#include "module/link.h"
#include "module/survey.h"
#include "module/wire.h"
#include "update.h"

namespace module {

class ModuleEngine : public flashmere::UpdateEngine {
public:
    // The read-back buffer's size: the largest image a module takes.
    static constexpr int32_t kImageCapacity = 1048576;

    // `clock` times the fixed pauses of the dialogue and the trace's times;
    // tests give a scripted one so nothing waits for real.
    explicit ModuleEngine(ModuleTarget target, TunnelFactory makeTunnel = modbusTunnel,
                          flashmere::Clock &clock = flashmere::steadyClock());
    ~ModuleEngine() override;
    ModuleEngine(const ModuleEngine &) = delete;
    ModuleEngine &operator=(const ModuleEngine &) = delete;

    // Reads back into `buffer` (`capacity` bytes, at least the image's size)
    // instead of a buffer of the engine's own.
    void setReadBackBuffer(uint8_t *buffer, int32_t capacity);

    // Connects, checks the models, programs the range, closes the connection.
    flashmere::Outcome run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer) override;

    // The two halves of run(), for a caller with work of its own between
    // them (the window loads the firmware file after the check). Both connect
    // unless connected; the connection stays open until close().
    // Empty when every module of the range is of the firmware's model (of
    // the description's models when the target has a description).
    std::optional<flashmere::Outcome> checkModels(flashmere::UpdateObserver &observer);
    flashmere::Outcome program(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer);
    // Connects unless connected. Empty when connected, else the outcome of
    // the failed connection.
    std::optional<flashmere::Outcome> connect();
    // Closes the connection and releases it.
    void close();

    // The model register of `module` over the open connection; 0 when the
    // read failed or nothing is connected.
    uint16_t readModelCode(int module);

    const ModuleTarget &target() const { return m_target; }

private:
    // program() without saying whether the models were checked.
    flashmere::Outcome programRange(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer);
    // The steps of a module's turn, over the open connection. A step that
    // can fail returns its Failure; empty when it went through.
    void selectModule(int module);
    // One command line to the selected module; returns its reply text, empty
    // when no whole response came.
    Bytes sendIspText(const std::string &text);
    void sendIspData(const uint8_t *chunk);
    std::optional<Failure> synchronize(int module);
    void burnBlock(uint32_t address, FlashLayout layout);
    // Fills the read-back buffer's first imageSize bytes; true when every
    // chunk came whole (a read-back cut short by "Abort" is not whole either).
    bool readModuleFlash();
    // Compares what was read back (`whole`: every chunk came) with the image.
    std::optional<Failure> compare(int module, bool whole) const;
    void startUserProgram();
    void releaseModule();
    // The refusal of an image no module can take; empty when it fits.
    std::optional<Failure> imageRefusal(const flashmere::ImageRef &image) const;

    void exchange(const Bytes &raw, Bytes *reply);
    void setValue(int32_t value);

    ModuleTarget m_target;
    // The last checkModels() read the model registers and compared them
    // (the check was not skipped and the coupler answered).
    bool m_modelsChecked = false;
    TunnelFactory m_makeTunnel;
    std::unique_ptr<TunnelLink> m_tunnel;
    flashmere::Clock &m_clock;

    // Set for the length of one program() call.
    flashmere::UpdateObserver *m_observer = nullptr;
    const uint8_t *m_image = nullptr;
    int32_t m_imageSize = 0;
    int32_t m_counter = 0;  // progress of the module in hand

    std::vector<uint8_t> m_ownReadBack;
    uint8_t *m_readBack = nullptr;
    int32_t m_readBackCapacity = 0;
};

// The trace line of a command line as the program writes it: in double
// quotes, with CR, LF, quotes, backslashes and other unprintable bytes escaped.
std::string quotedLine(const std::string &text);

}  // namespace module
