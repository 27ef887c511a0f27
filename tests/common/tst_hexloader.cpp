// The Intel HEX loader: its reading of records, its limits per profile, the
// vector checksum, the boxes the programs show for each failure, and the
// digest of what it read that the update history records.
#include <QApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "flashimage.h"
#include "harness.h"
#include "hexcore.h"
#include "sha256.h"
#include "updaterecord.h"

// Registers hex::Error with Qt's meta-type system so that it can serve as a QTest data column type
// and be fetched with QFETCH.
Q_DECLARE_METATYPE(hex::Error)

namespace {

// One record line (without terminator) for arbitrary byte count/type/data;
// `fixSum` appends a correct checksum, otherwise a wrong one.
QByteArray line(quint8 count, quint16 address, quint8 type, const QByteArray &data, bool fixSum = true)
{
    // The bytes are laid out as count, big-endian address, type and data, and the checksum is
    // computed over all of them. `count` is written as given and is never checked against
    // `data.size()`, which lets rows build records whose count and payload disagree.
    QByteArray bytes;
    bytes.append(static_cast<char>(count));
    bytes.append(static_cast<char>(address >> 8));
    bytes.append(static_cast<char>(address & 0xFF));
    bytes.append(static_cast<char>(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char c : bytes)
        sum = static_cast<quint8>(sum + static_cast<quint8>(c));
    // The two's complement of the byte sum makes the whole record, checksum included, sum to zero
    // modulo 256. For count 0, address 0 and type 1 the sum is 1 and the check byte is 0xFF,
    // giving ":00000001FF".
    quint8 check = static_cast<quint8>(0u - sum);
    if (!fixSum)
        check = static_cast<quint8>(check + 1);
    bytes.append(static_cast<char>(check));
    // QByteArray::toHex yields lowercase digits, so the result is uppercased to look like ordinary
    // tool output.
    return ':' + bytes.toHex().toUpper();
}

// Byte i is (7*i + seed) mod 256. Because 7 is odd, any 256 consecutive bytes are all different,
// and different seeds keep the payloads of neighbouring records apart.
QByteArray data(int size, int seed = 0)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

const hex::Profile &profileNamed(const QString &name)
{
    // The returned pointer is dereferenced unchecked, so `name` must be one of the known profiles.
    return *hex::profileByName(name.toStdString());
}

std::vector<uint8_t> imageFor(const hex::Profile &profile)
{
    // The buffer starts zeroed rather than at 0xFF. The parse test then demands 0xFF past the
    // data, which can only hold if the loader fills the rest itself.
    return std::vector<uint8_t>(static_cast<size_t>(profile.capacity), 0);
}

}  // namespace

// Each `_data` slot fills a table, and QTest runs the slot of the same name without the suffix
// once per row.
class TestHexLoader : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void lineFormMatchesRegularExpression();
    void vectorChecksum();
    void capacityLimit_data();
    void capacityLimit();
    void onlyRegularFiles_data();
    void onlyRegularFiles();
    void binaryImage_data();
    void binaryImage();
    void fileLongerThanAnyFirmware_data();
    void fileLongerThanAnyFirmware();
    void boxes_data();
    void boxes();
    void failedLoadKeepsPreviousSize();
    void nonAsciiPathOpens();
    void historyNamesTheBytesLoaded_data();
    void historyNamesTheBytesLoaded();
};

