"""The hub's own /api with curl: defaults, setters, the output forms, the
settings file across restarts, passwords with digest authentication, and
settings files that are broken."""
import hashlib
import json
import os
import re
import signal
import socket
import stat
import subprocess
import xml.dom.minidom

import cbpeers
from hubtest import settings_folder

SERIAL = "NODEHBR2-" + hashlib.md5(socket.gethostname().encode()).hexdigest()[:10]
CHALLENGE = re.compile(r'^WWW-Authenticate: Digest realm="%s", qop="auth", nonce="[A-Za-z0-9+/]{32}", '
                       r'opaque="dGVzc2FsaW5l"\r$' % SERIAL, re.M)
SCRAMBLED = re.compile(r"^[A-Za-z0-9+/]{22}==$")

MODULE_KEYS = ["productName", "serialNumber", "logicalName", "productId", "productRelease", "firmwareRelease",
               "persistentSettings", "luminosity", "beacon", "upTime", "usbCurrent", "rebootCountdown", "userVar"]
NETWORK_KEYS = ["logicalName", "advertisedValue", "readiness", "macAddress", "ipAddress", "subnetMask", "router",
                "ipConfig", "primaryDNS", "secondaryDNS", "ntpServer", "userPassword", "adminPassword", "httpPort",
                "httpsPort", "defaultPage", "discoverable", "wwwWatchdogDelay", "callbackUrl", "callbackMethod",
                "callbackEncoding", "callbackCredentials", "callbackInitialDelay", "callbackSchedule",
                "callbackMinDelay", "callbackMaxDelay", "poeCurrent"]


def start(hub_factory, *args, env=None):
    hub = hub_factory("-y", *args, env=env)
    hub.wait_serving()
    return hub


def get_json(hub, path, *opts):
    return json.loads(cbpeers.curl(hub, *opts, path=path, check=True).text, object_pairs_hook=lambda pairs: pairs)


def as_dict(pairs):
    return dict(pairs)


def settings_file(hub):
    return os.path.join(settings_folder(hub.appdata), ".nodeharbor.dat")


def restart(hub_factory, hub, *args):
    hub.signal(signal.SIGINT)
    assert hub.wait(15) == 0
    return start(hub_factory, *args, env={"APPDATA": hub.appdata})


def test_module_and_network_defaults(hub_factory):
    hub = start(hub_factory)
    raw = cbpeers.curl(hub, path="/api/module.json", check=True).text
    assert raw.startswith('{"productName":"Nodeharbor","serialNumber":"')
    pairs = json.loads(raw, object_pairs_hook=lambda p: p)
    assert [k for k, _ in pairs] == MODULE_KEYS
    module = dict(pairs)
    assert isinstance(module.pop("upTime"), int)
    assert module == {"productName": "Nodeharbor", "serialNumber": SERIAL, "logicalName": "", "productId": 0,
                      "productRelease": 1, "firmwareRelease": "45343", "persistentSettings": 0, "luminosity": 50,
                      "beacon": 0, "usbCurrent": 0, "rebootCountdown": 0, "userVar": 0}
    pairs = get_json(hub, "/api/network.json")
    assert [k for k, _ in pairs] == NETWORK_KEYS
    net = dict(pairs)
    assert net["logicalName"] == SERIAL[:15]
    assert net["readiness"] == 3
    assert net["macAddress"] == "00:00:00:00:00:00"
    assert re.match(r"^DHCP:169\.254\.\d+\.\d+/16/169\.254\.0\.1$", net["ipConfig"])
    assert (net["primaryDNS"], net["userPassword"], net["adminPassword"]) == ("::", "", "")
    assert (net["httpPort"], net["httpsPort"], net["discoverable"]) == (4444, 4443, 0)
    assert (net["callbackCredentials"], net["callbackInitialDelay"], net["callbackSchedule"]) == (":", 3,
                                                                                                   "after 3s/600s")
    assert (net["callbackMinDelay"], net["callbackMaxDelay"]) == (3, 600)
    tree = get_json(hub, "/api.json")
    assert [k for k, _ in tree] == ["module", "network", "services"]
    assert cbpeers.status(hub, path="/api/osControl.json", check=True) == 404
    assert cbpeers.status(hub, path="/api/mod", check=True) == 404


