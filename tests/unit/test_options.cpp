// The command line: option table, usage text, default paths, the service's
// argument string, the udev rule and the -f file checks.
#include "host/flashcli.h"
#include "host/options.h"
#include "host/service.h"
#include "host/udevrule.h"
#include "platform/os_service.h"
#include "qapi/qapi.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Ends the usage error messages below. The random test near the end compares the tail of the
// output with it, so every expected text has to finish with exactly these characters, newline
// included.
const std::string TRY = "Try \"Nodeharbor -h\" for more information.\n";

// A mutable argument vector, as the process gets it: the parse cuts -r
// lists in place and keeps pointers into it.
struct Args {
    // Owns the characters that ptrs points into. A copied Args would hold pointers into the store
    // of the original, so build a fresh one for each parse instead of copying.
    std::vector<std::vector<char>> store;
    std::vector<char *> ptrs;

    // Lets a test write a braced list of options. It hands over to the vector constructor, which
    // the table tests call directly with a row's args.
    Args(std::initializer_list<std::string> args) : Args(std::vector<std::string>(args)) {}
    explicit Args(const std::vector<std::string> &args)
    {
        store.push_back(toChars("Nodeharbor"));
        for (const std::string &a : args)
            store.push_back(toChars(a));
        for (auto &s : store)
            ptrs.push_back(s.data());
        // The vector ends with a null pointer as a process's argv does; argc() subtracts this
        // entry, so an empty list gives argc 1, for the program name.
        ptrs.push_back(nullptr);
    }
    static std::vector<char> toChars(const std::string &s)
    {
        std::vector<char> v(s.begin(), s.end());
        // The parse works on C strings, so the terminator has to be added by hand; the iterator
        // copy above brings only the characters.
        v.push_back(0);
        return v;
    }
    int argc() const { return int(ptrs.size()) - 1; }
    char **argv() { return ptrs.data(); }
};

// Returns an empty string when the file can't be opened, so a caller that needs the content has to
// check for that itself.
std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Makes an unset path comparable: building a std::string from a null pointer is undefined, so the
// tables expect the text "(null)" instead.
std::string str(const char *p) { return p ? p : "(null)"; }

// Every test that touches files runs in a fresh temporary folder, which is
// also the working folder and the settings folder.
class CommandLine : public ::testing::Test {
protected:
    std::string dir;
    char oldCwd[PATH_MAX];

    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, which is why this is a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/nhoptionsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(tmpl, real), nullptr);
        // Symbolic links are resolved first, so that expected texts built from dir match the
        // absolute paths derived from the working folder.
        dir = real;
        // Has to be read before the chdir, because TearDown returns to this folder.
        ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // Set again before each test of this fixture, so a test may change or unset APPDATA
        // without undoing it.
        setenv("APPDATA", dir.c_str(), 1);
        // An install or uninstall never reaches the machine's own service
        // manager from here.
        setenv(OS_SERVICE_UNIT_DIR_ENV, (dir + "/no-units").c_str(), 1);
        // /bin/false fails whatever arguments it gets, so a call through this setting can't
        // succeed by accident.
        setenv(OS_SERVICE_SYSTEMCTL_ENV, "/bin/false", 1);
    }
    void TearDown() override
    {
        // Leave the temporary folder before removing it, otherwise the process would be left with
        // a working folder that no longer exists.
        EXPECT_EQ(chdir(oldCwd), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Parse and action, with the action's printing captured.
    int run(Args &args, std::string *out)
    {
        // The parse runs before the capture starts. COMMAND_LINE_RUN from the action means that
        // the program should go on; the other results the tests see, 0 and 1, are exit codes.
        CommandLineOutcome o = parseCommandLineOutcome(args.argc(), args.argv());
        testing::internal::CaptureStdout();
        int code = runCommandLineAction(o);
        // The action may print through the buffered C stream; flush it so the text reaches the
        // capture before the capture is read.
        fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        return code;
    }
};

} // namespace

// ---------------------------------------------------------------- option table

TEST(CommandLineParse, OptionsThatEndTheProgramPrintTheirTextAndCode)
{
    // The rows pin three matching rules. Options are read from left to right and the first bad one
    // ends the parse, so "-x -h" reports -x and prints no usage. A one-letter option is known by
    // its letter alone: "-vx" acts as -v, and "-px" is -p with its value missing, not a port of
    // "x". A long option has to match in full, so "--only_https_please" is unknown.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{"-x"}, 1, "Nodeharbor: unknown option -x\n" + TRY},
        {{"foo"}, 1, "Nodeharbor: unknown option foo\n" + TRY},
        {{"--foo"}, 1, "Nodeharbor: unknown option --foo\n" + TRY},
        {{"--only_https_please"}, 1, "Nodeharbor: unknown option --only_https_please\n" + TRY},
        {{"-"}, 1, "Nodeharbor: unknown option -\n" + TRY},
        {{"--"}, 1, "Nodeharbor: unknown option --\n" + TRY},
        {{"-d", "-y", "bad"}, 1, "Nodeharbor: unknown option bad\n" + TRY},
        {{"-px"}, 1, "Nodeharbor: -p option requires an argument\n" + TRY},
        {{"-f", "serial"}, 1, "Nodeharbor: -f must be the only option\n" + TRY},
        {{"-f", "serial", "file.zqb", "-d"}, 1, "Nodeharbor: -f must be the only option\n" + TRY},
        {{"-y", "-f", "serial"}, 1, "Nodeharbor: -f must be the only option\n" + TRY},
        {{"-A"},
         1,
         "Nodeharbor: -A option is depreacated\nPlease use the command line tools available on "
         "www.tessaline.example\n"},
        {{"-v"}, 0, "Version 2.0.45343 (May 28 2021 12:10:13)\n"},
        {{"-vx", "-x"}, 0, "Version 2.0.45343 (May 28 2021 12:10:13)\n"},
        {{"-x", "-h"}, 1, "Nodeharbor: unknown option -x\n" + TRY},
        {{"-p", "1", "-hfoo", "-x"}, 0, usageText()},
    };
    // The first argument labels a failure, so a row in this table must not have an empty args
    // list.
    for (const Case &c : cases) {
        Args a(c.args);
        CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
        EXPECT_EQ(o.action, CommandLineAction::Exit) << c.args[0];
        EXPECT_EQ(o.exitCode, c.code) << c.args[0];
        EXPECT_EQ(o.out, c.out) << c.args[0];
    }
}

