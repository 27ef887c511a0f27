// Small GUI helpers shared by every program.
#pragma once

#include <QMessageBox>
#include <QString>

#include "devicelock.h"
#include "update.h"

class QProgressDialog;
class QWidget;

// A modal box with one OK button, titled with the application name; its frame
// shows only the title and a close button.
void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text);

// A modal box with one OK button and the given title; parent may be null.
void showBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text);
// The same for a text that may hold anything (it is shown as plain text),
// with a detailed text the user can unfold when not empty (for long dumps
// that would not fit on the screen as the box text).
void showBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
             const QString &detailedText);

// The one box of an update's outcome (none for BoxIcon::None): its text and
// title translated in `context`, titled with the application name when the
// outcome gives no title; a text that quotes a device (Outcome::plainText) as
// plain text, with its details to unfold when the outcome has any.
void showOutcome(QWidget *parent, const char *context, const flashmere::Outcome &outcome);

// Takes the lock of the device an update is about to reach (see
// devicelock.h), held as long as `lock` is. When another program holds it,
// shows the one critical box naming that program and returns false.
bool lockDeviceOrRefuse(QWidget *parent, const char *context, flashmere::DeviceLock &lock, const std::string &key,
                        const QString &device);

// The progress dialog of one update: child of `parent`, cancel button "Abort"
// (translated in `context`), title bar with a close button only, window-modal,
// 400 x 100 (wider only for a label that needs it), centred on its window,
// range 0..maximum, value 1, shown at once.
QProgressDialog *createUpdateProgressDialog(QWidget *parent, const char *context,
                                            const QString &label, int maximum);

// "%1.%2.%3.%4", octets as typed (an empty field gives an empty octet).
QString ipText(const QString &a, const QString &b, const QString &c, const QString &d);

// The address to send to: each octet written as its number ("010" gives
// "10"), because the dotted-address conversion refuses leading zeros. An
// octet that is not a number (an empty field) stays as it is, so the text
// names no address rather than a wrong one.
QString ipAddress(const QString &a, const QString &b, const QString &c, const QString &d);
