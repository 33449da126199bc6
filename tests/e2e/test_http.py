"""The HTTP server of the real binary with curl and raw sockets: redirect,
unknown paths, kept connections, clients that leave or stall, bad input."""
import fcntl
import hashlib
import re
import socket
import struct
import termios
import threading
import time

import pytest

import cbpeers
from hubtest import read_until

# More than a kernel's send buffer takes (4 MiB at most by tcp_wmem's
# default; the hub's sends of 16 KiB fill it to 3 MiB), so that a slow
# reader's answer is still being written by the hub while it reads.
BIG_SIZE = 8 * 1024 * 1024


@pytest.fixture
def web(hub_factory, tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    (root / "a.txt").write_bytes(b"hello\n")
    (root / "index.html").write_bytes(b"<p>index</p>")
    big = bytes((i * 7 + i // 251) & 0xFF for i in range(BIG_SIZE))
    (root / "big.bin").write_bytes(big)
    hub = hub_factory("-y", "--no_https", "-r", str(root))
    hub.wait_serving()
    hub.big = big
    return hub


def queued_bytes(sock):
    """How many received bytes wait in sock to be read."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def raw(hub, request, timeout=5.0):
    """Sends request bytes on a new connection; returns all the hub sends
    until it closes (or the timeout passes)."""
    s = hub.connect(4444)
    s.settimeout(timeout)
    s.sendall(request)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except socket.timeout:
        pass
    s.close()
    return out


def test_root_redirects_and_unknown_paths_are_404(web):
    r = cbpeers.curl(web, "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "http://127.0.0.1:4444/")
    assert r.stdout.decode() == "302 http://127.0.0.1:4444/index.html"
    r = cbpeers.curl(web, "-L", "http://127.0.0.1:4444/")
    assert r.stdout == b"<p>index</p>"
    assert cbpeers.status(web, "http://127.0.0.1:4444/no/such.html") == 404
    assert raw(web, b"GET /no/such.html HTTP/1.1\r\nHost: h\r\n\r\n") == (
        b"HTTP/1.1 404 Not found\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n")


def test_curl_reuses_a_kept_connection(web):
    r = cbpeers.curl(web, "-v", "http://127.0.0.1:4444/a.txt", "http://127.0.0.1:4444/index.html")
    err = r.stderr.decode()
    assert r.stdout == b"hello\n<p>index</p>"
    assert "Re-using existing connection" in err, err
    assert err.count("Connected to 127.0.0.1") == 1, err
    assert "Content-Length: 6" in err and "ETag: 363A3020" in err


def test_big_file_arrives_whole(web):
    r = cbpeers.curl(web, "http://127.0.0.1:4444/big.bin")
    assert hashlib.sha256(r.stdout).digest() == hashlib.sha256(web.big).digest()


def test_client_that_leaves_mid_reply_does_not_hurt_the_hub(web):
    for linger in (False, True):
        for _ in range(5):
            s = web.connect(4444)
            s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
            assert s.recv(1000).startswith(b"HTTP/1.1 200 OK")
            if linger:  # leave with a reset instead of a close
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
    r = cbpeers.curl(web, "http://127.0.0.1:4444/a.txt")
    assert r.stdout == b"hello\n"
    assert web.proc.poll() is None
    # A client's reset is its way of leaving, not a fault worth a line,
    # whether the hub meets it sending ("Connection reset by peer", "Broken
    # pipe") or reading ("errno=104").
    assert not re.search(r"Send failed|read error", web.stdout), web.stdout


def test_slow_client_holds_up_nobody(web):
    slow = web.connect(4444)
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
    # Once the reply has begun it stalls: 3 MB fit in no window.
    deadline = time.monotonic() + 20
    while queued_bytes(slow) == 0:
        assert time.monotonic() < deadline, "the reply never began"
        time.sleep(0.05)
    for _ in range(3):
        # A hub held up by the stalled reply would leave curl waiting.
        r = cbpeers.curl(web, "-m", "10", "http://127.0.0.1:4444/a.txt")
        assert r.returncode == 0 and r.stdout == b"hello\n", r
    # The stalled reply goes on where it stopped.
    slow.settimeout(20)
    got = b""
    while len(got) < 70000:
        chunk = slow.recv(65536)
        assert chunk
        got += chunk
    head, body = got.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK") and f"Content-Length: {BIG_SIZE}".encode() in head
    assert body == web.big[:len(body)]
    slow.close()


def test_stalled_request_does_not_block_others(web):
    stalled = [web.connect(4444) for _ in range(4)]
    for s in stalled:
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: h")  # headers never end
    r = cbpeers.curl(web, "http://127.0.0.1:4444/index.html")
    assert r.stdout == b"<p>index</p>"
    for s in stalled:
        s.close()


@pytest.mark.parametrize("request_bytes, status", [
    (b"GET /" + b"a" * 700 + b" HTTP/1.1\r\n\r\n", b"414 Bad URI"),
    (b"GET /" + b"a" * 198 + b" HTTP/1.1\r\n\r\n", b"414 Bad URI"),
    (b"BREW /a.txt HTTP/1.1\r\n\r\n", b"400 Bad Request"),
    (b"POST /a.txt HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", b"400 Bad Request"),
    (b"GET /a.txt HTTP/1.1\r\nConnection: " + b"x" * 40 + b"\r\n\r\n", b"400 Bad Request"),
])
def test_bad_input_gets_its_error(web, request_bytes, status):
    out = raw(web, request_bytes)
    assert out.startswith(b"HTTP/1.1 " + status + b"\r\n"), out
    assert out.endswith(b"Connection: close\r\n\r\n")


def test_oversized_headers_are_skipped(web):
    out = raw(web, b"GET /a.txt HTTP/1.1\r\nX-Junk: " + b"j" * 5000 + b"\r\nConnection: close\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"\r\n\r\nhello\n"), out


def test_head_gets_the_header_of_a_get_and_no_body(web):
    # The file's header keeps the connection: the next request's answer
    # must follow the header at once, with no body in between.
    out = raw(web, b"HEAD /a.txt HTTP/1.1\r\nHost: h\r\n\r\nGET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n")
    head, second = out.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nContent-Length: 6" in head and b"ETag:" in head
    assert second.startswith(b"HTTP/1.1 200 OK\r\n") and second.endswith(b"\r\n\r\nhello\n"), out
    # An /api answer of unknown length: the header, then the close.
    out = raw(web, b"HEAD /api/module.json HTTP/1.1\r\nHost: h\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"Connection: close\r\n\r\n"), out
    assert cbpeers.status(web, "-I", "http://127.0.0.1:4444/index.html") == 200


def test_a_cached_page_still_meets_the_rights_check(web):
    tag = re.search(rb"ETag: (\w+)", raw(web, b"GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n")).group(1)
    match = b"If-None-Match: \"" + tag + b"\"\r\n"
    assert raw(web, b"GET /a.txt HTTP/1.1\r\n" + match + b"\r\n").startswith(b"HTTP/1.1 304 Not Modified\r\n")
    assert cbpeers.status(web, "http://127.0.0.1:4444/api/network?userPassword=u1") == 200
    # Without credentials the browser gets the challenge, not the 304 that
    # would keep it showing its copy; with them, the 304.
    assert raw(web, b"GET /a.txt HTTP/1.1\r\n" + match + b"\r\n").startswith(b"HTTP/1.1 401 Unauthorized\r\n")
    assert cbpeers.status(web, "--digest", "-u", "user:u1", "-H", match.decode().strip(),
                          "http://127.0.0.1:4444/a.txt") == 304
    assert cbpeers.status(web, "--digest", "-u", "user:u1", "-I",
                          "http://127.0.0.1:4444/a.txt") == 200, "HEAD's digest covers its own method"


def test_a_refused_sign_in_is_answered_in_words_with_a_way_back(web):
    assert cbpeers.status(web, "http://127.0.0.1:4444/api/network?userPassword=u1") == 200
    for creds in ([], ["--digest", "-u", "user:wrong"]):
        answer = cbpeers.curl(web, "-i", *creds, "http://127.0.0.1:4444/a.txt").stdout.decode("latin-1")
        # curl shows the last answer of its digest exchange: the refusal.
        answer = answer[answer.rindex("HTTP/1.1 401"):]
        head, body = answer.split("\r\n\r\n", 1)
        # The head as it always was: no type, no length, the close ends the body.
        assert re.fullmatch(r'HTTP/1\.1 401 Unauthorized\r\nAccess-Control-Allow-Origin: \*\r\n'
                            r'WWW-Authenticate: Digest realm="NODEHBR2-[0-9a-f]{10}", qop="auth", '
                            r'nonce="[A-Za-z0-9+/]{32}", opaque="dGVzc2FsaW5l"\r\nConnection: close', head), head
        assert body.startswith("<!DOCTYPE html>"), body
        text = re.sub(r"<[^>]+>", "", body)
        assert "The hub needs its password" in text and "The sign-in was cancelled" in text, text
        assert '<a href="">Try again</a>' in body and '<a href="/index.html">Back to the Devices page</a>' in body
    # A HEAD gets the head alone; the right password still passes.
    r = cbpeers.curl(web, "-I", "http://127.0.0.1:4444/a.txt")
    assert r.stdout.startswith(b"HTTP/1.1 401 Unauthorized\r\n") and r.stdout.endswith(b"\r\n\r\n"), r.stdout
    assert cbpeers.curl(web, "--digest", "-u", "user:u1", "http://127.0.0.1:4444/a.txt").stdout == b"hello\n"


def test_a_client_without_rights_is_refused_before_it_sends_its_body(web):
    assert cbpeers.status(web, "http://127.0.0.1:4444/api/network?adminPassword=adm1n") == 200

    def post(*creds):
        # curl sends the body only on "100 Continue" (or after its own
        # wait, made long here so that a missing answer shows).
        r = cbpeers.curl(web, "-v", "--expect100-timeout", "15", "-H", "Expect: 100-continue",
                         "--data-binary", "luminosity=33", *creds, "http://127.0.0.1:4444/api/module")
        return r.stderr.decode("latin-1")

    trace = post()
    assert "< HTTP/1.1 401 Unauthorized" in trace and "100 Continue" not in trace, trace
    trace = post("--digest", "-u", "admin:adm1n")
    assert "< HTTP/1.1 100 Continue" in trace and "< HTTP/1.1 200 OK" in trace, trace
    r = cbpeers.curl(web, "http://127.0.0.1:4444/api/module/luminosity.json")
    assert r.stdout == b"33"


def timed_get(hub, path, timeout=10.0):
    """A new connection's GET with Connection: close: (seconds, answer)."""
    started = time.monotonic()
    s = hub.connect(4444, timeout=timeout)
    s.settimeout(max(0.1, timeout - (time.monotonic() - started)))
    s.sendall(b"GET " + path + b" HTTP/1.1\r\nConnection: close\r\n\r\n")
    out = b""
    try:
        while chunk := s.recv(65536):
            out += chunk
    except socket.timeout:
        pass
    s.close()
    return time.monotonic() - started, out


class Crowd:
    """count connections to port driven by one thread each until stop(),
    drive(crowd, socket, k) on the k-th thread; a connection the hub closes
    is opened again, as a client would. hub: anything with connect(port,
    timeout=...)."""

    def __init__(self, hub, count, drive, port=4444):
        self.hub, self.drive, self.port = hub, drive, port
        self.stopping = threading.Event()
        self.faults = []
        self.answers = 0
        self.opened = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, args=(k,), daemon=True) for k in range(count)]
        for t in self.threads:
            t.start()

    def _run(self, k):
        while not self.stopping.is_set():
            try:
                s = self.hub.connect(self.port, timeout=5)
            except OSError:
                time.sleep(0.05)
                continue
            with self.lock:
                self.opened += 1
            try:
                self.drive(self, s, k)
            except OSError:
                pass
            finally:
                s.close()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(30)


def until_closed(crowd, s, tick=None):
    """Waits until the hub closes s (or the crowd stops), calling tick about
    once a second."""
    s.settimeout(1.0)
    while not crowd.stopping.is_set():
        try:
            if s.recv(4096) == b"":
                return  # closed by the hub: open another
        except socket.timeout:
            pass
        if tick:
            tick()


def trickle(crowd, s, _k):
    """A request head sent one header line a second, never ended."""
    s.sendall(b"GET /a.txt HTTP/1.1\r\n")
    until_closed(crowd, s, lambda: s.sendall(b"X-Pad: 1\r\n"))


def hammer(crowd, s, _k):
    """Requests of /index.html one after another on a kept connection;
    every answer must arrive whole, also the last before a close."""
    s.settimeout(10)
    buf = b""
    while not crowd.stopping.is_set():
        s.sendall(b"GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n")
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                if buf:  # an answer cut in its header
                    with crowd.lock:
                        crowd.faults.append(buf)
                return  # closed between answers: the request was never taken
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        while len(buf) < 12:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        body, buf = buf[:12], buf[12:]
        if not head.startswith(b"HTTP/1.1 200 OK") or body != b"<p>index</p>":
            with crowd.lock:
                crowd.faults.append(head + b"\r\n\r\n" + body)
            return
        with crowd.lock:
            crowd.answers += 1
        if b"Connection: close" in head:
            return


def slow_body(crowd, s, _k):
    """A form body announced long and sent a byte a second."""
    s.sendall(b"POST /api/module.json HTTP/1.1\r\nContent-Length: 100000\r\n\r\n")
    until_closed(crowd, s, lambda: s.sendall(b"a"))


def slow_reader(crowd, s, _k):
    """A large file read 16 bytes a second through a small window."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
    s.settimeout(1.0)
    while not crowd.stopping.is_set():
        try:
            if s.recv(16) == b"":
                return
        except socket.timeout:
            pass
        time.sleep(1)


def whole_download(hub):
    """/big.bin read at full speed by curl: (seconds, whole)."""
    started = time.monotonic()
    r = cbpeers.curl(hub, "http://127.0.0.1:4444/big.bin")
    return time.monotonic() - started, r.stdout == hub.big


@pytest.mark.parametrize("drive", [trickle, hammer, slow_body, slow_reader],
                         ids=["trickling heads", "kept connections hammering", "slow bodies", "slow readers"])
def test_clients_holding_every_slot_lock_nobody_out(web, drive):
    crowd = Crowd(web, 20, drive)
    try:
        time.sleep(2)  # every slot taken, more connections in the backlog
        for _ in range(3):
            took, out = timed_get(web, b"/a.txt")
            assert out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"\r\n\r\nhello\n"), out
            assert took < 5, f"answered after {took:.1f} s"
        # A client reading at a normal pace meanwhile gets all of a long
        # answer: only the slowest give way.
        took, whole = whole_download(web)
        assert whole, f"the download was cut after {took:.1f} s"
    finally:
        crowd.stop()
    assert not crowd.faults, crowd.faults[:3]
    if drive is hammer:
        assert crowd.answers > 100
    assert web.proc.poll() is None


def dribbling(hub, count, stopping):
    """count connections each sending one byte a second of a request head
    that never ends; the hub may close them (not opened again)."""
    socks = [hub.connect(4444) for _ in range(count)]
    head = b"GET /a.txt HTTP/1.1\r\nHost: h\r\nX-Pad: " + b"1" * 200

    def run():
        for i in range(len(head)):
            for s in socks:
                try:
                    s.send(head[i:i + 1])
                except OSError:
                    pass
            if stopping.wait(1.0):
                return

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return socks, thread


@pytest.mark.parametrize("idle, senders", [(40, 0), (0, 30), (40, 30)],
                         ids=["40 idle", "30 senders of a byte a second", "both"])
def test_a_crowd_queued_for_a_channel_gives_way_fast(web, idle, senders):
    # Connections that never close and are never opened again, most of them
    # still queued for a channel: a newcomer behind them is answered soon,
    # and a client that sends its head at a normal pace meanwhile is not
    # given up for them.
    held = [web.connect(4444) for _ in range(idle)]
    stopping = threading.Event()
    dribblers, thread = dribbling(web, senders, stopping)
    try:
        time.sleep(1.5)
        took, out = timed_get(web, b"/a.txt", timeout=15)
        assert out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"\r\n\r\nhello\n"), (took, out)
        assert took < 5, f"answered after {took:.1f} s"
        s = web.connect(4444, timeout=15)
        s.settimeout(15)
        s.sendall(b"GET /a.txt HTTP/1.1\r\n")
        time.sleep(0.5)
        s.sendall(b"Connection: close\r\n\r\n")
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        s.close()
        assert out.endswith(b"\r\n\r\nhello\n"), out
    finally:
        stopping.set()
        thread.join(5)
        for s in held + dribblers:
            s.close()
    assert web.proc.poll() is None


HOLDERS_FULL = (b"HTTP/1.1 503 Unavailable\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n"
                b"Retry-After: 10\r\nContent-Type: text/plain\r\nContent-Length: 121\r\n\r\n"
                b"Too many streams, uploads and WebSockets are open (12 of the 18 request slots, the most they "
                b"may hold). Try again later.\n")

UPLOAD_HEAD = (b"POST /upload.html HTTP/1.1\r\nHost: hub\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
               b"Content-Length: 100000\r\n\r\n--xyz\r\nContent-Disposition: form-data; name=\"f\"; "
               b"filename=\"slow.txt\"\r\n\r\n")
STAYING = {
    "streams": (b"GET /not.zqb HTTP/1.1\r\nHost: hub\r\n\r\n", b"HTTP/1.1 200 OK\r\n"),
    "uploads": (UPLOAD_HEAD, b"HTTP/1.1 200 OK\r\n"),
    "websockets": (b"GET /not.zqb HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                   b"HTTP/1.1 101 WebSocket\r\n"),
}


def answer_head(s):
    """The answer's head and what came after it. The hub's first upload
    may wait for the flash to be ready."""
    s.settimeout(20)
    out = b""
    while b"\r\n\r\n" not in out:
        chunk = s.recv(4096)
        if not chunk:
            break
        out += chunk
    return out


@pytest.mark.parametrize("kind", list(STAYING))
def test_clients_that_stay_leave_slots_for_everyone_else(web, kind):
    # 18 clients that would stay for as long as they like: 12 are taken,
    # the others are told why in words, and new clients are served.
    request, taken = STAYING[kind]
    held, refused = [], []
    for _ in range(18):
        s = web.connect(4444)
        s.sendall(request)
        out = answer_head(s)
        if out.startswith(taken):
            held.append(s)
            continue
        while len(out) < len(HOLDERS_FULL):
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        assert out == HOLDERS_FULL, out
        refused.append(s)
        s.close()
    assert (len(held), len(refused)) == (12, 6)
    for _ in range(3):
        if kind == "uploads":
            for s in held:
                s.sendall(b"0123456789")  # the uploads go on trickling
        took, out = timed_get(web, b"/a.txt")
        assert out.endswith(b"\r\n\r\nhello\n") and took < 5, (took, out)
    for s in held:
        s.setblocking(False)
        try:
            assert s.recv(4096) != b"", "a client that stays was closed"
        except BlockingIOError:
            pass  # nothing new, and still open
        s.close()


def test_stream_clients_keep_their_slots_when_a_connection_waits(web):
    # Following the notification stream is an answer for as long as the
    # client wants it, not idleness: a trickling head gives way instead.
    streams = []
    for _ in range(12):
        s = web.connect(4444)
        s.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: hub\r\n\r\n")
        read_until(s, [""], r"\r\n\r\nQN01@(\d+)\n\n")
        streams.append(s)
    tricklers = []
    for _ in range(6):
        tricklers.append(web.connect(4444))
        tricklers[-1].sendall(b"GET /a.txt HTTP/1.1\r\n")
        time.sleep(0.1)
    time.sleep(1)
    took, out = timed_get(web, b"/a.txt")
    assert out.endswith(b"\r\n\r\nhello\n") and took < 5, (took, out)
    trickler = tricklers[0]
    trickler.settimeout(5)
    assert trickler.recv(100) == b"", "the oldest trickling head held its slot"
    for s in streams:
        s.setblocking(False)
        try:
            assert s.recv(4096) != b"", "a stream client was closed"
        except BlockingIOError:
            pass  # nothing new on the stream, and still open
        s.close()
    for t in tricklers:
        t.close()
