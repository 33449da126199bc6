// The library base: FIFO, bounded strings, error texts, value texts, the
// debug log and thread start.
#include "qapi/qapi.h"
#include "qapi/qbytes.h"
#include "qapi/qutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ties a qFifo to the memory it works in. The queue uses storage directly, so the vector must not
// be resized while f is in use, and a Fifo must not be copied: the copy's f would still point at
// the original's bytes.
struct Fifo {
    std::vector<uint8_t> storage;
    qFifo f{};
    // The 0xEE fill makes a byte that was read but never written stand out in a comparison.
    explicit Fifo(uint16_t size) : storage(size, 0xEE) { qFifoSetup(&f, storage.data(), size); }
    ~Fifo() { qFifoCleanup(&f); }
    uint16_t put(const std::string &s) { return qFifoPut(&f, s.data(), uint16_t(s.size())); }
    // Makes room for n bytes, then shrinks to the number delivered, so asking for more than is
    // stored gives a shorter string.
    std::string take(uint16_t n)
    {
        std::string out(n, '\0');
        out.resize(qFifoTake(&f, out.data(), n));
        return out;
    }
    // off counts from the oldest stored byte, not from the start of the buffer.
    std::string peek(uint16_t n, uint16_t off)
    {
        std::string out(n, '\0');
        out.resize(qFifoPeek(&f, out.data(), n, off));
        return out;
    }
};

} // namespace

TEST(Fifo, PutIsAllOrNothingAndWrapsAtTheEnd)
{
    Fifo q(8);
    EXPECT_EQ(q.put("abcdef"), 6);
    EXPECT_EQ(q.take(4), "abcd");
    EXPECT_EQ(q.put("1234567"), 0); // 7 > free 6: nothing written
    EXPECT_EQ(q.f.used, 2);
    // Reading stands at index 4 and writing at 6. Two bytes go to 6 and 7, four to 0 to 3, and
    // writing ends at 4.
    EXPECT_EQ(q.put("123456"), 6); // exactly the free space, across the end
    EXPECT_EQ(q.f.used, 8);
    // Equal positions also occur in an empty queue, so only the used count tells full from empty.
    EXPECT_EQ(q.f.readPos, q.f.writePos); // full: positions meet
    EXPECT_EQ(q.put("x"), 0);
    EXPECT_EQ(q.take(20), "ef123456");
    EXPECT_EQ(q.f.used, 0);
}

TEST(Fifo, WriteEndingAtBufferEndWrapsThePosition)
{
    Fifo q(8);
    EXPECT_EQ(q.put("abcdefgh"), 8);
    // Eight bytes from index 0 end at 8, which is stored as 0: a position does not rest one past
    // the buffer.
    EXPECT_EQ(q.f.writePos, q.f.buffer);
    EXPECT_EQ(q.take(8), "abcdefgh");
    EXPECT_EQ(q.f.readPos, q.f.buffer);
}

TEST(Fifo, TakeWithNullDiscardsAndPeekLeavesBytes)
{
    Fifo q(8);
    q.put("abcdef");
    EXPECT_EQ(qFifoTake(&q.f, nullptr, 2), 2);
    // Two bytes were dropped, leaving "cdef"; offset 1 skips the "c".
    EXPECT_EQ(q.peek(3, 1), "def");
    EXPECT_EQ(q.f.used, 4);
    // Without a target the call returns what it could deliver, the smaller of 10 and the 4 stored
    // bytes.
    EXPECT_EQ(qFifoPeek(&q.f, nullptr, 10, 0), 4); // counting only
    EXPECT_EQ(q.peek(4, 4), "");                   // offset == used
    EXPECT_EQ(q.peek(4, 5), "");                   // offset > used
}

TEST(Fifo, OverwriteDropsOldestAndKeepsRunningTotal)
{
    // For "drops oldest", 6 + 3 bytes exceed the size of 8 by one, so just the "a" goes. A text
    // longer than the whole queue is refused with 0 and the old content stays.
    struct Case {
        const char *name;
        std::string before;
        std::string put;
        uint16_t result;
        std::string after;
    } cases[] = {
        {"fits", "ab", "cd", 2, "abcd"},
        {"drops oldest", "abcdef", "XYZ", 3, "bcdefXYZ"},
        {"exactly size into full", "abcdefgh", "12345678", 8, "12345678"},
        {"longer than size", "ab", "123456789", 0, "ab"},
    };
    for (const Case &c : cases) {
        Fifo q(8);
        q.put(c.before);
        // Starting at 100 shows that the call adds to the total instead of setting it; a refused
        // put adds 0.
        uint32_t total = 100;
        EXPECT_EQ(qFifoPutOverwrite(&q.f, c.put.data(), uint16_t(c.put.size()), &total), c.result) << c.name;
        EXPECT_EQ(total, 100u + c.result) << c.name;
        EXPECT_EQ(q.take(16), c.after) << c.name;
    }
}

