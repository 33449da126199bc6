// The callback bodies built from a fixed set of pages: every encoding's
// exact bytes, the filters, the key forms, and the framing that goes on
// the wire (Content-Length equals what is sent).
#include "qhub/cbencode.h"

#include "callback_rig.h"
#include "qapi/qdigest.h"
#include "qhash_fixture.h"
#include "qhub/cbring.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using namespace qhashtest;

namespace {

constexpr uint32_t T = 1700000000;

void value6(const char *text, uint8_t out[6])
{
    memset(out, 0, 6);
    memcpy(out, text, strnlen(text, 6));
}

// Registers a device and returns its serial reference.
qHashRef device(const char *serial, const char *logicalName)
{
    qHashRef s = ref(serial);
    qWhitePagesRegister(-1, s, logicalName ? ref(logicalName) : -1, -1, 0, qHashLocalUrl(uint16_t(s)), 0);
    return s;
}

void function(qHashRef serial, const char *cls, const char *id, const char *logicalName, int sensor, int index,
              const char *value)
{
    uint8_t v[6];
    value6(value, v);
    qYellowPagesRegister(ref(cls), serial, ref(id), logicalName ? ref(logicalName) : -1, sensor, index, v);
}

class CallbackBodyTest : public HashFixture {
protected:
    void SetUp() override
    {
        HashFixture::SetUp();
        hub = device(hubSerialNumber, nullptr);
        function(hub, "Network", "network", nullptr, 0, 2, "1");
        temper = device("TEMPER01-12345", nullptr);
        function(temper, "Temperature", "temperature1", "outdoor", 1, 1, "21.5");
        function(temper, "Temperature", "temperature2", nullptr, 1, 2, "-3.25");
        function(temper, "Relay", "relay1", nullptr, 0, 3, "B");
        radio = device("RADIO001-00001", "roof");
        function(radio, "Wireless", "wireless", nullptr, 0, 1, "75%");
        function(radio, "HubPort", "hubPort1", "port-a", 0, 2, "1");
        function(hub, "Files", "files", nullptr, 0, 1, "3");
    }

    std::string build(uint8_t enc, uint8_t method = CB_METHOD_POST, uint32_t t = T)
    {
        CallbackBodyInputs in{enc, method, t, "hub1", "10.0.0.5", "http://example.test/"};
        callbackBuildBody(&callbackBody, in);
        return std::string(callbackBody.data, callbackBody.length);
    }

    qHashRef hub = -1, temper = -1, radio = -1;
};

} // namespace

