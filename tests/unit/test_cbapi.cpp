// The API body over a recorded lo0 exchange: the test plays the hub's own
// server on lo0 (answers kept per path, handed out in pieces) and takes
// what the body states send from a loopback channel standing in for the
// connection. The body is checked by Debian's python3 as a receiver would:
// json parses it, base64 decodes the files, hashlib checks the signature.
#include "qhub/cbapi.h"

#include "httpsupport/attrs.h"
#include "httpsupport/strym.h"
#include "oslib/hublog.h"
#include "oslib/nic_os.h"
#include "qhub/cbreply.h"
#include "qhub/lo0client.h"

#include "pyref.h"
#include "qhash_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace qhashtest;

namespace {

const char *const HUB_API = "{\"module\":{\"productName\":\"Nodeharbor\",\"firmwareRelease\":\"10001\"},"
                            "\"network\":{\"networkName\":\"hub1\",\"callbackCredentials\":\"*****\"}}";
const char *const TEMPER_API = "{\"module\":{\"serialNumber\":\"TEMPER01-12345\"},"
                               "\"temperature1\":{\"currentValue\":21.5,\"unit\":\"'C\"}}";
const char *const RELAY_API = "{\"module\":{\"serialNumber\":\"RELAYHI1-00042\"},\"relay1\":{\"state\":\"B\"}}";
// A text file with everything a JSON string must escape, and a binary one
// whose length is no multiple of 3.
const std::string NOTES_TXT = std::string("line \"one\"\r\n\ttab \\ back\x01\x7f\xe9 end\n");
std::string binaryFile()
{
    std::string s;
    for (int i = 0; i < 700; i++)
        s += char((i * 37 + 11) & 0xFF);
    return s;
}

const uint8_t SECRET[16] = {0x5e, 0x88, 0x48, 0x98, 0xda, 0x28, 0x04, 0x71,
                            0x51, 0xd0, 0xe5, 0x6f, 0x8d, 0xc6, 0x29, 0x27};

std::string ok(const std::string &body) { return "OK\r\n\r\n" + body; }

std::string jsonQuote(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char e[8];
            snprintf(e, sizeof e, "\\u%04x", c);
            out += e;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// The receiver's view, in python: parses the body, compares every item with
// what it should hold and checks the signature with the secret.
const char *const RECEIVER = R"PY(
import sys, json, hashlib, base64, re
data = sys.stdin.buffer.read()
nl = data.index(b"\n")
spec = json.loads(data[:nl]); body = data[nl + 1:]
problems = []
m = re.search(rb'\n,"sign":"([0-9a-f]{32})"\}', body)
if spec["secret"]:
    if not m:
        problems.append("no signature")
    else:
        check = body[:m.start(1)] + spec["secret"].encode() + body[m.end(1):]
        if hashlib.md5(check).hexdigest() != m.group(1).decode():
            problems.append("bad signature")
elif m:
    problems.append("unexpected signature")
doc = json.loads(body.decode("latin-1"))
keys = [k for k in doc if k != "sign"]
want = [e[0] for e in spec["expect"]]
if keys != want:
    problems.append("keys %r != %r" % (keys, want))
for key, kind, hexval in spec["expect"]:
    raw = bytes.fromhex(hexval)
    v = doc.get(key)
    if kind == "json":
        good = v == json.loads(raw)
    elif kind == "b64":
        good = isinstance(v, str) and v.startswith("64#") and base64.b64decode(v[3:], validate=True) == raw
    else:
        good = v == raw.decode("latin-1")
    if not good:
        problems.append("%s: %r" % (key, v))
print("\n".join(problems) or "ok")
)PY";

struct Expect {
    std::string key;
    const char *kind; // "json", "str", "b64"
    std::string value;
};

class ApiBodyTest : public HashFixture {
protected:
    void SetUp() override
    {
        HashFixture::SetUp();
        LogInit();
        NicChanInit();
        StrymInit();
        callbackInit();
        callbackInstallApiEncoders();
        replyCacheClear();
        cbDataClear();
        hub = ref(hubSerialNumber);
        ASSERT_GE(qWhitePagesRegister(0, hub, -1, -1, 0, qHashLocalUrl(0xFFFF), 0), 0);
        temper = device("TEMPER01-12345");
        relay = device("RELAYHI1-00042");
        answers["/api.json"] = ok(HUB_API);
        answers["/bySerial/TEMPER01-12345/api.json"] = ok(TEMPER_API);
        answers["/bySerial/RELAYHI1-00042/api.json"] = ok(RELAY_API);
        // The connection: the server side of vlo0, read back by the test.
        ASSERT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
        cbState.channel = StrymMake(NIC_VLO0, 0, STRYM_KIND_PLAIN);
        cbState.cfg.encoding = CB_ENC_TESSA_API;
    }
    void TearDown() override
    {
        NicLoopRelease(NIC_VLO0);
        NicLoopRelease(NIC_LO0);
        attrHooks = AttrHooks{};
        HashFixture::TearDown();
    }

