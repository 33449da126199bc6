// The resumable JSON tokenizer: a table of inputs and their tokens, every
// input fed again split at every byte and byte by byte (the tokens must not
// change), and the skipping of whole values.
#include "qapi/qjson.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// What one run over an input produced. Two runs count as equal only if the tokens and the final
// result both match, which is what the split tests compare.
struct Outcome {
    std::vector<std::string> tokens; // "kind:text"
    int last;                        // result of the last call
    bool operator==(const Outcome &o) const { return tokens == o.tokens && last == o.last; }
};

// Lets gtest print both outcomes readably when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    os << "[";
    for (const auto &t : o.tokens)
        os << "<" << t << "> ";
    return os << "] last=" << o.last;
}

// Feeds input in windows cut at the given offsets, each window in a buffer
// of exactly its size. After a member name in skipAfter the skip count is
// raised, as a caller that ignores that member does.
Outcome tokenize(const std::string &input, const std::vector<size_t> &cuts, int startState,
                 const std::set<std::string> &skipAfter = {})
{
    // All windows are built before the first call, so the pointers handed to the tokenizer stay
    // valid for the whole run.
    std::vector<std::vector<char>> windows;
    size_t from = 0;
    // Cuts must be ascending and at most input.size(). "abc" with cuts {1} becomes "a" and "bc"; a
    // cut at 0 or at the end yields an empty window, which the tokenizer has to accept too.
    for (size_t cut : cuts) {
        windows.emplace_back(input.begin() + long(from), input.begin() + long(cut));
        from = cut;
    }
    windows.emplace_back(input.begin() + long(from), input.end());

    Outcome out{{}, QJS_NEED_INPUT};
    qJsonTokenizer t;
    qJsonStart(&t, startState, windows[0].data(), windows[0].size());
    for (size_t w = 0; w < windows.size(); w++) {
        if (w > 0)
            qJsonSetWindow(&t, windows[w].data(), windows[w].size());
        // Drains the current window. Both QJS_NEED_INPUT and QJS_DONE leave this loop but not the
        // outer one, so text after a finished value is still fed: "{} x" cut at 2 gives QJS_DONE
        // first, then QJS_ERROR from the second window, and the later result stands.
        for (;;) {
            int r = qJsonNextToken(&t);
            if (r == QJS_TOKEN) {
                // The state number is kept with the text so that a first string piece and its
                // continuation, 8 and 10 in the table, cannot be confused.
                out.tokens.push_back(std::to_string(t.state) + ":" + t.token);
                // The count has to go up before the next call, because that call is the one that
                // meets the member's value.
                if (t.state == QJS_KEY && skipAfter.count(t.token))
                    t.skipCount++;
                continue;
            }
            out.last = r;
            if (r == QJS_DONE) {
                EXPECT_STREQ(t.token, "");
            }
            break;
        }
        if (out.last == QJS_ERROR) {
            // Sticky, and the pointer stays at the offending character.
            const char *at = t.src;
            EXPECT_EQ(qJsonNextToken(&t), QJS_ERROR);
            EXPECT_EQ(t.src, at);
            EXPECT_EQ(t.state, QJS_FAILED);
            break;
        }
    }
    return out;
}

Outcome whole(const std::string &input, int state, const std::set<std::string> &skip = {})
{
    return tokenize(input, {}, state, skip);
}

// Every split into two windows, and one byte per window, give the same
// tokens and the same last result as the whole input.
void expectSplitInvariant(const std::string &input, int state, const std::set<std::string> &skip = {})
{
    // The uncut run is only the reference; whether its tokens are right is checked by the tests
    // with expected lists.
    Outcome ref = whole(input, state, skip);
    // The bound is inclusive, so the first or the last window is empty at the two extremes. A
    // failed ASSERT returns from this helper only, and the calling test goes on with its next
    // input.
    for (size_t cut = 0; cut <= input.size(); cut++)
        ASSERT_EQ(tokenize(input, {cut}, state, skip), ref) << "cut at " << cut << " of " << input;
    // Cuts at 1 to size - 1 leave one byte per window. Inputs of zero or one byte get no cuts and
    // simply repeat the whole run.
    std::vector<size_t> bytes;
    for (size_t i = 1; i < input.size(); i++)
        bytes.push_back(i);
    ASSERT_EQ(tokenize(input, bytes, state, skip), ref) << "byte by byte: " << input;
}

std::string str(size_t n, char c = 'x') { return std::string(n, c); }

struct Case {
    const char *name;
    int state;
    std::string input;
    // Each entry is the state number, a colon and the token text. The numbers are written out, so
    // renumbering the states in the header breaks this table.
    std::vector<std::string> tokens;
    int last;
};

