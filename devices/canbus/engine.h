// One update of a Qm-COP coupler over its serial port: the SDO exchanges on
// the boot-loader objects, the mode changes with their guard frame, writing,
// reading back and comparing. No Qt: the window, a command line and the
// tests drive the same engine. Every failure is a canbus::Error (error.h);
// run() returns it as the flashmere::Outcome the user is shown.
//
//     canbus::Target target;
//     target.devicePath = "/dev/ttyUSB0";
//     target.nodeId = 1;
//     canbus::CouplerEngine engine(target, canbus::posixPorts());
//     flashmere::Outcome failure;
//     if (!engine.open(&failure))       // optional: run() opens it too
//         return report(failure);
//     const canbus::Survey seen = engine.probe();   // boot loader or user firmware; nothing written
//     const flashmere::Outcome outcome = engine.run(image, observer);   // closes the port
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "firmwareinfo.h"
#include "canbus/errors.h"
#include "canbus/link.h"
#include "canbus/survey.h"
#include "canbus/wire.h"
#include "update.h"

namespace canbus {

// Which coupler: a COM number (looked up by the port) or a device path, and
// the node ID used in every request.
struct Target {
    int comNumber = 0;        // 0: the port is named by devicePath
    std::string devicePath;
    uint8_t nodeId = 1;
    // What the firmware fits, from its description: the coupler's identity
    // object is read first and a coupler it does not fit is refused. A
    // coupler that refuses the object or leaves it unanswered is updated,
    // the outcome saying its identity was not checked. None: not read.
    std::optional<flashmere::Description> description;
};

// How long each read of the identity object waits: a scan's time per node.
constexpr int kIdentityTimeoutMs = 100;

class CouplerEngine : public flashmere::UpdateEngine {
public:
    static constexpr int kImageCapacity = sdo::kFlashCapacity;

    // `clock` times the fixed sleeps around the mode changes and the times in
    // the trace; tests give a scripted one so that no wait costs real time.
    CouplerEngine(Target target, PortFactory openPort, flashmere::Clock &clock = flashmere::steadyClock());
    ~CouplerEngine() override;
    CouplerEngine(const CouplerEngine &) = delete;
    CouplerEngine &operator=(const CouplerEngine &) = delete;

    // Opens the port and sets its read time-out. False: the outcome of a port
    // that does not open is in `failure`. run() opens it itself when this
    // was not called.
    bool open(flashmere::Outcome *failure = nullptr);
    // Closes the port if it is open (run() does so whenever it ends).
    void close();

    // The survey (survey.h) over the port open() opened: what the coupler
    // runs, nothing written. Error::PortNotOpened when the port is not open.
    Survey probe();

    // The identity gate over the port open() opened (run() asks it first):
    // the identity object read and compared with the target's description.
    // Empty when the coupler may be updated, else the refusal; `checked`:
    // its identity was read and compared. Nothing is read without a
    // description.
    std::optional<flashmere::Outcome> identityRefusal(flashmere::UpdateObserver &observer, bool &checked);
    // The outcome's sentence for a coupler whose identity object did not
    // answer.
    static const char *const kIdentityNotCheckedNote;

    // The whole update: purge, boot loader, programming, writing, reading
    // back, comparing, finalising, restart into the user firmware.
    flashmere::Outcome run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer) override;

private:
    std::string portName() const;
    flashmere::Outcome transfer(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer);

    Target m_target;
    PortFactory m_makePort;
    flashmere::Clock &m_clock;
    std::unique_ptr<SerialPort> m_port;
    // What the coupler returned while reading back (0xFF where nothing was
    // read).
    std::vector<uint8_t> m_readBack;
};

}  // namespace canbus
