// The shared message box and the update progress dialog.
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>

#include "dialogs.h"
#include "harness.h"

class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    void showMessageIsTitledWithTheApplicationName();
    void progressDialog();
    void ipText_data();
    void ipText();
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

void TestDialogs::ipText_data()
{
    QTest::addColumn<QStringList>("octets");
    QTest::addColumn<QString>("expected");
    QTest::newRow("full") << QStringList{"192", "168", "0", "212"} << "192.168.0.212";
    QTest::newRow("empty field stays empty") << QStringList{"192", "", "0", "1"} << "192..0.1";
}

void TestDialogs::ipText()
{
    QFETCH(QStringList, octets);
    QFETCH(QString, expected);
    QCOMPARE(::ipText(octets[0], octets[1], octets[2], octets[3]), expected);
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
