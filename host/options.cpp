/*
 * Turns the command line into the global ProgramOptions record plus an outcome that says what to
 * do next. Parsing fills both and leaves printing and ending the process to the second step, which
 * prints the outcome's text and either carries out a one-time action or clears the way for the hub
 * to run. For a service install the record is translated back into option text, which the same
 * parser must read to the same settings when the service starts. The record holds pointers into
 * argv and into static buffers, so argv has to outlive it.
 */
#include "host/options.h"

#include "host/flashcli.h"
#include "host/service.h"
#include "host/udevrule.h"
#include "httpsupport/apitree.h"
#include "oslib/hubinfo.h"
#include "platform/os_host.h"
#include "platform/os_process.h"
#include "platform/os_service.h"
#include "qapi/qapi.h"
#include "qapi/qutil.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unistd.h>

// Reset at the start of each parse. A null path means that the option was not given;
// fillDefaultPaths and the service arguments both depend on telling that apart from a set path.
ProgramOptionsRecord ProgramOptions;

namespace {

// settingsFilePathInto assumes this size for whatever buffer it is handed, so a buffer passed to
// it must hold at least this many bytes.
constexpr size_t PATH_TEXT_SIZE = 1024;
// Counts a terminating null: ServiceArgs accepts at most 1023 characters.
constexpr size_t SERVICE_ARGS_SIZE = 1024;
constexpr const char *SETTINGS_FILE_NAME = ".nodeharbor.dat";
constexpr const char *CERT_FILE_NAME = ".nodeharbor.crt";
constexpr const char *KEY_FILE_NAME = ".nodeharbor.key";
// Doubles as a marker: buildServiceArgs compares returned problems with this text, so no other
// problem may use the same words.
constexpr const char *ARGS_TOO_LONG = "service arguments too long";
constexpr const char *TRY_LINE = "Try \"Nodeharbor -h\" for more information.\n";
constexpr const char *NO_SETTINGS_FOLDER_TEXT =
    "Unable to find APPDATA directory to store settings\nplease specify a settings file with -c option\n";

// The default paths are filled once per process; static buffers give them
// the process's lifetime without a heap text per parse.
char defaultSettingsPath[PATH_TEXT_SIZE];
char defaultTemplatePath[PATH_TEXT_SIZE];
char defaultCertPath[PATH_TEXT_SIZE];
char defaultKeyPath[PATH_TEXT_SIZE];

std::string textf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a stack buffer first and goes to the heap only when the result needs it. A
// formatting error gives an empty text.
std::string textf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char buf[2048];
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0)
        return std::string();
    // n leaves out the terminating null, so 2047 characters still fit the buffer and 2048 do not.
    if (size_t(n) < sizeof buf)
        return std::string(buf, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(args, format);
    vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    // Drops the extra byte that was there for vsnprintf's terminating null.
    big.resize(size_t(n));
    return big;
}

// The usage line naming a file's default place in the profile folder.
std::string inProfile(const char *name)
{
    // The doubled percent signs print as single ones, giving %APPDATA% in the help text.
    return textf("      By default, it is set to \"%s\" in your profile dir (%%APPDATA%%).\n", name);
}

CommandLineOutcome exitWith(int code, std::string text)
{
    CommandLineOutcome o;
    o.action = CommandLineAction::Exit;
    o.exitCode = code;
    o.out = std::move(text);
    return o;
}

// The message must end with its own newline, because the hint line is appended directly to it.
CommandLineOutcome usageError(const std::string &message) { return exitWith(1, message + TRY_LINE); }

CommandLineOutcome actionOutcome(CommandLineAction action)
{
    CommandLineOutcome o;
    o.action = action;
    return o;
}

// Text that does not start with a number gives 0. For HTTPS, port 0 also makes fillDefaultPaths
// leave the certificate and key paths alone.
uint16_t portValue(const char *text) { return uint16_t(strtoll(text, nullptr, 10)); }

// The test for a zero letter is needed because strchr also finds the terminating null, which would
// make a bare "-" take a value. 'r' is absent because its case fetches its own argument.
bool takesValue(char letter) { return letter && strchr("npPksgcTFC", letter); }

