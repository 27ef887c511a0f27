// Firmware descriptions, versions, minisign signatures and the trust policy:
// what makes a file usable or refused before anything is sent. Signatures
// are made by the real `minisign` tool, so the verification is checked
// against what a maker actually ships.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "firmwareinfo.h"
#include "sha256.h"

using namespace flashmere;

namespace {

// checkFirmware receives only this path, and the tests expect it to find kDescription and
// kDescription + ".minisig" beside it. So the two names must share their base.
const char kFirmware[] = "ecat-2.1.bin";
const char kDescription[] = "ecat-2.1.json";

// A failed QVERIFY or QCOMPARE here returns from this helper only; the calling test keeps running
// after the failure is recorded.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(data), qint64(data.size()));
}

// A missing or unreadable file yields an empty array rather than a failure.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The explicit size keeps the embedded NUL bytes; without it the array would end at the first zero
// byte.
QByteArray firmwareBytes()
{
    return QByteArray("\x7f" "EtherCAT firmware image\x00\x01\x02", 27);
}

// Hex SHA-256 digest of the data, the form expected in a description's "sha256" field.
std::string shaOf(const QByteArray &data)
{
    return sha256Hex(data.constData(), size_t(data.size()));
}

// A description of kFirmware for `kind` whose digest is right.
QByteArray goodDescription(const QString &kind = "ecat", const QString &notes = "first release")
{
    // The form of "fits" depends on the kind: none for a coupler, a list of model names for a
    // module, and vendor/product objects for every other kind.
    const QString fits = kind == "coupler" ? QString()
                         : kind == "module" ? QString(", \"fits\": [\"Qm-AN4T-01\"]")
                                            : QString(", \"fits\": [{\"vendor_id\": 60583, \"product_code\": 65537}]");
    return QString("{\"kind\": \"%1\", \"version\": \"2.1.0\", \"released\": \"2026-11-30\", \"notes\": \"%2\","
                   " \"sha256\": \"%3\"%4}\n")
        .arg(kind, notes, QString::fromStdString(shaOf(firmwareBytes())), fits)
        .toUtf8();
}

// Runs the minisign tool with stdout and stderr merged into one output. The output is stored even
// when the run fails, because one test expects a failed verification and reads its message. A run
// over 60 s counts as failed.
bool runTool(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("minisign", arguments);
    // Closing stdin makes the tool see end of input rather than wait for typed input.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return false;
    const QByteArray out = process.readAll();
    if (output)
        *output = out;
    // A crash or a non-zero exit is logged with the full command line and output, and reported as
    // false.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("minisign %s: %s", qPrintable(arguments.join(' ')), out.constData());
        return false;
    }
    return true;
}

}  // namespace

// Tests that need signatures skip when minisign is not on the PATH, and tests that change
// ownership skip unless run as root. Each case builds a fresh Place, so no files are shared
// between rows except the two key pairs.
class TestFirmwareInfo : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void versions_data();
    void versions();
    void descriptions_data();
    void descriptions();
    void fits_data();
    void fits();
    void signatures_data();
    void signatures();
    void keyIdAsMinisignPrintsIt();
    void untrustedSettings_data();
    void untrustedSettings();
    void userKeys_data();
    void userKeys();
    void unreadableKeySkipped();

private:
    // A firmware folder with kFirmware, a trust folder ("etc") and a user key
    // folder, fresh for each case.
    struct Place {
        // Each Place owns its temporary folder, so every row starts from an empty tree that is
        // removed with it.
        QTemporaryDir dir;
        QString firmware() const { return dir.filePath(kFirmware); }
        QString description() const { return dir.filePath(kDescription); }
        TrustPlaces places() const
        {
            // The system trust folder comes first and the user key folder second, in the order
            // TrustPlaces takes them.
            return TrustPlaces{dir.filePath("etc").toStdString(), dir.filePath("user-keys").toStdString()};
        }
    };
    // Needs a valid Place; a null policy means no policy.json is written. trustKeyA installs key a
    // as the only system key, etc/keys/maker.pub.
    void makePlace(Place &place, const QByteArray *policy, bool trustKeyA);
    bool sign(const QString &key, const QString &file, const QString &comment, bool legacy);

    // Holds the key pairs a and b, made once in initTestCase and reused by every case.
    QTemporaryDir m_keys;
    bool m_haveMinisign = false;
    // Compared with the ids loadTrust reports, so a difference in how the id is read shows up as a
    // mismatch.
    QString m_keyIdA;  // as minisign wrote it into the public key's comment
};

