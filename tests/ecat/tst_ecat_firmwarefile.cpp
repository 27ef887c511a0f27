// The raw firmware image as the worker reads it: filled up with 0xFF to a
// multiple of 256 in the buffer it is given (whatever an earlier image left
// there), and the files refused before anything is sent.
#include <QTemporaryDir>
#include <QtTest>

#include "ecat/engine.h"
#include "ecatrig.h"
#include "firmwareupdatorthread.h"

// The coupler's capacity as the table's int column holds it.
constexpr int kCapacity = int(ecat::kFirmwareCapacity);

class TestEcatFirmwareFile : public QObject {
    Q_OBJECT

private slots:
    void filledUp_data();
    void filledUp();
    void refused_data();
    void refused();

private:
    QTemporaryDir m_dir;
};

void TestEcatFirmwareFile::filledUp_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("length");
    QTest::newRow("1 byte") << 1 << 256;
    QTest::newRow("255 bytes") << 255 << 256;
    QTest::newRow("a page") << 256 << 256;
    QTest::newRow("a page and a byte") << 257 << 512;
    QTest::newRow("1000 bytes") << 1000 << 1024;
    QTest::newRow("exactly 8 MiB") << kCapacity << kCapacity;
}

void TestEcatFirmwareFile::filledUp()
{
    QFETCH(int, size);
    QFETCH(int, length);
    const QByteArray data = firmwareBytes(size, size);
    const QString path = m_dir.filePath(QStringLiteral("fw.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(data) == size);
    file.close();

    // What an earlier, longer image left in the buffer must not show through.
    std::vector<uint8_t> firmwareBuffer(kCapacity, 0x00);
    int read = -1;
    FirmwareReadError why = FirmwareReadError::Empty;
    QVERIFY(readFirmwareBin(path.toUtf8().constData(), firmwareBuffer.data(), &read, &why));
    QCOMPARE(read, length);
    QCOMPARE(int(why), int(FirmwareReadError::None));
    const QByteArray image(reinterpret_cast<const char *>(firmwareBuffer.data()), read);
    QVERIFY(image == paddedImage(data));
}

void TestEcatFirmwareFile::refused_data()
{
    QTest::addColumn<int>("size");  // -1: no file there; -2: no path at all
    QTest::addColumn<int>("why");
    QTest::addColumn<QString>("line");
    QTest::newRow("missing") << -1 << int(FirmwareReadError::CannotOpen) << "Cannot open firmware file %1.";
    QTest::newRow("no path") << -2 << int(FirmwareReadError::NoFile) << "No firmware file chosen.";
    QTest::newRow("empty") << 0 << int(FirmwareReadError::Empty) << "Firmware file %1 is empty.";
    QTest::newRow("8 MiB and a byte") << kCapacity + 1 << int(FirmwareReadError::TooLong)
                                      << "Firmware file %1 is longer than 8388608 bytes.";
}

void TestEcatFirmwareFile::refused()
{
    QFETCH(int, size);
    QFETCH(int, why);
    QFETCH(QString, line);
    QString path;
    if (size != -2)
        path = m_dir.filePath(QStringLiteral("refused-%1.bin").arg(QTest::currentDataTag()));
    if (size >= 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, 'x')) == size);
    }
    const QByteArray narrow = path.toUtf8();
    int read = -1;
    FirmwareReadError reason = FirmwareReadError::None;
    std::vector<uint8_t> firmwareBuffer(kCapacity);
    QVERIFY(!readFirmwareBin(narrow.constData(), firmwareBuffer.data(), &read, &reason));
    QCOMPARE(int(reason), why);
    QCOMPARE(read, -1);

    // The run stops there, a failure whatever the run before it left; its
    // lines through the window: tst_ecat_update.
    OutputCapture out(OutputCapture::Stream::StandardOutput);
    QCOMPARE(runFirmwareUpdate("feanosuchdev1", 1, narrow.constData()), 0);
    QVERIFY(out.lines().contains(line.arg(path)));
}

QTEST_GUILESS_MAIN(TestEcatFirmwareFile)
#include "tst_ecat_firmwarefile.moc"
