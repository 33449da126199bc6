"""Peers and helpers shared by the callback tests.

RecordingServer is an HTTP(S) server made inside a hub's network namespace
on a port of its own (the kernel picks it), so that a callback still on its
way to one test's server can never reach the next test's. It records every
request (method, path with query, headers, body) and answers as its reply
says: one of the named replies below, or any function reply(handler, req)
that writes its own answer.

Log marks: the hub's log only grows, so a test that waits for a text takes
the log's length first (mark) and looks only at what came after it
(wait_log); a text an earlier case left behind never satisfies it.
"""
import collections
import hashlib
import http.server
import re
import socket
import ssl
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


# ---------------------------------------------------------------- hub

def start_hub(workdir, env=None):
    """A hub in its own namespace (the tests' Hub), up and listening."""
    hub = Hub(("-y",), env=env, workdir=str(workdir))
    hub.wait_for(r"VXI-11 server is listening port 4445\n")
    return hub


def curl(hub, path, max_time=20):
    r = hub.ns_run(["curl", "-s", "--max-time", str(max_time), BASE + path], timeout=max_time + 10)
    return r.stdout.decode()


def configure(hub, **items):
    """Sets network attributes (callbackUrl=..., callbackMinDelay=1, ...);
    the encoding is JSON unless given."""
    items.setdefault("callbackEncoding", "JSON")
    curl(hub, "/api/network.json?" + urllib.parse.urlencode(items))


def callbacks_off(hub, timeout=30):
    """Clears the callback URL and waits until the engine is idle. The test
    page answers "Bad URL" at once only while no callback is under way;
    otherwise it ends the running one ("user abort", which the emptied URL
    brings anyway) and would wait for the next, so each try is cut short and
    the page asked again."""
    configure(hub, callbackUrl="")
    deadline = time.monotonic() + timeout
    while curl(hub, "/testcb.txt", max_time=2) != "Bad URL":
        assert time.monotonic() < deadline, "the callback engine did not come to rest:\n" + hub.stdout[-3000:]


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
