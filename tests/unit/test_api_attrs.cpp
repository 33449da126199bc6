// The own attributes as clients set them: assignments in a query (and a
// form body) through the HTTP server on vlo0, read back from the JSON, with
// the side effects on the other modules' hooks and the main loop's words.
#include "api_support.h"

#include "host/hubmain.h"
#include "qapi/qdigest.h"

#include <regex>

using namespace apitest;

namespace {

// The hooks are plain functions without state of their own, so they count in globals, which SetUp
// has to zero for each test.
int networkChanges = 0, methodChanges = 0, encodingChanges = 0;
// The argument is ignored; the tests look only at how often the hook was called.
void onNetworkChanged(uint64_t) { networkChanges++; }
void onMethodChanged() { methodChanges++; }
void onEncodingChanged() { encodingChanges++; }

// Percent-encodes what a query would otherwise split or change.
std::string pct(const std::string &s)
{
    // Needed for Base64 text, whose '+', '/' and '=' have a meaning in a query: "a+b=" becomes
    // "a%2Bb%3D". '%' is encoded as well, so that text already holding an escape arrives as it
    // was.
    std::string out;
    for (char c : s) {
        if (c == '+' || c == '/' || c == '=' || c == '&' || c == '%') {
            // Room for '%', two hex digits and the zero.
            char b[4];
            snprintf(b, sizeof b, "%%%02X", uint8_t(c));
            out += b;
        } else {
            out += c;
        }
    }
    return out;
}

// A hub with its settings started and counting hooks in place of the other modules. The tests send
// a query, then read the result from the JSON or straight from the attribute structures.
class OwnAttrs : public ApiHub {
protected:
    void SetUp() override
    {
        ApiHub::SetUp();
        startSettings();
        // Zeroed after startSettings, so that any hook call made while the settings start is not
        // counted.
        networkChanges = methodChanges = encodingChanges = 0;
        attrHooks.networkChanged = onNetworkChanged;
        attrHooks.callbackMethodChanged = onMethodChanged;
        attrHooks.callbackEncodingChanged = onEncodingChanged;
    }
    // Applies query to function and returns attribute name's JSON value.
    std::string setThenRead(const std::string &function, const std::string &query, const std::string &name)
    {
        // This only checks that the request was answered. A refused value or an unknown name gets
        // an answer too, so a refusal shows only in the value read back.
        EXPECT_TRUE(get("api/" + function + ".json?" + query).has_value()) << query;
        return attr(function, name);
    }
};

} // namespace

TEST_F(OwnAttrs, StartAtTheDefaultsOfAFirstStart)
{
    // Comparing the whole object also fixes the order of the attributes, which the compact form
    // depends on because it has no names.
    std::string m = json("module");
    EXPECT_EQ(m, "{\"productName\":\"Nodeharbor\",\"serialNumber\":\"NODEHBR2-0123456789\",\"logicalName\":\"\","
                 "\"productId\":0,\"productRelease\":1,\"firmwareRelease\":\"45343\",\"persistentSettings\":0,"
                 "\"luminosity\":50,\"beacon\":0,\"upTime\":0,\"usbCurrent\":0,\"rebootCountdown\":0,\"userVar\":0}");
    std::string n = json("network");
    // Without a name of its own the network function shows the first 15 characters of the serial
    // number, while the module's logicalName above stays empty.
    EXPECT_EQ(member(n, "logicalName"), "\"NODEHBR2-012345\"");
    EXPECT_EQ(member(n, "ipConfig"), "\"DHCP:169.254.74.145/16/169.254.0.1\"");
    EXPECT_EQ(member(n, "httpPort"), "4444");
    EXPECT_EQ(member(n, "discoverable"), "0");
    // The two delays that follow are the two halves of this schedule: 3s and 600s.
    EXPECT_EQ(member(n, "callbackSchedule"), "\"after 3s/600s\"");
    EXPECT_EQ(member(n, "callbackMinDelay"), "3");
    EXPECT_EQ(member(n, "callbackMaxDelay"), "600");
    EXPECT_EQ(member(n, "callbackInitialDelay"), "3");
    // The colon is written even when both user and password are empty.
    EXPECT_EQ(member(n, "callbackCredentials"), "\":\"");
}