TEST(Fifo, FindAcrossWrapWithAndWithoutFold)
{
    Fifo q(16);
    q.put("0123456789ab");
    q.take(10);
    // Twelve bytes went in and ten came out, so writing resumes at index 12. The two line ends
    // fill 12 to 15 and "HeLLo" starts at index 0. The content is now "ab", the line ends and
    // "HeLLo", 11 bytes in all.
    q.put("\r\n\r\nHeLLo"); // wraps
    const char crlf[] = "\r\n\r\n";
    // Results are offsets from the oldest byte: the line ends follow "ab" at 2, and "HeLLo"
    // follows them at 6. A limit of 0 means no limit.
    EXPECT_EQ(qFifoFind(&q.f, crlf, 4, 0, 0, false), 2);
    EXPECT_EQ(qFifoFind(&q.f, "hello", 5, 0, 0, true), 6);
    EXPECT_EQ(qFifoFind(&q.f, "hello", 5, 0, 0, false), Q_FIFO_NOT_FOUND);
    EXPECT_EQ(qFifoFind(&q.f, "HeLLo", 5, 7, 0, false), Q_FIFO_NOT_FOUND); // offset+len > used
    EXPECT_EQ(qFifoFind(&q.f, "HeLLo", 5, 0, 8, false), Q_FIFO_NOT_FOUND); // limit cuts it
    // The match occupies offsets 6 to 10, so a limit of 11 just includes it, while 8 above ends
    // inside it.
    EXPECT_EQ(qFifoFind(&q.f, "HeLLo", 5, 0, 11, false), 6);
}

TEST(Fifo, FindRestartsAtTheMismatchingByte)
{
    Fifo q(16);
    q.put("aaab");
    // The third "a" fails against "b", and the search starts afresh at that third byte without
    // going back to the second. What remains is "ab", too short to match.
    EXPECT_EQ(qFifoFind(&q.f, "aab", 3, 0, 0, false), Q_FIFO_NOT_FOUND);
    // With one "a" gone the queue holds exactly "aab", which matches on the first attempt.
    q.take(1);
    EXPECT_EQ(qFifoFind(&q.f, "aab", 3, 0, 0, false), 0);
    // Fold only touches letters: '@' (0x40) and '`' (0x60) stay different.
    Fifo r(8);
    r.put("@");
    EXPECT_EQ(qFifoFind(&r.f, "`", 1, 0, 0, true), Q_FIFO_NOT_FOUND);
}

TEST(Fifo, ClearAndCounts)
{
    Fifo q(10);
    q.put("abc");
    EXPECT_EQ(qFifoUsedBytes(&q.f), 3);
    // Free space is the size less the used bytes, 10 - 3; no slot is held back to tell full from
    // empty.
    EXPECT_EQ(qFifoFreeSpace(&q.f), 7);
    qFifoClear(&q.f);
    EXPECT_EQ(qFifoUsedBytes(&q.f), 0);
    EXPECT_EQ(q.f.readPos, q.f.buffer);
    EXPECT_EQ(q.f.writePos, q.f.buffer);
}

