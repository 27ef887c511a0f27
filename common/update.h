// What every update engine promises, whatever device family it serves.
//
// An engine is made for one target (a coupler's address, a module range, a
// serial port and node, an adapter) together with a way to open its link, and
// runs one update of one firmware image. While it runs it reports its phases
// and progress, asks whether to stop and writes trace lines, all through an
// UpdateObserver; when it ends it returns an Outcome: what happened, the exact
// title and text the user is shown and the detail a caller needs. Plain C++:
// the windows, the command line, the benchmarks and the tests drive the same
// engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace flashmere {

// The steps every update goes through, in this order (a family may skip one).
enum class Phase {
    Connect,  // reaching the device, its boot loader or the bus
    Prepare,  // identifying, checking the model, erasing
    Write,    // sending the image
    Verify,   // reading back and comparing, or the device's own check
    Start,    // starting the new firmware or leaving the boot loader
};
// "connect", "prepare", "write", "verify", "start".
const char *phaseName(Phase phase);

// How one update ended.
enum class Result {
    Updated,             // the device holds the image and runs it (or was told to)
    Stopped,             // the user stopped it
    ImageRefused,        // the firmware image is not fit for the device; nothing was sent
    NoConnection,        // the device, its boot loader or the link never answered
    DeviceFailed,        // the device refused a step or failed it
    VerificationFailed,  // what the device holds differs from the image
};
// "updated", "stopped", "image refused", "no connection", "device failed",
// "verification failed".
const char *resultName(Result result);

// The icon of the one box a window shows for an outcome; None: no box.
enum class BoxIcon { None, Information, Warning, Critical };

struct Outcome {
    Result result = Result::DeviceFailed;
    BoxIcon icon = BoxIcon::Critical;
    // The box's title; empty when the box is titled with the program's name.
    std::string title;
    // The box's text, untranslated (the window translates it in its own
    // context). Substitutions already made.
    std::string text;

    // The detail a caller needs beyond the texts; 0 / false when it does not apply.
    int module = 0;          // the module in hand when the run ended
    int foeError = 0;        // error code of an FoE error reply
    uint32_t sdoAbort = 0;   // abort code of an SDO abort transfer
    bool timedOut = false;   // the device stopped answering
    int systemError = 0;     // errno of a failed link call

    // A longer text the box lets the user unfold (a whole reply dump); empty: none.
    std::string details;
    // The text quotes what a device sent: shown as plain text, never as markup.
    bool plainText = false;

    // The device's identity (a module's model, an EtherCAT slave's SII
    // identity, a CANopen coupler's identity object) was read and compared
    // with what the firmware fits before anything changed the device (a
    // refusal says it did not fit).
    bool identityChecked = false;
    // Why the identity was not checked where a reader would expect it to be
    // (a coupler that does not answer its identity object, an Ethernet
    // coupler that has none); empty otherwise. Never part of the box's text.
    std::string identityNote;

    bool updated() const { return result == Result::Updated; }
};

// An outcome with the box it shows.
Outcome makeOutcome(Result result, BoxIcon icon, std::string title, std::string text);

// The text with its lowest place marker (%1 .. %9) replaced by `value`, as
// the windows fill their translated texts: an engine's texts are filled the
// same way before they are translated as a whole.
std::string arg(const std::string &text, const std::string &value);
std::string arg(const std::string &text, long long value);

// "0x0000ECA7": a 32-bit identity number, an abort code, as every output writes it.
std::string hex32(uint32_t value);

// The caller's side of a running engine. Every call comes from the thread
// that runs the engine.
class UpdateObserver {
public:
    virtual ~UpdateObserver() = default;

    // A new phase begins; `total` counts its work in the engine's unit
    // (bytes, pages, blocks; 0 when not known beforehand).
    virtual void phase(Phase phase, long long total) = 0;
    // The text a progress display shows, untranslated.
    virtual void label(const std::string &text) = 0;
    // `done` of `total` of the display's bar. A display may skip values to
    // keep a bounded refresh rate.
    virtual void progress(long long done, long long total) = 0;
    // Shows the last progress given now, whatever the refresh rate.
    virtual void showProgress() {}
    // A moment before a step that cannot be undone, after a stretch of
    // blocking exchanges: the display may handle what is pending (painting,
    // a press of "Abort") before stopRequested() is asked.
    virtual void checkpoint() {}
    // True once the update should stop. Asked between exchanges, never in
    // the middle of one; an engine stops only where the device is left no
    // worse off than in its boot loader.
    virtual bool stopRequested() = 0;
    // One line of the trace the program writes (without its line end).
    virtual void trace(const std::string &line) = 0;
};

// An observer that shows nothing, never stops and drops the trace: for
// callers that need only the outcome.
class SilentObserver : public UpdateObserver {
public:
    void phase(Phase, long long) override {}
    void label(const std::string &) override {}
    void progress(long long, long long) override {}
    bool stopRequested() override { return false; }
    void trace(const std::string &) override {}
};

// The firmware bytes an engine sends. `data` is readable up to `capacity`
// bytes (at least `size`), filled with the erased value 0xFF past `size`, so
// an engine may send whole pages or blocks. The caller keeps it alive for
// the run.
struct ImageRef {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

// One update of one target. Made for its target and link; run() may be
// called again for a further update of the same target.
class UpdateEngine {
public:
    virtual ~UpdateEngine() = default;
    virtual Outcome run(const ImageRef &image, UpdateObserver &observer) = 0;
};

}  // namespace flashmere
