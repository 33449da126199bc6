// The string hash table, its blocks and URL records. The references of the
// fixed texts and the hash itself are interfaces: other modules compare
// against 32, 163 and 255, so they are pinned here exactly.
#include "platform/os_thread.h"
#include "qhash_fixture.h"

#include <random>
#include <set>

using namespace qhashtest;

namespace {

class QHash : public HashFixture {};

// The first overflow entry the next insertion will take.
int nextOverflow() { return Q_HASH_ENTRIES - qHashFreeEntries(); }

// Texts "<prefix><n>" that fall into the given bucket, none equal to avoid.
std::vector<std::string> textsInBucket(int bucket, int count, const std::string &prefix)
{
    std::vector<std::string> out;
    for (int n = 0; int(out.size()) < count; n++) {
        std::string s = prefix + std::to_string(n);
        if ((qHashKey(s.data(), int(s.size())) & 0xFF) == bucket)
            out.push_back(s);
    }
    return out;
}

// The key of a text as the hash is described (sums in 21-byte blocks,
// each folded; the zero padding to 28 bytes in blocks of its own), written
// apart from the library's code.
uint16_t referenceKey(const void *data, int n)
{
    const uint8_t *t = static_cast<const uint8_t *>(data);
    auto fold = [](uint16_t v) { return uint16_t((v >> 8) + (v & 0xFF)); };
    uint16_t b = 255, c = uint16_t(255 - n);
    for (int from = 0; from < n; from += 21) {
        for (int i = from; i < n && i < from + 21; i++) {
            b = uint16_t(b + t[i]);
            c = uint16_t(c + b);
        }
        b = fold(b);
        c = fold(c);
    }
    for (int pad = 28 - n; pad > 0; pad -= 21)
        c = fold(uint16_t(c + b * (pad < 21 ? pad : 21)));
    uint16_t bucket = uint16_t((c + (c >> 8)) & 0xFF);
    return uint16_t(((fold(b) & 0xFF) << 8) | bucket);
}

} // namespace

TEST_F(QHash, FixedTextsGetTheirReferencesAndTheModuleCategoryComesFirst)
{
    const struct {
        const char *text;
        qHashRef pinned;   // what other modules and peers compare against
        qHashRef constant; // the name the code uses for it
    } fixed[] = {
        {"", 255, Q_REF_EMPTY},          {"Module", 32, Q_REF_MODULE_CLASS}, {"module", 163, Q_REF_MODULE_ID},
        {"HubPort", 214, Q_REF_HUBPORT}, {"Sensor", 1, Q_REF_SENSOR},
    };
    for (const auto &f : fixed) {
        qHashRef r = qHashLookupString(f.text);
        EXPECT_EQ(r, f.pinned) << '"' << f.text << '"';
        EXPECT_EQ(r, f.constant) << '"' << f.text << '"';
        EXPECT_EQ(text(f.constant), f.text);
        // Interned first into an empty table, each text takes its own
        // bucket: its reference is its hash's bucket.
        EXPECT_EQ(r, referenceKey(f.text, int(strlen(f.text))) & 0xFF) << '"' << f.text << '"';
    }
    EXPECT_EQ(qHubSerialRef.load(), qHashLookupString("NODEHBR2-0123456789"));

    qBlock *module = qHashBlock(qYellowCategoriesFirst());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, Q_BLOCK_CATEGORY);
    EXPECT_EQ(module->info, 0);
    EXPECT_EQ(module->cat.functionClass, 32);
    EXPECT_EQ(module->cat.first, 0);
    EXPECT_EQ(module->next, 0);
    EXPECT_EQ(qWhitePagesFirst(), 0);
}