// An option that takes a value is refused when it stands last. -r is left out of the letters
// because a bare -r is accepted as an empty list, as the web root table shows.
TEST(CommandLineParse, EveryValueOptionNeedsItsArgument)
{
    for (char letter : std::string("npPksgcTFC")) {
        std::string opt = std::string("-") + letter;
        // -d goes first so that the option under test is the last argument and has nothing after
        // it to take.
        Args a({"-d", opt});
        CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
        EXPECT_EQ(o.action, CommandLineAction::Exit) << opt;
        EXPECT_EQ(o.exitCode, 1) << opt;
        EXPECT_EQ(o.out, "Nodeharbor: " + opt + " option requires an argument\n" + TRY);
    }
}

// -f with its two values, -u and --install_udev_rule end the parse where they stand, so the
// unknown -x after -u or the udev switch is not reported. -i does not end it: the rest is still
// read, because it becomes the service's arguments. In "-i -c -h" the -h is the value of -c, so no
// usage text is printed.
TEST(CommandLineParse, ActionsAreChosenWhereTheyStand)
{
    struct Case {
        std::vector<std::string> args;
        CommandLineAction action;
    } cases[] = {
        {{"-f", "SER12345", "fw.zqb"}, CommandLineAction::Flash},
        {{"-fx", "SER12345", "fw.zqb"}, CommandLineAction::Flash},
        {{"-u"}, CommandLineAction::Uninstall},
        {{"-p", "80", "-u", "-x"}, CommandLineAction::Uninstall},
        {{"--install_udev_rule", "-x"}, CommandLineAction::UdevRule},
        {{"-i"}, CommandLineAction::Install},
        {{"-i", "-c", "-h"}, CommandLineAction::Install},
        {{}, CommandLineAction::Run},
    };
    for (const Case &c : cases) {
        Args a(c.args);
        CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
        EXPECT_EQ(o.action, c.action) << (c.args.empty() ? "" : c.args[0]);
    }
    // A named Args is needed here, since flashSerial and flashFile are read after the parse and
    // its storage has to live that long.
    Args f({"-f", "SER12345", "fw.zqb"});
    CommandLineOutcome o = parseCommandLineOutcome(f.argc(), f.argv());
    EXPECT_STREQ(o.flashSerial, "SER12345");
    EXPECT_STREQ(o.flashFile, "fw.zqb");
}

TEST(CommandLineParse, FlagsPortsAndInterface)
{
    struct Case {
        std::vector<std::string> args;
        // Worked from the default 0xD0: -d adds 0x01 and -y adds 0x02, giving 0xD3. --no_https
        // clears 0x80 and gives 0x50, --only_https clears 0x40 and gives 0x90. --enable_ipv6 sets
        // 0x20 and gives 0xF0, while --only_ipv6 also clears 0x10 and gives 0xE0; a later
        // --enable_ipv6 does not bring 0x10 back.
        uint32_t flags;
        // Order matters: --only_https sets the http port to 0, so a -p before it is lost and a -p
        // after it counts. Numbers are cut to 16 bits without an error: 70000 - 65536 = 4464, and
        // -1 becomes 65535. Text that is no number gives 0.
        uint16_t http, https;
        // Parts shift in from the right, so a short address fills the low bytes: "10.1" is
        // 0.0.10.1. A part above 255 carries over: "1.300" is 1 * 256 + 300 = 556 = 2 * 256 + 44,
        // hence 0.0.2.44. Reading stops at the first part that is no number, and a fifth part is
        // ignored.
        const char *address; // dotted form of interfaceAddress
    } cases[] = {
        {{}, 0xD0, 4444, 4443, "0.0.0.0"},
        {{"--no_https"}, 0x50, 4444, 0, "0.0.0.0"},
        {{"-p", "8080", "--only_https"}, 0x90, 0, 4443, "0.0.0.0"},
        {{"--only_https", "-p", "8080"}, 0x90, 8080, 4443, "0.0.0.0"},
        {{"--no_https", "-P", "8443"}, 0x50, 4444, 8443, "0.0.0.0"},
        {{"--only_ipv6"}, 0xE0, 4444, 4443, "0.0.0.0"},
        {{"--enable_ipv6"}, 0xF0, 4444, 4443, "0.0.0.0"},
        {{"--only_ipv6", "--enable_ipv6"}, 0xE0, 4444, 4443, "0.0.0.0"},
        {{"-d", "-y"}, 0xD3, 4444, 4443, "0.0.0.0"},
        {{"-dx", "-yes"}, 0xD3, 4444, 4443, "0.0.0.0"},
        {{"-p", "1", "-p", "2"}, 0xD0, 2, 4443, "0.0.0.0"},
        {{"-p", "70000", "-P", "-1"}, 0xD0, 4464, 65535, "0.0.0.0"},
        {{"-p", "abc", "-P", "99999999999999999999"}, 0xD0, 0, 65535, "0.0.0.0"},
        {{"-n", "192.168.1.10"}, 0xD0, 4444, 4443, "192.168.1.10"},
        {{"-n", "10.1"}, 0xD0, 4444, 4443, "0.0.10.1"},
        {{"-n", "1.300"}, 0xD0, 4444, 4443, "0.0.2.44"},
        {{"-n", "0x0A.1.2.3"}, 0xD0, 4444, 4443, "10.1.2.3"},
        {{"-n", "1.2.3.4.5"}, 0xD0, 4444, 4443, "1.2.3.4"},
        {{"-n", "1.2.x"}, 0xD0, 4444, 4443, "0.0.1.2"},
        {{"-n", "bad"}, 0xD0, 4444, 4443, "0.0.0.0"},
    };
    for (const Case &c : cases) {
        Args a(c.args);
        std::string name = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
        EXPECT_EQ(o.action, CommandLineAction::Run) << name;
        EXPECT_EQ(ProgramOptions.flags, c.flags) << name;
        EXPECT_EQ(ProgramOptions.httpPort, c.http) << name;
        EXPECT_EQ(ProgramOptions.httpsPort, c.https) << name;
        char text[INET_ADDRSTRLEN];
        // interfaceAddress is put into in_addr unchanged, so this also checks that it is stored in
        // network byte order, as inet_ntop expects.
        in_addr addr{ProgramOptions.interfaceAddress};
        EXPECT_STREQ(inet_ntop(AF_INET, &addr, text, sizeof text), c.address) << name;
    }
}