void TestHexLoader::parse_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<hex::Error>("error");
    QTest::addColumn<int>("size");
    // The loaded size is given separately in `size`, and the test also checks everything past it.
    QTest::addColumn<QByteArray>("expected");  // first bytes of the image

    // a and b are 16-byte payloads and c is a 3-byte one; their different seeds make misplaced
    // bytes show up in the comparison.
    const QByteArray a = data(16, 1), b = data(16, 2), c = data(3, 3);
    const QByteArray eof = line(0, 0, 0x01, {});
    // Type 04 supplies bits 16..31 of the addresses that follow; `upper` is written high byte
    // first.
    const auto ela = [](quint16 upper) { return line(2, 0, 0x04, QByteArray(1, char(upper >> 8)) + char(upper & 0xFF)); };
    // Type 02 supplies a segment that is multiplied by 16 and added to the addresses that follow.
    const auto esa = [](quint16 segment) { return line(2, 0, 0x02, QByteArray(1, char(segment >> 8)) + char(segment & 0xFF)); };
    const auto ff = [](int size) { return QByteArray(size, '\xFF'); };

    for (const char *p : {"coupler", "module", "canbus"}) {
        const QByteArray name(p);
        const int capacity = hex::profileByName(p)->capacity;

        // Where the data lands.
        QTest::newRow(name + ": records following on pack from offset 0")
            << p << line(16, 0x8000, 0, a) + "\n" + line(3, 0x8010, 0, c) + "\n" + eof + "\n"
            << hex::Error::None << 19 << a + c;
        // 0xFFF0 + 16 reaches 0x10000, and ELA 1 with offset 0 is address 0x10000, so the second
        // record continues directly and the size is 32.
        QTest::newRow(name + ": following on across an extended linear address")
            << p << line(16, 0xFFF0, 0, a) + "\n" + ela(1) + "\n" + line(16, 0x0000, 0, b) + "\n"
            << hex::Error::None << 32 << a + b;
        // The first record ends at 0x1010 and the second begins at 0x1030, so 0x20 bytes of 0xFF
        // sit between them: 16 + 32 + 16 = 64.
        QTest::newRow(name + ": gap keeps its distance, filled")
            << p << line(16, 0x1000, 0, a) + "\n" + line(16, 0x1030, 0, b) + "\n"
            << hex::Error::None << 64 << a + ff(32) + b;
        // The first record's address 0 becomes offset 0, and c lands at 0x10000, giving a size of
        // 0x10003 with 0x10000 - 16 fill bytes before it.
        QTest::newRow(name + ": gap by an extended linear address")
            << p << line(16, 0x0000, 0, a) + "\n" + ela(1) + "\n" + line(3, 0x0000, 0, c) + "\n"
            << hex::Error::None << 0x10003 << a + ff(0x10000 - 16) + c;
        // Segment 0x0100 means base 0x1000, so c lands at 0x1010. The fill runs from 0x10 to
        // 0x100F, which is 0x1000 bytes, and the size is 0x1013.
        QTest::newRow(name + ": gap by an extended segment address")
            << p << line(16, 0x0000, 0, a) + "\n" + esa(0x0100) + "\n" + line(3, 0x0010, 0, c) + "\n"
            << hex::Error::None << 0x1013 << a + ff(0x1000) + c;
        // A zero-length record at 0x7000 neither advances the end nor counts as a position. The
        // following record at 0x10 is therefore not "going back" and continues directly after a.
        QTest::newRow(name + ": empty data record places nothing")
            << p << line(16, 0, 0, a) + "\n" + line(0, 0x7000, 0, {}) + "\n" + line(3, 0x10, 0, c) + "\n"
            << hex::Error::None << 19 << a + c;
        // The size and expected columns are placeholders in error rows, because parse() returns
        // right after comparing the error.
        QTest::newRow(name + ": record going back")
            << p << line(16, 0x10, 0, a) + "\n" + line(16, 0x00, 0, b) + "\n" << hex::Error::Format << 0 << QByteArray();
        // The second record starts at 0x0F, one byte before the first one ends at 0x10.
        QTest::newRow(name + ": record overlapping the one before")
            << p << line(16, 0x00, 0, a) + "\n" + line(16, 0x0F, 0, b) + "\n" << hex::Error::Format << 0 << QByteArray();
        // After ELA 1 the data ends at 0x10010. ELA 0 then makes 0x20 an absolute address below
        // that end, which is a format error even though the 16-bit field grew.
        QTest::newRow(name + ": extended address going back")
            << p << ela(1) + "\n" + line(16, 0, 0, a) + "\n" + ela(0) + "\n" + line(16, 0x20, 0, b) + "\n"
            << hex::Error::Format << 0 << QByteArray();
        // Places b in the last 16 bytes of the image. With a capacity of 0x20000, (capacity - 1)
        // >> 16 is 1, b covers 0x1FFF0..0x1FFFF and the size equals the capacity. This relies on
        // the capacity being a multiple of 0x10000.
        QTest::newRow(name + ": gap filling the image exactly")
            << p << line(16, 0, 0, a) + "\n" + ela(quint16((capacity - 1) >> 16)) + "\n" + line(16, 0xFFF0, 0, b) + "\n"
            << hex::Error::None << capacity << a + ff(capacity - 32) + b;
        // The single byte lands at address `capacity`, one past the last index. Being out of range
        // is reported as TooLarge, not as Format.
        QTest::newRow(name + ": gap past the capacity")
            << p << line(16, 0, 0, a) + "\n" + ela(quint16(capacity >> 16)) + "\n" + line(1, 0, 0, "x") + "\n"
            << hex::Error::TooLarge << 0 << QByteArray();

        // Lines and their terminators.
        QTest::newRow(name + ": CR LF and LF both end lines")
            << p << line(16, 0, 0, a) + "\r\n" + line(3, 0x10, 0, c) + "\n" << hex::Error::None << 19 << a + c;
        // The final record is taken even though no terminator follows it.
        QTest::newRow(name + ": last line without terminator")
            << p << line(16, 0, 0, a) + "\n" + line(3, 0x10, 0, c) << hex::Error::None << 19 << a + c;
        // Spaces, tabs and any number of CRs after the checksum are stripped, so "\t\r\r\n" still
        // ends a valid record.
        QTest::newRow(name + ": trailing blanks are no part of the record")
            << p << line(16, 0, 0, a) + " \t\r\n" + line(3, 0x10, 0, c) + "\t\r\r\n" << hex::Error::None << 19 << a + c;
        // A byte-order mark is skipped only at the very start of the text; the last row of the
        // next block shows one inside the file.
        QTest::newRow(name + ": leading byte-order mark")
            << p << "\xEF\xBB\xBF" + line(16, 0, 0, a) + "\r\n" + line(3, 0x10, 0, c) + "\r\n" << hex::Error::None << 19 << a + c;
        // Only the line whose first character is ':' counts. The record after " \t" is skipped, so
        // its copy of c at 0x3 is never loaded and the size stays 3. ";comment", "xyz" and the
        // BOM-prefixed ":00" are skipped as well.
        QTest::newRow(name + ": lines not beginning with ':' are ignored")
            << p << QByteArray("\n  \n;comment\n") + line(3, 0, 0, c) + "\n \t" + line(3, 0x3, 0, c) + "\nxyz\n\xEF\xBB\xBF:00\n"
            << hex::Error::None << 3 << c;
        // Each of these lines begins with ':' and so cannot be ignored. Each fails for being too
        // short, having blanks inside, containing a non-hex digit, lacking a checksum byte or
        // having a trailing ';'. The good record before it is lost too.
        for (const char *bad : {":", ":0", ":00", ":00000001", ":00 000001FF", ":0000000G01", ":000000 01FF", ":00000001FF;"})
            QTest::newRow(name + ": not a record: '" + bad + "'")
                << p << line(3, 0, 0, c) + "\n" + bad + "\n" << hex::Error::Format << 0 << QByteArray();
        // The sum is 3 + 0xAB + 0xCD + 0xEF = 0x26A. Its low byte 0x6A gives the check byte 0x100
        // - 0x6A = 0x96, written in lowercase as "96".
        QTest::newRow(name + ": mixed-case digits")
            << p << QByteArray(":03000000aBcDeF") + QByteArray::number((0x100 - ((3 + 0xAB + 0xCD + 0xEF) & 0xFF)) & 0xFF, 16).rightJustified(2, '0').toLower() + "\n"
            << hex::Error::None << 3 << QByteArray::fromHex("ABCDEF");

        // Record contents.
        QTest::newRow(name + ": data after end-of-file record is loaded")
            << p << eof + "\n" + line(3, 0, 0, c) + "\n" << hex::Error::None << 3 << c;
        // An ELA with no data after it places nothing; the result is a size of 0 and no error.
        QTest::newRow(name + ": only non-data records")
            << p << ela(8) + "\n" + eof + "\n" << hex::Error::None << 0 << QByteArray();
        // A type 05 record and an EOF record both carry wrong checksums and are still accepted.
        // Only data and address records are required to sum to zero here.
        QTest::newRow(name + ": other record with wrong checksum is accepted")
            << p << line(4, 0, 0x05, data(4), false) + "\n" + line(0, 0, 0x01, {}, false) + "\n" + line(3, 0, 0, c) + "\n"
            << hex::Error::None << 3 << c;
        QTest::newRow(name + ": address record with wrong checksum")
            << p << line(2, 0, 0x04, QByteArray::fromHex("0001"), false) + "\n" + line(3, 0, 0, c) + "\n"
            << hex::Error::Format << 0 << QByteArray();
        // An extended address must carry exactly two bytes. A correct checksum does not save a
        // three-byte one.
        QTest::newRow(name + ": address record of three bytes")
            << p << line(3, 0, 0x04, QByteArray::fromHex("000100")) + "\n" + line(3, 0, 0, c) + "\n"
            << hex::Error::Format << 0 << QByteArray();
        // The first record was valid, yet one bad record later fails the whole text and reports no
        // partial image.
        QTest::newRow(name + ": data record with wrong checksum")
            << p << line(3, 0, 0, c) + "\n" + line(3, 3, 0, c, false) + "\n" << hex::Error::Format << 0 << QByteArray();
        QTest::newRow(name + ": format error stops reading at once")
            << p << line(3, 0, 0, c, false) + "\n:0\n" << hex::Error::Format << 0 << QByteArray();
        // Count 4 with 3 data bytes leaves the checksum to be read as data, so the decoded length
        // cannot match the count.
        QTest::newRow(name + ": byte count larger than the data carried")
            << p << line(4, 0, 0, c) + "\n" << hex::Error::Format << 0 << QByteArray();
        QTest::newRow(name + ": byte count smaller than the data carried")
            << p << line(2, 0, 0, c) + "\n" << hex::Error::Format << 0 << QByteArray();
    }

    // 1 + 2 * (5 + 17) = 45 characters, one pair more than the 43-character line that holds 16
    // data bytes.
    const QByteArray seventeen = line(17, 0, 0, data(17));  // 45 characters
    // The line has the legal length of 43 characters, so it can only fail on the count field and
    // not on the length.
    const QByteArray count17In43 = line(17, 0, 0, data(16));  // 43 characters, count says 17
    // The module profile is left out because its longer limit accepts 17 bytes (see below).
    for (const char *p : {"coupler", "canbus"}) {
        const QByteArray name(p);
        QTest::newRow(name + ": 17-byte record") << p << line(16, 0, 0, a) + "\n" + seventeen + "\n" << hex::Error::Format << 0 << QByteArray();
        QTest::newRow(name + ": 43 characters with count 17") << p << count17In43 + "\n" << hex::Error::Format << 0 << QByteArray();
        // The length limit applies to every record type, not only to data records.
        QTest::newRow(name + ": non-data record longer than 43 characters")
            << p << line(17, 0, 0x03, data(17)) + "\n" << hex::Error::Format << 0 << QByteArray();
        // Blanks after a 43-character record are not counted against the limit.
        QTest::newRow(name + ": 16 bytes and trailing blanks") << p << line(16, 0, 0, a) + "   \n" << hex::Error::None << 16 << a;
    }
    QTest::newRow("module: 17-byte record is taken") << "module" << seventeen + "\n" << hex::Error::None << 17 << data(17);
    // 59 data bytes plus the count, two address bytes, the type and the checksum make 64 decoded
    // bytes, which is the module limit; 60 data bytes make 65.
    QTest::newRow("module: 64 decoded bytes are taken") << "module" << line(59, 0, 0, data(59)) + "\n" << hex::Error::None << 59 << data(59);
    QTest::newRow("module: 65 decoded bytes") << "module" << line(60, 0, 0, data(60)) + "\n" << hex::Error::Format << 0 << QByteArray();
    // Being longer than the limit makes a line a format error before its type is looked at.
    QTest::newRow("module: long non-data line is still a format error")
        << "module" << line(60, 0, 0x04, data(60)) + "\n" << hex::Error::Format << 0 << QByteArray();
    // A line of 4 << 20 = 4194304 digits has to be refused as a format error.
    QTest::newRow("module: line of megabytes") << "module" << ':' + QByteArray(4 << 20, '0') + "\n" << hex::Error::Format << 0 << QByteArray();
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
    // The buffer must hold profile.capacity bytes, since imageFor sizes it that way.
    const hex::Result result = hex::parse(text.constData(), static_cast<size_t>(text.size()), p, image.data());
    QCOMPARE(result.error, error);
    // On failure only the error code is checked, and the image contents are left unchecked.
    if (error != hex::Error::None)
        return;
    QCOMPARE(result.size, size);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.data()), size), expected);
    // Everything past the data keeps the fill value.
    const auto touched = std::find_if(image.begin() + size, image.end(), [](uint8_t b) { return b != 0xFF; });
    // A found position equal to the end means no byte past `size` differs from 0xFF. Since the
    // buffer started at zero, the loader must have written that fill.
    QCOMPARE(touched - image.begin(), static_cast<std::ptrdiff_t>(image.size()));
}

