"""Every callback body encoding of the real binary, as its receiver reads
it: a recording HTTP server in the hub's namespace takes each callback and
the test parses the body with a real parser (json, csv, urllib.parse, a
small line-protocol reader), with the values of simulated devices. The API
bodies are parsed whole, their files decoded and their signature checked
with hashlib. One hub, one simulator and one server serve every case."""
import base64
import csv
import gzip
import hashlib
import io
import json
import re
import time
import urllib.parse

import pytest

import cbpeers
from hubtest import Hub, Sim

BASE = "http://127.0.0.1:4444"
TEMPER, RELAY = "TEMPER01-00001", "RELAYHI1-00042"
SECRET = "s3cret-sign"
# The files a callback server asks for, through the reply commands.
FILES = ["/api/network/logicalName", f"/bySerial/{TEMPER}/api/temperature1.json", "/hub.css"]


class Rig:
    def __init__(self, hub, sim, srv):
        self.hub, self.sim, self.srv = hub, sim, srv

    def curl(self, path, *args):
        return cbpeers.curl(self.hub, *args, path=path, timeout=30, check=True).stdout

    def callback(self, encoding, path, method="POST", credentials="", url_path=None, url_tail="", wait=None):
        """Sets the encoding (None: kept, with the cbdata list), the method,
        the credentials and a callback URL of its own, starts a callback with
        the test page and returns the request the server got for wait (the
        URL's path by default)."""
        after = len(self.srv.requests)
        items = {"callbackEncoding": encoding} if encoding else {}
        items.update({"callbackMethod": method, "callbackCredentials": credentials,
                      "callbackUrl": self.srv.url(f"{url_path or path}{url_tail}")})
        self.curl("/api/network.json?" + urllib.parse.urlencode(items))
        self.curl("/testcb.txt")
        return self.srv.wait_path(wait or path, after)


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    sim = Sim(["-q"])
    hub = srv = None
    try:
        for cmd in (f"plug serial={TEMPER} name=lab",
                    f"func serial={TEMPER} id=temperature1 name=outdoor base=1 value=21.5",
                    f"func serial={TEMPER} id=temperature2 base=1 value=-3.25",
                    f"plug serial={RELAY} port=2",
                    f"func serial={RELAY} id=relay1 value=B"):
            assert sim.command(cmd) == "ok", cmd
        hub = Hub(["-y"], env={"NODEHARBOR_USB_SIM": sim.folder}, workdir=str(tmp_path_factory.mktemp("hub")))
        hub.wait_serving()
        srv = cbpeers.RecordingServer(hub, reply=b"ok")
        rig = Rig(hub, sim, srv)
        rig.curl("/api/network.json?callbackMinDelay=1s")
        # The devices' values have reached the pages once a JSON body has them.
        deadline = time.monotonic() + 30
        while True:
            body = json.loads(rig.callback("JSON", "/ready")[3])
            if {"outdoor", "lab.temperature2", f"{RELAY}.relay1"} <= body.keys():
                break
            assert time.monotonic() < deadline, body
        yield rig
    finally:
        if srv:
            srv.close()
        if hub:
            hub.stop()
        sim.close()


def network_name(rig):
    return json.loads(rig.curl("/api/network.json"))["logicalName"]


def check_timestamp(text):
    assert abs(int(text) - time.time()) < 120, text


def line_protocol(text):
    """measurement,tag=v,... field=v,... time (no escapes in these names)."""
    head, fields, stamp = text.split(" ")
    measurement, *tags = head.split(",")
    return (measurement, dict(t.split("=", 1) for t in tags),
            dict(f.split("=", 1) for f in fields.split(",")), stamp)


# What each built encoding must carry: the two sensors of the lab device
# (one by its logical name, one by device name and function id), and the
# relay (no logical names: its serial and function id) where the encoding
# takes texts.
def check_form(rig, req):
    q = urllib.parse.parse_qs(req[3].decode(), strict_parsing=True)
    check_timestamp(q.pop("timestamp")[0])
    assert q == {"network": [network_name(rig)], "outdoor": ["21.5"], "lab#temperature2": ["-3.25"],
                 f"{RELAY}#relay1": ["B"]}