TEST_F(CallbackBodyTest, EveryEncodingFromTheSamePages)
{
    struct Case {
        uint8_t enc;
        uint8_t method;
        const char *expected;
    } cases[] = {
        {CB_ENC_FORM, CB_METHOD_POST,
         "timestamp=1700000000&network=hub1&outdoor=21%2e5&TEMPER01%2d12345%23temperature2=%2d3%2e25"
         "&TEMPER01%2d12345%23relay1=B&roof%23wireless=75%25&roof%23hubPort1=port%2da"},
        {CB_ENC_JSON, CB_METHOD_POST,
         "{\"timestamp\":\"1700000000\",\r\n\"network\":\"hub1\",\r\n\"outdoor\":\"21.5\"\r\n"
         ",\"TEMPER01-12345.temperature2\":\"-3.25\"\r\n,\"TEMPER01-12345.relay1\":\"B\"\r\n"
         ",\"roof.wireless\":\"75%\"\r\n,\"roof.hubPort1\":\"port-a\"\r\n}"},
        {CB_ENC_JSON, CB_METHOD_GET,
         "{\"timestamp\":\"1700000000\",\"network\":\"hub1\",\"outdoor\":\"21.5\""
         ",\"TEMPER01-12345.temperature2\":\"-3.25\",\"TEMPER01-12345.relay1\":\"B\""
         ",\"roof.wireless\":\"75%\",\"roof.hubPort1\":\"port-a\"}"},
        {CB_ENC_JSON_NUM, CB_METHOD_POST,
         "{\"timestamp\":1700000000,\r\n\"outdoor\":21.5\r\n,\"TEMPER01-12345.temperature2\":-3.25\r\n"
         ",\"roof.wireless\":75\r\n}"},
        {CB_ENC_EMONCMS, CB_METHOD_POST,
         "&time=1700000000&json={\"outdoor\":21.5\r\n,\"TEMPER01-12345.temperature2\":-3.25\r\n"
         ",\"roof.wireless\":75\r\n"},
        {CB_ENC_CSV, CB_METHOD_POST,
         "timestamp,1700000000\r\noutdoor,21.5\r\nTEMPER01-12345.temperature2,-3.25\r\n"
         "TEMPER01-12345.relay1,B\r\nroof.wireless,75\r\n"},
        {CB_ENC_CSV, CB_METHOD_GET,
         "outdoor,21.5,TEMPER01-12345.temperature2,-3.25,TEMPER01-12345.relay1,B,roof.wireless,75"},
        {CB_ENC_INFLUXDB, CB_METHOD_POST,
         "tessaline,name=hub1,ip=10.0.0.5 outdoor=21.5,TEMPER01-12345_temperature2=-3.25,roof_wireless=75 "
         "1700000000"},
        {CB_ENC_PRTG, CB_METHOD_POST,
         "{\"prtg\":{\"result\":[\r\n"
         "{\"channel\":\"outdoor\",\"value\":\"21.5\",\"float\":\"1\",\"DecimalMode\":\"All\"}\r\n"
         ",{\"channel\":\"TEMPER01-12345.temperature2\",\"value\":\"-3.25\",\"float\":\"1\",\"DecimalMode\":\"All\"}"
         "\r\n"
         ",{\"channel\":\"roof.wireless\",\"value\":\"75\",\"float\":\"1\",\"DecimalMode\":\"All\"}\r\n"
         "]}}"},
        {CB_ENC_TESSA_API, CB_METHOD_POST, ""},
        {CB_ENC_MQTT, CB_METHOD_POST, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.enc) + "/" + std::to_string(c.method));
        EXPECT_EQ(build(c.enc, c.method), c.expected);
    }
    // The JSON forms share one layout; INFLUXDB_V2 is the line protocol.
    EXPECT_EQ(build(CB_ENC_AZURE), build(CB_ENC_JSON));
    EXPECT_EQ(build(CB_ENC_JSON_ARRAY), build(CB_ENC_JSON));
    EXPECT_EQ(build(CB_ENC_INFLUXDB_V2), build(CB_ENC_INFLUXDB));
    // An unset clock gives EMONCMS no time field.
    EXPECT_EQ(build(CB_ENC_EMONCMS, CB_METHOD_POST, 12345).rfind("&json={", 0), 0u);
}

TEST_F(CallbackBodyTest, EmptyPagesGiveEachEncodingsEmptyForm)
{
    // Only the skipped categories hold values.
    HashFixture::TearDown();
    HashFixture::SetUp();
    hub = device(hubSerialNumber, nullptr);
    function(hub, "Network", "network", nullptr, 0, 2, "1");
    qHashRef dev = device("RELAY001-00001", nullptr);
    function(dev, "Relay", "relay1", nullptr, 0, 1, "A");
    function(dev, "Temperature", "temperature", nullptr, 1, 2, ""); // no value yet
    struct Case {
        uint8_t enc;
        const char *expected;
    } cases[] = {
        {CB_ENC_FORM, "timestamp=1700000000&network=hub1&RELAY001%2d00001%23relay1=A"},
        {CB_ENC_JSON_NUM, "{}"},
        {CB_ENC_PRTG, "{\"prtg\":{\"result\":[]}}"},
        {CB_ENC_INFLUXDB, ""},
        {CB_ENC_EMONCMS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.enc));
        EXPECT_EQ(build(c.enc), c.expected);
    }
    function(dev, "Relay", "relay1", nullptr, 0, 1, "");
    EXPECT_EQ(build(CB_ENC_FORM), "");
    EXPECT_EQ(build(CB_ENC_JSON), "{}");
    EXPECT_EQ(build(CB_ENC_CSV), "");
}

