/*
 * Lets a headless driver learn how an update ended. A 20 ms timer polls the top-level widgets for
 * a visible message box, copies its title, text and icon into the current DemoOutcome, saves a
 * screenshot, and clicks OK. The modal box's own event loop keeps this timer running while the
 * update waits on it.
 */
#include "outcomecatcher.h"

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <cstdio>

OutcomeCatcher::OutcomeCatcher(QWidget *window, DemoOutcome *outcome, const QString &screenshot)
    : m_window(window), m_outcome(outcome), m_screenshot(screenshot)
{
    connect(&m_timer, &QTimer::timeout, this, &OutcomeCatcher::poll);
    // Polls every 20 ms. The catcher has no way to be told when a box appears.
    m_timer.start(20);
}

void OutcomeCatcher::expect(DemoOutcome *outcome, const QString &screenshot)
{
    m_outcome = outcome;
    m_screenshot = screenshot;
}

void OutcomeCatcher::poll()
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(top);
        // Once a box has been caught (title no longer null), later boxes are left open until
        // expect() supplies a fresh outcome.
        if (!box || !box->isVisible() || !m_outcome->title.isNull())
            continue;
        m_outcome->title = box->windowTitle();
        m_outcome->text = box->text();
        m_outcome->success = box->icon() == QMessageBox::Information;
        const QPixmap back = m_window->grab();
        const QPixmap front = box->grab();
        QImage shot(back.size().expandedTo(front.size()), QImage::Format_ARGB32);
        shot.fill(Qt::white);
        QPainter painter(&shot);
        painter.drawPixmap(0, 0, back);
        // The box is centred over the window. A 800 x 600 window with a 300 x 120 box puts it at x
        // = 250, y = 240 on a canvas sized to the larger of each dimension.
        const int x = (shot.width() - front.width()) / 2;
        const int y = (shot.height() - front.height()) / 2;
        painter.drawPixmap(x, y, front);
        painter.setPen(Qt::darkGray);
        painter.drawRect(x, y, front.width() - 1, front.height() - 1);
        painter.end();
        m_outcome->saved = shot.save(m_screenshot);
        box->button(QMessageBox::Ok)->click();
    }
}

int updateOnce(QWidget *window, const QString &screenshot, const char *nothing)
{
    DemoOutcome outcome;
    OutcomeCatcher catcher(window, &outcome, screenshot);
    // The click runs the whole update, including the result box, before quit is reached.
    QTimer::singleShot(0, [window] {
        window->findChild<QPushButton *>(QStringLiteral("button_update"))->click();
        QCoreApplication::quit();
    });
    QCoreApplication::exec();

    if (outcome.title.isNull()) {
        std::printf("outcome: %s\n", nothing);
        return 1;
    }
    std::printf("outcome: %s: %s\n", qPrintable(outcome.title), qPrintable(outcome.text));
    std::printf("screenshot: %s%s\n", qPrintable(screenshot), outcome.saved ? "" : " (could not be saved)");
    return outcome.success ? 0 : 1;
}