def check_form_get(rig, req):
    assert req[3] == b""
    path, query = req[1].split("?", 1)
    assert path == "/FORMGET"
    q = urllib.parse.parse_qs(query, strict_parsing=True)
    check_timestamp(q.pop("timestamp")[0])
    assert q["outdoor"] == ["21.5"] and q[f"{RELAY}#relay1"] == ["B"]


def check_json(rig, req, array=False):
    doc = json.loads(req[3])
    if array:
        assert isinstance(doc, list) and len(doc) == 1
        doc = doc[0]
    check_timestamp(doc.pop("timestamp"))
    assert doc == {"network": network_name(rig), "outdoor": "21.5", "lab.temperature2": "-3.25",
                   f"{RELAY}.relay1": "B"}


def check_json_num(rig, req):
    doc = json.loads(req[3])
    assert isinstance(doc.pop("timestamp"), int)
    assert doc == {"outdoor": 21.5, "lab.temperature2": -3.25}


def check_emoncms(rig, req):
    m = re.fullmatch(rb"&time=(\d+)&json=(\{.*)", req[3], re.S)
    assert m, req[3]
    check_timestamp(m.group(1))
    # The receiver's form has no closing brace.
    assert json.loads(m.group(2) + b"}") == {"outdoor": 21.5, "lab.temperature2": -3.25}


def check_csv(rig, req):
    rows = list(csv.reader(io.StringIO(req[3].decode(), newline="")))
    assert rows[0][0] == "timestamp"
    check_timestamp(rows[0][1])
    # Categories come in the order the devices announced them.
    assert sorted(rows[1:]) == [["RELAYHI1-00042.relay1", "B"], ["lab.temperature2", "-3.25"], ["outdoor", "21.5"]]


def check_influx(rig, req):
    measurement, tags, fields, stamp = line_protocol(req[3].decode())
    assert measurement == "tessaline" and tags["name"] == network_name(rig) and tags["ip"]
    assert fields == {"outdoor": "21.5", "lab_temperature2": "-3.25"}
    check_timestamp(stamp)


def check_influx2(rig, req):
    target = urllib.parse.urlsplit(req[1])
    assert target.path == "/api/v2/write"
    assert urllib.parse.parse_qs(target.query) == {"org": ["INFLUX2"], "bucket": ["bkt"], "precision": ["s"]}
    assert req[2]["Authorization"] == "Token tok-xyz"
    check_influx(rig, req)


def check_prtg(rig, req):
    doc = json.loads(req[3])
    assert doc == {"prtg": {"result": [
        {"channel": "outdoor", "value": "21.5", "float": "1", "DecimalMode": "All"},
        {"channel": "lab.temperature2", "value": "-3.25", "float": "1", "DecimalMode": "All"}]}}


CASES = [
    # encoding, method, URL path, URL tail, credentials, content type, check
    ("FORM", "POST", "/FORM", "", "", "application/x-www-form-urlencoded", check_form),
    ("FORM", "GET", "/FORMGET", "?", "", None, check_form_get),
    ("JSON", "POST", "/JSON", "", "", "application/json", check_json),
    ("JSON_ARRAY", "POST", "/JSON_ARRAY", "", "", "application/json", lambda r, q: check_json(r, q, True)),
    ("AZURE", "PUT", "/AZURE", "", "", "application/json", check_json),
    ("JSON_NUM", "POST", "/JSON_NUM", "", "", "application/json", check_json_num),
    ("EMONCMS", "POST", "/EMONCMS", "", "", "application/json", check_emoncms),
    ("CSV", "POST", "/CSV", "", "", "application/csv", check_csv),
    ("INFLUXDB", "POST", "/INFLUXDB", "", "", "application/csv", check_influx),
    ("INFLUXDB_V2", "POST", "/INFLUX2/tok-", "", "bkt:xyz", "application/json", check_influx2),
    ("PRTG", "POST", "/PRTG", "", "", "application/json", check_prtg),
]