// Cuts the -r list in place: pieces end at ',' or ' ', runs of both are
// skipped, and a piece that begins with '-' ends the list. Folders beyond
// the record's room are not taken: they would overwrite the settings path.
void addWebRoots(char *list, std::string *warnings)
{
    // The roots stored in the record point into this text, with separators overwritten by nulls.
    // For example "/a, /b -x" yields "/a" and "/b" and stops at "-x".
    char *p = list;
    while (*p == ',' || *p == ' ')
        p++;
    while (*p && *p != '-') {
        char *root = p;
        while (*p && *p != ',' && *p != ' ')
            p++;
        // At the end of the text p stays on the null, which ends the outer loop; only a real
        // separator is overwritten and stepped over.
        if (*p) {
            *p++ = 0;
            while (*p == ',' || *p == ' ')
                p++;
        }
        if (ProgramOptions.webRootCount < PATH_WEB_ROOT_MAX)
            ProgramOptions.paths[PATH_WEB_ROOT_FIRST + ProgramOptions.webRootCount++] = root;
        else
            *warnings +=
                textf("Nodeharbor: at most %d web root folders, \"%s\" ignored\n", int(PATH_WEB_ROOT_MAX), root);
    }
}

// Empty when the option only set a switch and the loop goes on.
std::optional<CommandLineOutcome> longOption(const char *arg)
{
    // Switches act in the order given: --only_https zeroes the HTTP port, but a later -p sets it
    // again while the OPT_HTTP flag stays off. serviceArgsText has to reproduce such combinations.
    if (strcmp(arg, "--only_https") == 0) {
        ProgramOptions.httpPort = 0;
        ProgramOptions.flags &= ~OPT_HTTP;
    } else if (strcmp(arg, "--no_https") == 0) {
        ProgramOptions.httpsPort = 0;
        ProgramOptions.flags &= ~OPT_HTTPS;
    } else if (strcmp(arg, "--only_ipv6") == 0) {
        ProgramOptions.flags = (ProgramOptions.flags & ~OPT_IPV4) | OPT_IPV6;
    } else if (strcmp(arg, "--enable_ipv6") == 0) {
        ProgramOptions.flags |= OPT_IPV6;
    } else if (strcmp(arg, "--install_udev_rule") == 0) {
        // Returned at once, so options after this one are not read.
        return actionOutcome(CommandLineAction::UdevRule);
    } else {
        return usageError(textf("Nodeharbor: unknown option %s\n", arg));
    }
    return std::nullopt;
}

std::string versionText()
{
    const char *version = "";
    const char *date = "";
    qApiVersionInfo(&version, &date);
    return textf("Version %s (%s)\n", version, date);
}

// Fills only paths the user left open, and returns false as soon as one cannot be built. It must
// run after parsing, since it depends on the final HTTPS port and on which paths were given.
bool fillDefaultPaths()
{
    ProgramOptionsRecord &o = ProgramOptions;
    if (!o.paths[PATH_SETTINGS]) {
        if (!settingsFilePathInto(defaultSettingsPath, SETTINGS_FILE_NAME, false))
            return false;
        o.paths[PATH_SETTINGS] = defaultSettingsPath;
        // The template gets a default only together with the settings path: with -c and no -T it
        // stays null. Its default is the same file name directly in the settings folder, the older
        // location.
        if (!o.paths[PATH_TEMPLATE]) {
            if (!settingsFilePathInto(defaultTemplatePath, SETTINGS_FILE_NAME, true))
                return false;
            o.paths[PATH_TEMPLATE] = defaultTemplatePath;
        }
    }
    if (o.httpsPort != 0) {
        if (!o.paths[PATH_HTTPS_CERT]) {
            if (!settingsFilePathInto(defaultCertPath, CERT_FILE_NAME, false))
                return false;
            o.paths[PATH_HTTPS_CERT] = defaultCertPath;
        }
        if (!o.paths[PATH_HTTPS_KEY]) {
            if (!settingsFilePathInto(defaultKeyPath, KEY_FILE_NAME, false))
                return false;
            o.paths[PATH_HTTPS_KEY] = defaultKeyPath;
        }
    }
    return true;
}