TEST_F(OwnAttrs, SettersStoreWhatTheirRulesMakeOfTheText)
{
    // 127 characters are kept whole; one more, or a '/' that no longer
    // fits after the host, refuses the URL and the one before stays.
    const std::string fullUrl = "http://h/" + std::string(118, 'a');
    // 7 + 119 = 126 characters, so the '/' added after the host makes exactly 127. With one more
    // 'b' the slash would be the 128th, and the URL is refused.
    const std::string fullHost = "http://" + std::string(119, 'a');
    // The cases run in order on one hub and build on each other: a refused URL is expected to read
    // back as the one set just before it. Characters a name may not hold are dropped before its
    // length is counted, so "a.b-c_d!e fghijklmnopq" still yields 15 characters,
    // "ab-c_defghijklm". For rebootCountdown, -1005 reads back as 5 and -7 as 7, while 300 stops
    // at 255.
    struct Case {
        const char *function;
        std::string query;
        const char *name;
        // The JSON value as it is written, so text carries its quotes and numbers do not.
        std::string expect;
    } cases[] = {
        // luminosity: clamped to 100; no leading digit reads 0
        {"module", "luminosity=250", "luminosity", "100"},
        {"module", "luminosity=300", "luminosity", "100"},
        {"module", "luminosity=-1", "luminosity", "0"},
        {"module", "luminosity=42", "luminosity", "42"},
        // logical names keep letters, digits, '-' and '_'
        {"module", "logicalName=My%20Hub%21", "logicalName", "\"MyHub\""},
        {"module", "logicalName=abcdefghijklmnopqrstuvwxyz", "logicalName", "\"abcdefghijklmnopqrst\""},
        {"network", "logicalName=a.b-c_d!e%20fghijklmnopq", "logicalName", "\"ab-c_defghijklm\""},
        {"network", "logicalName=", "logicalName", "\"NODEHBR2-012345\""},
        // callbackUrl: a '/' after the host; control characters dropped; at most 127 characters
        {"network", "callbackUrl=http://host", "callbackUrl", "\"http://host/\""},
        {"network", "callbackUrl=http://host/x", "callbackUrl", "\"http://host/x\""},
        {"network", "callbackUrl=http://ho%0D%0Ast/", "callbackUrl", "\"http://host/\""},
        {"network", "callbackUrl=" + fullUrl, "callbackUrl", "\"" + fullUrl + "\""},
        {"network", "callbackUrl=" + fullUrl + "b", "callbackUrl", "\"" + fullUrl + "\""},
        {"network", "callbackUrl=" + fullHost, "callbackUrl", "\"" + fullHost + "/\""},
        {"network", "callbackUrl=" + fullHost + "b", "callbackUrl", "\"" + fullHost + "/\""},
        {"network", "callbackUrl=", "callbackUrl", "\"\""},
        {"network", "defaultPage=a%0D%0ALocation:%20x", "defaultPage", "\"aLocation: x\""},
        // ports of 0
        {"network", "httpPort=0", "httpPort", "80"},
        {"network", "httpsPort=0", "httpsPort", "443"},
        {"network", "httpPort=8080", "httpPort", "8080"},
        // enumerations by name (any case) and by number; out of range is 0
        {"network", "callbackMethod=GET", "callbackMethod", "1"},
        {"network", "callbackMethod=put", "callbackMethod", "2"},
        {"network", "callbackMethod=1", "callbackMethod", "1"},
        {"network", "callbackMethod=9", "callbackMethod", "0"},
        {"network", "callbackEncoding=INFLUXDB_V2", "callbackEncoding", "12"},
        {"network", "callbackEncoding=JSON_ARRAY", "callbackEncoding", "2"},
        {"network", "callbackEncoding=influxdb", "callbackEncoding", "8"},
        {"network", "callbackEncoding=13", "callbackEncoding", "0"},
        // true/false and on/off
        {"module", "beacon=ON", "beacon", "1"},
        {"module", "beacon=yes", "beacon", "1"},
        {"module", "beacon=OFF", "beacon", "0"},
        {"module", "beacon=X", "beacon", "255"},
        {"network", "discoverable=TRUE", "discoverable", "1"},
        {"network", "discoverable=0", "discoverable", "0"},
        // numbers
        {"module", "userVar=-42", "userVar", "-42"},
        {"module", "rebootCountdown=10", "rebootCountdown", "10"},
        {"module", "rebootCountdown=-1005", "rebootCountdown", "5"},
        {"module", "rebootCountdown=-7", "rebootCountdown", "7"},
        {"module", "rebootCountdown=300", "rebootCountdown", "255"},
        {"module", "rebootCountdown=0", "rebootCountdown", "0"},
        {"network", "wwwWatchdogDelay=60", "wwwWatchdogDelay", "60"},
        {"network", "callbackInitialDelay=9", "callbackInitialDelay", "9"},
        // addresses and the IP configuration read back as they parse
        {"network", "ipConfig=STATIC:192.168.1.10/24/192.168.1.1", "ipConfig",
         "\"STATIC:192.168.1.10/24/192.168.1.1\""},
        {"network", "ipConfig=DHCP:10.0.0.5/8/10.0.0.1", "ipConfig", "\"DHCP:10.0.0.5/8/10.0.0.1\""},
        {"network", "primaryDNS=1.1.1.1", "primaryDNS", "\"1.1.1.1\""},
        {"network", "ntpServer=2001:db8::1", "ntpServer", "\"2001:db8::1\""},
        // hidden values
        {"network", "advertisedValue=SILENT", "advertisedValue", "\"SILENT\""},
        {"network", "advertisedValue=loud", "advertisedValue", "\"\""},
        // plain secrets are kept, but shown as nothing
        {"network", "callbackCredentials=user:secret", "callbackCredentials", "\"user:\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(setThenRead(c.function, c.query, c.name), c.expect) << c.function << "?" << c.query;
    // The JSON shows only "user:", so the password has to be checked in the stored attributes. It
    // comes from the last case of the table.
    EXPECT_STREQ(networkAttrs.callbackSecret, "secret");
    // The delay set in the table must also have reached the main loop's countdowns, not just the
    // attribute.
    EXPECT_EQ(OwnCountdowns().wwwWatchdogDelay.load(), 60);
}

TEST_F(OwnAttrs, TheCallbackDelaysAreOneSettingSeenThreeWays)
{
    // Each case starts from the schedule the one before left, so the order matters. A delay is
    // held as a number of up to 14 bits, at most 16383, with a unit: 20000 seconds do not fit and
    // become 20000 / 60 = 333 whole minutes, which read back as 19980. 4000000000 seconds are too
    // many even in hours and stop at 16383h, or 16383 * 3600 = 58978800 seconds.
    struct Case {
        std::string query;
        const char *schedule;
        const char *minDelay;
        const char *maxDelay;
    } cases[] = {
        {"callbackMinDelay=90", "after 90s/600s", "90", "600"},        // word 0 in seconds stays in seconds
        {"callbackMinDelay=20000", "after 333m/600s", "19980", "600"}, // too large for seconds
        {"callbackSchedule=every%205m/1h", "every 5m/1h", "300", "3600"},
        {"callbackMinDelay=120", "every 2m/1h", "120", "3600"},  // word 0 in minutes
        {"callbackMinDelay=90", "every 90s/1h", "90", "3600"},   // not whole minutes: seconds
        {"callbackMaxDelay=7200", "every 90s/2h", "90", "7200"}, // word 1 in hours
        {"callbackMaxDelay=0", "every 90s/2h", "90", "7200"},    // 0 is ignored
        {"callbackSchedule=after%2030", "after 30s", "30", "30"},
        {"callbackSchedule=every%200s/0s", "after 30s", "30", "30"}, // a second interval of 0 is refused
        {"callbackMaxDelay=4000000000", "after 30s/16383h", "30",
         "58978800"}, // beyond 14 bits of minutes: hours, capped
    };
    for (const Case &c : cases) {
        // Stops at the first request without an answer, because the later cases would start from
        // the wrong schedule.
        ASSERT_TRUE(get("api/network.json?" + c.query).has_value());
        // The three views are taken from one reply, so they describe the same moment.
        std::string n = json("network");
        EXPECT_EQ(member(n, "callbackSchedule"), "\"" + std::string(c.schedule) + "\"") << c.query;
        EXPECT_EQ(member(n, "callbackMinDelay"), c.minDelay) << c.query;
        EXPECT_EQ(member(n, "callbackMaxDelay"), c.maxDelay) << c.query;
    }
}

TEST_F(OwnAttrs, SideEffectsReachTheOtherModules)
{
    // Zeroed before each step, so that the comparison with the whole word shows the expected
    // notification and no other bit.
    pendingOwnNotifications = 0;
    get("api/module.json?logicalName=hub1");
    EXPECT_EQ(pendingOwnNotifications.load(), OWN_NOTIFY_MODULE);
    pendingOwnNotifications = 0;
    get("api/module.json?persistentSettings=MODIFIED");
    EXPECT_EQ(pendingOwnNotifications.load(), OWN_NOTIFY_SETTINGS_CMD);

    get("api/network.json?ipConfig=STATIC:10.1.2.3/16/10.1.0.1");
    get("api/network.json?primaryDNS=8.8.8.8");
    get("api/network.json?secondaryDNS=8.8.4.4");
    get("api/network.json?logicalName=lan");
    get("api/network.json?ntpServer=1.2.3.4");
    // Five assignments but four calls: not every one of them counts as a network change.
    EXPECT_EQ(networkChanges, 4);
    get("api/network.json?callbackMethod=GET");
    get("api/network.json?callbackEncoding=CSV");
    // The method and the encoding each have their own hook, called once for the one assignment
    // made to it.
    EXPECT_EQ(methodChanges, 1);
    EXPECT_EQ(encodingChanges, 1);

    pendingOwnNotifications = 0;
    // Only this bit is cleared and the other flags stay, so finding it set afterwards proves that
    // the new name set it. The cast is needed because ~ works on an int.
    apiNetworkNode.flags &= uint16_t(~API_MODIFIED);
    get("api/network.json?logicalName=lan2");
    EXPECT_TRUE(apiNetworkNode.flags & API_MODIFIED);
    // A new network name is announced as a change of a function, whereas the module's name above
    // raised OWN_NOTIFY_MODULE.
    EXPECT_EQ(pendingOwnNotifications.load(), OWN_NOTIFY_FUNCTIONS);

    get("api/module.json?rebootCountdown=12");
    EXPECT_EQ(OwnCountdowns().rebootSecondsLeft.load(), 12);
    // Takes the countdown back, so that no pending reboot is left behind by this test.
    OwnCountdowns().rebootSecondsLeft = 0;
}

TEST_F(OwnAttrs, UnknownNamesReadOnlyAttributesAndTypesWithoutParserChangeNothing)
{
    // Both functions are captured, so an assignment that ended up in the wrong one would show as
    // well.
    std::string before = json("network") + json("module");
    // Covers an unknown name, attributes that cannot be set, and an empty name ("=5"). Each
    // request must still be answered.
    for (const char *q : {"module.json?nosuch=1", "module.json?productName=x", "module.json?upTime=5",
                          "module.json?serialNumber=abc", "network.json?readiness=0", "network.json?macAddress=1:2",
                          "network.json?ipAddress=1.2.3.4", "network.json?poeCurrent=9", "module.json?=5"})
        EXPECT_TRUE(get(std::string("api/") + q).has_value()) << q;
    // One comparison after all the queries is enough, since none of them may leave a trace.
    EXPECT_EQ(json("network") + json("module"), before);
}

TEST_F(OwnAttrs, AMaskedCredentialWrittenBackChangesNothing)
{
    get("api/network.json?adminPassword=s3cret&userPassword=u&callbackCredentials=md5:pw");
    // Copies of the stored hashes, taken before the masked values are written back.
    CredentialHash admin = networkAttrs.p.adminPassword, user = networkAttrs.p.userPassword;
    CredentialHash cb = networkAttrs.p.callbackHash;
    // Makes sure that a hash was really stored; if the passwords had stayed empty, the comparisons
    // below would hold without proving anything.
    ASSERT_EQ(admin.length, 16);
    get("api/network.json?adminPassword=*****&userPassword=*****&callbackCredentials=md5:*****");
    // The whole structure is compared, so the length has to be unchanged along with the hash.
    EXPECT_EQ(memcmp(&networkAttrs.p.adminPassword, &admin, sizeof admin), 0);
    EXPECT_EQ(memcmp(&networkAttrs.p.userPassword, &user, sizeof user), 0);
    EXPECT_EQ(memcmp(&networkAttrs.p.callbackHash, &cb, sizeof cb), 0);
    // The scrambled form that vlo0 shows sets the same hash back.
    std::string shown = attr("network", "adminPassword");
    // 16 bytes are 128 bits, which take 22 Base64 characters of 6 bits and two '=' as padding.
    ASSERT_TRUE(std::regex_match(shown, std::regex("\"[A-Za-z0-9+/]{22}==\""))) << shown;
    get("api/network.json?adminPassword=");
    // An empty value removes the password. This step is needed so that the comparison after it
    // cannot succeed on the old hash. It also shows that a request on vlo0 may still change
    // settings while an admin password is set.
    EXPECT_EQ(networkAttrs.p.adminPassword.length, 0);
    get("api/network.json?adminPassword=" + pct(shown.substr(1, 24)));
    // substr(1, 24) takes the 22 characters and "==" without the JSON quotes. They have to be
    // encoded, because a bare '+' or '=' would not arrive unchanged.
    EXPECT_EQ(memcmp(&networkAttrs.p.adminPassword, &admin, sizeof admin), 0);
    // The stored hash is the digest HA1 with the serial as realm.
    uint8_t ha1[16];
    // HA1 is the MD5 of user, realm and password joined by colons, so a hub with another serial
    // number would store another hash for the same password.
    qDigestHA1(ha1, "admin", "s3cret", hubSerialNumber);
    EXPECT_EQ(memcmp(admin.hash, ha1, 16), 0);
}

TEST_F(OwnAttrs, ContextFirmwareAndRightsDecideWhatAQueryDoes)
{
    // fw equal to the firmware release gives the compact form.
    std::string compact = get("api/module.json?fw=45343").value_or("");
    // The values stand in the order of the full object without their names, so a reader has to
    // know the attribute list of this very release.
    EXPECT_EQ(compact, "[\"Nodeharbor\",\"NODEHBR2-0123456789\",\"\",0,1,\"45343\",0,50,0,0,0,0,0]");
    // One release off is enough to get the form with names.
    EXPECT_EQ(get("api/module.json?fw=45342").value_or("").substr(0, 14), "{\"productName\"");

    // ctx re-targets the setter only on a folder.
    ASSERT_TRUE(get("api.json?ctx=network&callbackMethod=GET").has_value());
    // The method stays at 1 through the next checks; a PUT that got through would turn it into 2.
    EXPECT_EQ(attr("network", "callbackMethod"), "1");
    get("api.json?callbackMethod=PUT");
    EXPECT_EQ(attr("network", "callbackMethod"), "1");
    get("api/module.json?ctx=network&callbackMethod=PUT"); // not a folder: ctx does nothing
    EXPECT_EQ(attr("network", "callbackMethod"), "1");
    get("api/services/whitePages.json?ctx=x&luminosity=3"); // a list: nothing at all
    EXPECT_EQ(attr("module", "luminosity"), "50");

    // With an admin password set, a request without admin rights sets nothing.
    get("api/network.json?adminPassword=s3cret");
    // The request is built by hand, because those sent with get() are allowed to change settings
    // even with a password set.
    HttpReq req{};
    req.handle.store(STRYM_NONE);
    req.node = req.curNode = &apiModuleNode;
    // ApiApplyQuery takes the text already split: name and value each end in a zero, and the rest
    // of the array is zeros too.
    char text[HTTP_TEXT_SIZE] = "luminosity\0"
                                "9\0";
    req.flags = REQ_F_USER;
    // Returns 0 and applies nothing. The luminosity is still the default of 50.
    EXPECT_EQ(ApiApplyQuery(&req, text), 0);
    EXPECT_EQ(moduleAttrs.p.luminosity, 50);
    req.flags = REQ_F_ADMIN;
    // The same request and text again with only the flag changed, so the rights alone make the
    // difference. This relies on the refused call having left the text as it was.
    ApiApplyQuery(&req, text);
    EXPECT_EQ(moduleAttrs.p.luminosity, 9);
}

TEST_F(OwnAttrs, FormFieldsOfAPostBodyAreAppliedLikeAQuery)
{
    std::string body = "luminosity=70&userVar=12&logicalName=po%20st";
    // The request line carries no HTTP version, and the reply begins with a bare "OK" instead of a
    // status line.
    std::string reply =
        rawRequest("POST /api/module.json \r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(reply.substr(0, 6), "OK\r\n\r\n");
    // These values come from the reply to the POST itself, so the fields were applied before the
    // page was rendered.
    EXPECT_EQ(member(reply, "luminosity"), "70");
    EXPECT_EQ(member(reply, "userVar"), "12");
    // "po%20st" is decoded to "po st" first; then the rule for names drops the space.
    EXPECT_EQ(member(reply, "logicalName"), "\"post\"");
    // The query of a POST is applied too.
    body = "luminosity=33";
    rawRequest("POST /api/module.json?beacon=1 \r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // One assignment came in the body and the other in the query, and neither replaces the other.
    EXPECT_EQ(attr("module", "luminosity"), "33");
    EXPECT_EQ(attr("module", "beacon"), "1");
}

TEST_F(OwnAttrs, OverLongValuesAreCutAtTheirFields)
{
    // Longer than any of the fields it is written to here.
    std::string big(150, 'Z');
    get("api/module.json?logicalName=" + big);
    EXPECT_EQ(attr("module", "logicalName"), "\"" + std::string(20, 'Z') + "\"");
    get("api/network.json?defaultPage=" + big);
    // Text is cut at 31 characters here, against 20 for the module's name.
    EXPECT_EQ(attr("network", "defaultPage"), "\"" + std::string(31, 'Z') + "\"");
    get("api/network.json?callbackCredentials=" + std::string(60, 'u') + ":x");
    // The user part alone is cut to 31 of its 60 characters; the colon is still shown, and the
    // password stays hidden.
    EXPECT_EQ(attr("network", "callbackCredentials"), "\"" + std::string(31, 'u') + ":\"");
    // A 20-character name fills its field without a zero and still reads
    // back as 20 characters.
    EXPECT_EQ(memchr(moduleAttrs.p.logicalName, 0, ATTR_NAME_SIZE), nullptr);
}