TEST_F(QHash, KeysMatchTheHash)
{
    // Worked out by hand and by an independent script; the long ones pin
    // the 21-byte blocks and the separate padding blocks.
    const struct {
        std::string text;
        uint16_t key;
    } cases[] = {
        {"abc", 0x271C},
        {"", 0xFFFF},
        {"Module", 0x6820},
        {"module", 0x88A3},
        {"HubPort", 0xC6D6},
        {"Sensor", 0x7C01},
        {std::string(20, 'A'), 0x193C},
        {std::string(21, 'B'), 0x6FC0},
        {std::string(22, 'C'), 0xC712},
        {std::string(28, 'z'), 0x6522},
        {"TESTMOD1-000001", 0xA2A9},
        {"ab", 0xC305},
        {std::string("ab\0", 3), 0xC304},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qHashKey(c.text.data(), int(c.text.size())), c.key) << '"' << c.text << '"';
    uint8_t high[28];
    for (int i = 0; i < 28; i++)
        high[i] = uint8_t(200 + i);
    EXPECT_EQ(qHashKey(high, 28), 0x71A6); // bytes above 127 count unsigned
    for (const auto &c : cases)            // the reference agrees with the worked keys
        EXPECT_EQ(referenceKey(c.text.data(), int(c.text.size())), c.key) << '"' << c.text << '"';

    // Any bytes, every length: the table's key is the reference's.
    std::mt19937 rng(2718);
    for (int round = 0; round < 20000; round++) {
        uint8_t buf[28];
        int n = int(rng() % 29);
        for (int i = 0; i < n; i++)
            buf[i] = uint8_t(rng());
        ASSERT_EQ(qHashKey(buf, n), referenceKey(buf, n)) << "length " << n << " round " << round;
    }
}

TEST_F(QHash, TextsAreBoundedTo28Characters)
{
    const std::string t28(28, 'x');
    qHashRef r = ref(t28.c_str());
    ASSERT_GE(r, 0);
    EXPECT_EQ(qHashTextLength(r), 28);
    EXPECT_EQ(memcmp(qHashTextPointer(r), t28.data(), 28), 0);

    char big[29];
    memset(big, '#', sizeof big);
    qHashCopyTextZ(r, big, sizeof big);
    EXPECT_EQ(std::string(big), t28);

    char serial[20];
    qHashCopyTextZ(r, serial, sizeof serial);
    EXPECT_EQ(std::string(serial), std::string(19, 'x'));

    // A copy without terminator ends with the zero padding of a short text.
    char raw[8];
    memset(raw, '#', sizeof raw);
    qHashCopyText(ref("ab"), raw, 4);
    EXPECT_EQ(memcmp(raw, "ab\0\0####", 8), 0);

    // A zero length writes nothing (not buf[-1]).
    char guard[3] = {'#', '#', '#'};
    qHashCopyTextZ(r, guard + 1, 0);
    EXPECT_EQ(memcmp(guard, "###", 3), 0);

    const std::string t30 = t28 + "yy";
    EXPECT_EQ(ref(t30.c_str()), r);

    // The length is part of the text: "ab" and "ab\0" are two texts.
    EXPECT_NE(qHashInternBytes("ab\0", 3, 0), ref("ab"));
    EXPECT_EQ(qHashInternBytes("ab", 29, 0), -1);
    EXPECT_EQ(qHashInternBytes(nullptr, 2, 0), -1);
    EXPECT_EQ(qHashInternBytes(nullptr, 0, 0), 255);
}

TEST_F(QHash, CollidingTextsChainIntoOverflowEntries)
{
    std::vector<std::string> same = textsInBucket(77, 3, "c");
    int first = nextOverflow();
    qHashRef a = ref(same[0].c_str());
    qHashRef b = ref(same[1].c_str());
    qHashRef c = ref(same[2].c_str());
    EXPECT_EQ(a, 77); // the bucket entry itself
    EXPECT_EQ(b, first);
    EXPECT_EQ(c, first + 1);
    EXPECT_EQ(text(b), same[1]);
    // Each is found again by walking the chain, whatever its position.
    EXPECT_EQ(qHashLookupString(same[2].c_str()), c);
    EXPECT_EQ(qHashLookupString(same[1].c_str()), b);
    EXPECT_EQ(qHashLookupString(same[0].c_str()), a);
    EXPECT_EQ(ref(same[1].c_str()), b);
    EXPECT_EQ(nextOverflow(), first + 2);
}

TEST_F(QHash, LookupOnlyAddsNothing)
{
    std::vector<std::string> same = textsInBucket(255, 2, "l");
    int first = nextOverflow();
    EXPECT_EQ(qHashLookupString(same[0].c_str()), -1);
    EXPECT_EQ(qHashInternBytes("never-seen", 10, 1), -1);
    EXPECT_EQ(nextOverflow(), first);
    EXPECT_EQ(ref(same[1].c_str()), first); // behind "" in bucket 255
    // An unused bucket stays unused after a lookup.
    std::vector<std::string> fresh = textsInBucket(200, 1, "u");
    EXPECT_EQ(qHashLookupString(fresh[0].c_str()), -1);
    EXPECT_EQ(ref(fresh[0].c_str()), 200);
}