TEST_F(CallbackBodyTest, TextThatWouldBreakTheFormatIsEscaped)
{
    qHashRef dev = device("TEXT0001-00001", nullptr);
    function(dev, "Display", "display", nullptr, 0, 1, "a\"b\\c");
    qHashRef sen = device("SEN,SOR 1=2", nullptr);
    function(sen, "Voltage", "voltage", nullptr, 1, 1, "5");
    std::string json = build(CB_ENC_JSON);
    EXPECT_NE(json.find("\"TEXT0001-00001.display\":\"a\\\"b\\\\c\""), std::string::npos) << json;
    std::string line = build(CB_ENC_INFLUXDB);
    EXPECT_NE(line.find("SEN\\,SOR\\ 1\\=2_voltage=5"), std::string::npos) << line;
}

TEST_F(CallbackBodyTest, BodyTooLongForTheBufferKeepsItsEnd)
{
    qHashRef dev = device("MANYFUNC-00001", nullptr);
    for (int i = 0; i < 260; ++i) {
        char id[24];
        snprintf(id, sizeof id, "temperature%d", i);
        function(dev, "Temperature", id, nullptr, 1, 16, "21.5");
    }
    std::string json = build(CB_ENC_JSON);
    EXPECT_LE(json.size(), CB_BODY_SIZE);
    EXPECT_GT(json.size(), CB_BODY_SIZE - 100u);
    EXPECT_EQ(json.back(), '}');
    EXPECT_EQ(json.find("temperature259"), std::string::npos);
    std::string prtg = build(CB_ENC_PRTG);
    EXPECT_EQ(prtg.substr(prtg.size() - 3), "]}}");
}

TEST_F(CallbackBodyTest, EncodersCarryTheirContentTypeAndBrackets)
{
    callbackInstallBodyEncoders();
    struct Case {
        uint8_t enc;
        const char *type;
        bool bracketed;
    } cases[] = {
        {CB_ENC_FORM, "x-www-form-urlencoded", false},
        {CB_ENC_AZURE, "json", false},
        {CB_ENC_JSON_ARRAY, "json", true},
        {CB_ENC_CSV, "csv", false},
        {CB_ENC_INFLUXDB, "csv", false},
        {CB_ENC_INFLUXDB_V2, "json", false},
        {CB_ENC_PRTG, "json", false},
        {CB_ENC_JSON_NUM, "json", false},
    };
    for (const Case &c : cases) {
        const CallbackEncoder *e = callbackGetEncoder(c.enc);
        ASSERT_NE(e, nullptr) << int(c.enc);
        EXPECT_STREQ(e->contentType, c.type) << int(c.enc);
        EXPECT_EQ(e->bracketed, c.bracketed) << int(c.enc);
        EXPECT_NE(e->build, nullptr);
    }
}

TEST(CallbackUrlEncode, KeepsOnlyAlphanumerics)
{
    char buf[16];
    size_t n = callbackUrlEncode(buf, 0, sizeof buf, "aZ9 -_.%\xff");
    EXPECT_EQ(std::string(buf, n), "aZ9%20%2d%5f%2e");
    // An escape that does not fit whole stops the text.
    n = callbackUrlEncode(buf, 0, 4, "ab-c");
    EXPECT_EQ(std::string(buf, n), "ab");
}

// Each keep set on the same bytes (a NUL inside the data included), and
// where the encoding stops when the room ends.
TEST(CallbackUrlEncode, KeepSetsAndTheBytesTaken)
{
    const std::string data("aZ9 -_.~%?\x7f\x01\0\xff", 14);
    const struct {
        UrlKeep keep;
        size_t size;
        const char *out;
        size_t taken;
    } cases[] = {
        {URL_KEEP_ALNUM, 64, "aZ9%20%2d%5f%2e%7e%25%3f%7f%01%00%ff", 14},
        {URL_KEEP_UNRESERVED, 64, "aZ9%20-_.%7e%25%3f%7f%01%00%ff", 14},
        {URL_KEEP_VISIBLE, 64, "aZ9%20-_.~%?%7f%01%00%ff", 14},
        {URL_KEEP_VISIBLE, 5, "aZ9", 3},
        {URL_KEEP_VISIBLE, 6, "aZ9%20", 4},
        {URL_KEEP_ALNUM, 0, "", 0},
    };
    for (const auto &c : cases) {
        char buf[64];
        size_t taken = 99;
        size_t n = callbackPercentEncode(buf, 0, c.size, data.data(), data.size(), c.keep, &taken);
        EXPECT_EQ(std::string(buf, n), c.out) << int(c.keep) << " in " << c.size;
        EXPECT_EQ(taken, c.taken) << int(c.keep) << " in " << c.size;
    }
    // From a position inside the buffer, the room counted from its start.
    char buf[8] = "?fw=";
    size_t n = callbackPercentEncode(buf, 4, 7, "a.b", 3, URL_KEEP_UNRESERVED);
    EXPECT_EQ(std::string(buf, n), "?fw=a.b");
}

