// The update of the I/O modules behind one Ethernet coupler, without any
// window: the model check (each module's model register against the model the
// firmware file is named for), then one module after the other is selected
// through the coupler's tunnel, synchronised with its ISP boot loader, erased,
// written block by block, read back, compared and started. Progress, "Abort"
// and the trace go through an UpdateObserver; the outcome, with the text the
// user is shown, is returned as a value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "module/wire.h"
#include "update.h"

namespace module {

class TunnelLink;

// Which modules behind which coupler, and what the model check compares.
struct ModuleTarget {
    std::string address;  // the coupler, as the resolver takes it ("10.0.0.5")
    int port = kModbusPort;
    int start = 1;  // module range, start <= end, 1..16
    int end = 1;
    // The firmware file's path; its name up to the first '_' names the model.
    std::string firmwarePath;
    // A developer's machine: any firmware goes into any module.
    bool skipModelCheck = false;
};

// Makes the connection to the coupler at an address and port (not yet connected).
using TunnelFactory = std::function<std::unique_ptr<TunnelLink>(const std::string &address, int port)>;
// The Modbus TCP connection (ModbusTunnel).
std::unique_ptr<TunnelLink> modbusTunnel(const std::string &address, int port);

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
    // Empty when every module of the range is of the firmware's model.
    std::optional<flashmere::Outcome> checkModels(flashmere::UpdateObserver &observer);
    flashmere::Outcome program(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer);
    // Connects unless connected. Empty when connected, else the outcome of
    // the failed connection.
    std::optional<flashmere::Outcome> connect();
    // Closes the connection and releases it.
    void close();

    // The model register of `module`; 0 when the read failed.
    uint16_t readModelCode(int module);
    // The model registers of the whole range, first module first (0 where
    // the read failed). Reads only: nothing is selected, erased or written.
    std::vector<uint16_t> readModelCodes();
    // The refusal for codes read from the range (readModelCodes()): empty
    // when every module is of the firmware's model or the check is skipped.
    // checkModels() and the command line's dry run both decide with it.
    std::optional<flashmere::Outcome> modelRefusal(const std::vector<uint16_t> &codes) const;

    // The steps of a module's turn, over the open connection.
    void selectModule(int module);
    // One command line to the selected module; returns its reply text, empty
    // when no whole response came.
    Bytes sendIspText(const std::string &text);
    void sendIspData(const uint8_t *chunk);
    bool synchronize();
    void burnBlock(uint32_t address, FlashLayout layout);
    // Fills the read-back buffer's first imageSize bytes; true when every
    // chunk came whole (a read-back cut short by "Abort" is not whole either).
    bool readModuleFlash();
    void startUserProgram();
    void releaseModule();

    int32_t progressCount() const { return counter; }
    const uint8_t *readBack() const { return readBackData; }
    const ModuleTarget &target() const { return where; }

private:
    void exchange(const Bytes &raw, Bytes *reply);
    void setValue(int32_t value);

    ModuleTarget where;
    TunnelFactory makeTunnel;
    std::unique_ptr<TunnelLink> tunnel;
    flashmere::Clock &timeSource;

    // Set for the length of one program() call.
    flashmere::UpdateObserver *observer = nullptr;
    const uint8_t *image = nullptr;
    int32_t imageSize = 0;
    int32_t counter = 0;  // progress of the module in hand

    std::vector<uint8_t> ownReadBack;
    uint8_t *readBackData = nullptr;
    int32_t readBackCapacity = 0;
};

// The trace line of a command line as the program writes it: in double
// quotes, with CR, LF, quotes, backslashes and other unprintable bytes escaped.
std::string quotedLine(const std::string &text);

}  // namespace module
