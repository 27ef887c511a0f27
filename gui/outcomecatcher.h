#pragma once
// Headless demo drivers press a window's own "Update" and learn how it went
// from the one modal box the window shows at the end. OutcomeCatcher watches
// for that box, records it, saves a picture of the window with the box over
// it, and presses OK so the update call returns.
#include <QObject>
#include <QString>
#include <QTimer>

class QWidget;

struct DemoOutcome {
    QString title;  // stays null until a box has been caught
    QString text;
    bool success = false;  // the box was an information box, not a warning
    bool saved = false;    // the screenshot was written
};

// For a window with one "Update" button (object name button_update): runs
// the event loop, presses the button once, catches the result box into
// screenshot, then prints "outcome: TITLE: TEXT" and where the screenshot
// went, or "outcome: " + nothing when no box came. Returns the exit status.
int updateOnce(QWidget *window, const QString &screenshot, const char *nothing);

class OutcomeCatcher : public QObject {
public:
    // Starts watching at once: the next box goes into outcome, its picture
    // into screenshot. outcome must outlive the catcher.
    OutcomeCatcher(QWidget *window, DemoOutcome *outcome, const QString &screenshot);

    // Sends the boxes from now on to another outcome and screenshot, for a
    // driver that runs more than one update in a row.
    void expect(DemoOutcome *outcome, const QString &screenshot);

private:
    void poll();

    QWidget *m_window;
    QTimer m_timer;
    DemoOutcome *m_outcome = nullptr;
    QString m_screenshot;
};