// ---------------------------------------------------------------- GET

namespace {

// The engine writing a GET callback over a socket pair: the body becomes
// the query of the request target.
class GetCallbackTest : public cbtest::CallbackRig {
protected:
    void SetUp() override
    {
        CallbackRig::SetUp();
        callbackInstallBodyEncoders();
        qHashRef temper = device("TEMPER01-12345", "lab");
        function(temper, "Temperature", "temperature1", "outdoor", 1, 1, "21.5");
        function(temper, "Temperature", "temperature2", nullptr, 1, 2, "-3.25");
        function(temper, "Relay", "relay1", nullptr, 0, 3, "a b&#");
        qHashRef radio = device("RADIO001-00001", nullptr);
        function(radio, "Wireless", "wireless", nullptr, 0, 1, "75%");
    }

    // The request head the engine writes for a GET with this encoding to
    // url; *body is the body it built. With a user, the head answers a
    // digest challenge (qop auth) of realm "cbrealm" and nonce "abc123"
    // with the password SECRET.
    std::string request(uint8_t enc, const std::string &url, std::string *body, const char *user = "")
    {
        {
            CallbackSettingsGuard g;
            networkAttrs.p.callbackMethod = CB_METHOD_GET;
            networkAttrs.p.callbackEncoding = enc;
            snprintf(networkAttrs.p.callbackUser, sizeof networkAttrs.p.callbackUser, "%s", user);
            snprintf(networkAttrs.callbackSecret, sizeof networkAttrs.callbackSecret, "%s", user[0] ? SECRET : "");
            networkAttrs.p.callbackHash.length = 0;
        }
        CallbackSettings cfg{};
        cfg.method = CB_METHOD_GET;
        cfg.encoding = enc;
        snprintf(cfg.url, sizeof cfg.url, "%s", url.c_str());
        callbackBuildBody(&callbackBody, callbackBodyInputsOf(&cfg));
        *body = std::string(callbackBody.data, callbackBody.length);
        // The last case's connection, waiting for its reply, is let go.
        callbackCloseChannel();
        NicChanTableLock();
        NicChanFree(n);
        NicChanTableUnlock();
        newConnection();
        begin(url.c_str(), CB_HTTP_METHOD);
        cbState.scheme = CB_SCHEME_HTTP;
        cbState.authMode = user[0] ? CB_AUTH_DIGEST_QOP : CB_AUTH_NONE;
        snprintf(cbState.realm, sizeof cbState.realm, "cbrealm");
        snprintf(cbState.nonce, sizeof cbState.nonce, "abc123");
        cbState.hasOpaque = 0;
        cbState.digestCount = 0;
        snprintf(cbState.workBuffer, sizeof cbState.workBuffer, "%s", url.c_str() + strlen("http://"));
        char *slash = strchr(cbState.workBuffer, '/');
        cbState.pathPos = int32_t(slash - cbState.workBuffer);
        *slash = 0;
        cbState.pos = 0;
        return turn(user[0] ? 64 : 16);
    }

    // Functions with logical names on `devices` more devices, 15 each,
    // from first on: names holding blanks, or quotes (which the JSON
    // escapes and the query encodes again, six bytes each): a JSON body
    // whose query is long once encoded.
    static void addFunctions(int first, int devices, bool quotes)
    {
        for (int d = first; d < first + devices; d++) {
            char serial[32], name[40], id[32];
            snprintf(serial, sizeof serial, "PROBE%03d-00001", d);
            qHashRef dev = device(serial, nullptr);
            for (int f = 0; f < 15; f++) {
                snprintf(name, sizeof name, quotes ? "%02d%02d\"\"\"\"\"\"\"\"\"\"\"\"\"\"" : "probe %d of dev %d", f,
                         d);
                snprintf(id, sizeof id, "temperature%d", f + 1);
                function(dev, "Temperature", id, name, 1, f + 1, "21.5");
            }
        }
    }

