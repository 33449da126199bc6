// The settings file and client assignments over any bytes: an input that
// begins with '?' is a query applied to the network function, anything
// else is a settings file loaded at start-up. Either way the own functions
// must still render afterwards, and a restore brings back the saved state.
#include "host/hubmain.h"
#include "host/options.h"
#include "httpsupport/attrs.h"
#include "httpsupport/httpreq.h"
#include "httpsupport/render.h"
#include "httpsupport/settings.h"
#include "httpsupport/settingsfile.h"
#include "oslib/hublog.h"
#include "oslib/nic_os.h"
#include "qapi/qapi.h"
#include "qapi/qhash.h"
#include "quiet_start.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

char settingsFolder[] = "/tmp/fuzz-settings-XXXXXX";
std::string settingsPath;

// Removes the folder with the settings file and what the hub kept aside
// beside it (the inputs it could not read, as "<file>.unreadable*").
void removeSettingsFolder()
{
    DIR *dir = opendir(settingsFolder);
    if (dir) {
        while (const dirent *entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlink((std::string(settingsFolder) + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(settingsFolder);
}

void setUp()
{
    if (!fuzzrig::quietStart())
        return;
    const uint8_t id[4] = {0x91, 0x4A, 0x33, 0x44};
    memcpy(HubLocalId, id, 4);
    if (!mkdtemp(settingsFolder))
        abort();
    // Each fuzzing process has a folder of its own: it goes when the
    // process ends.
    atexit(removeSettingsFolder);
    settingsPath = std::string(settingsFolder) + "/settings.dat";
    settingsFilePaths.settings = settingsPath.c_str();
    qHashSetup();
    NicChanInit();
    HttpServerInit();
    ApiServerInstall();
    SettingsInit();
    OwnAttrsApplyDefaults();
    OwnAttrsSetPorts(4444, 4443);
    SettingsCommit();
}

void mustRender(const char *path)
{
    char *body = LoopbackFetch(path);
    if (!body || body[0] != '{')
        abort();
    free(body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    if (size > 0 && data[0] == '?') {
        HttpReq req{};
        req.handle.store(STRYM_NONE);
        req.node = req.curNode = &apiNetworkNode;
        req.flags = REQ_F_ADMIN;
        size_t n = size - 1 < HTTP_TEXT_SIZE - 3 ? size - 1 : HTTP_TEXT_SIZE - 3;
        char text[HTTP_TEXT_SIZE] = {};
        memcpy(text, data + 1, n);
        UrlDecodeArgs(text, sizeof text);
        ApiApplyQuery(&req, text);
        OwnCountdowns().rebootSecondsLeft = 0;
        OwnCountdowns().osShutdownSecondsLeft = 0;
    } else {
        FILE *f = fopen(settingsPath.c_str(), "wb");
        if (!f)
            abort();
        fwrite(data, 1, size, f);
        fclose(f);
        SettingsFileLoad();
    }
    mustRender("api/module.json");
    mustRender("api/network.json");
    SettingsRestore();
    return 0;
}