std::vector<Case> cases()
{
    const int H = QJS_HTTP_BEGIN, B = QJS_BODY_BEGIN;
    const int DONE = QJS_DONE, ERR = QJS_ERROR, MORE = QJS_NEED_INPUT;
    // A top-level "123" yields no token and asks for input, since more digits could follow; a
    // string or a closing bracket marks its own end. Tokens found before an error stay in the
    // expected list, as with "1.5", which gives 7:1 and then fails at the point.
    return {
        {"status line, headers, empty object",
         H,
         "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}",
         {"1:200", "2:OK", "13:{", "13:}"},
         DONE},
        {"bare OK reads as 200", H, "OK\r\n\r\n[1,2]", {"1:200", "2:OK", "12:[", "7:1", "7:2", "12:]"}, DONE},
        {"other status and reason",
         H,
         "HTTP/1.1 404 Not Found\r\nContent-Type: x\r\n\r\n[]",
         {"1:404", "2:Not Found", "12:[", "12:]"},
         DONE},
        {"status without reason", H, "HTTP/1.1 200\r\n\r\n{}", {"1:200", "2:", "13:{", "13:}"}, DONE},
        {"header end with LF only", H, "HTTP/1.0 200 OK\n\n[]", {"1:200", "2:OK", "12:[", "12:]"}, DONE},
        {"bad status code", H, "HTTP/1.1 2x0 OK\r\n\r\n{}", {}, ERR},
        {"empty array and object", B, "[{},[]]", {"12:[", "13:{", "13:}", "12:[", "12:]", "12:]"}, DONE},
        {"members and nesting",
         B,
         "{\"a\":[1,{\"b\":null}],\"c\":-12}",
         {"13:{", "15:a", "12:[", "7:1", "13:{", "15:b", "6:null", "13:}", "12:]", "15:c", "7:-12", "13:}"},
         DONE},
        {"word before a closing bracket", B, "[true,false]", {"12:[", "6:true", "6:false", "12:]"}, DONE},
        {"words are letters only", B, "[true_]", {"12:[", "6:true"}, ERR},
        {"blanks everywhere, tab included",
         B,
         " {\t\"a\" :\r\n 1 ,\"b\": [ ] }\n",
         {"13:{", "15:a", "7:1", "15:b", "12:[", "12:]", "13:}"},
         DONE},
        {"trailing line feed after the value", B, "{\"a\":1}\n", {"13:{", "15:a", "7:1", "13:}"}, DONE},
        {"anything after the value", B, "{} x", {"13:{", "13:}"}, ERR},
        {"a second value", B, "{}{}", {"13:{", "13:}"}, ERR},
        {"decimal point", B, "1.5", {"7:1"}, ERR},
        {"top-level number needs its end", B, "123", {}, MORE},
        {"top-level string", B, "\"abc\"", {"8:abc"}, DONE},
        {"empty input", B, "", {}, MORE},
        {"unclosed object", B, "{\"a\":1", {"13:{", "15:a"}, MORE},
        {"escapes",
         B,
         "[\"a\\nb\\tc\\rd\\\\e\\\"f\\/g\\qh\\b\\f\"]",
         {"12:[", "8:a\nb\tc\rd\\e\"f/gqh\b\f", "12:]"},
         DONE},
        {"unicode escapes as UTF-8",
         B,
         "[\"\\u0041\\u00e9\\u20AC\\ud800\"]",
         {"12:[", "8:A\xc3\xa9\xe2\x82\xac\xef\xbf\xbd", "12:]"},
         DONE},
        {"bad unicode escape", B, "[\"\\u12G4\"]", {"12:["}, ERR},
        {"names keep backslashes", B, "{\"a\\n\":1}", {"13:{", "15:a\\n", "7:1", "13:}"}, DONE},
        {"six levels",
         B,
         "[[[[[[]]]]]]",
         {"12:[", "12:[", "12:[", "12:[", "12:[", "12:[", "12:]", "12:]", "12:]", "12:]", "12:]", "12:]"},
         DONE},
        {"seventh level", B, "[[[[[[[", {"12:[", "12:[", "12:[", "12:[", "12:[", "12:["}, ERR},
        {"string of 61 stays one token", B, "\"" + str(61) + "\"", {"8:" + str(61)}, DONE},
        {"string of 100 in two pieces", B, "\"" + str(100) + "\"", {"8:" + str(61), "10:" + str(39)}, DONE},
        {"string of 123 in three pieces",
         B,
         "[\"" + str(123) + "\"]",
         {"12:[", "8:" + str(61), "10:" + str(61), "10:x", "12:]"},
         DONE},
        {"escape at a piece boundary", B, "\"" + str(61) + "\\n\"", {"8:" + str(61), "10:\n"}, DONE},
        {"multi-byte escape moves to the next piece",
         B,
         "\"" + str(59) + "\\u20ac\"",
         {"8:" + str(59), "10:\xe2\x82\xac"},
         DONE},
        {"name of 60", B, "{\"" + str(60) + "\":1}", {"13:{", "15:" + str(60), "7:1", "13:}"}, DONE},
        {"name of 61", B, "{\"" + str(61) + "\":1}", {"13:{"}, ERR},
        {"word of 60", B, "[" + str(60, 'a') + "]", {"12:[", "6:" + str(60, 'a'), "12:]"}, DONE},
        {"word of 61", B, "[" + str(61, 'a') + "]", {"12:["}, ERR},
        {"number of 61", B, "[" + str(61, '7') + "]", {"12:["}, ERR},
        {"missing colon", B, "{\"a\" 1}", {"13:{", "15:a"}, ERR},
        {"comma where a name belongs", B, "{,}", {"13:{"}, ERR},
        {"missing comma", B, "[1 2]", {"12:[", "7:1"}, ERR},
        {"wrong closing bracket", B, "{\"a\":1]", {"13:{", "15:a", "7:1"}, ERR},
        {"closing bracket first", B, "]", {}, ERR},
        {"single quotes", B, "{'a':1}", {"13:{"}, ERR},
        {"control byte", B, "[\x01]", {"12:["}, ERR},
    };
}

} // namespace

