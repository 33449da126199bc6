#include "httpsupport/settingsfile.h"

#include "httpsupport/apitree.h"
#include "httpsupport/attrs.h"
#include "httpsupport/httpreq.h"
#include "httpsupport/settings.h"
#include "httpsupport/strym.h"
#include "httpsupport/testseams.h"
#include "oslib/hub_limits.h"
#include "oslib/hublog.h"
#include "oslib/nic_os.h"
#include "platform/os_clock.h"
#include "platform/os_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

SettingsFilePaths settingsFilePaths = {};

namespace {

const char FILE_KEY[] = "QQ_FILE";
const char DATE_KEY[] = "QQ_DATE";
const char FILE_TITLE[] = "Tessaline Nodeharbor Configuration File v1.0";
const char REPLY_OK[] = "OK\r\n\r\n";
constexpr size_t REPLY_MAX = SETTINGS_FILE_MAX;
constexpr size_t FUNCTION_NAME_MAX = 19;

// Set while an internal GET runs: one at a time.
bool loopbackActive = false;

// Set when the settings file could not be read to its end and no copy of
// it could be kept: it is then never replaced, the user's text stays.
bool settingsFileHeld = false;
// Where the settings file's copy goes when the loader stops in it.
const char ASIDE_SUFFIX[] = ".unreadable";
// How many applied settings the stop's log line names.
constexpr size_t APPLIED_NAMED_MAX = 12;

// Saved and restored names that must never come back from a file: live
// readings, commands, and countdowns (a saved shutdown countdown would
// shut the PC down again after every start).
const char *const VOLATILE_NAMES[] = {
    "usbCurrent",
    "upTime",
    "persistentSettings",
    "rebootCountdown",
    "advertisedValue",
    "readiness",
    "ipAddress",
    "subnetMask",
    "router",
    "linkQuality",
    "ssid",
    "channel",
    "security",
    "message",
    "currentValue",
    "currentRawValue",
    "currentRunIndex",
    "filesCount",
    "freeSpace",
    "portState",
    "shutdownCountdown",
    "beacon",
};

char *heapCopy(const char *data, size_t len)
{
    char *p = static_cast<char *>(malloc(len + 1));
    if (!p)
        return nullptr;
    memcpy(p, data, len);
    p[len] = 0;
    return p;
}

struct FreeText {
    char *p = nullptr;
    FreeText() = default;
    explicit FreeText(char *text) : p(text) {}
    ~FreeText() { free(p); }
    FreeText(const FreeText &) = delete;
    FreeText &operator=(const FreeText &) = delete;
    void reset(char *text = nullptr)
    {
        free(p);
        p = text;
    }
};

const char *settingsPath() { return settingsFilePaths.settings; }

// Appends a function's JSON with "\n  " after every ',' or '{' that is
// directly followed by a member name; inside strings nothing is added, so
// a value that holds such characters reads back as it was.
void appendIndented(std::string &out, const char *json)
{
    bool inString = false, escaped = false;
    for (const char *p = json; *p; p++) {
        out += *p;
        if (inString) {
            if (escaped)
                escaped = false;
            else if (*p == '\\')
                escaped = true;
            else if (*p == '"')
                inString = false;
            continue;
        }
        if (*p == '"')
            inString = true;
        else if ((*p == ',' || *p == '{') && p[1] == '"')
            out += "\n  ";
    }
}

std::string dateText()
{
    time_t now = time_t(osWallClockMs() / 1000);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Skips the value that follows the last key.
void skipValue(qJsonTokenizer *t) { t->skipCount++; }

// The text of member name at depth 1 of json (malloc'ed), or null.
char *presentValue(const char *json, const char *name)
{
    qJsonTokenizer t;
    qJsonStart(&t, QJS_BODY_BEGIN, json, strlen(json));
    for (;;) {
        if (qJsonNextToken(&t) != QJS_TOKEN)
            return nullptr;
        if (t.state != QJS_KEY || t.depth != 1)
            continue;
        if (strcmp(t.token, name) != 0) {
            skipValue(&t);
            continue;
        }
        char *value = nullptr;
        int kind = 0;
        if (JsonReadString(&t, &value, &kind) != QJS_TOKEN || kind == QJS_LIST || kind == QJS_OBJECT) {
            free(value);
            return nullptr;
        }
        return value;
    }
}

// Applies one saved attribute of an own function, as a client assignment.
void applySaved(const char *function, const char *name, const char *text)
{
    char path[64];
    snprintf(path, sizeof path, "api/%s", function);
    ApiNode *node = nullptr;
    uint16_t attr = 0;
    ApiResolvePath(path, &node, &attr);
    if (node)
        AttrSetFromText(node, name, text);
}

bool isOwnFunction(const char *name)
{
    return strlen(name) <= FUNCTION_NAME_MAX && strcmp(name, "services") != 0 && ApiFindOwnFunction(name);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Older hubs wrote the date in single quotes (so does the file's own
// example): such a date, the value of "QQ_DATE" before the first
// function's object, is read as the string it means. Nothing else of the
// file changes.
void acceptQuotedDate(std::string &text)
{
    size_t open = text.find('{');
    if (open == std::string::npos)
        return;
    size_t firstFunction = text.find('{', open + 1);
    std::string key = std::string("\"") + DATE_KEY + "\"";
    size_t at = text.find(key, open);
    if (at == std::string::npos || at > firstFunction)
        return;
    at += key.size();
    while (at < text.size() && isBlank(text[at]))
        at++;
    if (at >= text.size() || text[at++] != ':')
        return;
    while (at < text.size() && isBlank(text[at]))
        at++;
    if (at >= text.size() || text[at] != '\'')
        return;
    size_t close = text.find_first_of("'\"\n", at + 1);
    if (close == std::string::npos || text[close] != '\'')
        return;
    text[at] = '"';
    text[close] = '"';
}

// Where the loader stopped, for the log: "line L, column C (byte B)".
std::string stopPlace(const std::string &text, size_t at)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at && i < text.size(); i++) {
        if (text[i] == '\n') {
            line++;
            column = 1;
        } else {
            column++;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte " + std::to_string(at) + ")";
}

std::string appliedText(const std::vector<std::string> &applied)
{
    if (applied.empty())
        return "nothing";
    std::string out;
    for (size_t i = 0; i < applied.size() && i < APPLIED_NAMED_MAX; i++)
        out += (i ? ", " : "") + applied[i];
    if (applied.size() > APPLIED_NAMED_MAX)
        out += " and " + std::to_string(applied.size() - APPLIED_NAMED_MAX) + " more";
    return out;
}

// The file's bytes as they are (a NUL among them included).
bool readBytes(const char *path, std::string *out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[16384];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || out->size() > SETTINGS_FILE_MAX) {
            close(fd);
            return false;
        }
        out->append(buf, size_t(n));
    }
    close(fd);
    return true;
}

// The loader stopped at byte at of the file at path (its bytes as read):
// one line says where, what was applied and where the text as it was
// stays. The settings file itself is copied aside first, as the next save
// rewrites it; a template is never written, so it stays where it is.
void reportStop(const char *path, bool isTemplate, const std::string &read, size_t at,
                const std::vector<std::string> &applied)
{
    std::string kept;
    if (isTemplate) {
        kept = std::string("the template stays as it was in ") + path;
    } else {
        std::string copy, original;
        if (readBytes(path, &original) &&
            osKeepAside(original, std::string(path) + ASIDE_SUFFIX, KEPT_ASIDE_COPIES_MAX, nullptr, 0600, &copy) == 0) {
            kept = "the file as it was is kept in " + copy;
        } else {
            settingsFileHeld = true;
            kept = std::string("no copy of it could be kept, so the hub does not rewrite ") + path;
        }
    }
    LogPrintf("Settings %s %s could not be read past %s: applied before it: %s; the rest keep their defaults; %s\n",
              isTemplate ? "template" : "file", path, stopPlace(read, at).c_str(), appliedText(applied).c_str(),
              kept.c_str());
}

} // namespace