// A value is taken even when it begins with a dash: "-T -tmpl" sets the template path to "-tmpl"
// and does not report an unknown option.
TEST(CommandLineParse, PathsAndSwitchesTakeTheNextArgumentWhole)
{
    Args a({"-c", "conf.dat", "-T", "-tmpl", "-k", "k.pem", "-s", "c.pem", "-F", "f.tar", "-C", "text", "-g",
            "trace.log", "-o"});
    CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
    ASSERT_EQ(o.action, CommandLineAction::Run);
    EXPECT_STREQ(ProgramOptions.paths[PATH_SETTINGS], "conf.dat");
    EXPECT_STREQ(ProgramOptions.paths[PATH_TEMPLATE], "-tmpl");
    EXPECT_STREQ(ProgramOptions.paths[PATH_HTTPS_KEY], "k.pem");
    EXPECT_STREQ(ProgramOptions.paths[PATH_HTTPS_CERT], "c.pem");
    EXPECT_STREQ(ProgramOptions.paths[PATH_CONTAINER], "f.tar");
    EXPECT_STREQ(ProgramOptions.paths[PATH_C_TEXT], "text");
    EXPECT_STREQ(ProgramOptions.traceFile, "trace.log");
    EXPECT_TRUE(ProgramOptions.osControlWanted);
    EXPECT_TRUE(ProgramOptions.filesWanted);

    // The options live in one global, so a second parse without arguments has to clear what the
    // first one set.
    Args none(std::vector<std::string>{});
    parseCommandLineOutcome(none.argc(), none.argv());
    // The parse leaves paths that were not given as null. Defaults are filled in later by
    // runCommandLineAction, which this test does not call.
    for (const char *p : ProgramOptions.paths)
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ProgramOptions.traceFile, nullptr);
    EXPECT_FALSE(ProgramOptions.osControlWanted);
    EXPECT_FALSE(ProgramOptions.filesWanted);
}

// Commas and blanks separate the folders, and empty pieces are skipped. A piece that starts with a
// dash ends the list, so "a,-b,c" yields only "a" and drops "c" as well.
TEST(CommandLineParse, WebRootListsAreCutAtCommasAndBlanks)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> roots;
        // Shows whether an argument was used up by -r: in "-r -d" the flags stay 0xD0 without the
        // 0x01 of -d, so -d was taken as the list and not as an option.
        uint32_t flags;
    } cases[] = {
        {{"-r", "www,extra", "-r", "more"}, {"www", "extra", "more"}, 0xD0},
        {{"-r", "a, b  ,,c"}, {"a", "b", "c"}, 0xD0},
        {{"-r", "a,-b,c"}, {"a"}, 0xD0},
        {{"-r", "-d"}, {}, 0xD0},
        {{"-r"}, {}, 0xD0},
        {{"-r", ""}, {}, 0xD0},
        {{"-r", ", a,"}, {"a"}, 0xD0},
        {{"-rx", "/srv/www", "-y"}, {"/srv/www"}, 0xD2},
    };
    for (const Case &c : cases) {
        Args a(c.args);
        std::string name = c.args.size() > 1 ? c.args[1] : "(missing)";
        CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
        EXPECT_EQ(o.action, CommandLineAction::Run) << name;
        EXPECT_EQ(o.out, "") << name;
        EXPECT_EQ(ProgramOptions.flags, c.flags) << name;
        // Must stop the test on a mismatch, because the loop below reads as many slots as the row
        // expects.
        ASSERT_EQ(ProgramOptions.webRootCount, c.roots.size()) << name;
        for (size_t i = 0; i < c.roots.size(); i++)
            EXPECT_EQ(str(ProgramOptions.paths[i]), c.roots[i]) << name;
    }
}

// The web roots share the paths array with the named paths, so a root too many must not be written
// past the eighth slot. The first list fills slots 0 to 5, "7" and "8" fill slots 6 and 7, and "9"
// and "10" are dropped.
TEST(CommandLineParse, NinthWebRootIsIgnoredAndLeavesTheSettingsPath)
{
    Args a({"-c", "conf.dat", "-r", "1,2,3,4,5,6", "-r", "7 8 9", "-r", "10"});
    CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
    // Too many folders is only a warning: the program still runs, with the messages in o.out.
    ASSERT_EQ(o.action, CommandLineAction::Run);
    EXPECT_EQ(ProgramOptions.webRootCount, 8u);
    EXPECT_STREQ(ProgramOptions.paths[7], "8");
    EXPECT_STREQ(ProgramOptions.paths[PATH_SETTINGS], "conf.dat");
    // EXPECT_STREQ accepts two null pointers as equal, so this checks that the template path is
    // still unset.
    EXPECT_STREQ(ProgramOptions.paths[PATH_TEMPLATE], nullptr);
    EXPECT_EQ(o.out, "Nodeharbor: at most 8 web root folders, \"9\" ignored\n"
                     "Nodeharbor: at most 8 web root folders, \"10\" ignored\n");
}

// ---------------------------------------------------------------- usage text

TEST(CommandLineUsage, MatchesTheGoldenTextByteForByte)
{
    std::string golden = readFile(NODEHARBOR_SOURCE_DIR "/tests/unit/golden/usage.txt");
    // An unreadable golden file comes back empty; stop here so the failure points at the file and
    // not at the usage text.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(usageText(), golden);
    // The golden text has a blank before this newline. The check fails if an editor strips
    // trailing blanks, even when the same blank was lost in the program's text.
    EXPECT_NE(golden.find("service mode service) \n"), std::string::npos);
}

TEST(CommandLineUsage, PrintUsageEndsTheProcessWithCodeZero)
{
    // The call runs in a child process, so its exit doesn't end the test program. The empty
    // pattern accepts any error output.
    EXPECT_EXIT(printUsage(), ::testing::ExitedWithCode(0), "");
}

