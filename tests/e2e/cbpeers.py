"""The peers of the hub that the end-to-end tests share, all made inside a
hub's network namespace: curl as a client, a recording HTTP(S) server, a
WebSocket client of the hub's /not.zqb and a WebSocket server taking its
callback, and the settings helpers around the callback engine.

RecordingServer listens on a port of its own (the kernel picks it), so
that a callback still on its way to one test's server can never reach the
next test's. It records every request (method, path with query, headers,
body) and answers as its reply says: one of the named replies below, the
bytes of a 200 answer's body, or any function reply(handler, req) that
writes its own answer.

Log marks: the hub's log only grows, so a test that waits for a text takes
the log's length first (mark) and looks only at what came after it
(wait_log); a text an earlier case left behind never satisfies it.
"""
import asyncio
import base64
import collections
import hashlib
import http.server
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse

from hubtest import Hub, socket_in_netns

BASE = "http://127.0.0.1:4444"

Request = collections.namedtuple("Request", "method path headers body")


# ---------------------------------------------------------------- replies

def reply_ok(h, req, status=200, body=b"ok"):
    h.send_response(status)
    h.send_header("Content-Length", str(len(body)))
    h.send_header("Connection", "close")
    h.end_headers()
    h.wfile.write(body)


def reply_garbage(h, req):
    h.wfile.write(b"NOT HTTP AT ALL\r\n\r\n")


def reply_hangup(h, req):
    """Closes in the middle of a header line."""
    h.wfile.write(b"HTTP/1.1 200 OK\r\nContent-")
    h.wfile.flush()
    try:
        h.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def reply_hang(h, req):
    """Status line and headers, then a body that never comes (until the
    server is closed)."""
    h.wfile.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
    h.wfile.flush()
    h.server.stopped.wait(120)


def reply_endless(h, req):
    h.wfile.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
    try:
        while not h.server.stopped.wait(0.01):
            h.wfile.write(b"x" * 1000 + b"\n")
    except OSError:
        pass


def chunked(*pieces, trailer=b"", extension=b""):
    """A 200 reply whose body comes as these chunks, then the zero chunk;
    extension follows the size of the first chunk."""
    def reply(h, req):
        h.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        for i, p in enumerate(pieces):
            h.wfile.write(b"%x%s\r\n%s\r\n" % (len(p), extension if i == 0 else b"", p))
            h.wfile.flush()
        h.wfile.write(b"0\r\n" + trailer + b"\r\n")
    return reply


def redirect(location, status=302):
    def reply(h, req):
        h.send_response(status)
        h.send_header("Location", location)
        h.send_header("Content-Length", "0")
        h.send_header("Connection", "close")
        h.end_headers()
    return reply


def digest(user, password, realm="cbrealm", nonce="abc123"):
    """401 with a digest challenge (qop auth) until the request carries the
    right answer, then 200 "ok"."""
    def reply(h, req):
        auth = req.headers.get("Authorization", "")
        if auth.startswith("Digest ") and h.server.digest_ok(auth, req.method, user, password, realm):
            reply_ok(h, req)
            return
        h.send_response(401)
        h.send_header("WWW-Authenticate", f'Digest realm="{realm}", nonce="{nonce}", qop="auth"')
        h.send_header("Content-Length", "0")
        h.send_header("Connection", "close")
        h.end_headers()
    return reply


REPLIES = {
    "200": reply_ok,
    "500": lambda h, req: reply_ok(h, req, 500),
    "garbage": reply_garbage,
    "hangup": reply_hangup,
    "hang": reply_hang,
    "endless": reply_endless,
}


# ---------------------------------------------------------------- server

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def _any(self):
        srv = self.server
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""  # the hub never sends one
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        req = Request(self.command, self.path, dict(self.headers), body)
        srv.record(req)
        reply = srv.reply
        if isinstance(reply, bytes):
            reply_ok(self, req, body=reply)
        else:
            (REPLIES[reply] if isinstance(reply, str) else reply)(self, req)
        self.close_connection = True

    do_POST = do_PUT = do_GET = _any


