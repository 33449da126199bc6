// The service layer: command-line words as the service manager reads them,
// the notification socket and watchdog rules, the length rule of the
// install, and the shutdown program's outcomes.
#include "host/service.h"
#include "oslib/hublog.h"
#include "platform/os_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// A fresh folder, removed with what it holds at the end of the test.
struct TempFolder {
    std::string path;
    TempFolder()
    {
        char tmpl[] = "/tmp/nhsvc-XXXXXX";
        // mkdtemp writes the name over the X's, so the template has to be a writable array.
        path = mkdtemp(tmpl);
    }
    // Runs as well when a failed ASSERT returns from the test early.
    ~TempFolder() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened reads as empty text, so it shows as a mismatch in the caller's
// check.
std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeScript(const std::string &path, const std::string &body)
{
    // The unnamed stream closes at the end of this statement. The script must be complete and
    // closed before it is run, since Linux refuses to execute a file that is open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

std::string logText()
{
    std::string all(LOG_RING_SIZE, '\0');
    all.resize(LogRingRead(0, all.data(), all.size()));
    return all;
}

// A datagram socket bound to name ('@' first: an abstract name).
int boundSocket(const std::string &name)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    // Counts the name without an end byte. In an abstract name each byte within the length belongs
    // to the name, so one zero more would bind another address.
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@')
        a.sun_path[0] = 0;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0) << name;
    // A datagram that never comes then ends receive() with "<nothing>" after 5 seconds, where the
    // test would otherwise hang.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string receive(int fd)
{
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<nothing>" : std::string(buf, size_t(n));
}

} // namespace

TEST(ServiceUnit, CommandWordsReadBackAsWritten)
{
    constexpr OsCommandWord arg = OsCommandWord::Argument, program = OsCommandWord::Program;
    struct Case {
        OsCommandWord place;
        // An empty word needs its quotes or it would vanish from the line. Inside quotes, '"' and
        // '\' get a backslash, while '%' and an argument's '$' are doubled because the manager
        // would expand them.
        const char *word, *written;
    } cases[] = {
        {program, "/usr/bin/nodeharbor", "/usr/bin/nodeharbor"},
        {arg, "-d", "-d"},
        {arg, "", "\"\""},
        {arg, "/a b/c", "\"/a b/c\""},
        {arg, "say \"hi\"", "\"say \\\"hi\\\"\""},
        {arg, "back\\slash", "\"back\\\\slash\""},
        {arg, "it's", "\"it's\""},
        {arg, "100%", "\"100%%\""},
        {arg, "$HOME", "\"$$HOME\""},
        {arg, "a;b", "\"a;b\""},
        // The manager reads the program's '$' as it stands ("$$" would stay
        // two), but its '%' as a specifier.
        {program, "/opt/$x/nodeharbor", "\"/opt/$x/nodeharbor\""},
        {program, "/opt/100% a$/nh", "\"/opt/100%% a$/nh\""},
    };
    for (const Case &c : cases) {
        std::string out;
        ASSERT_TRUE(osServiceCommandWord(c.word, c.place, &out)) << c.word;
        EXPECT_EQ(out, c.written) << c.word;
    }
    // Words with control characters are refused, and the caller's string stays as it was, with no
    // half-written word in it.
    for (const char *bad : {"line\nbreak", "tab\there", "del\x7f"}) {
        std::string out = "kept";
        EXPECT_FALSE(osServiceCommandWord(bad, arg, &out)) << bad;
        EXPECT_EQ(out, "kept");
    }
    std::string text;
    // The argument string is split and written again word by word: the double blanks go, "/$x"
    // becomes "/$$x" in quotes, and the program keeps its single '$'.
    ASSERT_TRUE(serviceUnitText("/opt/$x/nodeharbor", " -d  -c /$x", 20000, &text));
    EXPECT_NE(text.find("\nExecStart=\"/opt/$x/nodeharbor\" -d -c \"/$$x\"\n"), std::string::npos) << text;
}

