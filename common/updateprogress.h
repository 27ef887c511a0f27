// What an update procedure sees of its progress display, and the one rule by
// which every program shows progress and notices "Abort".
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QProgressDialog>
#include <QString>

#include "update.h"

class QWidget;

// The procedure side: classes without widgets report through this and read
// "Abort" from it, so they can run against a scripted reporter in tests.
class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    // A new label, painted before this returns, so a label set just before a
    // blocking wait is on the screen during the wait.
    virtual void setLabel(const QString &text) = 0;
    virtual void setMaximum(int maximum) = 0;
    // A new value. The display may skip values to keep a bounded refresh
    // rate; the last value given is shown by showLast() and at the end.
    virtual void setValue(int value) = 0;
    // Shows the last value given now, whatever the refresh rate.
    virtual void showLast() = 0;
    // Lets the display handle what is pending (painting, a press of
    // "Abort") without a new value: a look before a step that cannot be
    // undone, after a stretch of blocking exchanges.
    virtual void handlePending() = 0;
    // True once the user pressed "Abort" or closed the display, or when the
    // display has gone for any other reason. Polled before every page,
    // chunk or block, never in the middle of an exchange.
    virtual bool cancelled() = 0;
};

// The progress dialog of one update, the one display of every window's
// update: it serves an engine as its observer (labels translated in the
// window's context, "Abort" as the stop request, the trace to the debug
// stream). Owns the dialog for the run: it is closed and released when this
// goes.
class DialogProgress : public ProgressReporter, public flashmere::UpdateObserver {
public:
    // Creates the shared update dialog (see createUpdateProgressDialog).
    DialogProgress(QWidget *parent, const char *context, const QString &label, int maximum);
    ~DialogProgress() override;
    DialogProgress(const DialogProgress &) = delete;
    DialogProgress &operator=(const DialogProgress &) = delete;

    void setLabel(const QString &text) override;
    void setMaximum(int maximum) override;
    void setValue(int value) override;
    void showLast() override;
    void handlePending() override;
    bool cancelled() override;

    // The engine's side.
    void phase(flashmere::Phase, long long) override {}
    void label(const std::string &text) override;
    void progress(long long done, long long total) override;
    void showProgress() override { showLast(); }
    void checkpoint() override { handlePending(); }
    bool stopRequested() override { return cancelled(); }
    void trace(const std::string &line) override;

    // Closes the dialog now (before a result box), keeping it until release.
    void close();
    QProgressDialog *dialog() const { return dialog_; }

    // Refreshes at most this often: every refresh processes all pending
    // events, which costs more than a whole exchange with a fast device.
    static constexpr qint64 kRefreshMs = 15;

private:
    const char *context_;
    QPointer<QProgressDialog> dialog_;
    QElapsedTimer refresh_;
    int last_ = 0;
    bool shown_ = true;
};

// The one trace sink of the windows: a line of an engine's trace to the
// debug stream, as it stands.
void traceToDebug(const std::string &line);

// The one refusal of an image without data, before anything is sent:
// a critical box "Load hex file error" / "The hex file holds no firmware
// data." (translated in `context`). Returns true when it refused.
bool refuseEmptyImage(QWidget *owner, const char *context, long long imageSize);