TEST(CommandLineUsage, ParseEndsTheProcessForUsageErrors)
{
    // parseCommandLine ends the process itself with the outcome's exit code, while
    // parseCommandLineOutcome hands the outcome back. That is why the tables above use the second
    // one.
    Args a({"-x"});
    EXPECT_EXIT(parseCommandLine(a.argc(), a.argv()), ::testing::ExitedWithCode(1), "");
    Args v({"-v"});
    EXPECT_EXIT(parseCommandLine(v.argc(), v.argv()), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- default paths

TEST_F(CommandLine, DefaultPathsLieInThePrivateSettingsFolder)
{
    Args a(std::vector<std::string>{});
    std::string out;
    ASSERT_EQ(run(a, &out), COMMAND_LINE_RUN);
    EXPECT_EQ(out, "");
    std::string folder = dir + "/Tessaline/NodeharborV2";
    EXPECT_EQ(str(ProgramOptions.paths[PATH_SETTINGS]), folder + "/.nodeharbor.dat");
    // The template is the file of the same name directly under APPDATA, the place settingsFilePath
    // gives when its second argument is true.
    EXPECT_EQ(str(ProgramOptions.paths[PATH_TEMPLATE]), dir + "/.nodeharbor.dat");
    EXPECT_EQ(str(ProgramOptions.paths[PATH_HTTPS_KEY]), folder + "/.nodeharbor.key");
    EXPECT_EQ(str(ProgramOptions.paths[PATH_HTTPS_CERT]), folder + "/.nodeharbor.crt");
    // Neither folder exists beforehand, so both levels have to be created by the run, and each
    // with access for the owner alone.
    for (const std::string &f : {dir + "/Tessaline", folder}) {
        struct stat st {};
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << f;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
    }
}

// A settings file given with -c also turns off the default template. Key and certificate get
// defaults only when https is on, each on its own, so "-k k.pem" still gets the default
// certificate. In the last row -P comes after --no_https and sets the https port again, which
// brings the default key back.
TEST_F(CommandLine, DefaultsFillOnlyWhatWasNotGiven)
{
    std::string folder = dir + "/Tessaline/NodeharborV2";
    struct Case {
        std::vector<std::string> args;
        std::string settings, tmpl, key, cert;
    } cases[] = {
        {{"--no_https"}, folder + "/.nodeharbor.dat", dir + "/.nodeharbor.dat", "(null)", "(null)"},
        {{"-c", "my.dat"}, "my.dat", "(null)", folder + "/.nodeharbor.key", folder + "/.nodeharbor.crt"},
        {{"-T", "t.dat", "-k", "k.pem"}, folder + "/.nodeharbor.dat", "t.dat", "k.pem", folder + "/.nodeharbor.crt"},
        {{"--no_https", "-P", "8443", "-s", "c.pem"},
         folder + "/.nodeharbor.dat",
         dir + "/.nodeharbor.dat",
         folder + "/.nodeharbor.key",
         "c.pem"},
    };
    for (Case &c : cases) {
        Args a(c.args);
        std::string out;
        ASSERT_EQ(run(a, &out), COMMAND_LINE_RUN) << c.args[0];
        EXPECT_EQ(str(ProgramOptions.paths[PATH_SETTINGS]), c.settings) << c.args[0];
        EXPECT_EQ(str(ProgramOptions.paths[PATH_TEMPLATE]), c.tmpl) << c.args[0];
        EXPECT_EQ(str(ProgramOptions.paths[PATH_HTTPS_KEY]), c.key) << c.args[0];
        EXPECT_EQ(str(ProgramOptions.paths[PATH_HTTPS_CERT]), c.cert) << c.args[0];
    }
}

TEST_F(CommandLine, WithoutASettingsFolderOnlyExplicitPathsRun)
{
    // With all three variables gone there is no base for the settings folder; SetUp has set only
    // APPDATA, and the others may come from the caller's environment.
    unsetenv("APPDATA");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    Args a(std::vector<std::string>{});
    std::string out;
    EXPECT_EQ(run(a, &out), 1);
    EXPECT_EQ(out, "Unable to find APPDATA directory to store settings\n"
                   "please specify a settings file with -c option\n");
    // With -c the settings need no default, and --no_https removes the need for a key and a
    // certificate, so the missing folder no longer matters.
    Args given({"-c", "conf.dat", "--no_https"});
    EXPECT_EQ(run(given, &out), COMMAND_LINE_RUN);
    EXPECT_EQ(out, "");
}

TEST_F(CommandLine, SettingsFilePathFollowsTheFolderRule)
{
    // Trailing slashes on the base folder must not show up in the result, for either location.
    setenv("APPDATA", (dir + "//").c_str(), 1);
    // The returned string is allocated and belongs to the caller, which has to free it. The second
    // argument chooses between the current folder (false) and the old place directly under the
    // base (true).
    char *current = settingsFilePath(".nodeharbor.dat", false);
    char *old = settingsFilePath(".nodeharbor.dat", true);
    EXPECT_EQ(std::string(current), dir + "/Tessaline/NodeharborV2/.nodeharbor.dat");
    EXPECT_EQ(std::string(old), dir + "/.nodeharbor.dat");
    free(current);
    free(old);

    // XDG_CONFIG_HOME is consulted once APPDATA is absent; while both are set APPDATA would hide
    // it.
    unsetenv("APPDATA");
    setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    char buf[1024];
    ASSERT_TRUE(settingsFilePathInto(buf, "f", false));
    EXPECT_EQ(std::string(buf), dir + "/xdg/Tessaline/NodeharborV2/f");

    // The base has 1001 characters, and "/Tessaline/NodeharborV2/" with the file name adds 39,
    // which makes 1040 and overruns the 1024 bytes of buf. The call then returns false and leaves
    // an empty string, not a cut path.
    setenv("APPDATA", ("/" + std::string(1000, 'a')).c_str(), 1);
    EXPECT_FALSE(settingsFilePathInto(buf, ".nodeharbor.dat", false));
    EXPECT_STREQ(buf, "");
}

TEST(CommandLinePaths, SettingsFilePathEndsTheProcessWithoutAFolder)
{
    unsetenv("APPDATA");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    // Unlike settingsFilePathInto, which returns false for a path that does not fit, this variant
    // does not return when no folder is found. It exits with code 1, hence the child process.
    EXPECT_EXIT(settingsFilePath(".nodeharbor.dat", false), ::testing::ExitedWithCode(1), "");
}

// The join edits the folder in place and returns the new length, or -1 if it doesn't fit. "."
// parts vanish and ".." removes the last folder, those just added included: /home/u with
// "a/../../b" goes to /home/u/a, /home/u, /home and then /home/b. At the root ".." has no effect,
// and a leading slash in rel does not make it absolute.
TEST(CommandLinePaths, JoinClimbsOnDotDotAndKeepsTheRoot)
{
    struct Case {
        const char *dir, *rel, *expect;
    } cases[] = {
        {"/home/u", "conf.dat", "/home/u/conf.dat"},
        {"/home/u/", "/conf.dat", "/home/u/conf.dat"},
        {"/home/u", "./a/./b", "/home/u/a/b"},
        {"/home/u", "../x/conf.dat", "/home/x/conf.dat"},
        {"/home/u", "a/../../b", "/home/b"},
        {"/home", "../../../etc", "/etc"},
        {"/", "x", "/x"},
        {"/", "..", "/"},
        {"rel", "x", "rel/x"},
        {"", "x", "x"},
    };
    for (const Case &c : cases) {
        char buf[64];
        strcpy(buf, c.dir);
        EXPECT_EQ(pathJoinClimbing(buf, sizeof buf, c.rel), int(strlen(c.expect))) << c.dir << " + " << c.rel;
        EXPECT_STREQ(buf, c.expect) << c.dir << " + " << c.rel;
    }
    // Room for 11 characters and the terminator. "/home/u/abcd" needs 12 and is refused with the
    // buffer unchanged, which lets the next call start from the same folder; "/home/u/abc" fits
    // exactly.
    char small[12] = "/home/u";
    EXPECT_EQ(pathJoinClimbing(small, sizeof small, "abcd"), -1);
    EXPECT_STREQ(small, "/home/u");
    EXPECT_EQ(pathJoinClimbing(small, sizeof small, "abc"), 11);
    EXPECT_STREQ(small, "/home/u/abc");
}

// ---------------------------------------------------------------- service
namespace {

// Splits a service argument string the way the service manager does:
// blank-separated words, double quotes with C escapes.
std::vector<std::string> splitServiceWords(const std::string &s)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        // Skips runs of blanks, because the argument string holds double blanks such as " -d  -p"
        // that must not produce empty words.
        while (i < s.size() && s[i] == ' ')
            i++;
        // Only trailing blanks were left, so there is no further word to add.
        if (i >= s.size())
            break;
        std::string w;
        if (s[i] == '"') {
            for (i++; i < s.size() && s[i] != '"'; i++) {
                // Takes exactly two hex digits. In "\x0ad" the digits are 0a and the d is an
                // ordinary character, so the result is a newline followed by "d".
                if (s[i] == '\\' && s[i + 1] == 'x') {
                    w += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
                    // Moves to the second digit; the loop's own step then goes past it.
                    i += 3;
                } else if (s[i] == '\\') {
                    // After a backslash the next character is taken as it is, which covers an
                    // escaped quote and an escaped backslash.
                    w += s[++i];
                } else {
                    w += s[i];
                }
            }
            // Steps over the closing quote, so it doesn't start a new quoted word.
            i++;
        } else {
            while (i < s.size() && s[i] != ' ')
                w += s[i++];
        }
        words.push_back(w);
    }
    return words;
}

// A copy of the parsed options by value. ProgramOptions is overwritten by the next parse, and its
// pointers refer to the argument vector, so two parses can be compared only through copies.
struct ParsedOptions {
    uint32_t flags;
    uint16_t http, https;
    uint32_t address;
    std::vector<std::string> roots;
    std::vector<std::string> paths;
    std::string trace;
};

// With absolute set, paths are converted the way an install writes them, for the options of the
// installing command line. Without it they are taken as they stand, for the options the service
// has parsed.
ParsedOptions snapshot(bool absolute)
{
    ParsedOptions p{ProgramOptions.flags,
                    ProgramOptions.httpPort,
                    ProgramOptions.httpsPort,
                    ProgramOptions.interfaceAddress,
                    {},
                    {},
                    str(ProgramOptions.traceFile)};
    for (uint32_t i = 0; i < ProgramOptions.webRootCount; i++)
        p.roots.push_back(absolute ? serviceAbsolutePath(ProgramOptions.paths[i]) : ProgramOptions.paths[i]);
    // The order fixes the positions in ParsedOptions::paths; the round-trip test replaces entry 2,
    // the container, by index.
    for (int i : {PATH_SETTINGS, PATH_TEMPLATE, PATH_CONTAINER, PATH_HTTPS_KEY, PATH_HTTPS_CERT}) {
        const char *path = ProgramOptions.paths[i];
        // An unset path stays "(null)" and is not converted, so a missing path can't be taken for
        // the working folder.
        p.paths.push_back(path && absolute ? serviceAbsolutePath(path) : str(path));
    }
    if (absolute && ProgramOptions.traceFile)
        p.trace = serviceAbsolutePath(ProgramOptions.traceFile);
    return p;
}

} // namespace