int installRule()
{
    UdevRuleResult result;
    char err[Q_ERRMSG_SIZE] = "";
    if (udevInstallRule(&result, err) < 0) {
        printf("ERROR: unable to add UDEV rules : %s\n", err);
        return 1;
    }
    printf("UDEV rules written to %s\n", result.path.c_str());
    // The rule file is already written at this point, so a failed reload is only a warning and the
    // exit code stays 0.
    if (!result.reloadProblem.empty())
        printf("WARNING: udev did not reload its rules (%s)\n", result.reloadProblem.c_str());
    return 0;
}

bool needsQuotes(std::string_view word)
{
    // An empty word without quotes would vanish from the command line and shift the words after
    // it.
    if (word.empty())
        return true;
    for (char ch : word) {
        // Through unsigned char, bytes from 0x80 up, as in UTF-8 names, do not compare as less
        // than a blank and so need no quotes.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '\\' || c == ';')
            return true;
    }
    return false;
}

// The service manager splits its command line into words; a path holding a
// blank or a quote must reach the service as one word, never as options.
std::string serviceWord(std::string_view word)
{
    if (!needsQuotes(word))
        return std::string(word);
    // Quotes and backslashes get a backslash and control characters become hex escapes: a b"c
    // turns into "a b\"c", and a newline into \x0a.
    std::string q = "\"";
    for (char ch : word) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            q += '\\';
            q += char(c);
        } else if (c < ' ' || c == 0x7F) {
            q += textf("\\x%02x", c);
        } else {
            q += char(c);
        }
    }
    q += '"';
    return q;
}

// Collects the service's option text under the size limit. Once one piece does not fit, later ones
// are refused too, even short ones, so the text is always an unbroken beginning of the full line.
struct ServiceArgs {
    std::string text;
    bool complete = true;

    void piece(const std::string &p)
    {
        if (!complete)
            return;
        // With 1000 characters held, a piece of 23 is taken and one of 24 is refused, which leaves
        // room for a terminating null.
        if (text.size() + p.size() >= SERVICE_ARGS_SIZE) {
            complete = false;
            return;
        }
        text += p;
    }
};

// Reads a decimal or 0x number and moves *text to the first character it did not use. "0x1F" reads
// 0, sees the x, then goes 1 and 1 * 16 + 15 = 31.
uint32_t parseUintText(const char **text)
{
    const char *p = *text;
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + uint32_t(*p++ - '0');
    if (*p == 'x') {
        p++;
        for (;;) {
            int digit = qHexDigit(*p);
            if (digit < 0)
                break;
            value = value * 16 + uint32_t(digit);
            p++;
        }
    }
    *text = p;
    return value;
}

} // namespace

uint32_t parseIPv4Text(const char *text)
{
    uint32_t value = 0;
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        value = value * 256 + parseUintText(&p);
        // A dot is stepped over only when a digit follows it; otherwise the number ends here.
        if (!(p[0] == '.' && p[1] >= '0' && p[1] <= '9'))
            break;
        p++;
    }
    return htonl(value);
}

