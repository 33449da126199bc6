// Digest authentication with the Authorization headers real clients send,
// nonces bound to the client and to two hours, the rights matrix, entity
// tags, the WebSocket upgrade block, and the rules for relayed paths.
#include "http_support.h"
#include "oslib/hublog.h"
#include "pyref.h"
#include "qapi/qdigest.h"
#include "qfs/osfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace httptest;

namespace {

const char URI[] = "/api/network.json";
// Serves as the realm: the server names its serial in the challenge and digest() hashes this one
// into HA1, so the two must be equal.
const char SERIAL[] = "NODEHBR2-0123456789";

// A test links the passwords first, then gets a nonce with challenge(), builds a header with
// digest() and sends it with get(), which returns the status line alone. The order matters: with
// no password linked nothing is challenged, and there is no nonce to be had. challenge() and get()
// each open a client of their own and default to the same peer, because a nonce holds for one
// address.
class HttpAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetServer();
        installFakeApi();
        // Both files are held against fixed values below: the 8 bytes of index.html as a
        // Content-Length, the CRC-32 of a.txt as its entity tag.
        FILE *f = fopen(dir.file("index.html").c_str(), "wb");
        fputs("<p>i</p>", f);
        fclose(f);
        f = fopen(dir.file("a.txt").c_str(), "wb");
        fputs("hello\n", f);
        fclose(f);
        root = dir.path();
        const char *roots[] = {root.c_str()};
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
    }
    // A null password leaves the account unlinked, which is not the same as linking an empty one.
    // The credentials are members because the server is handed their addresses.
    void passwords(const char *user, const char *admin)
    {
        userCred = credential("user", user ? user : "");
        adminCred = credential("admin", admin ? admin : "");
        HttpAuthLink(user ? &userCred : nullptr, admin ? &adminCred : nullptr);
    }
    // A fresh nonce for a client at peer, from the challenge of a request
    // that needs rights.
    static std::string challenge(qIpAddress peer = nettest::ipv4(192, 168, 1, 20))
    {
        Client c(peer);
        // The query makes it a write, which is refused as soon as either password is set; a plain
        // read would go through with the admin password alone.
        std::string answer = talk(c, "GET /api/x?userPassword=1 HTTP/1.1\r\n\r\n");
        std::smatch m;
        if (!std::regex_search(answer, m, std::regex("nonce=\"([A-Za-z0-9+/]{32})\"")))
            return "";
        return m[1];
    }
    static std::string statusOf(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }
    static std::string get(const std::string &target, const std::string &authorization,
                           qIpAddress peer = nettest::ipv4(192, 168, 1, 20))
    {
        Client c(peer);
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: hub\r\n";
        if (!authorization.empty())
            request += "Authorization: " + authorization + "\r\n";
        return statusOf(talk(c, request + "\r\n"));
    }
    // Builds the header for a GET: HA1 from account, realm and password, HA2 from method and uri,
    // and the response over both with nonce, count and cnonce. The count and the cnonce are
    // written once for the hash and once for the header, and the two places must agree.
    static std::string digest(const char *account, const char *password, const std::string &nonce,
                              const std::string &uri)
    {
        uint8_t ha1[16], ha2[16];
        qDigestHA1(ha1, account, password, SERIAL);
        qDigestHA2(ha2, "GET", uri.c_str());
        char response[33];
        qDigestResponse(response, ha1, nonce.c_str(), "00000001", "0a4f113b", ha2);
        return "Digest username=\"" + std::string(account) + "\", realm=\"" + SERIAL + "\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", cnonce=\"0a4f113b\", nc=00000001, qop=auth, response=\"" + response + "\"";
    }
    nettest::TempDir dir;
    std::string root;
    CredentialHash userCred{}, adminCred{};
};

} // namespace

