"""Answers written in many pieces, on a hub with more devices than one send
buffer's worth of /api: four simulated devices of fourteen functions each.
Every answer fetched fast, in parallel, over kept connections (WebSocket
sub-streams) and through the callback's own loopback is whole: it parses,
it holds every entry once, and it is byte for byte the same as every other
fetch of its path (the hub's up time aside)."""
import base64
import concurrent.futures
import hashlib
import json
import os
import re
import tempfile
import time
import urllib.parse
import xml.dom.minidom

import pytest

import cbpeers
from hubtest import Hub, Sim, read_to_end

BASE = "http://127.0.0.1:4444"
DEVICES = [f"SIMDEV0{d}-0000{d}" for d in range(4)]
FUNCTIONS = 14
FILES = 30
API_NODES = ["/api", "/api/services", "/api/services/whitePages", "/api/services/yellowPages"]
FORMS = [".json", ".html", ".js", ".xml", ".txt", ".json?fw="]
OTHER_PAGES = ["/api/module.txt", "/api/network.xml", "/files.json", "/info.json", "/flash.json?a=state",
               "/flash.json?a=list"]
LOGS = "/logs.txt?pos=0"


def up_time_blank(path, body):
    """The body with the hub's up time, the one value that moves, blanked."""
    body = re.sub(rb'("upTime":|upTime:|<upTime>|upTime: |<dt>upTime:</dt><dd>)[0-9.]+', rb"\g<1>0", body)
    if "?fw=" in path:
        # The compact form's module row: the up time is its tenth value.
        body = re.sub(rb'^(\[\n\["Nodeharbor"(?:,(?:"[^"]*"|[^,\]]*)){8}),\d+', rb"\g<1>,0", body)
    return body


def check_whole(path, body):
    """What a reader of path checks: it parses in its form and lists every
    device and function once."""
    if LOGS in path:
        text, _, end = body.rpartition(b"\n@")
        assert end.isdigit() and len(text) == int(end), (path, body[-200:])
        return
    if path.endswith(".json") or "?fw=" in path or "?a=" in path:
        json.loads(body)
    elif path.endswith(".xml"):
        xml.dom.minidom.parseString(body)
    elif path.endswith(".html"):
        assert body.endswith(b"</FORM>"), (path, body[-200:])
    if not path.startswith("/api") or path.startswith(("/api/module", "/api/network")):
        return
    node = path.split(".")[0]
    functions = 0 if node.endswith("whitePages") else len(DEVICES) * FUNCTIONS
    devices = 0 if node.endswith("yellowPages") else len(DEVICES)
    assert body.count(b".temperature") == functions, (path, body.count(b".temperature"), body[:3000])
    assert body.count(b"/bySerial/SIMDEV") == devices, (path, body.count(b"/bySerial/SIMDEV"), body[:3000])


def get(hub, path):
    """A GET on a fresh connection, read as fast as it comes: (status line,
    body)."""
    s = hub.connect(4444)
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: hub\r\n\r\n".encode())
        reply = read_to_end(s)
    finally:
        s.close()
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], body


class Rig:
    def __init__(self, hub, firmware):
        self.hub = hub
        self.paths = [node + (form + firmware if form.endswith("=") else form) for node in API_NODES
                      for form in FORMS] + OTHER_PAGES + [LOGS]
        self.reference = {}

    def curl(self, path):
        return cbpeers.curl(self.hub, path=path, check=True).stdout

    def check(self, path, body, how):
        """body is whole, and the same as the first whole answer of path."""
        check_whole(path, body)
        body = up_time_blank(path, body)
        if LOGS in path:
            # The log may grow between two fetches: each is whole up to its
            # end marker, and the older one is where the newer one begins.
            ref = self.reference.setdefault(path, body).rpartition(b"\n@")[0]
            text = body.rpartition(b"\n@")[0]
            assert text.startswith(ref) or ref.startswith(text), (how, path)
            return
        ref = self.reference.setdefault(path, body)
        assert body == ref, (how, path, len(body), len(ref), first_difference(body, ref))