class RecordingServer(http.server.ThreadingHTTPServer):
    """An HTTP server in hub's namespace on 127.0.0.1 and a port of its own;
    with cert and key it speaks HTTPS. Use as a context manager or call
    close()."""
    daemon_threads = True

    def __init__(self, hub, reply="200", cert=None, key=None):
        super().__init__(("127.0.0.1", 0), _Handler, bind_and_activate=False)
        sock = socket_in_netns(hub.pid)
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            sock = ctx.wrap_socket(sock, server_side=True)
        self.socket = sock
        self.port = sock.getsockname()[1]
        self.reply = reply
        self.requests = []
        self.arrivals = []  # time.monotonic() of each request
        self.cond = threading.Condition()
        self.stopped = threading.Event()
        self._thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()

    def url(self, path="/cb", scheme=None):
        scheme = scheme or ("https" if isinstance(self.socket, ssl.SSLSocket) else "http")
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def record(self, req):
        with self.cond:
            self.requests.append(req)
            self.arrivals.append(time.monotonic())
            self.cond.notify_all()

    def wait_requests(self, n, timeout=20, log=None):
        """The first n requests (or more), once they have arrived. log, a
        (hub, mark) pair: the hub's log after the mark goes into the failure."""
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.requests) >= n, timeout):
                shown = log[0].stdout[log[1]:] if log else ""
                raise AssertionError(f"{len(self.requests)} of {n} requests in {timeout} s: {self.requests}\n{shown}")
            return list(self.requests)

    def wait_path(self, path, after=0, timeout=30):
        """The first request from index after on for path (its query may
        follow), once it has arrived."""
        def ours(target):
            return target == path or (target.startswith(path) and target[len(path)] in "?&")

        def found():
            return next((r for r in self.requests[after:] if ours(r.path)), None)
        with self.cond:
            assert self.cond.wait_for(found, timeout), [r.path for r in self.requests]
            return found()

    def digest_ok(self, header, method, user, password, realm):
        # Quoted values may hold commas (a GET's query in the uri).
        f = {k: q or t for k, q, t in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', header[len("Digest "):])}
        ha1 = hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()
        ha2 = hashlib.md5(f"{method}:{f.get('uri')}".encode()).hexdigest()
        want = hashlib.md5(f"{ha1}:{f.get('nonce')}:{f.get('nc')}:{f.get('cnonce')}:auth:{ha2}".encode()).hexdigest()
        self.digest_fields = f
        return f.get("response") == want and f.get("username") == user

    def close(self):
        self.stopped.set()
        self.shutdown()
        self.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def make_cert(folder, name, cn="127.0.0.1"):
    """A self-signed certificate for cn and its key, made with openssl:
    (cert path, key path). cn is the CN and a DNS name of the SAN (the
    hub's TLS library matches the host name against those, also for an
    address), plus an IP entry when it is an address."""
    cert, key = f"{folder}/{name}.pem", f"{folder}/{name}.key"
    san = f"DNS:{cn}" + (f",IP:{cn}" if re.fullmatch(r"[\d.]+", cn) else "")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={cn}",
                    "-addext", f"subjectAltName={san}"], check=True, capture_output=True)
    return cert, key