// -G makes a key pair, -W gives it no password so signing needs no input, and -p and -s name the
// public and secret key files.
void TestFirmwareInfo::initTestCase()
{
    QVERIFY(m_keys.isValid());
    m_haveMinisign = !QStandardPaths::findExecutable("minisign").isEmpty();
    if (!m_haveMinisign)
        return;
    for (const char *name : {"a", "b"})
        QVERIFY(runTool({"-G", "-W", "-p", m_keys.filePath(QString(name) + ".pub"), "-s",
                         m_keys.filePath(QString(name) + ".key")}));
    // "untrusted comment: minisign public key 5F3A0B12C4D6E8F0"
    const QByteArray comment = readFile(m_keys.filePath("a.pub")).split('\n').value(0);
    // The id is the last space-separated word of the public key's first line, with any trailing
    // whitespace trimmed.
    m_keyIdA = QString::fromLatin1(comment.split(' ').last()).trimmed();
    // A key id printed as hex is 16 characters.
    QCOMPARE(m_keyIdA.size(), 16);
}

void TestFirmwareInfo::makePlace(Place &place, const QByteArray *policy, bool trustKeyA)
{
    // The firmware, an etc/keys folder with mode 0755 (not writable by group or others) and a
    // user-keys folder are created. untrustedSettings then loosens exactly one of these.
    QVERIFY(place.dir.isValid());
    writeFile(place.firmware(), firmwareBytes());
    const QString etc = place.dir.filePath("etc");
    QVERIFY(QDir().mkpath(etc + "/keys"));
    QVERIFY(QDir().mkpath(place.dir.filePath("user-keys")));
    ::chmod(etc.toLocal8Bit().constData(), 0755);
    ::chmod((etc + "/keys").toLocal8Bit().constData(), 0755);
    // Without this file, the userKeys cases expect user keys to be counted.
    if (policy)
        writeFile(etc + "/policy.json", *policy);
    if (trustKeyA)
        QVERIFY(QFile::copy(m_keys.filePath("a.pub"), etc + "/keys/maker.pub"));
}

// -t sets the trusted comment, which is covered by the signature. -l asks for the legacy format
// instead of the pre-hashed default, and both kinds must verify. The signature is written to file
// + ".minisig".
bool TestFirmwareInfo::sign(const QString &key, const QString &file, const QString &comment, bool legacy)
{
    QStringList arguments{"-S", "-s", m_keys.filePath(key + ".key"), "-m", file, "-t", comment};
    if (legacy)
        arguments << "-l";
    return runTool(arguments);
}

// An order of 99 marks a version that must fail to parse; otherwise it is the expected
// compareVersions(a, b).
void TestFirmwareInfo::versions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");  // compareVersions(a, b), or 99 when a does not parse

    // Parts compare as numbers, so 10 is greater than 9 even though "1" sorts before "9" as text.
    QTest::newRow("numbers, not text") << "2.10.0" << "2.9.0" << 1;
    QTest::newRow("older") << "2.9.0" << "2.10.0" << -1;
    // A missing part counts as 0, so "2.1" and "2.1.0" are equal; "2.01" parses to the same parts
    // as "2.1".
    QTest::newRow("missing part is 0") << "2.1" << "2.1.0" << 0;
    QTest::newRow("extra non-zero part") << "2.1.0.1" << "2.1" << 1;
    QTest::newRow("leading zero") << "2.01" << "2.1" << 0;
    // 4294967295 is the largest 32-bit unsigned value. One more does not fit a uint32_t part, so
    // the whole version is refused.
    QTest::newRow("largest part") << "4294967295" << "4294967294" << 1;
    QTest::newRow("too large") << "4294967296" << "1" << 99;
    QTest::newRow("empty") << "" << "1" << 99;
    // Every part needs at least one digit and nothing else: empty parts, a trailing dot, letters,
    // a prefix, a sign or a space all fail.
    QTest::newRow("empty part") << "2..1" << "1" << 99;
    QTest::newRow("trailing dot") << "2.1." << "1" << 99;
    QTest::newRow("letter") << "2.1a" << "1" << 99;
    QTest::newRow("v prefix") << "v2.1" << "1" << 99;
    QTest::newRow("sign") << "-2.1" << "1" << 99;
    QTest::newRow("space") << "2.1 " << "1" << 99;
}

// A failed parse must leave parts empty. Each comparison is checked in both directions, so
// swapping a and b must negate the result.
void TestFirmwareInfo::versions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    std::vector<uint32_t> parts;
    QCOMPARE(parseVersion(a.toStdString(), parts), order != 99);
    if (order == 99) {
        QVERIFY(parts.empty());
        return;
    }
    QCOMPARE(compareVersions(a.toStdString(), b.toStdString()), order);
    QCOMPARE(compareVersions(b.toStdString(), a.toStdString()), -order);
}