def first_difference(a, b):
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return at, a[max(0, at - 80):at + 80], b[max(0, at - 80):at + 80]


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    sim = Sim(["-q"])
    hub = srv = None
    try:
        for serial in DEVICES:
            assert sim.command(f"plug serial={serial} name=d{serial[7]}") == "ok"
            for n in range(1, FUNCTIONS + 1):
                cmd = f"func serial={serial} id=temperature{n} name=d{serial[7]}_sensor_name_{n} base=1 value={n}.5"
                assert sim.command(cmd) == "ok"
        hub = Hub(["-y"], env={"NODEHARBOR_USB_SIM": sim.folder}, workdir=str(tmp_path_factory.mktemp("largehub")))
        hub.wait_serving()
        # Writable files enough for a listing of several send buffers.
        with tempfile.TemporaryDirectory() as folder:
            parts = []
            for i in range(FILES):
                path = os.path.join(folder, f"f{i}")
                with open(path, "wb") as f:
                    f.write(b"x" * (100 + i))
                parts += ["-F", f"a_file_with_a_rather_long_name_{i:02d}.txt=@{path}"]
            r = hub.ns_run(["curl", "-s", "--max-time", "30", *parts, BASE + "/upload.html"], timeout=40)
            assert r.returncode == 0, r.stderr
        srv = cbpeers.RecordingServer(hub, reply=b"ok")
        firmware = json.loads(get(hub, "/api/module.json")[1])["firmwareRelease"]
        rig = Rig(hub, firmware)
        # Every function has reached the pages once they all show their
        # values (read slowly meanwhile: the answer is not under test yet).
        deadline = time.monotonic() + 30
        while True:
            yp = hub.ns_run(["curl", "-s", "--limit-rate", "4k", BASE + "/api/services/yellowPages.json"]).stdout
            try:
                shown = [e for e in json.loads(yp).get("Temperature", []) if e["advertisedValue"]]
            except ValueError:
                shown = []
            if len(shown) == len(DEVICES) * FUNCTIONS:
                break
            assert time.monotonic() < deadline, yp
        listing = json.loads(rig.curl("/files.json"))
        assert len(listing) == FILES, listing
        rig.srv = srv
        yield rig
    finally:
        if srv:
            srv.close()
        if hub:
            hub.stop()
        sim.close()


def test_every_answer_whole_fetched_fast_and_in_parallel(rig):
    for path in rig.paths:
        status, body = get(rig.hub, path)
        assert status == b"HTTP/1.1 200 OK", (path, status)
        rig.check(path, body, "one at a time")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        fetched = list(pool.map(lambda p: (p, get(rig.hub, p)), rig.paths * 3))
    for path, (status, body) in fetched:
        assert status == b"HTTP/1.1 200 OK", (path, status)
        rig.check(path, body, "in parallel")
    # curl on its own: all paths in parallel transfers of one client.
    with tempfile.TemporaryDirectory() as folder:
        args = ["curl", "-s", "--max-time", "30", "-Z", "--parallel-max", "6"]
        for i, path in enumerate(rig.paths * 2):
            args += ["-o", os.path.join(folder, str(i)), BASE + path]
        assert rig.hub.ns_run(args, timeout=60).returncode == 0
        for i, path in enumerate(rig.paths * 2):
            with open(os.path.join(folder, str(i)), "rb") as f:
                rig.check(path, f.read(), "curl in parallel")


class Peer(cbpeers.WsClient):
    """A WebSocket connection at /not.zqb, its four request sub-streams
    used as kept connections."""

    def __init__(self, hub):
        super().__init__(hub, timeout=20)
        self.authenticate_unsigned()  # no password set

    def exchange(self, paths):
        """One request on each of tcpchan 0-3 at once, each ended by an
        asynchronous close with its tag: the answers by tcpchan, each
        complete once the hub has answered the close with the tag."""
        replies = {}
        for t, path in enumerate(paths):
            self.send(1 << 3 | t, f"GET {path} HTTP/1.1\r\n\r\n".encode())
            self.send(9 << 3 | t, bytes([0x30 + t]))
        done = set()
        while len(done) < len(paths):
            op, payload = self.frame()
            if op != 0x82 or not payload:
                continue
            kind, t = payload[0] >> 3, payload[0] & 7
            if kind == 1:
                replies[t] = replies.get(t, b"") + payload[1:]
            elif kind == 9:
                assert payload[-1] == 0x30 + t, payload
                replies[t] = replies.get(t, b"") + payload[1:-1]
                done.add(t)
            elif kind == 2:
                # The hub's end rides on its last data; the answer to the
                # asynchronous close may come in a frame of its own.
                replies[t] = replies.get(t, b"") + payload[1:]
        return [replies.get(t, b"") for t in range(len(paths))]


def test_every_answer_whole_on_the_sub_streams_of_kept_connections(rig):
    peers = [Peer(rig.hub) for _ in range(2)]
    try:
        def run(peer):
            out = []
            for round_ in range(2):
                paths = rig.paths[round_:] + rig.paths[:round_]
                for i in range(0, len(paths), 4):
                    group = paths[i:i + 4]
                    out += zip(group, peer.exchange(group))
            return out

        with concurrent.futures.ThreadPoolExecutor(len(peers)) as pool:
            results = [r for part in pool.map(run, peers) for r in part]
        for path, reply in results:
            head, _, body = reply.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200 OK"), (path, head)
            rig.check(path, body, "over a WebSocket sub-stream")
    finally:
        for p in peers:
            p.sock.close()


def parsed_blank(value):
    """A parsed /api tree (object or compact rows) with the up time blanked."""
    if isinstance(value, dict) and isinstance(value.get("module"), dict):
        value["module"]["upTime"] = 0
    elif isinstance(value, list) and value and isinstance(value[0], list) and value[0][:1] == ["Nodeharbor"]:
        value[0][9] = 0
    return value


