#include "updateprogress.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QProgressDialog>

#include "dialogs.h"
#include "hexcore.h"

DialogProgress::DialogProgress(QWidget *parent, const char *context, const QString &label, int maximum)
    : context_(context), dialog_(createUpdateProgressDialog(parent, context, label, maximum))
{
    last_ = dialog_->value();
}

DialogProgress::~DialogProgress()
{
    if (dialog_) {
        dialog_->close();
        delete dialog_.data();
    }
}

void DialogProgress::setLabel(const QString &text)
{
    if (!dialog_)
        return;
    dialog_->setLabelText(text);
    // Paint only: input events wait for the next value, where "Abort" is read.
    dialog_->repaint();
}

void DialogProgress::setMaximum(int maximum)
{
    if (dialog_)
        dialog_->setMaximum(maximum);
}

void DialogProgress::setValue(int value)
{
    last_ = value;
    shown_ = false;
    // The first value is shown at once: that is where a press of "Abort"
    // during the first page or block is noticed.
    if (dialog_ && (!refresh_.isValid() || refresh_.hasExpired(kRefreshMs)))
        showLast();
}

void DialogProgress::showLast()
{
    if (!dialog_)
        return;
    dialog_->setValue(last_);
    shown_ = true;
    refresh_.start();
}

void DialogProgress::handlePending()
{
    if (!dialog_)
        return;
    // The dialog itself handles events only when its value changes.
    showLast();
    QCoreApplication::processEvents();
}

bool DialogProgress::cancelled()
{
    return !dialog_ || dialog_->wasCanceled();
}

void DialogProgress::label(const std::string &text)
{
    setLabel(QCoreApplication::translate(context_, text.c_str()));
}

void DialogProgress::progress(long long done, long long total)
{
    if (dialog_ && total != dialog_->maximum())
        setMaximum(int(total));
    setValue(int(done));
}

void DialogProgress::trace(const std::string &line)
{
    traceToDebug(line);
}

void traceToDebug(const std::string &line)
{
    qDebug().noquote() << QString::fromStdString(line);
}

void DialogProgress::close()
{
    if (!dialog_)
        return;
    if (!shown_)
        showLast();
    dialog_->close();
}

bool refuseEmptyImage(QWidget *owner, const char *context, long long imageSize)
{
    if (imageSize > 0)
        return false;
    showBox(owner, QMessageBox::Critical, QCoreApplication::translate(context, hex::kLoadErrorTitle),
            QCoreApplication::translate(context, hex::message(hex::Error::Empty)));
    return true;
}