// The loader's line check against the record form written as a regular
// expression: ':' and 5..maxRecordBytes hex byte pairs, then blanks only.
// Lines that do not begin with ':' are ignored, all others are records or
// errors.
void TestHexLoader::lineFormMatchesRegularExpression()
{
    const char hexDigits[] = "0123456789abcdefABCDEF";
    // The table includes ':', blanks, CR, LF, ';', a non-ASCII lead byte and the letters g, G, x,
    // Z that look almost hex. `sizeof others - 1` leaves out the terminating NUL.
    const char others[] = ":gG xZ\t\r;\n\xEF";
    for (const hex::Profile *profile : {&hex::kCouplerProfile, &hex::kModuleProfile}) {
        // An anchored match: ':' followed by 5 to maxRecordBytes hex pairs, then only spaces, tabs
        // or CRs. A limit of 21 pairs accepts up to 43 characters before the blanks.
        const std::regex form("^:([0-9a-fA-F]{2}){5," + std::to_string(profile->maxRecordBytes) + "}[ \t\r]*$");
        // The length in characters of the longest acceptable record without blanks, for example 1
        // + 2 * 21 = 43.
        const int longest = 1 + 2 * profile->maxRecordBytes;
        // A fixed seed makes every run test the same lines, so a failure can be reproduced.
        QRandomGenerator random(12345);
        // These cover the empty line, a leading blank and embedded blanks. ":" plus longest - 1
        // digits is exactly the maximum number of pairs, longest + 1 digits is one pair too many,
        // longest - 3 digits is one pair fewer, and the last has a trailing CR.
        std::vector<std::string> lines = {"", ":", "::", ":0", " :0000000000", ":0000000000 \t\r", ":0000000000 0",
                                          ":" + std::string(longest - 1, 'a'), ":" + std::string(longest + 1, 'a'),
                                          ":" + std::string(longest - 3, 'a'), ":" + std::string(longest - 1, 'a') + "\r"};
        for (int i = 0; i < 20000; ++i) {
            // Mostly hex digits, so that record-like lines of every length
            // near the limits come up.
            std::string s;
            // Seven lines in eight start with ':'.
            if (random.bounded(8))
                s += ':';
            // Lengths run up to longest + 3, so lines just past the limit come up often.
            const int length = random.bounded(longest + 4);
            for (int k = 0; k < length; ++k)
                s += random.bounded(40) ? hexDigits[random.bounded(22)]
                                        : others[random.bounded(static_cast<int>(sizeof others - 1))];
            lines.push_back(s);
        }
        for (const std::string &s : lines) {
            uint8_t decoded[hex::kLongestRecord];
            const int got = hex::decodeRecordLine(s.data(), s.size(), *profile, decoded);
            const std::string shown = profile->name + (": '" + s + "'");
            // A line decodes, with a non-negative result, exactly when the expression matches it.
            QVERIFY2((got >= 0) == std::regex_match(s, form), shown.c_str());
            // kIgnoredLine is returned exactly when the line is empty or does not begin with ':';
            // every other rejected line is a format error.
            QVERIFY2((got == hex::kIgnoredLine) == (s.empty() || s[0] != ':'), shown.c_str());
            if (got >= 0) {
                // Dropping the ':' and the trailing blanks leaves only the pairs.
                // QByteArray::fromHex reads both cases, so the decoded bytes must equal them.
                const QByteArray digits = QByteArray::fromStdString(s).mid(1).trimmed();
                QCOMPARE(QByteArray(reinterpret_cast<const char *>(decoded), got), QByteArray::fromHex(digits));
            }
        }
    }
}