TEST(JsonTokenizer, Table)
{
    for (const auto &c : cases()) {
        Outcome got = whole(c.input, c.state);
        EXPECT_EQ(got.tokens, c.tokens) << c.name;
        EXPECT_EQ(got.last, c.last) << c.name;
    }
}

// Input that ends in an error or is incomplete must also behave the same however it is cut, so the
// whole table is used, not just its valid rows.
TEST(JsonTokenizer, SplitAnywhereGivesTheSameTokens)
{
    for (const auto &c : cases())
        expectSplitInvariant(c.input, c.state);
    // Random documents with long strings and escapes, cut at random places
    // into several windows.
    std::mt19937 rng(3);
    // Pieces are joined without regard to grammar, so a document may well be malformed. The test
    // asks only that the cut run equals the uncut one. The string of 70 is longer than one piece
    // and comes out as 61 + 9.
    const std::vector<std::string> pieces = {
        "{\"k\":",         "[", "]",  "}",        ",", "12", "-3", "true", "\"" + str(70) + "\"",
        "\"a\\u00e9\\n\"", " ", "\n", "\"name\":"};
    for (int i = 0; i < 300; i++) {
        std::string doc;
        // From 0 to 29 pieces; with 0 the document is empty.
        int n = int(rng() % 30);
        for (int j = 0; j < n; j++)
            doc += pieces[rng() % pieces.size()];
        Outcome ref = whole(doc, QJS_BODY_BEGIN);
        std::vector<size_t> cuts;
        // Each step moves 1 to 9 bytes, so cuts ascend and no window is empty. For 10 bytes and
        // steps 4, 3, 5 the cuts are 4 and 7; 12 lies past the end and is dropped.
        for (size_t pos = 0; doc.size() > 0 && pos < doc.size();) {
            pos += 1 + rng() % 9;
            if (pos < doc.size())
                cuts.push_back(pos);
        }
        EXPECT_EQ(tokenize(doc, cuts, QJS_BODY_BEGIN), ref) << doc;
    }
}

