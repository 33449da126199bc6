// Persistent settings and the settings file: the log of changed words with
// its compaction, MODIFIED / LOADED / SAVED and restoring the last save;
// the file's exact form, a save loaded by a fresh process, and files that
// are malformed, too large, truncated or missing.
#include "api_support.h"

#include "host/hubmain.h"
#include "httpsupport/apitree.h"
#include "oslib/hub_limits.h"
#include "platform/os_file.h"
#include "qapi/qdigest.h"

#include <initializer_list>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace apitest;

namespace {

int methodChanges = 0;
void onMethodChanged() { methodChanges++; }

class Settings : public ApiHub {
protected:
    void SetUp() override
    {
        ApiHub::SetUp();
        methodChanges = 0;
    }
    std::string persistent() { return attr("module", "persistentSettings"); }

    // A child process starts the settings, applies each query and saves;
    // this process stays untouched until the child has ended.
    void saveFromAChild(std::initializer_list<const char *> queries)
    {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            startSettings();
            for (const char *q : queries)
                if (!get(q))
                    _exit(2);
            // As a client's persistentSettings=1 on its own connection does.
            SettingsCommit();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

// The persistent bytes of every linked function.
std::string blocks()
{
    std::string out;
    for (ApiNode *n = ApiOwnFunctions(); n; n = n->nextOwn)
        out.append(reinterpret_cast<const char *>(AttrBlockBytes(n->block)), ApiPersistCount(n));
    return out;
}

} // namespace

TEST_F(Settings, ACommitLogsOnlyTheWordsThatChanged)
{
    startSettings();
    int used = SettingsLogUsed();
    EXPECT_GT(used, 0); // the defaults of the first start
    SettingsCommit();
    EXPECT_EQ(SettingsLogUsed(), used);
    EXPECT_FALSE(readFile(settingsPath).empty()); // rewritten all the same
    moduleAttrs.p.luminosity = 51;                // one byte of one word
    SettingsCommit();
    ASSERT_EQ(SettingsLogUsed(), used + 1);
    uint32_t e = PersistedSettings.log[used];
    size_t offset = offsetof(ModulePersist, luminosity);
    EXPECT_EQ(e >> 16, offset / 2);
    EXPECT_EQ(e & 0xFFFF, uint32_t(moduleAttrs.p.luminosity | moduleAttrs.p.luminosityInit << 8));
}

TEST_F(Settings, AFullLogIsCompactedAndStillRestoresTheSameBlocks)
{
    startSettings();
    int commits = 0;
    while (SettingsLogUsed() + 1 <= SETTINGS_LOG_ENTRIES) {
        moduleAttrs.userVar++; // volatile: no log entry
        networkAttrs.p.httpPort = uint16_t(networkAttrs.p.httpPort + 1);
        SettingsCommit();
        commits++;
    }
    ASSERT_EQ(SettingsLogUsed(), SETTINGS_LOG_ENTRIES);
    networkAttrs.p.httpPort = 1234; // the 513th entry
    SettingsCommit();
    int nonZero = 0;
    for (int i = 0; i < SETTINGS_WORDS; i++)
        nonZero += PersistedSettings.copy[i] != 0;
    EXPECT_EQ(SettingsLogUsed(), nonZero);
    std::string before = blocks();
    memset(networkAttrs.p.callbackUrl, 'x', 10);
    SettingsRestore();
    EXPECT_EQ(blocks(), before);
    EXPECT_EQ(networkAttrs.p.httpPort, 1234);
    EXPECT_GT(commits, 400);
}

TEST_F(Settings, TheStateReadsModifiedUntilSavedAndARestoreBringsBackTheLastSave)
{
    startSettings();
    EXPECT_EQ(persistent(), "0"); // LOADED
    get("api/module.json?luminosity=70");
    EXPECT_EQ(persistent(), "2"); // MODIFIED
    rawRequest("GET /api/module.json?persistentSettings=1 \r\n\r\n", NIC_LO0);
    EXPECT_EQ(persistent(), "1"); // SAVED
    get("api/module.json?luminosity=10&logicalName=temp");
    EXPECT_EQ(persistent(), "2");
    get("api/network.json?callbackMinDelay=120");
    get("api/module.json?persistentSettings=0");
    EXPECT_EQ(persistent(), "0");
    EXPECT_EQ(attr("module", "luminosity"), "70");
    EXPECT_EQ(attr("module", "logicalName"), "\"\"");
    // What is derived from the settings follows the restore.
    EXPECT_EQ(attr("network", "callbackMinDelay"), "3");
    EXPECT_EQ(networkAttrs.callbackMinDelaySec.load(), 3u);
    // Volatile values are no part of it.
    get("api/module.json?userVar=5&persistentSettings=0");
    EXPECT_EQ(attr("module", "userVar"), "5");
}

TEST_F(Settings, TheFileHasItsExactForm)
{
    startSettings();
    get("api/network.json?callbackUrl=http://h/x%7B,&defaultPage=p%7B");
    SettingsCommit();
    std::string f = readFile(settingsPath);
    std::vector<std::string> lines;
    for (size_t p = 0, q; p < f.size(); p = q + 1) {
        q = f.find('\n', p);
        if (q == std::string::npos)
            q = f.size();
        lines.push_back(f.substr(p, q - p));
    }
    ASSERT_GT(lines.size(), 40u);
    EXPECT_EQ(lines[0], "{ \"QQ_FILE\":\"Tessaline Nodeharbor Configuration File v1.0\",");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(  "QQ_DATE":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",)"))) << lines[1];
    EXPECT_EQ(lines[2], "\"module\":{");
    EXPECT_EQ(lines[3], "  \"productName\":\"Nodeharbor\",");
    EXPECT_EQ(f.substr(f.size() - 3), "\n}\n");
    // Functions in sibling order, each introduced by ",\n\"name\":".
    size_t m = f.find("\n\"module\":{"), o = f.find(",\n\"osControl\":{"), n = f.find(",\n\"network\":{"),
           fi = f.find(",\n\"files\":{");
    EXPECT_TRUE(m < o && o < n && n < fi && fi != std::string::npos) << f;
    EXPECT_NE(f.find("\n  \"userVar\":0},\n"), std::string::npos);
    // Nothing is inserted inside a string.
    EXPECT_NE(f.find("  \"callbackUrl\":\"http://h/x{,\",\n"), std::string::npos) << f;
    EXPECT_NE(f.find("  \"defaultPage\":\"p{\",\n"), std::string::npos) << f;
    struct stat st;
    ASSERT_EQ(stat(settingsPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string cmd = "/usr/bin/python3 -m json.tool '" + settingsPath + "' > /dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Settings, ASaveLoadedByAFreshProcessGivesTheSameValues)
{
    // A child process sets and saves; this process loads the file.
    ASSERT_NO_FATAL_FAILURE(saveFromAChild({
        "api/module.json?logicalName=kept&luminosity=70&userVar=9",
        "api/network.json?adminPassword=s3cret&userPassword=u1&httpPort=8080",
        "api/network.json?ipConfig=STATIC:10.0.0.9/8/10.0.0.1&callbackUrl=http://c/x",
        "api/network.json?callbackCredentials=md5:pw&callbackSchedule=every%205m/1h",
        "api/network.json?callbackMethod=PUT&callbackEncoding=MQTT&discoverable=1",
        "api/network.json?defaultPage=home.html&wwwWatchdogDelay=90&logicalName=lan1",
    }));
    std::string saved = readFile(settingsPath);
    ASSERT_NE(saved.find("\"logicalName\":\"kept\""), std::string::npos);
    EXPECT_EQ(saved.find("s3cret"), std::string::npos);
    uint8_t ha1[16];
    char hex[33];
    qDigestHA1(ha1, "admin", "s3cret", hubSerialNumber);
    qHexEncode(hex, ha1, 16, true);
    EXPECT_EQ(saved.find(hex), std::string::npos);

    startSettings(true);
    std::string m = json("module"), n = json("network");
    EXPECT_EQ(member(m, "logicalName"), "\"kept\"");
    EXPECT_EQ(member(m, "luminosity"), "70");
    EXPECT_EQ(member(m, "userVar"), "9"); // kept as the file has it
    EXPECT_EQ(member(n, "ipConfig"), "\"STATIC:10.0.0.9/8/10.0.0.1\"");
    EXPECT_EQ(member(n, "callbackUrl"), "\"http://c/x\"");
    EXPECT_EQ(member(n, "callbackSchedule"), "\"every 5m/1h\"");
    EXPECT_EQ(member(n, "callbackMinDelay"), "300");
    EXPECT_EQ(member(n, "callbackMethod"), "2");
    EXPECT_EQ(member(n, "callbackEncoding"), "9");
    EXPECT_EQ(member(n, "discoverable"), "1");
    EXPECT_EQ(member(n, "defaultPage"), "\"home.html\"");
    EXPECT_EQ(member(n, "wwwWatchdogDelay"), "90");
    EXPECT_EQ(member(n, "logicalName"), "\"lan1\"");
    EXPECT_EQ(member(n, "httpPort"), "4444"); // the command line wins
    EXPECT_EQ(member(n, "adminPassword"), member(saved.substr(saved.find("\"network\":")), "adminPassword"));
    EXPECT_EQ(memcmp(networkAttrs.p.adminPassword.hash, ha1, 16), 0);
    qDigestHA1(ha1, "user", "u1", hubSerialNumber);
    EXPECT_EQ(memcmp(networkAttrs.p.userPassword.hash, ha1, 16), 0);
    EXPECT_EQ(networkAttrs.p.callbackHash.length, 16);
    EXPECT_EQ(member(m, "persistentSettings"), "0");
}

TEST_F(Settings, OnlyValuesThatDifferAreApplied)
{
    startSettings();
    std::string file = "{\"module\":" + json("module") + ",\n\"network\":" + json("network") + "}";
    attrHooks.callbackMethodChanged = onMethodChanged;
    // Only httpPort differs (and the command line takes it back).
    size_t at = file.find("\"httpPort\":4444");
    ASSERT_NE(at, std::string::npos);
    file.replace(at, 15, "\"httpPort\":8080");
    writeFile(settingsPath, file);
    SettingsFileLoad();
    EXPECT_EQ(methodChanges, 0);
    EXPECT_EQ(attr("network", "httpPort"), "8080");
    EXPECT_EQ(attr("module", "persistentSettings"), "2");
}

TEST_F(Settings, WhatTheFileHoldsBeyondTheOwnAttributesIsPassedOver)
{
    ASSERT_EQ(apiRemoveOwnFunction("osControl"), 0);
    startSettings();
    std::string before = json("network") + json("module");
    writeFile(settingsPath,
              "{ \"QQ_FILE\":\"x\", \"QQ_DATE\":\"y\",\n"
              "\"osControl\":{\"logicalName\":\"old\",\"shutdownCountdown\":5},\n"
              "\"network?adminPassword=x\":{\"logicalName\":\"evil\"},\n"
              "\"services\":{\"whitePages\":[{\"serialNumber\":\"x\"}]},\n"
              "\"module\":{\"nosuch\":1,\"productName\":\"Other\",\"upTime\":77,\"firmwareRelease\":\"1\","
              "\"serialNumber\":\"X\",\"beacon\":1,\"rebootCountdown\":9,\"persistentSettings\":1,"
              "\"logicalName\":[1,{\"luminosity\":3}],\"userVar\":{\"a\":1}},\n"
              "\"network\":{\"readiness\":0,\"ipAddress\":\"1.2.3.4\",\"adminPassword\":\"*****\"}}\n");
    SettingsFileLoad();
    EXPECT_EQ(json("network") + json("module"), before);
    EXPECT_EQ(networkAttrs.p.adminPassword.length, 0);
    EXPECT_EQ(OwnCountdowns().rebootSecondsLeft.load(), 0);
    EXPECT_EQ(OwnCountdowns().osShutdownSecondsLeft.load(), 0);
}

TEST_F(Settings, BadFilesKeepWhatCameBeforeTheErrorAndNeverStopTheStart)
{
    struct Case {
        const char *what;
        std::string text;
        const char *luminosity;
        const char *callbackUrl;
    } cases[] = {
        {"not JSON", "this is not a settings file\n", "50", "\"\""},
        {"an error in the middle",
         "{\"module\":{\"luminosity\":70},\n\"network\":{\"callbackMethod\":1 \"callbackUrl\":\"http://x/\"}}", "70",
         "\"\""},
        {"truncated", "{\"module\":{\"luminosity\":71,\"userVar\":3},\"network\":{\"callbackUrl\":\"http://tr", "71",
         "\"\""},
        {"truncated after a value", "{\"module\":{\"luminosity\":72},\"network\":{\"callbackUrl\":\"http://t/\",", "72",
         "\"http://t/\""},
        {"empty", "", "50", "\"\""},
        {"binary", std::string("{\"module\":\0\xff\xfe", 13), "50", "\"\""},
        {"too deep", "{\"module\":{\"luminosity\":73,\"a\":[[[[[[[[1]]]]]]]]}}", "73", "\"\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        moduleAttrs.p.luminosity = 50;
        memset(networkAttrs.p.callbackUrl, 0, sizeof networkAttrs.p.callbackUrl);
        writeFile(settingsPath, c.text);
        SettingsFileLoad();
        EXPECT_EQ(attr("module", "luminosity"), c.luminosity);
        EXPECT_EQ(attr("network", "callbackUrl"), c.callbackUrl);
    }
}

TEST_F(Settings, TheSizeLimitAndTheTemplate)
{
    startSettings();
    std::string body = "{\"module\":{\"luminosity\":61}}";
    // Exactly 1 MiB is read; one byte more is treated as missing.
    std::string exact = body.substr(0, body.size() - 1) + std::string(SETTINGS_FILE_MAX - body.size(), ' ') + "}";
    ASSERT_EQ(exact.size(), SETTINGS_FILE_MAX);
    writeFile(settingsPath, exact);
    SettingsFileLoad();
    EXPECT_EQ(attr("module", "luminosity"), "61");
    writeFile(settingsPath, exact + " ");
    SettingsFileLoad();
    EXPECT_EQ(attr("module", "luminosity"), "61");
    EXPECT_NE(logText().find("Unable to open settings file (" + settingsPath + "), using default settings\n"),
              std::string::npos);

    // The template is read only when the file cannot be; the next save
    // goes to the settings path.
    std::string templ = dir + "/template.dat";
    settingsFilePaths.templ = templ.c_str();
    writeFile(templ, "{\"module\":{\"luminosity\":63}}");
    writeFile(settingsPath, "{\"module\":{\"luminosity\":64}}");
    SettingsFileLoad();
    EXPECT_EQ(attr("module", "luminosity"), "64");
    unlink(settingsPath.c_str());
    SettingsFileLoad();
    EXPECT_EQ(attr("module", "luminosity"), "63");
    EXPECT_NE(logText().find("Create default settings using custom file " + templ + "\n"), std::string::npos);
    SettingsCommit();
    EXPECT_NE(readFile(settingsPath).find("\"luminosity\":63"), std::string::npos);
    EXPECT_EQ(readFile(templ), "{\"module\":{\"luminosity\":63}}");
    unlink(settingsPath.c_str());
    unlink(templ.c_str());
    SettingsFileLoad();
    EXPECT_NE(logText().find("Unable to use custom default settings, using default settings\n"), std::string::npos);
}

TEST_F(Settings, AFailedSaveKeepsThePreviousFile)
{
    startSettings();
    std::string good = readFile(settingsPath);
    ASSERT_FALSE(good.empty());
    // vlo0 busy: a function cannot be fetched.
    ASSERT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
    moduleAttrs.p.luminosity = 99;
    SettingsCommit();
    EXPECT_EQ(readFile(settingsPath), good);
    std::string log = logText();
    EXPECT_NE(log.find("Failed to load current settings: vlo0 busy\n"), std::string::npos);
    EXPECT_NE(log.find("Failed to rewrite settings file\n"), std::string::npos);
    NicLoopClientClose(NIC_VLO0);
    NicLoopRelease(NIC_VLO0);
    // An unwritable folder.
    std::string bad = dir + "/missing/settings.dat";
    settingsFilePaths.settings = bad.c_str();
    SettingsCommit();
    EXPECT_EQ(access(bad.c_str(), F_OK), -1);
    settingsFilePaths.settings = settingsPath.c_str();
    SettingsCommit();
    EXPECT_NE(readFile(settingsPath).find("\"luminosity\":99"), std::string::npos);
}

TEST_F(Settings, ASaveAskedFromInsideTheLoopbackRequestDoesNotReenterIt)
{
    startSettings();
    // A save whose internal GET would have to step slot 0 while slot 0 is
    // the one asking: the nested GET is refused, the file stays.
    std::string good = readFile(settingsPath);
    std::string reply = rawRequest("GET /api/module.json?luminosity=44&persistentSettings=1 \r\n\r\n");
    EXPECT_EQ(reply.substr(0, 6), "OK\r\n\r\n");
    EXPECT_EQ(member(reply, "luminosity"), "44");
    EXPECT_EQ(readFile(settingsPath), good);
    EXPECT_NE(logText().find("Failed to rewrite settings file\n"), std::string::npos);
    // The same asked by the callback client on lo0 saves through vlo0, and
    // its own reply is whole (with the secrets masked).
    get("api/network.json?adminPassword=s3cret");
    reply = rawRequest("GET /api/module.json?luminosity=45&persistentSettings=1 \r\n\r\n", NIC_LO0);
    EXPECT_EQ(reply.substr(0, 6), "OK\r\n\r\n");
    EXPECT_EQ(member(reply, "luminosity"), "45");
    EXPECT_NE(readFile(settingsPath).find("\"luminosity\":45"), std::string::npos);
    EXPECT_EQ(member(rawRequest("GET /api/network.json \r\n\r\n", NIC_LO0), "adminPassword"), "\"*****\"");
    EXPECT_NE(member(readFile(settingsPath), "adminPassword"), "\"*****\"");
}

namespace {

// The file with its date line (the only line that changes from save to
// save) replaced by a fixed one.
std::string withoutDate(std::string file)
{
    size_t at = file.find("  \"QQ_DATE\":\"");
    size_t end = at == std::string::npos ? at : file.find('\n', at);
    if (end != std::string::npos)
        file.replace(at, end - at, "  \"QQ_DATE\":\"-\",");
    return file;
}

} // namespace

TEST_F(Settings, AFileSavedLoadedAndSavedAgainIsTheSameByteForByte)
{
    // Every stored attribute off its default, set and saved by a child
    // process; this process loads that file and saves it again. The ports
    // stay at the command line's (which win over the file), and the
    // volatile ones (beacon, the countdowns) at theirs.
    ASSERT_NO_FATAL_FAILURE(saveFromAChild({
        "api/module.json?logicalName=kept&luminosity=70&userVar=-9",
        "api/osControl.json?logicalName=osc",
        "api/files.json?logicalName=fil",
        "api/network.json?logicalName=lan1&ipConfig=STATIC:10.0.0.9/8/10.0.0.1",
        "api/network.json?primaryDNS=1.1.1.1&secondaryDNS=8.8.4.4&ntpServer=2001:db8::1",
        "api/network.json?adminPassword=s3cret&userPassword=u1&defaultPage=home.html",
        "api/network.json?discoverable=1&wwwWatchdogDelay=90&callbackUrl=http://c/x%3Fa%3D%22",
        "api/network.json?callbackMethod=PUT&callbackEncoding=MQTT&callbackCredentials=md5:pw",
        "api/network.json?callbackInitialDelay=7&callbackSchedule=every%205m/1h",
    }));
    std::string first = withoutDate(readFile(settingsPath));

    // NODEHARBOR_UPDATE_GOLDEN=1 rewrites the golden file.
    std::string golden = std::string(NODEHARBOR_SOURCE_DIR) + "/tests/unit/golden/settings_file.json";
    if (getenv("NODEHARBOR_UPDATE_GOLDEN"))
        writeFile(golden, first);
    EXPECT_EQ(first, readFile(golden));

    startSettings(true);
    EXPECT_EQ(withoutDate(readFile(settingsPath)), first);
}

namespace {

// A file a child process saved with logicalName, luminosity and
// callbackMinDelay off their defaults, changed as an editor would.
struct EditCase {
    const char *what;
    const char *from, *to; // replaced in the saved file
    bool readWhole;        // every value is applied
    const char *stopAt;    // where the log says the loader stopped
};

std::string edited(std::string file, const EditCase &c)
{
    size_t at = file.find(c.from);
    if (at != std::string::npos)
        file.replace(at, strlen(c.from), c.to);
    return file;
}

} // namespace

TEST_F(Settings, AFileTheLoaderCannotReadWholeIsKeptAsideAndTheStopSaid)
{
    ASSERT_NO_FATAL_FAILURE(
        saveFromAChild({"api/module.json?logicalName=mine&luminosity=70", "api/network.json?callbackMinDelay=42"}));
    std::string saved = readFile(settingsPath);
    size_t date = saved.find("  \"QQ_DATE\":\"");
    ASSERT_NE(date, std::string::npos);
    std::string quotedDate = saved.substr(date, 33); // "  \"QQ_DATE\":\"2021-05-28 14:03:11\""
    std::string singleQuoted = "  \"QQ_DATE\":'" + quotedDate.substr(13, 19) + "'";
    std::string aside = settingsPath + ".unreadable";
    const EditCase cases[] = {
        {"the date in single quotes, as older hubs wrote it", quotedDate.c_str(), singleQuoted.c_str(), true, ""},
        {"a comma dropped before network", "},\n\"network\":", "}\n\"network\":", false, "column 1 (byte"},
        {"a quote dropped", "\"userVar\":0}", "\"userVar:0}", false, "column"},
    };
    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = edited(saved, c);
        ASSERT_NE(file, saved);
        writeFile(settingsPath, file);
        LogInit();
        startSettings(true); // loads, then saves as the hub's start does
        std::string m = json("module"), n = json("network"), log = logText();
        EXPECT_EQ(member(m, "logicalName"), "\"mine\"");
        EXPECT_EQ(member(m, "luminosity"), "70");
        EXPECT_EQ(member(n, "callbackMinDelay"), c.readWhole ? "42" : "3");
        if (c.readWhole) {
            EXPECT_EQ(log.find("could not be read past"), std::string::npos) << log;
            EXPECT_EQ(access(aside.c_str(), F_OK), -1);
            EXPECT_NE(readFile(settingsPath).find("\"callbackMinDelay\":42"), std::string::npos);
            continue;
        }
        // One line: where, what was applied, where the text as it was is.
        std::regex line("Settings file (.*) could not be read past line (\\d+), (.*)\\): applied before it: (.*); "
                        "the rest keep their defaults; the file as it was is kept in (.*)\n");
        std::smatch said;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
            said = *it; // this start's, the last
        ASSERT_FALSE(said.empty()) << log;
        EXPECT_EQ(said[1], settingsPath);
        EXPECT_NE(said[3].str().find(c.stopAt), std::string::npos) << said[3];
        EXPECT_EQ(said[4], "module.logicalName, module.luminosity");
        EXPECT_EQ(readFile(said[5]), file);
        // The rewrite holds what was applied; the copy stays as it was.
        EXPECT_NE(readFile(settingsPath).find("\"logicalName\":\"mine\""), std::string::npos);
    }
    // Each unreadable text has its own copy; the same text again makes none.
    std::string dropped = edited(saved, cases[1]), unquoted = edited(saved, cases[2]);
    EXPECT_EQ(readFile(aside), dropped);
    EXPECT_EQ(readFile(aside + ".2"), unquoted);
    writeFile(settingsPath, dropped);
    startSettings(true);
    EXPECT_EQ(access((aside + ".3").c_str(), F_OK), -1);
    EXPECT_EQ(readFile(aside), dropped);
}

TEST_F(Settings, ATemplateReadInPartIsNeverWrittenAndAFileThatCannotBeCopiedStays)
{
    startSettings();
    std::string templ = dir + "/old.dat";
    std::string text = "{ \"QQ_FILE\":\"x\",\n  \"QQ_DATE\":'2021-05-28 14:03:11',\n"
                       "\"module\":{\"luminosity\":66}\n\"network\":{\"callbackMinDelay\":43}}\n";
    writeFile(templ, text);
    settingsFilePaths.templ = templ.c_str();
    unlink(settingsPath.c_str());
    LogInit();
    SettingsFileLoad();
    SettingsCommit();
    EXPECT_EQ(attr("module", "luminosity"), "66");
    EXPECT_EQ(attr("network", "callbackMinDelay"), "3");
    EXPECT_NE(logText().find("Settings template " + templ +
                             " could not be read past line 4, column 1 (byte 79): "
                             "applied before it: module.luminosity; the rest keep their defaults; the template "
                             "stays as it was in " +
                             templ + "\n"),
              std::string::npos)
        << logText();
    EXPECT_EQ(readFile(templ), text);
    EXPECT_NE(readFile(settingsPath).find("\"luminosity\":66"), std::string::npos);

    // No copy can be made (every name taken): the file is not rewritten.
    settingsFilePaths.templ = nullptr;
    std::string aside = settingsPath + ".unreadable";
    for (int n = 1; n <= KEPT_ASIDE_COPIES_MAX; n++)
        writeFile(osAsideName(aside, n), "another text");
    writeFile(settingsPath, text);
    LogInit();
    SettingsFileLoad();
    SettingsCommit();
    EXPECT_EQ(readFile(settingsPath), text);
    EXPECT_NE(logText().find("no copy of it could be kept, so the hub does not rewrite " + settingsPath),
              std::string::npos);
    EXPECT_NE(logText().find("Failed to rewrite settings file\n"), std::string::npos);
}