void TestHexLoader::vectorChecksum()
{
    // Known words 0..6 -> word 7 makes the first eight words sum to zero.
    uint8_t image[32];
    for (int i = 0; i < 32; ++i)
        image[i] = static_cast<uint8_t>(i * 37 + 11);
    // The checksum is computed over the first seven little-endian 32-bit words and written into
    // the eighth, at bytes 28..31.
    const uint32_t value = hex::fillVectorChecksum(image);
    uint32_t sum = 0;
    // The words are assembled little-endian and summed with unsigned wraparound modulo 2^32.
    for (int w = 0; w < 8; ++w)
        sum += static_cast<uint32_t>(image[4 * w]) | static_cast<uint32_t>(image[4 * w + 1]) << 8 |
               static_cast<uint32_t>(image[4 * w + 2]) << 16 | static_cast<uint32_t>(image[4 * w + 3]) << 24;
    QCOMPARE(sum, 0u);
    // The return value must be the word as written into the image, assembled little-endian from
    // bytes 28..31.
    QCOMPARE(value, static_cast<uint32_t>(image[28] | image[29] << 8 | image[30] << 16) | static_cast<uint32_t>(image[31]) << 24);

    // An image without data: seven 0xFFFFFFFF words give 0x00000007, written
    // into fill bytes.
    TempFirmwareRoot root;
    // The file holds only an EOF record, so the image stays all fill.
    const std::string empty = narrowPath(root.addFile("f", "empty.hex", ":00000001FF\n"));
    std::vector<uint8_t> full = imageFor(hex::kCouplerProfile);
    const hex::Result result = hex::loadFile(empty, hex::kCouplerProfile, full.data());
    QCOMPARE(result.error, hex::Error::None);
    QCOMPARE(result.size, 0);
    // Seven times 0xFFFFFFFF is -7 modulo 2^32, and its negation is 7.
    QCOMPARE(result.checksum, 0x00000007u);
    // The checksum is stored little-endian at offset 28 even though the load reported a size of 0.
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
    // The data is spread over as many records as makeHexText writes, so the limit is tested on a
    // real file layout and not on one record.
    const QByteArray text = makeHexText(data(p.capacity + extra, 5));
    std::vector<uint8_t> image = imageFor(p);
    const hex::Result result = hex::parse(text.constData(), static_cast<size_t>(text.size()), p, image.data());
    QCOMPARE(result.error, error);
    if (error == hex::Error::None) {
        QCOMPARE(result.size, p.capacity);
        // The first `capacity` bytes must equal the source exactly, which confirms that no record
        // was dropped or shifted at the boundary.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.data()), p.capacity), data(p.capacity, 5));
    }
}

