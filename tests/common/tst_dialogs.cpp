// The shared message box, the update progress dialog and the progress
// reporter every update procedure uses.
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "dialogs.h"
#include "harness.h"
#include "updateprogress.h"

namespace {
// Notes the geometry a window has when it is shown and every text a label
// inside it paints.
class WindowSpy : public QObject {
public:
    WindowSpy() { qApp->installEventFilter(this); }
    ~WindowSpy() override { qApp->removeEventFilter(this); }
    QRect shownAt;
    QStringList painted;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QProgressDialog *>(watched))
            shownAt = static_cast<QWidget *>(watched)->geometry();
        if (event->type() == QEvent::Paint)
            if (auto *label = qobject_cast<QLabel *>(watched))
                painted << label->text();
        return false;
    }
};
}  // namespace

class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    void showMessageIsTitledWithTheApplicationName();
    void boxWithDetails();
    void progressDialog();
    void progressDialogCentredAtItsSize();
    void ipText_data();
    void ipText();
    void reporterShowsTheLastValue();
    void reporterPaintsLabelsAtOnce();
    void reporterWithoutDialogIsCancelled();
    void emptyImageRefused();
};

void TestDialogs::showMessageIsTitledWithTheApplicationName()
{
    QCoreApplication::setApplicationName(QStringLiteral("Flashmere(CANBus)"));
    QWidget owner;
    MessageBoxCatcher catcher;
    Qt::WindowFlags flags;
    int buttons = 0;
    catcher.setOnBox([&](const MessageBoxCatcher::Box &) {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                flags = box->windowFlags();
                buttons = box->buttons().size();
            }
    });
    showMessage(&owner, QMessageBox::Critical, QStringLiteral("Please choose hex file"));
    QCOMPARE(catcher.summary(), QStringList{"critical|Flashmere(CANBus)|Please choose hex file"});
    QVERIFY(catcher.boxes().first().hasParent);
    QCOMPARE(buttons, 1);
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
}

void TestDialogs::boxWithDetails()
{
    // Text from a device is shown as it is, never as markup, and the long
    // form is one click away.
    QWidget owner;
    MessageBoxCatcher catcher;
    QString seen;
    catcher.setOnBox([&](const MessageBoxCatcher::Box &) {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w))
                seen = QString("%1|%2").arg(box->textFormat() == Qt::PlainText ? "plain" : "other", box->detailedText());
    });
    showBox(&owner, QMessageBox::Critical, QStringLiteral("Format error exception"), QStringLiteral("[0]=<b>x</b>..."),
            QStringLiteral("[0]=<b>x</b>[1]=y"));
    QCOMPARE(catcher.summary(), QStringList{"critical|Format error exception|[0]=<b>x</b>..."});
    QCOMPARE(seen, QString("plain|[0]=<b>x</b>[1]=y"));
}

void TestDialogs::progressDialog()
{
    QWidget owner;
    owner.show();
    QProgressDialog *dialog = createUpdateProgressDialog(&owner, "Owner", QStringLiteral("Burning Firmware to Device..."), 1025);
    QCOMPARE(dialog->parent(), &owner);
    QCOMPARE(dialog->labelText(), QStringLiteral("Burning Firmware to Device..."));
    QCOMPARE(dialog->minimum(), 0);
    QCOMPARE(dialog->maximum(), 1025);
    QCOMPARE(dialog->value(), 1);
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(dialog->size(), QSize(400, 100));
    QVERIFY(dialog->isVisible());
    const auto buttons = dialog->findChildren<QPushButton *>();
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(buttons.first()->text(), QStringLiteral("Abort"));
    QVERIFY(dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!dialog->windowFlags().testFlag(Qt::WindowContextHelpButtonHint));

    // Reaching the maximum neither hides nor resets it: the procedure closes it.
    dialog->setValue(1025);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->value(), 1025);

    // "Abort" and the title bar's close button both cancel.
    QVERIFY(!dialog->wasCanceled());
    buttons.first()->click();
    QVERIFY(dialog->wasCanceled());
    QProgressDialog *second = createUpdateProgressDialog(&owner, "Owner", QStringLiteral("x"), 10);
    second->close();
    QVERIFY(second->wasCanceled());
}