// Fills ProgramOptions and returns what to do, without printing or ending the process. Help,
// version, uninstall, the udev rule and any usage error return immediately, leaving the remaining
// arguments unread.
CommandLineOutcome parseCommandLineOutcome(int argc, char **argv)
{
    ProgramOptions = ProgramOptionsRecord{};
    ProgramOptions.flags = OPT_IPV4 | OPT_HTTP | OPT_HTTPS;
    ProgramOptions.httpPort = DEFAULT_HTTP_PORT;
    ProgramOptions.httpsPort = DEFAULT_HTTPS_PORT;

    // Flashing is recognised only as the whole command line: program, -f, serial and file. With
    // any other argument count -f reaches the switch below and is a usage error.
    if (argc == 4 && strncmp(argv[1], "-f", 2) == 0) {
        CommandLineOutcome o = actionOutcome(CommandLineAction::Flash);
        o.flashSerial = argv[2];
        o.flashFile = argv[3];
        return o;
    }

    // Only remembered here, because options that follow -i must still reach the service's
    // arguments.
    bool installWanted = false;
    // The record keeps just the converted address, so the original text is held for the service's
    // -n option.
    const char *interfaceText = nullptr;
    std::string warnings;
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (arg[0] != '-')
            return usageError(textf("Nodeharbor: unknown option %s\n", arg));
        // A bare "-" gives letter 0, which takes no value and ends in the default case as an
        // unknown option.
        char letter = arg[1];
        if (letter == '-') {
            if (std::optional<CommandLineOutcome> o = longOption(arg))
                return *o;
            continue;
        }
        const char *value = nullptr;
        if (takesValue(letter)) {
            if (i + 1 >= argc)
                return usageError(textf("Nodeharbor: -%c option requires an argument\n", letter));
            // The next argument is taken as the value whatever it looks like, even when it starts
            // with '-'.
            value = argv[++i];
        }
        switch (letter) {
        case 'h':
            return exitWith(0, usageText());
        case 'v':
            return exitWith(0, versionText());
        case 'A':
            return exitWith(1, "Nodeharbor: -A option is depreacated\n"
                               "Please use the command line tools available on " HUB_MAKER_WEB_SITE "\n");
        case 'f':
            return usageError("Nodeharbor: -f must be the only option\n");
        case 'c':
            ProgramOptions.paths[PATH_SETTINGS] = value;
            break;
        case 'T':
            ProgramOptions.paths[PATH_TEMPLATE] = value;
            break;
        case 'g':
            ProgramOptions.traceFile = value;
            break;
        case 'F':
            ProgramOptions.paths[PATH_CONTAINER] = value;
            ProgramOptions.filesWanted = true;
            break;
        case 'o':
            ProgramOptions.osControlWanted = true;
            break;
        case 'n':
            ProgramOptions.interfaceAddress = parseIPv4Text(value);
            interfaceText = value;
            break;
        case 'p':
            ProgramOptions.httpPort = portValue(value);
            break;
        case 'P':
            ProgramOptions.httpsPort = portValue(value);
            break;
        case 'k':
            ProgramOptions.paths[PATH_HTTPS_KEY] = value;
            break;
        case 's':
            ProgramOptions.paths[PATH_HTTPS_CERT] = value;
            break;
        case 'd':
            ProgramOptions.flags |= OPT_SERVICE;
            break;
        case 'y':
            ProgramOptions.flags |= OPT_QUIET;
            break;
        case 'C':
            ProgramOptions.paths[PATH_C_TEXT] = value;
            break;
        case 'r':
            if (i + 1 < argc)
                addWebRoots(argv[++i], &warnings);
            break;
        case 'i':
            installWanted = true;
            break;
        case 'u':
            return actionOutcome(CommandLineAction::Uninstall);
        default:
            return usageError(textf("Nodeharbor: unknown option %s\n", arg));
        }
    }

    CommandLineOutcome o = actionOutcome(installWanted ? CommandLineAction::Install : CommandLineAction::Run);
    o.out = warnings;
    if (installWanted) {
        // What the service manager's command line leaves beside the program
        // path; a path that cannot be read is reported by the install.
        size_t room = SIZE_MAX;
        std::string program;
        // If the program path cannot be read, room stays at SIZE_MAX and sets no limit. Comparing
        // before subtracting keeps the unsigned difference from wrapping when the path alone is
        // too long; room is then 0.
        if (osServiceProgramPath(&program) == 0)
            room = program.size() < SERVICE_COMMAND_LINE_MAX ? SERVICE_COMMAND_LINE_MAX - program.size() : 0;
        bool filesDropped = false;
        o.serviceArgsError = buildServiceArgs(ProgramOptions, ProgramOptions.traceFile, interfaceText, &o.serviceArgs,
                                              room, &filesDropped);
        if (filesDropped)
            o.serviceNote = textf("Uploaded files will not be kept across restarts of the service: its command line "
                                  "has no room for \" -F %s\" (give -F with a shorter path to keep them)\n",
                                  SERVICE_DEFAULT_CONTAINER);
    }
    return o;
}

