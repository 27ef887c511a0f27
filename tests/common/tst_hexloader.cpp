// The Intel HEX loader: its reading of records, its limits per profile, the
// vector checksum, and the boxes the programs show for each failure.
#include <QApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <regex>
#include <vector>

#include "flashimage.h"
#include "harness.h"
#include "hexcore.h"

Q_DECLARE_METATYPE(hex::Error)

namespace {

// One record line (without terminator) for arbitrary byte count/type/data;
// `fixSum` appends a correct checksum, otherwise a wrong one.
QByteArray line(quint8 count, quint16 address, quint8 type, const QByteArray &data, bool fixSum = true)
{
    QByteArray bytes;
    bytes.append(static_cast<char>(count));
    bytes.append(static_cast<char>(address >> 8));
    bytes.append(static_cast<char>(address & 0xFF));
    bytes.append(static_cast<char>(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char c : bytes)
        sum = static_cast<quint8>(sum + static_cast<quint8>(c));
    quint8 check = static_cast<quint8>(0u - sum);
    if (!fixSum)
        check = static_cast<quint8>(check + 1);
    bytes.append(static_cast<char>(check));
    return ':' + bytes.toHex().toUpper();
}

QByteArray data(int size, int seed = 0)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

const hex::Profile &profileNamed(const QString &name)
{
    return *hex::profileByName(name.toStdString());
}

std::vector<uint8_t> imageFor(const hex::Profile &profile)
{
    return std::vector<uint8_t>(static_cast<size_t>(profile.capacity), 0);
}

}  // namespace

class TestHexLoader : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void lineFormMatchesRegularExpression();
    void vectorChecksum();
    void capacityLimit_data();
    void capacityLimit();
    void boxes_data();
    void boxes();
    void failedLoadKeepsPreviousSize();
    void nonAsciiPathOpens();
};

void TestHexLoader::parse_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<hex::Error>("error");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("expected");  // first bytes of the image

    const QByteArray a = data(16, 1), b = data(16, 2), c = data(3, 3);
    const QByteArray eof = line(0, 0, 0x01, {});
    const QByteArray ela = line(2, 0, 0x04, QByteArray::fromHex("0800"));

    for (const char *p : {"coupler", "module", "canbus"}) {
        const QByteArray name(p);
        QTest::newRow(name + ": scattered addresses pack together")
            << p << line(16, 0x0000, 0, a) + "\n" + ela + "\n" + line(16, 0x1000, 0, b) + "\n" + eof + "\n"
            << hex::Error::None << 32 << a + b;
        QTest::newRow(name + ": CR LF and LF both end lines")
            << p << line(16, 0, 0, a) + "\r\n" + line(3, 0x10, 0, c) + "\n" << hex::Error::None << 19 << a + c;
        QTest::newRow(name + ": last line without terminator")
            << p << line(16, 0, 0, a) + "\n" + line(3, 0x10, 0, c) << hex::Error::None << 19 << a + c;
        QTest::newRow(name + ": data after end-of-file record is loaded")
            << p << eof + "\n" + line(3, 0, 0, c) + "\n" << hex::Error::None << 3 << c;
        QTest::newRow(name + ": only non-data records")
            << p << ela + "\n" + eof + "\n" << hex::Error::None << 0 << QByteArray();
        QTest::newRow(name + ": non-data record with wrong checksum is accepted")
            << p << line(2, 0, 0x04, QByteArray::fromHex("0800"), false) + "\n" + line(3, 0, 0, c) + "\n"
            << hex::Error::None << 3 << c;
        QTest::newRow(name + ": data record with wrong checksum")
            << p << line(3, 0, 0, c) + "\n" + line(3, 0, 0, c, false) + "\n" << hex::Error::Format << 0 << QByteArray();
        QTest::newRow(name + ": format error stops reading at once")
            << p << line(3, 0, 0, c, false) + "\n:0\n" << hex::Error::Format << 0 << QByteArray();
        QTest::newRow(name + ": odd digit count") << p << QByteArray(":0\n") << hex::Error::Format << 0 << QByteArray();
        QTest::newRow(name + ": lines that are no records are skipped")
            << p << QByteArray(":\n\n  \n;comment\n") + line(3, 0, 0, c) + " \n:00\t\nxyz\n" + line(3, 0, 0, c) + "\n"
            << hex::Error::None << 3 << c;
        QTest::newRow(name + ": mixed-case digits")
            << p << QByteArray(":03000000aBcDeF") + QByteArray::number((0x100 - ((3 + 0xAB + 0xCD + 0xEF) & 0xFF)) & 0xFF, 16).rightJustified(2, '0').toLower() + "\n"
            << hex::Error::None << 3 << QByteArray::fromHex("ABCDEF");
        QTest::newRow(name + ": line of fewer than five bytes")
            << p << QByteArray(":00000001\n") << hex::Error::Format << 0 << QByteArray();
        QTest::newRow(name + ": byte count larger than the data carried")
            << p << line(4, 0, 0, c) + "\n" << hex::Error::Format << 0 << QByteArray();
        QTest::newRow(name + ": byte count smaller than the data carried takes N bytes")
            << p << line(2, 0, 0, c) + "\n" << hex::Error::None << 2 << c.left(2);
    }

    const QByteArray seventeen = line(17, 0, 0, data(17));  // 45 characters
    const QByteArray count17In43 = line(17, 0, 0, data(16));  // 43 characters, count says 17
    QTest::newRow("coupler: 45-character record is skipped") << "coupler" << seventeen + "\n" << hex::Error::None << 0 << QByteArray();
    QTest::newRow("canbus: 45-character record is skipped") << "canbus" << seventeen + "\n" << hex::Error::None << 0 << QByteArray();
    QTest::newRow("module: 17-byte record is taken") << "module" << seventeen + "\n" << hex::Error::None << 17 << data(17);
    QTest::newRow("coupler: 43 characters with count 17") << "coupler" << count17In43 + "\n" << hex::Error::Format << 0 << QByteArray();
    QTest::newRow("canbus: 43 characters with count 17") << "canbus" << count17In43 + "\n" << hex::Error::Format << 0 << QByteArray();
    QTest::newRow("module: 64 decoded bytes are taken") << "module" << line(59, 0, 0, data(59)) + "\n" << hex::Error::None << 59 << data(59);
    QTest::newRow("module: 65 decoded bytes") << "module" << line(60, 0, 0, data(60)) + "\n" << hex::Error::Format << 0 << QByteArray();
    QTest::newRow("module: long non-data line is still a format error")
        << "module" << line(60, 0, 0x04, data(60)) + "\n" << hex::Error::Format << 0 << QByteArray();
}

