// The one progress display of every window's update, and the rule by which
// it shows progress and notices "Abort".
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QProgressDialog>
#include <QString>

#include "update.h"

class QWidget;

// The progress dialog of one update, the one display of every window's
// update: it serves an engine as its observer (labels translated in the
// window's context, "Abort" as the stop request, the trace to the debug
// stream). Owns the dialog for the run: it is closed and released when this
// goes.
class DialogProgress : public flashmere::UpdateObserver {
public:
    // Creates the shared update dialog (see createUpdateProgressDialog).
    DialogProgress(QWidget *parent, const char *context, const QString &label, int maximum);
    ~DialogProgress() override;
    DialogProgress(const DialogProgress &) = delete;
    DialogProgress &operator=(const DialogProgress &) = delete;

    void setLabel(const QString &text);
    void setMaximum(int maximum);
    void setValue(int value);
    void showLast();
    void handlePending();
    bool cancelled();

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