TEST_F(CommandLine, ServiceArgumentStrings)
{
    // The parent of the test folder, where "../x/./conf.dat" has to end up.
    std::string parent = dir.substr(0, dir.rfind('/'));
    // Without -F the service keeps its files in its own folder.
    const std::string F = std::string(" -F ") + SERVICE_DEFAULT_CONTAINER;
    // The string starts with " -d " whether or not -d was given, and -y, -C and -o are not passed
    // on. Options come out in a fixed order, not the typed one: -n is typed first in the long row
    // and written last. Relative paths are made absolute, since the service can't rely on the
    // installer's working folder.
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    } cases[] = {
        {{"-i"}, " -d " + F},
        {{"-i", "-p", "8080", "-c", "conf.dat", "-o"}, " -d  -p 8080 -c " + dir + "/conf.dat" + F},
        {{"-i", "-y", "-C", "text", "-o", "-d"}, " -d " + F},
        {{"-i", "-d", "-p", "8080", "-d"}, " -d  -p 8080" + F},
        {{"-i", "-c", "/etc/nh/conf.dat"}, " -d  -c /etc/nh/conf.dat" + F},
        {{"-i", "-c", "../x/./conf.dat"}, " -d  -c " + parent + "/x/conf.dat" + F},
        {{"-i", "-r", "www,/srv/extra"}, " -d  -r  " + dir + "/www,/srv/extra" + F},
        {{"-i", "-n", "10.0.0.1", "-g", "t.log", "-F", "f.tar", "-k", "k", "-s", "s", "-T", "t", "-c", "c"},
         " -d  -c " + dir + "/c -T " + dir + "/t -s " + dir + "/s -k " + dir + "/k -F " + dir + "/f.tar -g " + dir +
             "/t.log -n 10.0.0.1"},
        {{"-i", "--only_https"}, " -d  --only_https" + F},
        {{"-i", "--only_https", "-p", "8080"}, " -d  --only_https -p 8080" + F},
        {{"-i", "--no_https"}, " -d  --no_https" + F},
        {{"-i", "--no_https", "-P", "8443"}, " -d  --no_https -P 8443" + F},
        {{"-i", "-P", "8443"}, " -d  -P 8443" + F},
        {{"-i", "--only_ipv6"}, " -d  --only_ipv6" + F},
        {{"-i", "--enable_ipv6"}, " -d  --enable_ipv6" + F},
        {{"-i", "-c", "my conf.dat"}, " -d  -c \"" + dir + "/my conf.dat\"" + F},
        {{"-i", "-n", "1.2.3.4 -o"}, " -d " + F + " -n \"1.2.3.4 -o\""},
        {{"-i", "-g", "a\"b\\c\nd"}, " -d " + F + " -g \"" + dir + "/a\\\"b\\\\c\\x0ad\""},
    };
    for (const Case &c : cases) {
        Args a(c.args);
        CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
        ASSERT_EQ(o.action, CommandLineAction::Install) << c.expect;
        EXPECT_EQ(o.serviceArgs, c.expect);
        EXPECT_EQ(o.serviceArgsError, "") << c.expect;
    }
}

