// Small GUI helpers shared by every program.
#pragma once

#include <QMessageBox>
#include <QString>

class QProgressDialog;
class QWidget;

// A modal box with one OK button, titled with the application name; its frame
// shows only the title and a close button.
void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text);

// A modal box with one OK button and the given title; parent may be null.
void showBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text);

// The progress dialog of one update: child of `parent`, cancel button "Abort"
// (translated in `context`), title bar with a close button only, window-modal,
// 400 x 100, range 0..maximum, value 1, shown at once.
QProgressDialog *createUpdateProgressDialog(QWidget *parent, const char *context,
                                            const QString &label, int maximum);

// "%1.%2.%3.%4", octets as typed (an empty field gives an empty octet).
QString ipText(const QString &a, const QString &b, const QString &c, const QString &d);