// Rows carry %SHA% or %SHAUP%, replaced at run time by the real digest in lower or upper case. The
// problem column is a fragment of the expected message, or empty when the file must be usable.
void TestFirmwareInfo::descriptions_data()
{
    QTest::addColumn<QString>("kind");        // what the file is used for
    QTest::addColumn<QByteArray>("text");     // %SHA% is the file's digest
    QTest::addColumn<QString>("problem");     // empty: usable; else part of why

    // No closing brace, so each row appends its own fits or extra fields before closing the
    // object.
    const QByteArray head = "{\"kind\": \"ecat\", \"version\": \"2.1.0\", \"sha256\": \"%SHA%\"";
    const QByteArray ecatFits = ", \"fits\": [{\"vendor_id\": 60583, \"product_code\": 65537}]";

    QTest::newRow("valid ecat, every field") << "ecat" << goodDescription("ecat") << "";
    QTest::newRow("valid module") << "module" << goodDescription("module") << "";
    QTest::newRow("valid coupler, no fits") << "coupler" << goodDescription("coupler") << "";
    QTest::newRow("valid canbus, revisions")
        << "canbus"
        << QByteArray("{\"kind\": \"canbus\", \"version\": \"1\", \"sha256\": \"%SHA%\", \"fits\": "
                      "[{\"vendor_id\": 1, \"product_code\": 2, \"revisions\": [3, 3]}]}")
        << "";
    // A digest in upper case is still accepted as the file's.
    QTest::newRow("digest in upper case") << "ecat" << QByteArray(head + ecatFits + "}").replace("%SHA%", "%SHAUP%")
                                          << "";
    QTest::newRow("wrong sha256")
        << "ecat" << QByteArray(head + ecatFits + "}").replace("%SHA%", QByteArray(64, 'a')) << "not the file's";
    QTest::newRow("sha256 not hex") << "ecat" << QByteArray(head + ecatFits + "}").replace("%SHA%", "abc")
                                    << "64 hexadecimal";
    QTest::newRow("unknown field") << "ecat" << QByteArray(head + ecatFits + ", \"signer\": \"me\"}")
                                   << "unknown field \"signer\"";
    QTest::newRow("missing version")
        << "ecat" << QByteArray("{\"kind\": \"ecat\", \"sha256\": \"%SHA%\"" + ecatFits + "}") << "no \"version\"";
    QTest::newRow("missing sha256")
        << "ecat" << QByteArray("{\"kind\": \"ecat\", \"version\": \"2\"" + ecatFits + "}") << "no \"sha256\"";
    QTest::newRow("missing kind") << "ecat" << QByteArray("{\"version\": \"2\", \"sha256\": \"%SHA%\"" + ecatFits + "}")
                                  << "no \"kind\"";
    // Only the closing brace is missing, so parsing fails before any field is looked at.
    QTest::newRow("bad JSON") << "ecat" << QByteArray(head + ecatFits) << "not valid JSON";
    QTest::newRow("not an object") << "ecat" << QByteArray("[1]") << "not a JSON object";
    // The version must be a JSON string; the number 2.1 is refused even though its digits would
    // form a valid version.
    QTest::newRow("version not text") << "ecat" << QByteArray(head + ecatFits + "}").replace("\"2.1.0\"", "2.1")
                                      << "\"version\" is not a text";
    QTest::newRow("bad version") << "ecat" << QByteArray(head + ecatFits + "}").replace("2.1.0", "2.x")
                                 << "dotted numbers";
    QTest::newRow("bad released") << "ecat" << QByteArray(head + ecatFits + ", \"released\": \"30.11.2026\"}")
                                  << "YYYY-MM-DD";
    // A well-formed ecat description used where a canbus file is wanted; the message names both
    // kinds.
    QTest::newRow("another kind") << "canbus" << goodDescription("ecat") << "describes a ecat file, not a canbus";
    QTest::newRow("unknown kind") << "ecat" << QByteArray(head + ecatFits + "}").replace("\"ecat\"", "\"plc\"")
                                  << "unknown kind";
    QTest::newRow("empty fits") << "ecat" << QByteArray(head + ", \"fits\": []}") << "\"fits\" is empty";
    QTest::newRow("module, empty fits")
        << "module"
        << QByteArray("{\"kind\": \"module\", \"version\": \"1\", \"sha256\": \"%SHA%\", \"fits\": []}")
        << "\"fits\" is empty";
    // Every kind except coupler needs a non-empty "fits", and a coupler must not have one.
    QTest::newRow("no fits for ecat") << "ecat" << QByteArray(head + "}") << "has no \"fits\"";
    QTest::newRow("fits for coupler")
        << "coupler"
        << QByteArray("{\"kind\": \"coupler\", \"version\": \"1\", \"sha256\": \"%SHA%\", \"fits\": [\"x\"]}")
        << "a coupler file does not have";
    // A module's fits must be model-name strings, while the other kinds need vendor/product
    // objects.
    QTest::newRow("module fits an object")
        << "module"
        << QByteArray("{\"kind\": \"module\", \"version\": \"1\", \"sha256\": \"%SHA%\", \"fits\": [{}]}")
        << "model names";
    QTest::newRow("ecat fits a model name") << "ecat" << QByteArray(head + ", \"fits\": [\"Qm-AN4T-01\"]}")
                                            << "holds objects";
    QTest::newRow("fits not a list") << "ecat" << QByteArray(head + ", \"fits\": {}}") << "not a list";
    QTest::newRow("fits without product")
        << "ecat" << QByteArray(head + ", \"fits\": [{\"vendor_id\": 1}]}") << "no \"product_code\"";
    QTest::newRow("fits with unknown field")
        << "ecat" << QByteArray(head + ", \"fits\": [{\"vendor_id\": 1, \"product_code\": 2, \"serial\": 3}]}")
        << "unknown field \"serial\"";
    // Ids must be JSON integers from 0 to 4294967295; a negative number, 2^32 or hex written as
    // text are all refused.
    QTest::newRow("vendor id negative")
        << "ecat" << QByteArray(head + ", \"fits\": [{\"vendor_id\": -1, \"product_code\": 2}]}") << "\"vendor_id\"";
    QTest::newRow("product code beyond 32 bits")
        << "ecat" << QByteArray(head + ", \"fits\": [{\"vendor_id\": 1, \"product_code\": 4294967296}]}")
        << "\"product_code\"";
    QTest::newRow("vendor id as text")
        << "ecat" << QByteArray(head + ", \"fits\": [{\"vendor_id\": \"0xECA7\", \"product_code\": 2}]}")
        << "\"vendor_id\"";
    // "revisions" must be exactly two integers with low <= high; the canbus row shows equal
    // bounds, [3, 3], are allowed.
    QTest::newRow("revisions reversed")
        << "ecat" << QByteArray(head + ", \"fits\": [{\"vendor_id\": 1, \"product_code\": 2, \"revisions\": [3, 2]}]}")
        << "\"revisions\"";
    QTest::newRow("revisions one number")
        << "ecat" << QByteArray(head + ", \"fits\": [{\"vendor_id\": 1, \"product_code\": 2, \"revisions\": [3]}]}")
        << "\"revisions\"";
    QTest::newRow("revisions not numbers")
        << "ecat"
        << QByteArray(head + ", \"fits\": [{\"vendor_id\": 1, \"product_code\": 2, \"revisions\": [1.5, 2]}]}")
        << "\"revisions\"";
}