// Returns COMMAND_LINE_RUN when the hub should start, otherwise the process's exit code. The
// outcome's text is printed first, so warnings from parsing appear ahead of anything the action
// prints.
int runCommandLineAction(const CommandLineOutcome &outcome)
{
    fputs(outcome.out.c_str(), stdout);
    switch (outcome.action) {
    case CommandLineAction::Exit:
        return outcome.exitCode;
    case CommandLineAction::Flash:
        return flashCommandLine(outcome.flashSerial, outcome.flashFile);
    case CommandLineAction::Uninstall:
        if (serviceInstall(0, "") < 0)
            printf("ERROR: unable to uninstall service (%s)\n", "");
        return 0;
    case CommandLineAction::UdevRule:
        return installRule();
    case CommandLineAction::Run:
    case CommandLineAction::Install:
        break;
    }
    // Both optional interfaces are withdrawn unless their option was given. If a removal fails the
    // program gives up, rather than go on with an interface nobody asked for.
    if (!ProgramOptions.osControlWanted && apiRemoveOwnFunction("osControl") < 0) {
        fputs("Internal error: cannot disable osControl interface, giving up.\n", stdout);
        return 1;
    }
    if (!ProgramOptions.filesWanted && apiRemoveOwnFunction("files") < 0) {
        fputs("Internal error: cannot disable files interface, giving up.\n", stdout);
        return 1;
    }
    if (outcome.action == CommandLineAction::Install) {
        printf("install with args [%s]\n", outcome.serviceArgs.c_str());
        // The note about dropped files describes arguments that are about to be installed, so it
        // is left out when there is an error instead.
        if (outcome.serviceArgsError.empty())
            fputs(outcome.serviceNote.c_str(), stdout);
        if (!outcome.serviceArgsError.empty())
            printf("ERROR: unable to install service : %s\n", outcome.serviceArgsError.c_str());
        else if (serviceInstall(1, outcome.serviceArgs.c_str()) < 0)
            printf("ERROR: unable to install service : %s\n", "");
        return 0;
    }
    // Done only for a run. An install leaves unset paths out of the service's arguments, so the
    // service works out its own defaults when it starts.
    if (!fillDefaultPaths()) {
        fputs(NO_SETTINGS_FOLDER_TEXT, stdout);
        return 1;
    }
    return COMMAND_LINE_RUN;
}

// Returns, with 1, only when the hub should run; in every other case the process ends here with
// the action's exit code.
int parseCommandLine(int argc, char **argv)
{
    int code = runCommandLineAction(parseCommandLineOutcome(argc, argv));
    if (code == COMMAND_LINE_RUN) {
        // Without the flush, warnings could sit in a buffered stdout for as long as the hub runs.
        fflush(stdout);
        return 1;
    }
    osExitProcess(code);
}

// Returned as text rather than printed, so that -h passes through an ordinary outcome with exit
// code 0.
std::string usageText()
{
    std::string t;
    t += "Usage: Nodeharbor ...\n";
    t += "            -h : display this help message\n";
    t += "            -v : display the version of the executable\n";
    t += "            -A <firmware.zqb>: special firmware upgrade mode\n";
    t += "            [-c <conffile>] [-g <tracefile.log>] [-F <container.tar>] [-o]\n";
    t += "            [-T <config_template>]  [-n <ipaddr>] [-p <port>] [-d]\n";
    t += "            [-k <ssl_key>]  [-s <ssl_cert>] [-P <port>]\n";
    t += "            [-i|-u]\n";
    t += "            [--no_https] [--only_https] [--enable_ipv6] [--only_ipv6]\n";
    t += "   -c specify the pathname of <conffile> to store the configuration of the Nodeharbor.\n";
    t += inProfile(SETTINGS_FILE_NAME);
    t += "   -g log debug infos into a <tracefile>\n";
    t += "   -F enable Files interface for adding custom files to the Nodeharbor\n";
    t += "   -o enable OsControl interface for remote shutdown through the API\n";
    t += "   -T if no settings file are found create new file using the <config_template> template\n";
    t += "   -n use the network interface with the specified <ipaddr>\n";
    t += "   -p use a specific <port> for HTTP connection\n";
    t += "   -d run in background mode (in windows it start the Nodeharbor in service mode service) \n";
    t += "   -P use a specific <port> for HTTPS connection\n";
    t += "   -k specify the pate of the private key used by the HTTPS server.\n";
    t += inProfile(KEY_FILE_NAME);
    t += "   -s specify the path of the SSL certificate to use.\n";
    t += inProfile(CERT_FILE_NAME);
    t += "   -i to install the service (with the arguments specified)\n";
    t += "   -u to uninstall the service\n";
    t += "   --no_https disables SSL support\n";
    t += "   --only_https forces the use of HTTPS connections for all incoming connections\n";
    t += "   --enable_ipv6 to enable IPv6 support\n";
    t += "   --only_ipv6 to respond only on IPv6 requests\n";
    t += "   --install_udev_rule\n";
    t += "\n";
    t += "For manual firmware upgrade:\n";
    t += "    Nodeharbor -f <serial_number> <firmware_file.zqb>\n";
    return t;
}

