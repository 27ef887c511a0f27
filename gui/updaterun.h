// How a window runs an update: off the GUI thread, the way the command line
// runs it, while the window stays painted and "Abort" is seen at once.
//
//   DialogProgress display(this, kContext, tr("Burning Firmware to ..."), maximum);
//   const flashmere::Outcome outcome =
//       runOffGuiThread(display, [&](flashmere::UpdateObserver &observer) { return engine.run(image, observer); });
//   showOutcome(this, kContext, outcome);
//
// The work runs on a thread of its own and is handed an observer of that
// thread. Meanwhile the GUI thread keeps handling its events (painting,
// timers, the dialog's "Abort") until the work has ended; then the work's
// result comes back on the GUI thread, or the exception it threw is thrown
// there. Whatever the work needs of the window (the image, the engine) stays
// untouched by the GUI thread until then, and the window must not start a
// second run meanwhile (its "Update" is disabled).
//
// `display` sees the work's observer calls on the GUI thread, in their order:
// phases, labels and checkpoints at once, each before the work goes on (a
// label is painted before the step it names begins); progress as the display
// refreshes it, at most every DialogProgress::kRefreshMs, and always the last
// value before any other call and when the work ends. The work's stop
// question is answered from display.stopRequested(), asked again on the GUI
// thread whenever that thread has handled anything but painting since it was
// last asked: a press of "Abort" is seen by the very next question. Trace lines go to
// `trace` on the work's thread as they come (an empty sink drops them).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "update.h"
#include "updateprogress.h"

using TraceSink = std::function<void(const std::string &line)>;

// The type-free core of runOffGuiThread.
void runWorkOffGuiThread(flashmere::UpdateObserver &display,
                         const std::function<void(flashmere::UpdateObserver &observer)> &work,
                         const TraceSink &trace);

template <typename Work>
auto runOffGuiThread(flashmere::UpdateObserver &display, Work &&work, const TraceSink &trace = traceToDebug)
    -> decltype(work(display))
{
    std::optional<decltype(work(display))> result;
    runWorkOffGuiThread(
        display, [&](flashmere::UpdateObserver &observer) { result.emplace(work(observer)); }, trace);
    return std::move(*result);
}