def test_optional_functions_join_the_tree(hub_factory, tmp_path):
    tar = tmp_path / "u.tar"
    subprocess.run(["tar", "cf", str(tar), "--files-from", "/dev/null"], check=True)
    hub = start(hub_factory, "-o", "-F", str(tar))
    assert [k for k, _ in get_json(hub, "/api.json")] == ["module", "osControl", "network", "files", "services"]
    assert as_dict(get_json(hub, "/api/osControl.json")) == {"logicalName": "", "advertisedValue": "",
                                                              "shutdownCountdown": 0}


def test_setters_and_the_output_forms(hub_factory):
    hub = start(hub_factory)
    m = as_dict(get_json(hub, "/api/module.json?luminosity=250"))
    assert (m["luminosity"], m["persistentSettings"]) == (100, 2)
    assert cbpeers.curl(hub, path="/api/module/luminosity.json", check=True).text == "100"
    assert as_dict(get_json(hub, "/api/module.json?luminosity=-1"))["luminosity"] == 0
    assert as_dict(get_json(hub, "/api/module.json?logicalName=My%20Hub%21"))["logicalName"] == "MyHub"
    assert as_dict(get_json(hub, "/api/network.json?callbackUrl=http://host"))["callbackUrl"] == "http://host/"
    n = as_dict(get_json(hub, "/api/network.json?callbackMinDelay=20000"))
    assert (n["callbackSchedule"], n["callbackMinDelay"]) == ("after 333m/600s", 19980)
    cbpeers.curl(hub, path="/api.json?ctx=network&callbackMethod=GET", check=True)
    assert as_dict(get_json(hub, "/api/network.json"))["callbackMethod"] == 1
    cbpeers.curl(hub, path="/api.json?callbackMethod=PUT", check=True)
    assert as_dict(get_json(hub, "/api/network.json"))["callbackMethod"] == 1
    # A form body sets like a query.
    r = cbpeers.curl(hub, "-d", "userVar=77&beacon=ON", path="/api/module.json")
    assert json.loads(r.stdout)["userVar"] == 77

    txt = cbpeers.curl(hub, path="/api/module.txt", check=True).text
    assert txt.startswith('*** module\r\nproductName: "Nodeharbor"\r\n')
    for line in ("persistentSettings: MODIFIED\r\n", "luminosity: 0%\r\n", "beacon: ON\r\n",
                 "productId: 0x0000\r\n", "usbCurrent: 0 [mA]\r\n"):
        assert line in txt
    assert txt.endswith("userVar: 77\r\n\r\n")
    x = cbpeers.curl(hub, path="/api/module.xml", check=True).text
    assert x.startswith('<?xml version="1.0"?>\r\n<module>\n<productName>Nodeharbor</productName>\n')
    xml.dom.minidom.parseString(x)
    html = cbpeers.curl(hub, path="/api/module", check=True).text
    assert html.startswith("<!DOCTYPE html><link href='/edithtml.css' rel=stylesheet type='text/css'/><SCRIPT "
                           "src='../edithtml.js'></SCRIPT><SCRIPT src='/js/edit.js'></SCRIPT><BODY "
                           "onload='rescroll()'><form method=get action='module'><INPUT type=hidden name=scr><INPUT "
                           "type=hidden name=ctx><meta charset=utf-8><dl name=module class=interface><h4>module <a "
                           "href='javascript:reload()'>refresh</a></h4>\n<div name=productName><dt>productName:"
                           "</dt><dd>Nodeharbor</dd></div>\r\n")
    assert ("<div name=logicalName><dt>logicalName:</dt><dd>MyHub</dd><a href='javascript:' "
            "onclick='edit(this,1)'>edit</a></div>\n") in html
    assert html.endswith("</dl>\r\n</FORM>")
    compact = json.loads(cbpeers.curl(hub, path="/api/module.json?fw=45343", check=True).text)
    assert compact[:9] == ["Nodeharbor", SERIAL, "MyHub", 0, 1, "45343", 2, 0, 1]
    assert isinstance(json.loads(cbpeers.curl(hub, path="/api/module.json?fw=45342", check=True).text), dict)
    assert cbpeers.curl(hub, path="/api/module.js", check=True).text.startswith(
        '{productName:"Nodeharbor",serialNumber:"')
    assert "productId:0x0000,productRelease:0x0001," in cbpeers.curl(hub, path="/api/module.js", check=True).text
    whole = cbpeers.curl(hub, path="/api.json", check=True).text
    assert whole.startswith('{\n"module":{"productName":"Nodeharbor",')
    assert '},\n"network":{' in whole
    json.loads(whole)