// Builds a Place without policy or keys, so every usable case is also unsigned.
void TestFirmwareInfo::descriptions()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, text);
    QFETCH(QString, problem);
    Place place;
    makePlace(place, nullptr, false);
    const std::string sha = shaOf(firmwareBytes());
    text.replace("%SHAUP%", QByteArray::fromStdString(sha).toUpper());
    text.replace("%SHA%", QByteArray::fromStdString(sha));
    writeFile(place.description(), text);

    const FirmwareCheck check = checkFirmware(kind.toStdString(), place.firmware().toStdString(),
                                              loadTrust(place.places()));
    // Usable exactly when the row expects no problem. The parsed description is kept only then, so
    // a wrong-digest file exposes no description.
    QCOMPARE(check.usable, problem.isEmpty());
    QCOMPARE(check.description.has_value(), problem.isEmpty());
    if (problem.isEmpty()) {
        QCOMPARE(check.description->kind, kind.toStdString());
        QCOMPARE(check.description->sha256, sha);
        QVERIFY(check.descriptionProblem.empty());
        // With no .minisig beside the description, the summary ends by calling it unsigned.
        QVERIFY2(QString::fromStdString(check.summary()).endsWith(", unsigned"), check.summary().c_str());
        return;
    }
    QVERIFY2(QString::fromStdString(check.descriptionProblem).contains(problem), check.descriptionProblem.c_str());
    // The refusal names the description file, so the user can tell which file to correct.
    QVERIFY2(QString::fromStdString(check.why).contains(kDescription), check.why.c_str());
    QVERIFY2(QString::fromStdString(check.summary()).contains(problem), check.summary().c_str());
}

