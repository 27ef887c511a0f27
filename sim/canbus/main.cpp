// flashmere-canbus-sim: a simulated Qm-COP coupler on a pseudo-terminal.
// Prints the terminal's path and serves it until interrupted; with --com it
// also lists the terminal under that COM number for Flashmere(CANBus).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <csignal>
#include <cstdio>

#include "comports.h"
#include "canbussim.h"
#include "simsupport.h"

// Reads the options into a fault set and simulator settings, starts the simulator, prints its
// device path and serves until a stop signal arrives, then prints a summary. It returns 2 on a bad
// option value, 1 when the simulator cannot start or the flash dump cannot be written, and 0
// otherwise.
int main(int argc, char *argv[])
{
    // Signals are taken by stopSignals.wait() below, so every thread must
    // block them: this comes before any thread starts.
    sim_support::StopSignals stopSignals({SIGINT, SIGTERM, SIGHUP});

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("flashmere-canbus-sim"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated Qm-COP CANopen coupler on a pseudo-terminal."));
    parser.addHelpOption();
    const QCommandLineOption node(QStringLiteral("node"), QStringLiteral("CANopen node ID (default 1)."), QStringLiteral("id"), QStringLiteral("1"));
    const QCommandLineOption boot(QStringLiteral("boot"), QStringLiteral("Start in the boot loader."));
    const QCommandLineOption com(QStringLiteral("com"), QStringLiteral("List the terminal as COM <n> in the per-user port mapping while running."), QStringLiteral("n"));
    const QCommandLineOption restart(QStringLiteral("restart-delay"), QStringLiteral("Milliseconds from the user-mode request to the guard frame (default 800)."), QStringLiteral("ms"), QStringLiteral("800"));
    const QCommandLineOption noReply(QStringLiteral("no-reply-to"), QStringLiteral("Lose the n-th request."), QStringLiteral("n"));
    const QCommandLineOption abortReply(QStringLiteral("abort-reply-to"), QStringLiteral("Answer the n-th request with an SDO abort."), QStringLiteral("n"));
    const QCommandLineOption abortCode(QStringLiteral("abort-code"), QStringLiteral("SDO abort code of --abort-reply-to (default 0x08000020)."), QStringLiteral("code"));
    const QCommandLineOption split(QStringLiteral("split-at"), QStringLiteral("Send every reply in two pieces, the first k bytes long."), QStringLiteral("k"));
    const QCommandLineOption refuseBoot(QStringLiteral("refuse-boot"), QStringLiteral("Ignore the boot request."));
    const QCommandLineOption refuseUser(QStringLiteral("refuse-user"), QStringLiteral("Restart back into the boot loader."));
    const QCommandLineOption missingGuard(QStringLiteral("missing-guard"), QStringLiteral("Send no guard frame after the restart."));
    const QCommandLineOption corrupt(QStringLiteral("corrupt-offset"), QStringLiteral("Change the flash byte at this offset from 0x8000 when it is programmed."), QStringLiteral("offset"));
    const QCommandLineOption dump(QStringLiteral("dump-flash"), QStringLiteral("Write the flash (128 KiB) to this file on exit."), QStringLiteral("file"));
    const QCommandLineOption identity(QStringLiteral("identity"), QStringLiteral("Answer object 0x1018 with vendor ID, product code, revision and serial number (numbers, 0x for hexadecimal)."), QStringLiteral("vendor:product:revision:serial"));
    const QCommandLineOption silentIdentity(QStringLiteral("silent-identity"), QStringLiteral("Leave reads of objects 0x1018 and 0x100A unanswered."));
    const QCommandLineOption version(QStringLiteral("software-version"), QStringLiteral("Answer object 0x100A with this text."), QStringLiteral("text"));
    const QCommandLineOption otherNode(QStringLiteral("other-node"), QStringLiteral("Another node on the bus that only answers reads (repeatable; \":boot\" for one in its boot loader)."), QStringLiteral("id[:boot]"));
    parser.addOptions({node, boot, com, restart, noReply, abortReply, abortCode, split, refuseBoot, refuseUser, missingGuard, corrupt, dump,
                       identity, silentIdentity, version, otherNode});
    parser.process(app);

    canbus_sim::Faults faults;
    // An option that is not given has an empty value, which QString::toInt turns into 0, so each
    // unset count leaves its fault field at 0.
    faults.noReplyTo = parser.value(noReply).toInt();
    faults.abortReplyTo = parser.value(abortReply).toInt();
    // Base 0 takes a 0x prefix as hexadecimal, so "--abort-code 0x06020000" works; without the
    // option the field keeps the default of Faults.
    if (parser.isSet(abortCode))
        faults.abortCode = parser.value(abortCode).toUInt(nullptr, 0);
    faults.splitAt = parser.value(split).toInt();
    faults.refuseBootMode = parser.isSet(refuseBoot);
    faults.refuseUserMode = parser.isSet(refuseUser);
    faults.missingGuard = parser.isSet(missingGuard);
    if (parser.isSet(corrupt))
        faults.corruptFlashOffset = parser.value(corrupt).toInt(nullptr, 0);

    // A value that is not a number converts to 0 and falls into the range error below, so "--node
    // abc" ends with exit code 2.
    const int nodeId = parser.value(node).toInt();
    if (nodeId < 1 || nodeId > 127) {
        std::fprintf(stderr, "node ID must be 1..127\n");
        return 2;
    }
    // The range check above makes the narrowing to uint8_t lossless.
    canbus_sim::Simulator simulator(uint8_t(nodeId), parser.isSet(boot) ? canbus_sim::Mode::Boot : canbus_sim::Mode::User);
    simulator.setFaults(faults);
    if (parser.isSet(identity)) {
        const QStringList parts = parser.value(identity).split(QLatin1Char(':'));
        // Exactly four colon-separated parts are needed: "1:2:3" fails here and the loop below
        // never runs.
        bool ok = parts.size() == 4;
        uint32_t values[4] = {};
        // The loop stops at the first part toUInt rejects, because ok is part of the condition;
        // base 0 lets each part be decimal or 0x hexadecimal, e.g. "0x1234:7:1:42".
        for (int i = 0; ok && i < 4; ++i)
            values[i] = parts[i].toUInt(&ok, 0);
        if (!ok) {
            std::fprintf(stderr, "--identity takes four numbers separated by colons\n");
            return 2;
        }
        simulator.setIdentity(canbus_sim::Identity{values[0], values[1], values[2], values[3]});
    }
    // This runs whether or not the option is given, so an absent option passes false.
    simulator.setSilentIdentity(parser.isSet(silentIdentity));
    simulator.setSoftwareVersion(parser.value(version).toStdString());
    for (const QString &value : parser.values(otherNode)) {
        const QStringList parts = value.split(QLatin1Char(':'));
        bool ok = false;
        // split always returns at least one part, so parts[0] exists even for an empty value;
        // "5:boot" gives node 5 in the boot loader, "5" gives node 5 in user mode.
        const int id = parts[0].toInt(&ok);
        // Rejects a non-numeric ID, one outside 1..127, the simulator's own node ID, more than one
        // colon, and any suffix other than "boot".
        if (!ok || id < 1 || id > 127 || id == nodeId || parts.size() > 2
            || (parts.size() == 2 && parts[1] != QLatin1String("boot"))) {
            std::fprintf(stderr, "--other-node takes a node ID 1..127 other than --node, optionally with \":boot\"\n");
            return 2;
        }
        canbus_sim::NodeFacts facts;
        facts.mode = parts.size() == 2 ? canbus_sim::Mode::Boot : canbus_sim::Mode::User;
        simulator.addNode(uint8_t(id), facts);
    }
    // The option has a default of "800", so the delay is 800 ms unless overridden.
    simulator.setRestartDelayMs(parser.value(restart).toInt());
    std::string error;
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // Only a positive number registers the port; an absent option converts to 0 and skips both
    // registration and the unregistration after the wait.
    const int comNumber = parser.value(com).toInt();
    if (comNumber > 0) {
        // Registration comes after start, so the device path it records already exists.
        comports::registerPort(comNumber, QString::fromStdString(simulator.devicePath()));
        std::fprintf(stderr, "registered as COM %d in %s\n", comNumber, qPrintable(comports::mappingFilePath()));
    }
    // The path alone goes to standard output and is flushed at once, so a process reading that
    // pipe can open the terminal while this one blocks in wait(); all other messages go to
    // standard error.
    std::printf("%s\n", simulator.devicePath().c_str());
    std::fflush(stdout);

    // Blocks until SIGINT, SIGTERM or SIGHUP arrives, the set blocked at the top of main.
    stopSignals.wait();

    // The simulator is stopped before its counters and flash are read for the summary and the
    // dump.
    simulator.stop();
    if (comNumber > 0)
        comports::unregisterPort(comNumber);
    std::fprintf(stderr, "frames received: %d, blocks programmed: %d, mode: %s, finalised: %s\n",
                 simulator.frameCount(), simulator.blocksProgrammed(),
                 simulator.mode() == canbus_sim::Mode::Boot ? "boot" : "user", simulator.finalised() ? "yes" : "no");
    // writeFile prints its own error message, so only the exit code is set here; toLocal8Bit gives
    // the path in the local file-system encoding.
    if (parser.isSet(dump)
        && !sim_support::writeFile(parser.value(dump).toLocal8Bit().toStdString(), simulator.flash()))
        return 1;
    return 0;
}