def test_the_callback_reads_whole_answers_through_its_loopback(rig):
    # The API encoding embeds the hub's tree and, once its server asks for
    # them, the answers of these paths, all read through lo0: the whole
    # tree in every form (each node's pieces are in it) and the pages.
    asked = [p for p in rig.paths
             if p.startswith("/api.") and not p.endswith(".js") or p in ("/files.json", "/info.json", LOGS)]
    rig.srv.reply = b"ok\n" + b"".join(b"@TessaAPI:+" + p.encode() + b"\n" for p in asked)
    items = {"callbackEncoding": "TESSA_API", "callbackMethod": "POST", "callbackMinDelay": "1",
             "callbackUrl": rig.srv.url("/first")}
    rig.curl("/api/network.json?" + urllib.parse.urlencode(items))
    rig.curl("/testcb.txt")
    first = json.loads(rig.srv.wait_path("/first").body)
    rig.srv.reply = b"ok"
    rig.curl("/api/network.json?" + urllib.parse.urlencode({"callbackUrl": rig.srv.url("/second")}))
    rig.curl("/testcb.txt")
    doc = json.loads(rig.srv.wait_path("/second").body)
    for serial in DEVICES:
        assert len(doc[f"/bySerial/{serial}/api.json"]) == 1 + FUNCTIONS
    # What the callback read through lo0 is what a client reads now (its
    # settings have not changed since).
    check_whole("/api.json", json.dumps(first["/api.json"]).encode())
    assert parsed_blank(doc["/api.json"]) == parsed_blank(json.loads(rig.curl("/api.json")))
    for path in asked:
        value, direct = doc[path], rig.curl(path)
        if isinstance(value, str):
            # Texts, XML and HTML come as JSON strings of the answer, other
            # pages in Base64.
            got = base64.b64decode(value[3:]) if value.startswith("64#") else value.encode("latin-1")
            check_whole(path, got)
            if path != LOGS:
                assert up_time_blank(path, got) == up_time_blank(path, direct), (path, first_difference(got, direct))
        else:
            check_whole(path, json.dumps(value).encode())
            assert parsed_blank(value) == parsed_blank(json.loads(direct)), path


def test_the_signed_api_callback_body_is_the_outside_reads_byte_for_byte(rig):
    # The API body is read twice through lo0, each side waking the other:
    # once counted, then sent. Rebuilt from what an outside client reads of
    # the same paths right after, it is the same bytes (the up time aside):
    # the keys, each tree whole between them, the signature over it all,
    # blanks included, and the length the counting pass announced.
    secret = "s3cret-sign"
    with cbpeers.RecordingServer(rig.hub) as srv:
        items = {"callbackEncoding": "TESSA_API", "callbackMethod": "POST", "callbackMinDelay": "1",
                 "callbackCredentials": f"md5:{secret}", "callbackUrl": srv.url("/signed")}
        rig.curl("/api/network.json?" + urllib.parse.urlencode(items))
        try:
            page = rig.curl("/testcb.txt")
            assert page.endswith(b"[Connection closed]\r\n"), page[-300:]
            req = srv.wait_requests(1)[0]
            outside = {p: rig.curl(p) for p in ["/api.json"] + [f"/bySerial/{d}/api.json" for d in DEVICES]}
            serial = json.loads(rig.curl("/api/module.json"))["serialNumber"]
        finally:
            rig.curl("/api/network.json?" + urllib.parse.urlencode({"callbackUrl": "", "callbackCredentials": ""}))
    body = req.body
    announced = int(req.headers["Content-Length"])
    assert len(body) == announced and req.headers["Content-Type"] == "application/json"
    m = re.search(rb'\n,"sign":"([0-9a-f]{32})"\}', body)
    assert m, body[-200:]
    key = hashlib.md5(secret.encode()).hexdigest().encode()
    assert hashlib.md5(body[:m.start(1)] + key + body[m.end(1):]).hexdigest().encode() == m.group(1)
    assert body[m.end():] == b" " * (announced - m.end())
    # The counting pass saw the same bytes, up to an up time that gained a
    # digit meanwhile.
    assert any(announced == n + n // 8 + 256 for n in range(m.end() - 4, m.end() + 1)), (announced, m.end())

    order = [s.decode() for s in re.findall(rb'\n,"/bySerial/([^/"]+)/api\.json":\r\n', body)]
    assert sorted(order) == DEVICES, order
    want = b'{"serial":"' + serial.encode() + b'","/api.json":\r\n' + outside["/api.json"]
    for s in order:
        want += f'\n,"/bySerial/{s}/api.json":\r\n'.encode() + outside[f"/bySerial/{s}/api.json"]
    want += b'\n,"sign":"' + m.group(1) + b'"}'
    got, want = up_time_blank("/api.json", body[:m.end()]), up_time_blank("/api.json", want)
    assert got == want, first_difference(got, want)