TEST(ServiceUnit, ArgumentStringSplitsIntoTheWordsItWasBuiltFrom)
{
    std::vector<std::string> words;
    // Without the C++ escapes the long word is "/a b/\"q\"\\x" in its quotes. It comes back as one
    // word, its blank kept and one backslash taken from each pair.
    ASSERT_TRUE(serviceSplitArgs(" -d -p 8080  -d  -c \"/a b/\\\"q\\\"\\\\x\" -n 1.2.3.4", &words));
    EXPECT_EQ(words, (std::vector<std::string>{"-d", "-p", "8080", "-d", "-c", "/a b/\"q\"\\x", "-n", "1.2.3.4"}));
    // \x with two hex digits is one byte, here a line feed, and a pair of quotes with nothing
    // inside is still a word.
    ASSERT_TRUE(serviceSplitArgs(" -c \"/x\\x0ay\" \"\"", &words));
    EXPECT_EQ(words, (std::vector<std::string>{"-c", "/x\ny", ""}));
    // In order: a quote left open, an unknown escape, text right after a closing quote, and \x
    // with a single digit.
    for (const char *bad : {" -c \"open", " -c \"bad\\q\"", " -c \"a\"b", " -c \"\\x4\""})
        EXPECT_FALSE(serviceSplitArgs(bad, &words)) << bad;
    // A word that cannot stand on a unit line makes no unit.
    std::string text = "kept";
    EXPECT_FALSE(serviceUnitText("/usr/bin/nodeharbor", " -d  -c \"/x\\x0ay\"", 20000, &text));
    // Here the program is at fault and not the arguments: its path must be absolute.
    EXPECT_FALSE(serviceUnitText("relative/nodeharbor", " -d ", 20000, &text));
    EXPECT_EQ(text, "kept");
}