// Installs, splits the resulting string into words, parses those and compares both sets of
// options. This catches a value that is lost or changed on the way, whatever the exact text of the
// string.
TEST_F(CommandLine, InstalledServiceParsesToTheSameOptions)
{
    // Switch order has to survive: "-p 81 --only_https" must come back with http port 0, but
    // "--only_https -p 8080" with 8080. The other rows carry blanks, quotes, a tab and a
    // comma-separated list through the quoting.
    const std::vector<std::vector<std::string>> cases = {
        {"-i"},
        {"-i", "-p", "8080", "-c", "conf.dat"},
        {"-i", "--only_https", "-p", "8080", "-P", "9443", "--enable_ipv6"},
        {"-i", "-p", "81", "--only_https"},
        {"-i", "--no_https", "--only_ipv6", "-r", "a,b c", "-n", "10.1.2.3"},
        {"-i", "-P", "0"},
        {"-i", "-c", "sp ace/x.dat", "-T", "q\"uote", "-g", "semi;colon", "-F", "/abs/f.tar", "-k", "../k"},
        {"-i", "-n", "bad text", "-s", "tab\there"},
    };
    for (const auto &args : cases) {
        Args a(args);
        CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
        ASSERT_EQ(o.action, CommandLineAction::Install);
        ASSERT_EQ(o.serviceArgsError, "") << o.serviceArgs;
        // Has to be taken before the second parse, which overwrites the global options.
        ParsedOptions wanted = snapshot(true);
        // The installing command line has no -d but the string written for the service does, so
        // the second parse carries one flag more.
        wanted.flags |= OPT_SERVICE;
        if (!ProgramOptions.paths[PATH_CONTAINER])
            wanted.paths[2] = SERVICE_DEFAULT_CONTAINER; // the service keeps its files

        Args service(splitServiceWords(o.serviceArgs));
        CommandLineOutcome again = parseCommandLineOutcome(service.argc(), service.argv());
        ASSERT_EQ(again.action, CommandLineAction::Run) << o.serviceArgs;
        // No conversion on this side: the string should already hold absolute paths, and
        // converting them here would hide one that was left relative.
        ParsedOptions got = snapshot(false);
        EXPECT_EQ(got.flags, wanted.flags) << o.serviceArgs;
        EXPECT_EQ(got.http, wanted.http) << o.serviceArgs;
        EXPECT_EQ(got.https, wanted.https) << o.serviceArgs;
        EXPECT_EQ(got.address, wanted.address) << o.serviceArgs;
        EXPECT_EQ(got.roots, wanted.roots) << o.serviceArgs;
        EXPECT_EQ(got.paths, wanted.paths) << o.serviceArgs;
        EXPECT_EQ(got.trace, wanted.trace) << o.serviceArgs;
    }
}

TEST_F(CommandLine, ServiceArgumentsThatCannotBeCarriedRefuseTheInstall)
{
    // Each path has 601 characters. " -d  -c " and the first make 609; " -T " and the second would
    // bring that to 1214, past the length limit, so the string keeps only what came before -T.
    std::string longPath = "/" + std::string(600, 'p');
    Args a({"-i", "-c", longPath, "-T", longPath});
    CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
    EXPECT_EQ(o.serviceArgsError, "service arguments too long");
    EXPECT_EQ(o.serviceArgs, " -d  -c " + longPath);
    std::string out;
    // Parses the same vector again, which works because it has no -r list that the first parse
    // would have cut. The refused install still ends with code 0 and prints the arguments
    // collected so far.
    EXPECT_EQ(run(a, &out), 0);
    EXPECT_EQ(out, "install with args [ -d  -c " + longPath + "]\n" +
                       "ERROR: unable to install service : service arguments too long\n");

    // "www" is harmless on its own, but made absolute from this folder it contains a blank. Blanks
    // and commas separate the items of an -r list, so such a folder would be read back as two.
    std::string blanked = dir + "/with blank";
    ASSERT_EQ(mkdir(blanked.c_str(), 0700), 0);
    ASSERT_EQ(chdir(blanked.c_str()), 0);
    Args r({"-i", "-r", "www"});
    o = parseCommandLineOutcome(r.argc(), r.argv());
    EXPECT_EQ(o.serviceArgsError, "web root folder \"" + blanked + "/www\" holds a blank or a comma");
}