// Each fits entry must match as a whole, with revisions as an inclusive range. An entry without
// revisions fits every revision. Ids are printed as 0x plus 8 upper-case hex digits, and entries
// are joined with ", ".
void TestFirmwareInfo::fits_data()
{
    QTest::addColumn<QByteArray>("fits");
    QTest::addColumn<quint32>("vendor");
    QTest::addColumn<quint32>("product");
    QTest::addColumn<quint32>("revision");
    QTest::addColumn<bool>("fitsDevice");
    QTest::addColumn<QString>("text");

    const QByteArray one = "[{\"vendor_id\": 60583, \"product_code\": 65537, \"revisions\": [1, 3]}]";
    const QString oneText = "vendor 0x0000ECA7 product 0x00010001 revisions 0x00000001-0x00000003";
    // The JSON's 60583 and 65537 are 0xECA7 and 0x10001, the values the device identity uses here.
    QTest::newRow("lowest revision") << one << 0xECA7u << 0x10001u << 1u << true << oneText;
    QTest::newRow("highest revision") << one << 0xECA7u << 0x10001u << 3u << true << oneText;
    QTest::newRow("revision above") << one << 0xECA7u << 0x10001u << 4u << false << oneText;
    QTest::newRow("revision below") << one << 0xECA7u << 0x10001u << 0u << false << oneText;
    QTest::newRow("other product") << one << 0xECA7u << 0x10002u << 2u << false << oneText;
    QTest::newRow("other vendor") << one << 0xECA8u << 0x10001u << 2u << false << oneText;
    const QByteArray any = "[{\"vendor_id\": 1, \"product_code\": 2}, {\"vendor_id\": 3, \"product_code\": 4}]";
    const QString anyText = "vendor 0x00000001 product 0x00000002, vendor 0x00000003 product 0x00000004";
    QTest::newRow("any revision") << any << 1u << 2u << 0xFFFFFFFFu << true << anyText;
    QTest::newRow("second entry") << any << 3u << 4u << 0u << true << anyText;
    // Vendor 1 comes from the first entry and product 4 from the second, so no single entry fits.
    QTest::newRow("entries not crossed") << any << 1u << 4u << 0u << false << anyText;
}

void TestFirmwareInfo::fits()
{
    QFETCH(QByteArray, fits);
    QFETCH(quint32, vendor);
    QFETCH(quint32, product);
    QFETCH(quint32, revision);
    QFETCH(bool, fitsDevice);
    QFETCH(QString, text);
    Description description;
    std::string why;
    const QByteArray json = "{\"kind\": \"ecat\", \"version\": \"1\", \"sha256\": \"" +
                            QByteArray(64, '0') + "\", \"fits\": " + fits + "}";
    QVERIFY2(parseDescription(json.toStdString(), "ecat", description, why), why.c_str());
    QCOMPARE(description.fitsIdentity(DeviceIdentity{vendor, product, revision}), fitsDevice);
    QCOMPARE(QString::fromStdString(description.fitsText()), text);

    Description module;
    QVERIFY(parseDescription("{\"kind\": \"module\", \"version\": \"1\", \"sha256\": \"" + std::string(64, '0') +
                                 "\", \"fits\": [\"Qm-AN4T-01\", \"Qm-AN4T-02\"]}",
                             "module", module, why));
    // Model names match exactly, case included.
    QVERIFY(module.fitsModel("Qm-AN4T-02"));
    QVERIFY(!module.fitsModel("Qm-AN4T-03"));
    QVERIFY(!module.fitsModel("qm-an4t-01"));
    QCOMPARE(module.fitsText(), std::string("Qm-AN4T-01, Qm-AN4T-02"));
    // A single device identity shows its one revision, as "revision" rather than a range.
    QCOMPARE(identityText(DeviceIdentity{0xECA7, 0x10001, 2}),
             std::string("vendor 0x0000ECA7 product 0x00010001 revision 0x00000002"));
}

// Every scenario runs once with signatures optional and once required. A bad signature or a wrong
// digest is refused either way. An unknown key, no signature or no description is usable only when
// signatures are optional.
void TestFirmwareInfo::signatures_data()
{
    QTest::addColumn<QString>("made");         // how the files came to be
    QTest::addColumn<bool>("require");         // the policy's require_signature
    QTest::addColumn<int>("signature");        // Signature
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("why");          // part of the refusal
    QTest::addColumn<QString>("summary");      // part of the summary; %A% is key A's id

    for (bool require : {false, true}) {
        const QByteArray policy = require ? " (required)" : " (optional)";
        QTest::newRow("good, pre-hashed" + policy) << "good" << require << int(Signature::Trusted) << true << ""
                                                   << "version 2.1.0, signed by %A%";
        QTest::newRow("good, legacy" + policy) << "legacy" << require << int(Signature::Trusted) << true << ""
                                               << "signed by %A%";
        QTest::newRow("tampered description" + policy)
            << "tampered description" << require << int(Signature::Invalid) << false << "does not verify"
            << "invalid signature";
        // The description still verifies, so the signature is Trusted, but the digest it carries
        // no longer matches the firmware, so the file is refused.
        QTest::newRow("tampered firmware" + policy)
            << "tampered firmware" << require << int(Signature::Trusted) << false << "not the file's"
            << "not the file's";
        // In minisign the trusted comment is covered by the signature, so editing it alone must
        // make verification fail.
        QTest::newRow("changed trusted comment" + policy)
            << "changed comment" << require << int(Signature::Invalid) << false << "does not verify"
            << "invalid signature";
        QTest::newRow("garbled signature file" + policy)
            << "garbled" << require << int(Signature::Invalid) << false << "not a minisign signature"
            << "invalid signature";
        QTest::newRow("unknown key" + policy)
            << "unknown key" << require << int(Signature::UnknownKey) << !require
            << "signed by key %B%, which is not trusted" << "signed by unknown key %B%";
        QTest::newRow("no signature" + policy) << "unsigned" << require << int(Signature::None) << !require
                                               << "is unsigned, and the policy" << "version 2.1.0, unsigned";
        QTest::newRow("no description" + policy) << "no description" << require << int(Signature::None) << !require
                                                 << "has no description" << "no description";
    }
}

