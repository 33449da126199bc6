// MD5, SHA-1, Base64 and the HTTP digest pieces, against published
// vectors, Python's hashlib and base64, and curl as a real digest client.
#include "pyref.h"
#include "qapi/qdigest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns the one-call digest as 32 lower-case hex digits, the form in which Python's hexdigest()
// prints it, so the two compare as plain text.
std::string md5Hex(const std::string &s)
{
    uint8_t d[16];
    qMd5(s.data(), s.size(), d);
    return pyref::hex(d, 16);
}

// Same as md5Hex for SHA-1: 20 bytes, so 40 digits.
std::string sha1Hex(const std::string &s)
{
    uint8_t d[20];
    qSha1(s.data(), s.size(), d);
    return pyref::hex(d, 20);
}

// MD5 fed in random chunk sizes, so every path through the partial block
// is taken.
std::string md5ChunkedHex(const std::string &s, std::mt19937 &rng)
{
    qMd5Context ctx;
    qMd5Start(&ctx);
    size_t pos = 0;
    while (pos < s.size()) {
        // A chunk is 0 to 79 bytes, cut to what is left. That takes in empty feeds, feeds that
        // stay inside a 64-byte block and feeds that cross one. An empty chunk leaves pos where it
        // is and the loop simply draws again.
        size_t n = std::min<size_t>(s.size() - pos, rng() % 80);
        qMd5Feed(&ctx, s.data() + pos, n);
        pos += n;
    }
    uint8_t d[16];
    qMd5Finish(&ctx, d);
    return pyref::hex(d, 16);
}

// Encodes into a buffer of exactly the padded size, four characters for each started group of
// three bytes: 20 bytes give (20 + 2) / 3 = 7 groups, 28 characters. The string is then cut to the
// returned count, so an encoder that stops early shows up as a shorter result.
std::string b64(const std::string &s)
{
    std::string out(((s.size() + 2) / 3) * 4, '?');
    out.resize(Base64Encode(s.data(), s.size(), out.data(), out.size()));
    return out;
}

// Decodes into outSize bytes of room. The return value is the number of bytes written, so a text
// that holds more than outSize bytes comes back cut off at that size.
std::string unb64(const std::string &text, size_t outSize)
{
    std::string out(outSize, '\0');
    out.resize(Base64Decode(text.data(), text.size(), out.data(), outSize));
    return out;
}

} // namespace

