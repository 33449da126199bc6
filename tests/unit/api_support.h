// A hub's /api in process: the hash table and pages, the channels with the
// loopbacks, the HTTP server with the /api tree plugged in, the settings
// started and the defaults of the hub initialisation applied, a settings
// file in a temporary folder, and a frozen clock (upTime reads 0).
// Requests go through vlo0 and request slot 0, as the settings file's do.
#pragma once

#include "host/options.h"
#include "httpsupport/apitree.h"
#include "httpsupport/attrs.h"
#include "httpsupport/httpreq.h"
#include "httpsupport/render.h"
#include "httpsupport/settings.h"
#include "httpsupport/settingsfile.h"
#include "net_support.h"
#include "oslib/hublog.h"
#include "oslib/nic_os.h"
#include "qhash_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace apitest {

inline std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// The value text of member name in a flat JSON object ("" when absent):
// strings with their quotes, numbers as they stand.
inline std::string member(const std::string &json, const std::string &name)
{
    std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return "";
    size_t v = at + key.size();
    size_t end = v;
    if (json[v] == '"') {
        end = v + 1;
        while (end < json.size() && json[end] != '"')
            end += json[end] == '\\' ? 2 : 1;
        end++;
    } else {
        while (end < json.size() && json[end] != ',' && json[end] != '}')
            end++;
    }
    return json.substr(v, end - v);
}

class ApiHub : public qhashtest::HashFixture {
protected:
    void SetUp() override
    {
        HashFixture::SetUp();
        nettest::freezeClock();
        const uint8_t id[4] = {0x91, 0x4A, 0x33, 0x44};
        memcpy(HubLocalId, id, 4);
        char tmpl[] = "/tmp/nhapi-XXXXXX";
        dir = mkdtemp(tmpl);
        settingsPath = dir + "/settings.dat";
        settingsFilePaths.settings = settingsPath.c_str();
        settingsFilePaths.templ = nullptr;
        LogInit();
        NicChanInit();
        HttpServerInit();
        ApiServerInstall();
    }
    // What the hub initialisation does with the settings, after the
    // functions a test drops are gone.
    void startSettings(bool load = false)
    {
        SettingsInit();
        OwnAttrsApplyDefaults();
        if (load)
            SettingsFileLoad();
        OwnAttrsSetPorts(4444, 4443);
        SettingsCommit();
    }
    void TearDown() override
    {
        settingsFilePaths.settings = nullptr;
        settingsFilePaths.templ = nullptr;
        attrHooks = AttrHooks{};
        nettest::resetClock();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        HashFixture::TearDown();
    }

    // GET on vlo0: the body when the answer was "OK", else nullopt.
    std::optional<std::string> get(const std::string &path)
    {
        char *body = LoopbackFetch(path.c_str());
        if (!body)
            return std::nullopt;
        std::string s = body;
        free(body);
        return s;
    }
    std::string json(const std::string &function) { return get("api/" + function + ".json").value_or("<none>"); }
    std::string attr(const std::string &function, const std::string &name) { return member(json(function), name); }

    // A whole request (request line, headers, body) on a loopback: vlo0
    // (slot 0, secrets shown) or lo0 (slot 1, as the callback client asks,
    // secrets masked); the answer.
    std::string rawRequest(const std::string &request, int channel = NIC_VLO0)
    {
        int slot = channel == NIC_VLO0 ? HTTP_VLO0_SLOT : HTTP_LO0_SLOT;
        EXPECT_EQ(NicLoopOpen(channel, channel == NIC_VLO0 ? 1 : 0), 0);
        EXPECT_EQ(NicLoopClientWrite(channel, request.data(), uint16_t(request.size())), request.size());
        std::string reply;
        char buf[512];
        for (int turn = 0; turn < 1000; turn++) {
            HttpServerPollSlot(slot);
            for (uint16_t n; (n = NicLoopClientRead(channel, buf, sizeof buf)) > 0;)
                reply.append(buf, n);
            uint32_t st = NicLoop(channel)->state.load();
            if (st != LOOP_OPEN)
                break;
        }
        NicLoopIsDone(channel);
        NicLoopClientClose(channel);
        return reply;
    }

