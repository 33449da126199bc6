// The formatter writing into the loopback channel vlo0: conversions, the
// all-or-nothing room check, secrets, device URLs, and the companions.
#include "http_support.h"
#include "httpsupport/format.h"
#include "oslib/hublog.h"
#include "qapi/qdigest.h"
#include "qhash_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace httptest;

namespace {

// Formats through req, the request slot of vlo0, and reads the result back from the client's end
// of the same loopback. leaveRoom stuffs the reply FIFO with '#', and written drains it and strips
// that filler from the front. Expected output must therefore not begin with '#', and the FIFO has
// to be drained before a larger room is set.
class FormatTest : public qhashtest::HashFixture {
protected:
    // A failed open is a fatal failure here, and googletest then skips the test body, so no test
    // formats into a closed channel.
    void SetUp() override
    {
        qhashtest::HashFixture::SetUp();
        resetServer();
        ASSERT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
        req = &httpReqs[HTTP_VLO0_SLOT];
        req->flags = 0;
    }
    // Leaves exactly room bytes free in the reply FIFO.
    void leaveRoom(uint16_t room)
    {
        qFifo *f = &NicLoop(NIC_VLO0)->replyFifo;
        // room may not exceed what is free now, since the difference becomes the length of a
        // string.
        std::string fill(qFifoFreeSpace(f) - room, '#');
        qFifoPut(f, fill.data(), uint16_t(fill.size()));
    }
    // Reads until a call returns 0, which also empties the FIFO for the next step. If there was
    // nothing but filler, find_first_not_of gives npos and erase clears the whole string: a
    // refused write reads as "".
    std::string written()
    {
        std::string out;
        char buf[512];
        for (uint16_t n; (n = NicLoopClientRead(NIC_VLO0, buf, sizeof buf)) > 0;)
            out.append(buf, n);
        out.erase(0, out.find_first_not_of('#'));
        return out;
    }
    // Drains leftovers first, so that the count from ReqVFormat is held against exactly the bytes
    // of this call.
    std::string format(const char *fmt, std::vector<FmtArg> args)
    {
        written();
        uint16_t n = ReqVFormat(req, 0, fmt, args.data(), int(args.size()));
        std::string out = written();
        EXPECT_EQ(n, out.size()) << fmt;
        return out;
    }
    HttpReq *req = nullptr;
};

} // namespace