    qHashRef device(const char *serial)
    {
        qHashRef s = ref(serial);
        EXPECT_GE(qWhitePagesRegister(-1, s, -1, -1, 0, qHashLocalUrl(uint16_t(s)), 0), 0);
        return s;
    }

    void sign()
    {
        cbState.authMode = CB_AUTH_SIGNATURE;
        memcpy(cbState.cfg.stored.hash, SECRET, 16);
        cbState.cfg.stored.length = 16;
    }

    // The hub's server on lo0: the answer to a request goes out `piece`
    // bytes a turn; the path (without its query) is looked up in answers
    // (a 404 status line when absent), through `change` in the second pass
    // when set.
    void serveLo0()
    {
        LoopChan *l = NicLoop(NIC_LO0);
        uint32_t st = l->state.load();
        if (st == LOOP_CLIENT_CLOSED) {
            NicChanClose(NIC_LO0);
            pending.clear();
            answering = false;
            return;
        }
        if (st != LOOP_OPEN)
            return;
        if (!answering) {
            char buf[NIC_LOOP_REQUEST_SIZE + 1];
            uint16_t n = qFifoPeek(&l->requestFifo, buf, NIC_LOOP_REQUEST_SIZE, 0);
            std::string req(buf, n);
            if (req.find("\r\n\r\n") == std::string::npos)
                return;
            NicChanRead(NIC_LO0, nullptr, n);
            requests.push_back(req);
            std::string target = req.substr(4, req.find(' ', 4) - 4);
            std::string path = target.substr(0, target.find('?'));
            auto it = answers.find(path);
            pending = it == answers.end() ? "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n" : it->second;
            if (change && pass == 2)
                pending = change(path, pending);
            answering = true;
        }
        size_t n = std::min({pending.size(), piece, size_t(NicChanTxFree(NIC_LO0))});
        NicChanWrite(NIC_LO0, pending.data(), uint16_t(n));
        pending.erase(0, n);
        if (pending.empty()) {
            NicChanClose(NIC_LO0);
            answering = false;
        }
    }

    // Both passes, as the engine runs them: the measuring pass from state
    // 13, the headers (here: nothing) when it is back in the header state,
    // the sending pass to the reply state (or the error state). room()
    // gives the connection's free room for each step (0: all of it).
    std::string run(const std::function<uint16_t()> &room = nullptr)
    {
        const CallbackEncoder *enc = callbackGetEncoder(cbState.cfg.encoding);
        EXPECT_TRUE(enc && enc->streamStep);
        LoopChan *out = NicLoop(NIC_VLO0);
        std::string sent;
        pass = 1;
        callbackStateFlags.fetch_or(CBF_MEASURE);
        cbState.counter = 0;
        callbackSetState(CB_BODY);
        for (int turn = 0; turn < 2000000; turn++) {
            int s = callbackGetState();
            if (s == CB_HTTP_HEADERS) {
                EXPECT_EQ(pass, 1);
                EXPECT_FALSE(callbackStateFlags.load() & CBF_MEASURE);
                EXPECT_EQ(sent, "") << "the measuring pass sends nothing";
                pass = 2;
                callbackSetState(CB_BODY);
                continue;
            }
            if (s == CB_REPLY_STATUS || s == CB_ERROR)
                break;
            uint16_t filler = 0;
            if (room) {
                filler = uint16_t(NIC_LOOP_REPLY_SIZE - room());
                std::string junk(filler, '#');
                qFifoPut(&out->replyFifo, junk.data(), filler);
            }
            enc->streamStep();
            serveLo0();
            qFifoTake(&out->replyFifo, nullptr, filler);
            char buf[NIC_LOOP_REPLY_SIZE];
            uint16_t got = qFifoTake(&out->replyFifo, buf, sizeof buf);
            sent.append(buf, got);
        }
        // The empty line that ends the headers comes first; the body after.
        if (sent.empty())
            return sent;
        EXPECT_EQ(sent.substr(0, 2), "\r\n");
        return sent.substr(2);
    }