// Builds each scenario by signing the good description with key a or b (the unknown-key case uses
// b), then changing one file afterwards.
void TestFirmwareInfo::signatures()
{
    if (!m_haveMinisign)
        QSKIP("the minisign tool is not installed");
    QFETCH(QString, made);
    QFETCH(bool, require);
    QFETCH(int, signature);
    QFETCH(bool, usable);
    QFETCH(QString, why);
    QFETCH(QString, summary);

    Place place;
    const QByteArray policy = require ? "{\"require_signature\": true}" : "{\"require_signature\": false}";
    // Only key a is installed as a system key, so anything signed with b has an unknown key.
    makePlace(place, &policy, true);
    const QString sig = place.description() + ".minisig";
    if (made != "no description")
        writeFile(place.description(), goodDescription());
    if (made == "unknown key")
        QVERIFY(sign("b", place.description(), "release 2.1.0", false));
    else if (made != "unsigned" && made != "no description")
        QVERIFY(sign("a", place.description(), "release 2.1.0", made == "legacy"));
    // The description is rewritten after signing, with other notes but the same digest, so only
    // the signature can catch it.
    if (made == "tampered description")
        writeFile(place.description(), goodDescription("ecat", "second release"));
    // One byte appended after signing changes the firmware digest while the signed description
    // stays intact.
    if (made == "tampered firmware")
        writeFile(place.firmware(), firmwareBytes() + "!");
    // The test first confirms the comment text is present, so the replacement cannot silently do
    // nothing.
    if (made == "changed comment") {
        QByteArray text = readFile(sig);
        QVERIFY(text.contains("trusted comment: release 2.1.0"));
        writeFile(sig, text.replace("trusted comment: release 2.1.0", "trusted comment: release 2.2.0"));
    }
    if (made == "garbled")
        writeFile(sig, "untrusted comment: x\nnot base64\n");

    const Trust trust = loadTrust(place.places());
    // These files come from makePlace as they are, and they must give no reason to distrust the
    // settings.
    QVERIFY2(trust.distrust.empty(), trust.distrust.c_str());
    QCOMPARE(trust.requireSignature, require);
    // Exactly key a: the user key folder is empty in every row.
    QCOMPARE(int(trust.keys.size()), 1);
    const FirmwareCheck check = checkFirmware("ecat", place.firmware().toStdString(), trust);
    QCOMPARE(int(check.signature), signature);
    QCOMPARE(check.usable, usable);
    // A reason is given exactly when the file is refused.
    QCOMPARE(QString::fromStdString(check.why).isEmpty(), usable);

    // Key b's id is read as in initTestCase, for use in the unknown-key texts.
    const QString keyIdB = QString::fromLatin1(readFile(m_keys.filePath("b.pub")).split('\n').value(0).split(' ').last());
    why.replace("%B%", keyIdB);
    summary.replace("%A%", m_keyIdA).replace("%B%", keyIdB);
    if (!usable)
        QVERIFY2(QString::fromStdString(check.why).contains(why), check.why.c_str());
    QVERIFY2(QString::fromStdString(check.summary()).contains(summary), check.summary().c_str());
    // Only a trusted signature records the signer's key id, the signed comment and the key file
    // that verified it. Invalid and unknown-key cases report "unsigned" as signer.
    if (signature == int(Signature::Trusted)) {
        QCOMPARE(QString::fromStdString(check.keyId), m_keyIdA);
        QCOMPARE(check.signer(), check.keyId);
        QCOMPARE(check.trustedComment, std::string("release 2.1.0"));
        QCOMPARE(QString::fromStdString(check.keyFile), place.dir.filePath("etc/keys/maker.pub"));
    } else {
        QCOMPARE(check.signer(), std::string("unsigned"));
    }
}

