// The renderer: golden replies of the module and network functions and of
// the whole tree in all six forms, the same bytes whatever the room per
// turn, lists that change under a reply in progress, and the attributes of
// white- and yellow-page entries.
#include "api_support.h"

#include <random>

using namespace apitest;

namespace {

const char *const FORM_EXT[6] = {"json", "html", "js", "jzon", "xml", "txt"};

std::string goldenPath(const std::string &name, int form)
{
    return std::string(NODEHARBOR_SOURCE_DIR) + "/tests/unit/golden/api_" + name + "." + FORM_EXT[form];
}

// Compares with the golden file; NODEHARBOR_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string &name, int form, const std::string &text)
{
    std::string path = goldenPath(name, form);
    if (getenv("NODEHARBOR_UPDATE_GOLDEN")) {
        writeFile(path, text);
        return;
    }
    std::string golden = readFile(path);
    ASSERT_FALSE(golden.empty()) << path;
    EXPECT_EQ(text, golden) << path;
}

class Render : public ApiHub {
protected:
    void SetUp() override
    {
        ApiHub::SetUp();
        startSettings();
    }
    // Values other than the defaults, so that every type shows its form.
    void setSamples()
    {
        for (const char *q :
             {"api/module.json?logicalName=bench&beacon=1&userVar=-7",
              "api/network.json?ipConfig=STATIC:192.168.1.10/24/192.168.1.1&primaryDNS=9.9.9.9",
              "api/network.json?adminPassword=s3cret&callbackCredentials=md5:pw&discoverable=1",
              "api/network.json?callbackUrl=http://collector/in%3Fa%3D1%26b%3D%3C2%3E&callbackMethod=GET",
              "api/network.json?callbackEncoding=INFLUXDB&callbackSchedule=every%205m/1h&defaultPage=x.html"})
            ASSERT_TRUE(get(q).has_value()) << q;
        const uint8_t v[6] = {'5', 0, 0, 0, 0, 0};
        memcpy(networkAttrs.value, v, 6);
    }
};

} // namespace

TEST_F(Render, TheModuleAndNetworkFunctionsInEveryForm)
{
    setSamples();
    for (int form = 0; form < 6; form++) {
        SCOPED_TRACE(FORM_EXT[form]);
        expectGolden("module", form, render(&apiModuleNode, form));
        expectGolden("network", form, render(&apiNetworkNode, form));
    }
    // The checks a reader makes of the goldens.
    std::string txt = render(&apiModuleNode, 5);
    EXPECT_EQ(txt.substr(0, 39), "*** module\r\nproductName: \"Nodeharbor\"\r\n");
    EXPECT_EQ(txt.substr(txt.size() - 15), "userVar: -7\r\n\r\n");
    std::string html = render(&apiModuleNode, 1);
    const std::string head =
        "<!DOCTYPE html><link href='/edithtml.css' rel=stylesheet type='text/css'/><SCRIPT src='../edithtml.js'>"
        "</SCRIPT><SCRIPT src='/js/edit.js'></SCRIPT><BODY onload='rescroll()'><form method=get action='module'>"
        "<INPUT type=hidden name=scr><INPUT type=hidden name=ctx><meta charset=utf-8><dl name=module class=interface>"
        "<h4>module ";
    EXPECT_EQ(html.substr(0, head.size()), head);
    EXPECT_NE(html.find("<div name=logicalName><dt>logicalName:</dt><dd>bench</dd><a href='javascript:' "
                        "onclick='edit(this,1)'>edit</a></div>\n"),
              std::string::npos);
    EXPECT_EQ(html.substr(html.size() - 14), "</dl>\r\n</FORM>");
    std::string xml = render(&apiModuleNode, 4);
    const std::string prolog = "<?xml version=\"1.0\"?>\r\n<module>\n<productName>Nodeharbor</productName>\n";
    EXPECT_EQ(xml.substr(0, prolog.size()), prolog);
}