// Opening a pipe waits for a writer, and a device never ends: either would
// freeze the window or exhaust the memory. A link to a real file is fine.
void TestHexLoader::onlyRegularFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<hex::Error>("error");
    QTest::newRow("regular file") << "file" << hex::Error::None;
    QTest::newRow("link to a regular file") << "link" << hex::Error::None;
    QTest::newRow("directory") << "directory" << hex::Error::CannotOpen;
    QTest::newRow("pipe") << "pipe" << hex::Error::CannotOpen;
    QTest::newRow("link to a pipe") << "link to pipe" << hex::Error::CannotOpen;
    QTest::newRow("link to /dev/zero") << "zero" << hex::Error::CannotOpen;
    QTest::newRow("dangling link") << "dangling" << hex::Error::CannotOpen;
}

void TestHexLoader::onlyRegularFiles()
{
    QFETCH(QString, kind);
    QFETCH(hex::Error, error);

    TempFirmwareRoot root;
    const QString file = root.addFile("f", "fw.hex", makeHexText(data(20)));
    // Links, the pipe and the directory all sit in the same folder as fw.hex.
    const QString folder = root.path() + "/f/";
    const QString pipe = folder + "pipe.hex";
    QString path = file;
    if (kind == "link" || kind == "zero" || kind == "dangling" || kind == "link to pipe") {
        path = folder + "link.hex";
        // For "link to pipe" the link is made before the FIFO exists and only becomes valid after
        // the mkfifo call below.
        const QString target = kind == "link" ? file : kind == "zero" ? "/dev/zero" : kind == "dangling" ? folder + "gone.hex" : pipe;
        QVERIFY(QFile::link(target, path));
    } else if (kind == "directory") {
        path = folder + "dir.hex";
        // A directory named like a firmware file, so the extension alone cannot let it through.
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "pipe") {
        path = pipe;
    }
    if (kind.contains("pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);

    // Both loaders, HEX and raw binary, take the same files.
    std::vector<uint8_t> image = imageFor(hex::kCouplerProfile);
    const std::string narrow = narrowPath(path);
    // Loading runs on another thread so that a blocking open() cannot hang the test thread. The
    // lambda captures `narrow` and `image` by reference, so they must outlive the future.
    auto load = std::async(std::launch::async, [&] {
        const hex::Result hexResult = hex::loadFile(narrow, hex::kCouplerProfile, image.data());
        const hex::BinaryResult binary = hex::loadBinary(narrow, image.data(), image.size(), 256);
        return std::make_pair(hexResult, binary);
    });
    // Waits five seconds for both loaders to finish.
    const bool finished = load.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!finished && kind.contains("pipe")) {
        // Let a loader stuck in open() go, so that the test can end.
        for (int reader = 0; reader < 2; ++reader) {
            // A non-blocking open for writing succeeds only while a reader holds the FIFO open,
            // and closing it at once gives that reader end of file. It is done twice because the
            // HEX loader and then the binary loader may each be stuck in turn.
            const int writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            QTest::qWait(50);
        }
    }
    // get() comes before the QVERIFY2 check because a failing check returns early, and the
    // destructor of a std::async future would wait anyway.
    const auto [result, binary] = load.get();
    QVERIFY2(finished, "a loader blocked");
    QCOMPARE(result.error, error);
    QCOMPARE(binary.error, error);
    if (error == hex::Error::None) {
        QCOMPARE(result.size, 20);
        // The binary loader takes the HEX text byte for byte, so its size is the length of the
        // text file.
        QCOMPARE(binary.size, makeHexText(data(20)).size());
    }
}

// A raw binary image is the file byte for byte, filled up with 0xFF to whole
// pages; a file the buffer cannot hold whole is refused, never cut.
void TestHexLoader::binaryImage_data()
{
    QTest::addColumn<int>("length");  // -1: no path
    QTest::addColumn<hex::Error>("error");
    QTest::addColumn<int>("padded");
    const int capacity = 4096;
    // Sizes are padded up to whole 256-byte pages: 1 and 255 bytes give 256, and 257 bytes gives
    // 512.
    QTest::newRow("1 byte") << 1 << hex::Error::None << 256;
    QTest::newRow("255 bytes") << 255 << hex::Error::None << 256;
    QTest::newRow("a page") << 256 << hex::Error::None << 256;
    QTest::newRow("a page and a byte") << 257 << hex::Error::None << 512;
    QTest::newRow("exactly the capacity") << capacity << hex::Error::None << capacity;
    // A file longer than the buffer is refused outright instead of being cut.
    QTest::newRow("a byte over the capacity") << capacity + 1 << hex::Error::TooLarge << 0;
    QTest::newRow("empty") << 0 << hex::Error::Empty << 0;
    // Length -1 makes the test pass an empty path instead of the file.
    QTest::newRow("no path") << -1 << hex::Error::NoPath << 0;
}

void TestHexLoader::binaryImage()
{
    QFETCH(int, length);
    QFETCH(hex::Error, error);
    QFETCH(int, padded);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // std::max turns the -1 "no path" marker into an empty file.
    QByteArray content(std::max(length, 0), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + 3);
    const QString path = dir.filePath("fw.bin");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();

    // Whatever was in the buffer before must not show through.
    std::vector<uint8_t> buffer(4096, 0x5A);
    const hex::BinaryResult result =
        hex::loadBinary(length < 0 ? std::string() : narrowPath(path), buffer.data(), buffer.size(), 256);
    QCOMPARE(result.error, error);
    if (error != hex::Error::None)
        return;
    QCOMPARE(int(result.size), length);
    QCOMPARE(int(result.padded), padded);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), length), content);
    // Only bytes from the end of the data up to `padded` are checked; the buffer beyond them keeps
    // 0x5A.
    QVERIFY(std::all_of(buffer.begin() + length, buffer.begin() + padded, [](uint8_t b) { return b == 0xFF; }));
}

