"""Callbacks of the real binary against peers written here (cbpeers): a
recording HTTP(S) server that answers as servers do and fail, a simulated
device whose values the body carries, and a WebSocket server that drives
the hub's callback connection.

Most cases share one hub with a simulated device. Each case has its own
server on a port of its own and looks only at the log written after it
began; it starts on the callback settings of a fresh hub, the engine at
rest, so that nothing an earlier case taught the engine (an answer to a
server's challenge) reaches it. The servers stay up until the hub stops."""
import asyncio
import base64
import glob
import itertools
import json
import os
import re
import time
import urllib.parse

import pytest

import cbpeers
from cbpeers import (RecordingServer, callback_settings, callbacks_off, chunked, digest, fresh_callbacks, make_cert,
                     mark, plug_device, redirect, reply_ok, start_hub, wait_log)
from hubtest import Sim, socket_in_netns


WsPeer = cbpeers.WsServer


SERIAL = "CBTEMP01-00042"
LISTENING = r"VXI-11 server is listening port 4445\n"


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    sim = Sim()
    hub = None
    servers = []
    try:
        plug_device(sim, SERIAL, "bench", {"temperature1": ("outside", "21.5")})
        hub = start_hub(tmp_path_factory.mktemp("cbhub"), env={"NODEHARBOR_USB_SIM": sim.folder})
        sim.wait_for(f"{SERIAL} clock ")
        yield hub, sim, servers, callback_settings(hub)
    finally:
        if hub:
            hub.stop()
        sim.close()
        for srv in servers:
            srv.close()


@pytest.fixture
def hub(shared):
    h = shared[0]
    fresh_callbacks(h, shared[3])
    yield h


@pytest.fixture
def server(shared):
    """RecordingServer(shared hub, ...), kept up until the hub stops."""
    def make(reply="200", **kw):
        srv = RecordingServer(shared[0], reply, **kw)
        shared[2].append(srv)
        return srv
    return make


_values = itertools.count(1)


def touch(sim):
    """A new value on the device: a callback is due (setting a URL alone
    brings none before the maximum delay). The value text."""
    text = f"{30 + next(_values) / 100:.2f}"
    assert sim.command(f"value serial={SERIAL} id=temperature1 value={text}") == "ok"
    return text


def serving(hub):
    return "module" in cbpeers.curl(hub, path="/api.json").text


def one_callback(hub, **settings):
    """Exactly one callback, watched on the test page: the page's text. The
    deferral keeps the engine from starting one of its own meanwhile, the
    long minimum delay from starting another after it."""
    cbpeers.curl(hub, path="/testcb.txt?w")
    cbpeers.configure(hub, **{"callbackEncoding": "JSON", "callbackMinDelay": 60, **settings})
    return cbpeers.curl(hub, path="/testcb.txt", timeout=40).text


def test_json_body_carries_device_values_and_follows_their_changes(hub, shared, server):
    sim = shared[1]
    srv = server()
    since = mark(hub)
    cbpeers.configure(hub, callbackEncoding="JSON", callbackUrl=srv.url("/in/cb?a=1"), callbackMinDelay=1)
    srv.wait_requests(1, log=(hub, since))
    for _ in range(2):
        # A change on the device brings a callback with the new value.
        value = touch(sim)
        with srv.cond:
            assert srv.cond.wait_for(lambda: json.loads(srv.requests[-1].body).get("outside") == value, 20), \
                srv.requests
        req = srv.requests[-1]
        assert (req.method, req.path) == ("POST", "/in/cb?a=1")
        assert req.headers["Host"] == f"127.0.0.1:{srv.port}"
        assert req.headers["Content-Type"] == "application/json"
        assert req.headers["User-Agent"] == "Nodeharbor"
        assert int(req.headers["Content-Length"]) == len(req.body)
        body = json.loads(req.body)
        assert body["timestamp"].isdigit() and "network" in body
    # A method change brings the next callback after the error wait, also
    # once the minimum delay has passed and the engine waits with nothing
    # to send (the delay under test, not a synchronisation).
    time.sleep(max(0.0, srv.arrivals[-1] + 1.5 - time.monotonic()))
    cbpeers.configure(hub, callbackEncoding="JSON", callbackMethod="PUT")
    with srv.cond:
        assert srv.cond.wait_for(lambda: srv.requests[-1].method == "PUT", 30), srv.requests
    assert "Callback: " not in hub.stdout[since:].replace("Callback: only", "")