    static constexpr const char *SECRET = "s3cret-pw";
};

// The bytes RFC 3986 lets a query hold as they are.
bool queryByte(unsigned char c) { return isalnum(c) || (c && strchr("-._~!$&'()*+,;=:@/?", c)); }

std::string percentDecode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

// Every built encoding sent with GET, to URLs with and without a query of
// their own: one request line whose target holds only bytes a target may
// hold, the body joined to the URL's query by '?' or '&' and read back
// whole by percent-decoding, every byte that may stay as it is unchanged.
TEST_F(GetCallbackTest, EveryEncodingIsOneValidRequestLine)
{
    const uint8_t encodings[] = {CB_ENC_FORM,    CB_ENC_JSON,  CB_ENC_JSON_ARRAY, CB_ENC_CSV,  CB_ENC_JSON_NUM,
                                 CB_ENC_EMONCMS, CB_ENC_AZURE, CB_ENC_INFLUXDB,   CB_ENC_PRTG, CB_ENC_INFLUXDB_V2};
    for (uint8_t enc : encodings) {
        std::vector<std::string> targets = {"/cb", "/cb?key=v1", "/cb?"};
        if (enc == CB_ENC_INFLUXDB_V2)
            targets = {"/org/tok"};
        for (const std::string &urlTarget : targets) {
            SCOPED_TRACE(std::to_string(enc) + " " + urlTarget);
            std::string body;
            std::string head = request(enc, "http://server" + urlTarget, &body);
            ASSERT_FALSE(body.empty());
            if (callbackGetEncoder(enc)->bracketed)
                body = "[" + body + "]";
            size_t eol = head.find("\r\n");
            ASSERT_NE(eol, std::string::npos) << head;
            std::string line = head.substr(0, eol);
            ASSERT_EQ(line.rfind("GET ", 0), 0u) << line;
            ASSERT_GE(line.size(), 13u);
            ASSERT_EQ(line.substr(line.size() - 9), " HTTP/1.1") << line;
            std::string target = line.substr(4, line.size() - 13);
            for (size_t i = 0; i < target.size(); i++) {
                unsigned char c = uint8_t(target[i]);
                bool escape = c == '%' && i + 2 < target.size() && isxdigit(uint8_t(target[i + 1])) &&
                              isxdigit(uint8_t(target[i + 2]));
                EXPECT_TRUE(queryByte(c) || escape) << "byte " << int(c) << " at " << i << " of " << target;
            }
            EXPECT_EQ(head.compare(eol, 14, "\r\nHost: server"), 0) << head;
            EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << "nothing after the head";

            std::string own = enc == CB_ENC_INFLUXDB_V2 ? "/api/v2/write?org=org&bucket=&precision=s" : urlTarget;
            std::string join = own.find('?') == std::string::npos                           ? "?"
                               : (own.back() == '?' || own.back() == '&' || body[0] == '&') ? ""
                                                                                            : "&";
            ASSERT_EQ(target.compare(0, own.size() + join.size(), own + join), 0) << target;
            std::string query = target.substr(own.size() + join.size());
            if (enc == CB_ENC_FORM) {
                EXPECT_EQ(query, body) << "a form is percent-encoded already";
                continue;
            }
            EXPECT_EQ(percentDecode(query), body);
            std::string minimal;
            for (unsigned char c : body) {
                char hex[4];
                snprintf(hex, sizeof hex, "%%%02x", c);
                minimal += queryByte(c) ? std::string(1, char(c)) : std::string(hex);
            }
            EXPECT_EQ(query, minimal) << "bytes a query holds stay as they are";
        }
    }
}

// The log written since the mark (LogRing->total at the mark).
std::string logSince(uint32_t mark)
{
    std::string out(LOG_RING_SIZE, '\0');
    out.resize(LogRingRead(mark, out.data(), out.size()));
    return out;
}

// The quoted or bare value of field in a digest Authorization header.
std::string digestField(const std::string &header, const std::string &field)
{
    size_t at = header.find(" " + field + "=");
    if (at == std::string::npos)
        at = header.find("," + field + "=");
    if (at == std::string::npos)
        return "<none>";
    at += field.size() + 2;
    if (header[at] == '"') {
        size_t end = header.find('"', at + 1);
        return header.substr(at + 1, end - at - 1);
    }
    size_t end = header.find_first_of(", \r", at);
    return header.substr(at, end - at);
}

// A GET answering a digest challenge sends its whole head, the
// Authorization header among it, whatever the length of its query: the
// header's uri is the target of the request line and the response is right
// for it. A target too long for the header is refused at once, in words.
TEST_F(GetCallbackTest, ADigestAnswerCarriesTheWholeTargetOrFailsAtOnce)
{
    struct Case {
        const char *what;
        int devices;
        bool quotes;
        bool fits;
    } cases[] = {
        {"short target", 0, false, true},
        {"target longer than the send FIFO", 3, false, true},
        {"target longer than the header can hold", 4, true, false},
    };
    int added = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        addFunctions(added, c.devices, c.quotes);
        added += c.devices;
        uint32_t mark = LogRing->total;
        std::string body;
        std::string head = request(CB_ENC_JSON, "http://server/cb", &body, "alice");
        std::string log = logSince(mark);
        std::string line = head.substr(0, head.find("\r\n"));
        ASSERT_EQ(line.rfind("GET /cb?", 0), 0u) << head.substr(0, 200);
        ASSERT_GE(line.size(), 13u);
        std::string target = line.substr(4, line.size() - 13);
        if (!c.fits) {
            EXPECT_GT(target.size(), 4700u) << "the case needs a longer target";
            EXPECT_NE(log.find("Callback: request target too long for digest authorization"), std::string::npos) << log;
            EXPECT_EQ(log.find("timeout"), std::string::npos) << log;
            EXPECT_EQ(head.find("Authorization:"), std::string::npos);
            continue;
        }
        if (c.devices > 0) {
            EXPECT_GT(target.size(), 1400u) << "the case needs a longer target";
        }
        ASSERT_GE(head.size(), 4u);
        EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << "one whole head: " << head.substr(head.size() - 80);
        size_t at = head.find("\r\nAuthorization: Digest ");
        ASSERT_NE(at, std::string::npos) << head;
        std::string auth = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        EXPECT_EQ(digestField(auth, "uri"), target);
        EXPECT_EQ(digestField(auth, "username"), "alice");
        EXPECT_EQ(digestField(auth, "nc"), "00000001") << "the nonce is used once";
        uint8_t ha1[16], ha2[16];
        qDigestHA1(ha1, "alice", SECRET, "cbrealm");
        qDigestHA2(ha2, "GET", target.c_str());
        char want[33];
        qDigestResponse(want, ha1, "abc123", "00000001", digestField(auth, "cnonce").c_str(), ha2);
        EXPECT_EQ(digestField(auth, "response"), want);
        EXPECT_EQ(log.find("Callback: "), std::string::npos) << log;
    }
}