    // The log text since the start of the test.
    std::string logText()
    {
        std::string s(LOG_RING_SIZE, '\0');
        s.resize(LogRingRead(0, s.data(), s.size()));
        return s;
    }

    // The hub's own device and functions in the pages, as the hub
    // initialisation registers them, and two USB devices with functions.
    void registerDevices()
    {
        using qhashtest::ref;
        qHashRef hub = ref(hubSerialNumber);
        ASSERT_GE(qWhitePagesRegister(0, hub, ref(""), ref("Nodeharbor"), 0, qHashLocalUrl(0xFFFF), 0), 0);
        qYellowPagesRegister(ref("Module"), hub, ref("module"), ref(""), 0, -1, nullptr);
        int index = 0;
        for (ApiNode *n = ApiOwnFunctions()->nextOwn; n; n = n->nextOwn) {
            std::string cls = n->name;
            cls[0] = char(cls[0] & ~0x20);
            qYellowPagesRegister(ref(cls.c_str()), hub, ref(n->name), ref(""), 0, ++index, nullptr);
        }
        const uint8_t hot[6] = {'2', '1', '.', '5', 0, 0};
        for (const char *serial : {"TEMPER01-12345", "RELAYHI1-00042"}) {
            qHashRef s = ref(serial);
            ASSERT_GE(qWhitePagesRegister(-1, s, ref(serial[0] == 'T' ? "lab" : ""), ref("Temper-X"), 0x2B,
                                          qHashLocalUrl(uint16_t(s)), serial[0] == 'R' ? 1 : 0),
                      0);
            qYellowPagesRegister(ref("Module"), s, ref("module"), ref(""), 0, -1, nullptr);
            if (serial[0] == 'T') {
                qYellowPagesRegister(ref("Temperature"), s, ref("temperature1"), ref("room"), 1, 1, hot);
                qYellowPagesRegister(ref("Temperature"), s, ref("temperature2"), ref(""), 1, 2, nullptr);
            } else {
                qYellowPagesRegister(ref("Relay"), s, ref("relay1"), ref("pump"), 0, 1, nullptr);
            }
        }
    }

    // Renders node in outType through a request on vlo0 whose room per
    // call is given by room() (0: all the reply FIFO has), as the HTTP
    // server's body state would call it turn after turn.
    std::string render(ApiNode *node, int outType, uint16_t attrId = 0xFFFF,
                       const std::function<uint16_t()> &room = nullptr, int *calls = nullptr)
    {
        EXPECT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
        HttpReq req{};
        req.handle.store(StrymMake(NIC_VLO0, 0, 0));
        req.streamHandle.store(STRYM_NONE);
        req.node = node;
        req.curNode = node;
        req.contentType = outType;
        req.attrId = attrId;
        req.flags = REQ_F_ADMIN;
        LoopChan *loop = NicLoop(NIC_VLO0);
        std::string out;
        char name[API_NAME_BUFFER];
        char buf[NIC_LOOP_REPLY_SIZE];
        int n = 0;
        for (;; n++) {
            uint16_t filler = 0;
            if (room) {
                uint16_t want = room();
                filler = uint16_t(NIC_LOOP_REPLY_SIZE - want);
                std::string junk(filler, '#');
                qFifoPut(&loop->replyFifo, junk.data(), filler);
            }
            int rc = ApiRenderPage(&req, name);
            qFifoTake(&loop->replyFifo, nullptr, filler);
            uint16_t got = qFifoTake(&loop->replyFifo, buf, sizeof buf);
            out.append(buf, got);
            if (rc == 0)
                break;
            if (n > 200000) {
                ADD_FAILURE() << "render does not end";
                break;
            }
        }
        if (calls)
            *calls = n + 1;
        NicLoopClientClose(NIC_VLO0);
        NicLoopRelease(NIC_VLO0);
        return out;
    }

    std::string dir;
    std::string settingsPath;
};

} // namespace apitest