void printUsage()
{
    fputs(usageText().c_str(), stdout);
    osExitProcess(0);
}

// Appends rel to dir in place, resolving "." and ".." found in rel, and returns the new length.
// "/home/u" with "../x//y" drops "u", adds "x" and "y", and gives "/home/x/y", length 9. Segments
// already in dir are not cleaned up, apart from trailing slashes.
int pathJoinClimbing(char *dir, size_t dirSize, const char *rel)
{
    size_t dirLen = strlen(dir);
    size_t relLen = strlen(rel);
    // Checks the longest possible result: dir, one slash, rel and the null. Resolving can only
    // shorten it, so the final memcpy fits. On -1 dir is unchanged.
    if (dirLen + 1 + relLen + 1 > dirSize)
        return -1;
    std::string out(dir, dirLen);
    bool rooted = !out.empty() && out[0] == '/';
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    const char *p = rel;
    while (*p) {
        while (*p == '/')
            p++;
        const char *end = p;
        while (*end && *end != '/')
            end++;
        std::string_view segment(p, size_t(end - p));
        p = end;
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            // Climbing stops at the top: with no slash left the whole text is erased, and a
            // further ".." changes nothing.
            size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
            continue;
        }
        // A path that began relative and is now empty gets no slash, which would turn it into an
        // absolute one.
        if (!out.empty() || rooted)
            out += '/';
        out += segment;
    }
    // Trimming and climbing can both reduce the root to an empty text; this restores it.
    if (out.empty() && rooted)
        out = "/";
    memcpy(dir, out.c_str(), out.size() + 1);
    return int(out.size());
}

// Writes the full path of name into buf, which must hold PATH_TEXT_SIZE bytes. On failure buf is
// an empty text, so no half-built path is left behind.
bool settingsFilePathInto(char *buf, const char *name, bool oldLocation)
{
    if (osSettingsFolder(buf, PATH_TEXT_SIZE) != 0) {
        buf[0] = 0;
        return false;
    }
    if (!oldLocation) {
        // buf grows by one folder per round and is created each time, so the outer folder is
        // handled before the one inside it.
        for (const char *folder : {"Tessaline", "NodeharborV2"}) {
            if (pathJoinClimbing(buf, PATH_TEXT_SIZE, folder) < 0) {
                buf[0] = 0;
                return false;
            }
            osMakeFolders(buf);
        }
    }
    if (pathJoinClimbing(buf, PATH_TEXT_SIZE, name) < 0) {
        buf[0] = 0;
        return false;
    }
    return true;
}

// The caller owns the returned calloc buffer. There is no null result to check for, since failure
// prints the message and ends the process.
char *settingsFilePath(const char *name, bool oldLocation)
{
    char *buf = static_cast<char *>(calloc(1, PATH_TEXT_SIZE));
    if (!buf || !settingsFilePathInto(buf, name, oldLocation)) {
        fputs(NO_SETTINGS_FOLDER_TEXT, stdout);
        osExitProcess(1);
    }
    return buf;
}

namespace {
std::string serviceArgsText(const ProgramOptionsRecord &o, const char *traceFile, const char *interfaceText,
                            bool defaultContainer, std::string *args);
} // namespace

// The service need not start in the folder the install was run from, so relative paths are fixed
// now: "conf/../h.dat" in /opt/n becomes /opt/n/h.dat. If the current folder cannot be read or the
// result is too long, the path is returned as given.
std::string serviceAbsolutePath(const char *path)
{
    if (path[0] == '/')
        return path;
    char cwd[PATH_TEXT_SIZE];
    if (!getcwd(cwd, sizeof cwd) || pathJoinClimbing(cwd, sizeof cwd, path) < 0)
        return path;
    return cwd;
}