// The method that begins the request line: the setting's, except that a
// streamed body always goes as POST (a GET would drop it) and an upgrade
// always as GET (no WebSocket server takes another); a stored value the
// setting cannot hold goes as POST.
TEST_F(GetCallbackTest, TheRequestLineCarriesTheMethodTheExchangeNeeds)
{
    struct Case {
        uint8_t setting;
        uint8_t enc;
        int scheme;
        const char *line;
    };
    const Case cases[] = {
        {CB_METHOD_POST, CB_ENC_JSON, CB_SCHEME_HTTP, "POST /cb HTTP/1.1"},
        {CB_METHOD_PUT, CB_ENC_CSV, CB_SCHEME_HTTP, "PUT /cb HTTP/1.1"},
        {CB_METHOD_GET, CB_ENC_TESSA_API, CB_SCHEME_HTTP, "POST /cb HTTP/1.1"},
        {CB_METHOD_PUT, CB_ENC_TESSA_API_JZON, CB_SCHEME_HTTP, "PUT /cb HTTP/1.1"},
        {CB_METHOD_POST, CB_ENC_TESSA_API, CB_SCHEME_WS, "GET /cb HTTP/1.1"},
        {CB_METHOD_PUT, CB_ENC_TESSA_API_JZON, CB_SCHEME_WSS, "GET /cb HTTP/1.1"},
        {CB_METHOD_PUT, CB_ENC_JSON, CB_SCHEME_WS, "PUT /cb HTTP/1.1"},
        {3, CB_ENC_JSON, CB_SCHEME_HTTP, "POST /cb HTTP/1.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line + std::string(" for setting ") + std::to_string(c.setting) + ", encoding " +
                     std::to_string(c.enc) + ", scheme " + std::to_string(c.scheme));
        {
            CallbackSettingsGuard g;
            networkAttrs.p.callbackMethod = c.setting;
            networkAttrs.p.callbackEncoding = c.enc;
            networkAttrs.p.callbackUser[0] = 0;
        }
        callbackBody.length = 0;
        callbackStateFlags.store(0);
        callbackCloseChannel();
        NicChanTableLock();
        NicChanFree(n);
        NicChanTableUnlock();
        newConnection();
        begin("http://server/cb", CB_HTTP_METHOD);
        cbState.scheme = c.scheme;
        cbState.authMode = CB_AUTH_NONE;
        snprintf(cbState.workBuffer, sizeof cbState.workBuffer, "server/cb");
        cbState.pathPos = 6;
        cbState.workBuffer[6] = 0;
        cbState.pos = 0;
        // The one step that writes the method, the target and the host; a
        // streamed body's head is measured after them, so what was written
        // is sent here.
        callbackStep();
        callbackStateFlags.store(0);
        bodyFlush();
        std::string head = pass();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.line) << head;
    }
    callbackStateFlags.store(0);
}