// A regular file can be huge too (a sparse one costs nothing to make): the
// loader reads no more than the longest file that could hold firmware.
void TestHexLoader::fileLongerThanAnyFirmware_data()
{
    QTest::addColumn<int>("extra");
    QTest::addColumn<hex::Error>("error");
    QTest::newRow("at the limit") << 0 << hex::Error::None;
    QTest::newRow("one byte more") << 1 << hex::Error::TooLarge;
}

void TestHexLoader::fileLongerThanAnyFirmware()
{
    QFETCH(int, extra);
    QFETCH(hex::Error, error);

    const hex::Profile &p = hex::kCanbusProfile;
    // A full image in one-byte records fits.
    QVERIFY(static_cast<size_t>(line(1, 0, 0, "x").size() + 2) * static_cast<size_t>(p.capacity) < hex::maxFileBytes(p));

    TempFirmwareRoot root;
    QFile file(root.addFile("f", "padded.hex", makeHexText(data(64))));
    // Padding of zero bytes: one long line that is no record and is ignored.
    QVERIFY(file.resize(static_cast<qint64>(hex::maxFileBytes(p)) + extra));
    std::vector<uint8_t> image = imageFor(p);
    const hex::Result result = hex::loadFile(narrowPath(file.fileName()), p, image.data());
    QCOMPARE(result.error, error);
    if (error == hex::Error::None)
        QCOMPARE(result.size, 64);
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
        // A missing choice is reported with a critical box whatever the owner's icon for missing
        // files.
        QTest::newRow(n + ": nothing chosen") << o.name << "" << "critical|tst_hexloader|Please choose hex file";
        QTest::newRow(n + ": missing file") << o.name << "missing"
                                            << QStringLiteral("%1|Load hex file error|File does not exist.").arg(o.missingIcon);
        // A FIFO gets the same message and icon as a file that does not exist.
        QTest::newRow(n + ": pipe") << o.name << "pipe"
                                    << QStringLiteral("%1|Load hex file error|File does not exist.").arg(o.missingIcon);
        // The bytes 03 00 00 00 01 02 03 sum to 9, and 9 + 0x05 = 14 is not zero modulo 256, so
        // this is a data record with a bad checksum.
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
    else if (file == QLatin1String("pipe") && ::mkfifo(QFile::encodeName(root.path() + "/pipe.hex").constData(), 0600) == 0)
        path = narrowPath(root.path() + "/pipe.hex");
    else if (file == QLatin1String("too large"))
        path = narrowPath(root.addFile("f", "big.hex", makeHexText(data(p.capacity + 1))));
    else if (!file.isEmpty())
        path = narrowPath(root.addFile("f", "bad.hex", file.toLatin1()));

    // Mirrors the table: only the coupler shows a warning for a missing file.
    const QMessageBox::Icon missingIcon = profile == QLatin1String("coupler") ? QMessageBox::Warning : QMessageBox::Critical;
    QWidget owner;
    MessageBoxCatcher catcher;
    std::vector<uint8_t> image = imageFor(p);
    // A sentinel value: a failed load must leave the caller's size untouched.
    int32_t size = -5;
    QVERIFY(!loadHexImageInto(&owner, "Owner", p, missingIcon, path, image.data(), size));
    QCOMPARE(catcher.summary(), QStringList{expected});
    // The box must be parented to the owning window, not shown at top level.
    QVERIFY(catcher.boxes().first().hasParent);
    QCOMPARE(size, -5);
}