void TestFirmwareInfo::keyIdAsMinisignPrintsIt()
{
    if (!m_haveMinisign)
        QSKIP("the minisign tool is not installed");
    // minisign names both key ids when a signature is checked with another
    // key: "Signature key id in F.minisig is X but the key id in the public
    // key is Y". Ours, read from the files, must be the same texts.
    Place place;
    makePlace(place, nullptr, false);
    // Both public keys go into the user folder without a policy, so both count. The test relies on
    // keys[0] being a.pub's and keys[1] b.pub's.
    for (const char *name : {"a", "b"})
        QVERIFY(QFile::copy(m_keys.filePath(QString(name) + ".pub"), place.dir.filePath(QString("user-keys/") + name + ".pub")));
    writeFile(place.description(), goodDescription());
    QVERIFY(sign("b", place.description(), "b", false));
    QByteArray output;
    // Verifying b's signature with a's key must fail; the output is still captured because runTool
    // stores it before checking the exit.
    QVERIFY(!runTool({"-V", "-m", place.description(), "-p", m_keys.filePath("a.pub")}, &output));
    output.replace('\n', ' ');

    const Trust trust = loadTrust(place.places());
    QCOMPARE(int(trust.keys.size()), 2);
    const QString idA = QString::fromStdString(keyIdText(trust.keys[0].id));
    const QString idB = QString::fromStdString(keyIdText(trust.keys[1].id));
    // loadTrust's id must be 16 upper-case hex digits, as minisign prints it.
    QVERIFY(QRegularExpression("^[0-9A-F]{16}$").match(idA).hasMatch());
    QVERIFY2(output.contains(" is " + idB.toLatin1() + " but the key id in the public key is " + idA.toLatin1()),
             qPrintable(output + " / " + idA + " " + idB));
    QCOMPARE(idA, m_keyIdA);
}

// The loose policy would turn signatures off and allow user keys. Each row makes one file or
// folder writable by others, or breaks the policy itself, and expects a reason fragment in
// Trust::distrust.
void TestFirmwareInfo::untrustedSettings_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QString>("distrust");  // part of Trust::distrust

    const QByteArray loose = "{\"require_signature\": false, \"user_keys\": true}";
    QTest::newRow("policy owned by a user") << "chown policy" << loose << "policy.json can be written by user 65534";
    QTest::newRow("policy writable by all") << "o+w policy" << loose << "policy.json can be written by every user";
    QTest::newRow("policy writable by group") << "g+w policy" << loose << "policy.json can be written by group 0";
    QTest::newRow("key folder writable by all") << "o+w keys" << loose << "keys can be written by every user";
    QTest::newRow("key folder owned by a user") << "chown keys" << loose << "keys can be written by user 65534";
    QTest::newRow("key file owned by a user") << "chown key" << loose << "maker.pub can be written by user 65534";
    QTest::newRow("system folder owned by a user") << "chown etc" << loose << "etc can be written by user 65534";
    // A policy that cannot be parsed or has the wrong shape is treated like an untrusted one.
    QTest::newRow("policy not JSON") << "" << QByteArray("{\"require_signature\": false") << "does not parse";
    QTest::newRow("policy unknown field") << "" << QByteArray("{\"require_signatures\": false}")
                                          << "unknown field \"require_signatures\"";
    QTest::newRow("policy value a text") << "" << QByteArray("{\"require_signature\": \"false\"}")
                                         << "\"require_signature\" is not true or false";
    QTest::newRow("policy a list") << "" << QByteArray("[]") << "not a JSON object";
}

void TestFirmwareInfo::untrustedSettings()
{
    if (::geteuid() != 0)
        QSKIP("needs root to make files root's own and another user's");
    QFETCH(QString, change);
    QFETCH(QByteArray, policy);
    QFETCH(QString, distrust);
    Place place;
    makePlace(place, &policy, true);
    const QString etc = place.dir.filePath("etc");
    // Picks the file or folder the change applies to from the end of the change name; an empty
    // change, used for the broken-policy rows, falls through to etc, whose mode is left alone.
    const QString target = change.endsWith("policy") ? etc + "/policy.json"
                           : change.endsWith("keys")  ? etc + "/keys"
                           : change.endsWith("key")   ? etc + "/keys/maker.pub"
                                                      : etc;
    struct stat st {};
    QCOMPARE(::stat(target.toLocal8Bit().constData(), &st), 0);
    // The current mode plus one bit, so only that permission changes.
    if (change.startsWith("chown"))
        QCOMPARE(::chown(target.toLocal8Bit().constData(), 65534, 65534), 0);
    else if (change.startsWith("o+w"))
        QCOMPARE(::chmod(target.toLocal8Bit().constData(), st.st_mode | S_IWOTH), 0);
    else if (change.startsWith("g+w"))
        QCOMPARE(::chmod(target.toLocal8Bit().constData(), st.st_mode | S_IWGRP), 0);
    // A user key is present so the test can show distrust disregards user keys, whatever the
    // policy says.
    writeFile(place.dir.filePath("user-keys/mine.pub"), readFile(m_keys.filePath("b.pub")));
    writeFile(place.description(), goodDescription());

    const Trust trust = loadTrust(place.places());
    QVERIFY2(QString::fromStdString(trust.distrust).contains(distrust), trust.distrust.c_str());
    // Distrusted settings force signatures to be required and user keys to be ignored, overriding
    // the policy's false and true.
    QVERIFY(trust.requireSignature);
    QVERIFY(!trust.userKeysCount);
    // A key folder that others may change gives no trusted keys at all.
    const bool keysDistrusted = change.endsWith("keys") || change.endsWith("key") || change.endsWith("etc");
    QCOMPARE(int(trust.keys.size()), keysDistrusted ? 0 : 1);

    // An unsigned file is refused, saying why the settings are not trusted.
    const FirmwareCheck check = checkFirmware("ecat", place.firmware().toStdString(), trust);
    // The file is unsigned and signatures are forced, so it is refused, with the distrust reason
    // in the message.
    QVERIFY(!check.usable);
    QVERIFY2(QString::fromStdString(check.why).contains("not trusted (") &&
                 QString::fromStdString(check.why).contains(distrust),
             check.why.c_str());
}