void TestDialogs::progressDialogCentredAtItsSize()
{
    // Shown at its final size, so it is centred on its window as it appears.
    QWidget owner;
    owner.setGeometry(100, 100, 700, 300);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    WindowSpy spy;
    QProgressDialog *dialog = createUpdateProgressDialog(&owner, "Owner", QStringLiteral("Burning Firmware to Device..."), 1025);
    QCOMPARE(spy.shownAt.size(), QSize(400, 100));
    QCOMPARE(dialog->size(), QSize(400, 100));
    const QPoint offset = dialog->frameGeometry().center() - owner.frameGeometry().center();
    QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));
    // A longer label later keeps the size.
    dialog->setLabelText(QStringLiteral("Enter user mode...(wait 5 second)"));
    QCOMPARE(dialog->size(), QSize(400, 100));
}

void TestDialogs::ipText_data()
{
    QTest::addColumn<QStringList>("octets");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("address");
    QTest::newRow("full") << QStringList{"192", "168", "0", "212"} << "192.168.0.212" << "192.168.0.212";
    QTest::newRow("empty field stays empty") << QStringList{"192", "", "0", "1"} << "192..0.1" << "192..0.1";
    QTest::newRow("leading zeros") << QStringList{"010", "001", "000", "099"} << "010.001.000.099" << "10.1.0.99";
}

void TestDialogs::ipText()
{
    QFETCH(QStringList, octets);
    QTEST(::ipText(octets[0], octets[1], octets[2], octets[3]), "typed");
    QTEST(::ipAddress(octets[0], octets[1], octets[2], octets[3]), "address");
}

void TestDialogs::reporterShowsTheLastValue()
{
    QWidget owner;
    owner.show();
    auto progress = std::make_unique<DialogProgress>(&owner, "Owner", QStringLiteral("x"), 5000);
    QPointer<QProgressDialog> dialog = progress->dialog();
    QVERIFY(dialog);
    // The first value shows at once; values that follow within the refresh
    // interval wait, and the last of them shows when asked or at close.
    progress->setValue(0);
    QCOMPARE(dialog->value(), 0);
    for (int value = 256; value <= 4096; value += 256)
        progress->setValue(value);
    QVERIFY(dialog->value() < 4096);
    progress->showLast();
    QCOMPARE(dialog->value(), 4096);
    progress->setValue(4352);
    progress->close();
    QVERIFY(!dialog->isVisible());
    QVERIFY(dialog);
    // Released with the reporter.
    progress.reset();
    QVERIFY(!dialog);
}

void TestDialogs::reporterPaintsLabelsAtOnce()
{
    QWidget owner;
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    DialogProgress progress(&owner, "Owner", QStringLiteral("Burning Firmware to Remote IO..."), 10);
    QTest::qWait(20);
    WindowSpy spy;
    // No event is processed between the label and the check, as before a
    // blocking wait.
    progress.setLabel(QStringLiteral("Enter user mode...(wait 5 second)"));
    QCOMPARE(spy.painted, QStringList{"Enter user mode...(wait 5 second)"});
    QCOMPARE(progress.dialog()->labelText(), QStringLiteral("Enter user mode...(wait 5 second)"));
}

void TestDialogs::reporterWithoutDialogIsCancelled()
{
    // "Abort", the title bar's close button, and a dialog that has gone all
    // stop the update; nothing fails on a dialog that is no more.
    QWidget owner;
    owner.show();
    DialogProgress pressed(&owner, "Owner", QStringLiteral("x"), 10);
    QVERIFY(!pressed.cancelled());
    pressed.dialog()->findChild<QPushButton *>()->click();
    QVERIFY(pressed.cancelled());

    DialogProgress gone(&owner, "Owner", QStringLiteral("x"), 10);
    delete gone.dialog();
    QVERIFY(gone.cancelled());
    gone.setLabel(QStringLiteral("y"));
    gone.setMaximum(1);
    gone.setValue(1);
    gone.showLast();
    gone.close();
    QVERIFY(gone.cancelled());
}

void TestDialogs::emptyImageRefused()
{
    QWidget owner;
    MessageBoxCatcher catcher;
    QVERIFY(!refuseEmptyImage(&owner, "Owner", 1));
    QVERIFY(catcher.boxes().isEmpty());
    QVERIFY(refuseEmptyImage(&owner, "Owner", 0));
    QCOMPARE(catcher.summary(), QStringList{"critical|Load hex file error|The hex file holds no firmware data."});
    QVERIFY(catcher.boxes().first().hasParent);
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