TEST(JsonTokenizer, SkipsWholeValues)
{
    struct SkipCase {
        const char *name;
        std::string input;
        std::set<std::string> skip;
        // The name of a skipped member is still reported; only its value is missing. A name inside
        // a skipped value never comes out as a token, so it cannot raise the count a second time.
        std::vector<std::string> tokens;
    } skipCases[] = {
        {"nested object", "{\"a\":{\"b\":[1,2]},\"c\":3}", {"a"}, {"13:{", "15:a", "15:c", "7:3", "13:}"}},
        {"scalar", "{\"a\":1,\"b\":true,\"c\":3}", {"a", "b"}, {"13:{", "15:a", "15:b", "15:c", "7:3", "13:}"}},
        {"long string with all its pieces",
         "{\"a\":\"" + str(150) + "\",\"b\":\"" + str(70) + "\"}",
         {"a"},
         {"13:{", "15:a", "15:b", "8:" + str(61), "10:" + str(9), "13:}"}},
        {"empty containers",
         "{\"a\":[],\"b\":{},\"c\":0}",
         {"a", "b"},
         {"13:{", "15:a", "15:b", "15:c", "7:0", "13:}"}},
        {"skipped value at the end of an object",
         "[{\"a\":[[{}]]},5]",
         {"a"},
         {"12:[", "13:{", "15:a", "13:}", "7:5", "12:]"}},
        {"names inside a skipped value do not count",
         "{\"a\":{\"a\":1,\"x\":2},\"y\":3}",
         {"a"},
         {"13:{", "15:a", "15:y", "7:3", "13:}"}},
    };
    for (const auto &c : skipCases) {
        Outcome got = whole(c.input, QJS_BODY_BEGIN, c.skip);
        EXPECT_EQ(got.tokens, c.tokens) << c.name;
        EXPECT_EQ(got.last, QJS_DONE) << c.name;
        // Cuts also fall inside skipped values, so the skipping state has to survive a change of
        // window.
        expectSplitInvariant(c.input, QJS_BODY_BEGIN, c.skip);
    }

    qJsonTokenizer t;
    // A raised count never eats the closing bracket of an array.
    std::string arr = "[]";
    qJsonStart(&t, QJS_BODY_BEGIN, arr.data(), arr.size());
    ASSERT_EQ(qJsonNextToken(&t), QJS_TOKEN);
    // Set by hand after the opening bracket, where no value follows for the count to use up.
    t.skipCount = 1;
    ASSERT_EQ(qJsonNextToken(&t), QJS_TOKEN);
    EXPECT_STREQ(t.token, "]");
}

TEST(JsonTokenizer, SkippingResetsAtBodyStart)
{
    // An HTTP reply: skipping belongs to the body, and a new start in the
    // body state clears what a previous document left.
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n{\"a\":1,\"b\":2}";
    Outcome got = whole(reply, QJS_HTTP_BEGIN, {"a"});
    EXPECT_EQ(got.tokens, (std::vector<std::string>{"1:200", "2:OK", "13:{", "15:a", "15:b", "7:2", "13:}"}));
    qJsonTokenizer t;
    // Length 0 means the "x" is never read; the call only brings the tokenizer into a started
    // state.
    qJsonStart(&t, QJS_BODY_BEGIN, "x", 0);
    // Imitates leftovers of an earlier document. They are set after qJsonStart, so the reset under
    // test has to come from going through the body state again. If they survived, the opening
    // bracket would be skipped instead of returned.
    t.skipCount = 3;
    t.skipDepth = 1;
    t.state = QJS_BODY_BEGIN;
    std::string doc = "[1]";
    qJsonSetWindow(&t, doc.data(), doc.size());
    ASSERT_EQ(qJsonNextToken(&t), QJS_TOKEN);
    EXPECT_STREQ(t.token, "[");
}

TEST(JsonEscape, FormsByFlagAndWholeEscapesOnly)
{
    const struct {
        const char *name;
        // A std::string, because one input holds a NUL byte and needs its explicit length of 3.
        std::string in;
        unsigned flags;
        const char *out;
    } cases[] = {
        {"quote and backslash", "a\"b\\c", 0, "a\\\"b\\\\c"},
        {"short control forms", "\n\r\t", 0, "\\n\\r\\t"},
        {"other controls, NUL too", std::string("\x01\x1f\0", 3), 0, "\\u0001\\u001f\\u0000"},
        {"high bytes pass as UTF-8", "<\x7f\xc3\xa9/", 0, "<\x7f\xc3\xa9/"},
        {"high bytes as code points", "<\x7f\xc3\xa9/", QJS_ESC_BYTES, "<\\u007f\\u00c3\\u00a9/"},
        {"script end inside HTML", "</script>", QJS_ESC_LT, "\\u003c/script>"},
    };
    for (const auto &c : cases) {
        char out[64];
        size_t n = qJsonEscape(out, 0, sizeof out, c.in.data(), c.in.size(), c.flags);
        // The result is compared by returned length, without relying on a terminator.
        EXPECT_EQ(std::string(out, n), c.out) << c.name;
    }
    // An escape that does not fit whole is left out, and so is the rest.
    char out[16] = "[";
    EXPECT_EQ(qJsonEscape(out, 1, 8, "ab\x01z", 4, 0), 3u);
    EXPECT_EQ(std::string(out, 3), "[ab");
    // With a limit of 9 the escape fits exactly and fills the space, leaving none for the z.
    EXPECT_EQ(qJsonEscape(out, 1, 9, "ab\x01z", 4, 0), 9u);
    EXPECT_EQ(std::string(out, 9), "[ab\\u0001");
}