// ---------------------------------------------------------------- vlo0

char *LoopbackGet(const char *path)
{
    if (loopbackActive)
        return nullptr;
    loopbackActive = true;
    std::string request = std::string("GET /") + path + " \r\n\r\n";
    LoopChan *loop = NicLoop(NIC_VLO0);
    std::string reply;
    bool sent = request.size() <= NIC_LOOP_REQUEST_SIZE &&
                NicLoopClientWrite(NIC_VLO0, request.data(), uint16_t(request.size())) == request.size();
    uint64_t deadline = qTickMs() + LOOPBACK_TIMEOUT_MS;
    char buf[512];
    bool overflow = false;
    auto drain = [&] {
        uint16_t n;
        while ((n = NicLoopClientRead(NIC_VLO0, buf, sizeof buf)) > 0) {
            if (reply.size() + n <= REPLY_MAX)
                reply.append(buf, n);
            else
                overflow = true;
        }
    };
    while (sent) {
        // Only the loopback's own slot is stepped, so a client request
        // whose step asked for this GET is never re-entered.
        if (!HttpServerPollSlot(HTTP_VLO0_SLOT))
            break;
        drain();
        uint32_t st = loop->state.load();
        if (st == LOOP_FREE || st == LOOP_COMPLETE || st == LOOP_CONSUMED)
            break;
        if (qTickMs() > deadline)
            break;
    }
    drain();
    NicLoopIsDone(NIC_VLO0);
    Vlo0Close();
    loopbackActive = false;
    size_t ok = sizeof REPLY_OK - 1;
    if (overflow || reply.size() <= 5 || reply.compare(0, ok, REPLY_OK) != 0)
        return nullptr;
    return heapCopy(reply.data() + ok, reply.size() - ok);
}

