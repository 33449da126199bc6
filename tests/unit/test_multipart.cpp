// Uploads to upload.html read part by part into an in-memory file sink:
// bodies fed in random pieces of 1 to 150 bytes (so boundaries split
// anywhere), what is stored, what is logged and answered (names only as
// text), header lines longer than all buffering, and that an upload that
// does not finish leaves no file and the older one intact.
#include "http_support.h"
#include "httpsupport/multipart.h"
#include "oslib/hublog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace httptest;

namespace {

// Files appear at commit; an old file of the name makes create and commit
// answer "again" for a few turns, as a busy flash does.
struct MemSink {
    std::map<std::string, std::string> files;
    struct Open {
        std::string name, data;
        bool used;
    };
    std::vector<Open> open;
    int againCalls = 0;
    int commitAgainCalls = 0;
    size_t capacity = 1 << 22; // bytes a single file may hold
    bool refuseAll = false;
    // Makes room as the flash sink does when both copies of a file do not
    // fit: of every few writes one takes nothing and one only part.
    bool makesRoom = false;
    int writes = 0;
    bool lostOld = false;                      // a file over capacity is answered as one whose older copy went
    std::map<std::string, uint64_t> firstRest; // what the first write of each file was told is to come
    bool commitFails = false;
    bool notKept = false;              // committed, but its copy on disk could not be written
    const char *refusal = nullptr;     // what the sink says of a name it refused
    std::set<std::string> servedAhead; // names the hub answers itself
} mem;

int memCreate(const char *name, uint16_t *place)
{
    if (mem.refuseAll)
        return UPLOAD_SINK_REFUSED;
    if (mem.files.count(name)) {
        if (*place == 0)
            *place = 3;
        if (--*place > 0) {
            mem.againCalls++;
            return UPLOAD_SINK_AGAIN;
        }
    }
    for (size_t i = 0; i < mem.open.size(); i++)
        if (!mem.open[i].used) {
            mem.open[i] = {name, "", true};
            return int(i);
        }
    mem.open.push_back({name, "", true});
    return int(mem.open.size() - 1);
}

int memWrite(int slot, const uint8_t *data, uint16_t len, uint64_t rest)
{
    MemSink::Open &o = mem.open.at(size_t(slot));
    EXPECT_TRUE(o.used);
    EXPECT_LE(len, MULTIPART_PIECE);
    EXPECT_GE(rest, len);
    mem.firstRest.emplace(o.name, rest);
    if (o.data.size() + len > mem.capacity)
        return mem.lostOld ? UPLOAD_SINK_LOST_OLD : UPLOAD_SINK_REFUSED;
    if (mem.makesRoom && ++mem.writes % 3 != 0)
        len = uint16_t(mem.writes % 3 == 1 ? 0 : len / 2);
    o.data.append(reinterpret_cast<const char *>(data), len);
    return len > 0 ? int(len) : int(UPLOAD_SINK_AGAIN);
}

UploadSinkResult memCommit(int slot)
{
    MemSink::Open &o = mem.open.at(size_t(slot));
    if (mem.commitFails) {
        o.used = false;
        return UPLOAD_SINK_REFUSED;
    }
    if (mem.files.count(o.name) && mem.files[o.name] != o.data && mem.commitAgainCalls++ % 3 != 2)
        return UPLOAD_SINK_AGAIN;
    mem.files[o.name] = o.data;
    o.used = false;
    return mem.notKept ? UPLOAD_SINK_NOT_KEPT : UPLOAD_SINK_DONE;
}

void memAbort(int slot) { mem.open.at(size_t(slot)).used = false; }

std::string statusOf(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

const char *memRefusal(const char *) { return mem.refusal; }

const char *memServedAhead(const char *name)
{
    return mem.servedAhead.count(name) ? "the hub serves that name itself" : nullptr;
}

const UploadSink MEM_SINK = {memCreate, memWrite, memCommit, memAbort, memRefusal, memServedAhead};

std::string part(const std::string &boundary, const std::string &disposition, const std::string &content,
                 const std::string &more = "")
{
    return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n" + more +
           "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

std::string binary(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(rng());
    // Boundary-like runs inside the data.
    if (n > 40)
        s.replace(10, 11, "\r\n--xy\r\n--x");
    return s;
}

class Multipart : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetServer();
        installFakeApi();
        mem = MemSink{};
        UploadInstallHttpHooks();
        UploadSetSink(&MEM_SINK);
    }
    // Sends head and body in random pieces of 1..150 bytes, polling after
    // each; the server's output.
    std::string run(Client &c, const std::string &request, unsigned seed, bool finish = true)
    {
        std::mt19937 rng(seed);
        std::string out;
        size_t at = 0;
        for (int round = 0; round < 200000 && !c.closedByServer(); round++) {
            if (at < request.size() && c.pendingInput() == 0) {
                size_t k = 1 + rng() % 150;
                c.send(request.substr(at, k));
                at += k;
            }
            c.feed();
            HttpServerPoll();
            out += c.take();
            if (!finish && at >= request.size() && c.pendingInput() == 0)
                break;
        }
        for (int i = 0; i < 8 && !c.closedByServer(); i++) {
            HttpServerPoll();
            out += c.take();
        }
        return out + c.take();
    }
    static std::string request(const std::string &contentType, const std::string &body)
    {
        return "POST /upload.html HTTP/1.1\r\nContent-Type: " + contentType +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    void expectNothingOpen()
    {
        for (const MemSink::Open &o : mem.open)
            EXPECT_FALSE(o.used) << o.name << " left open";
        for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
            EXPECT_EQ(httpReqs[i].handle.load(), STRYM_NONE) << "slot " << i;
    }
};

const char OK_HEAD[] = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: max-age=600\r\n"
                       "Content-Type: text/html\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

// An upload's answer as the hub sends it: the head, each line of text as
// a chunk of its own, and the last, empty chunk that says it is whole.
std::string answered(const std::string &lines)
{
    std::string out = OK_HEAD;
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        end = end == std::string::npos ? lines.size() : end + 1;
        char size[16];
        snprintf(size, sizeof size, "%zX\r\n", end - at);
        out += size + lines.substr(at, end - at) + "\r\n";
        at = end;
    }
    return out + "0\r\n\r\n";
}

TEST_F(Multipart, BodiesInAnyPiecesAreStoredExactly)
{
    struct Case {
        const char *name;
        std::string contentType;
        std::string body;
        std::map<std::string, std::string> files; // expected afterwards
        const char *logged;
    };
    std::string odd = binary(333, 1), big = binary(5001, 2), small = binary(1, 3);
    std::vector<Case> cases = {
        {"one file of odd length",
         "multipart/form-data; boundary=xyz",
         part("xyz", "form-data; name=\"a.bin\"; filename=\"a.bin\"", odd) + "--xyz--\r\n",
         {{"a.bin", odd}},
         nullptr},
        {"two files, an empty one and the log text",
         "multipart/form-data; boundary=xyz",
         part("xyz", "form-data; name=\"big.bin\"", big) +
             part("xyz", "form-data; name=\"logs.txt\"", "uploaded log line\n") +
             part("xyz", "form-data; name=\"empty\"", "") + part("xyz", "form-data; name=\"one\"", small) +
             "--xyz--\r\n",
         {{"big.bin", big}, {"empty", ""}, {"one", small}},
         "uploaded log line\n"},
        {"quoted boundary with a parameter after it",
         "multipart/form-data; boundary=\"b c\"; charset=utf-8",
         part("b c", "form-data; name=\"q.txt\"", "quoted") + "--b c--",
         {{"q.txt", "quoted"}},
         nullptr},
        {"filename before name",
         "multipart/form-data; boundary=xyz",
         part("xyz", "form-data; filename=\"wrong\"; name=\"right.txt\"", "r") + "--xyz--\r\n",
         {{"right.txt", "r"}},
         nullptr},
        {"a part without a name is dropped",
         "multipart/form-data; boundary=xyz",
         part("xyz", "form-data; filename=\"x\"", "dropped") + part("xyz", "form-data; name=\"kept\"", "k") +
             "--xyz--\r\n",
         {{"kept", "k"}},
         nullptr},
        {"two names in one part's headers: the later wins",
         "multipart/form-data; boundary=xyz",
         part("xyz", "form-data; name=\"first\"", "2", "Content-Disposition: form-data; name=\"second\"\r\n") +
             "--xyz--",
         {{"second", "2"}},
         nullptr},
        {"unquoted name and other headers",
         "multipart/form-data; boundary=xyz",
         "--xyz\r\nX-Something-Long-Enough-To-Be-Skipped-Entirely: 1\r\ncontent-disposition: form-data; name=plain\r\n"
         "\r\nP\r\n--xyz--",
         {{"plain", "P"}},
         nullptr},
    };
    for (const Case &c : cases) {
        for (unsigned seed = 1; seed <= 6; seed++) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            SetUp();
            Client client;
            std::string out = run(client, request(c.contentType, c.body), seed);
            EXPECT_EQ(out, answered(""));
            EXPECT_EQ(mem.files, c.files);
            // Each file's first write is told what the body still holds
            // from its data on: no more of the file can come.
            for (const auto &[name, content] : c.files) {
                if (content.empty())
                    continue;
                size_t at = c.body.rfind("\r\n\r\n" + content + "\r\n--");
                ASSERT_NE(at, std::string::npos) << name;
                EXPECT_EQ(mem.firstRest[name], c.body.size() - at - 4) << name;
            }
            if (c.logged) {
                EXPECT_NE(logText().find(c.logged), std::string::npos);
            }
            expectNothingOpen();
        }
    }
}

