"""The hub's start as a device of its own, seen with curl: the settings of
a first start, the command line's ports over those of the settings file,
the hub at index 0 of the white pages with its functions in the yellow
pages, and a change of its names on the notification stream."""
import hashlib
import json
import os
import re
import signal
import socket

from hubtest import read_until, settings_folder

SERIAL = "NODEHBR2-" + hashlib.md5(socket.gethostname().encode()).hexdigest()[:10]


def start(hub_factory, *args, env=None, port=4444):
    hub = hub_factory("-y", *args, env=env)
    hub.wait_serving(port)
    return hub


def get(hub, path, port=4444):
    r = hub.ns_run(["curl", "-s", "--max-time", "20", f"http://127.0.0.1:{port}{path}"])
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_first_start_and_the_command_line_ports(hub_factory):
    hub = start(hub_factory, "-p", "8081", "-P", "8444", port=8081)
    assert re.search(r"Unable to (open settings file|use custom default settings)", hub.stdout)
    assert f"NetworkName is {SERIAL[:15]}\n" in hub.stdout
    assert "LogicalName is not set\n" in hub.stdout
    m = get(hub, "/api/module.json", 8081)
    n = get(hub, "/api/network.json", 8081)
    assert m["luminosity"] == 50
    assert n["logicalName"] == SERIAL[:15]
    assert n["ipConfig"].startswith("DHCP:")
    assert (n["callbackMinDelay"], n["callbackMaxDelay"], n["callbackInitialDelay"]) == (3, 600, 3)
    assert n["discoverable"] == 0
    assert (n["httpPort"], n["httpsPort"]) == (8081, 8444)
    path = os.path.join(settings_folder(hub.appdata), ".nodeharbor.dat")
    saved = json.load(open(path))
    assert (saved["network"]["httpPort"], saved["network"]["httpsPort"]) == (8081, 8444)

    # Next start: the file holds 8081/8444 and a luminosity of its own; the
    # command line's ports are shown, the rest comes from the file.
    text = open(path).read().replace('"luminosity":50', '"luminosity":20')
    open(path, "w").write(text)
    hub.signal(signal.SIGINT)
    assert hub.wait(15) == 0
    hub = start(hub_factory, "-p", "8082", env={"APPDATA": hub.appdata}, port=8082)
    n = get(hub, "/api/network.json", 8082)
    assert (n["httpPort"], n["httpsPort"]) == (8082, 4443)
    assert get(hub, "/api/module.json", 8082)["luminosity"] == 20


def test_hub_in_the_pages_and_its_name_changes_on_the_stream(hub_factory):
    hub = start(hub_factory)
    white = get(hub, "/api/services/whitePages.json")
    assert white[0] == {"serialNumber": SERIAL, "logicalName": "", "productName": "Nodeharbor", "productId": 0,
                        "networkUrl": "/api", "beacon": 0, "index": 0}
    yellow = get(hub, "/api/services/yellowPages.json")
    assert yellow["Network"][0]["hardwareId"] == SERIAL + ".network"
    assert yellow["Network"][0]["logicalName"] == SERIAL[:15]
    assert yellow["Network"][0]["index"] == 1

    s = hub.connect(4444)
    s.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: hub\r\n\r\n")
    buf = [""]
    read_until(s, buf, r"\r\n\r\nQN01@\d+\n\n")
    get(hub, "/api/module.json?logicalName=bench")
    read_until(s, buf, rf"\nQN010{SERIAL},bench,0\n")
    get(hub, "/api/network.json?logicalName=lan7")
    read_until(s, buf, rf"\nQN018{SERIAL},network,lan7,1,0\n")
    s.close()
    assert get(hub, "/api/services/whitePages.json")[0]["logicalName"] == "bench"
    assert get(hub, "/api/services/yellowPages.json")["Network"][0]["logicalName"] == "lan7"