TEST_F(QHash, InvalidReferencesReadAsEmptyAndAreReported)
{
    const qHashRef bad[] = {-1, -200, 8191, 9000, 250 /* an unused bucket */};
    for (qHashRef r : bad) {
        EXPECT_FALSE(qHashRefValid(r)) << r;
        EXPECT_EQ(qHashTextLength(r), 0) << r;
        char buf[20];
        memset(buf, '#', sizeof buf);
        qHashCopyTextZ(r, buf, sizeof buf);
        EXPECT_EQ(buf[0], 0) << r;
    }
    EXPECT_GE(logCount("ASSERT FAILED:qhash:"), 5);
}

TEST_F(QHash, BlocksAreCutFromOverflowEntriesAndRecycled)
{
    // The set-up cut the "Module" category from the first overflow entry;
    // the entry's other half is the only free block.
    EXPECT_EQ(qYellowCategoriesFirst(), 2 * Q_HASH_BUCKETS);
    EXPECT_EQ(qHashAllocBlock(), 2 * Q_HASH_BUCKETS + 1);

    int entry = nextOverflow();
    qBlockRef a = qHashAllocBlock();
    EXPECT_EQ(a, 2 * entry);
    qBlockRef b = qHashAllocBlock(); // the other half, no new entry
    EXPECT_EQ(b, 2 * entry + 1);
    EXPECT_EQ(nextOverflow(), entry + 1);
    qBlock *pa = qHashBlock(a);
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(pa->type, 0);
    EXPECT_EQ(pa->next, 0);

    // Interned texts and blocks share the counter.
    std::vector<std::string> same = textsInBucket(255, 1, "s");
    EXPECT_EQ(ref(same[0].c_str()), entry + 1);
    EXPECT_EQ(qHashAllocBlock(), 2 * (entry + 2));

    pa->type = Q_BLOCK_WHITE_PAGE;
    pa->info = 9;
    pa->next = b;
    qHashBlock(b)->next = 0;
    EXPECT_EQ(qHashBlockAdvance(a, 0), a);
    EXPECT_EQ(qHashBlockAdvance(a, 1), b);
    EXPECT_EQ(qHashBlockAdvance(a, 5), 0);

    qHashFreeBlock(a);
    EXPECT_EQ(pa->type, 0);
    EXPECT_EQ(pa->info, 0);
    pa->words[0] = 0x1234;
    qBlockRef again = qHashAllocBlock();
    EXPECT_EQ(again, a);
    EXPECT_EQ(pa->words[0], 0x1234); // the payload is left as it was

    EXPECT_EQ(qHashBlock(0), nullptr);
    EXPECT_EQ(qHashBlock(511), nullptr);   // buckets are never blocks
    EXPECT_EQ(qHashBlock(16383), nullptr); // not yet cut
    EXPECT_EQ(qHashBlockAdvance(7, 1), 0);
}

TEST_F(QHash, ExhaustionRefusesInsertionsAndIsReportedOnce)
{
    std::vector<std::pair<std::string, qHashRef>> kept;
    for (int n = 0;; n++) {
        std::string s = "x" + std::to_string(n);
        qHashRef r = ref(s.c_str());
        if (r < 0)
            break;
        if (n % 500 == 0)
            kept.emplace_back(s, r);
        ASSERT_LT(n, Q_HASH_ENTRIES);
    }
    EXPECT_EQ(qHashFreeEntries(), 0);
    EXPECT_EQ(ref("another"), -1);
    EXPECT_EQ(ref("and another"), -1);
    EXPECT_EQ(logCount("ASSERT FAILED:qhash:"), 1);
    for (const auto &[s, r] : kept) // nothing was overwritten
        EXPECT_EQ(qHashLookupString(s.c_str()), r);
    EXPECT_EQ(qHashLookupString("Module"), 32);

    // Only free blocks are left to hand out; then none.
    for (int i = 0; i < 4 && qHashAllocBlock(); i++) {
    }
    EXPECT_EQ(qHashAllocBlock(), 0);
    EXPECT_EQ(qHashLocalUrl(0x1234), -1);
}