TEST_F(Render, OneAttributeIsItsValueAlone)
{
    struct Case {
        ApiNode *node;
        uint16_t id;
        int form;
        const char *expect;
    } cases[] = {
        {&apiModuleNode, ATTR_LUMINOSITY, 0, "50"},
        {&apiModuleNode, ATTR_LUMINOSITY, 5, "50%"},
        {&apiModuleNode, ATTR_PRODUCT_ID, 2, "0x0000"},
        {&apiModuleNode, ATTR_PERSISTENT_SETTINGS, 1, "LOADED"},
        {&apiNetworkNode, ATTR_CALLBACK_SCHEDULE, 0, "\"after 3s/600s\""},
        {&apiNetworkNode, ATTR_CALLBACK_SCHEDULE, 5, "after 3s/600s"},
        {&apiNetworkNode, ATTR_DISCOVERABLE, 4, "FALSE"},
        {&apiNetworkNode, ATTR_MAC_ADDRESS, 0, "\"00:00:00:00:00:00\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(render(c.node, c.form, c.id), c.expect) << c.id << " in form " << c.form;
    EXPECT_EQ(get("api/module/luminosity.json").value_or(""), "50");
    EXPECT_EQ(get("api/network/httpPort").value_or(""), "4444");
}

TEST_F(Render, TheWholeTreeInEveryForm)
{
    registerDevices();
    setSamples();
    for (int form = 0; form < 6; form++)
        expectGolden("tree", form, render(&apiRootNode, form));
    std::string json = render(&apiRootNode, 0);
    EXPECT_EQ(json.substr(0, 39), "{\n\"module\":{\"productName\":\"Nodeharbor\",");
    EXPECT_NE(json.find("},\n\"network\":{"), std::string::npos);
    EXPECT_NE(
        json.find("\"services\":{\n\"whitePages\":[\n{\"serialNumber\":\"NODEHBR2-0123456789\",\"logicalName\":\"\","
                  "\"productName\":\"Nodeharbor\",\"productId\":0,\"networkUrl\":\"/api\",\"beacon\":0,\"index\":0},"),
        std::string::npos);
    EXPECT_EQ(json.find("\"Module\""), std::string::npos);
    EXPECT_EQ(json.substr(json.size() - 5), "}]}}}");
    // The compact form drops every name but those inside yellowPages.
    std::string jzon = render(&apiRootNode, 3);
    EXPECT_NE(jzon.find("]],\n{\n\"Files\":[\n[0,\""), std::string::npos) << jzon;
    EXPECT_EQ(jzon.find("\"module\""), std::string::npos);
    EXPECT_EQ(jzon.find("\"yellowPages\""), std::string::npos);
    std::string txt = render(&apiRootNode, 5);
    EXPECT_NE(txt.find("*** services\r\n=> whitePages\r\n=> yellowPages\r\n\r\n"), std::string::npos);
    EXPECT_NE(txt.find("*** whitePages[1]\r\nserialNumber: \"TEMPER01-12345\"\r\n"), std::string::npos);
    EXPECT_NE(txt.find("*** Temperature[0]\r\n"), std::string::npos);
    std::string xml = render(&apiRootNode, 4);
    EXPECT_NE(xml.find("<whitePages>\n<whitePage>\n<serialNumber>"), std::string::npos);
    EXPECT_NE(xml.find("<Relay>\n<ypEntry>\n<baseType>FUNCTION</baseType>"), std::string::npos);
    EXPECT_NE(render(&apiRootNode, 1).find("<dl name=entry #1 class=interface>"), std::string::npos);
}

TEST_F(Render, TheSameBytesWhateverTheRoomPerTurn)
{
    registerDevices();
    setSamples();
    std::mt19937 rng(7);
    for (int form = 0; form < 6; form++) {
        SCOPED_TRACE(FORM_EXT[form]);
        for (ApiNode *node : {&apiRootNode, &apiModuleNode, &apiNetworkNode, &apiWhitePagesNode, &apiYellowPagesNode,
                              &apiByNameNode, &apiBySerialNode}) {
            std::string whole = render(node, form);
            // The HTML head is one piece of some 300 bytes: that form needs
            // the room of its largest piece.
            uint16_t most = form == 1 ? 400 : 64;
            int calls = 0;
            std::string pieces = render(
                node, form, 0xFFFF, [&] { return uint16_t(1 + rng() % most); }, &calls);
            EXPECT_EQ(pieces, whole) << node->name;
            EXPECT_GT(calls, int(whole.size() / most)) << node->name;
            // A steady 64 bytes as well, for the forms whose pieces all fit.
            if (form != 1) {
                EXPECT_EQ(render(node, form, 0xFFFF, [] { return uint16_t(64); }), whole) << node->name;
            }
        }
    }
}

TEST_F(Render, AListThatChangesUnderAReplyInProgressStillEndsWell)
{
    registerDevices();
    // Stop inside the second white page, then take that device away.
    int turn = 0;
    std::string out = render(&apiWhitePagesNode, 0, 0xFFFF, [&]() -> uint16_t {
        if (++turn == 12) {
            qWhitePagesHold();
            qWhitePagesMarkRemoved(qhashtest::ref("TEMPER01-12345"));
            qWhitePagesRelease(); // the last hold: purged now
        }
        return 40;
    });
    EXPECT_EQ(out.front(), '[') << out;
    EXPECT_EQ(out.substr(out.size() - 2), "}]") << out;
    // The entry that was in progress is finished with what a missing
    // record reads.
    EXPECT_NE(out.find("{\"serialNumber\":\"RELAYHI1-00042\",\"logicalName\":\"\",\"productName\":\"Temper-X\","
                       "\"productId\":43,\"networkUrl\":255,\"beacon\":255,\"index\":255}]"),
              std::string::npos)
        << out;
    // A record that is no longer a white page reads 255.
    qBlockRef gone = qHashAllocBlock();
    HttpReq req{};
    req.handle.store(StrymMake(NIC_VLO0, 0, 0));
    ASSERT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
    for (uint16_t id : {ATTR_WP_SERIAL_NUMBER, ATTR_WP_PRODUCT_ID, ATTR_ENTRY_INDEX})
        EXPECT_EQ(ApiGetListAttr(&req, &apiWhitePagesNode, gone, id, uint16_t(DictAttrName(id, nullptr) & 0xFF), 0), 0);
    char buf[64] = {};
    NicLoopClientRead(NIC_VLO0, buf, sizeof buf - 1);
    EXPECT_STREQ(buf, "\"\"255255");
    NicLoopClientClose(NIC_VLO0);
    NicLoopRelease(NIC_VLO0);
}

TEST_F(Render, EntriesShowTheirPages)
{
    registerDevices();
    std::string wp = render(&apiWhitePagesNode, 0);
    EXPECT_NE(wp.find("{\"serialNumber\":\"TEMPER01-12345\",\"logicalName\":\"lab\",\"productName\":\"Temper-X\","
                      "\"productId\":43,\"networkUrl\":\"/bySerial/TEMPER01-12345/api\",\"beacon\":0,\"index\":1}"),
              std::string::npos)
        << wp;
    EXPECT_NE(wp.find("\"beacon\":1,\"index\":2}"), std::string::npos);
    std::string yp = render(&apiYellowPagesNode, 0);
    EXPECT_NE(yp.find("\"Temperature\":[\n{\"baseType\":1,\"hardwareId\":\"TEMPER01-12345.temperature1\","
                      "\"logicalName\":\"room\",\"advertisedValue\":\"21.5\",\"index\":1},"),
              std::string::npos)
        << yp;
    EXPECT_NE(yp.find("\"Network\":[\n{\"baseType\":0,\"hardwareId\":\"NODEHBR2-0123456789.network\""),
              std::string::npos);
    // byName and bySerial list the devices but the hub's own.
    EXPECT_EQ(render(&apiByNameNode, 0), "{\n\"lab\":{},\n\"\":{}}");
    EXPECT_EQ(render(&apiBySerialNode, 5), "*** bySerial\r\n=> TEMPER01-12345\r\n=> RELAYHI1-00042\r\n\r\n"
                                           "*** TEMPER01-12345\r\n\r\n\r\n*** RELAYHI1-00042\r\n\r\n\r\n\r\n");
}

namespace {

// A hub with more devices than fit the short position codes: four devices
// of fourteen temperature functions each put 56 entries into one category,
// so the resume word carries positions past 31.
class RenderLarge : public Render {
protected:
    void SetUp() override
    {
        Render::SetUp();
        registerDevices();
        setSamples();
        using qhashtest::ref;
        for (int d = 0; d < 4; d++) {
            std::string serial = "SIMDEV0" + std::to_string(d) + "-0000" + std::to_string(d);
            std::string name = "d" + std::to_string(d);
            qHashRef s = ref(serial.c_str());
            ASSERT_GE(
                qWhitePagesRegister(-1, s, ref(name.c_str()), ref("SimModule"), 0x42, qHashLocalUrl(uint16_t(s)), 0),
                0);
            qYellowPagesRegister(ref("Module"), s, ref("module"), ref(""), 0, -1, nullptr);
            for (int f = 1; f <= 14; f++) {
                std::string id = "temperature" + std::to_string(f);
                std::string logical = name + "_sensor_name_" + std::to_string(f);
                std::string value = std::to_string(f) + ".5";
                uint8_t v[6] = {};
                memcpy(v, value.data(), value.size());
                qYellowPagesRegister(ref("Temperature"), s, ref(id.c_str()), ref(logical.c_str()), 1, f - 1, v);
            }
        }
    }

    // Renders node through vlo0 to a reader that takes at most n bytes a
    // turn: what the renderer wrote beyond that waits in the reply FIFO, so
    // the room of each turn is what the reader took.
    std::string drained(ApiNode *node, int outType, uint16_t n)
    {
        EXPECT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
        HttpReq req{};
        req.handle.store(StrymMake(NIC_VLO0, 0, 0));
        req.streamHandle.store(STRYM_NONE);
        req.node = node;
        req.curNode = node;
        req.contentType = outType;
        req.attrId = 0xFFFF;
        req.flags = REQ_F_ADMIN;
        std::string out;
        char name[API_NAME_BUFFER];
        char buf[NIC_LOOP_REPLY_SIZE];
        int rc = REQ_STEP_AGAIN;
        for (int turn = 0; rc != REQ_STEP_DONE && turn < 400000; turn++) {
            rc = ApiRenderPage(&req, name);
            out.append(buf, NicLoopClientRead(NIC_VLO0, buf, n));
        }
        EXPECT_EQ(rc, REQ_STEP_DONE) << "render does not end";
        for (uint16_t got; (got = NicLoopClientRead(NIC_VLO0, buf, sizeof buf)) > 0;)
            out.append(buf, got);
        NicLoopClientClose(NIC_VLO0);
        NicLoopRelease(NIC_VLO0);
        return out;
    }

    // A whole GET on lo0 (the callback client's loopback, served by slot 1)
    // whose reader takes at most n bytes a turn (0: all there is).
    std::string lo0Get(const std::string &path, uint16_t n)
    {
        std::string request = "GET " + path + " HTTP/1.1\r\n\r\n";
        EXPECT_EQ(NicLoopOpen(NIC_LO0, 0), 0);
        EXPECT_EQ(NicLoopClientWrite(NIC_LO0, request.data(), uint16_t(request.size())), request.size());
        std::string reply;
        char buf[NIC_LOOP_REPLY_SIZE];
        uint16_t take = n ? n : uint16_t(sizeof buf);
        for (int turn = 0; turn < 400000; turn++) {
            HttpServerPollSlot(HTTP_LO0_SLOT);
            reply.append(buf, NicLoopClientRead(NIC_LO0, buf, take));
            if (NicLoop(NIC_LO0)->state.load() != LOOP_OPEN)
                break;
        }
        for (uint16_t got; (got = NicLoopClientRead(NIC_LO0, buf, sizeof buf)) > 0;)
            reply.append(buf, got);
        NicLoopIsDone(NIC_LO0);
        NicLoopClientClose(NIC_LO0);
        return reply;
    }
};

// Where two answers part, with some bytes of each around it (a whole tree
// is too long to show).
std::string firstDifference(const std::string &got, const std::string &want)
{
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    size_t from = at < 80 ? 0 : at - 80;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(at) + ":\n got: " + got.substr(from, 160) + "\nwant: " + want.substr(from, 160);
}

// Reader paces from one byte a turn up to more than the reply FIFO holds:
// each stops the render at other pieces.
std::vector<uint16_t> readerPaces()
{
    std::vector<uint16_t> paces;
    for (uint16_t n = 1; n < 100; n += 3)
        paces.push_back(n);
    for (uint16_t n : {128, 200, 333, 512, 1000, 1279, 2047, 4095})
        paces.push_back(n);
    return paces;
}

} // namespace

TEST_F(RenderLarge, EveryNodeAndFormIsTheSameAtEveryReaderPace)
{
    std::string yp = render(&apiYellowPagesNode, 0);
    size_t entries = 0;
    for (size_t at = 0; (at = yp.find("\"baseType\":1,", at)) != std::string::npos; at++)
        entries++;
    ASSERT_EQ(entries, 58u) << yp; // the 56, and the two of registerDevices
    for (int form = 0; form < 6; form++) {
        for (ApiNode *node : {&apiRootNode, &apiServicesNode, &apiWhitePagesNode, &apiYellowPagesNode, &apiModuleNode,
                              &apiNetworkNode, &apiBySerialNode}) {
            std::string whole = render(node, form);
            for (uint16_t n : readerPaces()) {
                std::string got = drained(node, form, n);
                ASSERT_TRUE(got == whole) << node->name << "." << FORM_EXT[form] << " read " << n << " bytes a turn, "
                                          << firstDifference(got, whole);
            }
        }
    }
}

// The callback client reads the tree through lo0: the whole answer,
// header and body, is the same whatever its pace, in every form.
TEST_F(RenderLarge, AnswersOnLo0AreTheSameAtEveryReaderPace)
{
    for (const char *path : {"/api.json", "/api.txt", "/api.xml", "/api.html", "/api.js", "/api.json?fw=45343",
                             "/api/services.json", "/api/services/yellowPages.json", "/api/services/yellowPages.xml"}) {
        std::string whole = lo0Get(path, 0);
        ASSERT_EQ(whole.substr(0, 15), "HTTP/1.1 200 OK") << path;
        ASSERT_GT(whole.size(), size_t(NIC_LOOP_REPLY_SIZE)) << path;
        for (uint16_t n : readerPaces()) {
            std::string got = lo0Get(path, n);
            ASSERT_TRUE(got == whole) << path << " read " << n << " bytes a turn, " << firstDifference(got, whole);
        }
    }
}

// Past 1023 entries a list position takes the longest code.
TEST_F(RenderLarge, ACategoryOfMoreThanAThousandEntries)
{
    using qhashtest::ref;
    for (int d = 4; d < 80; d++) {
        std::string serial = "BULKDEV" + std::to_string(d / 10) + "-0000" + std::to_string(d % 10);
        qHashRef s = ref(serial.c_str());
        ASSERT_GE(qWhitePagesRegister(-1, s, ref(""), ref("SimModule"), 0x42, qHashLocalUrl(uint16_t(s)), 0), 0);
        for (int f = 1; f <= 14; f++)
            qYellowPagesRegister(ref("Temperature"), s, ref(("temperature" + std::to_string(f)).c_str()), ref(""), 1,
                                 f - 1, nullptr);
    }
    std::string whole = render(&apiYellowPagesNode, 0);
    size_t entries = 0;
    for (size_t at = 0; (at = whole.find("\"baseType\":1,", at)) != std::string::npos; at++)
        entries++;
    ASSERT_GT(entries, 1024u);
    for (uint16_t n : {7, 64, 1000}) {
        std::string got = drained(&apiYellowPagesNode, 0, n);
        ASSERT_TRUE(got == whole) << "read " << n << " bytes a turn, " << firstDifference(got, whole);
    }
}