char *LoopbackFetch(const char *path)
{
    if (NicLoopOpen(NIC_VLO0, 1) != 0) {
        LogPrintf("Failed to load current settings: %s\n", "vlo0 busy");
        return nullptr;
    }
    return LoopbackGet(path);
}

// ---------------------------------------------------------------- settings file

int SettingsIsVolatile(const char *name)
{
    for (const char *v : VOLATILE_NAMES)
        if (strcmp(v, name) == 0)
            return 1;
    return 0;
}

char *ReadTextFile(const char *path)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > SETTINGS_FILE_MAX) {
        close(fd);
        return nullptr;
    }
    size_t size = size_t(st.st_size);
    char *text = static_cast<char *>(malloc(size + 1));
    size_t done = 0;
    while (text && done < size) {
        ssize_t n = read(fd, text + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    if (text)
        text[done] = 0;
    return text;
}

int JsonReadString(qJsonTokenizer *t, char **out, int *kind)
{
    *out = nullptr;
    int rc = qJsonNextToken(t);
    if (kind)
        *kind = t->state;
    if (rc != QJS_TOKEN)
        return rc;
    std::string text = t->token;
    while (t->nextState == QJS_TEXT_MORE || t->nextState == QJS_TEXT_MORE_ESCAPE) {
        rc = qJsonNextToken(t);
        if (rc != QJS_TOKEN || t->state != QJS_TEXT_MORE)
            break;
        if (text.size() < REPLY_MAX)
            text += t->token;
    }
    *out = heapCopy(text.data(), text.size());
    return rc;
}

void SettingsFileSave()
{
    const char *path = settingsPath();
    if (!path)
        return;
    // The stream lock before the settings lock, the order of a request
    // whose attribute write commits the settings; the loopback fetches
    // below take the stream lock again.
    StrymLockGuard streams;
    SettingsLockEnter();
    std::string out = std::string("{ \"") + FILE_KEY + "\":\"" + FILE_TITLE + "\",\n";
    out += std::string("  \"") + DATE_KEY + "\":\"" + dateText() + "\"";
    bool complete = true;
    for (ApiNode *n = apiRootNode.child; n && strcmp(n->name, "services") != 0; n = n->next) {
        std::string get = std::string("api/") + n->name + ".json";
        FreeText body(LoopbackFetch(get.c_str()));
        if (!body.p) {
            complete = false;
            break;
        }
        out += std::string(",\n\"") + n->name + "\":";
        appendIndented(out, body.p);
    }
    out += "\n}\n";
    if (settingsFileHeld)
        LogPrintf("Settings file %s is left as it is: it could not be read whole, nor copied aside\n", path);
    if (!complete || settingsFileHeld || osWriteFileAtomic(path, out.data(), out.size(), 0600) != 0)
        LogStr("Failed to rewrite settings file\n");
    SettingsLockLeave();
}

void SettingsFileResetForTest() { settingsFileHeld = false; }

void SettingsFileLoad()
{
    const char *path = settingsPath();
    const char *templ = settingsFilePaths.templ;
    const char *from = path;
    settingsFileHeld = false;
    FreeText file(ReadTextFile(path));
    if (!file.p) {
        if (!templ) {
            LogPrintf("Unable to open settings file (%s), using default settings\n", path ? path : "");
            return;
        }
        LogPrintf("Create default settings using custom file %s\n", templ);
        file.reset(ReadTextFile(templ));
        from = templ;
        if (!file.p) {
            LogStr("Unable to use custom default settings, using default settings\n");
            return;
        }
    }
    std::string text = file.p;
    acceptQuotedDate(text);
    std::vector<std::string> applied;
    qJsonTokenizer t;
    qJsonStart(&t, QJS_BODY_BEGIN, text.data(), text.size());
    char function[FUNCTION_NAME_MAX + 1] = "";
    FreeText present;
    int rc = QJS_TOKEN;
    for (;;) {
        if ((rc = qJsonNextToken(&t)) != QJS_TOKEN)
            break;
        if (t.state != QJS_KEY)
            continue;
        if (t.depth == 1) {
            present.reset();
            function[0] = 0;
            if (strcmp(t.token, FILE_KEY) == 0 || strcmp(t.token, DATE_KEY) == 0) {
                char *value = nullptr;
                rc = JsonReadString(&t, &value);
                free(value);
                if (rc != QJS_TOKEN)
                    break;
                continue;
            }
            if (isOwnFunction(t.token)) {
                std::string get = std::string("api/") + t.token + ".json";
                present.reset(LoopbackFetch(get.c_str()));
            }
            if (present.p)
                qStrCopy(function, sizeof function, t.token);
            else
                skipValue(&t);
            continue;
        }
        if (t.depth != 2)
            continue;
        if (!present.p || strcmp(t.token, "firmwareRelease") == 0 || SettingsIsVolatile(t.token)) {
            skipValue(&t);
            continue;
        }
        char name[QJS_TOKEN_SIZE];
        qStrCopy(name, sizeof name, t.token);
        FreeText now(presentValue(present.p, name));
        if (!now.p) {
            skipValue(&t);
            continue;
        }
        char *raw = nullptr;
        int kind = 0;
        rc = JsonReadString(&t, &raw, &kind);
        FreeText saved(raw);
        if (rc != QJS_TOKEN)
            break;
        if (kind == QJS_LIST || kind == QJS_OBJECT)
            continue; // not a value any own attribute has; its contents sit deeper and are passed over
        if (strcmp(saved.p, now.p) != 0) {
            applySaved(function, name, saved.p);
            applied.push_back(std::string(function) + "." + name);
        }
    }
    // Read to its end only when the top-level object closed and nothing
    // but blanks came after it.
    if (rc != QJS_DONE)
        reportStop(from, from != path, text, size_t(t.src - text.data()), applied);
}