TEST_F(HttpAuthTest, ChallengeHasTheExactForm)
{
    passwords("upw", nullptr);
    Client c;
    std::string answer = talk(c, "GET /api/network.json HTTP/1.1\r\n\r\n");
    size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    // regex_match covers the whole head up to the blank line, so an added, missing or reordered
    // header fails.
    EXPECT_TRUE(std::regex_match(answer.substr(0, end + 4),
                                 std::regex("HTTP/1\\.1 401 Unauthorized\r\n"
                                            "Access-Control-Allow-Origin: \\*\r\n"
                                            "WWW-Authenticate: Digest realm=\"NODEHBR2-0123456789\", "
                                            "qop=\"auth\", nonce=\"[A-Za-z0-9+/]{32}\", "
                                            "opaque=\"dGVzc2FsaW5l\"\r\n"
                                            "Connection: close\r\n\r\n")))
        << answer;
    // A browser shows the body when its sign-in was cancelled: words and a
    // way back, ended by the connection's close.
    std::string body = answer.substr(end + 4);
    EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u) << body;
    EXPECT_NE(body.find("Try again"), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"/index.html\">"), std::string::npos) << body;
    EXPECT_TRUE(c.closedByServer());
    // A HEAD gets the head alone.
    Client h;
    std::string head = talk(h, "HEAD /api/network.json HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.substr(0, 26), "HTTP/1.1 401 Unauthorized\r") << head;
    // The blank line must be the end of the answer. If it were missing, npos + 4 would wrap to 3
    // and the comparison would fail as well.
    EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << head;
}

