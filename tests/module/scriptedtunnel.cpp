/*
 * Plays a boot loader for each module behind a tunnel, in memory. send() sorts each request into
 * select, release, finish, start stub, raw data or a command line, logs it, and queues at most one
 * reply, which the next receive() wraps as a tunnel response. Command lines go through answer(),
 * which keeps state per module (probe count, flash) and uses one shared RAM buffer: W and the data
 * after it fill the buffer, and C copies it into flash. readRegister serves model codes by
 * register address, and borrowTunnel lets an engine own a link that the test keeps.
 */
#include "scriptedtunnel.h"

#include <cstring>

void ScriptedTunnel::note(const QString &entry)
{
    log << entry;
    if (onEntry)
        onEntry(entry);
}

QStringList ScriptedTunnel::entries(const QString &prefix) const
{
    QStringList found;
    for (const QString &entry : log)
        if (entry.startsWith(prefix))
            found << entry;
    return found;
}

bool ScriptedTunnel::send(const module::Bytes &raw)
{
    // Every send drops any reply not yet read, so a reply is only available to the receive that
    // directly follows its request.
    pending = false;
    if (raw.size() < 6 || raw[0] != module::kTunnelUnit || raw[1] != module::kTunnelFunction)
        qFatal("not a tunnel request");
    // Bytes 2-3 hold a big-endian sub-function: 1 for select and release, 3 for finish. Anything
    // else is a passed line or data, with its byte count in byte 4.
    const int sub = raw[2] << 8 | raw[3];
    if (sub == 1 && raw[5] == 0xAA) {
        routed = raw[4];
        note(QStringLiteral("select %1").arg(routed));
        // Selecting resets the module's probe count, so syncAfterProbes counts again from each new
        // selection.
        if (modules.contains(routed))
            modules[routed].probes = 0;
        pending = true;
        pendingReply = controlReply;
        return true;
    }
    if (sub == 1 && raw[4] == 0x01 && raw[5] == 0x55) {
        note(QStringLiteral("release"));
        pending = true;
        pendingReply = controlReply;
        return true;
    }
    if (sub == 3) {
        note(QStringLiteral("finish"));
        pending = true;
        pendingReply = controlReply;
        return true;
    }
    const int count = raw[4];
    if (static_cast<int>(raw.size()) != 5 + count)
        qFatal("count byte does not match");
    const QByteArray data(reinterpret_cast<const char *>(raw.data() + 5), count);
    // The 29-byte stub is recognised by its leading bytes. It clears any pending W, so the stub is
    // not stored as raw data.
    if (count == 29 && std::memcmp(raw.data() + 5, module::kStartStub, module::kStartStubLength) == 0) {
        note(QStringLiteral("stub"));
        // The W before it takes the 24 stub bytes; "A 1" is answered.
        awaitingData = 0;
        pending = true;
        pendingReply = "0\r\n";
        return true;
    }
    // After a W, the next payload that is not the stub is raw data, placed in the 1024-byte RAM
    // buffer at awaitingData - kRamBuffer.
    if (awaitingData) {
        note(QStringLiteral("data"));
        ram.replace(static_cast<int>(awaitingData - module::kRamBuffer), count, data);
        awaitingData = 0;
        return true;  // raw data gets no answer
    }
    QByteArray line = data;
    if (line.endsWith("\r\n"))
        line.chop(2);
    note(QString::fromLatin1(line));
    const QByteArray reply = answer(line);
    // A null reply (no module selected, or a probe left unanswered) leaves pending false, so
    // receive() reports silence.
    if (!reply.isNull()) {
        pending = true;
        pendingReply = reply;
    }
    return true;
}

QByteArray ScriptedTunnel::answer(const QByteArray &line)
{
    // Lines sent while a module that is not in the map is routed get no answer at all.
    if (!modules.contains(routed))
        return QByteArray();
    Module &module = modules[routed];
    if (line == "?") {
        ++module.probes;
        // With syncAfterProbes 2, the first "?" after a selection stays silent and the second is
        // answered; with 0 the module never answers.
        if (module.syncAfterProbes > 0 && module.probes >= module.syncAfterProbes)
            return "Synchronized\r\n";
        return QByteArray();
    }
    if (line == "J")
        return "0\r\n" + module.partId + "\r\n";
    const QList<QByteArray> words = line.split(' ');
    if (words.value(0) == "W" && words.size() == 3) {
        awaitingData = words[1].toUInt();
        return "0\r\n";
    }
    if (words.value(0) == "C" && words.size() == 4) {
        const int count = words[3].toInt();
        // Copy sizes other than 256, 512 or 1024 are refused with code 6, and flash is left
        // unchanged.
        if (count != 256 && count != 512 && count != 1024)
            return "6\r\n";
        // C always copies from the start of RAM, whatever RAM address words[2] names.
        module.flash.replace(words[1].toInt(), count, ram.left(count));
        return "0\r\n";
    }
    if (words.value(0) == "R" && words.size() == 3) {
        const int offset = words[1].toInt();
        const int count = words[2].toInt();
        // The boot ROM reads whole words only.
        if (count <= 0 || count % 4 != 0)
            return "6\r\n";
        const QByteArray reply = "0\r\n" + module.flash.mid(offset, count);
        // When set, the hook gets the whole reply, including its leading status line, and returns
        // what actually goes out.
        return module.readReply ? module.readReply(offset, reply) : reply;
    }
    return "0\r\n";
}

bool ScriptedTunnel::receive(module::Bytes &response)
{
    response.clear();
    if (!pending)
        return false;
    pending = false;
    // The length field counts unit, function, the two sub-function bytes, the count byte and the
    // text. For the three bytes of "0\r\n" that is 8, the 00 08 of an acknowledgement.
    const int n = 5 + pendingReply.size();
    response = {0, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 1, 0x6D, 0, 2,
                static_cast<uint8_t>(pendingReply.size())};
    response.insert(response.end(), pendingReply.begin(), pendingReply.end());
    return true;
}

bool ScriptedTunnel::readRegister(int address, uint16_t &value)
{
    // The module is (address - 29900) / 100, so 30000 reads module 1. An address that maps to no
    // module in the map fails the read.
    const int module = (address - 29900) / 100;
    if (!modules.contains(module))
        return false;
    value = modules[module].modelCode;
    return true;
}

namespace {

// Forwards each of the four calls to the referenced link without owning it, so the test's link
// must outlive this wrapper.
class BorrowedTunnel : public module::TunnelLink {
public:
    explicit BorrowedTunnel(module::TunnelLink &link) : link(link) {}
    bool connect() override { return link.connect(); }
    bool send(const module::Bytes &raw) override { return link.send(raw); }
    bool receive(module::Bytes &response) override { return link.receive(response); }
    bool readRegister(int address, uint16_t &value) override { return link.readRegister(address, value); }

private:
    module::TunnelLink &link;
};

}  // namespace

std::unique_ptr<module::TunnelLink> borrowTunnel(module::TunnelLink &link)
{
    return std::make_unique<BorrowedTunnel>(link);
}