TEST_F(QHash, RestartKeepsReferencesAndEmptiesThePages)
{
    qHashRef dev = ref("DEV-RESTART");
    qHashRef other = ref("some text");
    ASSERT_EQ(qWhitePagesRegister(-1, dev, -1, -1, 0, qHashLocalUrl(uint16_t(dev)), 0), 3);
    ASSERT_EQ(qYellowPagesRegister(ref("Temperature"), dev, ref("temperature"), -1, 1, 0, nullptr), 1);
    int used = nextOverflow();

    qHashFreeLocks();
    qStrCopy(hubSerialNumber, sizeof hubSerialNumber, "NODEHBR2-aaaaaaaaaa");
    qHashSetup();
    EXPECT_EQ(qHashLookupString("DEV-RESTART"), dev);
    EXPECT_EQ(qHashLookupString("some text"), other);
    EXPECT_EQ(qHashLookupString("module"), 163);
    EXPECT_EQ(qHubSerialRef.load(), qHashLookupString("NODEHBR2-aaaaaaaaaa"));
    EXPECT_EQ(qWhitePagesFirst(), 0);
    EXPECT_EQ(qWhitePagesIndexOf(dev), -1);
    qBlock *module = qHashBlock(qYellowCategoriesFirst());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->cat.functionClass, 32);
    EXPECT_EQ(module->next, 0);
    // The old pages' blocks are handed out again before new entries.
    ASSERT_EQ(qWhitePagesRegister(-1, dev, -1, -1, 0, qHashLocalUrl(uint16_t(dev)), 0), 3);
    EXPECT_EQ(qWhitePagesIndexOf(dev), 0);
    EXPECT_LE(nextOverflow(), used + 1); // at most the new hub serial
}

// ---------------------------------------------------------------- URLs

namespace {

struct UrlCase {
    const char *name;
    const char *url;
    const char *error = nullptr; // expected message, or null for success
    int kind = 0;                // qHashDecodeUrl's result
    const char *host = nullptr;
    uint16_t port = 0;
    int protocol = 0;
    const char *user = nullptr; // null: none
    const char *password = nullptr;
    const char *subdomain = nullptr;
};

std::string refText(qHashRef r) { return r < 0 ? std::string("<none>") : text(r); }

} // namespace