def test_digest_challenge_is_answered_and_secret_kept_out_of_log_and_file(hub, shared, server):
    srv = server(digest("alice", "s3cret-pw"))
    since = mark(hub)
    cbpeers.configure(hub, callbackEncoding="JSON", callbackCredentials="alice:s3cret-pw", callbackMinDelay=1,
                      callbackUrl=srv.url("/dg"))
    touch(shared[1])
    reqs = srv.wait_requests(2, log=(hub, since))
    assert "Authorization" not in reqs[0].headers
    auth = reqs[1].headers["Authorization"]
    assert auth.startswith("Digest ") and srv.digest_ok(auth, reqs[1].method, "alice", "s3cret-pw", "cbrealm")
    assert srv.digest_fields["uri"] == "/dg"
    # Saved settings and the log never hold the secret in clear.
    cbpeers.curl(hub, path="/api/module.json?persistentSettings=1")
    for f in glob.glob(os.path.join(hub.appdata, "**", "*"), recursive=True):
        if os.path.isfile(f):
            assert b"s3cret-pw" not in open(f, "rb").read(), f
    assert "s3cret-pw" not in hub.stdout


def test_digest_uri_of_a_get_is_its_target_with_the_query(hub, shared, server):
    srv = server(digest("alice", "s3cret-pw"))
    since = mark(hub)
    try:
        cbpeers.configure(hub, callbackEncoding="JSON", callbackCredentials="alice:s3cret-pw", callbackMinDelay=1,
                          callbackMethod="GET", callbackUrl=srv.url("/dg?k=1"))
        touch(shared[1])
        # A challenge answered before is answered at once on the next one.
        req = srv.wait_requests(1, log=(hub, since))[0]
        if "Authorization" not in req.headers:
            req = srv.wait_requests(2, log=(hub, since))[1]
        auth = req.headers["Authorization"]
        assert srv.digest_ok(auth, "GET", "alice", "s3cret-pw", "cbrealm"), auth
        assert srv.digest_fields["uri"] == req.path
        assert req.path.startswith("/dg?k=1&%7b%22timestamp%22:"), req.path
    finally:
        cbpeers.configure(hub, callbackEncoding="JSON", callbackMethod="POST", callbackCredentials="")


def test_a_long_digest_get_reaches_the_server_whole(hub_factory, sim):
    # Three devices of fifteen functions whose names hold blanks: a JSON
    # query that percent-encodes to well over the send buffer, and so an
    # Authorization header longer than it too.
    for d in range(3):
        plug_device(sim, f"PROBE00{d}-00001", f"rack{d}",
                    {f"temperature{f + 1}": (f'"probe {f} of rack {d}"', "21.5") for f in range(15)})
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(LISTENING)
    for d in range(3):
        sim.wait_for(f"PROBE00{d}-00001 clock ")
    with RecordingServer(hub, digest("alice", "s3cret-pw")) as srv:
        since = mark(hub)
        cbpeers.configure(hub, callbackEncoding="JSON", callbackCredentials="alice:s3cret-pw", callbackMinDelay=1,
                          callbackMethod="GET", callbackUrl=srv.url("/dg"))
        assert sim.command("value serial=PROBE000-00001 id=temperature1 value=22.5") == "ok"
        with srv.cond:
            assert srv.cond.wait_for(lambda: any("Authorization" in r.headers for r in srv.requests), 30), \
                f"{srv.requests}\n{hub.stdout[since:]}"
        req = next(r for r in srv.requests if "Authorization" in r.headers)
        assert len(req.path) > 1500, req.path
        assert "probe 14 of rack 2" in urllib.parse.unquote(req.path)
        assert srv.digest_ok(req.headers["Authorization"], "GET", "alice", "s3cret-pw", "cbrealm"), req.headers
        assert srv.digest_fields["uri"] == req.path
        assert "Callback: " not in hub.stdout[since:].replace("Callback: only", "")


@pytest.mark.parametrize("reply,text,timeout", [
    ("500", r"request failed \[HTTP/1\.1 500 ", 20),
    ("garbage", r"bad reply header \[NOT HTTP AT ALL\]", 20),
    # Closed in the middle of a header line: what was read is shown.
    ("hangup", r"closed by server \[HTTP/1\.1 200 OK\]", 20),
    # Headers, then nothing: the body's 20 s time-out.
    ("hang", r"timeout reading body", 40),
])
def test_failing_servers_end_with_their_text_and_the_hub_keeps_serving(hub, shared, server, reply, text, timeout):
    srv = server(reply)
    since = mark(hub)
    cbpeers.configure(hub, callbackEncoding="JSON", callbackMinDelay=1, callbackUrl=srv.url("/" + reply))
    touch(shared[1])
    srv.wait_requests(1, log=(hub, since))
    assert serving(hub)
    wait_log(hub, r"Callback: " + text, since, timeout)
    assert serving(hub)