def test_bad_input_is_ignored_or_cut(hub_factory):
    hub = start(hub_factory)
    before = cbpeers.curl(hub, path="/api/network.json", check=True).text
    for q in ("nosuch=1", "readiness=0", "macAddress=1", "ipAddress=1.2.3.4", "poeCurrent=5"):
        cbpeers.curl(hub, path="/api/network.json?" + q, check=True)
    assert cbpeers.curl(hub, path="/api/network.json", check=True).text == before
    # A default page must be one the hub has: the 31 characters kept name a file.
    cbpeers.curl(hub, "-F", f"{'p' * 31}=home", path="/upload.html", check=True)
    n = as_dict(get_json(hub, "/api/network.json?defaultPage=" + "p" * 60 + "&callbackUrl=http://a%0d%0aX:y/"))
    assert n["defaultPage"] == "p" * 31
    assert as_dict(get_json(hub, "/api/network.json?defaultPage=nosuch.html"))["defaultPage"] == "p" * 31
    assert n["callbackUrl"] == "http://aX:y/"
    assert as_dict(get_json(hub, "/api/module.json?logicalName=" + "n" * 40))["logicalName"] == "n" * 20


def test_settings_survive_a_restart_and_a_restore_goes_back_to_the_save(hub_factory):
    hub = start(hub_factory)
    cbpeers.curl(hub, path="/api/module?logicalName=MyHub&luminosity=70", check=True)
    cbpeers.curl(hub, path="/api/module?persistentSettings=1", check=True)
    path = settings_file(hub)
    text = open(path).read()
    lines = text.split("\n")
    assert lines[0] == '{ "QQ_FILE":"Tessaline Nodeharbor Configuration File v1.0",'
    assert re.match(r'^  "QQ_DATE":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",$', lines[1])
    assert lines[2] == '"module":{'
    assert lines[3] == '  "productName":"Nodeharbor",'
    assert text.endswith("\n}\n")
    json.loads(text)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600

    hub = restart(hub_factory, hub)
    m = as_dict(get_json(hub, "/api/module.json"))
    assert (m["logicalName"], m["luminosity"], m["persistentSettings"]) == ("MyHub", 70, 0)
    cbpeers.curl(hub, path="/api/module?luminosity=10", check=True)
    cbpeers.curl(hub, path="/api/module?persistentSettings=0", check=True)
    assert as_dict(get_json(hub, "/api/module.json"))["luminosity"] == 70

    # The command line's ports win over the file's.
    text = open(path).read().replace('"httpPort":4444', '"httpPort":8080')
    open(path, "w").write(text)
    hub = restart(hub_factory, hub)
    assert as_dict(get_json(hub, "/api/network.json"))["httpPort"] == 4444