TEST_F(QHash, ParsesHubUrls)
{
    const std::string s29(29, 's');
    const std::string userLong = "http://" + s29 + ":pw@host";
    const std::string pwLong = "http://u:" + s29 + "@host";
    const std::string subLong = "http://host/" + s29;
    const std::string hostLong = "http://" + s29 + ".example";
    const std::string domainLong = "http://" + s29;
    const std::string dom28 = "http://" + std::string(28, 'd');
    const UrlCase cases[] = {
        {"wss without port gets 4443", "wss://hub.example.com", nullptr, 2, "hub.example.com", 4443, 5},
        {"https without port gets 4443", "https://hub.example.com", nullptr, 2, "hub.example.com", 4443, 4},
        {"auto without port gets 4444", "auto://hub.lan", nullptr, 2, "hub.lan", 4444, 1},
        {"ws", "ws://hub.lan:81", nullptr, 2, "hub.lan", 81, 3},
        {"no scheme", "hub.lan:82", nullptr, 2, "hub.lan", 82, 0},
        {"name without dot is all domain", "http://myhub", nullptr, 2, "myhub", 4444, 2},
        {"ipv4 literal", "http://192.168.1.20", nullptr, 1, "192.168.1.20", 4444, 2},
        {"ipv4 literal with port", "10.0.0.1:80", nullptr, 1, "10.0.0.1", 80, 0},
        {"16 characters are no literal", "http://192.168.100.200.1", nullptr, 2, "192.168.100.200.1", 4444, 2},
        {"first label 0 is no literal", "http://0.1.2.3", nullptr, 2, "0.1.2.3", 4444, 2},
        {"credentials and subdomain", "https://user:pw@host.lan:8443/sub/more/parts", nullptr, 2, "host.lan", 8443, 4,
         "user", "pw", "sub"},
        {"empty credentials", "http://:@host", nullptr, 2, "host", 4444, 2, "", ""},
        {"colon in password", "http://u:a:b@host", nullptr, 2, "host", 4444, 2, "u", "a:b"},
        {"@ after the first slash is no credential", "http://host/a@b", nullptr, 2, "host", 4444, 2, nullptr, nullptr,
         "a@b"},
        {"empty subdomain", "http://host/", nullptr, 2, "host", 4444, 2},
        {"largest port", "http://h:65535", nullptr, 2, "h", 65535, 2},
        {"port without digits is 0", "http://h:", nullptr, 2, "h", 0, 2},
        {"port with trailing junk", "http://h:12ab", nullptr, 2, "h", 12, 2},
        {"28-character domain", dom28.c_str(), nullptr, 2, dom28.c_str() + 7, 4444, 2},
        {"missing password separator", "ws://a@b", "missing authentication parameter"},
        {"username too long", userLong.c_str(), "username too long"},
        {"password too long", pwLong.c_str(), "password too long"},
        {"subdomain too long", subLong.c_str(), "subdomain too long"},
        {"eight port digits", "http://h:12345678", "invalid port"},
        {"port above 65535 would wrap", "http://h:70000", "invalid port"},
        {"hostname too long", hostLong.c_str(), "hostname too long"},
        {"domain name too long", domainLong.c_str(), "domain name too long"},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.name);
        char err[Q_ERRMSG_SIZE] = "untouched";
        qHashedUrl u = qHashParseUrl(c.url, 0, err);
        if (c.error) {
            EXPECT_EQ(u, -1);
            EXPECT_STREQ(err, c.error);
            continue;
        }
        ASSERT_GE(u, 0);
        EXPECT_STREQ(err, "untouched");
        char host[Q_URL_HOST_SIZE];
        uint16_t port = 1;
        int protocol = -1;
        qHashRef user = 0, password = 0, subdomain = 0;
        EXPECT_EQ(qHashDecodeUrl(u, host, &port, &protocol, &user, &password, &subdomain), c.kind);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(protocol, c.protocol);
        EXPECT_EQ(refText(user), c.user ? c.user : "<none>");
        EXPECT_EQ(refText(password), c.password ? c.password : "<none>");
        EXPECT_EQ(refText(subdomain), c.subdomain ? c.subdomain : "<none>");
        // The same URL is the same location.
        EXPECT_EQ(qHashParseUrl(c.url, 1, nullptr), u);
    }
}

TEST_F(QHash, UrlRecordFields)
{
    qUrlFields f;
    ASSERT_TRUE(qHashUrlFields(qHashParseUrl("http://192.168.100.200.1", 0, nullptr), &f));
    EXPECT_EQ(text(f.host), "192");
    EXPECT_EQ(text(f.domain), "168.100.200.1");
    ASSERT_TRUE(qHashUrlFields(qHashParseUrl("http://myhub", 0, nullptr), &f));
    EXPECT_EQ(f.host, 0xFFFF);
    EXPECT_EQ(text(f.domain), "myhub");
    ASSERT_TRUE(qHashUrlFields(qHashParseUrl("http://192.168.1.20/x", 0, nullptr), &f));
    EXPECT_EQ(text(f.host), "192.168.1.20");
    EXPECT_EQ(f.domain, 0xFFFF);
    for (uint16_t p : f.path)
        EXPECT_EQ(p, 0xFFFF); // later segments are not path parts

    // An empty URL is the record with every field none and protocol 0.
    qHashedUrl empty = qHashParseUrl("", 0, nullptr);
    ASSERT_TRUE(qHashUrlFields(empty, &f));
    EXPECT_EQ(f.protocol, 0);
    EXPECT_EQ(f.port, 0xFFFF);
    EXPECT_EQ(qHashParseUrl(nullptr, 0, nullptr), empty);
}

TEST_F(QHash, FailedOrLookupOnlyParsesLeaveNoTexts)
{
    char err[Q_ERRMSG_SIZE];
    EXPECT_EQ(qHashParseUrl("http://fresh-user:fresh-pw@fresh.host:99999999", 0, err), -1);
    EXPECT_STREQ(err, "invalid port");
    EXPECT_EQ(qHashLookupString("fresh-user"), -1);
    EXPECT_EQ(qHashLookupString("fresh"), -1);

    int before = nextOverflow();
    EXPECT_EQ(qHashParseUrl("http://other.host:81", 1, err), -1);
    EXPECT_EQ(qHashLookupString("other"), -1);
    EXPECT_EQ(nextOverflow(), before);
    qHashedUrl u = qHashParseUrl("http://other.host:81", 0, err);
    EXPECT_GE(u, 0);
    EXPECT_EQ(qHashParseUrl("http://other.host:81", 1, err), u);
    EXPECT_NE(qHashParseUrl("http://other.host:82", 1, err), u);
}