// User keys count when there is no policy file or when the policy sets user_keys true. An absent
// field or an empty object counts as false.
void TestFirmwareInfo::userKeys_data()
{
    QTest::addColumn<bool>("withPolicy");
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<bool>("counted");

    QTest::newRow("no policy file") << false << QByteArray() << true;
    QTest::newRow("policy, user_keys absent") << true << QByteArray("{\"require_signature\": false}") << false;
    QTest::newRow("policy, user_keys false") << true << QByteArray("{\"user_keys\": false}") << false;
    QTest::newRow("policy, user_keys true") << true << QByteArray("{\"user_keys\": true}") << true;
    QTest::newRow("empty policy") << true << QByteArray("{}") << false;
}

void TestFirmwareInfo::userKeys()
{
    if (!m_haveMinisign)
        QSKIP("the minisign tool is not installed");
    if (::geteuid() != 0)
        QSKIP("needs root: a policy is trusted only when root owns it");
    QFETCH(bool, withPolicy);
    QFETCH(QByteArray, policy);
    QFETCH(bool, counted);
    Place place;
    // Key a is placed only in the user folder, and the description is signed with it below.
    makePlace(place, withPolicy ? &policy : nullptr, false);
    QVERIFY(QFile::copy(m_keys.filePath("a.pub"), place.dir.filePath("user-keys/mine.pub")));
    writeFile(place.description(), goodDescription());
    QVERIFY(sign("a", place.description(), "mine", false));

    const Trust trust = loadTrust(place.places());
    QVERIFY2(trust.distrust.empty(), trust.distrust.c_str());
    // The test expects the policy file to be reported found in exactly the rows that write one.
    QCOMPARE(trust.policyFound, withPolicy);
    QCOMPARE(trust.userKeysCount, counted);
    QCOMPARE(int(trust.keys.size()), counted ? 1 : 0);
    const FirmwareCheck check = checkFirmware("ecat", place.firmware().toStdString(), trust);
    // If user keys are not counted, key a is unknown, so the same signature gives UnknownKey
    // instead of Trusted.
    QCOMPARE(check.signature, counted ? Signature::Trusted : Signature::UnknownKey);
}

void TestFirmwareInfo::unreadableKeySkipped()
{
    if (!m_haveMinisign)
        QSKIP("the minisign tool is not installed");
    Place place;
    makePlace(place, nullptr, false);
    // A folder by a key's name cannot be read as one (a mode would not stop root).
    QVERIFY(QDir().mkpath(place.dir.filePath("user-keys/broken.pub")));
    // This file has a header but no valid key body.
    writeFile(place.dir.filePath("user-keys/garbage.pub"), "untrusted comment: x\nAAAA\n");
    QVERIFY(QFile::copy(m_keys.filePath("a.pub"), place.dir.filePath("user-keys/zz.pub")));
    const Trust trust = loadTrust(place.places());
    // Only zz.pub loads. Each unreadable key gives its own warning rather than stopping the
    // loading, in the order the test expects: broken.pub, then garbage.pub.
    QCOMPARE(int(trust.keys.size()), 1);
    QCOMPARE(QString::fromStdString(keyIdText(trust.keys[0].id)), m_keyIdA);
    QCOMPARE(int(trust.warnings.size()), 2);
    QVERIFY2(QString::fromStdString(trust.warnings[0]).contains("broken.pub skipped"), trust.warnings[0].c_str());
    QVERIFY2(QString::fromStdString(trust.warnings[1]).contains("garbage.pub skipped"), trust.warnings[1].c_str());
}

// No widgets are used, so the tests run without a GUI application object.
QTEST_GUILESS_MAIN(TestFirmwareInfo)
#include "tst_firmwareinfo.moc"