void TestHexLoader::failedLoadKeepsPreviousSize()
{
    TempFirmwareRoot root;
    const std::string good = narrowPath(root.addFile("f", "good.hex", makeHexText(data(40))));
    // A valid image followed by one bad record, so the failure happens after data has already been
    // read.
    const std::string bad = narrowPath(root.addFile("f", "bad.hex", makeHexText(data(40)) + ":0300000001020305\n"));
    MessageBoxCatcher catcher;
    std::vector<uint8_t> image = imageFor(hex::kCouplerProfile);
    int32_t size = 0;
    // With a null owner no box may appear on success, and `size` receives the byte count.
    QVERIFY(loadHexImageInto(nullptr, "Owner", hex::kCouplerProfile, QMessageBox::Warning, good, image.data(), size));
    QCOMPARE(size, 40);
    QVERIFY(catcher.boxes().isEmpty());
    QVERIFY(!loadHexImageInto(nullptr, "Owner", hex::kCouplerProfile, QMessageBox::Warning, bad, image.data(), size));
    // The failed second load keeps the 40 from the first load.
    QCOMPARE(size, 40);
    QCOMPARE(catcher.boxes().size(), 1);
}

void TestHexLoader::nonAsciiPathOpens()
{
    TempFirmwareRoot root;
    // Both the folder and the file name contain non-ASCII characters, so the load goes through
    // narrowPath's conversion of the path.
    const QString path = root.addFile(QStringLiteral("Koppler Ä"), QStringLiteral("Firmware-ü-版本.hex"), makeHexText(data(20)));
    MessageBoxCatcher catcher;
    std::vector<uint8_t> image = imageFor(hex::kCanbusProfile);
    int32_t size = 0;
    QVERIFY(loadHexImageInto(nullptr, "Owner", hex::kCanbusProfile, QMessageBox::Critical, narrowPath(path), image.data(), size));
    QCOMPARE(size, 20);
    QVERIFY(catcher.boxes().isEmpty());
}