def check_built_bodies(rig):
    for encoding, method, path, tail, credentials, ctype, check in CASES:
        try:
            wait = "/api/v2/write" if encoding == "INFLUXDB_V2" else path
            req = rig.callback(encoding, path, method, credentials, url_tail=tail, wait=wait)
            assert req[0] == method
            if method != "GET":
                assert req[2]["Content-Type"] == ctype
                assert int(req[2]["Content-Length"]) == len(req[3])
            check(rig, req)
        except AssertionError as e:
            raise AssertionError(f"{encoding} {method}: {e}\nrequests: {rig.srv.requests[-3:]}") from e
    # A value the device changes is in the next body.
    assert rig.sim.command(f"value serial={TEMPER} id=temperature1 value=22.75") == "ok"
    try:
        deadline = time.monotonic() + 20
        while json.loads(rig.callback("JSON", "/CHANGED")[3])["outdoor"] != "22.75":
            assert time.monotonic() < deadline
    finally:
        assert rig.sim.command(f"value serial={TEMPER} id=temperature1 value=21.5") == "ok"


def file_as_served(rig, path):
    """A file the way an HTTP client of the hub gets it."""
    return rig.curl(path, "--compressed")


def check_api_body(rig, req, hints, files):
    body = req[3]
    assert int(req[2]["Content-Length"]) == len(body)
    assert req[2]["Content-Type"] == "application/json"
    # The receiver's check: the secret's hexadecimal form in place of the
    # signature, MD5 over the whole body, blanks included.
    m = re.search(rb'\n,"sign":"([0-9a-f]{32})"\}', body)
    assert m, body[-200:]
    key = hashlib.md5(SECRET.encode()).hexdigest().encode()
    assert hashlib.md5(body[:m.start(1)] + key + body[m.end(1):]).hexdigest().encode() == m.group(1)
    assert SECRET.encode() not in body and key not in body
    assert body.rstrip(b" ").endswith(b"}")
    doc = json.loads(body)
    fw = {s: f"?fw={v}" for s, v in hints.items()}
    want = ["serial", "/api.json" + fw.get("hub", "")]
    devices = {f"/bySerial/{TEMPER}/api.json" + fw.get(TEMPER, ""), f"/bySerial/{RELAY}/api.json" + fw.get(RELAY, "")}
    # The devices come in the order they were registered: each one's start
    # runs on its own, so two plugged at once may finish in either order.
    assert list(doc)[:2] == want and set(list(doc)[2:4]) == devices
    assert doc["serial"] == json.loads(rig.curl("/api/module.json"))["serialNumber"]
    assert list(doc)[4:] == (files + ["sign"] if files else ["sign"])
    return doc


def check_api_bodies(rig):
    # The server's reply asks for three files: they come in the next body.
    rig.srv.reply = b"ok\n" + b"".join(b"@TessaAPI:+" + f.encode() + b"\n" for f in FILES)
    try:
        first = rig.callback("TESSA_API", "/API", credentials=f"md5:{SECRET}")
        doc = check_api_body(rig, first, {}, [])
        assert doc[f"/bySerial/{TEMPER}/api.json"]["module"]["serialNumber"] == TEMPER
        assert doc[f"/bySerial/{RELAY}/api.json"]["module"]["serialNumber"] == RELAY
        # The hub's own tree shows the credentials masked.
        assert doc["/api.json"]["network"]["callbackCredentials"] == "md5:*****"
        assert rig.curl("/cbdata.txt") == ("[" + ",".join(f'"{f}"' for f in FILES) + "]\r\n").encode()

        # The encoding stays: its setter would empty the list.
        second = rig.callback(None, "/API2", credentials=f"md5:{SECRET}")
        doc = check_api_body(rig, second, {}, FILES)
        assert doc[FILES[0]] == rig.curl(FILES[0]).decode()
        assert doc[FILES[1]] == json.loads(rig.curl(FILES[1])), doc[FILES[1]]
        css = doc[FILES[2]]
        assert css.startswith("64#")
        raw = base64.b64decode(css[3:], validate=True)
        if raw[:2] == b"\x1f\x8b":
            raw = gzip.decompress(raw)
        assert raw == file_as_served(rig, FILES[2])

        # The compact form asks every firmware release first and hints it.
        rig.srv.reply = b"ok"
        third = rig.callback("TESSA_API_JZON", "/JZON", credentials=f"md5:{SECRET}")
        hints = {"hub": rig.curl("/api/module/firmwareRelease").decode(),
                 TEMPER: rig.curl(f"/bySerial/{TEMPER}/api/module/firmwareRelease").decode(),
                 RELAY: rig.curl(f"/bySerial/{RELAY}/api/module/firmwareRelease").decode()}
        check_api_body(rig, third, hints, [])
    finally:
        rig.srv.reply = b"ok"