TEST(BoundedStrings, CopyAppendFormat)
{
    char buf[10];
    EXPECT_EQ(qStrCopy(buf, sizeof buf, "123456789"), 0);
    EXPECT_STREQ(buf, "123456789");
    // Ten characters need eleven bytes with the terminator. The copy does not shorten the text: it
    // fails and leaves an empty string.
    EXPECT_EQ(qStrCopy(buf, sizeof buf, "1234567890"), QERR_BAD_ARGUMENT);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "keep");
    // Unlike a text that is too long, a zero size or a null source leaves the target untouched.
    EXPECT_EQ(qStrCopy(buf, 0, "x"), QERR_BAD_ARGUMENT);
    EXPECT_EQ(qStrCopy(nullptr, 4, "x"), QERR_BAD_ARGUMENT);
    EXPECT_EQ(qStrCopy(buf, sizeof buf, nullptr), QERR_BAD_ARGUMENT);
    EXPECT_STREQ(buf, "keep");

    // The count of 3 bounds the read, so the source may be longer than the buffer.
    EXPECT_EQ(qStrCopyN(buf, sizeof buf, "abcdefghijklmnop", 3), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(qStrAppend(buf, sizeof buf, "defghi"), 0);
    EXPECT_STREQ(buf, "abcdefghi");
    EXPECT_EQ(qStrAppend(buf, sizeof buf, "j"), QERR_BAD_ARGUMENT);
    EXPECT_STREQ(buf, "abcdefghi");                            // unchanged when it does not fit
    EXPECT_EQ(qStrAppendN(buf, 5, "x", 1), QERR_BAD_ARGUMENT); // no terminator within size
    strcpy(buf, "ab");
    EXPECT_EQ(qStrAppendN(buf, sizeof buf, "cdef", 2), 0);
    EXPECT_STREQ(buf, "abcd");

    EXPECT_EQ(qStrFormat(buf, sizeof buf, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(buf, "42-x");
    // Formatting differs from copying here: it reports the error but keeps what fits, four
    // characters and the terminator in a size of 5.
    EXPECT_EQ(qStrFormat(buf, 5, "%s", "abcdefgh"), QERR_BAD_ARGUMENT);
    EXPECT_STREQ(buf, "abcd");
}

TEST(BoundedStrings, PrefixTests)
{
    struct Case {
        const char *text;
        const char *prefix;
        bool exact;  // qStrStartsWith
        bool folded; // qStrStartsWithNoCase
    };
    const Case cases[] = {
        {"GET /api", "GET", true, true},  {"GE", "GET", false, false}, // the text ends first
        {"get /api", "GET", false, true}, {"Digest realm", "digest ", false, true},
        {"[x", "{x", false, false}, // '[' and '{' are no letters: never folded together
        {"anything", "", true, true},     {"", "", true, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qStrStartsWith(c.text, c.prefix), c.exact) << c.text << " / " << c.prefix;
        EXPECT_EQ(qStrStartsWith(std::string_view(c.text), c.prefix), c.exact) << c.text << " / " << c.prefix;
        EXPECT_EQ(qStrStartsWithNoCase(c.text, c.prefix), c.folded) << c.text << " / " << c.prefix;
    }
    // A span without a terminator is read to its length only.
    const char bytes[] = {'O', 'K', '\r', '\n', 'x'};
    EXPECT_TRUE(qStrStartsWith(std::string_view(bytes, 4), "OK\r\n"));
    // The fourth byte in memory would match, but it lies outside the three-byte span, so the
    // answer is false.
    EXPECT_FALSE(qStrStartsWith(std::string_view(bytes, 3), "OK\r\n"));
    EXPECT_FALSE(qStrStartsWithNoCase(std::string_view(bytes, 1), "ok"));
}

TEST(ErrorTexts, TableAndFormattedForms)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {-1, "API not initialized"},
        {-6, "Device busy"},
        {-11, "Double access to the same device"},
        {-13, "Real-time clock has not been initialized"},
        {-15, "Error with SSL/TLS"},
        {-16, "Unknown error"},
        {3, "Unknown error"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(qApiErrorText(c.code), c.text) << c.code;

    char err[Q_ERRMSG_SIZE];
    // The code is handed back, so a caller can format and return in one statement. A null message
    // selects the table text, and the tag and line number follow in brackets.
    EXPECT_EQ(qApiFormatError(-7, err, nullptr, "qstream", 123), -7);
    EXPECT_STREQ(err, "Timeout (qstream:123)");
    // A given message replaces the table text, and a null tag drops the bracketed part.
    EXPECT_EQ(qApiFormatError(-4, err, "Device gone", nullptr, 0), -4);
    EXPECT_STREQ(err, "Device gone");
    std::string tooLong(300, 'x');
    // 300 characters do not fit, and the result is an empty text, not a shortened one.
    qApiFormatError(-4, err, tooLong.c_str(), nullptr, 0);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(qApiFormatError(-4, nullptr, "x", "t", 1), -4);

    EXPECT_EQ(qErrorWithDetail(-8, err, "flash failed", "no device"), -8);
    EXPECT_STREQ(err, "flash failed:no device");
    std::string longMsg(250, 'm');
    // Here the text is cut to fit: 250 characters, the colon and four of the ten detail characters
    // make 255, plus the terminator.
    qErrorWithDetail(-8, err, longMsg.c_str(), "0123456789");
    EXPECT_EQ(strlen(err), 255u);
    EXPECT_EQ(std::string(err).substr(250), ":0123");
}

TEST(ValueText, HexFixed)
{
    char buf[9];
    qFormatHexFixed(0xABCD, buf, 4);
    EXPECT_STREQ(buf, "abcd");
    // A value wider than the field loses its high digits: 0x12345 in four digits gives "2345".
    qFormatHexFixed(0x12345, buf, 4);
    EXPECT_STREQ(buf, "2345");
    qFormatHexFixed(7, buf, 3);
    EXPECT_STREQ(buf, "007");
}

// Low byte first, and a high bit in the last byte stays a plain bit (no
// sign extension through int promotion).
TEST(LittleEndian, ReadsAndWritesLowByteFirst)
{
    // Both values are read from the start of the same array, so v16 is the low half of v32.
    const struct {
        uint8_t bytes[4];
        uint16_t v16;
        uint32_t v32;
    } cases[] = {
        {{0x34, 0x12, 0x78, 0x56}, 0x1234, 0x56781234},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFFFFFF},
        {{0x00, 0x80, 0x00, 0x80}, 0x8000, 0x80008000},
        {{0x01, 0x00, 0x00, 0x00}, 0x0001, 0x00000001},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(le16(c.bytes), c.v16);
        EXPECT_EQ(le32(c.bytes), c.v32);
        // The 0xAA fill differs from the bytes in the table, so a byte that was not written fails
        // the comparison.
        uint8_t out[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        putLe32(out, c.v32);
        EXPECT_EQ(memcmp(out, c.bytes, 4), 0);
        putLe16(out + 4, c.v16);
        EXPECT_EQ(memcmp(out + 4, c.bytes, 2), 0);
    }
    static constexpr uint8_t TWO[2] = {0x01, 0x02};
    static_assert(le16(TWO) == 0x0201, "usable at compile time");
}

namespace {

// Converting to unsigned first keeps the shifts free of sign rules: -42 is 0xFFFFFFD6 and gives d6
// ff ff ff.
std::vector<uint8_t> le32Bytes(int32_t v)
{
    uint32_t u = uint32_t(v);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

std::vector<uint8_t> floatBytes(float f)
{
    // Copies the bit pattern instead of converting the number: 1.5f is 0x3FC00000 and gives 00 00
    // c0 3f.
    uint32_t u;
    memcpy(&u, &f, 4);
    return le32Bytes(int32_t(u));
}

// Builds a six-byte value with the type byte first, zero-filled at the end: typed(2, {0xab, 0x01})
// gives 02 ab 01 00 00 00.
std::vector<uint8_t> typed(uint8_t t, std::vector<uint8_t> data)
{
    data.insert(data.begin(), t);
    data.resize(6, 0);
    return data;
}

} // namespace

TEST(ValueText, AdvertisedValueKinds)
{
    // In the 0x21 cases the first byte is a length: 2 shows two bytes, and 6 is held to the five
    // that follow it. In the 0x22 cases it selects the kind: 7 an integer, 8 a float, 9
    // thousandths, so 2500 reads "2.5". A float of 1e20 needs 21 digits written out and gives an
    // empty text.
    struct Case {
        const char *name;
        uint8_t encoding;
        std::vector<uint8_t> value;
        const char *text;
    } cases[] = {
        {"raw", 0x13, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}, "deadbeef0001"},
        {"plain text", 0x05, {'O', 'N', 0, 'x', 0, 0}, "ON"},
        {"plain text six chars", 0x85, {'a', 'b', 'c', 'd', 'e', 'f'}, "abcdef"},
        {"typed text", 0x20, typed(0, {'2', '1', '.', '5', '7'}), "21.57"},
        {"typed hex 2", 0x21, typed(2, {0xab, 0x01}), "ab01"},
        {"typed hex capped at five", 0x21, typed(6, {1, 2, 3, 4, 5}), "0102030405"},
        {"typed int", 0x22, typed(7, le32Bytes(-42)), "-42"},
        {"typed float 1.5", 0x22, typed(8, floatBytes(1.5f)), "1.5"},
        {"typed float 100", 0x22, typed(8, floatBytes(100.0f)), "100"},
        {"typed float too long", 0x22, typed(8, floatBytes(1e20f)), ""},
        {"typed milli 2500", 0x22, typed(9, le32Bytes(2500)), "2.5"},
        {"typed milli 3000", 0x22, typed(9, le32Bytes(3000)), "3"},
        {"typed milli negative", 0x22, typed(9, le32Bytes(-125)), "-0.125"},
        {"typed unknown", 0x22, typed(10, {}), "?"},
    };
    for (const Case &c : cases) {
        char out[16];
        // Filled with "Z", so a result that was not written or not terminated cannot pass for the
        // expected text.
        memset(out, 'Z', sizeof out);
        qAdvertisedValueToText(c.encoding, c.value.data(), out);
        EXPECT_STREQ(out, c.text) << c.name;
    }
}

namespace {

std::string lastLogLine;
// Copies the line, because the pointer need not stay valid after the callback returns.
void captureLog(const char *line, int length) { lastLogLine.assign(line, size_t(length)); }

} // namespace

TEST(DebugLog, PrefixAndDropAndCallback)
{
    char err[Q_ERRMSG_SIZE];
    ASSERT_EQ(qApiStartup(0, err), 0);
    qApiSetLogCallback(captureLog);
    // The line number is padded to four places, so 95 gets two spaces and 3953 below gets none.
    // The returned length includes the prefix.
    int n = dbglogf("qstream", 95, "hello %d\n", 7);
    EXPECT_EQ(lastLogLine, "[1]qstream:  95: hello 7\n"); // first thread of the process
    EXPECT_EQ(n, int(lastLogLine.size()));
    dbglogf("qapi", 3953, "x");
    EXPECT_EQ(lastLogLine, "[1]qapi: 3953: x");
    std::string big(2100, 'y');
    lastLogLine = "unchanged";
    // A line that is too long is dropped whole: the result is -1 and the callback is not called,
    // so the marker text survives.
    EXPECT_EQ(dbglogf("qapi", 1, "%s", big.c_str()), -1);
    EXPECT_EQ(lastLogLine, "unchanged");
    // A failed assertion writes to the log and execution continues.
    QASSERT("qhash", 1 == 2);
    EXPECT_NE(lastLogLine.find("ASSERT FAILED:qhash:"), std::string::npos);
    qApiRelease();
}

namespace {

void routineThatStarts(qThreadRecord *rec)
{
    int *counter = static_cast<int *>(rec->data);
    // Done before the start signal, because qThreadLaunch returns only after that signal and the
    // test then reads the counter at once.
    ++*counter;
    qThreadSignalStarted(rec);
    // Stopping is cooperative: the routine looks at the state about every millisecond, and ENDED
    // is its last write.
    while (rec->state.load() != Q_THREAD_STOP_REQUESTED)
        osSleepMs(1);
    rec->state = Q_THREAD_ENDED;
}

} // namespace

TEST(ThreadLaunch, HandshakeAndStateRules)
{
    qThreadRecord rec{};
    int counter = 0;
    EXPECT_EQ(qThreadLaunch(&rec, routineThatStarts, &counter), 1);
    EXPECT_EQ(counter, 1); // set-up ran before launch returned
    EXPECT_EQ(rec.state.load(), Q_THREAD_RUNNING);
    // The record is still running, so a second launch returns 0 and starts nothing.
    EXPECT_EQ(qThreadLaunch(&rec, routineThatStarts, &counter), 0);
    rec.state = Q_THREAD_STOP_REQUESTED;
    // The thread uses rec and counter, which live on this stack, so it must have ended before the
    // test returns.
    EXPECT_TRUE(osThreadJoin(rec.handle, OS_WAIT_INFINITE));
    EXPECT_EQ(rec.state.load(), Q_THREAD_ENDED);
    // An ended record is not reusable; the launch returns -1, and another start needs a fresh
    // record.
    EXPECT_EQ(qThreadLaunch(&rec, routineThatStarts, &counter), -1);
}

TEST(TickMs, WallClockBaseAdvancingMonotonically)
{
    uint64_t a = qTickMs();
    // The bound is a moment in September 2020 in milliseconds since 1970, so a counter that starts
    // at boot would fail.
    EXPECT_GT(a, 1600000000000ull);
    osSleepMs(5);
    uint64_t b = qTickMs();
    // One millisecond less than the sleep allows for rounding in the two readings.
    EXPECT_GE(b, a + 4);
}