void TestHexLoader::parse()
{
    QFETCH(QString, profile);
    QFETCH(QByteArray, text);
    QFETCH(hex::Error, error);
    QFETCH(int, size);
    QFETCH(QByteArray, expected);

    const hex::Profile &p = profileNamed(profile);
    std::vector<uint8_t> image = imageFor(p);
    const hex::Result result = hex::parse(text.constData(), static_cast<size_t>(text.size()), p, image.data());
    QCOMPARE(result.error, error);
    if (error != hex::Error::None)
        return;
    QCOMPARE(result.size, size);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.data()), size), expected);
    // Everything past the data keeps the fill value.
    const auto touched = std::find_if(image.begin() + size, image.end(), [](uint8_t b) { return b != 0xFF; });
    QCOMPARE(touched - image.begin(), static_cast<std::ptrdiff_t>(image.size()));
}

// The hand-written line check must accept exactly what "^:[0-9a-fA-F]+"
// (whole line) accepts.
void TestHexLoader::lineFormMatchesRegularExpression()
{
    const std::regex form("^:[0-9a-fA-F]+");
    const char alphabet[] = ":0123456789abcdefABCDEFgG xZ\t\r;";
    QRandomGenerator random(12345);
    std::vector<std::string> lines = {"", ":", "::", ":0", ":G", " :00", ":00 ", ":aF09"};
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        const int length = random.bounded(8);
        if (random.bounded(2))
            s += ':';
        for (int k = 0; k < length; ++k)
            s += alphabet[random.bounded(static_cast<int>(sizeof alphabet - 1))];
        lines.push_back(s);
    }
    for (const std::string &s : lines)
        QVERIFY2(hex::isRecordLine(s.data(), s.size()) == std::regex_match(s, form), s.c_str());
}

void TestHexLoader::vectorChecksum()
{
    // Known words 0..6 -> word 7 makes the first eight words sum to zero.
    uint8_t image[32];
    for (int i = 0; i < 32; ++i)
        image[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint32_t value = hex::fillVectorChecksum(image);
    uint32_t sum = 0;
    for (int w = 0; w < 8; ++w)
        sum += static_cast<uint32_t>(image[4 * w]) | static_cast<uint32_t>(image[4 * w + 1]) << 8 |
               static_cast<uint32_t>(image[4 * w + 2]) << 16 | static_cast<uint32_t>(image[4 * w + 3]) << 24;
    QCOMPARE(sum, 0u);
    QCOMPARE(value, static_cast<uint32_t>(image[28] | image[29] << 8 | image[30] << 16) | static_cast<uint32_t>(image[31]) << 24);

    // An image without data: seven 0xFFFFFFFF words give 0x00000007, written
    // into fill bytes.
    TempFirmwareRoot root;
    const std::string empty = narrowPath(root.addFile("f", "empty.hex", ":00000001FF\n"));
    std::vector<uint8_t> full = imageFor(hex::kCouplerProfile);
    const hex::Result result = hex::loadFile(empty, hex::kCouplerProfile, full.data());
    QCOMPARE(result.error, hex::Error::None);
    QCOMPARE(result.size, 0);
    QCOMPARE(result.checksum, 0x00000007u);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(full.data()) + 28, 4), QByteArray::fromHex("07000000"));
}