def test_every_encoding_as_its_receiver_reads_it(rig):
    # One test: the cases share the hub, which runs one callback at a time.
    check_built_bodies(rig)
    check_api_bodies(rig)


def check_get_body(rig, encoding, body):
    """The body a GET carried in its query, decoded, as its receiver reads it."""
    if encoding == "FORM":
        q = urllib.parse.parse_qs(body, strict_parsing=True)
        check_timestamp(q.pop("timestamp")[0])
        assert q["outdoor"] == ["21.5"] and q[f"{RELAY}#relay1"] == ["B"], q
    elif encoding in ("JSON", "JSON_ARRAY", "AZURE"):
        doc = json.loads(body)
        doc = doc[0] if encoding == "JSON_ARRAY" else doc
        check_timestamp(doc.pop("timestamp"))
        assert doc == {"network": network_name(rig), "outdoor": "21.5", "lab.temperature2": "-3.25",
                       f"{RELAY}.relay1": "B"}
    elif encoding == "JSON_NUM":
        assert {k: v for k, v in json.loads(body).items() if k != "timestamp"} == \
            {"outdoor": 21.5, "lab.temperature2": -3.25}
    elif encoding == "EMONCMS":
        m = re.fullmatch(r"&time=(\d+)&json=(\{.*)", body, re.S)
        assert m, body
        assert json.loads(m.group(2) + "}") == {"outdoor": 21.5, "lab.temperature2": -3.25}
    elif encoding == "CSV":
        cells = next(csv.reader([body]))
        assert sorted(zip(cells[::2], cells[1::2])) == \
            [("RELAYHI1-00042.relay1", "B"), ("lab.temperature2", "-3.25"), ("outdoor", "21.5")], cells
    elif encoding in ("INFLUXDB", "INFLUXDB_V2"):
        measurement, tags, fields, stamp = line_protocol(body)
        assert measurement == "tessaline" and fields == {"outdoor": "21.5", "lab_temperature2": "-3.25"}
        check_timestamp(stamp)
    elif encoding == "PRTG":
        assert [c["channel"] for c in json.loads(body)["prtg"]["result"]] == ["outdoor", "lab.temperature2"]
    else:
        raise AssertionError(encoding)


def test_get_callbacks_are_valid_requests_for_python_http_server(rig):
    # python's http.server answers 400 to a request line it cannot read:
    # such a callback never reaches the recorder. Each built encoding, to a
    # URL with and without a query of its own.
    for encoding in ["FORM", "JSON", "JSON_ARRAY", "CSV", "JSON_NUM", "EMONCMS", "AZURE", "INFLUXDB", "PRTG",
                     "INFLUXDB_V2"]:
        for tail in ("", "?key=v1"):
            path = "/INFLUX2/tok-" if encoding == "INFLUXDB_V2" else f"/GET{encoding}"
            if encoding == "INFLUXDB_V2" and tail:
                continue
            wait = "/api/v2/write" if encoding == "INFLUXDB_V2" else path
            try:
                req = rig.callback(encoding, path, "GET", "bkt:xyz" if encoding == "INFLUXDB_V2" else "",
                                   url_tail=tail, wait=wait)
                assert req[0] == "GET" and req[3] == b""
                target = req[1]
                assert re.fullmatch(r"[A-Za-z0-9\-._~!$&'()*+,;=:@/?%]+", target), target
                own = "/api/v2/write?org=INFLUX2&bucket=bkt&precision=s" if encoding == "INFLUXDB_V2" \
                    else path + tail
                assert target.startswith(own), target
                rest = target[len(own):]
                if encoding != "EMONCMS" or "?" not in own:
                    assert rest[0] == ("&" if "?" in own else "?"), target
                    rest = rest[1:]
                check_get_body(rig, encoding, rest if encoding == "FORM" else urllib.parse.unquote(rest))
            except AssertionError as e:
                raise AssertionError(f"{encoding} GET {tail!r}: {e}\nrequests: {rig.srv.requests[-2:]}") from e