# ---------------------------------------------------------------- websocket

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WsClient:
    """One WebSocket connection to the hub at /not.zqb in the client role
    (every frame masked), its frames read and written by hand from the
    wire tables: the upgrade's accept is checked, head keeps the 101
    answer's header."""

    def __init__(self, hub, port=4444, timeout=None):
        self.sock = hub.connect(port)
        self.sock.settimeout(timeout)
        self.buf = b""
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.head = head.decode("latin-1")
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
        assert self.head.startswith("HTTP/1.1 101 "), self.head
        assert f"\r\nSec-WebSocket-Accept: {accept}" in self.head, self.head

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def send(self, header, data=b"", opcode=0x82):
        """A frame whose payload is the stream-header byte (None: none) and
        data."""
        payload = bytes([header]) + data if header is not None else data
        key = os.urandom(4)
        masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        n = len(payload)
        size = bytes([0x80 | n]) if n < 126 else (b"\xfe" + struct.pack(">H", n) if n < 1 << 16 else
                                                   b"\xff" + struct.pack(">Q", n))
        self.sock.sendall(bytes([opcode]) + size + key + masked)

    def frame(self):
        """(opcode, payload) of the next frame."""
        while True:
            if len(self.buf) >= 2:
                assert not self.buf[1] & 0x80, "the server role does not mask"
                n, at = self.buf[1] & 0x7F, 2
                if n == 126 and len(self.buf) >= 4:
                    n, at = struct.unpack(">H", self.buf[2:4])[0], 4
                elif n == 127 and len(self.buf) >= 10:
                    n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
                if n < 126 or at > 2:
                    if len(self.buf) >= at + n:
                        op, payload = self.buf[0], self.buf[at:at + n]
                        self.buf = self.buf[at + n:]
                        return op, payload
            self._more()

    def frame_of(self, want):
        """The next binary frame whose stream header satisfies want(header)."""
        while True:
            op, payload = self.frame()
            if op == 0x82 and payload and want(payload[0]):
                return payload

    def authenticate_unsigned(self):
        """Takes the hub's announce and answers it unsigned (version 2, as
        a hub without a password takes it); the hub's answer."""
        self.frame_of(lambda h: h == 0x28)
        self.send(0x28, struct.pack("<BBHI", 5, 2, 0, 0) + bytes(20))
        return self.frame_of(lambda h: h == 0x28)

    def close(self):
        self.sock.close()


# The authentication of a peer without a password, as the stream-header
# byte and the 28-byte META message (version 2, unsigned, no nonce).
UNSIGNED_AUTH = bytes([0x28, 5, 2]) + bytes(26)


class WsServer:
    """A python-websockets server in the hub's namespace, on a port of its
    own, taking the hub's WebSocket callback. session(ws), a coroutine, is
    what it does with each connection; by default it authenticates as a
    peer without a password and reads the notifications until the hub ends
    the connection. It counts connections and records the announce and the
    end of one (how the hub closed it)."""

    def __init__(self, hub, session=None):
        import websockets
        self.sock = socket_in_netns(hub.pid)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}/ws"
        self.connections = 0
        self.announced = threading.Event()
        self.closed = threading.Event()
        self.close_code = None  # the code of the hub's close frame; 1006: none came
        self.clean = None  # True: the hub's close frame came first and was answered
        self._stop = threading.Event()
        session = session or self._listen

        async def handler(ws, path=None):
            self.connections += 1
            try:
                await session(ws)
            finally:
                self.closed.set()

        async def main():
            async with websockets.serve(handler, sock=self.sock, ping_interval=None):
                await asyncio.get_running_loop().run_in_executor(None, self._stop.wait)

        self._thread = threading.Thread(target=lambda: asyncio.run(main()), daemon=True)
        self._thread.start()

    async def _listen(self, ws):
        try:
            await asyncio.wait_for(ws.recv(), 20)
            self.announced.set()
            await ws.send(UNSIGNED_AUTH)
            async for _ in ws:  # the notifications, until the hub ends it
                pass
        finally:
            await ws.wait_closed()
            self.close_code = ws.close_code
            self.clean = ws.close_rcvd_then_sent

    def close(self):
        self._stop.set()
        self._thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- hub

class Answer(subprocess.CompletedProcess):
    """What curl gave: stdout (bytes), stderr and returncode, and the same
    read as a user reads it."""

    @property
    def text(self):
        return self.stdout.decode("latin-1")

    @property
    def code(self):
        """The number that -w %{http_code} wrote."""
        return int(self.stdout)

    def head(self):
        """With -i: (status line, {lower-case name: value}, body bytes)."""
        head, _, body = self.stdout.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return lines[0], headers, body


