/*
 * Holds the command line's help texts: usageText() gives the short synopsis of every command, and
 * helpText() picks a long text by topic. A topic that names an update family is answered from a
 * table keyed by the address of that family's row, so familyOf() must return the very row objects
 * the table holds. run, scan, firmware and history have fixed texts of their own, and any other
 * topic, the empty one included, gets the general help. FLASHMERE_FIRMWARE_DIR and
 * FLASHMERE_SYSCONF_DIR are joined to their neighbours as adjacent literals, so both must be
 * defined as string literals when this file compiles.
 */
#include "family.h"
#include "jobs.h"

#include <map>

namespace cli {

namespace {

// The help of each family's command, by its row.
const char *familyHelp(const flashmere::Family &family)
{
    // Keyed by the row's address, not its name, so a lookup only hits for one of the four rows
    // named here. A family row added elsewhere without an entry here gets an empty help text
    // rather than another family's. Being a function-local static, the map is built on the first
    // call and only read after that.
    static const std::map<const flashmere::Family *, const char *> kHelp = {
        {&flashmere::kCouplerFamily,
         "flashmere coupler FIRMWARE.hex --ip ADDR [--ip ADDR ...] [--listen-port N]\n"
         "  Updates Ethernet couplers over their UDP boot protocol. Each coupler job listens on a\n"
         "  port of its own: a free one, or --listen-port N for a single coupler (not 10275, the\n"
         "  coupler's boot port).\n"},
        {&flashmere::kModuleFamily,
         "flashmere module FIRMWARE.hex --ip ADDR [--ip ADDR ...] --modules N[-M] [--skip-identity-check]\n"
         "  Updates the I/O modules N..M (1 to 16) behind each Ethernet coupler, one after the other,\n"
         "  through the coupler's Modbus TCP tunnel. Every module's model code is checked first against\n"
         "  the models the firmware's description lists, or without a description against the firmware\n"
         "  file's name; --skip-identity-check (or --skip-model-check) programs any firmware (recorded\n"
         "  in the history).\n"},
        {&flashmere::kCanbusFamily,
         "flashmere canbus FIRMWARE.hex (--com N | --device PATH) [...] [--node ID]\n"
         "  Updates CANopen couplers on serial ports (COM numbers as Flashmere(CANBus) numbers\n"
         "  them, or device paths), node ID 1 to 127 (default 1). With a firmware description, the\n"
         "  coupler's identity object (0x1018) is read first and a coupler the file does not fit is\n"
         "  refused; one that does not answer it is updated, its identity not checked.\n"},
        {&flashmere::kEcatFamily,
         "flashmere ecat FIRMWARE.bin --adapter NAME [--adapter NAME ...] [--slave N]\n"
         "  Updates the EtherCAT coupler at slave position N (default 1, the first) on each network\n"
         "  adapter's segment: BOOT, FoE, PRE-OP. The other slaves are left as the configuration\n"
         "  leaves every slave (INIT, then asked for PRE-OP). A position past the segment is refused\n"
         "  (exit status 1) before anything is written, naming how many slaves there are; so is a\n"
         "  slave whose SII identity the firmware's description does not fit.\n"
         "  Raw frames go through the helper flashmere-rawsock (in /usr/lib/flashmere), which members\n"
         "  of the group flashmere may run; root opens the adapter itself.\n"},
    };
    // find() never inserts, unlike operator[], so an unknown row leaves the table unchanged. The
    // empty literal returned then is still a valid C string the caller can print.
    const auto found = kHelp.find(&family);
    return found == kHelp.end() ? "" : found->second;
}

}  // namespace

// Returns a string literal, which lives as long as the program, so callers may keep the pointer.
// Each update line shows the family's target options, then run, scan, history and firmware, and
// last the options every update shares.
const char *usageText()
{
    return "usage: flashmere coupler FIRMWARE --ip ADDR [--ip ADDR ...] [--listen-port N]\n"
           "       flashmere module  FIRMWARE --ip ADDR [--ip ADDR ...] --modules N[-M]\n"
           "       flashmere canbus  FIRMWARE (--com N | --device PATH) [...] [--node ID]\n"
           "       flashmere ecat    FIRMWARE --adapter NAME [--adapter NAME ...] [--slave N]\n"
           "       flashmere run     PLAN.json\n"
           "       flashmere scan    [--ip ADDR|A-B|CIDR ...] [--modules] [--wait MS] [--com N | --device PATH ...]\n"
           "                         [--nodes N[-M]] [--timeout MS] [--adapter NAME ...]\n"
           "                         [--json | --plan-from FOLDER [--all]]\n"
           "       flashmere history [--json] [--target TEXT]\n"
           "       flashmere firmware [--json] [KIND]\n"
           "       flashmere firmware verify FILE [--json]\n"
           "options for all updates: --json  --jobs N  --dry-run  --skip-identity-check\n";
}

// Every result points to static storage and is never freed by the caller. The order of tests
// matters: family names first, then the four fixed topics, then the general help as the fallback
// for anything not matched.
const char *helpText(const std::string &topic)
{
    // Because families are tried first, a family's kind name always gets its table text. A family
    // missing from the table gets an empty text here, not the general help.
    if (const flashmere::Family *family = flashmere::familyOf(topic))
        return familyHelp(*family);
    // The fields listed per kind are those planFields() in jobs.cpp opens for each target part,
    // and the rules on whole numbers and on "version" describe what planNumber() and readPlan()
    // enforce, so a change to either side needs the other.
    if (topic == "run")
        return "flashmere run PLAN.json\n"
               "  Runs the jobs of a plan file: {\"jobs\": [{\"kind\": \"module\", \"firmware\": \"m.hex\",\n"
               "  \"ip\": \"192.168.0.212\", \"modules\": \"1-3\"}, ...]}. Fields per kind: coupler: ip,\n"
               "  listen_port; module: ip, modules; canbus: com or device, node; ecat: adapter, slave;\n"
               "  every kind: skip_identity_check (or skip_model_check), version. Relative firmware paths\n"
               "  are taken from the plan's folder. Numbers are whole JSON numbers in range (no fraction,\n"
               "  no exponent). A \"version\" (dotted numbers, as flashmere scan --plan-from writes it) must\n"
               "  be the one the file's description gives. Any error in the plan is reported with the job's\n"
               "  number and the field before a device is touched. Each job reports its version (the\n"
               "  plan's, or its description's).\n";
    // Scan has options of its own that differ from the updates' (--modules is a bare flag here,
    // not N-M), so its text stands apart from the family table and the update synopsis.
    if (topic == "scan")
        return "flashmere scan [--ip ADDR|A-B|CIDR ...] [--modules] [--wait MS] [--com N | --device PATH ...]\n"
               "               [--nodes N[-M]] [--timeout MS] [--adapter NAME ...]\n"
               "               [--json | --plan-from FOLDER [--all]]\n"
               "  Lists the devices on the buses given and the mode each is in, changing nothing. The buses\n"
               "  run side by side.\n"
               "  --ip ADDR|A-B|CIDR  Ethernet couplers: one address, a range (192.168.0.10-192.168.0.40)\n"
               "                or a block of at most a /22 (its network and broadcast addresses left\n"
               "                out); may be given again. Each address gets the first query (CONFIRM BOOT\n"
               "                MODE) once, at most 100 in any 50 ms, from one listen port.\n"
               "  --wait MS     how long replies are awaited after the last query (default 1500)\n"
               "  --modules     also the model register of modules 1 to 16 behind each coupler found\n"
               "                and each --ip given as one address (Modbus TCP, reads only)\n"
               "  --com N, --device PATH  CANopen couplers on a serial port; may be given again\n"
               "  --nodes N[-M] the node IDs asked (default 1-127)\n"
               "  --timeout MS  how long each node has to answer (default 100)\n"
               "  --adapter NAME  every slave of the EtherCAT segment on the adapter; may be given again\n"
               "  --json        JSON Lines on standard output: a \"device\" event per device found, an\n"
               "                \"error\" event per bus that could not be scanned, then a \"summary\"\n"
               "  --plan-from FOLDER  a plan for flashmere run on standard output instead (the report on\n"
               "                standard error): every device found gets the newest file of FOLDER that\n"
               "                has a description, is usable under the policy and fits it (a module by\n"
               "                its model, an EtherCAT or CANopen coupler by its identity; an Ethernet\n"
               "                coupler only when one newest coupler file is there), when that version is\n"
               "                newer than the one its last update in the history sent (each module by\n"
               "                its own). A device with no fitting file, or with different files of the\n"
               "                newest version, is named and left out. Not with --json.\n"
               "  --all         with --plan-from: plan the newest fitting file whatever the history says\n"
               "  Exit status: 0 every bus scanned (finding nothing is no error); 1 a bus could not be\n"
               "  scanned (the others were; a plan holds what was found); 2 usage error, or a FOLDER that\n"
               "  cannot be read (nothing sent); 130 interrupted (no plan). A scan writes no history.\n";
    // The two configured folders are spliced in at compile time. The lookup it describes (the
    // folder beside the program first, then the installed one, a FIRMWARE that is no file looked
    // up by name in that order) is the one firmwarelist.h declares.
    if (topic == "firmware")
        return "flashmere firmware [--json] [KIND]\n"
               "flashmere firmware verify FILE [--json]\n"
               "  Lists the firmware folders of each kind (or of KIND: coupler, module, canbus, ecat) as\n"
               "  the windows list them: the folder beside the program (Coupler Firmware, Module\n"
               "  Firmware, COP Firmware, ECAT Firmware), then the installed one when it is another:\n"
               "    " FLASHMERE_FIRMWARE_DIR "/...\n"
               "  Each file shows its name (the file name without the last\n"
               "  extension), its size and its path, and below them its version, what it fits and its\n"
               "  signature (\"no description\" when there is none), with why when it may not be sent;\n"
               "  --json prints one JSON object per file (kind, folder, name, path, size, usable, why,\n"
               "  description, signature, key_id, ...). A name so listed can be given as FIRMWARE: an\n"
               "  argument that is no file is looked up by name in the kind's folders, in that order.\n"
               "\n"
               "  Description: NAME.json beside NAME.hex or NAME.bin, {\"kind\", \"version\", \"sha256\"\n"
               "  (required), \"released\", \"notes\", \"fits\"}; fits: module model names, or for ecat and\n"
               "  canbus {\"vendor_id\": N, \"product_code\": N, \"revisions\": [LOW, HIGH]}; none for a\n"
               "  coupler. A description that does not parse, names another kind, fits nothing or gives\n"
               "  another sha256 makes the file unusable. Signature: NAME.json.minisig, made with\n"
               "  minisign -S -s KEY -m NAME.json; trusted keys are the minisign .pub files in\n"
               "    " FLASHMERE_SYSCONF_DIR "/keys/\n"
               "  (and in $XDG_CONFIG_HOME/Flashmere/keys/ when there is no policy file or it says\n"
               "  \"user_keys\": true). Policy: " FLASHMERE_SYSCONF_DIR "/policy.json,\n"
               "  {\"require_signature\": false, \"user_keys\": false}. A signature that does not verify\n"
               "  refuses the file; with require_signature an unsigned file or one signed by an unknown\n"
               "  key is refused too. A policy or key folder that anyone but root can write, or a policy\n"
               "  that does not parse, is not trusted: a signature is then required. Every update\n"
               "  checks its files so before any device is touched (exit status 2 when one is refused).\n"
               "\n"
               "  verify prints FILE's description, signature, key and the policy (--json: one object).\n"
               "  Exit status: 0 the file may be sent under the policy; 1 it may not; 2 usage error or\n"
               "  no such file.\n";
    // History takes only --json and --target, matching the two words parseArguments() accepts in
    // History mode.
    if (topic == "history")
        return "flashmere history [--json] [--target TEXT]\n"
               "  Prints the update history (every update by flashmere and the three windows), newest\n"
               "  last; --json prints its JSON lines; --target keeps the updates whose target contains TEXT.\n";
    // The fallback for an empty or unknown topic. It names --skip-model-check, the older spelling
    // that parseArguments() still accepts beside --skip-identity-check, and lists the exit
    // statuses 0, 1, 2 and 130 for updates.
    return "flashmere: firmware updates of Qm couplers and I/O modules from scripts, many devices at once.\n"
           "\n"
           "  flashmere coupler FIRMWARE --ip ADDR [--ip ADDR ...] [--listen-port N]\n"
           "  flashmere module  FIRMWARE --ip ADDR [--ip ADDR ...] --modules N[-M] [--skip-model-check]\n"
           "  flashmere canbus  FIRMWARE (--com N | --device PATH) [...] [--node ID]\n"
           "  flashmere ecat    FIRMWARE --adapter NAME [--adapter NAME ...] [--slave N]\n"
           "  flashmere run     PLAN.json\n"
           "  flashmere scan    [--ip ADDR|A-B|CIDR ...] [--modules] [--com N | --device PATH ...]\n"
           "                    [--adapter NAME ...] [--json | --plan-from FOLDER [--all]]\n"
           "                    (flashmere help scan)\n"
           "  flashmere history [--json] [--target TEXT]\n"
           "  flashmere firmware [--json] [KIND]\n"
           "  flashmere firmware verify FILE [--json]\n"
           "  flashmere help COMMAND\n"
           "\n"
           "FIRMWARE is a file's path, or a name as the windows list it (see flashmere help firmware).\n"
           "\n"
           "Options for all updates:\n"
           "  --json      JSON Lines on standard output, one object per event, and nothing else\n"
           "              there; standard error keeps the human output as without --json (on a\n"
           "              terminal the live progress lines, else a line per phase and outcome)\n"
           "  --jobs N    run at most N jobs at once (default 4); jobs sharing a device run in turn\n"
           "  --dry-run   load and check the firmware, reach each target and read what can be read\n"
           "              without changing it; nothing is written\n"
           "\n"
           "Exit status: 0 every job updated (or checked, with --dry-run); 1 at least one job failed\n"
           "or was refused; 2 usage, plan or firmware-file error, or a firmware file refused by its\n"
           "description, signature or the policy (no device touched); 130 interrupted\n"
           "(Ctrl-C, SIGTERM, SIGHUP or SIGQUIT stops running jobs as Abort does and starts no new one;\n"
           "a stop that comes after every job has done its work stops nothing, and the status follows\n"
           "the results). A reader that goes away (a closed pipe, a closed terminal) stops no update:\n"
           "flashmere stops writing there and goes on.\n";
}

}  // namespace cli