// The default container is an addition: a command line that fitted
// without it still installs, without it, and says what the service lacks.
TEST_F(CommandLine, TheDefaultContainerGoesWhereTheCommandLineHasNoRoomForIt)
{
    std::string program;
    ASSERT_EQ(osServiceProgramPath(&program), 0);
    const std::string F = std::string(" -F ") + SERVICE_DEFAULT_CONTAINER;
    const std::string head = " -d  -c ";
    // The path lengths below are unsigned differences; without this check a long program path
    // could make them wrap to huge values.
    ASSERT_GT(SERVICE_COMMAND_LINE_MAX, program.size() + head.size() + F.size() + 2);
    // The limit covers the program path and the arguments together, so this is what remains for
    // the arguments.
    size_t room = SERVICE_COMMAND_LINE_MAX - program.size();
    const std::string note = std::string("Uploaded files will not be kept across restarts of the service: its "
                                         "command line has no room for \"") +
                             F + "\" (give -F with a shorter path to keep them)\n";
    const struct {
        const char *what;
        // If room were 500 and F 40 characters long, with the 8 of head: a path of 452 keeps F,
        // 453 drops it, 492 is the longest that installs without it, and 493 is too long either
        // way.
        size_t pathLength;
        // The last row keeps F: it is dropped only when that makes the line fit, and here it would
        // not.
        bool withF;
        std::string after; // what the install prints after its arguments
    } cases[] = {
        {"the default container just fits", room - head.size() - F.size(), true, "OpenSCManager failed (2)\n"},
        {"one character more leaves it out", room - head.size() - F.size() + 1, false,
         note + "OpenSCManager failed (2)\n"},
        {"the longest line that installed before", room - head.size(), false, note + "OpenSCManager failed (2)\n"},
        {"too long even without it", room - head.size() + 1, true,
         "Too many arguments for services please contact support@tessaline.example\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The path starts with a slash and so is used unchanged, which keeps its length exactly as
        // the row asks.
        std::string path = "/" + std::string(c.pathLength - 1, 'p');
        Args a({"-i", "-c", path});
        CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
        std::string args = head + path + (c.withF ? F : "");
        EXPECT_EQ(o.serviceArgs, args);
        EXPECT_EQ(o.serviceArgsError, "");
        std::string out;
        EXPECT_EQ(run(a, &out), 0);
        // Where the line fits, the install gets as far as the service manager, which the fixture
        // has made unreachable. The reason after the last colon is empty because the details were
        // already printed on the line before.
        EXPECT_EQ(out, "install with args [" + args + "]\n" + c.after + "ERROR: unable to install service : \n");
    }
}

TEST_F(CommandLine, InstallAndUninstallReportTheServiceFailureAndEndWithZero)
{
    Args i({"-i", "-p", "8080"});
    std::string out;
    EXPECT_EQ(run(i, &out), 0);
    EXPECT_EQ(out, std::string("install with args [ -d  -p 8080 -F ") + SERVICE_DEFAULT_CONTAINER +
                       "]\nOpenSCManager failed (2)\nERROR: unable to install service : \n");
    // Null although the action has run: only a normal start fills in default paths.
    EXPECT_EQ(ProgramOptions.paths[PATH_SETTINGS], nullptr); // no defaults for an install

    Args u({"-u"});
    EXPECT_EQ(run(u, &out), 0);
    EXPECT_EQ(out, "OpenSCManager failed (2)\nERROR: unable to uninstall service ()\n");
}

// ---------------------------------------------------------------- udev rule

TEST_F(CommandLine, UdevRuleIsWrittenForTheVendorsHidrawNodes)
{
    std::string rules = dir + "/rules.d";
    ASSERT_EQ(mkdir(rules.c_str(), 0755), 0);
    setenv(UDEV_RULES_DIR_ENV, rules.c_str(), 1);
    std::string file = rules + "/60-nodeharbor.rules";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the run has to replace it.
    std::ofstream(file) << "stale\n";

    Args a({"--install_udev_rule"});
    std::string out;
    EXPECT_EQ(run(a, &out), 0);
    EXPECT_EQ(out, "UDEV rules written to " + file + "\n");
    std::string text = readFile(file);
    EXPECT_EQ(text, udevRuleText());
    char vendor[8];
    // Four lower-case hex digits with leading zeros, the form in which the rule has to name the
    // vendor.
    snprintf(vendor, sizeof vendor, "%04x", unsigned(NODEHARBOR_USB_VENDOR_ID));
    EXPECT_NE(text.find(std::string("SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"") + vendor +
                        "\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"\n"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto entries = std::filesystem::directory_iterator(rules);
    EXPECT_EQ(std::distance(begin(entries), end(entries)), 1); // no temporary file left beside the rule
    // The fixture does not reset this variable, so remove it before other tests run in the same
    // process.
    unsetenv(UDEV_RULES_DIR_ENV);
}

TEST_F(CommandLine, UdevRuleFailuresNameTheReason)
{
    // One row names a folder that does not exist, the other a plain file where a folder is needed.
    // Each reason stops after "(qapi:" because the table leaves the rest of the message open.
    struct Case {
        std::string dir, reason;
    } cases[] = {
        {dir + "/missing", "Unable to find " + dir + "/missing: No such file or directory (qapi:"},
        {dir + "/plain", "Unable to use " + dir + "/plain: Not a directory (qapi:"},
    };
    std::ofstream(dir + "/plain") << "x";
    for (const Case &c : cases) {
        setenv(UDEV_RULES_DIR_ENV, c.dir.c_str(), 1);
        Args a({"--install_udev_rule"});
        std::string out;
        EXPECT_EQ(run(a, &out), 1);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(out.rfind("ERROR: unable to add UDEV rules : " + c.reason, 0), 0u) << out;
        EXPECT_EQ(out.back(), '\n');
    }
    unsetenv(UDEV_RULES_DIR_ENV);
}

// ---------------------------------------------------------------- -f

TEST_F(CommandLine, FlashChecksTheFileBeforeTheUpdate)
{
    // The largest accepted file has 1038336 bytes. One byte more is refused after the "load" line,
    // while the file at the limit passes the check and goes on to the update, which fails because
    // the API was not started.
    std::string big = dir + "/big.zqb";
    std::string max = dir + "/max.zqb";
    std::ofstream(big, std::ios::binary) << std::string(1038337, 'x');
    std::ofstream(max, std::ios::binary) << std::string(1038336, 'x');
    struct Case {
        std::string file;
        std::string out;
        // True compares the whole output. False compares only its beginning, since that message
        // goes on after "(qprog_old:" with text the row does not state.
        bool whole;
    } cases[] = {
        {dir + "/none.zqb", "load \"" + dir + "/none.zqb\" file\nunable to acces file \"" + dir + "/none.zqb\"\n",
         true},
        {big, "load \"" + big + "\" file\n", true},
        {max, "load \"" + max + "\" file\nAPI not initialized (qprog_old:", false},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        int rc = flashFromCommandLine("SER12345", c.file.c_str());
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1) << c.file;
        EXPECT_EQ(c.whole ? out : out.substr(0, c.out.size()), c.out) << c.file;
    }
}

TEST_F(CommandLine, FlashNeedsALibraryWithUsbDetectionAndNeverFakesSuccess)
{
    std::string fw = dir + "/fw.zqb";
    std::ofstream(fw, std::ios::binary) << "ZQB";
    char err[Q_ERRMSG_SIZE];
    // Started with no flags, so USB detection is off and the first attempt has to be refused with
    // the message checked below.
    ASSERT_EQ(qApiStartup(0, err), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(flashFromCommandLine("SER12345", fw.c_str()), -1);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("You must init the qAPI with Q_DETECT_USB flag (qprog_old:"), std::string::npos) << out;

    // Marked as started with USB detection without claiming the devices,
    // so that parallel test processes do not compete for them.
    qApiCtx.load()->detectFlags |= Q_DETECT_USB;
    testing::internal::CaptureStdout();
    // With the flag set the call gets past that refusal, but no detection has really been started.
    // It still has to return -1 and must not print the success line.
    EXPECT_EQ(flashFromCommandLine("SER12345", fw.c_str()), -1);
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Firmware upgrade succeed"), std::string::npos) << out;
    // Puts the flags back as the startup left them before the matching release.
    qApiCtx.load()->detectFlags &= ~uint32_t(Q_DETECT_USB);
    qApiRelease();
}

// ---------------------------------------------------------------- robustness

TEST_F(CommandLine, RandomArgumentVectorsNeverBreakTheParse)
{
    const std::vector<std::string> pool = {
        "-h",
        "-v",
        "-A",
        "-f",
        "-c",
        "-T",
        "-g",
        "-F",
        "-o",
        "-n",
        "-p",
        "-P",
        "-k",
        "-s",
        "-d",
        "-y",
        "-C",
        "-r",
        "-i",
        "-u",
        "--only_https",
        "--no_https",
        "--only_ipv6",
        "--enable_ipv6",
        "--install_udev_rule",
        "--",
        "-",
        "",
        "x",
        ",",
        " ",
        "a,b",
        "-r,",
        "1.2.3.4",
        "65536",
        "-1",
        "../..",
        "/",
        "a b",
        "-px",
    };
    // The fixed seed gives the same argument vectors on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 20000; iter++) {
        std::vector<std::string> args;
        // Between 0 and 11 arguments; about one in four is junk and the others come from the pool,
        // so that many vectors get past the first option.
        int n = int(rng() % 12);
        for (int i = 0; i < n; i++) {
            if (rng() % 4 == 0) {
                // A length from 0 to 39, so an empty argument occurs here too.
                std::string junk(rng() % 40, '\0');
                // Values from 1 to 255: a zero byte would end the C string early and hide the rest
                // of the junk from the parse.
                for (char &ch : junk)
                    ch = char(1 + rng() % 255);
                args.push_back(junk);
            } else {
                args.push_back(pool[rng() % pool.size()]);
            }
        }
        Args a(args);
        CommandLineOutcome o = parseCommandLineOutcome(a.argc(), a.argv());
        // Holds for each outcome, also when the parse ended early, and guards the slots behind the
        // eight roots in the shared array.
        ASSERT_LE(ProgramOptions.webRootCount, 8u);
        for (uint32_t r = 0; r < ProgramOptions.webRootCount; r++)
            ASSERT_NE(ProgramOptions.paths[r], nullptr);
        // Only outcomes for a normal start are carried out below. Flash, uninstall and udev
        // outcomes are parsed but not run, and for an install just the argument string is checked.
        if (o.action == CommandLineAction::Exit) {
            ASSERT_TRUE(o.exitCode == 0 || o.exitCode == 1);
            ASSERT_FALSE(o.out.empty());
            // The text for -A ends with a pointer to other tools and not with the usual hint, so
            // it is left out of the tail check.
            if (o.exitCode == 1 && o.out.rfind("Nodeharbor: -A", 0) != 0) {
                ASSERT_EQ(o.out.substr(o.out.size() - TRY.size()), TRY);
            }
        } else if (o.action == CommandLineAction::Run) {
            std::string out;
            testing::internal::CaptureStdout();
            int code = runCommandLineAction(o);
            fflush(stdout);
            out = testing::internal::GetCapturedStdout();
            // SetUp has provided a settings folder, so a normal start can't fail for lack of one,
            // whatever the random arguments left unset.
            ASSERT_EQ(code, COMMAND_LINE_RUN) << out;
            ASSERT_NE(ProgramOptions.paths[PATH_SETTINGS], nullptr);
        } else if (o.action == CommandLineAction::Install) {
            // The length limit and the leading " -d" hold even when serviceArgsError is set,
            // because the string then keeps the part that fitted.
            ASSERT_LT(o.serviceArgs.size(), 1024u);
            ASSERT_EQ(o.serviceArgs.rfind(" -d", 0), 0u);
        }
    }
}