// The responses come from Python's hashlib, the header layouts from what
// each client sends.
TEST_F(HttpAuthTest, AuthorizationHeadersOfRealClients)
{
    passwords("upw", nullptr);
    std::string nonce = challenge();
    // challenge() gives "" when it finds no nonce; stopping here keeps that from looking like a
    // refusal of every client.
    ASSERT_EQ(nonce.size(), 32u);
    // The accepted rows differ in the order of the fields, in the quotes around qop and algorithm,
    // in the count and in whether a realm is sent. The refused ones name another qop, use another
    // scheme, or carry a nonce that is not the one hashed.
    struct Style {
        const char *client;
        const char *uri;
        const char *cnonce;
        const char *nc;
        const char *layout; // N nonce, U uri, C cnonce, V nc, R response
        bool accepted;
    } styles[] = {
        {"curl 7.88", URI, "ODk4ZWJiNGRlZjA3MmJmYjM2Y2FiNDk1OWFiNDQzMGI=", "00000001",
         "Digest username=\"user\", realm=\"NODEHBR2-0123456789\", nonce=\"N\", uri=\"U\", cnonce=\"C\", nc=V, "
         "qop=auth, response=\"R\"",
         true},
        {"Firefox", URI, "6b4f3a5e1c2d7a8b", "00000001",
         "Digest username=\"user\", realm=\"NODEHBR2-0123456789\", nonce=\"N\", uri=\"U\", algorithm=MD5, "
         "response=\"R\", opaque=\"dGVzc2FsaW5l\", qop=auth, nc=V, cnonce=\"C\"",
         true},
        {"Chromium", URI, "9f3b2c1d0e4a5b6c", "00000002",
         "Digest username=\"user\", realm=\"NODEHBR2-0123456789\", nonce=\"N\", uri=\"U\", algorithm=MD5, "
         "response=\"R\", opaque=\"dGVzc2FsaW5l\", qop=auth, nc=V, cnonce=\"C\"",
         true},
        {"python requests", URI, "5d3b9e2a1f0c4b7d", "00000001",
         "Digest username=\"user\", realm=\"NODEHBR2-0123456789\", nonce=\"N\", uri=\"U\", response=\"R\", "
         "opaque=\"dGVzc2FsaW5l\", algorithm=\"MD5\", qop=\"auth\", nc=V, cnonce=\"C\"",
         true},
        {"python urllib", URI, "7c2e9b0a", "00000001",
         "Digest username=\"user\", realm=\"NODEHBR2-0123456789\", nonce=\"N\", uri=\"U\", response=\"R\", "
         "opaque=\"dGVzc2FsaW5l\", algorithm=\"MD5\", qop=auth, nc=V, cnonce=\"C\"",
         true},
        {"comma inside a quoted uri", "/api/network.json?x=1,2", "0a4f113b", "00000001",
         "Digest username=\"user\", realm=\"NODEHBR2-0123456789\", nonce=\"N\", uri=\"U\", cnonce=\"C\", nc=V, "
         "qop=auth, response=\"R\"",
         true},
        {"lower-case scheme, token last", URI, "0a4f113b", "00000001",
         "digest username=\"user\", nonce=\"N\", uri=\"U\", cnonce=\"C\", response=\"R\", nc=V, qop=auth", true},
        {"qop auth-int", URI, "0a4f113b", "00000001",
         "Digest username=\"user\", nonce=\"N\", uri=\"U\", cnonce=\"C\", nc=V, qop=auth-int, response=\"R\"", false},
        {"Basic scheme", URI, "x", "1", "Basic dXNlcjp1cHc=", false},
        {"nonce cut short", URI, "0a4f113b", "00000001",
         "Digest username=\"user\", nonce=\"abc\", uri=\"U\", cnonce=\"C\", nc=V, qop=auth, response=\"R\"", false},
    };
    // One line for each style in table order, to follow the nonce; the responses are read back in
    // that same order.
    std::ostringstream in;
    for (const Style &s : styles)
        in << s.uri << ' ' << s.nc << ' ' << s.cnonce << '\n';
    // Does not go through the qDigest functions that digest() uses. The hashed qop is auth for all
    // rows, also for the one whose header says auth-int.
    std::string responses = pyref::run("import sys, hashlib\n"
                                       "h = lambda t: hashlib.md5(t.encode()).hexdigest()\n"
                                       "ha1 = h('user:NODEHBR2-0123456789:upw')\n"
                                       "lines = sys.stdin.read().split('\\n')\n"
                                       "nonce = lines[0]\n"
                                       "for l in lines[1:]:\n"
                                       "    if l:\n"
                                       "        uri, nc, cn = l.split(' ')\n"
                                       "        print(h(':'.join([ha1, nonce, nc, cn, 'auth', h('GET:' + uri)])))\n",
                                       nonce + "\n" + in.str());
    std::istringstream out(responses);
    for (const Style &s : styles) {
        std::string response;
        std::getline(out, response);
        std::string header = s.layout;
        // Replaces a key where it stands alone between quotes, so the same letters inside the
        // realm stay as they are. A value must not equal its own key, or the loop would find it
        // again without end.
        auto put = [&](const char *key, const std::string &value) {
            for (size_t at; (at = header.find(std::string("\"") + key + "\"")) != std::string::npos;)
                header.replace(at + 1, 1, value);
        };
        put("N", nonce);
        put("U", s.uri);
        put("C", s.cnonce);
        put("R", response);
        // The count has no quotes in the layouts and needs a step of its own; at + 3 is the V
        // after "nc=".
        for (size_t at; (at = header.find("nc=V")) != std::string::npos;)
            header.replace(at + 3, 1, s.nc);
        EXPECT_EQ(get(s.uri, header), s.accepted ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized") << s.client;
    }
    EXPECT_EQ(get(URI, digest("user", "wrong", nonce, URI)), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(get("/api/module.json", digest("user", "upw", nonce, URI)), "HTTP/1.1 401 Unauthorized")
        << "the response covers the request's own target";
}

TEST_F(HttpAuthTest, NoncesBelongToTheirClientForTwoHours)
{
    passwords("upw", nullptr);
    qIpAddress a = nettest::ipv4(192, 168, 1, 20), b = nettest::ipv4(192, 168, 1, 21);
    std::string nonce = challenge(a);
    EXPECT_EQ(get(URI, digest("user", "upw", nonce, URI), a), "HTTP/1.1 200 OK");
    EXPECT_EQ(get(URI, digest("user", "upw", nonce, URI), b), "HTTP/1.1 401 Unauthorized") << "another address";
    // 7200000 ms are two hours. That last moment still counts; one millisecond later the nonce is
    // stale.
    nettest::advanceClockMs(7200000);
    EXPECT_EQ(get(URI, digest("user", "upw", nonce, URI), a), "HTTP/1.1 200 OK") << "2 h exactly";
    nettest::advanceClockMs(1);
    EXPECT_EQ(get(URI, digest("user", "upw", nonce, URI), a), "HTTP/1.1 401 Unauthorized") << "expired";

    // A nonce of the right form that this process did not make.
    std::string forged = nonce;
    // Swaps one character for another of the Base64 alphabet, so length and form stay right.
    // Choosing between A and B makes sure that it really changes.
    forged[3] = forged[3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(get(URI, digest("user", "upw", forged, URI), a), "HTTP/1.1 401 Unauthorized");
}

TEST_F(HttpAuthTest, RightsMatrix)
{
    // The values index read and write in Config, so their order must match the columns there.
    enum Creds { NONE, USER, ADMIN };
    // The admin password alone guards writes and leaves reads open. With the user password alone,
    // admin credentials are refused even for reading, since that account has no password to prove.
    // With both set, either account reads and only admin writes.
    struct Config {
        const char *what;
        const char *user;
        const char *admin;
        const char *read[3]; // none, user, admin credentials
        const char *write[3];
    } configs[] = {
        {"no password", nullptr, nullptr, {"200", "200", "200"}, {"200", "200", "200"}},
        {"admin only", nullptr, "apw", {"200", "200", "200"}, {"401", "401", "200"}},
        {"user only", "upw", nullptr, {"401", "200", "401"}, {"401", "200", "401"}},
        {"both", "upw", "apw", {"401", "200", "200"}, {"401", "401", "200"}},
    };
    for (const Config &c : configs) {
        for (int write = 0; write < 2; write++)
            for (int creds = NONE; creds <= ADMIN; creds++) {
                resetServer();
                installFakeApi();
                passwords(c.user, c.admin);
                // Both targets have a query; it is the userPassword in it that makes the first one
                // a write, not the query itself.
                std::string target = write ? "/api/network.json?userPassword=x" : "/api/network.json?ctx=a&pos=1";
                std::string auth;
                // Without a password there is no challenge and hence no nonce, so that
                // configuration sends no header whatever creds says.
                if (creds != NONE && (c.user || c.admin)) {
                    std::string nonce = challenge();
                    auth = creds == USER ? digest("user", "upw", nonce, target) : digest("admin", "apw", nonce, target);
                }
                apiCalls.clear();
                std::string status = get(target, auth);
                const char *want = write ? c.write[creds] : c.read[creds];
                EXPECT_EQ(status.substr(9, 3), want) << c.what << (write ? " write" : " read") << " creds " << creds;
                if (std::string(want) == "200") {
                    ASSERT_EQ(apiCalls.size(), 1u);
                    bool admin = (apiCalls[0].flags & REQ_F_ADMIN) == REQ_F_ADMIN;
                    if (creds == ADMIN && c.admin) {
                        EXPECT_TRUE(admin) << c.what;
                    }
                    // A read without admin credentials must not gain admin rights, not even where
                    // no password is set at all.
                    if (!write && creds != ADMIN) {
                        EXPECT_FALSE(admin) << c.what;
                    }
                } else {
                    EXPECT_TRUE(apiCalls.empty()) << "a refused query is never applied";
                }
            }
    }
}

TEST_F(HttpAuthTest, PublicPagesAndSimpleModeWithAPassword)
{
    passwords("upw", "apw");
    EXPECT_EQ(get("/index.html", ""), "HTTP/1.1 200 OK");
    EXPECT_EQ(get("/a.txt", ""), "HTTP/1.1 401 Unauthorized");
    Client simple;
    // A request line without an HTTP version gets the short form: OK in place of a status line,
    // then the length and the content.
    EXPECT_EQ(talk(simple, "GET /index.html\r\n\r\n"), "OK\r\nContent-Length: 8\r\n\r\n<p>i</p>");
    EXPECT_EQ(get("/nothing", ""), "HTTP/1.1 404 Not found") << "an unknown path stays unknown";
}

TEST_F(HttpAuthTest, EntityTagsGiveNotModified)
{
    // CRC-32 of "hello\n".
    const std::string tag = "363A3020";
    // The quotes and the spaces around them are optional, but the eight digits must match in full
    // and in upper case, and the weak form with W/ is no match.
    struct Case {
        std::string value;
        bool match;
    } cases[] = {
        {"\"" + tag + "\"", true},   {tag, true},
        {" \"" + tag + "\" ", true}, {"\"363a3020\"", false},
        {"\"363A302\"", false},      {"W/\"" + tag + "\"", false},
    };
    for (const Case &c : cases) {
        Client client;
        std::string answer = talk(client, "GET /a.txt HTTP/1.1\r\nIf-None-Match: " + c.value + "\r\n\r\n");
        if (c.match) {
            // Compared whole, so that neither a body nor a stray header can follow on the
            // connection that stays open.
            EXPECT_EQ(answer, "HTTP/1.1 304 Not Modified\r\nAccess-Control-Allow-Origin: *\r\n\r\n") << c.value;
            EXPECT_FALSE(client.closedByServer()) << "a 304 keeps the connection";
        } else {
            EXPECT_EQ(statusOf(answer), "HTTP/1.1 200 OK") << c.value;
        }
    }
}

namespace {

bool wsEstablished = false;
bool wsIsEstablished(int) { return wsEstablished; }
uint16_t wsTxFree(StrymHandle) { return 0; }
// Filled by position, so a change in the order of the StrymWsOps members must be followed here.
const StrymWsOps FAKE_WS = {nullptr, wsTxFree, nullptr, nullptr, nullptr, nullptr, wsIsEstablished, nullptr};

} // namespace

TEST_F(HttpAuthTest, UpgradeAnswersTheWebSocketBlockAndHandsTheConnectionOver)
{
    wsEstablished = false;
    StrymSetWsOps(&FAKE_WS);
    passwords("upw", nullptr);
    Client c;
    std::string answer = talk(c, "GET /api HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // The accept value is the Base64 SHA-1 of the key joined to the protocol's fixed GUID; key and
    // result are the example pair of RFC 6455. The block is answered without credentials although
    // a user password is linked.
    EXPECT_EQ(answer, "HTTP/1.1 101 WebSocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n"
                      "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n\r\n");
    HttpReq *r = &httpReqs[HTTP_FIRST_TCP_SLOT];
    // The handover takes two steps: the request keeps its handle in REQ_WS_HANDOVER until the
    // channel reports itself established, and the next poll then clears handle and leaves the
    // connection in streamHandle.
    EXPECT_EQ(r->state, REQ_WS_HANDOVER);
    EXPECT_EQ(StrymByte2(r->handle.load()), 0x28);
    EXPECT_EQ(StrymWsChan(c.channel()).wsFlags & WS_F_WEBSOCKET, WS_F_WEBSOCKET);
    EXPECT_TRUE(apiCalls.empty()) << "an upgrade never applies a query";
    wsEstablished = true;
    HttpServerPoll();
    EXPECT_EQ(r->handle.load(), STRYM_NONE);
    EXPECT_EQ(StrymByte2(r->streamHandle.load()), 0x40);

    // A key that is too long, or one on a POST, is refused.
    struct Bad {
        // length is that of the key, which the log line has to give: 44 and 3.
        std::string request;
        int length;
    } bads[] = {
        {"GET /api HTTP/1.1\r\nSec-WebSocket-Key: " + std::string(44, 'k') + "\r\n\r\n", 44},
        {"POST /api HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n", 3},
    };
    for (const Bad &b : bads) {
        resetServer();
        installFakeApi();
        StrymSetWsOps(&FAKE_WS);
        Client bad;
        // The log keeps growing, so the earlier text is cut off to compare the new line alone.
        std::string before = logText();
        EXPECT_EQ(statusOf(talk(bad, b.request)), "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(logText().substr(before.size()), "Bad WebSocket header (" + std::to_string(b.length) + ")\n");
    }
}

namespace {

int relaySteps = 0;
std::string relayedRest;
bool relayOpens = false; // false: the device is unknown

// path comes without its leading slash. Anything not under bySerial/ gives -1 and leaves rest
// alone. Otherwise rest points into the same text, at the slash after the serial or, if there is
// none, at the terminating zero.
int fakeProxyFromUrl(const char *path, char **rest)
{
    if (strncmp(path, "bySerial/", 9) != 0)
        return -1;
    const char *slash = strchr(path + 9, '/');
    *rest = const_cast<char *>(slash ? slash : path + strlen(path));
    return 3;
}

// Answers every relayed request as an unknown device would.
int fakeRelayStep(HttpReq *r)
{
    relaySteps++;
    relayedRest = r->rest;
    // An unknown device loses its slot and gets a 404. Either way the state goes on to
    // REQ_HEADERS, so the request does not wait for a device that is not there.
    if (!relayOpens) {
        r->proxySlot = -1;
        r->status = HTTP_ST_NOT_FOUND;
    }
    r->state = REQ_HEADERS;
    return 0;
}

int uploadBody(HttpReq *) { return 0; }
int uploadBoundary(HttpReq *r, const char *)
{
    // The delimiter that belongs to boundary=b, which the upload test sends; the header text
    // itself is not read.
    strcpy(r->extra, "\r\n--b");
    return 0;
}

} // namespace

TEST_F(HttpAuthTest, RelayedPathsAreJudgedAsTheDeviceWillSeeThem)
{
    relaySteps = 0;
    relayOpens = false;
    httpHooks.proxySlotFromUrl = fakeProxyFromUrl;
    httpHooks.relayStep = fakeRelayStep;
    StrymSetWsOps(&FAKE_WS);
    EXPECT_EQ(get("/bySerial/RELAYLO1-1/api/module.json?x=1", ""), "HTTP/1.1 404 Not found");
    EXPECT_EQ(relaySteps, 1);
    // The query stays in the rest, and the space at its end is the one that follows the target in
    // the request line.
    EXPECT_EQ(relayedRest, "/api/module.json?x=1 ");

    relaySteps = 0;
    // Decoded, these put a question mark, a space or a line end into the path, and the device
    // would read another request than the one judged here. The 400 must therefore come before the
    // first relay step.
    for (const char *smuggled :
         {"/bySerial/RELAYLO1-1/api/relay1%3Fstate%3D1", "/bySerial/R/api%20x", "/bySerial/R/a%0D%0AHost:x"})
        EXPECT_EQ(get(smuggled, ""), "HTTP/1.1 400 Bad Request") << smuggled;
    EXPECT_EQ(relaySteps, 0);

    // A WebSocket key grants nothing on the way to a device.
    relayOpens = true;
    passwords("upw", nullptr);
    Client c;
    // A key on /api itself is answered without credentials; on a relayed path the password still
    // counts.
    std::string answer = talk(c, "GET /bySerial/R/api HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n");
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 401 Unauthorized");
}

// Every byte value, escaped and raw, in a relayed path: the device gets
// the decoded byte in its path, or the client gets 400 and the device
// nothing.
TEST_F(HttpAuthTest, EveryPathByteReachesTheDeviceWholeOrIsRefused)
{
    for (int b = 0; b < 256; b++) {
        // The printable bytes from 0x21 to 0x7E pass, except the question mark. An escaped percent
        // sign is among them: %25 reaches the device as a bare %.
        bool refused = b < 0x21 || b >= 0x7F || b == '?';
        char escaped[4];
        snprintf(escaped, sizeof escaped, "%%%02X", b);
        // The escaped form is tried for every value, and the raw one may join it below. Zero needs
        // its own test there, because strchr would find it as the terminator of the list.
        std::vector<std::pair<std::string, const char *>> forms = {{escaped, "escaped"}};
        // Raw, except the bytes that delimit a request line or that the
        // decoder gives a meaning of their own.
        if (b == 0 || !strchr(" \r\n%+&=?", b))
            forms.push_back({std::string(1, char(b)), "raw"});
        for (const auto &[form, kind] : forms) {
            SCOPED_TRACE("byte " + std::to_string(b) + " " + kind);
            resetServer(); // a fresh channel table for each client
            httpHooks.proxySlotFromUrl = fakeProxyFromUrl;
            httpHooks.relayStep = fakeRelayStep;
            relaySteps = 0;
            relayedRest.clear();
            std::string status = get("/bySerial/R/api/a" + form + "b.json", "");
            if (refused) {
                EXPECT_EQ(status, "HTTP/1.1 400 Bad Request");
                EXPECT_EQ(relaySteps, 0);
            } else {
                // An accepted byte ends in whatever status the relay fake leads to, so the 400
                // alone is ruled out.
                EXPECT_NE(status, "HTTP/1.1 400 Bad Request");
                EXPECT_GE(relaySteps, 1);
                EXPECT_EQ(relayedRest, std::string("/api/a") + char(b) + "b.json ");
            }
        }
    }
}

TEST_F(HttpAuthTest, AnUploadIsAWrite)
{
    httpHooks.specialPageBody = uploadBody;
    httpHooks.parseBoundary = uploadBoundary;
    // With the admin password alone reads are open, so the 401 shows that the POST was taken as a
    // write.
    passwords(nullptr, "apw");
    Client c;
    // The head announces 10 bytes that are not sent: the refusal must not wait for the body.
    std::string answer = talk(c, "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                 "Content-Length: 10\r\n\r\n");
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 401 Unauthorized");
    std::string before = logText();
    EXPECT_EQ(get("/upload.html", ""), "HTTP/1.1 400 Bad Request") << "no multipart boundary";
    EXPECT_EQ(logText().substr(before.size()), "POST!\n");
}

// testcb.txt starts a callback at once or aborts the running one: it needs
// the rights of a write, also without a query. Reading the data of the
// last callback stays a read.
TEST_F(HttpAuthTest, ACallbackTestIsAWriteWhateverItsQuery)
{
    httpHooks.specialPageBody = uploadBody;
    // The rows with the admin password alone tell most: reads are open there, so a 401 marks
    // testcb.txt as a write while cbdata.txt still answers. With both passwords the user account
    // may read the data but not start a callback; with the user password alone it may start one.
    struct Case {
        const char *user;
        const char *admin;
        const char *target;
        const char *account; // credentials sent, or none
        const char *status;
    } cases[] = {
        {nullptr, "apw", "/testcb.txt", nullptr, "401"}, {nullptr, "apw", "/testcb.txt?w", nullptr, "401"},
        {nullptr, "apw", "/testcb.txt", "admin", "200"}, {nullptr, "apw", "/cbdata.txt", nullptr, "200"},
        {"upw", "apw", "/testcb.txt", "user", "401"},    {"upw", "apw", "/testcb.txt", "admin", "200"},
        {"upw", "apw", "/cbdata.txt", "user", "200"},    {"upw", nullptr, "/testcb.txt", "user", "200"},
    };
    for (const Case &c : cases) {
        passwords(c.user, c.admin);
        std::string auth;
        // challenge() has to run after passwords(), without which it gets no nonce. The digest is
        // made over the full target, as the response holds for no other.
        if (c.account)
            auth = digest(c.account, strcmp(c.account, "user") == 0 ? "upw" : "apw", challenge(), c.target);
        std::string what = std::string(c.target) + " as " + (c.account ? c.account : "nobody") + " with " +
                           (c.user ? "user and " : "") + (c.admin ? "admin password" : "no admin password");
        EXPECT_EQ(get(c.target, auth).substr(9, 3), c.status) << what;
    }
}