def curl(hub, *args, path=None, timeout=20, check=False):
    """curl -s inside hub's namespace with args (its options and any URLs);
    path, a path on the hub's web port, comes last. It gives up after
    timeout seconds (--max-time; a later -m in args wins). check: fail
    unless curl exits 0. The Answer."""
    cmd = ["curl", "-s", "--max-time", str(timeout), *args] + ([BASE + path] if path is not None else [])
    r = hub.ns_run(cmd, timeout=timeout + 10)
    answer = Answer(r.args, r.returncode, r.stdout, r.stderr)
    assert not check or r.returncode == 0, (cmd[3:], r.returncode, r.stderr, hub.stdout[-3000:])
    return answer


def status(hub, *args, path=None, timeout=20, check=False):
    """curl as above, the body dropped: the answer's HTTP status code (0:
    no answer came)."""
    return curl(hub, "-o", "/dev/null", "-w", "%{http_code}", *args, path=path, timeout=timeout, check=check).code


def configure(hub, **items):
    """Sets network attributes (callbackUrl=..., callbackMinDelay=1, ...)."""
    curl(hub, path="/api/network.json?" + urllib.parse.urlencode(items), check=True)


def start_hub(workdir, env=None):
    """A hub in its own namespace (the tests' Hub), up and listening."""
    hub = Hub(("-y",), env=env, workdir=str(workdir))
    hub.wait_for(r"VXI-11 server is listening port 4445\n")
    return hub


def callbacks_off(hub, timeout=30):
    """Clears the callback URL and waits until the engine is idle. The test
    page answers "Bad URL" at once only while no callback is under way;
    otherwise it ends the running one ("user abort", which the emptied URL
    brings anyway) and would wait for the next, so each try is cut short and
    the page asked again."""
    configure(hub, callbackUrl="")
    deadline = time.monotonic() + timeout
    while curl(hub, path="/testcb.txt", timeout=2).stdout != b"Bad URL":
        assert time.monotonic() < deadline, "the callback engine did not come to rest:\n" + hub.stdout[-3000:]


CALLBACK_KEPT = ("callbackMethod", "callbackEncoding", "callbackInitialDelay", "callbackMinDelay", "callbackMaxDelay")


def callback_settings(hub):
    """The callback settings a fresh_callbacks takes back to (those of
    CALLBACK_KEPT, read from the hub)."""
    now = json.loads(curl(hub, path="/api/network.json", check=True).stdout)
    return {k: now[k] for k in CALLBACK_KEPT}


def fresh_callbacks(hub, settings):
    """Takes the callback engine back to what a fresh hub has: no URL, no
    credentials, the settings (callback_settings of the fresh hub), and at
    rest, so that no authentication learnt from an earlier server is left
    for the next one."""
    callbacks_off(hub)
    configure(hub, callbackCredentials="", **settings)


def mark(hub):
    """The log's length now: wait_log looks only at what comes after it."""
    return len(hub.stdout)


def wait_log(hub, pattern, since, timeout=15.0):
    """Waits until the log after since matches pattern; the match."""
    rx = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while True:
        text = hub.stdout[since:]
        m = rx.search(text)
        if m:
            return m
        left = deadline - time.monotonic()
        if left <= 0 or hub.proc.poll() is not None:
            raise AssertionError(f"{pattern!r} not seen in the log after the mark:\n{text}")
        with hub._cond:
            hub._cond.wait(min(left, 0.2))


def plug_device(sim, serial, name, functions):
    """Plugs a simulated device with functions {id: (logical name, value)}."""
    assert sim.command(f"plug serial={serial} name={name}") == "ok"
    for fid, (fname, value) in functions.items():
        assert sim.command(f"func serial={serial} id={fid} name={fname} value={value}") == "ok"