    // What python makes of the body ("ok" or the problems).
    std::string receive(const std::string &body, const std::vector<Expect> &expect, bool signedBody)
    {
        std::string spec = "{\"secret\":" + jsonQuote(signedBody ? pyref::hex(SECRET, 16) : "") + ",\"expect\":[";
        for (size_t i = 0; i < expect.size(); i++)
            spec += std::string(i ? "," : "") + "[" + jsonQuote(expect[i].key) + ",\"" + expect[i].kind + "\",\"" +
                    pyref::hex(expect[i].value) + "\"]";
        spec += "]}";
        std::string out = pyref::run(RECEIVER, spec + "\n" + body);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    qHashRef hub = -1, temper = -1, relay = -1;
    std::map<std::string, std::string> answers;
    std::vector<std::string> requests;
    std::function<std::string(const std::string &, const std::string &)> change;
    std::string pending;
    bool answering = false;
    size_t piece = NIC_LOOP_REPLY_SIZE;
    int pass = 0;
};

// The announced length is the measured one plus its growth margin, and the
// body ends with blanks up to it.
void expectPaddedTo(const std::string &body, uint32_t announced, size_t unpadded)
{
    EXPECT_EQ(body.size(), announced);
    ASSERT_LE(unpadded, body.size());
    EXPECT_EQ(body.find_first_not_of(' ', unpadded), std::string::npos);
    EXPECT_EQ(body[unpadded - 1], '}');
}

} // namespace

TEST_F(ApiBodyTest, SignedBodyOfTheHubItsDevicesAndTheRequestedFiles)
{
    sign();
    // Hints from the reply cache: the hub's as row 0, and one a server sent
    // with a blank and a quote, which must change neither the request line
    // nor the key's JSON.
    replyCachePut(hub, "10001", 5);
    const char odd[] = "7 \"x";
    replyCachePut(relay, odd, strlen(odd));
    for (const char *t : {"/api/module.json", "/notes.txt", "/blob.bin", "/api/network/networkName"})
        cbDataAdd(t, strlen(t));
    answers["/api/module.json"] = ok("{\"productName\":\"Nodeharbor\"}");
    answers["/notes.txt"] = "OK\r\nContent-Type: text/plain\r\n\r\n" + NOTES_TXT;
    answers["/blob.bin"] = ok(binaryFile());
    answers["/api/network/networkName"] = ok("hub1");
    const std::vector<Expect> expect = {
        {"serial", "str", hubSerialNumber},
        {"/api.json?fw=10001", "json", HUB_API},
        {"/bySerial/TEMPER01-12345/api.json", "json", TEMPER_API},
        {"/bySerial/RELAYHI1-00042/api.json?fw=7 \"x", "json", RELAY_API},
        {"/api/module.json", "json", "{\"productName\":\"Nodeharbor\"}"},
        {"/notes.txt", "str", NOTES_TXT},
        {"/blob.bin", "b64", binaryFile()},
        {"/api/network/networkName", "str", "hub1"},
    };
    const std::vector<std::string> wantRequests = {
        "GET /api.json?fw=10001 \r\n\r\n",
        "GET /bySerial/TEMPER01-12345/api.json \r\n\r\n",
        "GET /bySerial/RELAYHI1-00042/api.json?fw=7%20%22x \r\n\r\n",
        "GET /api/module.json \r\n\r\n",
        "GET /notes.txt \r\n\r\n",
        "GET /blob.bin \r\n\r\n",
        "GET /api/network/networkName \r\n\r\n",
    };
    // Answers in whole, in small pieces and byte by byte; the connection
    // with all its room and with hardly more than a step needs.
    struct Case {
        size_t piece;
        bool tight;
    } cases[] = {{NIC_LOOP_REPLY_SIZE, false}, {7, false}, {1, true}, {100, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE("piece " + std::to_string(c.piece) + (c.tight ? " tight" : ""));
        piece = c.piece;
        requests.clear();
        unsigned step = 0;
        std::string body =
            run(c.tight ? std::function<uint16_t()>([&] { return uint16_t(60 + (step++ * 13) % 50); }) : nullptr);
        ASSERT_EQ(callbackGetState(), CB_REPLY_STATUS) << (cbState.errorText ? cbState.errorText : "");
        EXPECT_EQ(receive(body, expect, true), "ok");
        // The same answers in both passes: the measured count is the body
        // before its blanks.
        size_t unpadded = body.find_last_not_of(' ') + 1;
        EXPECT_EQ(cbState.announcedLength, callbackApiAnnounced(uint32_t(unpadded)));
        expectPaddedTo(body, cbState.announcedLength, unpadded);
        EXPECT_EQ(body.rfind("{\"serial\":\"NODEHBR2-0123456789\",\"/api.json?fw=10001\":\r\n{", 0), 0u);
        EXPECT_NE(body.find("}\n,\"/bySerial/TEMPER01-12345/api.json\":\r\n{"), std::string::npos);
        std::vector<std::string> both = wantRequests;
        both.insert(both.end(), wantRequests.begin(), wantRequests.end());
        EXPECT_EQ(requests, both);
        // The stored secret never leaves the hub.
        EXPECT_EQ(body.find(pyref::hex(SECRET, 16)), std::string::npos);
        EXPECT_EQ(callbackStateFlags.load() & (CBF_MEASURE | CBF_API_STRING | CBF_API_BASE64), 0u);
    }
}

TEST_F(ApiBodyTest, ASecondPassThatDiffersIsPaddedOrRefused)
{
    sign();
    struct Case {
        int grow; // bytes the device's answer gains in the second pass
        bool sent;
    } cases[] = {{-1, true}, {200, true}, {20000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.grow);
        std::string second = c.grow < 0 ? "{\"module\":{}}"
                                        : "{\"module\":{\"logicalName\":\"" + std::string(size_t(c.grow), 'x') + "\"}}";
        change = [&](const std::string &path, const std::string &answer) {
            return path.find("TEMPER") != std::string::npos ? ok(second) : answer;
        };
        cbState.errorText = nullptr;
        std::string body = run();
        if (c.sent) {
            ASSERT_EQ(callbackGetState(), CB_REPLY_STATUS);
            EXPECT_EQ(receive(body,
                              {{"serial", "str", hubSerialNumber},
                               {"/api.json", "json", HUB_API},
                               {"/bySerial/TEMPER01-12345/api.json", "json", second},
                               {"/bySerial/RELAYHI1-00042/api.json", "json", RELAY_API}},
                              true),
                      "ok");
            expectPaddedTo(body, cbState.announcedLength, body.find_last_not_of(' ') + 1);
        } else {
            // Refused before it passes the length the headers announced.
            EXPECT_EQ(callbackGetState(), CB_ERROR);
            EXPECT_STREQ(cbState.errorText, "api body too long");
            EXPECT_LE(body.size(), cbState.announcedLength);
        }
    }
}

TEST_F(ApiBodyTest, TheHeadOfEachLoopbackAnswerIsChecked)
{
    struct Case {
        const char *answer;
        bool good;
    } cases[] = {
        {"OK\r\n\r\n{}", true},
        {"OK\r\nContent-Encoding: gzip\r\nContent-Type: x\r\n\r\n{}", true},
        {"HTTP/1.1 404 Not Found\r\n\r\n", false},
        {"OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n{}", false},
        {"OK\r\nContent-Type: application/json; charset=iso-8859-1\r\n\r\n{}", true},
        {"OK\r\nX: 1"
         "0123456789012345678901234567890123456789012345678901234567890123456789"
         "0123456789012345678901234567890123456789012345678901234567890123456789\r\n\r\n{}",
         false},
        {"OK\r\n", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        answers["/bySerial/RELAYHI1-00042/api.json"] = c.answer;
        const char *item = "/x.json";
        cbDataClear();
        cbDataAdd(item, strlen(item));
        answers["/x.json"] = ok("[]");
        piece = 3;
        std::string body = run();
        if (c.good) {
            ASSERT_EQ(callbackGetState(), CB_REPLY_STATUS);
            EXPECT_EQ(receive(body,
                              {{"serial", "str", hubSerialNumber},
                               {"/api.json", "json", HUB_API},
                               {"/bySerial/TEMPER01-12345/api.json", "json", TEMPER_API},
                               {"/bySerial/RELAYHI1-00042/api.json", "json", "{}"},
                               {"/x.json", "json", "[]"}},
                              false),
                      "ok");
        } else {
            // The callback fails in the measuring pass, before anything is
            // sent; what the answer began with is kept for the log, and the
            // requested files are forgotten.
            EXPECT_EQ(callbackGetState(), CB_ERROR);
            EXPECT_STREQ(cbState.errorText, "device request failed");
            std::string seen = cbState.workBuffer;
            EXPECT_EQ(seen.empty(), c.answer[0] == 0);
            EXPECT_EQ(seen, std::string(c.answer).substr(0, seen.size()));
            EXPECT_EQ(cbDataLength(), 0);
            EXPECT_EQ(lo0IsIdle(), 1);
            // The error step leaves the next callback, of any encoding,
            // nothing of the measuring pass.
            EXPECT_NE(callbackStateFlags.load() & CBF_MEASURE, 0u);
            callbackStep();
            EXPECT_EQ(callbackGetState(), CB_IDLE);
            EXPECT_EQ(callbackStateFlags.load() & (CBF_MEASURE | CBF_API_STRING | CBF_API_BASE64), 0u);
            cbState.cfg.encoding = CB_ENC_TESSA_API;
            cbState.channel = StrymMake(NIC_VLO0, 0, STRYM_KIND_PLAIN);
        }
    }
}

TEST_F(ApiBodyTest, CompactFormPrepassAsksEachFirmwareReleaseOrFreezesTheCache)
{
    cbState.cfg.encoding = CB_ENC_TESSA_API_JZON;
    const CallbackEncoder *enc = callbackGetEncoder(CB_ENC_TESSA_API_JZON);
    ASSERT_TRUE(enc && enc->needsPrepass && enc->prepassStep);
    auto prepass = [&] {
        requests.clear();
        callbackSetState(CB_JZON_PREPASS);
        cbState.itemIndex = 0;
        for (int turn = 0; turn < 100000 && callbackGetState() == CB_JZON_PREPASS; turn++) {
            enc->prepassStep();
            serveLo0();
        }
        EXPECT_EQ(callbackGetState(), CB_START);
    };
    answers["/api/module/firmwareRelease"] = ok("10001");
    answers["/bySerial/TEMPER01-12345/api/module/firmwareRelease"] = ok("54321\r\n");
    // Longer than a cache row: no hint rather than a wrong one.
    answers["/bySerial/RELAYHI1-00042/api/module/firmwareRelease"] = ok(std::string(30, '9'));
    ASSERT_TRUE(enc->needsPrepass());
    piece = 2;
    prepass();
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /api/module/firmwareRelease \r\n\r\n",
                                                  "GET /bySerial/TEMPER01-12345/api/module/firmwareRelease \r\n\r\n",
                                                  "GET /bySerial/RELAYHI1-00042/api/module/firmwareRelease \r\n\r\n"}));
    EXPECT_EQ(replyCacheCount(), 2);
    // It ran for this callback: the start goes on to connect.
    EXPECT_FALSE(enc->needsPrepass());
    EXPECT_FALSE(enc->needsPrepass()) << "the cache holds rows";
    requests.clear();
    std::string body = run();
    EXPECT_EQ(receive(body,
                      {{"serial", "str", hubSerialNumber},
                       {"/api.json?fw=10001", "json", HUB_API},
                       {"/bySerial/TEMPER01-12345/api.json?fw=54321", "json", TEMPER_API},
                       {"/bySerial/RELAYHI1-00042/api.json", "json", RELAY_API}},
                      false),
              "ok");

    // An answer that is no "OK" freezes the cache: no serial, no hints.
    replyCacheClear();
    answers["/bySerial/TEMPER01-12345/api/module/firmwareRelease"] = "HTTP/1.1 404 Not Found\r\n\r\n";
    ASSERT_TRUE(enc->needsPrepass());
    prepass();
    EXPECT_TRUE(replyCacheFrozen());
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_FALSE(enc->needsPrepass());
    EXPECT_FALSE(enc->needsPrepass());
    body = run();
    EXPECT_EQ(receive(body,
                      {{"/api.json", "json", HUB_API},
                       {"/bySerial/TEMPER01-12345/api.json", "json", TEMPER_API},
                       {"/bySerial/RELAYHI1-00042/api.json", "json", RELAY_API}},
                      false),
              "ok");
}