// Builds the text with the default container and, if that does not fit, once more without it.
// Returns an empty text or the problem; filesDropped may be null.
std::string buildServiceArgs(const ProgramOptionsRecord &o, const char *traceFile, const char *interfaceText,
                             std::string *args, size_t room, bool *filesDropped)
{
    if (filesDropped)
        *filesDropped = false;
    std::string problem = serviceArgsText(o, traceFile, interfaceText, true, args);
    // A -F from the user is never dropped. The size alone is not enough to test, because a text
    // cut short by ServiceArgs may well fit the room.
    if (o.paths[PATH_CONTAINER] || (args->size() <= room && problem != ARGS_TOO_LONG))
        return problem;
    // The default container is an addition: a command line that fitted
    // without it must still install, only without kept files.
    std::string without;
    std::string withoutProblem = serviceArgsText(o, traceFile, interfaceText, false, &without);
    // Leaving the container out did not help, so the first attempt's text and problem stand.
    if (without.size() > room || withoutProblem == ARGS_TOO_LONG)
        return problem;
    *args = without;
    if (filesDropped)
        *filesDropped = true;
    return withoutProblem;
}

namespace {

std::string serviceArgsText(const ProgramOptionsRecord &o, const char *traceFile, const char *interfaceText,
                            bool defaultContainer, std::string *args)
{
    ServiceArgs s;
    // Each option once: -d, then the listener choices, so that the service
    // serves what was asked for (an HTTPS-only hub must not come up with
    // plain HTTP); --only_https goes before -p, which it would clear.
    s.piece(" -d ");
    // The base is the port the parser will hold at this point of the service's command line; -p is
    // written only when the real port differs. With HTTP off and port 0 nothing follows
    // --only_https, while port 8080 adds " -p 8080".
    uint16_t httpBase = DEFAULT_HTTP_PORT;
    if (!(o.flags & OPT_HTTP)) {
        s.piece(" --only_https");
        httpBase = 0;
    }
    if (o.httpPort != httpBase)
        s.piece(textf(" -p %d", o.httpPort));
    uint16_t httpsBase = DEFAULT_HTTPS_PORT;
    if (!(o.flags & OPT_HTTPS)) {
        s.piece(" --no_https");
        httpsBase = 0;
    }
    if (o.httpsPort != httpsBase)
        s.piece(textf(" -P %d", o.httpsPort));
    // --only_ipv6 also turns IPv6 on, so the second switch is needed only when IPv4 stays enabled.
    if (!(o.flags & OPT_IPV4))
        s.piece(" --only_ipv6");
    else if (o.flags & OPT_IPV6)
        s.piece(" --enable_ipv6");
    std::string problem;
    if (o.webRootCount) {
        std::string list;
        for (uint32_t i = 0; i < o.webRootCount; i++) {
            std::string root = serviceAbsolutePath(o.paths[PATH_WEB_ROOT_FIRST + i]);
            // addWebRoots splits at these characters even when the whole list arrived as one
            // quoted word, so such a folder cannot be passed on. The test follows the conversion
            // to an absolute path because the current folder may bring in a blank itself.
            if (root.find_first_of(", ") != std::string::npos)
                problem = "web root folder \"" + root + "\" holds a blank or a comma";
            list += (i ? "," : "") + root;
        }
        s.piece(" -r ");
        s.piece(" " + serviceWord(list));
    }
    // A service keeps its uploaded files unless told where: without a
    // container they would vanish at its every restart.
    const char *container = o.paths[PATH_CONTAINER];
    if (!container && defaultContainer)
        container = SERVICE_DEFAULT_CONTAINER;
    // traceFile comes as a separate argument, and container may be the default chosen above, so
    // neither is read from the record here.
    const struct {
        const char *option;
        const char *path;
    } files[] = {
        {" -c ", o.paths[PATH_SETTINGS]},
        {" -T ", o.paths[PATH_TEMPLATE]},
        {" -s ", o.paths[PATH_HTTPS_CERT]},
        {" -k ", o.paths[PATH_HTTPS_KEY]},
        {" -F ", container},
        {" -g ", traceFile},
    };
    for (const auto &f : files) {
        if (f.path)
            s.piece(f.option + serviceWord(serviceAbsolutePath(f.path)));
    }
    if (interfaceText)
        s.piece(" -n " + serviceWord(interfaceText));
    *args = s.text;
    // Being too long outranks a bad web root, because buildServiceArgs looks for exactly this
    // answer when deciding whether to try without the container.
    if (!s.complete)
        return ARGS_TOO_LONG;
    return problem;
}

} // namespace
