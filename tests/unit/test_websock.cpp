// The WebSocket sub-protocol against a peer codec written here from the
// wire tables (frame layout, stream-header byte, META messages), not from
// the layer's own code: announce and authentication for every password
// combination, request exchanges over sub-streams, frame packing and
// flushing, both roles, the close handshake and bad input.
#include "http_support.h"
#include "oslib/hublog.h"
#include "qapi/qdigest.h"
#include "qhttpsrv/websock.h"
#include "qhub/notify.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace httptest;

namespace {

// ---------------------------------------------------------------- peer codec

struct Frame {
    // The whole first byte of the frame, FIN bit included: a final binary frame is 0x82 here, an
    // unfinished one 0x02.
    uint8_t opcode;
    bool masked;
    std::string payload; // unmasked
    // The stream header: tcpchan in the low three bits, stream type above them. 0x49 is type 9 on
    // tcpchan 1. An empty payload gives 0, so tests that care must look at the payload itself.
    uint8_t header() const { return payload.empty() ? 0 : uint8_t(payload[0]); }
    std::string data() const { return payload.empty() ? "" : payload.substr(1); }
};

// A frame as a peer sends it: opcode, length (bit 7 when masked), key,
// payload.
std::string wire(uint8_t opcode, const std::string &payload, bool mask = true, uint32_t key = 0x11223344)
{
    // The length goes into seven bits with no extended form, so a payload must be at most 125
    // bytes; a longer one would spill into the mask bit or read as a length marker.
    std::string out;
    out += char(opcode);
    out += char((mask ? 0x80 : 0) | payload.size());
    std::string p = payload;
    if (mask) {
        // The key goes out most significant byte first, and payload byte i is XORed with key byte
        // i % 4. The length byte counts the payload alone, not the four key bytes.
        uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
        out.append(reinterpret_cast<char *>(k), 4);
        for (size_t i = 0; i < p.size(); i++)
            p[i] = char(p[i] ^ k[i % 4]);
    }
    return out + p;
}

// Puts the stream header in front of the data, inside the masked payload. That leaves 124 bytes of
// data at most in one frame.
std::string dataFrame(uint8_t header, const std::string &data, bool mask = true)
{
    return wire(0x82, std::string(1, char(header)) + data, mask);
}

// Takes every complete frame off the front of buf.
std::vector<Frame> parse(std::string &buf)
{
    std::vector<Frame> out;
    // An incomplete frame stays at the front of buf, so the next call goes on once more bytes are
    // appended. A length of 126 or 127 also stops the loop and leaves the bytes there, which tests
    // notice when they expect buf to be empty.
    for (;;) {
        if (buf.size() < 2)
            break;
        size_t len = uint8_t(buf[1]) & 0x7F;
        bool masked = uint8_t(buf[1]) & 0x80;
        size_t head = masked ? 6 : 2;
        if (len > 125 || buf.size() < head + len)
            break;
        // The payload is copied still masked and decoded in place with the key at buf[2] to
        // buf[5]. This must happen before the erase below takes the key away.
        Frame f{uint8_t(buf[0]), masked, buf.substr(head, len)};
        if (masked)
            for (size_t i = 0; i < len; i++)
                f.payload[i] = char(f.payload[i] ^ buf[2 + i % 4]);
        out.push_back(f);
        buf.erase(0, head + len);
    }
    return out;
}

// Reads least significant byte first. The caller must make sure that four bytes exist at this
// offset.
uint32_t le32(const std::string &s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

std::string le32s(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = char(v >> (8 * i));
    return s;
}

std::string hexOf(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// SHA-1 of the HA1's hex text and the nonce's four bytes (least
// significant first) in hex.
std::string signature(const uint8_t ha1[16], uint32_t nonce)
{
    // For nonce 0x01020304 the bytes are 04 03 02 01, so the text ends in "04030201". The hash
    // runs over 40 characters, 32 for the HA1 and 8 for the nonce, and the result stays as 20 raw
    // bytes.
    uint8_t n[4] = {uint8_t(nonce), uint8_t(nonce >> 8), uint8_t(nonce >> 16), uint8_t(nonce >> 24)};
    std::string text = hexOf(ha1, 16) + hexOf(n, 4);
    uint8_t out[20];
    qSha1(text.data(), text.size(), out);
    return std::string(reinterpret_cast<char *>(out), 20);
}

// The 28-byte authentication message of a peer.
std::string authMessage(uint8_t version, uint16_t flags, uint32_t nonce, const std::string &sig20, uint8_t subtype = 5)
{
    // Layout: subtype, version, flags and nonce (both least significant byte first), signature; 1
    // + 1 + 2 + 4 + 20 = 28 bytes. A signature that is not 20 bytes long, such as "", becomes 20
    // zero bytes, so the message keeps its size.
    std::string m;
    m += char(subtype);
    m += char(version);
    m += char(flags & 0xFF);
    m += char(flags >> 8);
    m += le32s(nonce);
    m += sig20.size() == 20 ? sig20 : std::string(20, '\0');
    return m;
}

// A peer on one connection to the in-process server.
class Peer {
public:
    Client client;
    std::string raw;           // server output not yet parsed into frames
    std::vector<Frame> frames; // frames received, oldest first
    std::string announce;      // the announce payload after the stream header

    // Polls until the given number of rounds in a row bring no output and take no input. Watching
    // pendingInput matters: a round in which the server reads without answering is still progress.
    // The bound of 20000 rounds ends the loop if the server never falls quiet. Parsing waits until
    // after the loop, so a frame spread over several rounds is joined first.
    void pollQuiet(int idle = 4)
    {
        int quiet = 0;
        for (int round = 0; round < 20000 && quiet < idle; round++) {
            size_t before = client.pendingInput();
            client.feed();
            HttpServerPoll();
            std::string got = client.take();
            raw += got;
            quiet = got.empty() && client.pendingInput() == before ? quiet + 1 : 0;
        }
        for (Frame &f : parse(raw))
            frames.push_back(f);
    }
    // Upgrades GET /not.zqb and reads the announce.
    void upgrade()
    {
        // The key is fixed, so the Sec-WebSocket-Accept value is fixed too and the announce test
        // can compare it as text.
        client.send("GET /not.zqb HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        int quiet = 0;
        // Stops at the blank line, after 8 quiet rounds or after 2000 rounds, whichever comes
        // first; the assertion below tells success from giving up.
        for (int round = 0; round < 2000 && raw.find("\r\n\r\n") == std::string::npos && quiet < 8; round++) {
            client.feed();
            HttpServerPoll();
            std::string got = client.take();
            raw += got;
            quiet = got.empty() ? quiet + 1 : 0;
        }
        size_t end = raw.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << raw;
        // Frames may already follow the HTTP head in the same bytes. Only the head is cut off; the
        // rest stays in raw for pollQuiet to parse.
        head = raw.substr(0, end + 4);
        raw.erase(0, end + 4);
        pollQuiet();
        ASSERT_FALSE(frames.empty());
        // 0x28 is type 5 on tcpchan 0, the META stream. A failed ASSERT leaves this helper but not
        // the test that called it.
        ASSERT_EQ(frames[0].header(), 0x28);
        announce = frames[0].data();
        // The announce is removed so that firstOf(0x28) later finds the answer to the
        // authentication and not this frame.
        frames.erase(frames.begin());
    }
    // The nonce follows the subtype, the version and the two-byte buffer size. It is valid only
    // after upgrade() has stored the announce.
    uint32_t hubNonce() const { return le32(announce, 4); }
    void send(const std::string &bytes) { client.send(bytes); }
    // The frames of one type (header byte) received so far, data joined.
    std::string stream(uint8_t header) const
    {
        std::string s;
        for (const Frame &f : frames)
            if (f.opcode == 0x82 && f.header() == header)
                s += f.data();
        return s;
    }
    // The reply of tcpchan t: its data, close and asynchronous-close frames.
    std::string reply(int t) const
    {
        // For tcpchan 1 these are the headers 0x09, 0x11 and 0x49. The id byte that ends an
        // asynchronous close is part of the joined text.
        std::string s;
        for (const Frame &f : frames)
            if (f.opcode == 0x82 && (f.header() & 7) == t &&
                (f.header() >> 3 == 1 || f.header() >> 3 == 2 || f.header() >> 3 == 9))
                s += f.data();
        return s;
    }
    // The pointer goes into frames, so it must not be used after a further pollQuiet() or a
    // clear(). Null means that no such frame has arrived.
    const Frame *firstOf(uint8_t header) const
    {
        for (const Frame &f : frames)
            if (f.opcode == 0x82 && f.header() == header)
                return &f;
        return nullptr;
    }
    // The HTTP response head of the upgrade, up to and including its blank line.
    std::string head;
};

const char SERIAL[] = "NODEHBR2-0123456789";

class WebSocketTest : public ::testing::Test {
protected:
    // The table tests call this again for each row, so that no credential, slot or log text of one
    // row reaches the next. It has to stay repeatable within one test.
    void SetUp() override
    {
        resetServer();
        installFakeApi();
        hubNotifyInit();
        hubNotifyInstallHttpHooks();
        WsInstall();
    }
    // Null means that the account has no password, and a null credential is linked for it. The
    // credentials are members so that the linked pointers stay valid for the whole test.
    void passwords(const char *user, const char *admin)
    {
        userCred = credential("user", user ? user : "");
        adminCred = credential("admin", admin ? admin : "");
        HttpAuthLink(user ? &userCred : nullptr, admin ? &adminCred : nullptr);
    }
    // Upgrades and authenticates without a signature.
    void establish(Peer &p)
    {
        // Suits tests that set no passwords: with a user password linked, an unsigned message is
        // refused with 401, as the authentication table shows.
        p.upgrade();
        p.send(dataFrame(0x28, authMessage(2, 0, 0x01020304, "")));
        p.pollQuiet();
        ASSERT_NE(p.firstOf(0x28), nullptr);
    }
    CredentialHash userCred{}, adminCred{};
};

// ---------------------------------------------------------------- tests

TEST_F(WebSocketTest, AnnounceCarriesVersionBufferNonceAndSerial)
{
    Peer p;
    p.upgrade();
    EXPECT_NE(p.head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    ASSERT_EQ(p.announce.size(), 28u);
    // Subtype 4, then version 2.
    EXPECT_EQ(p.announce.substr(0, 2), std::string("\x04\x02", 2));
    uint32_t rcv = 0;
    // The announce gives a sixteenth of the socket's receive buffer, cut to what 16 bits hold:
    // 65536 bytes would be announced as 4096. The channel is locked while its socket is read.
    if (NicChan *c = NicChanLock(p.client.channel())) {
        rcv = NicRcvBufSize(c->socket) / 16;
        NicChanUnlock(c);
    }
    if (rcv > 0xFFFF)
        rcv = 0xFFFF;
    EXPECT_EQ(uint8_t(p.announce[2]) | uint8_t(p.announce[3]) << 8, int(rcv));
    std::string serial(SERIAL);
    // The serial has 19 characters and its field 20 bytes, so one zero byte pads it.
    serial.resize(20, '\0');
    EXPECT_EQ(p.announce.substr(8), serial);
    EXPECT_EQ(WsGetState(p.client.channel()), WS_ST_WAIT_AUTH);
    // Nothing but the announce until the peer answers.
    EXPECT_TRUE(p.frames.empty());
}

// Each row sets the passwords, upgrades, signs the hub's nonce in one of four ways and then checks
// the answer's flags, signature and state, and the rights a sub-stream gets. With an admin
// password alone, a missing or wrong signature is no error: it gives the lower rights 1.
TEST_F(WebSocketTest, AuthenticationForEveryPasswordCombination)
{
    enum Sign { UNSIGNED, AS_USER, AS_ADMIN, WRONG };
    struct Case {
        const char *name;
        const char *user;
        const char *admin;
        Sign sign;
        // Across the rows, bit 0 goes with a signed answer and bit 1 with rights 2. So 3 is signed
        // with full rights, 1 is signed with rights 1, 2 is full rights without a signature, and 0
        // is neither.
        int expectFlags;  // answer flags, -1 when an error is expected
        int expectError;  // META error code
        int expectRights; // WsGetRights of a sub-stream afterwards
        int signedBy;     // 0 none, 1 user HA1, 2 admin HA1
    } cases[] = {
        {"no passwords, unsigned", nullptr, nullptr, UNSIGNED, 2, 0, 2, 0},
        {"no passwords, signed", nullptr, nullptr, WRONG, 2, 0, 2, 0},
        {"user only, user signs", "upw", nullptr, AS_USER, 3, 0, 2, 1},
        {"user only, unsigned", "upw", nullptr, UNSIGNED, -1, 401, 0, 0},
        {"user only, wrong password", "upw", nullptr, WRONG, -1, 401, 0, 0},
        {"admin only, unsigned", nullptr, "apw", UNSIGNED, 0, 0, 1, 0},
        {"admin only, wrong password", nullptr, "apw", WRONG, 0, 0, 1, 0},
        {"admin only, admin signs", nullptr, "apw", AS_ADMIN, 3, 0, 2, 2},
        {"both, user signs", "upw", "apw", AS_USER, 1, 0, 1, 1},
        {"both, admin signs", "upw", "apw", AS_ADMIN, 3, 0, 2, 2},
        {"both, unsigned", "upw", "apw", UNSIGNED, -1, 401, 0, 0},
        {"both, user password as admin", "upw", "apw", WRONG, -1, 401, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        passwords(c.user, c.admin);
        Peer p;
        p.upgrade();
        // Four different bytes, so that a wrong byte order would change the signature expected in
        // the answer.
        uint32_t peerNonce = 0xA1B2C3D4;
        std::string sig;
        uint16_t flags = 0;
        if (c.sign == AS_USER)
            sig = signature(userCred.hash, p.hubNonce());
        else if (c.sign == AS_ADMIN)
            sig = signature(adminCred.hash, p.hubNonce());
        else if (c.sign == WRONG)
            sig = signature(credential("admin", "upw").hash, p.hubNonce());
        // Flag bit 0 tells the hub that a signature is present. Without it the signature field
        // holds zeros.
        if (c.sign != UNSIGNED)
            flags = 1;
        p.send(dataFrame(0x28, authMessage(2, flags, peerNonce, sig)));
        p.pollQuiet();
        const Frame *answer = p.firstOf(0x28);
        ASSERT_NE(answer, nullptr);
        std::string m = answer->data();
        int channel = p.client.channel();
        // The error message is subtype 6, a zero byte and the code, low byte first: 401 is 0x0191
        // and goes out as 91 01. The connection's state is then dead.
        if (c.expectFlags < 0) {
            EXPECT_EQ(m, std::string("\x06\x00", 2) + char(c.expectError & 0xFF) + char(c.expectError >> 8));
            EXPECT_EQ(WsGetState(channel), WS_ST_DEAD);
        } else {
            ASSERT_EQ(m.size(), 28u);
            EXPECT_EQ(m[0], 5);
            EXPECT_EQ(m[1], 2) << "the peer's version";
            EXPECT_EQ(uint8_t(m[2]) | uint8_t(m[3]) << 8, c.expectFlags);
            // The nonce field of the answer is zero; the hub's nonce was already given in the
            // announce.
            EXPECT_EQ(le32(m, 4), 0u);
            std::string expectSig(20, '\0');
            // The proof goes both ways: the hub signs the peer's nonce with the hash of the
            // account that signed in. Where no signature was accepted, the field stays zero.
            if (c.signedBy == 1)
                expectSig = signature(userCred.hash, peerNonce);
            else if (c.signedBy == 2)
                expectSig = signature(adminCred.hash, peerNonce);
            EXPECT_EQ(m.substr(8), expectSig);
            EXPECT_EQ(WsGetState(channel), WS_ST_READY);
        }
        // Rights are asked for through a sub-stream's handle but belong to the connection. After a
        // refusal they are 0.
        EXPECT_EQ(WsGetRights(StrymMake(channel, 1, STRYM_KIND_DATA)), c.expectRights);
    }
}

TEST_F(WebSocketTest, MalformedAuthenticationGets400)
{
    struct Case {
        const char *name;
        std::string message;
    } cases[] = {
        {"another subtype", authMessage(2, 0, 1, "", 4)},
        {"a version above 2", authMessage(3, 0, 1, "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Peer p;
        p.upgrade();
        p.send(dataFrame(0x28, c.message));
        p.pollQuiet();
        ASSERT_NE(p.firstOf(0x28), nullptr);
        // 0x90 0x01 is 0x0190, or 400, low byte first.
        EXPECT_EQ(p.firstOf(0x28)->data(), std::string("\x06\x00\x90\x01", 4));
        // Nothing more happens: a request frame is not served.
        p.frames.clear();
        p.send(dataFrame(0x09, "GET /api HTTP/1.1\r\n\r\n"));
        p.pollQuiet();
        EXPECT_TRUE(p.frames.empty());
    }
    // A META message of another size is not an authentication.
    SetUp();
    // One byte too many makes 29 instead of 28. Unlike the rows above, this gets no error: the
    // message is ignored and the connection goes on waiting for a proper one.
    Peer p;
    p.upgrade();
    p.send(dataFrame(0x28, authMessage(2, 0, 1, "") + "x"));
    p.pollQuiet();
    EXPECT_TRUE(p.frames.empty());
    EXPECT_EQ(WsGetState(p.client.channel()), WS_ST_WAIT_AUTH);
}

TEST_F(WebSocketTest, RequestWithAsyncCloseIsAnsweredEndingWithItsId)
{
    Peer p;
    establish(p);
    // Established: the notification stream greets on type 8.
    EXPECT_EQ(p.stream(0x40).substr(0, 5), "QN01@");
    // A 200-byte request in two frames, the second an asynchronous close
    // with the id 0x31.
    std::string request = "GET /api.json HTTP/1.1\r\nX-Pad: ";
    // The head so far has 31 characters, so 165 of padding and the 4 of the blank line bring it to
    // exactly 200.
    request += std::string(200 - request.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), 200u);
    apiBody = std::string(300, 'b');
    p.frames.clear();
    p.send(dataFrame(0x09, request.substr(0, 100)));
    // 0x49 is type 9 on tcpchan 1. Its last byte is the id, not request data, and the hub must
    // send it back at the end of its own reply.
    p.send(dataFrame(0x49, request.substr(100) + "\x31"));
    p.pollQuiet();
    std::string reply;
    // The frames are picked by tcpchan alone, so one of an unexpected type would show up in the
    // checks below. The pointers hold until p.frames is cleared.
    std::vector<const Frame *> ours;
    for (const Frame &f : p.frames)
        if ((f.header() & 7) == 1)
            ours.push_back(&f);
    ASSERT_GE(ours.size(), 2u);
    for (size_t i = 0; i + 1 < ours.size(); i++) {
        EXPECT_EQ(ours[i]->header(), 0x09);
        EXPECT_FALSE(ours[i]->masked) << "the server role does not mask";
        reply += ours[i]->data();
    }
    const Frame *last = ours.back();
    EXPECT_EQ(last->header(), 0x49);
    ASSERT_FALSE(last->data().empty());
    EXPECT_EQ(last->data().back(), '\x31');
    // The id is taken off before the reply is compared, else the body would end in one byte too
    // many.
    reply += last->data().substr(0, last->data().size() - 1);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.substr(reply.size() - 300), apiBody);
    // Full frames wherever the data allowed.
    for (size_t i = 0; i + 2 < ours.size(); i++)
        EXPECT_EQ(ours[i]->data().size(), 124u);

    // The tcpchan is free: the next exchange on it is served.
    EXPECT_EQ(StrymWsChan(p.client.channel()).open & 2, 0);
    p.frames.clear();
    apiBody = "{}";
    p.send(dataFrame(0x09, "GET /api.json HTTP/1.1\r\n\r\n"));
    p.pollQuiet();
    EXPECT_NE(p.reply(1).find("\r\n\r\n{}"), std::string::npos);
    // A synchronous exchange ends with the hub's TCP_CLOSE and the peer's.
    ASSERT_NE(p.firstOf(0x11), nullptr);
    // Bit n of open stands for tcpchan n, so 2 is tcpchan 1. The hub's own close does not clear
    // it; the peer's 0x11 below does.
    EXPECT_EQ(StrymWsChan(p.client.channel()).open & 2, 2) << "until the peer ends its side";
    p.send(dataFrame(0x11, ""));
    p.pollQuiet();
    EXPECT_EQ(StrymWsChan(p.client.channel()).open & 2, 0);
}

TEST_F(WebSocketTest, RightsOfTheConnectionApplyToItsRequests)
{
    passwords("upw", "apw");
    Peer p;
    p.upgrade();
    // The user signs while both passwords are set, which gives rights 1: enough for reading
    // /api.json, not for the request with a query.
    p.send(dataFrame(0x28, authMessage(2, 1, 7, signature(userCred.hash, p.hubNonce()))));
    p.pollQuiet();
    struct Case {
        const char *request;
        const char *status;
    } cases[] = {
        {"GET /api.json HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /api?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
    };
    for (const Case &c : cases) {
        p.frames.clear();
        p.send(dataFrame(0x0A, c.request));
        p.pollQuiet();
        std::string reply = p.reply(2);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << c.request;
        // 0x12 ends the peer's side of tcpchan 2, so that the next row can use the same tcpchan
        // again.
        p.send(dataFrame(0x12, ""));
        p.pollQuiet();
    }
}

// The layer's writers on a channel made a WebSocket by hand: exact frames.
class FrameWriting : public WebSocketTest {
protected:
    // Sets by hand the state a handshake would have left: ready, with tcpchans 0 and 1 open (bits
    // 0 and 1). No announce or greeting is sent, so the output holds just what the test writes.
    void ready(bool clientRole)
    {
        client = std::make_unique<Client>();
        Client &c = *client;
        h0 = StrymAlloc(c.channel());
        WsSetFlags(c.channel(), uint8_t(WS_F_WEBSOCKET | (clientRole ? WS_F_CLIENT : 0)));
        StrymWsChan(c.channel()).wsState = WS_ST_READY;
        StrymWsChan(c.channel()).nonce = 0;
        StrymWsChan(c.channel()).open = 0x03;
    }
    StrymHandle sub(int t) const { return StrymMake(client->channel(), t, STRYM_KIND_DATA); }
    // Returns what the layer has handed to the channel. A frame the layer still holds back does
    // not appear until a full frame, a change of writer, a flush or a close sends it.
    std::vector<Frame> out()
    {
        NicChanFlush(client->channel());
        buf += client->take();
        return parse(buf);
    }
    int channel() const { return client->channel(); }
    std::unique_ptr<Client> client;
    StrymHandle h0 = STRYM_NONE;
    std::string buf;
};

// 124 bytes and the stream header fill a frame, which goes out at once as data. Nothing is left
// for the close to ride on, so it needs an empty frame of its own.
TEST_F(FrameWriting, A124ByteReplyIsOneDataFrameAndAnEmptyClose)
{
    ready(false);
    std::string reply(124, 'r');
    StrymWrite(sub(1), reply.data(), uint16_t(reply.size()));
    StrymClose(sub(1));
    std::vector<Frame> f = out();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(buf, "");
    EXPECT_EQ(f[0].payload, "\x09" + reply);
    EXPECT_EQ(f[1].payload, "\x11");
    EXPECT_EQ(f[1].opcode, 0x82);

    // Shorter: the end rides on the last data frame.
    StrymWsChan(channel()).open = 0x03;
    // The close state is reset by hand, as no peer is there to finish the first exchange and free
    // tcpchan 1.
    StrymWsChan(channel()).closeRequested = StrymWsChan(channel()).closeSent = 0;
    StrymWrite(sub(1), "abc", 3);
    StrymClose(sub(1));
    f = out();
    ASSERT_EQ(f.size(), 1u);
    // The literal is split because "\x11abc" would be read as one long hex escape.
    EXPECT_EQ(f[0].payload, "\x11"
                            "abc");
}

TEST_F(FrameWriting, AWriterSwitchFlushesAndFramesPackFull)
{
    ready(false);
    StrymWrite(sub(0), "aaaa", 4);
    StrymWrite(sub(1), "bb", 2);
    StrymWrite(sub(0), "cc", 2);
    std::string big(300, 'd');
    StrymWrite(sub(0), big.data(), 200);
    StrymWrite(sub(0), big.data() + 200, 100);
    StrymFlush(sub(0));
    std::vector<Frame> f = out();
    // The first two frames come from the changes of writer. Then "cc" and 300 bytes make 302 = 124
    // + 124 + 54, in three frames whatever the sizes of the single writes.
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].payload, "\x08"
                            "aaaa");
    EXPECT_EQ(f[1].payload, "\x09"
                            "bb");
    EXPECT_EQ(f[2].payload, "\x08"
                            "cc" +
                                big.substr(0, 122));
    EXPECT_EQ(f[3].payload.size(), 125u);
    EXPECT_EQ(f[4].payload, "\x08" + big.substr(0, 54));
    // A flush with nothing pending sends nothing.
    StrymFlush(sub(0));
    EXPECT_TRUE(out().empty());
}

TEST_F(FrameWriting, ClientRoleMasksEveryFrame)
{
    ready(true);
    std::string text = "client role payload";
    StrymWrite(sub(0), text.data(), uint16_t(text.size()));
    StrymClose(sub(0));
    std::vector<Frame> f = out();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].masked);
    // 0x10 is TCP_CLOSE on tcpchan 0: the text was still pending, so the close takes it along.
    // parse() has already removed the mask.
    EXPECT_EQ(f[0].payload, "\x10" + text);
}

TEST_F(FrameWriting, FreeRoomIsExactUnderEveryFill)
{
    // Whatever the channel's fill and whichever writer owns the pending
    // frame, writing what StrymTxFree promised never overflows a flush.
    std::mt19937 rng(7);
    // The generator has a fixed seed, so a failing round comes back on each run. A fresh server
    // and channel for each round keep the fill exact.
    for (bool clientRole : {false, true}) {
        for (int round = 0; round < 200; round++) {
            SetUp();
            buf.clear();
            ready(clientRole);
            int fill = int(rng() % NIC_TX_FIFO_SIZE);
            std::string junk(size_t(fill), 'j');
            for (size_t at = 0; at < junk.size(); at += 500)
                NicChanWrite(channel(), junk.data() + at, uint16_t(std::min<size_t>(500, junk.size() - at)));
            int firstLen = int(rng() % 130);
            std::string first(size_t(firstLen), 'f');
            // The room is asked for either writer, though tcpchan 0 does the write. Rounds in
            // which the first piece does not fit are skipped.
            uint16_t room = StrymTxFree(sub(rng() % 2 ? 0 : 1));
            if (room < first.size())
                continue;
            StrymWrite(sub(0), first.data(), uint16_t(first.size()));
            StrymHandle writer = sub(rng() % 2 ? 0 : 1);
            room = StrymTxFree(writer);
            // Writes exactly what was promised, no byte less, so a promise that is too large by
            // one shows up. The second writer may differ from the first, which costs a second
            // frame head.
            std::string more(room, 'm');
            std::string before = logText();
            StrymWrite(writer, more.data(), room);
            StrymFlush(writer);
            WsFlushFrame();
            // A flush without room logs a line and sets WS_F_CLOSING, so an unchanged log and a
            // clear flag mean that everything fitted.
            ASSERT_EQ(logText(), before) << "fill " << fill << " first " << firstLen;
            ASSERT_FALSE(StrymWsChan(channel()).wsFlags & WS_F_CLOSING);
            // The filler went to the channel without frames, so it is cut off before parsing.
            buf = client->take().substr(size_t(fill));
            size_t got = 0;
            for (const Frame &fr : parse(buf))
                got += fr.data().size();
            // The data of both writes must arrive in full, and an empty buf shows that no partial
            // frame is left behind.
            ASSERT_EQ(got, first.size() + room);
            ASSERT_EQ(buf, "");
            // One byte more would not have fitted a frame.
        }
    }
}

TEST_F(FrameWriting, AFlushWithoutRoomEndsTheConnectionInsteadOfDroppingBytes)
{
    ready(false);
    // One byte is pending as a frame of 4: two bytes of frame head, the stream header and the
    // data. With 2 bytes free the flush cannot succeed, which is the "2<4" in the log.
    StrymWrite(sub(0), "x", 1);
    std::string junk(500, 'j');
    NicChanWrite(channel(), junk.data(), 500);
    NicChanWrite(channel(), junk.data(), 500);
    std::string rest(NicChanTxFree(channel()) - 2u, 'j'); // two bytes stay free
    NicChanWrite(channel(), rest.data(), uint16_t(rest.size()));
    WsFlushFrame();
    EXPECT_NE(logText().find("Sy2<4\n"), std::string::npos);
    EXPECT_TRUE(StrymWsChan(channel()).wsFlags & WS_F_CLOSING);
    EXPECT_TRUE(client->closedByServer());
}

TEST_F(WebSocketTest, CloseHandshakeAndControlFrames)
{
    struct Case {
        const char *name;
        std::string sent;
        // 88, 89 and 8A are close, ping and pong with the FIN bit. 03 E8 is status 1000, a normal
        // close; 03 F1 is 1009, message too big.
        std::string answer; // raw bytes the hub sends back
        bool closes;
        // The log shows the first two bytes of the dropped frame: in WS:8382, 83 is the opcode
        // byte and 82 is the mask bit with length 2.
        const char *logged;
    } cases[] = {
        {"close", std::string("\x88\x00", 2), std::string("\x88\x02\x03\xE8", 4), true, nullptr},
        {"masked close with a status", wire(0x88, "\x03\xE8"), std::string("\x88\x02\x03\xE8", 4), true, nullptr},
        {"ping", wire(0x89, "hi"), std::string("\x8A\x02hi", 4), false, nullptr},
        {"pong", wire(0x8A, "hi"), "", false, nullptr},
        {"unknown opcode", wire(0x83, "zz"), "", false, "WS:8382\n"},
        {"frame too long", std::string("\x82\x7E\x00\xC8", 4) + std::string(200, 'x'),
         std::string("\x88\x02\x03\xF1", 4), true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Peer p;
        establish(p);
        p.raw.clear();
        p.frames.clear();
        std::string before = logText();
        // A request follows: served only when the connection stays.
        p.send(c.sent + dataFrame(0x09, "GET /api.json HTTP/1.1\r\n\r\n"));
        p.pollQuiet();
        // The frames are encoded again without a mask to compare them with the expected raw bytes.
        std::string all;
        for (const Frame &f : p.frames)
            all += wire(f.opcode, f.payload, false);
        // Compares the start only: where the connection stays, the reply to the request follows
        // the answer. An empty expected answer matches anything, and those rows rest on the checks
        // below.
        EXPECT_EQ(all.substr(0, c.answer.size()), c.answer);
        bool served = p.reply(1).find("200 OK") != std::string::npos;
        EXPECT_EQ(served, !c.closes);
        if (c.closes) {
            EXPECT_EQ(all.size(), c.answer.size()) << "nothing after the close";
            EXPECT_TRUE(p.client.closedByServer());
        }
        if (c.logged) {
            EXPECT_NE(logText().substr(before.size()).find(c.logged), std::string::npos);
        }
    }
}

TEST_F(WebSocketTest, TheHubsOwnCloseWaitsForThePeersAnswer)
{
    Peer p;
    establish(p);
    p.frames.clear();
    p.raw.clear();
    int n = p.client.channel();
    EXPECT_EQ(WsBeginClose(n), WS_CLOSE_SENT);
    // The second call reports the same state without sending again; the single frame counted below
    // proves it.
    EXPECT_EQ(WsBeginClose(n), WS_CLOSE_SENT) << "sent once";
    p.pollQuiet();
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(wire(p.frames[0].opcode, p.frames[0].payload, false), std::string("\x88\x02\x03\xE8", 4));
    // Until the answer, the connection stays and nothing more is taken.
    p.frames.clear();
    p.send(dataFrame(0x09, "GET /api.json HTTP/1.1\r\n\r\n"));
    p.pollQuiet();
    EXPECT_TRUE(p.frames.empty());
    EXPECT_FALSE(p.client.closedByServer());
    EXPECT_FALSE(StrymWsChan(n).wsFlags & WS_F_CLOSING);
    // The peer's close ends the handshake: no second close frame.
    p.send(wire(0x88, "\x03\xE8"));
    p.pollQuiet();
    EXPECT_TRUE(p.frames.empty());
    // The end may still be in progress after the polls, so either sign of it counts. From then on
    // WsBeginClose has nothing left to wait for.
    EXPECT_TRUE(p.client.closedByServer() || (StrymWsChan(n).wsFlags & WS_F_CLOSING));
    EXPECT_EQ(WsBeginClose(n), WS_CLOSE_NONE);
}

TEST_F(WebSocketTest, FramesThatAreDroppedLeaveTheConnectionSound)
{
    struct Case {
        const char *name;
        // Each frame is followed by a good request on tcpchan 1, which must still be answered. The
        // fragmented META is left without its final part, and the next whole frame is taken all
        // the same.
        std::string frame;
        const char *logged;
    } cases[] = {
        {"tcpchan 5", dataFrame(0x0D, "GET /api.json HTTP/1.1\r\n\r\n"), nullptr},
        {"stream type 3", dataFrame(0x19, "junk"), nullptr},
        {"empty binary frame", wire(0x82, ""), nullptr},
        {"continuation outside a message", wire(0x80, "x"), "WS:8081\n"},
        {"META after authentication", dataFrame(0x28, authMessage(2, 0, 1, "")), nullptr},
        {"fragmented META",
         wire(0x02, "\x28"
                    "abc"),
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Peer p;
        establish(p);
        p.frames.clear();
        std::string before = logText();
        p.send(c.frame);
        p.send(dataFrame(0x09, "GET /api.json HTTP/1.1\r\n\r\n"));
        p.pollQuiet();
        EXPECT_NE(p.reply(1).find("200 OK"), std::string::npos);
        EXPECT_EQ(p.firstOf(0x0D), nullptr);
        if (c.logged) {
            EXPECT_NE(logText().substr(before.size()).find(c.logged), std::string::npos);
        }
        EXPECT_FALSE(p.client.closedByServer());
    }
}

TEST_F(WebSocketTest, FragmentedRequestIsReassembled)
{
    Peer p;
    establish(p);
    p.frames.clear();
    // First fragment carries the header byte; continuations carry none; a
    // TCP_CLOSE header counts as data until the final part.
    p.send(wire(0x02, "\x11"
                      "GET /api.j"));
    // 0x00 is a continuation without the FIN bit and 0x80 is the final one. Their first payload
    // byte is request text, not a stream header.
    p.send(wire(0x00, "son HTTP/1.1\r\n"));
    p.send(wire(0x80, "\r\n"));
    p.pollQuiet();
    EXPECT_NE(p.reply(1).find("200 OK"), std::string::npos);
    EXPECT_EQ(StrymWsChan(p.client.channel()).open & 2, 0) << "the peer's end came with the final part";
}

TEST_F(WebSocketTest, ReceiveCountEvery1024BytesOnTcpchan0)
{
    Peer p;
    establish(p);
    p.frames.clear();
    std::string body;
    while (body.size() < 1500)
        body += "a=1&";
    // The head has 44 bytes, so the request has 1544 and passes 1024 once. It is sent in pieces of
    // 100 bytes, which fit a frame together with the stream header.
    std::string request = "POST /api HTTP/1.1\r\nContent-Length: 1500\r\n\r\n" + body;
    for (size_t at = 0; at < request.size(); at += 100)
        p.send(dataFrame(0x08, request.substr(at, 100)));
    p.pollQuiet();
    const Frame *count = nullptr;
    for (const Frame &f : p.frames)
        if (f.header() == 0x28 && f.data()[0] == 7)
            count = &f;
    ASSERT_NE(count, nullptr);
    // Subtype 7, a zero byte and the 32-bit count, low byte first. Where in the stream the count
    // is taken is left open: any value from 1024 to the full request passes.
    ASSERT_EQ(count->data().size(), 6u);
    EXPECT_EQ(count->data()[1], 0);
    EXPECT_GE(le32(count->data(), 2), 1024u);
    EXPECT_LE(le32(count->data(), 2), uint32_t(request.size()));
}

// Every sub-stream and buffer comes back when the connection ends, however
// it ends.
TEST_F(WebSocketTest, AClosedConnectionFreesEverySubStream)
{
    for (int how = 0; how < 2; how++) {
        SCOPED_TRACE(how == 0 ? "close frame" : "peer gone");
        SetUp();
        Peer p;
        establish(p);
        // Three exchanges left unfinished (no blank line yet).
        for (uint8_t t : {1, 2, 3})
            p.send(dataFrame(uint8_t(0x08 | t), "GET /api.json HTTP/1.1\r\nX: y"));
        p.pollQuiet();
        // 0x0E is bits 1, 2 and 3: the three unfinished exchanges. tcpchan 0 was not opened.
        EXPECT_EQ(StrymWsChan(p.client.channel()).open, 0x0E);
        if (how == 0)
            p.send(std::string("\x88\x00", 2));
        else
            p.client.hangUp();
        p.pollQuiet(8);
        for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
            EXPECT_EQ(httpReqs[i].handle.load(), STRYM_NONE) << "slot " << i;
            EXPECT_EQ(httpReqs[i].streamHandle.load(), STRYM_NONE) << "slot " << i;
        }
        // No buffer may stay allocated, and firstFree must be back at 0, so the next connection
        // starts from a full table.
        for (const StrymBuf &b : StrymGetTables().bufs)
            EXPECT_EQ(b.fifo.buffer, nullptr);
        EXPECT_EQ(StrymGetTables().firstFree, 0);
    }
}

TEST_F(WebSocketTest, ASubStreamFloodWaitsForSlots)
{
    // Plain connections hold all but one slot; the connection's own slot
    // serves its stream and one sub-stream, the next sub-stream waits.
    std::vector<std::unique_ptr<Client>> holders;
    Peer p;
    establish(p);
    // The peer already has its slot, so these connections take every other one. Each sends an
    // unfinished request line, which keeps its slot occupied.
    for (int i = 0; i < HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT - 1; i++) {
        holders.push_back(std::make_unique<Client>());
        holders.back()->send("GET /a");
        holders.back()->feed();
    }
    HttpServerPoll();
    p.frames.clear();
    std::string before = logText();
    // The request on tcpchan 1 has no blank line and so holds the connection's slot. The one on
    // tcpchan 2 is complete but finds no slot.
    p.send(dataFrame(0x09, "GET /api.json HTTP/1.1\r\nX: y"));
    p.send(dataFrame(0x0A, "GET /api.json HTTP/1.1\r\n\r\n"));
    p.pollQuiet();
    EXPECT_NE(logText().substr(before.size()).find("WS: no more accept slot from tcpchan 2\n"), std::string::npos);
    EXPECT_EQ(p.firstOf(0x12), nullptr);
    // A slot comes free: the waiting exchange is served.
    holders.front()->hangUp();
    p.pollQuiet();
    EXPECT_NE(p.reply(2).find("200 OK"), std::string::npos);
    std::string log = logText().substr(before.size());
    // The first and the last match are the same place, so the message appears once although the
    // waiting lasted many polls.
    EXPECT_EQ(log.find("no more accept slot"), log.rfind("no more accept slot")) << "logged once";
}

TEST_F(WebSocketTest, NotificationLinesAreTheSameOverHttpAndTheConnection)
{
    Peer p;
    establish(p);
    Client plain;
    std::string http = talk(plain, "GET /not.zqb HTTP/1.1\r\n\r\n");
    // Zeroed first, so the strings copied in without their terminators still end in a zero byte.
    qNotificationRecord r{};
    memcpy(r.full.serial, "SER-A", 5);
    r.full.type = 0;
    memcpy(r.full.text, "alpha", 5);
    r.full.data[0] = 1;
    hubRawNotificationCallback(&r);
    r.full.data[0] = 0;
    hubRawNotificationCallback(&r);
    p.pollQuiet();
    http += plain.take();
    // The plain client has no pollQuiet, so this polls until the second line has arrived, for ten
    // rounds at most.
    for (int i = 0; i < 10 && http.find("alpha,0\n") == std::string::npos; i++) {
        HttpServerPoll();
        http += plain.take();
    }
    // The HTTP head is cut off: the plain connection has one and the connection's own stream does
    // not, while the rest must match byte for byte.
    std::string body = http.substr(http.find("\r\n\r\n") + 4);
    std::string ws = p.stream(0x40);
    EXPECT_EQ(ws, body);
    EXPECT_NE(ws.find("QN010SER-A,alpha,1\nQN010SER-A,alpha,0\n"), std::string::npos) << ws;
}

} // namespace

namespace {

TEST_F(WebSocketTest, NotZqbOnASubStreamKeepsTheConnectionsStream)
{
    Peer p;
    establish(p);
    p.send(dataFrame(0x09, "GET /not.zqb HTTP/1.1\r\n\r\n"));
    p.pollQuiet();
    qNotificationRecord r{};
    memcpy(r.full.serial, "SER-B", 5);
    memcpy(r.full.text, "beta", 4);
    hubRawNotificationCallback(&r);
    p.pollQuiet();
    // The stream on tcpchan 1 has an HTTP head and a greeting of its own, then the line that the
    // connection's stream also gets from the same callback.
    std::string sub = p.reply(1);
    EXPECT_EQ(sub.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(sub.find("\r\n\r\nQN01@0\n\nQN010SER-B,beta,0\n"), std::string::npos) << sub;
    EXPECT_NE(p.stream(0x40).find("QN010SER-B,beta,0\n"), std::string::npos) << "the connection's stream goes on";
    // The peer ends the sub-stream, then the connection: nothing is left.
    p.send(dataFrame(0x11, ""));
    p.pollQuiet();
    EXPECT_EQ(StrymWsChan(p.client.channel()).open, 0);
    p.send(std::string("\x88\x00", 2));
    p.pollQuiet(8);
    // Both handles are checked, as a slot may serve a stream and a sub-stream at the same time.
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
        EXPECT_EQ(httpReqs[i].handle.load(), STRYM_NONE) << "slot " << i;
        EXPECT_EQ(httpReqs[i].streamHandle.load(), STRYM_NONE) << "slot " << i;
    }
    EXPECT_TRUE(p.client.closedByServer());
}

} // namespace

namespace {

// Without a later wake-up: what a frame makes due goes out in the same
// turn, and a sub-stream that took a slot the turn had passed is served.
TEST_F(WebSocketTest, AnswersGoOutInTheTurnThatReadTheFrame)
{
    auto early = std::make_unique<Client>();
    early->send("GET /a");
    early->feed();
    HttpServerPoll(); // slot 2 taken by a plain connection
    Peer p;
    p.upgrade();
    // The plain connection came first and took the first TCP slot, so the peer sits one higher.
    // Once the plain one has gone, a free slot lies below the peer's.
    EXPECT_EQ(StrymChannel(httpReqs[HTTP_FIRST_TCP_SLOT + 1].handle.load()), p.client.channel());
    early->hangUp();
    for (int i = 0; i < 4; i++)
        HttpServerPoll(); // slot 2 is free again
    ASSERT_EQ(httpReqs[HTTP_FIRST_TCP_SLOT].handle.load(), STRYM_NONE);

    // Exactly one feed and one poll. pollQuiet would go on polling and hide an answer that needed
    // a later turn.
    auto oneTurn = [&p]() {
        p.client.feed();
        HttpServerPoll();
        p.raw += p.client.take();
        for (Frame &f : parse(p.raw))
            p.frames.push_back(f);
    };
    p.send(dataFrame(0x28, authMessage(2, 0, 9, "")));
    oneTurn();
    ASSERT_NE(p.firstOf(0x28), nullptr) << "the authentication answer";
    oneTurn(); // the connection becomes the slot's stream
    // tcpchan 1 holds the connection's slot; tcpchan 2 gets the lower one.
    p.frames.clear();
    // Both frames are sent together so that one turn reads them. tcpchan 1 stays unfinished and
    // keeps the connection's slot, which pushes tcpchan 2 to the lower slot that the turn has
    // already passed.
    p.send(dataFrame(0x09, "GET /api.json HTTP/1.1\r\nX: y") + dataFrame(0x0A, "GET /api.json HTTP/1.1\r\n\r\n"));
    oneTurn();
    EXPECT_NE(p.reply(2).find("200 OK"), std::string::npos);
}

} // namespace