def test_passwords_with_digest_authentication(hub_factory, tmp_path):
    trace = tmp_path / "trace.log"
    hub = start(hub_factory, "-g", str(trace))
    cbpeers.curl(hub, path="/api/network?adminPassword=s3cret", check=True)
    assert as_dict(get_json(hub, "/api/network.json"))["adminPassword"] == "*****"
    # Writing needs the admin now; reading is free.
    head = cbpeers.curl(hub, "-i", path="/api/module?luminosity=5", check=True).text
    assert head.startswith("HTTP/1.1 401 Unauthorized\r\n")
    assert CHALLENGE.search(head), head
    admin = ["--digest", "-u", "admin:s3cret"]
    assert cbpeers.status(hub, *admin, path="/api/module.json?luminosity=5", check=True) == 200
    assert cbpeers.status(hub, "--digest", "-u", "admin:wrong", path="/api/module.json?luminosity=6", check=True) == 401
    assert cbpeers.status(hub, path="/api/module.json", check=True) == 200
    # An admin sees the scrambled form of the stored hash.
    shown = as_dict(get_json(hub, "/api/network.json?callbackInitialDelay=3", *admin))["adminPassword"]
    assert SCRAMBLED.match(shown), shown

    assert cbpeers.status(hub, path="/api/network?userPassword=u1", check=True) == 401
    assert cbpeers.status(hub, *admin, path="/api/network?userPassword=u1", check=True) == 200
    user = ["--digest", "-u", "user:u1"]
    assert cbpeers.status(hub, path="/api/module.json", check=True) == 401
    assert CHALLENGE.search(cbpeers.curl(hub, "-i", path="/api/module.json", check=True).text)
    assert cbpeers.status(hub, *user, path="/api/module.json", check=True) == 200
    assert cbpeers.status(hub, *user, path="/api/module.json?luminosity=7", check=True) == 401
    assert cbpeers.status(hub, *admin, path="/api/module.json?luminosity=7", check=True) == 200
    assert as_dict(get_json(hub, "/api/network.json", *user))["userPassword"] == "*****"
    assert cbpeers.status(hub, *admin, path="/api/module.json?persistentSettings=1", check=True) == 200

    saved = open(settings_file(hub)).read()
    ha1 = hashlib.md5(("admin:%s:s3cret" % SERIAL).encode()).hexdigest()
    for secret in ("s3cret", "u1\"", ha1, ha1.upper()):
        assert secret not in saved
    assert '"adminPassword":"%s"' % shown in saved
    log = hub.stdout + trace.read_text()
    assert "s3cret" not in log and ha1 not in log

    hub = restart(hub_factory, hub)
    assert cbpeers.status(hub, *admin, path="/api/module.json?luminosity=5", check=True) == 200
    assert cbpeers.status(hub, "--digest", "-u", "admin:wrong", path="/api/module.json?luminosity=5", check=True) == 401
    assert cbpeers.status(hub, *user, path="/api/module.json", check=True) == 200
    # The scrambled form written back keeps the same password.
    encoded = shown.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")
    assert cbpeers.status(hub, *admin, path="/api/network.json?adminPassword=" + encoded, check=True) == 200
    assert cbpeers.status(hub, *admin, path="/api/module.json?luminosity=9", check=True) == 200


def test_broken_settings_files_never_stop_the_start(hub_factory, tmp_path):
    cases = [
        ("not JSON", "this is not JSON at all\n", 50),
        ("too large", '{"module":{"luminosity":61}}' + " " * 1048576, 50),
        ("truncated", '{"module":{"luminosity":62,"userVar":4},"network":{"callbackUrl":"http://tr', 62),
    ]
    for what, content, luminosity in cases:
        appdata = tmp_path / what.replace(" ", "_")
        folder = settings_folder(str(appdata))
        os.makedirs(folder)
        path = os.path.join(folder, ".nodeharbor.dat")
        with open(path, "w") as f:
            f.write(content)
        # With -c there is no template to fall back on.
        hub = start(hub_factory, "-c", path, env={"APPDATA": str(appdata)})
        m = as_dict(get_json(hub, "/api/module.json"))
        assert m["luminosity"] == luminosity, what
        assert as_dict(get_json(hub, "/api/network.json"))["callbackUrl"] == "", what
        if what == "too large":
            assert "Unable to open settings file (%s), using default settings" % path in hub.stdout
        # The start rewrote the file from what was applied.
        json.loads(open(path).read())
        hub.stop()
