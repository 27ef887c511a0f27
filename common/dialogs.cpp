#include "dialogs.h"

#include <QCoreApplication>
#include <QProgressDialog>
#include <QWidget>

namespace {
// A dialog frame that shows only its title and a close button.
constexpr Qt::WindowFlags kDialogFrame =
    Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;
}  // namespace

void showBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent, kDialogFrame);
    box.exec();
}

void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text)
{
    showBox(parent, icon, QCoreApplication::applicationName(), text);
}

QProgressDialog *createUpdateProgressDialog(QWidget *parent, const char *context,
                                            const QString &label, int maximum)
{
    auto *dialog = new QProgressDialog(parent, kDialogFrame);
    dialog->setLabelText(label);
    dialog->setCancelButtonText(QCoreApplication::translate(context, "Abort"));
    // The procedures decide when the dialog goes away; a value reaching the
    // maximum must not hide it behind their back.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setRange(0, maximum);
    dialog->setWindowModality(Qt::WindowModal);
    // Without this QProgressDialog counts itself as not yet shown for its
    // first four seconds and its setValue() then processes no events: no
    // repaint, and "Abort" is never noticed in a short update.
    dialog->setMinimumDuration(0);
    dialog->setValue(1);
    dialog->show();
    // The dialog sizes itself to its contents when it is first shown; the
    // size is set once it is up so that it holds.
    dialog->resize(400, 100);
    return dialog;
}

QString ipText(const QString &a, const QString &b, const QString &c, const QString &d)
{
    return QStringLiteral("%1.%2.%3.%4").arg(a, b, c, d);
}