TEST_F(QHash, UrlPathsAndSubUrls)
{
    qUrlFields f;
    ASSERT_EQ(qHashUrlPath(&f, "/bySerial/ABC/api/x", 0), 0);
    EXPECT_EQ(text(f.path[0]), "ABC");
    EXPECT_EQ(text(f.path[1]), "x");
    EXPECT_EQ(f.path[2], 0xFFFF);

    ASSERT_EQ(qHashUrlPath(&f, "///a//b/", 0), 0);
    EXPECT_EQ(text(f.path[0]), "a");
    EXPECT_EQ(text(f.path[1]), "b");
    EXPECT_EQ(f.path[2], 0xFFFF);

    const char *eight = "p1/p2/p3/p4/p5/p6/p7/p8";
    ASSERT_EQ(qHashUrlPath(&f, eight, 0), 0); // the rest is dropped
    EXPECT_EQ(text(f.path[6]), "p7");
    EXPECT_EQ(qHashLookupString("p8"), -1);
    EXPECT_EQ(qHashUrlPath(&f, eight, 1), -1); // text left over
    EXPECT_EQ(qHashUrlPath(&f, "p1/p2/p3/p4/p5/p6/p7/", 1), 0);
    EXPECT_EQ(qHashUrlPath(&f, "p1/unknown-part", 1), -1);

    const std::string longSeg(40, 'q');
    ASSERT_EQ(qHashUrlPath(&f, longSeg.c_str(), 0), 0);
    EXPECT_EQ(text(f.path[0]), std::string(28, 'q'));
    EXPECT_EQ(qHashUrlPath(nullptr, "a", 0), -1);

    qHashedUrl hub = qHashParseUrl("https://u:p@hub.lan:4443/sub", 0, nullptr);
    qHashedUrl dev = qHashSubUrl(hub, "/bySerial/DEV1/api");
    ASSERT_GE(dev, 0);
    EXPECT_NE(dev, hub);
    ASSERT_TRUE(qHashUrlFields(dev, &f));
    EXPECT_EQ(text(f.user), "u");
    EXPECT_EQ(text(f.password), "p");
    EXPECT_EQ(text(f.subdomain), "sub");
    EXPECT_EQ(f.port, 4443);
    EXPECT_EQ(text(f.path[0]), "DEV1");
    EXPECT_EQ(f.path[1], 0xFFFF);
    EXPECT_EQ(qHashSubUrl(dev, ""), hub);
    EXPECT_EQ(qHashUrlsShareHost(hub, dev), 1);
    EXPECT_EQ(qHashUrlsShareHost(hub, qHashParseUrl("http://hub.lan:4443", 0, nullptr)), 1);
    EXPECT_EQ(qHashUrlsShareHost(hub, qHashParseUrl("https://hub.lan", 0, nullptr)), 1);
    EXPECT_EQ(qHashUrlsShareHost(hub, qHashParseUrl("http://hub.lan", 0, nullptr)), 0);
    EXPECT_EQ(qHashUrlsShareHost(hub, qHashParseUrl("https://hub.other:4443", 0, nullptr)), 0);
    EXPECT_EQ(qHashSubUrl(-1, "x"), -1);
}