TEST_F(Multipart, AnExistingFileIsReplacedOnlyWhenTheNewOneIsComplete)
{
    // A commit that must wait keeps the part's end: the next part is read
    // as it should be once the commit went through.
    std::string body = part("xyz", "form-data; name=\"a.txt\"", "new content") +
                       part("xyz", "form-data; name=\"b.txt\"", "bee") + "--xyz--\r\n";
    mem.files["a.txt"] = "old";
    Client c;
    EXPECT_EQ(run(c, request("multipart/form-data; boundary=xyz", body), 9), answered(""));
    EXPECT_EQ(mem.files, (std::map<std::string, std::string>{{"a.txt", "new content"}, {"b.txt", "bee"}}));
    EXPECT_GT(mem.againCalls, 0) << "the old file's removal took turns";
    EXPECT_GT(mem.commitAgainCalls, 1) << "the commit waited";
    expectNothingOpen();
    for (HttpReq &r : httpReqs)
        EXPECT_EQ(r.uploadPage, 0);
}

TEST_F(Multipart, AnUnfinishedUploadLeavesTheOldFile)
{
    std::string body = part("xyz", "form-data; name=\"a.txt\"", binary(400, 4)) + "--xyz--\r\n";
    // The last 70 bytes never come: neither the part's end nor the closing boundary.
    const char *const hows[] = {"client leaves", "client falls silent", "client ends its data (no clock moves)"};
    for (int how = 0; how < 3; how++) {
        SCOPED_TRACE(hows[how]);
        SetUp();
        mem.files["a.txt"] = "old";
        Client c;
        std::string whole = request("multipart/form-data; boundary=xyz", body);
        run(c, whole.substr(0, whole.size() - 70), 5, false);
        std::string before = logText();
        if (how == 0)
            c.hangUp();
        else if (how == 1)
            nettest::advanceClockMs(HTTP_REQUEST_TIMEOUT_MS + 1);
        else
            c.halfClose();
        for (int i = 0; i < 8; i++)
            HttpServerPoll();
        EXPECT_EQ(mem.files, (std::map<std::string, std::string>{{"a.txt", "old"}}));
        expectNothingOpen();
        if (how == 2) {
            EXPECT_TRUE(c.closedByServer());
        }
        if (how == 1) {
            EXPECT_NE(logText().substr(before.size()).find("Tout:01/0000;"), std::string::npos) << logText();
        }
    }
}