void TestHexLoader::capacityLimit_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<int>("extra");
    QTest::addColumn<hex::Error>("error");
    for (const char *p : {"coupler", "module", "canbus"}) {
        QTest::newRow(QByteArray(p) + ": exactly full") << p << 0 << hex::Error::None;
        QTest::newRow(QByteArray(p) + ": one byte more") << p << 1 << hex::Error::TooLarge;
    }
}

void TestHexLoader::capacityLimit()
{
    QFETCH(QString, profile);
    QFETCH(int, extra);
    QFETCH(hex::Error, error);
    const hex::Profile &p = profileNamed(profile);
    QByteArray text = makeHexText(data(p.capacity, 5));
    if (extra)
        text += line(static_cast<quint8>(extra), 0, 0, data(extra)) + "\n";
    std::vector<uint8_t> image = imageFor(p);
    const hex::Result result = hex::parse(text.constData(), static_cast<size_t>(text.size()), p, image.data());
    QCOMPARE(result.error, error);
    if (error == hex::Error::None) {
        QCOMPARE(result.size, p.capacity);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.data()), p.capacity), data(p.capacity, 5));
    }
}

// What the user sees for each failure, per owner.
void TestHexLoader::boxes_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("file");  // "" = nothing chosen, "missing", or content
    QTest::addColumn<QString>("expected");

    const struct {
        const char *name;
        const char *missingIcon;
        const char *capacity;
    } owners[] = {{"coupler", "warning", "1048576"}, {"module", "critical", "1048576"}, {"canbus", "critical", "131072"}};
    for (const auto &o : owners) {
        const QByteArray n(o.name);
        QTest::newRow(n + ": nothing chosen") << o.name << "" << "critical|tst_hexloader|Please choose hex file";
        QTest::newRow(n + ": missing file") << o.name << "missing"
                                            << QStringLiteral("%1|Load hex file error|File does not exist.").arg(o.missingIcon);
        QTest::newRow(n + ": bad checksum") << o.name << ":0300000001020305\n"
                                            << "critical|Load hex file error|unexpected format or checksum error";
        QTest::newRow(n + ": too large") << o.name << "too large"
                                         << QStringLiteral("critical|Load hex file error|Data size in hex file is bigger than %1").arg(o.capacity);
    }
}

void TestHexLoader::boxes()
{
    QFETCH(QString, profile);
    QFETCH(QString, file);
    QFETCH(QString, expected);

    const hex::Profile &p = profileNamed(profile);
    TempFirmwareRoot root;
    std::string path;
    if (file == QLatin1String("missing"))
        path = narrowPath(root.path() + "/nowhere.hex");
    else if (file == QLatin1String("too large"))
        path = narrowPath(root.addFile("f", "big.hex", makeHexText(data(p.capacity + 1))));
    else if (!file.isEmpty())
        path = narrowPath(root.addFile("f", "bad.hex", file.toLatin1()));

    const QMessageBox::Icon missingIcon = profile == QLatin1String("coupler") ? QMessageBox::Warning : QMessageBox::Critical;
    QWidget owner;
    MessageBoxCatcher catcher;
    std::vector<uint8_t> image = imageFor(p);
    int32_t size = -5;
    QVERIFY(!loadHexImageInto(&owner, "Owner", p, missingIcon, path, image.data(), size));
    QCOMPARE(catcher.summary(), QStringList{expected});
    QVERIFY(catcher.boxes().first().hasParent);
    QCOMPARE(size, -5);
}

void TestHexLoader::failedLoadKeepsPreviousSize()
{
    TempFirmwareRoot root;
    const std::string good = narrowPath(root.addFile("f", "good.hex", makeHexText(data(40))));
    const std::string bad = narrowPath(root.addFile("f", "bad.hex", makeHexText(data(40)) + ":0300000001020305\n"));
    MessageBoxCatcher catcher;
    std::vector<uint8_t> image = imageFor(hex::kCouplerProfile);
    int32_t size = 0;
    QVERIFY(loadHexImageInto(nullptr, "Owner", hex::kCouplerProfile, QMessageBox::Warning, good, image.data(), size));
    QCOMPARE(size, 40);
    QVERIFY(catcher.boxes().isEmpty());
    QVERIFY(!loadHexImageInto(nullptr, "Owner", hex::kCouplerProfile, QMessageBox::Warning, bad, image.data(), size));
    QCOMPARE(size, 40);
    QCOMPARE(catcher.boxes().size(), 1);
}

void TestHexLoader::nonAsciiPathOpens()
{
    TempFirmwareRoot root;
    const QString path = root.addFile(QStringLiteral("Koppler Ä"), QStringLiteral("Firmware-ü-版本.hex"), makeHexText(data(20)));
    MessageBoxCatcher catcher;
    std::vector<uint8_t> image = imageFor(hex::kCanbusProfile);
    int32_t size = 0;
    QVERIFY(loadHexImageInto(nullptr, "Owner", hex::kCanbusProfile, QMessageBox::Critical, narrowPath(path), image.data(), size));
    QCOMPARE(size, 20);
    QVERIFY(catcher.boxes().isEmpty());
}

QTEST_MAIN(TestHexLoader)
#include "tst_hexloader.moc"