TEST_F(QHash, LocalDeviceRecords)
{
    qHashRef serial = ref("TESTMOD1-000001");
    qHashedUrl local = qHashLocalUrl(uint16_t(serial));
    EXPECT_EQ(qHashLocalUrl(uint16_t(serial)), local);
    EXPECT_NE(qHashLocalUrl(0xFFFF), local);
    char host[Q_URL_HOST_SIZE] = "junk";
    uint16_t port = 99;
    int protocol = 9;
    EXPECT_EQ(qHashDecodeUrl(local, host, &port, &protocol, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(protocol, 0);
    qUrlFields f;
    ASSERT_TRUE(qHashUrlFields(local, &f));
    EXPECT_EQ(f.port, uint16_t(serial));
    EXPECT_EQ(qHashUrlsShareHost(local, qHashLocalUrl(0xFFFF)), 0);
    EXPECT_EQ(qHashDecodeUrl(-1, host, &port, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(QHash, DecodedHostFitsItsBuffer)
{
    // 28 + '.' + 28 characters fill the 58 bytes exactly.
    const std::string label(28, 'h'), domain(27, 'd');
    std::string url = "http://" + label + "." + domain + "x";
    qHashedUrl u = qHashParseUrl(url.c_str(), 0, nullptr);
    ASSERT_GE(u, 0);
    char host[Q_URL_HOST_SIZE + 4];
    memset(host, '#', sizeof host);
    EXPECT_EQ(qHashDecodeUrl(u, host, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(std::string(host), url.substr(7));
    EXPECT_EQ(strlen(host), Q_URL_HOST_SIZE - 1);
    EXPECT_EQ(host[Q_URL_HOST_SIZE], '#');
}

TEST_F(QHash, ArbitraryBytesNeverReadPastTheirInput)
{
    // Under the sanitizer build a read past the end of any of these heap
    // buffers stops the test.
    std::mt19937 rng(12345);
    const char alphabet[] = "/:@.0123456789abAZ\x80\xff-_ ";
    for (int i = 0; i < 20000; i++) {
        size_t n = rng() % 80;
        std::unique_ptr<char[]> buf(new char[n + 1]);
        for (size_t k = 0; k < n; k++)
            buf[k] = (rng() % 4 == 0) ? char(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
        buf[n] = 0;
        std::string prefix = i % 3 == 0 ? "http://" : i % 3 == 1 ? "wss://" : "";
        std::string url = prefix + buf.get();
        std::unique_ptr<char[]> exact(new char[url.size() + 1]);
        memcpy(exact.get(), url.c_str(), url.size() + 1);
        char err[Q_ERRMSG_SIZE];
        err[0] = 0;
        qHashedUrl u = qHashParseUrl(exact.get(), i % 2, err);
        EXPECT_LT(strnlen(err, sizeof err), sizeof err);
        if (u >= 0) {
            char host[Q_URL_HOST_SIZE];
            EXPECT_GE(qHashDecodeUrl(u, host, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
            EXPECT_LT(strnlen(host, sizeof host), sizeof host);
        }
        qUrlFields f;
        qHashUrlPath(&f, exact.get(), i % 2);
        // Unterminated text: exactly n bytes, zeros allowed.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[std::min<size_t>(n, 28) + 1]);
        memcpy(bytes.get(), buf.get(), std::min<size_t>(n, 28));
        qHashInternBytes(bytes.get(), int(std::min<size_t>(n, 28)), 1);
    }
}

namespace {

struct InternRace {
    std::vector<std::string> texts;
    std::vector<qHashRef> refs;
};

void internAll(void *arg)
{
    auto *r = static_cast<InternRace *>(arg);
    for (size_t i = 0; i < r->texts.size(); i++) {
        r->refs[i] = qHashInternString(r->texts[i].c_str());
        qHashRefValid(r->refs[i]);
        qHashTextLength(r->refs[i]);
        if (i % 16 == 0)
            qHashFreeBlock(qHashAllocBlock());
    }
}

} // namespace

TEST_F(QHash, TwoThreadsInterningTheSameTextsGetTheSameReferences)
{
    // Both threads walk and extend the same chains in opposite orders.
    InternRace a, b;
    for (int i = 0; i < 3000; i++)
        a.texts.push_back("race" + std::to_string(i));
    b.texts.assign(a.texts.rbegin(), a.texts.rend());
    a.refs.resize(a.texts.size());
    b.refs.resize(b.texts.size());
    OsThread *th = osThreadCreate(internAll, &b);
    ASSERT_NE(th, nullptr);
    internAll(&a);
    ASSERT_TRUE(osThreadJoin(th, OS_WAIT_INFINITE));
    std::set<qHashRef> distinct;
    for (size_t i = 0; i < a.texts.size(); i++) {
        ASSERT_GE(a.refs[i], 0);
        EXPECT_EQ(a.refs[i], b.refs[b.texts.size() - 1 - i]) << a.texts[i];
        EXPECT_EQ(text(a.refs[i]), a.texts[i]);
        distinct.insert(a.refs[i]);
    }
    EXPECT_EQ(distinct.size(), a.texts.size());
}