// The history names the bytes the image was made from: a file replaced
// between the load and the end of the update (a new build dropped into the
// folder) is not taken for the one burnt.
void TestHexLoader::historyNamesTheBytesLoaded_data()
{
    QTest::addColumn<QString>("loader");  // "hex" (the windows' loader), "binary" (EtherCAT), "none"
    QTest::addColumn<QByteArray>("content");
    // A BOM and CR LF change the file bytes but not the image, so the digest must come from the
    // raw file.
    const QByteArray withBom = "\xEF\xBB\xBF" + makeHexText(data(300, 4)).replace("\n", "\r\n");
    QTest::newRow("hex") << "hex" << makeHexText(data(5000, 1));
    QTest::newRow("hex with byte-order mark and CR LF") << "hex" << withBom;
    QTest::newRow("binary") << "binary" << data(5000, 2);
    // A run that ended before the load names the file as it lies.
    QTest::newRow("not loaded") << "none" << makeHexText(data(5000, 3));
}

void TestHexLoader::historyNamesTheBytesLoaded()
{
    QFETCH(QString, loader);
    QFETCH(QByteArray, content);

    // TempSettings sets up separate settings for the history record this test writes.
    TempSettings settings;
    TempFirmwareRoot root;
    const QString path = root.addFile("f", "fw.hex", content);
    const std::string narrow = narrowPath(path);
    // The digest is expected to cover the whole file content, not the decoded image.
    const std::string contentSha = flashmere::sha256Hex(content.constData(), size_t(content.size()));

    hex::FileDigest loaded;
    std::vector<uint8_t> image = imageFor(hex::kCouplerProfile);
    if (loader == "hex") {
        int32_t size = 0;
        MessageBoxCatcher catcher;
        // The last argument receives the size and SHA-256 of the file that was read.
        QVERIFY(loadHexImageInto(nullptr, "Owner", hex::kCouplerProfile, QMessageBox::Warning, narrow, image.data(),
                                 size, &loaded));
    } else if (loader == "binary") {
        QCOMPARE(hex::loadBinary(narrow, image.data(), image.size(), 256, &loaded).error, hex::Error::None);
    }
    if (loader != "none") {
        // The digest covers the file as read, including the BOM and CR LF bytes.
        QCOMPARE(loaded.size, qint64(content.size()));
        QCOMPARE(loaded.sha256, contentSha);
    }

    // Replaced as a build or a copy tool does: a new file renamed over it.
    const QByteArray replacement = content + "replaced";
    const QString newFile = root.addFile("f", "new.tmp", replacement);
    // rename() puts the new file in place under the same path, so the path alone now names
    // different bytes.
    QVERIFY(::rename(QFile::encodeName(newFile).constData(), narrow.c_str()) == 0);

    flashmere::Outcome outcome;
    outcome.result = flashmere::Result::Updated;
    flashmere::HistoryEntry target;
    target.kind = "coupler";
    target.ip = "127.0.0.2";
    // Without a digest the history entry has to describe the file from its path.
    recordWindowUpdate("Flashmere(ETN)", target, narrow, loader == "none" ? nullptr : &loaded, outcome, 1.5);

    flashmere::HistoryEntry entry;
    QString why;
    QVERIFY2(onlyHistoryEntry(entry, why), qPrintable(why));
    // With a digest the entry keeps the loaded bytes. Without one it hashes what lies at the path
    // now, which is the replacement.
    const QByteArray recorded = loader == "none" ? replacement : content;
    QCOMPARE(entry.firmwareSize, qint64(recorded.size()));
    QCOMPARE(entry.firmwareSha256, flashmere::sha256Hex(recorded.constData(), size_t(recorded.size())));
    // The path is stored in canonical form.
    QCOMPARE(QString::fromStdString(entry.firmwarePath), QFileInfo(path).canonicalFilePath());
}

QTEST_MAIN(TestHexLoader)
#include "tst_hexloader.moc"
