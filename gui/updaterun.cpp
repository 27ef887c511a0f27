#include "updaterun.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <exception>
#include <memory>

namespace {

// The work's observer, on the work's thread: it carries every call to the
// display on the GUI thread and waits there until the display has taken it.
class GuiThreadObserver : public flashmere::UpdateObserver {
public:
    GuiThreadObserver(QObject &gui, flashmere::UpdateObserver &display, const TraceSink &trace)
        : gui(gui), display(display), sink(trace)
    {
    }

    // The work's thread.
    void phase(flashmere::Phase phase, long long total) override
    {
        onGuiThread([&] { display.phase(phase, total); });
    }
    void label(const std::string &text) override
    {
        onGuiThread([&] { display.label(text); });
    }
    void progress(long long done, long long total) override
    {
        pending = {done, total};
        // Between refreshes a value is only kept: a call to the GUI thread
        // for every page would cost as much as the page's own exchange.
        if (!refresh.isValid() || refresh.hasExpired(DialogProgress::kRefreshMs))
            showProgress();
    }
    void showProgress() override
    {
        onGuiThread([&] { display.showProgress(); });
        refresh.start();
    }
    void checkpoint() override
    {
        onGuiThread([&] { display.checkpoint(); });
        refresh.start();
    }
    bool stopRequested() override
    {
        // Asked again only when the GUI thread has handled anything since.
        if (unseen.exchange(false))
            QMetaObject::invokeMethod(&gui, [this] { askDisplay(); }, Qt::BlockingQueuedConnection);
        return stop;
    }
    void trace(const std::string &line) override
    {
        if (sink)
            sink(line);
    }

    // The GUI thread.
    void noteEvent() { unseen = true; }
    void askDisplay()
    {
        // Cleared first: whatever is handled after this read is asked about
        // at the next question.
        unseen = false;
        stop = display.stopRequested();
    }
    // The value the work gave last and the display has not been given.
    void giveLastValue()
    {
        if (pending.first < 0)
            return;
        display.progress(pending.first, pending.second);
        pending.first = -1;
    }

private:
    template <typename Call>
    void onGuiThread(const Call &call)
    {
        QMetaObject::invokeMethod(
            &gui,
            [&] {
                giveLastValue();
                call();
                askDisplay();
            },
            Qt::BlockingQueuedConnection);
    }

    QObject &gui;
    flashmere::UpdateObserver &display;
    const TraceSink &sink;
    // Handed over while the work's thread waits for the GUI thread.
    std::pair<long long, long long> pending{-1, 0};
    // The work's thread only.
    QElapsedTimer refresh;
    std::atomic<bool> stop{false};
    std::atomic<bool> unseen{false};
};

// Notes every event the GUI thread handles while the work runs, painting and
// laying out aside: any of them may be the press of "Abort".
class EventWatch : public QObject {
public:
    explicit EventWatch(GuiThreadObserver &observer) : observer(observer) { qApp->installEventFilter(this); }
    ~EventWatch() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Paint:
        case QEvent::UpdateRequest:
        case QEvent::UpdateLater:
        case QEvent::LayoutRequest:
        case QEvent::Polish:
        case QEvent::PolishRequest:
            break;
        default:
            observer.noteEvent();
        }
        return false;
    }

private:
    GuiThreadObserver &observer;
};

}  // namespace

void runWorkOffGuiThread(flashmere::UpdateObserver &display,
                         const std::function<void(flashmere::UpdateObserver &observer)> &work,
                         const TraceSink &trace)
{
    QObject gui;
    GuiThreadObserver observer(gui, display, trace);
    observer.askDisplay();
    bool ended = false;
    std::exception_ptr thrown;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        try {
            work(observer);
        } catch (...) {
            thrown = std::current_exception();
        }
        // After every call the work made, in the same queue.
        QMetaObject::invokeMethod(&gui, [&ended] { ended = true; }, Qt::QueuedConnection);
    }));
    {
        const EventWatch watch(observer);
        worker->start();
        // Not a QEventLoop: the application's quit() ends every running
        // loop, and this one must wait for the work whatever comes.
        while (!ended)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    worker->wait();
    observer.giveLastValue();
    if (thrown)
        std::rethrow_exception(thrown);
}
