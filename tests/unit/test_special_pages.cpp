// The special pages' body writers against a client that drains only a few
// bytes per poll: every page resumes where it stopped, so the output is
// the same for every drain size; and the owners' table.
#include "http_support.h"
#include "httpsupport/format.h"
#include "oslib/hublog.h"
#include "qhttpsrv/specialpages.h"

#include <gtest/gtest.h>

#include <string>

using namespace httptest;

namespace {

class SpecialPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetServer();
        SpecialPagesInstall();
    }

    std::string body(const std::string &path, size_t drain)
    {
        Client c;
        std::string out = talk(c, "GET " + path + " HTTP/1.1\r\n\r\n", drain);
        size_t end = out.find("\r\n\r\n");
        return end == std::string::npos ? "<no header>" : out.substr(end + 4);
    }
};

// The log ring wraps when it is given more than it holds; the page is the
// same text whether it leaves in 64-byte pieces or a few bytes at a time.
TEST_F(SpecialPages, LogAndInfoPagesAreTheSameForEveryDrainSize)
{
    for (int i = 0; i < 2000; i++)
        LogPrintf("log line %05d of the test\n", i);
    uint32_t total = LogRing->total;
    ASSERT_GT(total, uint32_t(LOG_RING_SIZE));
    const std::string paths[] = {"/logs.txt?pos=0", "/logs.txt?pos=" + std::to_string(total - 100), "/info.json"};
    for (const std::string &path : paths) {
        std::string whole = body(path, 0);
        for (size_t drain : {1u, 7u, 63u, 200u})
            EXPECT_EQ(body(path, drain), whole) << path << " drained " << drain << " bytes per poll";
    }
    std::string wrapped = body("/logs.txt?pos=0", 0);
    EXPECT_EQ(wrapped.substr(0, 6), "[...]\n");
    EXPECT_EQ(wrapped.size(), 6u + LOG_RING_SIZE + 2 + std::to_string(total).size());
}

TEST_F(SpecialPages, PatternPageCountsDownWhateverTheDrain)
{
    for (size_t drain : {0u, 3u, 31u}) {
        std::string b = body("/xdbg.txt", drain);
        ASSERT_EQ(b.size() % 2, 0u);
        uint32_t g = uint32_t(b.size() / 2);
        ASSERT_GE(g, 32768u);
        std::string want;
        for (; g > 0; g--) {
            if (g % 64 == 0)
                want += "\r\n";
            else
                want += {char(63 + ((g >> 6) % 64)), char(32 + (g % 64))};
        }
        EXPECT_EQ(b, want) << "drained " << drain;
    }
}

int ownerCalls = 0;
int ownerEnds = 0;
int ownerBody(HttpReq *req)
{
    ownerCalls++;
    return ReqPutStr(req, "owned") == REQ_NO_ROOM ? 2 : 0;
}
void ownerEnd(HttpReq *) { ownerEnds++; }

// A registered owner replaces the empty answer and is told when its
// request ends; the other pages keep theirs.
TEST_F(SpecialPages, RegisteredOwnerServesItsPage)
{
    ownerCalls = ownerEnds = 0;
    EXPECT_EQ(body("/files.json", 0), "[]");
    SpecialPageRegister(PAGE_FILES, ownerBody, ownerEnd);
    EXPECT_EQ(body("/files.json", 0), "owned");
    EXPECT_EQ(ownerCalls, 1);
    EXPECT_EQ(ownerEnds, 1);
    EXPECT_EQ(body("/testcb.txt", 0), "Bad URL");
}

} // namespace
