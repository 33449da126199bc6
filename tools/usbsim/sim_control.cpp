/*
 * Turns a text line into calls on the hub and its devices, and their outcome into a text answer.
 * parseCommand splits the line into a word and a key map, and runCommand branches on the word;
 * most commands for one device go through onDevice, which finds it by serial and runs a lambda on
 * it. Helpers report by string, where empty means success, and runCommand puts "error" before
 * anything else. Numeric settings are tables of Setter entries, and the keys they match are
 * collected so that leftover arguments can be refused.
 */
#include "sim_control.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <vector>

namespace usbsim {

namespace {

using Args = std::map<std::string, std::string>;

const char *const HELP =
    "commands (key=value arguments; serial= names the device):\n"
    "  plug serial=S [vid= pid= rel= mi= port= version= product= name= firmware= beacon=\n"
    "       start-number= simple=0|1 names-first=0|1|2 ready-delay=MS timed-period=MS\n"
    "       link=fs|none]   (fs: one 64-byte report per ms each way, as a full-speed HID device)\n"
    "  unplug serial=S | move serial=S port=N | list\n"
    "  func serial=S id=ID [name= base= index= value= timed=0|1 unit= states=A/B]\n"
    "                                   (add or change a function)\n"
    "  value serial=S id=ID value=V [form=compact|full]              (set and notify a value)\n"
    "  name serial=S name=N | beacon serial=S on=0|1                 (logical name notification)\n"
    "  notify serial=S type=N [hex=FIELDS]                           (full-form notification)\n"
    "  log serial=S line=TEXT                                        (device log line, log pending)\n"
    "  header serial=S [line=TEXT]                                   (one more reply header line)\n"
    "  timed serial=S [period=MS] [now=1|2]                          (timed reports v1/v2)\n"
    "  stream serial=S type=N hex=DATA | packet serial=S hex=BYTES   (raw stream or packet)\n"
    "  fault serial=S [ignore-reset=N byte5=N interfaces=N start-status=N grant-delay=N\n"
    "       never-ready=0|1 duplicate=N skip=N stop-reading=0|1 disconnect-after=N short-body=N\n"
    "       answer-every-close=0|1 no-close-answer=0|1 version=V\n"
    "       refuse-erase=0|1 corrupt-at=ADDR vanish-after=N mute=0|1 stay-in-bootloader=0|1]\n"
    "  plug serial=S boot=old|new [block= cpu= family-byte=4|5 end= erase-base= erase-unit=\n"
    "       page-size= pages= rom-page= flash-page=]   (firmware-update mode, pid 2 by default)\n"
    "  bootfill serial=S value=N                 (fill the bootloader's memory)\n"
    "  flashdump serial=S file=PATH              (write the bootloader's memory, also after it left)\n"
    "  help | quit";

// Accepts what strtol reads in base 0, so "0x1F" is 31 and "010" is 8. The whole text must be used
// up: "12ms" fails, as does an empty text, and *value is then left untouched.
bool number(const std::string &text, long *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    if (*end)
        return false;
    *value = v;
    return true;
}

// Applies the named numeric or boolean settings; the first one that is
// not a number is reported.
struct Setter {
    const char *key;
    std::function<void(long)> set;
};

// Runs through the table, not the arguments, so settings take effect in table order whatever their
// order on the line. Those before a bad number stay applied; a caller that wants all or nothing
// must pass setters that work on a copy, as plug does with its local Config. Each key found is
// added to used for the later unknownKeys check.
std::string applyNumbers(const Args &args, const std::vector<Setter> &setters, std::set<std::string> *used)
{
    for (const Setter &s : setters) {
        auto it = args.find(s.key);
        if (it == args.end())
            continue;
        long v;
        if (!number(it->second, &v))
            return std::string("not a number: ") + s.key + "=" + it->second;
        s.set(v);
        used->insert(s.key);
    }
    return {};
}

// Must run after applyNumbers, which fills in the numeric keys; checked earlier, a valid "vid"
// would be refused as unknown.
std::string unknownKeys(const Args &args, const std::set<std::string> &allowed)
{
    for (auto &a : args)
        if (!allowed.count(a.first))
            return "unknown argument " + a.first;
    return {};
}

// Builds a Config from defaults and arguments and hands it to the hub only when every check has
// passed, so a refused command plugs nothing.
std::string plug(Hub &hub, const Args &args)
{
    Config c;
    // Seeded with the keys that are read as text here; numeric ones join when applyNumbers meets
    // them.
    std::set<std::string> used = {"serial", "product", "name", "firmware", "link"};
    auto get = [&](const char *k, std::string *out) {
        auto it = args.find(k);
        if (it != args.end())
            *out = it->second;
    };
    get("serial", &c.serial);
    std::string boot;
    get("boot", &boot);
    if (boot == "old")
        c.boot.generation = BootGeneration::Older;
    else if (boot == "new")
        c.boot.generation = BootGeneration::Newer;
    else if (!boot.empty())
        return "boot= takes old or new";
    // Set before the numeric arguments are applied, so an explicit pid= still wins over the 2.
    if (!boot.empty())
        c.pid = 2;
    used.insert("boot");
    // Held apart from the Config because that stores a flag, while the command takes a byte
    // position; values other than 4 and 5 are refused below.
    long familyByte = 4;
    get("product", &c.product);
    get("name", &c.logicalName);
    get("firmware", &c.firmware);
    std::string link = "none";
    get("link", &link);
    if (link == "fs")
        c.linkPeriodUs = FULL_SPEED_FRAME_US;
    else if (link != "none")
        return "link= takes fs or none";
    std::string err = applyNumbers(args,
                                   {{"vid", [&](long v) { c.vid = uint16_t(v); }},
                                    {"pid", [&](long v) { c.pid = uint16_t(v); }},
                                    {"rel", [&](long v) { c.release = uint16_t(v); }},
                                    {"mi", [&](long v) { c.mi = uint8_t(v); }},
                                    {"port", [&](long v) { c.port = unsigned(v); }},
                                    {"version", [&](long v) { c.version = uint16_t(v); }},
                                    {"beacon", [&](long v) { c.beacon = v ? 1 : 0; }},
                                    {"start-number", [&](long v) { c.startNumber = uint8_t(v & 7); }},
                                    {"simple", [&](long v) { c.simpleReplies = v != 0; }},
                                    {"names-first", [&](long v) { c.namesFirst = int(v); }},
                                    {"ready-delay", [&](long v) { c.readyDelayMs = int(v); }},
                                    {"timed-period", [&](long v) { c.timedPeriodMs = int(v); }},
                                    {"block", [&](long v) { c.boot.blockSize = uint16_t(v); }},
                                    {"cpu", [&](long v) { c.boot.cpuId = uint32_t(v); }},
                                    {"family-byte", [&](long v) { familyByte = v; }},
                                    {"end", [&](long v) { c.boot.endOfMemory = uint32_t(v); }},
                                    {"erase-base", [&](long v) { c.boot.eraseBase = uint32_t(v); }},
                                    {"erase-unit", [&](long v) { c.boot.eraseUnit = uint16_t(v); }},
                                    {"page-size", [&](long v) { c.boot.pageSize = uint16_t(v); }},
                                    {"pages", [&](long v) { c.boot.pageCount = uint16_t(v); }},
                                    {"rom-page", [&](long v) { c.boot.romBasePage = uint16_t(v); }},
                                    {"flash-page", [&](long v) { c.boot.flashBasePage = uint16_t(v); }}},
                                   &used);
    if (familyByte != 4 && familyByte != 5)
        return "family-byte= takes 4 or 5";
    c.boot.familyInByte5 = familyByte == 5;
    // The page-address form divides by the page size, which rules out 0. It carries twelve bits of
    // position in steps of four bytes, hence the multiple of 4 and the limit of 4096.
    if (c.boot.generation == BootGeneration::Newer &&
        (c.boot.pageSize == 0 || c.boot.pageSize % 4 != 0 || c.boot.pageSize > 4096))
        return "page-size= takes a multiple of 4 up to 4096";
    if (err.empty())
        err = unknownKeys(args, used);
    if (err.empty())
        err = hub.plug(c);
    return err;
}

// Writes straight into the running device's settings, so faults take effect from the next packet
// or reply that looks at them. Faults that are not named keep their present value.
std::string faults(Device &d, const Args &args)
{
    Faults &f = d.config().faults;
    std::set<std::string> used = {"serial"};
    // Gives the setters below something to refer to when the device has no bootloader. The loop
    // that follows refuses the bootloader keys in that case, so nothing is written to it.
    BootFaults spare;
    BootFaults &b = d.bootloader() ? d.bootloader()->faults() : spare;
    for (const char *key : {"refuse-erase", "corrupt-at", "vanish-after", "mute", "stay-in-bootloader"})
        if (args.count(key) && !d.bootloader())
            return std::string(key) + "= needs a device in firmware-update mode";
    std::string err = applyNumbers(args,
                                   {{"refuse-erase", [&](long v) { b.refuseErase = v != 0; }},
                                    {"corrupt-at", [&](long v) { b.corruptAt = v; }},
                                    {"vanish-after", [&](long v) { b.vanishAfter = int(v); }},
                                    {"mute", [&](long v) { b.mute = v != 0; }},
                                    {"stay-in-bootloader", [&](long v) { b.stayAfterReboot = v != 0; }},
                                    {"ignore-reset", [&](long v) { f.ignoreReset = int(v); }},
                                    {"byte5", [&](long v) { f.resetByte5 = uint8_t(v); }},
                                    {"interfaces", [&](long v) { f.interfaces = uint8_t(v); }},
                                    {"start-status", [&](long v) { f.startStatus = uint8_t(v); }},
                                    {"grant-delay", [&](long v) { f.grantDelay = int(v); }},
                                    {"never-ready", [&](long v) { f.neverReady = v != 0; }},
                                    {"duplicate", [&](long v) { f.duplicate = int(v); }},
                                    {"skip", [&](long v) { f.skip = int(v); }},
                                    {"stop-reading", [&](long v) { f.stopReading = v != 0; }},
                                    {"disconnect-after", [&](long v) { f.disconnectAfter = int(v); }},
                                    {"short-body", [&](long v) { f.shortBody = int(v < 0 ? 0 : v); }},
                                    {"answer-every-close", [&](long v) { f.answerEveryClose = v != 0; }},
                                    {"no-close-answer", [&](long v) { f.noCloseAnswer = v != 0; }},
                                    {"version", [&](long v) { d.config().version = uint16_t(v); }}},
                                   &used);
    return err.empty() ? unknownKeys(args, used) : err;
}

// A device's texts are ISO 8859-1, as the hub declares its JSON to be;
// commands come in UTF-8 (characters beyond 8859-1 become '?').
std::string latin1Of(const std::string &utf8)
{
    std::string out;
    // A lead byte of 0xC3 or less needs one more byte and yields a character up to 0xFF: C3 A9
    // becomes (3 << 6) | 0x29 = 0xE9. Other sequences become a single '?', with their continuation
    // bytes skipped: E2 82 AC gives one '?', not three.
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = uint8_t(utf8[i]);
        if (c < 0x80) {
            out += char(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size() && c <= 0xC3) {
            out += char(((c & 0x1F) << 6) | (uint8_t(utf8[++i]) & 0x3F));
        } else {
            out += '?';
            while (i + 1 < utf8.size() && (uint8_t(utf8[i + 1]) & 0xC0) == 0x80)
                i++;
        }
    }
    return out;
}

// Looks the function up by id and adds it when it is new, then applies the given fields; those not
// given stay as they were. On a started device the host is told by a function notification, which
// does not carry the value; the "value" command sends that.
std::string function(Device &d, const Args &args)
{
    auto id = args.find("id");
    if (id == args.end() || id->second.empty())
        return "id= is needed";
    Function *f = d.findFunction(id->second);
    bool added = !f;
    if (added) {
        Function fresh;
        fresh.id = id->second;
        // Taken before the push, so the first function gets index 0 and the next one 1, unless
        // index= says otherwise.
        fresh.index = uint8_t(d.config().functions.size());
        d.config().functions.push_back(fresh);
        // Points into the vector, so it holds only until another function is added.
        f = &d.config().functions.back();
    }
    std::set<std::string> used = {"serial", "id", "name", "value", "unit", "states"};
    if (args.count("name"))
        f->logicalName = args.at("name");
    if (args.count("unit"))
        f->unit = latin1Of(args.at("unit"));
    if (args.count("states")) {
        std::string states = latin1Of(args.at("states"));
        // Split at the first slash: "off/on" gives "off" and "on", and "a/b/c" gives "a" and
        // "b/c". Either side may be empty.
        size_t slash = states.find('/');
        if (slash == std::string::npos)
            return "states= is A/B, the two states' meanings";
        f->stateA = states.substr(0, slash);
        f->stateB = states.substr(slash + 1);
    }
    // Six characters are what both value notifications can carry.
    if (args.count("value"))
        f->value = args.at("value").substr(0, 6);
    std::string err = applyNumbers(args,
                                   {{"base", [&](long v) { f->baseType = uint8_t(v); }},
                                    {"index", [&](long v) { f->index = uint8_t(v & 15); }},
                                    {"timed", [&](long v) { f->timed = v != 0; }}},
                                   &used);
    if (err.empty())
        err = unknownKeys(args, used);
    if (err.empty() && d.started())
        d.notifyFunction(*f);
    return err;
}

// A missing hex= counts as no bytes and is not an error, which lets notify and stream send an
// empty body.
std::string hexArg(const Args &args, std::vector<uint8_t> *bytes)
{
    auto it = args.find("hex");
    if (it == args.end()) {
        bytes->clear();
        return {};
    }
    return fromHex(it->second, bytes) ? std::string() : "malformed hex=";
}

// The lambda's answer comes out through result, since the return value of withDevice is its own
// error. That error wins, as result is then not the outcome of a run.
std::string onDevice(Hub &hub, const Args &args, const std::function<std::string(Device &)> &fn)
{
    auto it = args.find("serial");
    if (it == args.end())
        return "serial= is needed";
    std::string result;
    std::string err = hub.withDevice(it->second, [&](Device &d) { result = fn(d); });
    return err.empty() ? result : err;
}

} // namespace

// The word ends at the first blank, and each argument is a key up to '=' followed by a plain or
// quoted value. For notify serial=S hex="01 02" the map gets serial and hex, the latter with its
// blank kept. Quotes have no escapes, so a value cannot hold both a blank and a double quote. A
// repeated key keeps its last value, and a line of blanks gives an empty word and true.
bool parseCommand(const std::string &line, std::string *word, Args *args)
{
    word->clear();
    args->clear();
    size_t i = 0, n = line.size();
    auto skipBlanks = [&] {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            i++;
    };
    skipBlanks();
    while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        *word += line[i++];
    for (;;) {
        skipBlanks();
        if (i >= n)
            return true;
        std::string key;
        while (i < n && line[i] != '=' && line[i] != ' ')
            key += line[i++];
        // Refuses a token without '=' and one that starts with it. "id= 5" fails here too: the
        // blank ends an empty value, and "5" is then read as a key.
        if (i >= n || line[i] != '=' || key.empty())
            return false;
        i++;
        std::string value;
        if (i < n && line[i] == '"') {
            i++;
            while (i < n && line[i] != '"')
                value += line[i++];
            if (i >= n)
                return false;
            i++;
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                value += line[i++];
        }
        (*args)[key] = value;
    }
}

// Each branch leaves a reason in err or text in details, and the end of the function turns these
// into the answer. "quit" returns at once, because its answer has neither "ok" nor "error" in
// front.
std::string runCommand(Hub &hub, const std::string &line)
{
    std::string word;
    Args args;
    if (!parseCommand(line, &word, &args))
        return "error malformed command";
    std::string err;
    std::string details;
    if (word.empty() || word[0] == '#') {
        return "ok";
    } else if (word == "help") {
        details = HELP;
    } else if (word == "quit") {
        return "bye";
    } else if (word == "list") {
        for (const std::string &d : hub.describe())
            details += (details.empty() ? "" : "\n") + d;
    } else if (word == "plug") {
        err = plug(hub, args);
    } else if (word == "unplug") {
        err = args.count("serial") ? hub.unplug(args["serial"]) : "serial= is needed";
    } else if (word == "move") {
        long port;
        if (!args.count("serial") || !args.count("port") || !number(args["port"], &port))
            err = "serial= and port= are needed";
        else
            err = hub.move(args["serial"], unsigned(port));
    } else if (word == "fault") {
        err = onDevice(hub, args, [&](Device &d) { return faults(d, args); });
    } else if (word == "bootfill") {
        // The return type is spelled out because the lambda returns a text in some places and {}
        // in others, from which none could be deduced. The same holds for those below.
        err = onDevice(hub, args, [&](Device &d) -> std::string {
            long v;
            if (!d.bootloader())
                return "not in firmware-update mode";
            if (!args.count("value") || !number(args.at("value"), &v))
                return "value= is needed";
            // Keeps the low eight bits: 255 gives the erased state, and 256 would give 0.
            d.bootloader()->fill(uint8_t(v));
            return {};
        });
    } else if (word == "flashdump") {
        std::vector<uint8_t> memory;
        if (!args.count("serial") || !args.count("file"))
            err = "serial= and file= are needed";
        else if (!hub.bootMemory(args["serial"], &memory))
            err = "no firmware-update memory for " + args["serial"];
        else if (FILE *f = fopen(args["file"].c_str(), "wb")) {
            size_t n = fwrite(memory.data(), 1, memory.size(), f);
            // Both results count: fwrite may only have filled a buffer, and a full disk can then
            // show up first when fclose writes it out.
            if (fclose(f) != 0 || n != memory.size())
                err = "cannot write " + args["file"];
        } else {
            err = "cannot write " + args["file"];
        }
    } else if (word == "func") {
        err = onDevice(hub, args, [&](Device &d) { return function(d, args); });
    } else if (word == "value") {
        err = onDevice(hub, args, [&](Device &d) -> std::string {
            // Unlike "func", this does not create a function; an unknown id ends in the error
            // below.
            Function *f = args.count("id") ? d.findFunction(args.at("id")) : nullptr;
            if (!f || !args.count("value"))
                return "a known id= and value= are needed";
            f->value = args.at("value").substr(0, 6);
            d.notifyValue(*f, args.count("form") && args.at("form") == "full");
            return {};
        });
    } else if (word == "name" || word == "beacon") {
        // Name and beacon share a branch because one notification carries both. Without name= the
        // logical name is cleared, and without on= the beacon goes off. Names are cut to 19
        // characters, which leaves a zero byte in the 20-byte field.
        err = onDevice(hub, args, [&](Device &d) -> std::string {
            if (word == "name")
                d.config().logicalName = args.count("name") ? args.at("name").substr(0, 19) : "";
            else
                d.config().beacon = args.count("on") && args.at("on") != "0" ? 1 : 0;
            d.notifyLogicalName();
            return {};
        });
    } else if (word == "header") {
        err = onDevice(hub, args, [&](Device &d) -> std::string {
            std::string line = args.count("line") ? args.at("line") : "";
            // The text goes into the reply header as it stands, so a line break in it would add
            // further lines or end the header early. Without line= the extra header is removed
            // again.
            if (line.find_first_of("\r\n") != std::string::npos)
                return "line= is one header line";
            d.config().extraHeader = line;
            return {};
        });
    } else if (word == "log") {
        err = onDevice(hub, args, [&](Device &d) -> std::string {
            if (!args.count("line"))
                return "line= is needed";
            d.addLogLine(args.at("line"));
            return {};
        });
    } else if (word == "notify") {
        err = onDevice(hub, args, [&](Device &d) -> std::string {
            long type;
            std::vector<uint8_t> fields;
            if (!args.count("type") || !number(args.at("type"), &type))
                return "type= is needed";
            std::string e = hexArg(args, &fields);
            // The device puts its 20-byte serial and the type in front, which leaves 41 of a
            // stream's 62 bytes for the fields; queueStream cuts off what goes beyond.
            if (e.empty())
                d.notifyFull(uint8_t(type), fields);
            return e;
        });
    } else if (word == "timed") {
        err = onDevice(hub, args, [&](Device &d) -> std::string {
            long v;
            // A period of 0 stops the reports that tick sends. A new period counts from the next
            // report on, since the time of that one is already fixed.
            if (args.count("period")) {
                if (!number(args.at("period"), &v))
                    return "not a number: period";
                d.config().timedPeriodMs = int(v);
            }
            if (args.count("now")) {
                if (!number(args.at("now"), &v) || (v != 1 && v != 2))
                    return "now= takes 1 or 2";
                d.sendTimedReport(int(v), monotonicMs());
            }
            return {};
        });
    } else if (word == "stream") {
        err = onDevice(hub, args, [&](Device &d) -> std::string {
            long type;
            std::vector<uint8_t> data;
            if (!args.count("type") || !number(args.at("type"), &type))
                return "type= is needed";
            std::string e = hexArg(args, &data);
            // The type ends up in five header bits, so numbers above 31 lose their upper part when
            // the packet is built.
            if (e.empty())
                d.queueStream(uint8_t(type), data);
            return e;
        });
    } else if (word == "packet") {
        err = onDevice(hub, args, [&](Device &d) -> std::string {
            std::vector<uint8_t> bytes;
            std::string e = hexArg(args, &bytes);
            // Checked here because queueRawPacket would cut longer input to 64 bytes without a
            // word. Shorter input is filled up with zeros.
            if (e.empty() && bytes.size() > 64)
                e = "a packet has at most 64 bytes";
            if (e.empty())
                d.queueRawPacket(bytes);
            return e;
        });
    } else {
        err = "unknown command " + word;
    }
    if (!err.empty())
        return "error " + err;
    // Details begin on a line of their own, so the first line is plain "ok" whenever a command
    // succeeds.
    return details.empty() ? "ok" : "ok\n" + details;
}

} // namespace usbsim