TEST_F(FormatTest, Conversions)
{
    // %d and %u keep 16 bits, %D and %U 32: 70000 - 65536 = 4464, and 65537 becomes 1. %f takes
    // thousandths, rounds to its precision and drops trailing zeros: 1005 at two places is 1.01,
    // 1999 at one place is 2, and -20 at one place is 0 without a sign. %q pads by the characters
    // of the source, not of the entity, so "<" in width 5 gets four spaces.
    struct Case {
        const char *format;
        std::vector<FmtArg> args;
        const char *out;
    } cases[] = {
        {"%05u", {42}, "00042"},
        {"%5s", {"ab"}, "   ab"},
        {"%3s", {"abcdef"}, "abcdef"},
        {"%x", {0}, "0"},
        {"%x %X", {0xBE, 0xBE}, "BE BE"},
        {"%d %d", {-5, 70000}, "-5 4464"},
        {"%u %D %U", {65537, -70000, 4000000000u}, "1 -70000 4000000000"},
        {"%4d|", {-5}, "  -5|"},
        {"%p", {0xC0A80102u}, "192.168.1.2"},
        {"%c%c", {'O', 'K'}, "OK"},
        {"100%% %s", {nullptr}, "100% "},
        {"%q", {"a<b"}, "a&#060;b"},
        {"%q", {"\xE9\"'&>"}, "&#233;&#034;&#039;&#038;&#062;"},
        {"%5q|", {"<"}, "    &#060;|"},
        {"%k%d", {7}, "7"},
        {"%.s", {"t"}, "t"},
        {"end%", {}, "end"},
        {"%f %.0f %.2f", {1500, 2500, 1005}, "1.5 3 1.01"},
        {"%f %.1f %f", {-1, -20, -250}, "-0.001 0 -0.25"},
        {"%6.1f|", {1999}, "     2|"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format(c.format, c.args), c.out) << c.format;

    // %P takes a pointer to an address, where %p takes the number itself.
    qIpAddress ip = nettest::ipv4(10, 1, 2, 3);
    EXPECT_EQ(format("[%P]", {&ip}), "[10.1.2.3]");
    qHashRef name = qHashInternString("a<b>");
    EXPECT_EQ(format("%h", {name}), "a&#060;b&#062;");
}

// Where a directive is cut short, has a width it does not use, or takes
// more than one argument: the text around it and the directives after it
// stay as they are.
TEST_F(FormatTest, DirectiveEdges)
{
    // 65538 - 65536 = 2 is the width left after the wrap, hence one space before the 7. In "%.7f"
    // the 7 is an unknown conversion that uses up no argument, so the f is plain text and %d still
    // gets the 9. A null given to %d is used up: the 4 goes to the second one.
    struct Case {
        const char *what;
        const char *format;
        std::vector<FmtArg> args;
        const char *out;
    } cases[] = {
        {"the format ends after the fill and width", "ab%05", {7}, "ab"},
        {"the format ends after the precision", "ab%.2", {7}, "ab"},
        {"a precision above 4 is the conversion", "%.7f|%d", {9}, "f|9"},
        {"the width wraps at 16 bits", "%65538d|", {7}, " 7|"},
        {"zero fill pads texts too", "%05s", {"ab"}, "000ab"},
        {"a null text is padded as empty", "%3s|", {nullptr}, "   |"},
        {"a null is no number", "%d|%d", {nullptr, 4}, "|4"},
        {"%% ignores the width", "%3%|", {}, "%|"},
        {"%c ignores the width", "%3c|", {'x'}, "x|"},
        {"%P ignores the width", "%9P|", {nullptr}, "|"},
        {"%a takes two arguments even when the first is wrong", "[%a]%d", {"x", 5, 7}, "[]7"},
        {"an unknown conversion takes no argument", "%w%d", {3}, "3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format(c.format, c.args), c.out) << c.what;

    qIpAddress ip = nettest::ipv4(10, 1, 2, 3);
    EXPECT_EQ(format("%19P|", {&ip}), "10.1.2.3|");
    char buf[8];
    // Six characters and the terminator fit in 8 bytes. "00007-ab" has eight, which leaves no
    // place for the terminator: the result is -1 and the buffer holds an empty string, not a cut
    // one.
    EXPECT_EQ(ReqFormatToBuffer(req, buf, sizeof buf, "%3d-%s", 7, "ab"), 6);
    EXPECT_STREQ(buf, "  7-ab");
    EXPECT_EQ(ReqFormatToBuffer(req, buf, sizeof buf, "%05d-%s", 7, "ab"), -1);
    EXPECT_STREQ(buf, "");
}

TEST_F(FormatTest, ArgumentsOfTheWrongKindPrintNothing)
{
    // An argument of the wrong kind is still consumed: were the 5 left over for %d, it would show
    // after the bar.
    EXPECT_EQ(format("[%s|%d]", {5, "x"}), "[|]");
    EXPECT_EQ(format("[%d|%s]", {}), "[|]");
}

TEST_F(FormatTest, AllOrNothingCountsBothQuotes)
{
    const FmtArg args[] = {FmtArg("abc"), FmtArg(12)};
    // "abc-12" quoted is 8 bytes.
    leaveRoom(7);
    EXPECT_EQ(ReqVFormat(req, 1, "%s-%d", args, 2), REQ_NO_ROOM);
    EXPECT_EQ(written(), "");
    leaveRoom(8);
    EXPECT_EQ(ReqVFormat(req, 1, "%s-%d", args, 2), 8);
    EXPECT_EQ(written(), "\"abc-12\"");
    EXPECT_EQ(ReqPrintfQuoted(req, 0, "%s=%U", "a", 5u), 3);
    EXPECT_EQ(written(), "a=5");

    // With 5 bytes free, "abcd" and its line end need 6 and are refused. The bare line end leaves
    // 3, the x leaves 2, "abc" is refused, "ab" fills the FIFO, and the y finds no room.
    leaveRoom(5);
    EXPECT_EQ(ReqPuts(req, "abcd", 1), REQ_NO_ROOM);
    EXPECT_EQ(ReqPutCrlf(req), 0);
    EXPECT_EQ(ReqPutChar(req, 'x'), 0);
    EXPECT_EQ(ReqPutStr(req, "abc"), REQ_NO_ROOM);
    EXPECT_EQ(ReqPutStr(req, "ab"), 0);
    EXPECT_EQ(ReqPutChar(req, 'y'), -1);
    EXPECT_EQ(written(), "\r\nxab");
    ReqPad(req, '-', 40);
    EXPECT_EQ(written(), std::string(40, '-'));
}

// Short pieces are assembled and written in one go, long ones checked and
// written in runs: either way a piece is written whole or not at all.
TEST_F(FormatTest, PiecesOfEveryLengthAreWrittenWholeOrNotAtAll)
{
    // The lengths lie closely around 512, both for the text alone and with the two bytes that each
    // writer adds, as in 510 + 2.
    for (size_t len : {1u, 300u, 509u, 510u, 511u, 512u, 513u, 700u}) {
        std::string text(len, 'a');
        // A distinct last byte shows up a tail that was lost or written twice.
        text[len - 1] = 'z';
        const FmtArg arg[] = {FmtArg(text.c_str())};
        struct Writer {
            const char *name;
            size_t need;
            std::function<bool()> write;
            std::string expected;
        };
        // The functions report a refusal in different ways, so each lambda turns it into a bool.
        // They hold text and arg by reference and must not outlive this pass of the loop.
        std::vector<Writer> writers = {
            {"quoted format", len + 2, [&] { return ReqVFormat(req, 1, "%s", arg, 1) != REQ_NO_ROOM; },
             "\"" + text + "\""},
            {"puts with crlf", len + 2, [&] { return ReqPuts(req, text.c_str(), 1) != REQ_NO_ROOM; }, text + "\r\n"},
            {"json string", len + 2, [&] { return ReqPutJsonStr(req, text.c_str(), 0, '\\') == 0; },
             "\"" + text + "\""},
        };
        for (const Writer &w : writers) {
            written();
            leaveRoom(uint16_t(w.need - 1));
            EXPECT_FALSE(w.write()) << w.name << " " << len;
            EXPECT_EQ(written(), "") << w.name << " " << len;
            leaveRoom(uint16_t(w.need));
            EXPECT_TRUE(w.write()) << w.name << " " << len;
            EXPECT_EQ(written(), w.expected) << w.name << " " << len;
        }
    }
}

TEST_F(FormatTest, SecretsAreScrambledOnlyForAdminRights)
{
    // A zeroed record prints as nothing and a set one as five stars, so the masked output still
    // tells whether there is a secret.
    CredentialHash empty{};
    CredentialHash set = credential("admin", "s3cret");
    const FmtArg e[] = {FmtArg(&empty)};
    const FmtArg s[] = {FmtArg(static_cast<const CredentialHash *>(&set))};

    EXPECT_EQ(ReqVFormat(req, 0, "[%y]", e, 1), 2);
    EXPECT_EQ(written(), "[]");
    EXPECT_EQ(ReqVFormat(req, 0, "[%y]", s, 1), 7) << "no admin rights";
    EXPECT_EQ(written(), "[*****]");

    req->flags = REQ_F_ADMIN;
    // 16 hash bytes in Base64 are 22 digits and two padding signs, 24 in all.
    EXPECT_EQ(ReqVFormat(req, 0, "%y", s, 1), 24);
    std::string shown = written();
    EXPECT_TRUE(std::regex_match(shown, std::regex("[A-Za-z0-9+/]{22}==")));
    const CredentialHash *back = SetPasswordHash("admin", shown.c_str());
    ASSERT_EQ(back->length, 16);
    EXPECT_EQ(memcmp(back->hash, set.hash, 16), 0) << "the setter takes the shown form back";

    // lo0 without show-secrets keeps them masked even for admin rights.
    ASSERT_EQ(NicLoopOpen(NIC_LO0, 0), 0);
    HttpReq *lo = &httpReqs[HTTP_LO0_SLOT];
    lo->flags = REQ_F_ADMIN;
    EXPECT_EQ(ReqVFormat(lo, 0, "%y", s, 1), 5);
    char buf[8] = {};
    NicLoopClientRead(NIC_LO0, buf, 7);
    EXPECT_STREQ(buf, "*****");
}

TEST_F(FormatTest, DeviceUrls)
{
    qHashRef hub = qHubSerialRef.load();
    qHashRef dev = qHashInternString("RELAYLO1-12345");
    qHashedUrl local = qHashLocalUrl(0xFFFF);
    qHashedUrl remote = qHashParseUrl("http://server.example.org:4444", 0, nullptr);
    ASSERT_GE(remote, 0);
    // %a joins a URL and a serial. The hub's own pair gives the bare path, a local device gets
    // /bySerial/ and its serial in front of /api, and a remote URL puts its host before that same
    // path.
    const FmtArg own[] = {FmtArg(local), FmtArg(hub)};
    const FmtArg usb[] = {FmtArg(qHashLocalUrl(uint16_t(dev))), FmtArg(dev)};
    const FmtArg net[] = {FmtArg(remote), FmtArg(dev)};
    ReqVFormat(req, 0, "%a", own, 2);
    EXPECT_EQ(written(), "/api");
    ReqVFormat(req, 0, "%a", usb, 2);
    EXPECT_EQ(written(), "/bySerial/RELAYLO1-12345/api");
    ReqVFormat(req, 0, "%a", net, 2);
    EXPECT_EQ(written(), "http://server.example.org:4444/bySerial/RELAYLO1-12345/api");
}

TEST_F(FormatTest, MilliToTextAndU32ToText)
{
    // Thousandths, rounded to the step and to what the width holds. 123456 in width 5 is 123.5; in
    // width 4 a decimal no longer fits, so it is 123. A whole part that is too long becomes nines,
    // with the sign taking a place: 99 in width 2, -99 for -123456 in width 3. Rounding may add a
    // digit, as 999600 in width 4 gives 1000.
    struct Case {
        int32_t value;
        int width;
        int step;
        const char *out;
    } cases[] = {
        {1500, 27, 1, "1.5"},
        {-250, 27, 1, "-0.25"},
        {2000, 27, 1, "2"},
        {1999, 27, 100, "2"},
        {2500, 27, 1000, "3"},
        {1005, 27, 10, "1.01"},
        {-1, 27, 1, "-0.001"},
        {-20, 27, 100, "0"},
        {123456, 4, 1, "123"},
        {123456, 5, 1, "123.5"},
        {123456, 6, 1, "123.46"},
        {123456, 3, 1, "123"},
        {123456, 2, 1, "99"},
        {-123456, 3, 1, "-99"},
        {999600, 4, 1, "1000"},
        {999960, 6, 1, "999.96"},
        {9999, 3, 1, "10"},
        {0, 27, 1, "0"},
        {-2147483647 - 1, 27, 1, "-2147483.648"},
    };
    for (const Case &c : cases) {
        char buf[40];
        MilliToText(c.value, buf, c.width, c.step);
        EXPECT_STREQ(buf, c.out) << c.value << " w" << c.width << " s" << c.step;
    }
    for (uint32_t v : {0u, 7u, 65535u, 65536u, 100000u, 100001u, 4294967295u}) {
        char buf[12];
        // The returned pointer is at the terminator, so a caller can append there.
        char *end = U32ToText(v, buf);
        EXPECT_EQ(std::string(buf), std::to_string(v));
        EXPECT_EQ(end, buf + std::to_string(v).size());
    }
}

TEST_F(FormatTest, JsonStringsScheduleAndAddresses)
{
    EXPECT_EQ(ReqPutJsonStr(req, "a\"b\\c\nd\r\t\x01", 0, '\\'), 0);
    EXPECT_EQ(written(), "\"a\\\"b\\\\c\\nd\\r\\t\\u0001\"");
    EXPECT_EQ(ReqPutJsonStr(req, "line\n", 0, '\\'), 0);
    EXPECT_EQ(written(), "\"line\\n\"");
    EXPECT_EQ(ReqPutJsonStr(req, nullptr, 0, '\\'), 0);
    EXPECT_EQ(written(), "\"\"");
    // The third argument caps the text at 3 characters. With 0 the cap is FMT_JSON_MAX, to which
    // the 5000 characters below are cut, the two quotes not counted.
    EXPECT_EQ(ReqPutJsonStr(req, "abcdef", 3, 0), 0);
    EXPECT_EQ(written(), "\"abc\"");
    std::string longText(5000, 'x');
    EXPECT_EQ(ReqPutJsonStr(req, longText.c_str(), 0, '\\'), 0);
    EXPECT_EQ(written().size(), size_t(FMT_JSON_MAX) + 2);
    leaveRoom(4);
    // The escaped quote takes two bytes, the a one and the outer quotes two.
    EXPECT_EQ(ReqPutJsonStr(req, "a\"", 0, '\\'), -1) << "needs 5";
    EXPECT_EQ(written(), "");

    // Units left out are filled in: the offset 2 takes the m of its period, and a lone 30 becomes
    // seconds.
    struct Case {
        const char *text;
        const char *out;
    } schedules[] = {
        {"every 5m+2", "every 5m+2m"}, {"after 30", "after 30s"},          {"every 5m/1h", "every 5m/1h"},
        {"every 30s", "every 30s"},    {"after 3s/600s", "after 3s/600s"},
    };
    for (const Case &c : schedules) {
        ScheduleRecord rec;
        ParseSchedule(c.text, &rec);
        EXPECT_NE(ReqPutSchedule(req, 1, &rec) & REQ_NO_ROOM_BIT, REQ_NO_ROOM_BIT);
        EXPECT_EQ(written(), std::string("\"") + c.out + "\"") << c.text;
    }

    qIpAddress ip = nettest::ipv4(192, 168, 0, 1);
    EXPECT_EQ(ReqPutIp(req, 1, &ip), 0);
    EXPECT_EQ(written(), "\"192.168.0.1\"");
    leaveRoom(12);
    EXPECT_EQ(ReqPutIp(req, 0, &ip), -1) << "room for the quotes is needed unquoted too";
    // Drained because leaveRoom(13) cannot start from the 12 bytes still free. The address has 11
    // characters, 13 with quotes.
    written();
    leaveRoom(13);
    EXPECT_EQ(ReqPutIp(req, 0, &ip), 0);
    EXPECT_EQ(written(), "192.168.0.1");
}