def test_redirects_are_followed_to_other_paths_and_ports_five_times_at_most(hub, server):
    other, srv = server(), server()
    hops = {"/start": redirect("/moved"), "/moved": redirect(other.url("/there"), 301)}
    srv.reply = lambda h, req: hops[req.path](h, req)
    page = one_callback(hub, callbackUrl=srv.url("/start"))
    assert [r.path for r in srv.requests] == ["/start", "/moved"]
    assert [r.path for r in other.requests] == ["/there"]
    assert page.endswith("ok\r\n[Connection closed]\r\n") and "ERROR" not in page, repr(page)
    # A server that redirects for ever: the sixth Location is refused.
    srv.reply = redirect("/again")
    before = len(srv.requests)
    page = one_callback(hub, callbackUrl=srv.url("/loop"))
    assert "\r\nERROR: unsupported http redirect\r\n" in page, repr(page)
    assert [r.path for r in srv.requests[before:]] == ["/loop"] + ["/again"] * 5


def test_chunked_reply_reaches_the_reply_reader_without_its_framing(hub, server):
    # A chunk extension, a piece with a line end in it, and a chunk longer
    # than one read.
    srv = server(chunked(b"ab", b"cd\r\n", b"ef" * 200, extension=b";ext=1"))
    since = mark(hub)
    page = one_callback(hub, callbackUrl=srv.url("/ch"))
    assert "ext" not in page and "\r\n190\r\n" not in page, repr(page)
    assert page.endswith("abcd\r\n" + "ef" * 200 + "\r\n[Connection closed]\r\n"), repr(page)
    assert "Callback: " not in hub.stdout[since:]


