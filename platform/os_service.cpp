/*
 * Connects the program to systemd in both directions. One half builds a unit file's text, writes
 * or removes it in the unit folder, and runs systemctl. The other half reports state to the
 * manager: osServiceNotifyInit reads the environment once and opens a datagram socket, after which
 * osServiceNotify sends through it. That half shares notifyTarget and notifyFd, where a descriptor
 * of -1 means notification is off.
 */
#include "platform/os_service.h"

#include "platform/os_file.h"
#include "platform/os_spawn.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr unsigned UNIT_FILE_MODE = 0644;
constexpr const char *UNIT_SUFFIX = ".service";

// Taken from the environment once, before other threads exist, and only
// read afterwards.
struct NotifyTarget {
    sockaddr_un address{};
    socklen_t length = 0;
    uint64_t watchdogUsec = 0;
};
NotifyTarget notifyTarget;
std::atomic<int> notifyFd{-1};

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A line break inside a value would end the unit line and start another directive. Tabs are
// refused as well, while bytes from 0x80 up pass, so UTF-8 text is accepted.
bool oneLine(std::string_view text)
{
    for (char c : text)
        if (isControlByte(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Characters the manager takes literally in an unquoted word.
bool plainCharacter(unsigned char c)
{
    // The test of c comes first because strchr also finds the terminating zero.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c && strchr("/._-+,:@=", c));
}

// A value of a unit line: '%' starts a specifier there, so it is doubled.
std::string unitValue(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += '%';
        out += c;
    }
    return out;
}

// An environment entry in double quotes, as the manager reads them.
bool environmentWord(std::string_view entry, std::string *out)
{
    // An entry such as A=5% "x" comes out as "A=5%% \"x\"", quotes included.
    if (!oneLine(entry) || entry.find('=') == std::string_view::npos)
        return false;
    std::string q = "\"";
    for (char c : entry) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    *out = unitValue(q + "\"");
    return true;
}

const char *systemctlProgram()
{
    const char *p = getenv(OS_SERVICE_SYSTEMCTL_ENV);
    return p && *p ? p : OS_SERVICE_SYSTEMCTL;
}

// NOTIFY_SOCKET: an absolute path, or '@' and the rest of an abstract name.
bool notifyAddress(const char *text, NotifyTarget *target)
{
    size_t len = strlen(text);
    // The strict length limit leaves room for the zero that ends a path.
    if (len < 2 || (text[0] != '/' && text[0] != '@') || len >= sizeof target->address.sun_path)
        return false;
    target->address.sun_family = AF_UNIX;
    memcpy(target->address.sun_path, text, len);
    if (text[0] == '@')
        target->address.sun_path[0] = 0;
    // A path's length includes its terminating zero, an abstract name's does not: "/run/n" adds 7
    // to the offset, "@abc" adds 4.
    target->length = socklen_t(offsetof(sockaddr_un, sun_path) + len + (text[0] == '/' ? 1 : 0));
    return true;
}

uint64_t watchdogPeriod(const char *usecText, const char *pidText)
{
    if (!usecText || !*usecText)
        return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long long usec = strtoull(usecText, &end, 10);
    // strtoull accepts "-5" and wraps it to a huge number, hence the test for the sign.
    if (*end || errno || usec == 0 || usecText[0] == '-')
        return 0;
    // The variables can be inherited from a parent process; a period meant for another pid is
    // ignored. Without a pid the period is taken as ours.
    if (pidText && *pidText) {
        errno = 0;
        long pid = strtol(pidText, &end, 10);
        if (*end || errno || pid != long(getpid()))
            return 0;
    }
    return usec;
}

} // namespace

bool osServiceCommandWord(std::string_view word, OsCommandWord place, std::string *out)
{
    if (!oneLine(word))
        return false;
    // An empty word must be quoted, or it would vanish from the command line.
    bool plain = !word.empty();
    for (char c : word)
        plain = plain && plainCharacter(static_cast<unsigned char>(c));
    std::string w = plain ? "" : "\"";
    for (char c : word) {
        // The manager expands $ in arguments, so the argument a $b becomes "a $$b". In the
        // program's place the $ stays single.
        if (c == '%' || (c == '$' && place == OsCommandWord::Argument))
            w += c;
        else if (!plain && (c == '"' || c == '\\'))
            w += '\\';
        w += c;
    }
    if (!plain)
        w += '"';
    *out = w;
    return true;
}

bool osServiceUnitText(const OsServiceUnit &unit, std::string *text)
{
    if (unit.command.empty() || unit.command[0].empty() || unit.command[0][0] != '/')
        return false;
    if (!oneLine(unit.description) || !oneLine(unit.stateDirectory))
        return false;
    // Built in a local string, so *text is untouched when a later value is refused.
    std::string t;
    for (const std::string &line : unit.comment) {
        if (!oneLine(line))
            return false;
        t += line.empty() ? "#\n" : "# " + line + "\n";
    }
    std::string exec;
    for (size_t i = 0; i < unit.command.size(); i++) {
        std::string w;
        if (!osServiceCommandWord(unit.command[i], i == 0 ? OsCommandWord::Program : OsCommandWord::Argument, &w))
            return false;
        exec += (i == 0 ? "" : " ") + w;
    }
    t += "[Unit]\n";
    t += "Description=" + unitValue(unit.description) + "\n";
    t += "After=network.target\n";
    t += "\n[Service]\n";
    // With this type the manager counts the service as started only once it receives READY=1, so
    // the program has to send that through osServiceNotify.
    t += "Type=notify\n";
    t += "ExecStart=" + exec + "\n";
    t += "Restart=on-success\n";
    t += "TimeoutStopSec=" + std::to_string(unit.stopTimeoutMs) + "ms\n";
    for (const std::string &entry : unit.environment) {
        std::string e;
        if (!environmentWord(entry, &e))
            return false;
        t += "Environment=" + e + "\n";
    }
    if (!unit.stateDirectory.empty()) {
        t += "StateDirectory=" + unitValue(unit.stateDirectory) + "\n";
        t += "StateDirectoryMode=0700\n";
    }
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    *text = t;
    return true;
}

std::string osServiceUnitDir()
{
    const char *dir = getenv(OS_SERVICE_UNIT_DIR_ENV);
    return dir && *dir ? dir : OS_SERVICE_UNIT_DIR;
}

std::string osServiceUnitPath(const char *name) { return osServiceUnitDir() + "/" + name + UNIT_SUFFIX; }

int osServiceManagerOpen()
{
    std::string dir = osServiceUnitDir();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    // Creating or removing a file in a folder takes both write and search permission on it.
    return access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : -1;
}

bool osServiceUnitExists(const char *name)
{
    struct stat st {};
    // lstat makes a symbolic link count as a unit even when its target is gone.
    return lstat(osServiceUnitPath(name).c_str(), &st) == 0;
}

int osServiceWriteUnit(const char *name, const std::string &text)
{
    // Cleared first so that a failure which sets no errno can be told apart and reported as EIO.
    errno = 0;
    if (osWriteFileAtomic(osServiceUnitPath(name).c_str(), text.data(), text.size(), UNIT_FILE_MODE) != 0) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

int osServiceRemoveUnit(const char *name) { return unlink(osServiceUnitPath(name).c_str()) == 0 ? 0 : -1; }

int osServiceControl(const char *verb, const char *name, int *exitStatus)
{
    std::string unit = name ? std::string(name) + UNIT_SUFFIX : std::string();
    // Without a name the list ends right after the verb. The pointer into unit stays valid because
    // unit lives until the call returns.
    const char *argv[] = {systemctlProgram(), verb, name ? unit.c_str() : nullptr, nullptr};
    return osRunProgram(argv, exitStatus);
}

int osServiceProgramPath(std::string *path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0)
        return -1;
    // readlink cuts silently and adds no zero, so a completely filled buffer is treated as too
    // long.
    if (size_t(n) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path->assign(buf, size_t(n));
    return 0;
}

// Removes the variables at the end so that programs started later do not inherit them. Calling it
// again without setting them anew therefore turns notification off.
void osServiceNotifyInit()
{
    const char *socketName = getenv("NOTIFY_SOCKET");
    NotifyTarget target;
    int fd = -1;
    if (socketName && notifyAddress(socketName, &target)) {
        target.watchdogUsec = watchdogPeriod(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"));
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            // The address is stored before the descriptor is published, so a thread that sees the
            // descriptor also sees its address. The exchange hands back the previous descriptor,
            // which is closed below.
            notifyTarget = target;
            fd = notifyFd.exchange(fd);
        }
    } else {
        notifyTarget = NotifyTarget{};
        fd = notifyFd.exchange(-1);
    }
    if (fd >= 0)
        close(fd);
    // NOLINTBEGIN(concurrency-mt-unsafe): called before any other thread exists
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    // NOLINTEND(concurrency-mt-unsafe)
}

bool osServiceNotifyEnabled() { return notifyFd.load() >= 0; }

// Returns 0 when notification is off too; osServiceNotifyEnabled tells the two cases apart.
int osServiceNotify(const char *state)
{
    int fd = notifyFd.load();
    if (fd < 0)
        return 0;
    ssize_t n;
    do {
        n = sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&notifyTarget.address),
                   notifyTarget.length);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : 0;
}

uint64_t osServiceWatchdogUsec() { return osServiceNotifyEnabled() ? notifyTarget.watchdogUsec : 0; }

void osSyslogError(const char *ident, const char *text)
{
    // openlog may keep the ident pointer rather than a copy, so the log is closed again before
    // returning to the caller who owns it.
    openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_ERR, "%s", text);
    closelog();
}