TEST(ServiceUnit, InstallRefusesACommandLineLongerThanItsLimit)
{
    TempFolder temp;
    const std::string &dir = temp.path;
    std::string ctl = dir + "/systemctl";
    writeScript(ctl, "echo \"$@\" >> " + dir + "/calls\n");
    // With these two variables the unit goes into the temporary folder and the script is called,
    // so the machine's own services are left alone.
    setenv(OS_SERVICE_UNIT_DIR_ENV, dir.c_str(), 1);
    setenv(OS_SERVICE_SYSTEMCTL_ENV, ctl.c_str(), 1);
    std::string program;
    ASSERT_EQ(osServiceProgramPath(&program), 0);
    // Keeps the unsigned subtraction below from wrapping; 4 is the length of " -d ".
    ASSERT_LT(program.size() + 4, SERVICE_COMMAND_LINE_MAX);
    // Program and arguments together come to exactly SERVICE_COMMAND_LINE_MAX characters, so the
    // "x" added below makes it one too many.
    std::string fits = " -d " + std::string(SERVICE_COMMAND_LINE_MAX - program.size() - 4, 'x');

    testing::internal::CaptureStdout();
    EXPECT_LT(serviceInstall(1, (fits + "x").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Too many arguments for services please contact support@tessaline.example\n");
    EXPECT_FALSE(osServiceUnitExists(SERVICE_NAME));

    testing::internal::CaptureStdout();
    EXPECT_EQ(serviceInstall(1, fits.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service successfully installed\n");
    std::string unit = readFile(osServiceUnitPath(SERVICE_NAME));
    EXPECT_NE(unit.find("ExecStart=" + program + fits + "\n"), std::string::npos) << unit;
    // The script appends, so these two lines alone also show that the refused install called
    // nothing, and that enable comes before start.
    EXPECT_EQ(readFile(dir + "/calls"), "enable qNodeharbor.service\nstart qNodeharbor.service\n");
}

TEST(ServiceNotify, DatagramsReachPathAndAbstractSockets)
{
    TempFolder temp;
    const std::string &dir = temp.path;
    // Abstract names are no files in the test's folder but are shared with other processes, so the
    // process id keeps two runs apart.
    std::string abstractName = "@nhsvc-test-" + std::to_string(getpid());
    for (const std::string &name : {dir + "/notify", abstractName}) {
        // The receiver has to be bound first, as a datagram to a name nobody holds is an error.
        int fd = boundSocket(name);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        osServiceNotifyInit();
        EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr); // programs we start do not inherit it
        ASSERT_TRUE(osServiceNotifyEnabled());
        EXPECT_EQ(osServiceNotify("READY=1\nSTATUS=Serving"), 0);
        EXPECT_EQ(receive(fd), "READY=1\nSTATUS=Serving") << name;
        close(fd);
    }
    // A socket that is gone is an error the caller can report; no socket
    // at all is no error.
    unlink((dir + "/notify").c_str());
    setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
    osServiceNotifyInit();
    EXPECT_EQ(osServiceNotify("READY=1"), -1);
    // An address is an absolute path or '@' with a name after it. Anything else counts as no
    // socket, so a notification then gives 0 and not -1.
    for (const char *bad : {"", "relative/name", "@"}) {
        setenv("NOTIFY_SOCKET", bad, 1);
        osServiceNotifyInit();
        EXPECT_FALSE(osServiceNotifyEnabled()) << bad;
        EXPECT_EQ(osServiceNotify("READY=1"), 0);
    }
}

TEST(ServiceNotify, WatchdogPeriodOnlyWhenAskedOfThisProcess)
{
    std::string me = std::to_string(getpid());
    struct Case {
        const char *usec, *pid;
        // 0 means no watchdog: the process id is not ours or no number, or the period is missing,
        // zero, negative or no number.
        uint64_t period;
    } cases[] = {
        {"500000", nullptr, 500000}, {"500000", me.c_str(), 500000},
        {"500000", "1", 0},          {"500000", "x", 0},
        {"0", nullptr, 0},           {"abc", nullptr, 0},
        {"-5", nullptr, 0},          {nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        // The init call takes these variables out of the environment, so each row sets them anew.
        // Nobody listens at this name, as nothing is sent.
        setenv("NOTIFY_SOCKET", "@nhsvc-watchdog", 1);
        c.usec ? setenv("WATCHDOG_USEC", c.usec, 1) : unsetenv("WATCHDOG_USEC");
        c.pid ? setenv("WATCHDOG_PID", c.pid, 1) : unsetenv("WATCHDOG_PID");
        osServiceNotifyInit();
        EXPECT_EQ(osServiceWatchdogUsec(), c.period) << (c.usec ? c.usec : "-") << " " << (c.pid ? c.pid : "-");
        EXPECT_EQ(getenv("WATCHDOG_USEC"), nullptr);
        EXPECT_EQ(getenv("WATCHDOG_PID"), nullptr);
    }
}

TEST(ServiceShutdown, RunsTheProgramWithItsArgumentsAndLogsFailures)
{
    LogInit();
    TempFolder temp;
    const std::string &dir = temp.path;
    std::string record = dir + "/argv";
    std::string ok = dir + "/ok", failing = dir + "/failing";
    // Puts the program's name and each argument on a line of its own, so a message with blanks can
    // be told from several words.
    writeScript(ok, "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + "\n");
    writeScript(failing, "exit 3\n");

    // Each call below runs the program named here, so the machine's own shutdown program is never
    // started.
    setenv(SHUTDOWN_PROGRAM_ENV, ok.c_str(), 1);
    EXPECT_EQ(osShutdownNow(), 0);
    // The whole message is the third argument after the program's name: it arrives as one word,
    // not split at its blanks.
    EXPECT_EQ(readFile(record), ok + "\n-P\nnow\nThe Node harbor is shutting down your computer\n");
    EXPECT_EQ(logText().find("Shutdown: failed"), std::string::npos);

    setenv(SHUTDOWN_PROGRAM_ENV, failing.c_str(), 1);
    EXPECT_EQ(osShutdownNow(), -1);
    // The code is the script's own exit status, 3.
    EXPECT_NE(logText().find("Shutdown: failed with code 00000003\n"), std::string::npos) << logText();

    setenv(SHUTDOWN_PROGRAM_ENV, (dir + "/missing").c_str(), 1);
    EXPECT_EQ(osShutdownNow(), -1);
    // No program ran that could give an exit status; 2 is the value of ENOENT, no such file.
    EXPECT_NE(logText().find("Shutdown: failed with code 00000002\n"), std::string::npos) << logText();
}
