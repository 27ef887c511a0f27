#include "dialogs.h"

#include "boxtexts.h"

#include <QCoreApplication>
#include <QProgressDialog>
#include <QWidget>

namespace {
// A dialog frame that shows only its title and a close button.
constexpr Qt::WindowFlags kDialogFrame =
    Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;

constexpr int kProgressWidth = 400;
constexpr int kProgressHeight = 100;

// QProgressDialog grows itself to its size hint when it is shown and when its
// label changes (its own hint is about 274 x 113). Left alone it is centred
// at one size and then grown, or resized after showing, and it ends up off
// the centre of its window. With this hint it is centred at the size it
// keeps.
class UpdateProgressDialog : public QProgressDialog {
public:
    UpdateProgressDialog(QWidget *parent, Qt::WindowFlags flags) : QProgressDialog(parent, flags) {}
    QSize sizeHint() const override
    {
        return QSize(qMax(kProgressWidth, QProgressDialog::sizeHint().width()), kProgressHeight);
    }
};
}  // namespace

void showBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent, kDialogFrame);
    box.exec();
}

void showBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
             const QString &detailedText)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent, kDialogFrame);
    // Such texts carry data from outside ("<b>" in a device's reply is not
    // markup).
    box.setTextFormat(Qt::PlainText);
    if (!detailedText.isEmpty())
        box.setDetailedText(detailedText);
    box.exec();
}

void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text)
{
    showBox(parent, icon, QCoreApplication::applicationName(), text);
}

bool lockDeviceOrRefuse(QWidget *parent, const char *context, flashmere::DeviceLock &lock, const std::string &key,
                        const QString &device)
{
    std::string refusal;
    if (lock.acquire(key, device.toStdString(), refusal))
        return true;
    // The holder's name is written by another program: plain text.
    showBox(parent, QMessageBox::Critical, QCoreApplication::translate(context, flashmere::kDeviceInUseTitle),
            QString::fromStdString(refusal), QString());
    return false;
}

QProgressDialog *createUpdateProgressDialog(QWidget *parent, const char *context,
                                            const QString &label, int maximum)
{
    auto *dialog = new UpdateProgressDialog(parent, kDialogFrame);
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
    // The final size before showing: a dialog is centred on its window with
    // the size it has when it is shown.
    dialog->resize(dialog->sizeHint());
    dialog->show();
    dialog->setValue(1);
    return dialog;
}

QString ipText(const QString &a, const QString &b, const QString &c, const QString &d)
{
    return QStringLiteral("%1.%2.%3.%4").arg(a, b, c, d);
}

QString ipAddress(const QString &a, const QString &b, const QString &c, const QString &d)
{
    auto number = [](const QString &octet) {
        bool isNumber = false;
        const int value = octet.toInt(&isNumber, 10);
        return isNumber && value >= 0 ? QString::number(value) : octet;
    };
    return ipText(number(a), number(b), number(c), number(d));
}

void showOutcome(QWidget *parent, const char *context, const flashmere::Outcome &outcome)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (outcome.icon) {
    case flashmere::BoxIcon::None:
        return;
    case flashmere::BoxIcon::Information:
        icon = QMessageBox::Information;
        break;
    case flashmere::BoxIcon::Warning:
        icon = QMessageBox::Warning;
        break;
    case flashmere::BoxIcon::Critical:
        icon = QMessageBox::Critical;
        break;
    }
    const QString text = QCoreApplication::translate(context, outcome.text.c_str());
    if (outcome.plainText || !outcome.details.empty()) {
        const QString title = outcome.title.empty() ? QCoreApplication::applicationName()
                                                    : QCoreApplication::translate(context, outcome.title.c_str());
        showBox(parent, icon, title, text, QString::fromStdString(outcome.details));
        return;
    }
    if (outcome.title.empty())
        showMessage(parent, icon, text);
    else
        showBox(parent, icon, QCoreApplication::translate(context, outcome.title.c_str()), text);
}