TEST(Hash, PublishedVectors)
{
    struct Case {
        std::string input, md5, sha1;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
    };
    // The 56-character input is one byte too long for one block: with the 0x80 marker and the
    // 8-byte length it needs 65 bytes, so the padding spills into a second one. The 80-character
    // input fills one block and part of the next.
    for (const auto &c : cases) {
        EXPECT_EQ(md5Hex(c.input), c.md5) << c.input;
        EXPECT_EQ(sha1Hex(c.input), c.sha1) << c.input;
        uint8_t d[20];
        // This form takes no length and relies on the terminating zero, which works for these
        // inputs because none of them contains a zero byte.
        qSha1Text(c.input.c_str(), d);
        EXPECT_EQ(pyref::hex(d, 20), c.sha1);
    }
    // A million bytes are exactly 15625 blocks of 64, so the padding gets a block of its own after
    // a long run of full ones.
    std::string million(1000000, 'a');
    EXPECT_EQ(sha1Hex(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(md5Hex(million), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Hash, MatchesHashlibAcrossBlockBoundaries)
{
    std::vector<std::string> messages = pyref::randomMessages(1);
    std::string input;
    // Hex keeps arbitrary bytes, line breaks included, intact on the way through a text pipe. An
    // empty message becomes an empty line, which the script still answers with the digests of
    // nothing.
    for (const auto &m : messages)
        input += pyref::hex(m) + "\n";
    std::string out = pyref::run("import sys, hashlib\n"
                                 "for line in sys.stdin:\n"
                                 "    b = bytes.fromhex(line.strip())\n"
                                 "    print(hashlib.md5(b).hexdigest(), hashlib.sha1(b).hexdigest())\n",
                                 input);
    std::vector<std::string> ref = pyref::lines(out);
    // Has to stop the test on a mismatch, since the loop below indexes ref by message number.
    ASSERT_EQ(ref.size(), messages.size());
    // The fixed seed makes the chunk sizes the same on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (size_t i = 0; i < messages.size(); i++) {
        // The script prints "md5 sha1": the MD5 takes positions 0 to 31, the space is at 32 and
        // the SHA-1 starts at 33.
        std::string expectMd5 = ref[i].substr(0, 32), expectSha1 = ref[i].substr(33);
        EXPECT_EQ(md5Hex(messages[i]), expectMd5) << "length " << messages[i].size();
        EXPECT_EQ(md5ChunkedHex(messages[i], rng), expectMd5) << "length " << messages[i].size();
        EXPECT_EQ(sha1Hex(messages[i]), expectSha1) << "length " << messages[i].size();
    }
}

TEST(Hash, Sha1BlockStepsAndThreadsDoNotShareState)
{
    // The block-by-block interface gives the same digest as the one-call
    // form, and computations on several threads at once stay correct.
    EXPECT_EQ(qSha1BlockCount(0), 1u);
    // Padding adds at least nine bytes, the 0x80 marker and an 8-byte length. So 55 + 9 = 64 still
    // fits one block and 56 + 9 = 65 needs two; likewise 119 + 9 = 128 fits two and 120 + 9 = 129
    // needs three.
    EXPECT_EQ(qSha1BlockCount(55), 1u);
    EXPECT_EQ(qSha1BlockCount(56), 2u);
    EXPECT_EQ(qSha1BlockCount(119), 2u);
    EXPECT_EQ(qSha1BlockCount(120), 3u);
    // A WebSocket handshake key of 24 characters followed by the protocol's fixed 36-character
    // GUID. The 60 bytes need two blocks, so the loop below runs at offsets 0 and 64, and the
    // second block lies wholly past the text and holds padding only.
    std::string text = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    qSha1Work work;
    qSha1Start(&work);
    for (size_t i = 0; i < qSha1BlockCount(text.size()); i++) {
        // The offset counts bytes, not blocks. Each block must be loaded before it is compressed,
        // and in order, because every compression builds on the state left by the one before it.
        qSha1LoadBlock(&work, text.data(), text.size(), 64 * i);
        qSha1Compress(&work);
    }
    uint8_t d[20];
    qSha1Result(&work, d);
    char accept[29];
    // Twenty bytes encode to 28 characters. The encoder is offered only 28 of the 29 places and
    // its return value puts the terminator at accept[28].
    accept[Base64Encode(d, 20, accept, 28)] = 0;
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); // RFC 6455's example

    std::vector<std::string> messages = pyref::randomMessages(2);
    // The expected digests are computed on this thread before the others start. From then on
    // messages and expect are only read, so the threads need no lock for them.
    std::vector<std::string> expect;
    for (const auto &m : messages)
        expect.push_back(sha1Hex(m) + md5Hex(m));
    // The threads only count their mismatches, and the one check is made after the joins. The
    // joins must come before the end of the test in any case, as the lambdas hold references to
    // its locals.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; round++)
                for (size_t i = 0; i < messages.size(); i++)
                    if (sha1Hex(messages[i]) + md5Hex(messages[i]) != expect[i])
                        mismatches++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Hash, Md5FinishWipesTheContext)
{
    qMd5Context ctx;
    qMd5Start(&ctx);
    // Six bytes stay below one block, so the text is still waiting in the context when the digest
    // is finished. A finish that cleared only the running state would leave it there.
    qMd5Feed(&ctx, "secret", 6);
    uint8_t d[16];
    qMd5Finish(&ctx, d);
    qMd5Context zero{};
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
    // MD5 needs 16 bytes of state, 8 of message length and 64 of pending block, 88 together. A
    // change of the context's size is caught here.
    EXPECT_EQ(sizeof(qMd5Context), 88u);
}

TEST(Hex, LowerCaseWithOptionalTerminator)
{
    const uint8_t data[] = {0x00, 0xAB, 0x7F, 0xF0};
    char out[10];
    // The fill character shows where writing stops. Four bytes give eight digits, so out[8] must
    // still be 'Z' without the terminator and be zero with it.
    memset(out, 'Z', sizeof out);
    qHexEncode(out, data, 4, false);
    EXPECT_EQ(std::string(out, 9), "00ab7ff0Z");
    qHexEncode(out, data, 4, true);
    EXPECT_STREQ(out, "00ab7ff0");
    // Returns 1 for equal and 0 for different, unlike memcmp. The differing pairs differ in the
    // last and in the first character, so a comparison that leaves out either end fails.
    EXPECT_EQ(qDigestEqual("abcd", "abcd", 4), 1);
    EXPECT_EQ(qDigestEqual("abcd", "abce", 4), 0);
    EXPECT_EQ(qDigestEqual("xbcd", "abcd", 4), 0);
}

TEST(Base64, EncodeMatchesPythonAndRespectsRoom)
{
    std::vector<std::string> messages = pyref::randomMessages(3);
    // Keeps the first 80 messages; the line count from Python is checked against this number
    // before any result is indexed.
    messages.resize(80);
    std::string input;
    for (const auto &m : messages)
        input += pyref::hex(m) + "\n";
    std::vector<std::string> ref =
        pyref::lines(pyref::run("import sys, base64\n"
                                "for line in sys.stdin:\n"
                                "    print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n",
                                input));
    ASSERT_EQ(ref.size(), messages.size());
    for (size_t i = 0; i < messages.size(); i++)
        EXPECT_EQ(b64(messages[i]), ref[i]) << "length " << messages[i].size();

    // 20 bytes are six full groups and two bytes over: seven groups, 28 characters, one '=' at the
    // end. 24 bytes divide evenly into eight groups and need no padding.
    EXPECT_EQ(b64(std::string(20, 'x')).size(), 28u);
    EXPECT_EQ(b64(std::string(20, 'x')).back(), '=');
    EXPECT_EQ(b64(std::string(24, 'x')).size(), 32u);
    EXPECT_EQ(b64(std::string(24, 'x')).find('='), std::string::npos);

    // Only whole groups that fit are written, and nothing after them.
    char out[16];
    memset(out, '#', sizeof out);
    // Nine bytes would need 12 characters. With room for 11, two groups fit, so 8 is returned and
    // out[8] keeps its '#'. Room for 3 is less than one group and gives 0.
    EXPECT_EQ(Base64Encode("abcdefghi", 9, out, 11), 8u);
    EXPECT_EQ(std::string(out, 9), "YWJjZGVm#");
    EXPECT_EQ(Base64Encode("abc", 3, out, 3), 0u);
}

TEST(Base64, DecodeIsLenientLikeTheReference)
{
    // Random texts mixing the alphabet, the URL-safe twins, padding and
    // junk, decoded into random buffer sizes; Python computes what the
    // lenient rule gives.
    std::mt19937 rng(4);
    const std::string pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_= \r\n.*%\x01\xff";
    std::vector<std::pair<std::string, size_t>> cases;
    for (int i = 0; i < 300; i++) {
        // Texts have 0 to 69 characters and so hold at most 51 bytes, while the buffers have 0 to
        // 59. Some cases are therefore cut by the buffer and others end with room to spare.
        std::string s(rng() % 70, ' ');
        for (auto &c : s)
            c = pool[rng() % pool.size()];
        cases.push_back({s, rng() % 60});
    }
    std::string input;
    // The leading "x" keeps the first field from being empty. Without it an empty text would leave
    // only the size on the line and the script's split() would not give two fields; h[1:] takes it
    // off again.
    for (const auto &c : cases)
        input += "x" + pyref::hex(c.first) + " " + std::to_string(c.second) + "\n";
    // The rule: '-' and '_' count as '+' and '/', everything else outside the alphabet is dropped,
    // '=' included, and only whole bytes come out. Five kept characters are 30 bits and give 3
    // bytes. The added 'A's merely bring the length to a multiple of four so that b64decode
    // accepts it, and the bytes they produce are cut off again before the buffer size is applied.
    std::vector<std::string> ref = pyref::lines(
        pyref::run("import sys, base64, string\n"
                   "alpha = string.ascii_uppercase + string.ascii_lowercase + string.digits + '+/'\n"
                   "for line in sys.stdin:\n"
                   "    h, size = line.split()\n"
                   "    text = bytes.fromhex(h[1:]).decode('latin-1').replace('-', '+').replace('_', '/')\n"
                   "    kept = ''.join(c for c in text if c in alpha)\n"
                   "    whole = len(kept) * 6 // 8\n"
                   "    kept += 'A' * (-len(kept) % 4)\n"
                   "    out = base64.b64decode(kept)[:whole][:int(size)]\n"
                   "    print(out.hex())\n",
                   input));
    ASSERT_EQ(ref.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(pyref::hex(unb64(cases[i].first, cases[i].second)), ref[i]) << cases[i].first;

    // A 32-character nonce fills a 24-byte buffer exactly; the twins decode
    // alike.
    std::string nonce = b64(std::string("\xfb\xff\xfe 0123456789abcdefghij", 24));
    EXPECT_EQ(unb64(nonce, 24).size(), 24u);
    // The first three bytes, FB FF FE, encode to "+//+", so both characters that have a URL-safe
    // twin do occur in the nonce and the replacement changes it.
    std::string safe = nonce;
    for (auto &c : safe)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(unb64(safe, 24), unb64(nonce, 24));
}

TEST(Digest, Rfc2617ExampleAndBothResponseForms)
{
    uint8_t ha1[16], ha2[16];
    // The arguments are user, password, realm, but the hashed text is user:realm:password.
    // Swapping two of them still compiles and gives a wrong digest.
    qDigestHA1(ha1, "Mufasa", "Circle Of Life", "testrealm@host.com");
    EXPECT_EQ(pyref::hex(ha1, 16), md5Hex("Mufasa:testrealm@host.com:Circle Of Life"));
    qDigestHA2(ha2, "GET", "/dir/index.html");
    EXPECT_EQ(pyref::hex(ha2, 16), md5Hex("GET:/dir/index.html"));
    char response[33];
    // The form with a counter and client nonce hashes HA1:nonce:nc:cnonce:auth:HA2. The buffer
    // holds 32 digits and the terminator.
    qDigestResponse(response, ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", ha2);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");

    // The outer hash takes HA1 and HA2 as hex text, not as their 16 raw bytes, so the expected
    // values are built from the hex strings.
    std::string h1 = pyref::hex(ha1, 16), h2 = pyref::hex(ha2, 16);
    // Null nc and cnonce select the older form without qop, which hashes only HA1:nonce:HA2.
    qDigestResponse(response, ha1, "n0nce", nullptr, nullptr, ha2);
    EXPECT_EQ(std::string(response), md5Hex(h1 + ":n0nce:" + h2));
    // Empty nc and cnonce still select the qop form.
    qDigestResponse(response, ha1, "n0nce", "", "", ha2);
    EXPECT_EQ(std::string(response), md5Hex(h1 + ":n0nce:::auth:" + h2));
}

TEST(Digest, HubSignatureHashesHexHa1AndLittleEndianNonce)
{
    uint8_t ha1[16];
    qDigestHA1(ha1, "admin", "pw", "NODEHBR2-0123456789");
    std::string h1 = pyref::hex(ha1, 16);
    // The suffix is the nonce's four bytes, lowest first, written as hex: 0x12345678 becomes 78 56
    // 34 12. The nonces 0x12345678 and 0xFFFFFF01 would give another text in the opposite byte
    // order, while 0 would not.
    struct Case {
        uint32_t nonce;
        std::string suffix;
    } cases[] = {{0, "00000000"}, {0x12345678, "78563412"}, {0xFFFFFF01u, "01ffffff"}};
    for (const auto &c : cases) {
        uint8_t sig[20];
        // The function works in two ways. With an output buffer and no signature to check it
        // writes the signature and returns 0; with a signature and no output it returns 1 for a
        // match and 0 otherwise. A 0 therefore means failure only in the checking form.
        EXPECT_EQ(qHubAuthSignature(c.nonce, ha1, nullptr, sig), 0);
        EXPECT_EQ(pyref::hex(sig, 20), sha1Hex(h1 + c.suffix));
        EXPECT_EQ(qHubAuthSignature(c.nonce, ha1, sig, nullptr), 1);
        // Flips one bit in the last of the 20 bytes, so a check that stops short of the full
        // length would still accept it.
        sig[19] ^= 1;
        EXPECT_EQ(qHubAuthSignature(c.nonce, ha1, sig, nullptr), 0);
    }
}

namespace {

// One parsed challenge, with the values copied out so that they outlive the buffer they were read
// from.
struct Challenge {
    // 0 when a challenge with a realm was found, -1 otherwise.
    int result;
    std::string scheme, realm, qop, nonce, opaque; // "<null>" for a null pointer
};

// Runs the reader on a private, writable copy, because it is handed a non-const buffer and gives
// back pointers instead of copies. The strings are copied before buf goes away.
Challenge parseChallenge(std::string reply)
{
    // Exactly the reply's bytes: any read past them shows under ASan.
    std::vector<char> buf(reply.begin(), reply.end());
    char *scheme, *realm, *qop, *nonce, *opaque;
    Challenge c;
    c.result = qParseDigestChallenge(buf.data(), buf.size(), &scheme, &realm, &qop, &nonce, &opaque);
    // Keeps a missing value apart from an empty one: a missing nonce or opaque is reported as
    // null, a missing qop as an empty string. It runs after a failed read too, so the reader has
    // to set all five pointers in that case as well.
    auto str = [](const char *p) { return p ? std::string(p) : std::string("<null>"); };
    c.scheme = str(scheme);
    c.realm = str(realm);
    c.qop = str(qop);
    c.nonce = str(nonce);
    c.opaque = str(opaque);
    return c;
}

} // namespace

TEST(Digest, ChallengeReaderTable)
{
    struct Case {
        const char *name;
        std::string reply;
        Challenge expect;
    } cases[] = {
        {"typical reply",
         "HTTP/1.1 401 Unauthorized\r\nServer: x\r\nWWW-Authenticate: Digest realm=\"hub\", qop=\"auth\", "
         "nonce=\"abc123\", opaque=\"op\"\r\nContent-Length: 0\r\n\r\n",
         {0, "Digest", "hub", "auth", "abc123", "op"}},
        {"names in any case",
         "www-authenticate: Digest REALM=\"R\", Nonce=\"N\", OPAQUE=\"O\"\r\n",
         {0, "Digest", "R", "", "N", "O"}},
        {"no realm",
         "WWW-Authenticate: Digest nonce=\"abcdefgh\", qop=\"auth\"\r\n\r\n",
         {-1, "", "", "", "<null>", "<null>"}},
        {"basic scheme", "WWW-Authenticate: Basic realm=\"files\"\r\n", {0, "Basic", "files", "", "<null>", "<null>"}},
        {"qop list and unquoted tokens",
         "WWW-Authenticate: Digest realm=\"r\", algorithm=MD5, stale=FALSE, "
         "qop=\"auth,auth-int\", nonce=\"n\"\r\n",
         {0, "Digest", "r", "auth,auth-int", "n", "<null>"}},
        {"comma and escaped quote inside quotes",
         "WWW-Authenticate: Digest domain=\"/a, /b\", realm=\"say \\\"hi\\\", ok\", nonce=\"n\"\r\n",
         {0, "Digest", "say \"hi\", ok", "", "n", "<null>"}},
        {"unquoted qop at the line end",
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=auth\r\n",
         {0, "Digest", "r", "auth", "n", "<null>"}},
        {"last line without CR",
         "\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"",
         {0, "Digest", "r", "", "n", "<null>"}},
        {"LF-only lines",
         "HTTP/1.1 401 x\nWWW-Authenticate: Digest realm=\"lf\", nonce=\"n\"\n\n",
         {0, "Digest", "lf", "", "n", "<null>"}},
        {"unterminated quote",
         "WWW-Authenticate: Digest nonce=\"n\", realm=\"never closed",
         {-1, "", "", "", "<null>", "<null>"}},
        {"header not at a line start",
         "X-WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n",
         {-1, "", "", "", "<null>", "<null>"}},
        {"too short to hold a challenge", "WWW-Authenticate: D r=\"\"", {-1, "", "", "", "<null>", "<null>"}},
        {"first line without a realm is passed over",
         "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Digest realm=\"second\", nonce=\"n\"\r\n",
         {0, "Digest", "second", "", "n", "<null>"}},
        {"value over 128 characters ignored",
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"" + std::string(129, 'n') + "\"\r\n",
         {0, "Digest", "r", "", "<null>", "<null>"}},
        {"value of 128 characters kept",
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"" + std::string(128, 'n') + "\"\r\n",
         {0, "Digest", "r", "", std::string(128, 'n'), "<null>"}},
        {"junk parameters",
         "WWW-Authenticate: Digest =x, \"q\", ,, realm = \"sp\" , nonce=\"n\"\r\n",
         {0, "Digest", "sp", "", "n", "<null>"}},
    };
    // The rows fix these rules: a header line counts only if it has a realm, otherwise the search
    // goes on to the next; parameter names match in any case; quoted values may hold commas and
    // escaped quotes; a value above 128 characters is treated as absent, so 129 give null and 128
    // are kept.
    for (const auto &c : cases) {
        Challenge got = parseChallenge(c.reply);
        EXPECT_EQ(got.result, c.expect.result) << c.name;
        // After a failed read only the result is compared; the strings in those rows are
        // placeholders.
        if (c.expect.result == 0) {
            EXPECT_EQ(got.scheme, c.expect.scheme) << c.name;
            EXPECT_EQ(got.realm, c.expect.realm) << c.name;
            EXPECT_EQ(got.qop, c.expect.qop) << c.name;
            EXPECT_EQ(got.nonce, c.expect.nonce) << c.name;
            EXPECT_EQ(got.opaque, c.expect.opaque) << c.name;
        }
    }
    // The list is searched for the whole token: "auth-int" starts with "auth" but does not offer
    // it.
    EXPECT_EQ(qDigestQopHasAuth("auth"), 1);
    EXPECT_EQ(qDigestQopHasAuth("auth-int, auth"), 1);
    EXPECT_EQ(qDigestQopHasAuth("auth-int"), 0);
    EXPECT_EQ(qDigestQopHasAuth(""), 0);
}

TEST(Digest, ChallengeReaderStaysInsideEveryPrefix)
{
    // Every prefix of a challenge, held in a buffer of exactly that size,
    // parses without reading past it (ASan checks), and only long enough
    // prefixes find the realm.
    std::string full = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest nonce=\"n\\\"q\", realm=\"hub\", "
                       "opaque=\"o\", qop=auth\r\n\r\n";
    // The offset just past the quote that closes the realm, three letters and the quote. A prefix
    // one byte shorter holds an unterminated value and must fail.
    size_t realmEnd = full.find("hub\"") + 4;
    for (size_t n = 0; n <= full.size(); n++) {
        // At n = 0 the vector is empty, so the reader gets length 0 and a pointer that may be
        // null.
        Challenge c = parseChallenge(full.substr(0, n));
        EXPECT_EQ(c.result, n >= realmEnd ? 0 : -1) << n;
    }

    // A reply read again as it grows, in the same buffer: the reads that
    // fail leave it untouched, and the first that succeeds gets every
    // value whole.
    std::vector<char> buf(full.begin(), full.end());
    // Here the buffer always holds the whole reply and only the length passed grows. ASan would
    // not notice a read past n, but such a read would find the realm too early and fail the check
    // against realmEnd.
    for (size_t n = 0; n <= full.size(); n++) {
        char *scheme, *realm, *qop, *nonce, *opaque;
        int r = qParseDigestChallenge(buf.data(), n, &scheme, &realm, &qop, &nonce, &opaque);
        if (r != 0) {
            // Stops at once, because a changed buffer would spoil all the reads that follow.
            ASSERT_EQ(std::string(buf.begin(), buf.end()), full) << n;
            continue;
        }
        EXPECT_EQ(n, realmEnd);
        EXPECT_STREQ(scheme, "Digest");
        EXPECT_STREQ(realm, "hub");
        // The nonce stands before the realm, so it is complete at this length, with its escaped
        // quote resolved. The opaque and qop parameters come after the realm and have not arrived
        // yet, hence null and empty.
        EXPECT_STREQ(nonce, "n\"q");
        EXPECT_STREQ(qop, "");
        EXPECT_EQ(opaque, nullptr);
        // A successful read may rewrite the buffer, so it cannot be read again and the growing
        // ends here.
        break;
    }
}

namespace {

// Splits an Authorization value into a map, with the first word stored under "scheme". A parameter
// without a value is stored as "<null>", and if a name occurs twice the later value wins.
std::map<std::string, std::string> authParams(std::string header)
{
    // header: everything after "Authorization: "
    std::vector<char> buf(header.begin(), header.end());
    // The zero stops the scan for the first space when the header has none. It is counted in end
    // as well.
    buf.push_back(0);
    char *p = buf.data();
    char *end = buf.data() + buf.size();
    while (*p && *p != ' ')
        p++;
    std::map<std::string, std::string> out;
    out["scheme"] = std::string(buf.data(), size_t(p - buf.data()));
    char *name, *value;
    // Each call moves p past the parameter it returns, until none is left and the result is 0.
    while (qAuthParamNext(&p, end, &name, &value))
        out[name] = value ? value : "<null>";
    return out;
}

} // namespace

TEST(Digest, BuiltHeaderLayoutAndCounter)
{
    uint8_t ha1[16];
    qDigestHA1(ha1, "Mufasa", "Circle Of Life", "testrealm@host.com");
    char buf[512];
    uint32_t counter = 0;
    int n =
        qBuildDigestHeader(buf, sizeof buf, "Mufasa", "testrealm@host.com", ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                           "5ccc069c403ebaf9f0171e9517f40e41", &counter, "GET", "/dir/index.html");
    ASSERT_GT(n, 0);
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(size_t(n), strlen(buf));
    // The counter is raised before it is used: it starts at 0, and the first header carries
    // nc=00000001.
    EXPECT_EQ(counter, 1u);
    std::string line(buf);
    std::string prefix = "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
                         "nc=00000001, cnonce=\"";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    // The client nonce changes from header to header, so the test takes its eight digits from the
    // line and recomputes the response with them instead of comparing against a fixed text.
    std::string cnonce = line.substr(prefix.size(), 8);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    uint8_t ha2[16];
    qDigestHA2(ha2, "GET", "/dir/index.html");
    char response[33];
    qDigestResponse(response, ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", cnonce.c_str(), ha2);
    EXPECT_EQ(line.substr(prefix.size() + 8),
              std::string("\", response=\"") + response + "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");

    // The next header counts on; without a counter or opaque those parts
    // are left out.
    qBuildDigestHeader(buf, sizeof buf, "u", "r", ha1, "n", nullptr, &counter, "GET", "/");
    EXPECT_NE(std::string(buf).find("nc=00000002"), std::string::npos);
    EXPECT_EQ(std::string(buf).find("opaque"), std::string::npos);
    // Without a counter the header has no qop, nc or cnonce, so its response must be the older
    // form, which null nc and cnonce select here.
    qDigestHA2(ha2, "POST", "/x");
    qDigestResponse(response, ha1, "n", nullptr, nullptr, ha2);
    qBuildDigestHeader(buf, sizeof buf, "u", "r", ha1, "n", nullptr, nullptr, "POST", "/x");
    EXPECT_EQ(std::string(buf), std::string("Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", "
                                            "uri=\"/x\", response=\"") +
                                    response + "\"\r\n");

    // Client nonces differ from one header to the next.
    std::map<std::string, int> seen;
    for (int i = 0; i < 50; i++) {
        qBuildDigestHeader(buf, sizeof buf, "u", "r", ha1, "n", nullptr, &counter, "GET", "/");
        // Position 15 is just past "Authorization: ", which is where authParams expects its text
        // to start.
        seen[authParams(std::string(buf).substr(15))["cnonce"]]++;
    }
    // Leaves room for a few chance repeats among the 50.
    EXPECT_GT(seen.size(), 45u);
}

TEST(Digest, BuiltHeaderBoundsAndEscapes)
{
    uint8_t ha1[16] = {};
    char buf[512];
    uint32_t counter = 5;
    // The length of a line that fits, used as the measure below. The counter and client nonce are
    // always eight digits, so the length stays the same when either changes.
    int full = qBuildDigestHeader(buf, sizeof buf, "u", "r", ha1, "n", "o", &counter, "GET", "/");
    ASSERT_GT(full, 0);
    // Too small for the line and its zero: -1, an empty buffer, and no
    // byte written past size.
    for (int size : {0, 1, 10, full}) {
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(qBuildDigestHeader(buf, size_t(size), "u", "r", ha1, "n", "o", &counter, "GET", "/"), -1);
        // With size 0 not even the terminator may be written; the check of buf[size] then looks at
        // buf[0] itself.
        if (size > 0) {
            EXPECT_EQ(buf[0], 0);
        }
        EXPECT_EQ(buf[size], 'Z') << size;
    }
    // The smallest size that works: the line plus its zero. The loop above shows that one byte
    // less is refused.
    EXPECT_EQ(qBuildDigestHeader(buf, size_t(full + 1), "u", "r", ha1, "n", "o", &counter, "GET", "/"), full);

    // Quotes and backslashes are escaped so that the reader gets them back;
    // a line break would make a second header line and is refused.
    ASSERT_GT(qBuildDigestHeader(buf, sizeof buf, "a\"b", "r\\x", ha1, "n", nullptr, nullptr, "GET", "/"), 0);
    // Drops the 15 characters of "Authorization: " in front and the closing CR LF, 17 in all, and
    // reads the rest back with the library's own parameter reader.
    auto params = authParams(std::string(buf).substr(15, strlen(buf) - 17));
    EXPECT_EQ(params["username"], "a\"b");
    EXPECT_EQ(params["realm"], "r\\x");
    // A line break is refused both in the user name and in the URI, and a lone LF is enough.
    EXPECT_EQ(qBuildDigestHeader(buf, sizeof buf, "u\r\nX-Evil: 1", "r", ha1, "n", nullptr, nullptr, "GET", "/"), -1);
    EXPECT_EQ(qBuildDigestHeader(buf, sizeof buf, "u", "r", ha1, "n", nullptr, nullptr, "GET", "/a\nb"), -1);
}

TEST(Digest, BuiltHeaderCheckedByIndependentRfc2617Code)
{
    // A hashlib implementation of the server's check accepts our headers.
    std::mt19937 rng(5);
    std::string input;
    for (int i = 0; i < 40; i++) {
        std::string user = "user" + std::to_string(rng() % 1000), password = "p@ss " + std::to_string(rng());
        std::string realm = "NODEHBR2-" + std::to_string(rng()), nonce = std::to_string(rng()) + "xyz";
        std::string uri = "/api/network.json?x=" + std::to_string(rng() % 100);
        uint8_t ha1[16];
        qDigestHA1(ha1, user.c_str(), password.c_str(), realm.c_str());
        char buf[512];
        uint32_t counter = rng() % 3;
        // Even rounds use the qop form and odd ones the older form, while every third round has no
        // opaque. The two patterns overlap, so each form is built both with and without it.
        bool withCounter = i % 2 == 0;
        qBuildDigestHeader(buf, sizeof buf, user.c_str(), realm.c_str(), ha1, nonce.c_str(), i % 3 ? "opq" : nullptr,
                           withCounter ? &counter : nullptr, "GET", uri.c_str());
        // Password and header both contain spaces, and the header ends in a line break. Hex keeps
        // each of them a single field on a single line.
        input += pyref::hex(password) + " " + pyref::hex(std::string(buf)) + "\n";
    }
    // The script computes the response afresh from the fields it finds in the header, taking only
    // the password from outside. The offset 22 skips "Authorization: Digest ". A failing header is
    // printed whole after "bad", so it shows in the test's output.
    std::string out =
        pyref::run("import sys, re, hashlib\n"
                   "md5 = lambda s: hashlib.md5(s.encode()).hexdigest()\n"
                   "for line in sys.stdin:\n"
                   "    pw, h = line.split()\n"
                   "    pw = bytes.fromhex(pw).decode(); h = bytes.fromhex(h).decode()\n"
                   "    assert h.startswith('Authorization: Digest ') and h.endswith('\\r\\n')\n"
                   "    f = {k: a or b for k, a, b in re.findall(r'(\\w+)=(?:\"([^\"]*)\"|([^,\\s]*))', h[22:])}\n"
                   "    ha1 = md5(f['username'] + ':' + f['realm'] + ':' + pw)\n"
                   "    ha2 = md5('GET:' + f['uri'])\n"
                   "    if 'qop' in f:\n"
                   "        assert f['qop'] == 'auth' and re.fullmatch('[0-9a-f]{8}', f['nc'])\n"
                   "        exp = md5(':'.join([ha1, f['nonce'], f['nc'], f['cnonce'], 'auth', ha2]))\n"
                   "    else:\n"
                   "        exp = md5(':'.join([ha1, f['nonce'], ha2]))\n"
                   "    print('ok' if exp == f['response'] else 'bad ' + h)\n",
                   input);
    std::vector<std::string> results = pyref::lines(out);
    ASSERT_EQ(results.size(), 40u);
    for (const auto &r : results)
        EXPECT_EQ(r, "ok");
}

TEST(Digest, AgreesWithCurl)
{
    // A python server answers 401 with a challenge and records the
    // Authorization header that curl --digest sends back; our reader takes
    // the challenge, and our response computation must equal curl's.
    const std::string challenge = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                  "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                  "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
    // Port 0 lets the system pick a free port. curl first asks without credentials, gets the 401
    // and then repeats the request with the header; only that second request is recorded.
    std::string out =
        pyref::run("import http.server, threading, subprocess, sys\n"
                   "CH = sys.stdin.read().strip()\n"
                   "got = []\n"
                   "class H(http.server.BaseHTTPRequestHandler):\n"
                   "    def do_GET(self):\n"
                   "        a = self.headers.get('Authorization')\n"
                   "        if a is None:\n"
                   "            self.send_response(401)\n"
                   "            self.send_header('WWW-Authenticate', CH)\n"
                   "        else:\n"
                   "            got.append(a)\n"
                   "            self.send_response(200)\n"
                   "        self.send_header('Content-Length', '0')\n"
                   "        self.end_headers()\n"
                   "    def log_message(self, *a):\n"
                   "        pass\n"
                   "srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
                   "threading.Thread(target=srv.serve_forever, daemon=True).start()\n"
                   "url = 'http://127.0.0.1:%d/dir/index.html?a=1&b=2' % srv.server_address[1]\n"
                   "subprocess.run(['curl', '-s', '-o', '/dev/null', '--digest', '-u', 'Mufasa:Circle Of Life', url],\n"
                   "               check=True, timeout=30)\n"
                   "print(got[0])\n",
                   challenge);
    std::vector<std::string> lines = pyref::lines(out);
    ASSERT_EQ(lines.size(), 1u) << out;

    Challenge c = parseChallenge("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: " + challenge + "\r\n\r\n");
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.scheme, "Digest");
    EXPECT_EQ(c.realm, "testrealm@host.com");
    EXPECT_EQ(qDigestQopHasAuth(c.qop.c_str()), 1);

    // Python hands over the header's value without its name, which is just what authParams takes.
    auto f = authParams(lines[0]);
    EXPECT_EQ(f["scheme"], "Digest");
    EXPECT_EQ(f["username"], "Mufasa");
    EXPECT_EQ(f["realm"], c.realm);
    EXPECT_EQ(f["nonce"], c.nonce);
    EXPECT_EQ(f["opaque"], c.opaque);
    EXPECT_EQ(f["qop"], "auth");
    // The query belongs to the signed URI, so HA2 below must be computed over the text curl sent,
    // not over the bare path.
    EXPECT_EQ(f["uri"], "/dir/index.html?a=1&b=2");
    uint8_t ha1[16], ha2[16];
    qDigestHA1(ha1, "Mufasa", "Circle Of Life", c.realm.c_str());
    qDigestHA2(ha2, "GET", f["uri"].c_str());
    char response[33];
    // Counter and client nonce are curl's own choice and are taken from its header; with the same
    // inputs the two responses must agree digit for digit.
    qDigestResponse(response, ha1, c.nonce.c_str(), f["nc"].c_str(), f["cnonce"].c_str(), ha2);
    EXPECT_EQ(f["response"], response);
    // 33 characters are the 32 digits and the terminating zero.
    EXPECT_TRUE(qDigestEqual(f["response"].c_str(), response, 33));
}