// A 401 challenge read header by header: the scheme, realm, nonce and
// opaque the next request answers with, a nonce seen before keeping its
// count and a new one starting it again; a header other than the challenge
// changes nothing, and the engine starts again to answer it.
TEST_F(GetCallbackTest, AChallengeSetsWhatTheNextRequestAnswers)
{
    struct Case {
        const char *header;
        uint8_t mode;
        const char *realm;
        const char *nonce;
        int hasOpaque;
        const char *opaque;
        uint32_t count;
    };
    // Before each: mode Digest with qop, realm "old", nonce "n1" used 3 times, opaque "o1".
    const Case cases[] = {
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"", CB_AUTH_DIGEST_QOP, "r", "n1", 0, "", 3},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=\"auth,auth-int\", opaque=\"o2\"", CB_AUTH_DIGEST_QOP,
         "r", "n2", 1, "o2", 0},
        {"WWW-Authenticate: Digest realm=\"a, b\", nonce=\"n3\"", CB_AUTH_DIGEST, "a, b", "n3", 0, "", 0},
        {"WWW-Authenticate: Basic realm=\"basic one\"", CB_AUTH_BASIC, "basic one", "n1", 1, "o1", 3},
        {"Content-Type: text/plain", CB_AUTH_DIGEST_QOP, "old", "n1", 1, "o1", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        {
            CallbackSettingsGuard g;
            snprintf(networkAttrs.p.callbackUser, sizeof networkAttrs.p.callbackUser, "alice");
        }
        callbackCloseChannel();
        NicChanTableLock();
        NicChanFree(n);
        NicChanTableUnlock();
        newConnection();
        begin("http://server/cb", CB_AUTH_CHALLENGE);
        cbState.authMode = CB_AUTH_DIGEST_QOP;
        snprintf(cbState.realm, sizeof cbState.realm, "old");
        snprintf(cbState.nonce, sizeof cbState.nonce, "n1");
        cbState.digestCount = 3;
        cbState.hasOpaque = 1;
        snprintf(cbState.opaque, sizeof cbState.opaque, "o1");
        // What follows the status line: its line end, then the header.
        peerSends(std::string("\r\n") + c.header + "\r\n");
        turn(2);
        bool challenge = strncmp(c.header, "WWW-", 4) == 0;
        EXPECT_EQ(callbackGetState(), challenge ? CB_START : CB_AUTH_CHALLENGE);
        EXPECT_EQ(cbState.authMode, c.mode);
        EXPECT_STREQ(cbState.realm, c.realm);
        EXPECT_STREQ(cbState.nonce, c.nonce);
        EXPECT_EQ(cbState.hasOpaque, c.hasOpaque);
        if (c.hasOpaque) {
            EXPECT_STREQ(cbState.opaque, c.opaque);
        }
        EXPECT_EQ(cbState.digestCount, c.count);
    }
    callbackStateFlags.store(0);
    CallbackSettingsGuard g;
    networkAttrs.p.callbackUser[0] = 0;
}