def test_https_callback_reaches_a_trusted_server_and_refuses_an_untrusted_one(hub_factory, sim, tmp_path):
    good_cert, good_key = make_cert(tmp_path, "trusted")
    bad_cert, bad_key = make_cert(tmp_path, "untrusted")
    plug_device(sim, SERIAL, "bench", {"temperature1": ("outside", "21.5")})
    hub = hub_factory("-y", env={"SSL_CERT_FILE": good_cert, "NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(LISTENING)
    sim.wait_for(f"{SERIAL} clock ")
    with RecordingServer(hub, cert=good_cert, key=good_key) as good, \
            RecordingServer(hub, cert=bad_cert, key=bad_key) as bad:
        cbpeers.configure(hub, callbackEncoding="JSON", callbackMinDelay=1, callbackUrl=good.url("/tls"))
        req = good.wait_requests(1)[0]
        assert (req.method, req.path) == ("POST", "/tls")
        json.loads(req.body)
        since = mark(hub)
        cbpeers.configure(hub, callbackEncoding="JSON", callbackUrl=bad.url("/tls"))
        touch(sim)
        wait_log(hub, r"SSL:.*not correctly signed by the trusted CA", since)
        assert not bad.requests
        assert serving(hub)


def test_https_to_an_address_the_certificate_does_not_list_names_the_address_check(hub_factory, sim, tmp_path):
    # Both certificates are trusted; neither lists 127.0.0.1 (one names a
    # host, the other another address). The failure is the address check's,
    # not a host name's.
    certs = [make_cert(tmp_path, "named", cn="lab"), make_cert(tmp_path, "other", cn="127.0.0.2")]
    bundle = tmp_path / "bundle.pem"
    bundle.write_text("".join(open(cert).read() for cert, _ in certs))
    plug_device(sim, SERIAL, "bench", {"temperature1": ("outside", "21.5")})
    hub = hub_factory("-y", env={"SSL_CERT_FILE": str(bundle), "NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(LISTENING)
    sim.wait_for(f"{SERIAL} clock ")
    for cert, key in certs:
        with RecordingServer(hub, cert=cert, key=key) as srv:
            since = mark(hub)
            cbpeers.configure(hub, callbackEncoding="JSON", callbackMinDelay=1, callbackUrl=srv.url("/tls"))
            touch(sim)
            wait_log(hub, r"SSL:The certificate IP address does not match with the expected address "
                          r"\(IP address mismatch\)", since)
            assert "Common Name" not in hub.stdout[since:]
            assert not srv.requests
        callbacks_off(hub)
    assert serving(hub)


def test_refused_connection_fails_at_once_and_the_hub_keeps_serving(hub):
    # Nothing listens there: the test page shows the failure without the
    # 20 s connect time-out (its own limit is shorter than that).
    since = mark(hub)
    cbpeers.curl(hub, path="/testcb.txt?w")
    cbpeers.configure(hub, callbackEncoding="JSON", callbackMinDelay=60, callbackUrl="http://[::1]:1/x")
    page = cbpeers.curl(hub, path="/testcb.txt", timeout=12).text
    # The host it tried follows the error, in the page and in the log.
    assert page == "\r\nERROR: failed to connect\r\n[::1]\r\n[Connection closed]\r\n", repr(page)
    wait_log(hub, r"Callback: failed to connect \[\[::1\]\]\n", since)
    assert serving(hub)


def test_websocket_callback_is_served_like_an_incoming_connection(hub_factory):
    hub = hub_factory("-y")
    hub.wait_for(LISTENING)
    got = {}

    async def session(ws):
        got["announce"] = await asyncio.wait_for(ws.recv(), 20)
        # Our authentication: unsigned, version 2.
        await ws.send(cbpeers.UNSIGNED_AUTH)
        await ws.send(bytes([0x08]) + b"GET /api/module/serialNumber.txt \r\n\r\n")
        data = b""
        while b"NODEHBR" not in data:
            m = await asyncio.wait_for(ws.recv(), 20)
            if m[0] & 0xF8 in (0x08, 0x10):
                data += m[1:]
        got["reply"] = data

    with WsPeer(hub, session) as peer:
        cbpeers.configure(hub, callbackEncoding="TESSA_API", callbackMinDelay=1, callbackUrl=peer.url)
        assert peer.closed.wait(40), (got, hub.stdout[-2000:])
    assert got["announce"][0] == 0x28 and got["announce"][1] == 4, got
    assert b"NODEHBR2-" in got["reply"], got


def test_a_websocket_callback_request_right_behind_the_authentication_gets_its_id_back(hub_factory):
    # The server's first request, ended with its exchange id, follows its
    # authentication at once, before the hub's answer: its reply ends with
    # that id, as a later request's does (it ended with a bare end).
    hub = hub_factory("-y")
    hub.wait_for(LISTENING)
    replies = []

    async def session(ws):
        await asyncio.wait_for(ws.recv(), 20)
        await ws.send(cbpeers.UNSIGNED_AUTH)
        await ws.send(bytes([0x49]) + b"GET /api/module/serialNumber.txt \r\n\r\n\x33")
        data = b""
        while True:
            m = await asyncio.wait_for(ws.recv(), 20)
            if m[0] & 7 == 1:
                data += m[1:]
                if m[0] >> 3 != 1:
                    replies.append((m[0], data))
                    break
        await ws.close()

    with WsPeer(hub, session) as peer:
        cbpeers.configure(hub, callbackEncoding="TESSA_API", callbackMinDelay=1, callbackUrl=peer.url)
        deadline = time.monotonic() + 60
        while len(replies) < 4:
            assert time.monotonic() < deadline, (replies, hub.stdout[-2000:])
            time.sleep(0.2)
        cbpeers.configure(hub, callbackEncoding="JSON", callbackUrl="")
    for end, data in replies:
        assert end == 0x49 and data.endswith(b"\x33") and b"NODEHBR2-" in data, replies


def test_a_moved_target_ends_the_websocket_callback_and_the_next_goes_there(hub_factory):
    hub = hub_factory("-y")
    hub.wait_for(LISTENING)
    first, second = WsPeer(hub), WsPeer(hub)
    try:
        cbpeers.configure(hub, callbackEncoding="TESSA_API", callbackMinDelay=1, callbackUrl=first.url)
        assert first.announced.wait(40), hub.stdout[-2000:]
        since = mark(hub)
        cbpeers.curl(hub, path="/api/network.json?" + urllib.parse.urlencode({"callbackUrl": second.url}))
        assert first.closed.wait(20), "the old target's connection stays up:\n" + hub.stdout[since:]
        assert second.announced.wait(40), "the next callback does not reach the new target:\n" + hub.stdout[since:]
        assert not second.closed.is_set()
        assert first.connections == 1 and second.connections == 1
        assert "Callback: " not in hub.stdout[since:], hub.stdout[since:]
    finally:
        first.close()
        second.close()


def test_a_url_moved_from_a_broker_to_http_sends_no_half_request(hub):
    # A broker's URL stores MQTT as the encoding when its callback starts;
    # nothing listens there.
    refusing = socket_in_netns(hub.pid)
    refusing.bind(("127.0.0.1", 0))
    assert "ERROR: failed to connect" in one_callback(hub, callbackUrl=f"tcp://127.0.0.1:{refusing.getsockname()[1]}/")
    mqtt = 9
    deadline = time.monotonic() + 10
    while json.loads(cbpeers.curl(hub, path="/api/network.json").text)["callbackEncoding"] != mqtt:
        assert time.monotonic() < deadline, cbpeers.curl(hub, path="/api/network.json").text
        time.sleep(0.1)
    # Only the URL moves to an HTTP server.
    listener = socket_in_netns(hub.pid)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    url = f"http://127.0.0.1:{listener.getsockname()[1]}/cb"
    # Deferred, so that the engine starts none of its own before the page.
    cbpeers.curl(hub, path="/testcb.txt?w")
    cbpeers.curl(hub, path="/api/network.json?" + urllib.parse.urlencode({"callbackUrl": url}))
    page = cbpeers.curl(hub, path="/testcb.txt", timeout=40).text
    # Said in words, with the encoding that fits, until the user sets one.
    why = "unsupported encoding: MQTT needs a tcp:// or tcps:// URL; for this URL set the encoding to JSON"
    assert page == f"\r\nERROR: {why} (or another one)\r\n\r\n[Connection closed]\r\n", repr(page)
    assert f"Callback: {why}" in hub.stdout
    listener.setblocking(False)
    with pytest.raises(BlockingIOError):
        conn, _ = listener.accept()
        conn.settimeout(2)
        raise AssertionError(f"a request was begun: {conn.recv(4096)!r}")
    listener.close()
    refusing.close()


def basic(realm="cbrealm", accept=True):
    """401 with a Basic challenge until the request carries credentials
    (whatever it carries, without accept), then 200 "ok"; the decoded
    credentials are kept in server.basic."""
    def reply(h, req):
        auth = req.headers.get("Authorization", "")
        if accept and auth.startswith("Basic "):
            with h.server.cond:
                h.server.basic = base64.b64decode(auth[6:]).decode()
                h.server.cond.notify_all()
            reply_ok(h, req)
            return
        h.send_response(401)
        h.send_header("WWW-Authenticate", f'Basic realm="{realm}"')
        h.send_header("Content-Length", "0")
        h.send_header("Connection", "close")
        h.end_headers()
    return reply


LONG_PASSWORD = "abcdefghijklmnopqrstuvwxyz"


@pytest.mark.parametrize("challenge", ["basic", "digest"])
def test_a_long_password_is_sent_as_the_log_says(hub, shared, server, challenge):
    # Basic sends the password's text: the settings keep its first 16
    # characters, and so does what is sent. Digest sends a digest of the
    # whole password, which is what the settings keep of it.
    srv = server(basic() if challenge == "basic" else digest("longuser", LONG_PASSWORD))
    since = mark(hub)
    cbpeers.configure(hub, callbackEncoding="JSON", callbackCredentials=f"longuser:{LONG_PASSWORD}",
                      callbackMinDelay=1, callbackUrl=srv.url("/lp"))
    touch(shared[1])
    srv.wait_requests(2, log=(hub, since))
    if challenge == "basic":
        with srv.cond:
            assert srv.cond.wait_for(lambda: hasattr(srv, "basic"), 20), (srv.requests, hub.stdout[since:])
        assert srv.basic == "longuser:" + LONG_PASSWORD[:16]
        # The log writes a line that a channel lock held back after the
        # request it speaks of may have gone out.
        wait_log(hub, r"Callback: only the first 16 characters of the password are kept\n", since, timeout=10)
    else:
        # An exchange may open with the Basic header an earlier case left
        # the engine answering with; the challenge brings the digest.
        def answered():
            return [r for r in srv.requests if r.headers.get("Authorization", "").startswith("Digest ")]
        with srv.cond:
            assert srv.cond.wait_for(answered, 20), (srv.requests, hub.stdout[since:])
        req = answered()[0]
        assert srv.digest_ok(req.headers["Authorization"], req.method, "longuser", LONG_PASSWORD, "cbrealm")


@pytest.mark.parametrize("method, encoding", [("POST", "JSON"), ("GET", "FORM")])
def test_the_test_page_shows_what_was_sent_and_the_status_line(hub, server, method, encoding):
    srv = server(lambda h, req: reply_ok(h, req, body=b"thanks"))
    url = srv.url("/in?site=lab")
    cbpeers.curl(hub, path="/testcb.txt?w")
    cbpeers.configure(hub, callbackEncoding=encoding, callbackMinDelay=60, callbackUrl=url, callbackMethod=method)
    page = cbpeers.curl(hub, path="/testcb.txt?sent=1", timeout=40).text
    req = srv.requests[-1]
    assert req.method == method
    sent = f"[Sent] {method} http://127.0.0.1:{srv.port}{req.path}\r\n"
    if method == "POST":
        assert req.path == "/in?site=lab"
        sent += f"[Body {len(req.body)} bytes]\r\n{req.body.decode()}\r\n[End of body]\r\n"
    else:
        assert req.path.startswith("/in?site=lab&") and not req.body
    # The reply's body comes after its status line as it always did (from
    # the line end that ends the headers on).
    assert page == sent + "[Status] HTTP/1.1 200 OK\r\n\r\nthanks\r\n[Connection closed]\r\n", repr(page)
    # Without the query the page is as it always was.
    cbpeers.configure(hub, callbackEncoding="JSON", callbackMethod="POST")
    assert cbpeers.curl(hub, path="/testcb.txt", timeout=40).text == "\r\nthanks\r\n[Connection closed]\r\n"


def auth_headers(srv, start=0):
    return [r.headers.get("Authorization") for r in srv.requests[start:]]


def test_credentials_go_only_to_the_server_that_asked_for_them(hub, server):
    asks, never, dig = server(basic()), server(), server(digest("alice", "s3cret-pw"))
    # The first server asks and is answered; its next callback is answered
    # at once, on the first request.
    page = one_callback(hub, callbackCredentials="alice:s3cret-pw", callbackUrl=asks.url("/b"))
    assert page.endswith("ok\r\n[Connection closed]\r\n"), repr(page)
    assert [a is not None for a in auth_headers(asks)] == [False, True]
    one_callback(hub)
    assert [a is not None for a in auth_headers(asks, 2)] == [True]
    # Other credentials: the same server is asked again, not sent them unasked.
    one_callback(hub, callbackCredentials="alice:n3w-pw")
    assert [a is not None for a in auth_headers(asks, 3)] == [False, True]
    assert asks.basic == "alice:n3w-pw"
    # A server that never asks gets no password, nor does a digest server
    # before its challenge.
    page = one_callback(hub, callbackCredentials="alice:s3cret-pw", callbackUrl=never.url("/n"))
    assert auth_headers(never) == [None], never.requests
    page = one_callback(hub, callbackUrl=dig.url("/d"))
    assert page.endswith("ok\r\n[Connection closed]\r\n"), repr(page)
    first, answered = auth_headers(dig)
    assert first is None and answered.startswith("Digest "), dig.requests
    # Without credentials nothing is sent anywhere, also where a challenge
    # was answered before.
    for srv in (dig, asks):
        before = len(srv.requests)
        page = one_callback(hub, callbackCredentials="", callbackUrl=srv.url("/none"))
        assert "\r\nERROR: authorization required\r\n" in page, repr(page)
        assert auth_headers(srv, before) == [None], srv.requests[before:]


def callbacks_of(srv, gap=1.5):
    """The arrival time of the first request of each callback: requests
    closer than gap seconds belong to one (a challenge answered)."""
    starts, last = [], None
    for t in srv.arrivals:
        if last is None or t - last > gap:
            starts.append(t)
        last = t
    return starts


def test_refused_credentials_are_tried_less_and_less_often_until_changed(hub, shared, server):
    srv = server(basic(accept=False))
    since = mark(hub)
    cbpeers.configure(hub, callbackEncoding="JSON", callbackCredentials="alice:wrong-pw", callbackMinDelay=1,
                      callbackUrl=srv.url("/r"))
    touch(shared[1])
    wait_log(hub, r"Callback: incorrect user/password \[HTTP/1\.1 401 Unauthorized\]\n.*Callback: 127\.0\.0\.1:\d+ "
                  r"refused the credentials; next try in 5 s, unless they are changed\n", since, 20)
    # Values keep changing meanwhile: they do not bring the next try sooner.
    for _ in range(3):
        touch(shared[1])
        time.sleep(1)
    wait_log(hub, r"refused the credentials; next try in 10 s", since, 20)
    starts = callbacks_of(srv)
    assert len(starts) == 2 and starts[1] - starts[0] > 4.5, (starts, hub.stdout[since:])
    assert len(re.findall(r"next try in", hub.stdout[since:])) == 2, hub.stdout[since:]
    # Mended credentials are tried after the minimum delay, not the wait.
    srv.reply = basic()
    changed = time.monotonic()
    cbpeers.configure(hub, callbackEncoding="JSON", callbackCredentials="alice:right-pw")
    touch(shared[1])
    with srv.cond:
        assert srv.cond.wait_for(lambda: getattr(srv, "basic", None) == "alice:right-pw", 8), \
            (srv.requests, hub.stdout[since:])
    assert time.monotonic() - changed < 8


def refusing(scheme, stale_first=False):
    """401 to everything (Basic or Digest challenge). With stale_first the
    first answered digest is called stale (a new nonce) and the next right
    one accepted."""
    state = {"nonce": 0}

    def reply(h, req):
        auth = req.headers.get("Authorization", "")
        if stale_first and auth.startswith("Digest "):
            if h.server.digest_ok(auth, req.method, "alice", "right-pw", "cbrealm") and \
                    h.server.digest_fields["nonce"] != "n0":
                reply_ok(h, req)
                return
        h.send_response(401)
        if scheme == "basic":
            h.send_header("WWW-Authenticate", 'Basic realm="cbrealm"')
        else:
            stale = ", stale=true" if auth and stale_first else ""
            h.send_header("WWW-Authenticate",
                          f'Digest realm="cbrealm", nonce="n{state["nonce"]}", qop="auth"{stale}')
            state["nonce"] += 1
        h.send_header("Content-Length", "0")
        h.send_header("Connection", "close")
        h.end_headers()
    return reply


@pytest.mark.parametrize("scheme", ["basic", "digest"])
def test_refused_credentials_are_sent_once_per_try(hub, shared, server, scheme):
    # A server that counts failures (a ban after five) sees one per try:
    # the challenge is answered once, and its refusal ends the try.
    srv = server(refusing(scheme))
    since = mark(hub)
    cbpeers.configure(hub, callbackEncoding="JSON", callbackCredentials="alice:wrong-pw", callbackMinDelay=1,
                      callbackUrl=srv.url("/once"))
    touch(shared[1])
    wait_log(hub, r"refused the credentials; next try in 10 s", since, 30)
    tries = []
    for t, r in zip(srv.arrivals, srv.requests):
        if not tries or t - tries[-1][-1][0] > 1.5:
            tries.append([])
        tries[-1].append((t, r.headers.get("Authorization") is not None))
    # The first try asks bare, then answers the challenge; the second sends
    # what the server asked for the last time, once.
    assert [[sent for _, sent in t] for t in tries[:2]] == [[False, True], [True]], (srv.requests, hub.stdout[since:])
    assert re.search(r"Callback: incorrect user/password \[HTTP/1\.1 401 Unauthorized\]\n", hub.stdout[since:])


def test_a_stale_digest_nonce_is_answered_again(hub, server):
    srv = server(refusing("digest", stale_first=True))
    page = one_callback(hub, callbackCredentials="alice:right-pw", callbackUrl=srv.url("/stale"))
    assert page.endswith("ok\r\n[Connection closed]\r\n"), (repr(page), srv.requests)
    assert [r.headers.get("Authorization") is not None for r in srv.requests] == [False, True, True]


def test_a_server_that_always_asks_for_another_callback_gets_them_at_the_minimum_delay(hub, shared, server):
    srv = server(lambda h, req: reply_ok(h, req, body=b"@TessaAPI:#!\n"))
    since = mark(hub)
    cbpeers.configure(hub, callbackEncoding="JSON", callbackMinDelay=2, callbackUrl=srv.url("/again"))
    touch(shared[1])
    srv.wait_requests(1, log=(hub, since))
    time.sleep(7)
    # Back to back they came at about 9 a second.
    n = len(srv.requests)
    assert 2 <= n <= 5, (n, hub.stdout[since:])
    gaps = [b - a for a, b in zip(srv.arrivals, srv.arrivals[1:])]
    assert min(gaps) > 1.5, gaps


def held_open(body, status="200 OK"):
    """A reply with its Content-Length; the connection is then kept open
    (as a server keeping it alive does) until the server stops."""
    def reply(h, req):
        h.wfile.write(b"HTTP/1.1 %s\r\nContent-Length: %d\r\n\r\n%s" % (status.encode(), len(body), body))
        h.wfile.flush()
        h.server.stopped.wait(60)
    return reply


@pytest.mark.parametrize("body", [b"abc", b"", b"@TessaAPI:#=\nend"])
def test_a_reply_is_read_to_its_length_on_a_connection_kept_open(hub, server, body):
    srv = server(held_open(body))
    since = mark(hub)
    started = time.monotonic()
    page = one_callback(hub, callbackUrl=srv.url("/len"))
    # It waited 20 s for the close, then failed.
    assert time.monotonic() - started < 10
    assert page == "\r\n" + body.decode() + "\r\n[Connection closed]\r\n", repr(page)
    assert "timeout reading body" not in hub.stdout[since:]


def test_clearing_the_url_ends_a_websocket_callback_with_a_close_frame(hub_factory):
    hub = hub_factory("-y")
    hub.wait_for(LISTENING)
    peer = WsPeer(hub)
    try:
        cbpeers.configure(hub, callbackEncoding="TESSA_API", callbackMinDelay=1, callbackUrl=peer.url)
        assert peer.announced.wait(40), hub.stdout[-2000:]
        since = mark(hub)
        cbpeers.curl(hub, path="/api/network.json?callbackUrl=")
        assert peer.closed.wait(20), hub.stdout[since:]
        # The hub's close frame (1000), answered by the server: not a dropped
        # connection (1006).
        assert (peer.close_code, peer.clean) == (1000, True), (peer.close_code, hub.stdout[since:])
        callbacks_off(hub)
        assert peer.connections == 1
    finally:
        peer.close()


def test_a_url_of_127_characters_is_kept_whole_and_a_longer_one_refused(hub, server):
    srv = server()
    base = srv.url("/")
    url = base + "p" * (127 - len(base))

    def post(value):
        # As the settings page sends it: in a form body (the request line
        # of a GET has no room for such a URL).
        r = cbpeers.curl(hub, "--data", urllib.parse.urlencode({"callbackUrl": value}), path="/api/network.json",
                         timeout=10)
        return json.loads(r.stdout)["callbackUrl"]

    cbpeers.curl(hub, path="/testcb.txt?w")
    assert post(url) == url
    page = cbpeers.curl(hub, path="/testcb.txt", timeout=40).text
    assert page.endswith("ok\r\n[Connection closed]\r\n"), repr(page)
    assert srv.requests[-1].path == url[len(base) - 1:]
    since = mark(hub)
    for longer in (url + "q", url + "q" * 40):
        assert post(longer) == url
    wait_log(hub, r"callbackUrl not changed: the URL has 128 characters, at most 127 are kept\n.*"
                  r"callbackUrl not changed: the URL has 167 characters", since)


def test_a_name_is_tried_at_each_of_its_addresses(hub_factory, tmp_path):
    # /etc/hosts as a fresh Debian has it: ::1 before 127.0.0.1; the
    # servers listen on 127.0.0.1 alone.
    hosts = tmp_path / "hosts"
    hosts.write_text("::1 localhost ip6-localhost ip6-loopback\n127.0.0.1 localhost\n")
    hub = hub_factory("-y", hosts=hosts)
    hub.wait_for(LISTENING)
    with RecordingServer(hub) as srv:
        since = mark(hub)
        page = one_callback(hub, callbackUrl=f"http://localhost:{srv.port}/x")
        assert page.endswith("ok\r\n[Connection closed]\r\n"), (page, hub.stdout[since:])
        assert srv.requests[0].headers["Host"] == f"localhost:{srv.port}"
    peer = WsPeer(hub)
    try:
        page = one_callback(hub, callbackEncoding="TESSA_API", callbackUrl=peer.url.replace("127.0.0.1", "localhost"))
        assert page == "Connected to WebSocket", (page, hub.stdout[since:])
        assert peer.announced.wait(20), hub.stdout[since:]
    finally:
        peer.close()
    # The address that refused is not news: the connection was made.
    assert "Callback: " not in hub.stdout[since:].replace("Callback connected", ""), hub.stdout[since:]