TEST_F(Multipart, BadBodiesAreRefusedAndTheHubGoesOn)
{
    struct Case {
        const char *name;
        std::string contentType;
        std::string body;
        std::string answer; // status line, or the body text after the 200 header
        const char *logged;
    } cases[] = {
        {"no boundary", "multipart/form-data", "--xyz--", "HTTP/1.1 400 Bad Request", "POST!\n"},
        {"boundary too long", "multipart/form-data; boundary=" + std::string(124, 'b'), "", "HTTP/1.1 400 Bad Request",
         "Bad boundary\n"},
        {"body not starting with the boundary", "multipart/form-data; boundary=xyz",
         "preamble\r\n" + part("xyz", "form-data; name=\"a\"", "x"),
         "Upload ended before its closing boundary: the body does not begin with the boundary that its Content-Type "
         "names. Nothing is stored\n",
         "MP?\n"},
        {"firmware part", "multipart/form-data; boundary=xyz", part("xyz", "form-data; name=\"firmware\"", "fw"),
         "Firmware upload is not available on this hub\n", "fw !rdy\n"},
        {"firmwareConf part", "multipart/form-data; boundary=xyz",
         part("xyz", "form-data; name=\"firmwareConf\"", "fw"),
         "Upload of firmwareConf refused: the hub takes no firmware configuration\n", "fw !rdy\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Client client;
        std::string out = run(client, request(c.contentType, c.body), 3);
        if (c.answer.rfind("HTTP/", 0) == 0)
            EXPECT_EQ(out.substr(0, out.find("\r\n")), c.answer);
        else
            EXPECT_EQ(out, answered(c.answer));
        EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
        EXPECT_TRUE(mem.files.empty());
        expectNothingOpen();
        // The next client is served.
        Client next;
        EXPECT_EQ(statusOf(talk(next, "GET /api.json HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    }
}

TEST_F(Multipart, StorageThatRefusesOrFillsUpDropsOnlyThatPart)
{
    std::string body = part("xyz", "form-data; name=\"big\"", binary(3000, 6)) +
                       part("xyz", "form-data; name=\"small\"", "s") + "--xyz--\r\n";
    mem.capacity = 1000;
    Client c;
    std::string out = run(c, request("multipart/form-data; boundary=xyz", body), 2);
    EXPECT_EQ(out, answered("Upload of big failed (FS full?)\n"));
    EXPECT_EQ(mem.files, (std::map<std::string, std::string>{{"small", "s"}}));
    EXPECT_NE(logText().find("Upload of big failed (FS full?)\n"), std::string::npos);
    expectNothingOpen();

    SetUp();
    mem.refuseAll = true;
    Client d;
    EXPECT_EQ(run(d, request("multipart/form-data; boundary=xyz", body), 2),
              answered("Upload of big refused: cannot be stored\n"
                       "Upload of small refused: cannot be stored\n"));
    EXPECT_TRUE(mem.files.empty());
    expectNothingOpen();
}

TEST_F(Multipart, WithoutStorageAFilePartIsAnsweredClearly)
{
    UploadSetSink(nullptr);
    Client c;
    std::string out =
        run(c, request("multipart/form-data; boundary=xyz", part("xyz", "form-data; name=\"a\"", "x") + "--xyz--"), 1);
    EXPECT_EQ(out, answered("File upload is not available on this hub\n"));
}

TEST_F(Multipart, ExpectContinueIsAnsweredBeforeTheBody)
{
    Client c;
    std::string head = "POST /upload.html HTTP/1.1\r\nExpect: 100-continue\r\n"
                       "Content-Type: multipart/form-data; boundary=xyz\r\n\r\n";
    std::string out = run(c, head, 1, false);
    EXPECT_EQ(out.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    out += run(c, part("xyz", "form-data; name=\"a\"", "x") + "--xyz--", 1);
    EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n" + answered(""));
    EXPECT_EQ(mem.files["a"], "x");
}

TEST_F(Multipart, AWholeUploadThatArrivesAtOnceIsAnsweredInThePollThatReadsIt)
{
    // Head and body in one piece: nothing more arrives to wake the server,
    // so the answer must not wait for another poll.
    std::string body = part("xyz", "form-data; name=\"a.txt\"", "all at once") + "--xyz--\r\n";
    Client c;
    c.send(request("multipart/form-data; boundary=xyz", body));
    c.feed();
    ASSERT_EQ(c.pendingInput(), 0u);
    HttpServerPoll();
    EXPECT_EQ(c.take(), answered(""));
    EXPECT_TRUE(c.closedByServer());
    EXPECT_EQ(mem.files, (std::map<std::string, std::string>{{"a.txt", "all at once"}}));
}

TEST_F(Multipart, APartHeaderLineCompletedAsTheBufferFillsIsReadWhole)
{
    // The head ends inside a part header line longer than the stream
    // buffer, so that the buffer is full when polled; the rest of the line
    // comes from another thread with more of the body than the channel
    // FIFO holds. The window is a few instructions wide: many rounds.
    const std::string data = binary(2000, 7);
    const std::string longLine = "X-Long: " + std::string(200, 'l');
    const std::string whole =
        request("multipart/form-data; boundary=xyz",
                part("xyz", "form-data; name=\"a.bin\"", data, longLine + "\r\n") + "--xyz--\r\n");
    const size_t cut = whole.find(longLine) + longLine.size();
    constexpr int ROUNDS = 200;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        SetUp();
        Client c;
        c.send(whole.substr(0, cut));
        c.feed();
        HttpServerPoll();
        ASSERT_FALSE(c.closedByServer()) << "the part header line waits for its rest";
        feedWhilePolling(c, whole.substr(cut), 3);
        ASSERT_EQ(run(c, "", 1), answered(""));
        ASSERT_EQ(mem.files.size(), 1u) << "the file is stored";
        ASSERT_TRUE(mem.files["a.bin"] == data) << "the file is stored whole";
    }
}

TEST_F(Multipart, NamesThatWouldBeStoredAsSomethingElseAreRefusedWithTheirText)
{
    struct Case {
        const char *what;
        std::string disposition;
        std::string answer;
    } cases[] = {
        {"CR LF inside the quotes", "form-data; name=\"cr\r\nlf.txt\"", "Upload of cr refused: cannot be stored\n"},
        {"a lone CR", "form-data; name=\"lone\rcr.txt\"", "Upload of lone_cr.txt refused: cannot be stored\n"},
        {"a NUL", std::string("form-data; name=\"nul") + '\0' + ".txt\"",
         "Upload of nul_.txt refused: cannot be stored\n"},
        {"an unquoted name with a CR", "form-data; name=un\rq.txt", "Upload of un_q.txt refused: cannot be stored\n"},
        {"longer than any kept name", "form-data; name=\"" + std::string(300, 'n') + "\"",
         "Upload of " + std::string(60, 'n') + "... refused: cannot be stored\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (unsigned seed = 1; seed <= 3; seed++) {
            SetUp();
            std::string body =
                part("xyz", k.disposition, "refused") + part("xyz", "form-data; name=\"ok.txt\"", "kept") + "--xyz--";
            Client c;
            EXPECT_EQ(run(c, request("multipart/form-data; boundary=xyz", body), seed), answered(k.answer));
            EXPECT_EQ(mem.files, (std::map<std::string, std::string>{{"ok.txt", "kept"}}));
            EXPECT_NE(logText().find("refused: bad name\n"), std::string::npos);
            expectNothingOpen();
        }
    }
}

TEST_F(Multipart, ASinkThatMakesRoomFirstGetsEveryByteAndAFailureSaysTheOldFileWent)
{
    // The client keeps sending while the sink takes little or nothing: the
    // bytes wait in a full buffer rather than end the upload.
    std::string big = binary(20000, 11);
    std::string body = part("xyz", "form-data; name=\"big.bin\"", big) + "--xyz--\r\n";
    mem.makesRoom = true;
    size_t mark = logText().size();
    Client c;
    EXPECT_EQ(run(c, request("multipart/form-data; boundary=xyz", body), 4), answered(""));
    EXPECT_EQ(mem.files, (std::map<std::string, std::string>{{"big.bin", big}}));
    EXPECT_EQ(logText().find("Rx!", mark), std::string::npos);
    expectNothingOpen();

    SetUp();
    mem.capacity = 1000;
    mem.lostOld = true;
    Client d;
    EXPECT_EQ(run(d, request("multipart/form-data; boundary=xyz", body), 4),
              answered("Upload of big.bin failed (FS full?), the older file of that name is deleted\n"));
    EXPECT_TRUE(mem.files.empty());
    expectNothingOpen();
}

TEST_F(Multipart, HeaderLinesLongerThanAllBufferingDropOnlyTheirPart)
{
    // A name of 200 characters or more makes its part unnamed, whatever
    // the length of its line: the part is refused with the text of the
    // other bad names, and the parts after it are stored.
    const std::string refused = "Upload of " + std::string(60, 'n') + "... refused: cannot be stored\n";
    struct Case {
        std::string what;
        std::string disposition;
        std::string answer;
        std::map<std::string, std::string> files; // besides ok.txt
    };
    std::vector<Case> cases;
    for (size_t length : {199, 200, 575, 576, 599, 600, 5000})
        cases.push_back({"a name of " + std::to_string(length),
                         "form-data; name=\"" + std::string(length, 'n') + "\"; filename=\"part.bin\"",
                         length < 200 ? "" : refused,
                         length < 200 ? std::map<std::string, std::string>{{std::string(length, 'n'), "dropped?"}}
                                      : std::map<std::string, std::string>{}});
    cases.push_back({"an unquoted name of 3000", "form-data; name=" + std::string(3000, 'n'), refused, {}});
    // A name after the first 576 bytes of its line: refused with the name.
    cases.push_back({"a name after a long file name",
                     "form-data; filename=\"" + std::string(600, 'f') + "\"; name=\"x.txt\"",
                     "Upload of x.txt refused: cannot be stored\n",
                     {}});
    cases.push_back({"an unquoted name across byte 576",
                     "form-data; filename=\"" + std::string(520, 'f') + "\"; name=" + std::string(40, 'l'),
                     "Upload of " + std::string(40, 'l') + " refused: cannot be stored\n",
                     {}});
    cases.push_back({"a long name after a long file name",
                     "form-data; filename=\"" + std::string(600, 'f') + "\"; name=\"" + std::string(3000, 'n') + "\"",
                     refused,
                     {}});
    cases.push_back(
        {"only a file name, a long one", "form-data; filename=\"" + std::string(3000, 'f') + "\"; size=3", "", {}});
    cases.push_back({"a short name, a long file name",
                     "form-data; name=\"short.txt\"; filename=\"" + std::string(3000, 'f') + "\"",
                     "",
                     {{"short.txt", "dropped?"}}});
    for (const Case &k : cases) {
        for (unsigned seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(k.what + ", seed " + std::to_string(seed));
            SetUp();
            std::string body =
                part("xyz", k.disposition, "dropped?") + part("xyz", "form-data; name=\"ok.txt\"", "kept") + "--xyz--";
            Client c;
            EXPECT_EQ(run(c, request("multipart/form-data; boundary=xyz", body), seed), answered(k.answer));
            std::map<std::string, std::string> files = k.files;
            files["ok.txt"] = "kept";
            EXPECT_EQ(mem.files, files);
            EXPECT_TRUE(c.closedByServer());
            expectNothingOpen();
        }
    }
    // Any other header of that length is passed over.
    SetUp();
    Client c;
    std::string body =
        part("xyz", "form-data; name=\"a.txt\"", "A", "X-Long: " + std::string(4000, 'x') + "\r\n") + "--xyz--";
    EXPECT_EQ(run(c, request("multipart/form-data; boundary=xyz", body), 4), answered(""));
    EXPECT_EQ(mem.files, (std::map<std::string, std::string>{{"a.txt", "A"}}));
    EXPECT_EQ(logText().find("Rx!"), std::string::npos) << logText();
}

TEST_F(Multipart, ANameRunningToTheBodysEndIsRefusedAndTheAnswerEndsAtOnce)
{
    // The client sent all it announced and waits for the answer: no clock
    // moves, the answer comes and the connection closes.
    for (size_t length : {5, 300, 5000}) {
        SCOPED_TRACE(length);
        SetUp();
        std::string body = part("xyz", "form-data; name=\"first.txt\"", "1") +
                           "--xyz\r\nContent-Disposition: form-data; name=\"" + std::string(length, 'n');
        Client c;
        std::string shown = length > 60 ? std::string(60, 'n') + "..." : std::string(length, 'n');
        EXPECT_EQ(
            run(c, request("multipart/form-data; boundary=xyz", body), 2),
            answered(("Upload of " + shown + " refused: cannot be stored\n") +
                     "Upload of first.txt stored\nUpload ended before its closing boundary: the request's body "
                     "ended inside a part's header line. No part other than those said stored above is stored\n"));
        EXPECT_TRUE(c.closedByServer());
        EXPECT_EQ(mem.files, (std::map<std::string, std::string>{{"first.txt", "1"}}));
        expectNothingOpen();
    }
}

TEST_F(Multipart, AnUploadThatEndsEarlySaysWhatItStoredAndWhatNot)
{
    // The first part is stored; the client stops inside the second.
    const std::string whole = part("xyz", "form-data; name=\"first.txt\"", "1") +
                              part("xyz", "form-data; name=\"second.txt\"", binary(300, 8)) + "--xyz--\r\n";
    const std::string cutOff = whole.substr(0, whole.size() - 100);
    const std::string stalled = "Upload of first.txt stored\nUpload of second.txt not stored: the upload ended before "
                                "this part did\nUpload ended before its closing boundary: ";
    const std::string rest = ". No part other than those said stored above is stored\n";
    enum How { SILENT, HALF_CLOSED, ALL_SENT };
    struct Case {
        const char *what;
        std::string request;
        How how;
        std::string answer;
    } cases[] = {
        {"the client falls silent",
         request("multipart/form-data; boundary=xyz", whole)
             .substr(0, request("multipart/form-data; boundary=xyz", whole).size() - 100),
         SILENT, stalled + "nothing came from the client for 45 s" + rest},
        {"the client ends its side",
         "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
         "\r\n" +
             cutOff,
         HALF_CLOSED, stalled + "the client ended the request's body" + rest},
        {"the announced body ends first", request("multipart/form-data; boundary=xyz", cutOff), ALL_SENT,
         stalled + "the request's body ended" + rest},
        {"no body at all", request("multipart/form-data; boundary=xyz", ""), ALL_SENT,
         "Upload ended before its closing boundary: the request has no body (Content-Length: 0). Nothing is stored\n"},
    };
    for (const Case &k : cases) {
        for (unsigned seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(std::string(k.what) + ", seed " + std::to_string(seed));
            SetUp();
            Client c;
            std::string out = run(c, k.request, seed, false);
            if (k.how == SILENT) {
                EXPECT_FALSE(c.closedByServer());
                nettest::advanceClockMs(HTTP_REQUEST_TIMEOUT_MS + 1);
            } else if (k.how == HALF_CLOSED) {
                c.halfClose();
            }
            // No clock moves but for the silent client: the answer comes at once.
            for (int i = 0; i < 8 && !c.closedByServer(); i++) {
                HttpServerPoll();
                out += c.take();
            }
            out += c.take();
            EXPECT_EQ(out, answered(k.answer));
            EXPECT_TRUE(c.closedByServer());
            std::map<std::string, std::string> files;
            if (k.answer.find("first.txt stored") != std::string::npos)
                files["first.txt"] = "1";
            EXPECT_EQ(mem.files, files);
            expectNothingOpen();
        }
    }
}

TEST_F(Multipart, AWholeUploadWhoseEndArrivesWhileAStepLooksIsStored)
{
    // The end of the body comes from another thread while the server polls:
    // a step that looked before it came and then waits must not take the
    // body, whole by then, or the client's end for an upload cut short.
    // The window is a few instructions wide: many rounds.
    const std::string data = "first uploaded line\nsecond one, a little longer than thirty-two bytes\n";
    struct Case {
        const char *what;
        const char *name;
        size_t restLength; // bytes of the body that come last
        bool halfClose;    // no Content-Length: the client's end ends the body, with the rest
    } cases[] = {
        {"the log text, the closing boundary line cut", "logs.txt", 8, false},
        {"a file, the closing boundary line cut", "a.txt", 8, false},
        {"a file, its boundary's dashes cut", "a.txt", 6, false},
        {"a file, its end told by the client's end", "a.txt", 8, true},
    };
    constexpr int ROUNDS = 150;
    for (const Case &k : cases) {
        const std::string body = part("xyz", std::string("form-data; name=\"") + k.name + "\"", data) + "--xyz--\r\n";
        const std::string whole =
            k.halfClose ? "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n\r\n" + body
                        : request("multipart/form-data; boundary=xyz", body);
        const size_t cut = whole.size() - k.restLength;
        // A case stops at its first wrong round; the next case still runs.
        bool wrong = false;
        for (int round = 0; round < ROUNDS && !wrong; round++) {
            SCOPED_TRACE(std::string(k.what) + ", round " + std::to_string(round));
            SetUp();
            Client c;
            std::string out = run(c, whole.substr(0, cut), unsigned(round + 1), false);
            if (c.closedByServer()) {
                ADD_FAILURE() << "closed before the end of the body came: " << out;
                break;
            }
            feedWhilePolling(c, whole.substr(cut), 3, nullptr, k.halfClose);
            out += run(c, "", 1);
            std::map<std::string, std::string> files;
            if (std::string(k.name) != "logs.txt")
                files[k.name] = data;
            EXPECT_EQ(out, answered(""));
            EXPECT_EQ(mem.files, files);
            wrong = out != answered("") || mem.files != files;
            expectNothingOpen();
        }
    }
}

// Sends rest from another thread that tops up the channel's receive FIFO
// as the server drains it, as the network thread does while the client
// keeps sending, and polls meanwhile; the server's output.
std::string feedAsTheServerReads(Client &c, const std::string &rest)
{
    std::atomic<bool> fed{false};
    std::thread peer([&c, &fed, &rest] {
        c.send(rest);
        for (int k = 0; k < 10000000 && c.pendingInput() > 0 && !c.closedByServer(); k++)
            c.feed();
        fed = true;
    });
    std::string out;
    while (!fed) {
        HttpServerPoll();
        out += c.take();
    }
    peer.join();
    return out;
}

TEST_F(Multipart, AnOddByteKeptBackBeforeACarriageReturnWaitsForTheRestOfTheBody)
{
    // The first piece ends in a CR that could start the boundary line, an
    // odd count of the part's bytes before it: the last of those waits
    // with it, and the step then has a single byte it may not take. The
    // rest of the body, the closing boundary too, then comes: in one
    // piece, or from another thread while a step looks, which may fill
    // the stream buffer and the channel FIFO behind it before the step
    // says why it cannot go on. The window is a few instructions wide:
    // many rounds.
    const std::string first = std::string(101, 'y') + "\rabcde";
    struct Case {
        const char *what;
        size_t more; // bytes of the part after the first piece
        bool threaded;
    } cases[] = {
        {"the rest fits the stream buffer", 3, false},
        {"the rest is longer than all buffering", 3000, false},
        {"the rest fits the stream buffer, from another thread", 3, true},
        {"the rest is longer than all buffering, from another thread", 3000, true},
    };
    for (const Case &k : cases) {
        bool wrong = false;
        for (int round = 0; round < (k.threaded ? 1000 : 1) && !wrong; round++) {
            SCOPED_TRACE(std::string(k.what) + ", round " + std::to_string(round));
            SetUp();
            const std::string data = first + binary(k.more, unsigned(round + 1));
            const std::string whole = request("multipart/form-data; boundary=xyz",
                                              part("xyz", "form-data; name=\"a.bin\"", data) + "--xyz--\r\n");
            const size_t cut = whole.find(first) + first.size();
            Client c;
            std::string out = run(c, whole.substr(0, cut), 1, false);
            ASSERT_FALSE(c.closedByServer()) << out;
            ASSERT_EQ(mem.open.size(), 1u);
            ASSERT_EQ(mem.open[0].data.size(), first.size() - 7) << "the odd byte and the CR wait";
            if (k.threaded) {
                out += feedAsTheServerReads(c, whole.substr(cut));
                out += run(c, "", 1);
            } else {
                out += run(c, whole.substr(cut), 1);
            }
            EXPECT_EQ(out, answered(""));
            EXPECT_TRUE(mem.files["a.bin"] == data) << "the file is stored whole";
            wrong = out != answered("") || mem.files["a.bin"] != data;
            expectNothingOpen();
        }
    }
}

TEST_F(Multipart, ARefusalSaysWhatTheSinkSaidOfTheName)
{
    mem.refuseAll = true;
    mem.refusal = "its name is not one the sink takes";
    Client c;
    EXPECT_EQ(
        run(c, request("multipart/form-data; boundary=xyz", part("xyz", "form-data; name=\"a\"", "x") + "--xyz--"), 1),
        answered("Upload of a refused: cannot be stored (its name is not one the sink takes)\n"));
}

TEST_F(Multipart, ANameTheHubServesItselfIsRefusedBeforeAnythingIsStored)
{
    mem.servedAhead = {"info.json", "api/module.json"};
    Client c;
    std::string body = part("xyz", "form-data; name=\"info.json\"", "mine") +
                       part("xyz", "form-data; name=\"ok.txt\"", "kept") +
                       part("xyz", "form-data; name=\"api/module.json\"", "{}") + "--xyz--\r\n";
    EXPECT_EQ(run(c, request("multipart/form-data; boundary=xyz", body), 5),
              answered("Upload of info.json refused: the hub serves that name itself\n"
                       "Upload of api/module.json refused: the hub serves that name itself\n"));
    EXPECT_EQ(mem.files, (std::map<std::string, std::string>{{"ok.txt", "kept"}}));
    ASSERT_EQ(mem.open.size(), 1u) << "a refused name is never created";
    EXPECT_NE(logText().find("Upload of info.json refused: the hub serves that name itself\n"), std::string::npos);
}

// A client that reads none of its answer while it sends: a line that
// finds no room is lost, and the answer then never gets its last chunk, so
// that it reads as cut off rather than as whole.
TEST_F(Multipart, AnAnswerThatLostALineNeverSaysItIsWhole)
{
    std::string body;
    // More refusal lines (each over 50 bytes) than the send FIFO holds.
    const int parts = NIC_TX_FIFO_SIZE / 50 + 20;
    for (int k = 0; k < parts; k++) {
        std::string name = "page" + std::to_string(k) + ".json";
        mem.servedAhead.insert(name);
        body += part("xyz", "form-data; name=\"" + name + "\"", "x");
    }
    body += "--xyz--\r\n";
    Client c;
    c.send(request("multipart/form-data; boundary=xyz", body));
    for (int round = 0; round < 2000 && !c.closedByServer(); round++) {
        c.feed();
        HttpServerPoll();
    }
    ASSERT_TRUE(c.closedByServer());
    std::string out = c.take();
    EXPECT_EQ(out.rfind(OK_HEAD, 0), 0u) << out;
    EXPECT_NE(out.find("Upload of page0.json refused: the hub serves that name itself\n"), std::string::npos);
    EXPECT_EQ(out.find("page" + std::to_string(parts - 1) + ".json"), std::string::npos)
        << "the lines that found no room are lost";
    EXPECT_EQ(out.find("\r\n0\r\n\r\n"), std::string::npos) << "no last chunk";
    EXPECT_NE(logText().find("Upload answer left without its end: a line of it found no room\n"), std::string::npos);
}

TEST_F(Multipart, AnswersRepeatANameOnlyAsTextInTheHtmlPage)
{
    // The answer is text/html (the firmware part's result is a page): a
    // name the client sent must not become markup in it.
    const std::string name = "../<img src=x onerror=alert(1)>&'.txt";
    const std::string shown = "../&#060;img src=x onerror=alert(1)&#062;&#038;&#039;.txt";
    struct Case {
        const char *what;
        void (*setUp)();
        std::string answer;
    } cases[] = {
        {"refused", [] { mem.refuseAll = true; }, "Upload of " + shown + " refused: cannot be stored\n"},
        {"full", [] { mem.capacity = 10; }, "Upload of " + shown + " failed (FS full?)\n"},
        {"commit failed", [] { mem.commitFails = true; }, "Upload of " + shown + " failed\n"},
        {"stored, not kept", [] { mem.notKept = true; },
         "Upload of " + shown + " is stored but not kept: the User container file cannot be written\n"},
        {"a control byte besides", nullptr,
         "Upload of " + shown.substr(0, shown.size() - 4) + "_.txt refused: cannot be stored\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SetUp();
        if (k.setUp)
            k.setUp();
        std::string n = k.setUp ? name : name.substr(0, name.size() - 4) + "\x01.txt";
        Client c;
        std::string out = run(c,
                              request("multipart/form-data; boundary=xyz",
                                      part("xyz", "form-data; name=\"" + n + "\"", std::string(100, 'd')) + "--xyz--"),
                              1);
        EXPECT_EQ(out, answered(k.answer));
        expectNothingOpen();
    }
}

} // namespace
