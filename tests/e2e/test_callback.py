"""Callbacks of the real binary against peers written here: a recording
HTTP server (plain, digest-protected, failing in the ways servers fail)."""
import hashlib
import json
import http.server
import re
import socket
import threading
import time

from hubtest import socket_in_netns

BASE = "http://127.0.0.1:4444"
PORT = 18080


class Recorder(http.server.BaseHTTPRequestHandler):
    """Records each request; answers as the server's mode says."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        srv = self.server
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with srv.cond:
            srv.requests.append((self.command, self.path, dict(self.headers), body))
            srv.cond.notify_all()
        mode = srv.mode
        if mode == "digest":
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Digest ") or not srv.digest_ok(auth, self.command):
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Digest realm="cbrealm", nonce="abc123", qop="auth"')
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
        if mode == "500":
            self.send_response(500)
        elif mode == "garbage":
            self.wfile.write(b"NOT HTTP AT ALL\r\n\r\n")
            return
        elif mode == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while not srv.stopping:
                    self.wfile.write(b"x" * 1000 + b"\n")
                    time.sleep(0.01)
            except OSError:
                pass
            return
        elif mode == "hangup":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-")
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        else:
            self.send_response(200)
        self.send_header("Content-Length", "2")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(b"ok")

    do_PUT = do_POST
    do_GET = do_POST


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, sock, mode):
        super().__init__(("127.0.0.1", PORT), Recorder, bind_and_activate=False)
        self.socket = sock
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", PORT))
        self.socket.listen(8)
        self.mode = mode
        self.stopping = False
        self.requests = []
        self.cond = threading.Condition()

    def digest_ok(self, header, method):
        f = dict(re.findall(r'(\w+)="?([^",]*)"?', header[len("Digest "):]))
        ha1 = hashlib.md5(b"alice:cbrealm:s3cret-pw").hexdigest()
        ha2 = hashlib.md5(f"{method}:{f['uri']}".encode()).hexdigest()
        want = hashlib.md5(f"{ha1}:{f['nonce']}:{f['nc']}:{f['cnonce']}:auth:{ha2}".encode()).hexdigest()
        self.digest_fields = f
        return f.get("response") == want and f.get("username") == "alice"

    def wait_requests(self, n, timeout=20):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.requests) >= n, timeout), self.requests
            return list(self.requests)


def serve(hub, mode="200"):
    srv = Server(socket_in_netns(hub.pid), mode)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def curl(hub, path):
    r = hub.ns_run(["curl", "-s", "--max-time", "20", BASE + path])
    return r.stdout.decode()


def configure(hub, **items):
    items.setdefault("callbackEncoding", "JSON")
    query = "&".join(f"{k}={v}" for k, v in items.items())
    curl(hub, "/api/network.json?" + query)


def start_hub(hub_factory):
    hub = hub_factory("-y")
    hub.wait_for(r"VXI-11 server is listening port 4445\n")
    return hub


def test_json_callback_reaches_the_server(hub_factory):
    hub = start_hub(hub_factory)
    srv = serve(hub)
    configure(hub, callbackUrl=f"http://127.0.0.1:{PORT}/in/cb%3Fa%3D1", callbackMinDelay=1)
    method, path, headers, body = srv.wait_requests(1)[0]
    assert (method, path) == ("POST", "/in/cb?a=1")
    assert headers["Host"] == f"127.0.0.1:{PORT}"
    assert headers["Content-Type"] == "application/json"
    assert headers["User-Agent"] == "Nodeharbor"
    assert int(headers["Content-Length"]) == len(body)
    # The hub alone publishes no value: its own functions are not sent.
    assert json.loads(body) == {}
    hub.wait_for(r"Callback connected\n")
    # A method change brings the next callback after the error wait, also
    # once the minimum delay has passed and the engine waits with nothing
    # to send (the time it must let pass, not a synchronisation).
    time.sleep(2.5)
    configure(hub, callbackMethod="PUT")
    reqs = srv.wait_requests(2, timeout=30)
    assert reqs[-1][0] == "PUT"
    assert "Callback: " not in hub.stdout.replace("Callback: only", "")


def test_digest_challenge_is_answered_and_secret_kept_out_of_log_and_file(hub_factory):
    hub = start_hub(hub_factory)
    srv = serve(hub, "digest")
    configure(hub, callbackCredentials="alice:s3cret-pw", callbackMinDelay=1,
              callbackUrl=f"http://127.0.0.1:{PORT}/dg")
    reqs = srv.wait_requests(2)
    assert "Authorization" not in reqs[0][2]
    auth = reqs[1][2]["Authorization"]
    assert auth.startswith("Digest ") and srv.digest_ok(auth, "POST")
    assert srv.digest_fields["uri"] == "/dg"
    # Saved settings and the log never hold the secret in clear.
    curl(hub, "/api/module.json?persistentSettings=1")
    import glob
    import os
    for f in glob.glob(os.path.join(hub.appdata, "**", "*"), recursive=True):
        if os.path.isfile(f):
            assert b"s3cret-pw" not in open(f, "rb").read(), f
    assert "s3cret-pw" not in hub.stdout


def test_failing_servers_end_with_their_text_and_the_hub_keeps_serving(hub_factory):
    hub = start_hub(hub_factory)
    for mode, text in (("500", "request failed"), ("garbage", "bad reply header"),
                       ("hangup", "closed by server")):
        srv = serve(hub, mode)
        configure(hub, callbackMinDelay=1, callbackUrl=f"http://127.0.0.1:{PORT}/{mode}")
        hub.wait_for(r"Callback: " + text, timeout=20)
        assert '"module"' in curl(hub, "/api.json") or "module" in curl(hub, "/api.json")
        srv.shutdown()
        srv.server_close()


def test_bad_url_and_refused_connection(hub_factory):
    hub = start_hub(hub_factory)
    configure(hub, callbackMinDelay=1, callbackUrl="http://[::1]:1/x")
    # Nothing listens: the channel layer reports the failure in the log at once.
    hub.wait_for(r"nic_os|qtcp|connect", timeout=20)
    assert "module" in curl(hub, "/api.json")


def test_websocket_callback_is_served_like_an_incoming_connection(hub_factory):
    import asyncio
    import websockets

    hub = start_hub(hub_factory)
    sock = socket_in_netns(hub.pid)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", PORT))
    got = {}
    done = threading.Event()

    async def handler(ws, path=None):
        try:
            got["announce"] = await asyncio.wait_for(ws.recv(), 20)
            # Our authentication: unsigned, version 2.
            await ws.send(bytes([0x28, 5, 2]) + bytes(25))
            await ws.send(bytes([0x08]) + b"GET /api/module/serialNumber.txt \r\n\r\n")
            data = b""
            while b"NODEHBR" not in data:
                m = await asyncio.wait_for(ws.recv(), 20)
                if m[0] & 0xF8 in (0x08, 0x10):
                    data += m[1:]
            got["reply"] = data
        finally:
            done.set()

    async def main():
        async with websockets.serve(handler, sock=sock, ping_interval=None):
            await asyncio.get_running_loop().run_in_executor(None, done.wait, 40)

    t = threading.Thread(target=lambda: asyncio.run(main()), daemon=True)
    t.start()
    configure(hub, callbackMinDelay=1, callbackEncoding="TESSA_API", callbackUrl=f"ws://127.0.0.1:{PORT}/ws")
    assert done.wait(40), (got, hub.stdout[-2000:])
    assert got["announce"][0] == 0x28 and got["announce"][1] == 4, got
    assert b"NODEHBR2-" in got["reply"], got
