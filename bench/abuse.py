#!/usr/bin/python3
"""The hub under abuse, run on demand (bench/abuse.sh builds and calls this).

Each section starts a hub in its own network namespace (tests/e2e's
hubtest.Hub) with simulated devices from usbsim; this driver then enters
that namespace itself, so that every client socket, curl and openssl it
starts talks to the hub over the namespace's loopback only. Every count
and every wait is bounded; every figure is printed.

  conn    idle connections beyond the channel table, slow senders, fast
          connect/close cycles, resets mid-reply, half-closes
  tls     garbage on 4443, handshakes abandoned at each step, 16 clients
          doing full handshakes in a loop while plain HTTP is measured
  auth    the rights matrix with passwords set, on every entry point
  soak    mixed requests (local, relayed, errors, streams) with the hub's
          memory, descriptors and threads sampled every 10 s
  faults  device faults under load: unplug/replug mid-reply, a device that
          stops reading, a simulator that is killed
  slow    slowhttptest's four modes (slowloris, slow body, range, slow
          read) at 20, 200 and 1000 connections, TLS handshakes left
          hanging at 40 and 200 (reopened), and 18 stream clients; beside
          each, newcomers from the crowd's address and from another one
  crowd   TLS handshakes left hanging and slow readers over TLS at 1000,
          newcomers beside them; a client holding streams, WebSockets and
          a VXI-11 link beside slowloris, slow readers and TLS holders from
          another address, its fresh relayed requests timed
          (ABUSE_CROWD_ROWS=holders,tlsread,served picks rows)

After each abuse: the time until a fresh request is served again, then
proof that nothing was lost: all 18 request slots answer at once, and the
hub's descriptors and threads are back at their count before the abuse.

Run as root (network namespaces). Standard library and the e2e tests'
helpers (their WebSocket client module imports pytest).
"""
import argparse
import ctypes
import json
import os
import random
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("NODEHARBOR_BIN", os.path.join(ROOT, "build", "nodeharbor"))
os.environ.setdefault("USBSIM_BIN", os.path.join(ROOT, "build", "usbsim"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import hubtest  # noqa: E402
from nhbench import memory, WRK_SCRIPT  # noqa: E402
from test_websocket import Peer as WsPeer, ha1 as ws_ha1, sign as ws_sign  # noqa: E402
import test_crowds as crowds  # noqa: E402

HTTP, HTTPS = 4444, 4443
CHANNELS = 19          # TCP channels of the hub
SLOTS = 18             # request slots for TCP clients (2-19)
REQUEST_LIMIT_S = 45   # a waiting request's limit
SERIALS = [f"ABUSE{i}-00001" for i in range(1, 5)]
SERIAL = "NODEHBR2-"   # prefix of the hub's own serial (in its realm)
RECOVERY_LIMIT_S = REQUEST_LIMIT_S + 15

_libc = ctypes.CDLL(None, use_errno=True)
figures = {}


def say(text=""):
    print(text, flush=True)


def figure(section, name, value):
    figures.setdefault(section, {})[name] = value
    say(f"  {name}: {value}")


def enter_netns(pid):
    """This thread (and every thread and process it starts from now on)
    joins the network namespace of process pid."""
    fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if _libc.setns(fd, 0x40000000) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


# ---------------------------------------------------------------- clients

def connect(port=HTTP, timeout=10.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the hub's certificate is self-signed
    return ctx


def read_reply(s, limit=1 << 22):
    data = b""
    while len(data) < limit:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def get(path, port=HTTP, timeout=10.0, tls=False, extra=""):
    """One GET with Connection: close: (status, body); status 0 on failure."""
    try:
        s = connect(port, timeout)
        if tls:
            s = tls_context().wrap_socket(s)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: abuse\r\nConnection: close\r\n{extra}\r\n".encode())
        data = read_reply(s)
        s.close()
    except OSError:
        return 0, b""
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return (int(m.group(1)) if m else 0), body


def time_to_serve(path="/api/module.json", limit=RECOVERY_LIMIT_S, port=HTTP, tls=False):
    """Seconds until a fresh request is answered 200, or None past limit."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        left = limit - (time.monotonic() - start)
        status, _ = get(path, port, timeout=max(0.5, left), tls=tls)
        if status == 200:
            return round(time.monotonic() - start, 3)
        time.sleep(0.05)
    return None


def all_slots_answer(path="/api/module.json", count=SLOTS, timeout=20.0):
    """count clients at once, each holding its connection open until every
    one is connected, then all asking: how many got 200."""
    socks = []
    try:
        for _ in range(count):
            socks.append(connect(timeout=timeout))
        for s in socks:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: abuse\r\nConnection: close\r\n\r\n".encode())
        ok = 0
        for s in socks:
            try:
                if read_reply(s).startswith(b"HTTP/1.1 200"):
                    ok += 1
            except OSError:
                pass
        return ok
    finally:
        for s in socks:
            s.close()


def percentiles(values):
    if not values:
        return {"n": 0}
    v = sorted(values)
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]  # noqa: E731
    return {"n": len(v), "p50_ms": round(pick(0.5) * 1000, 2), "p99_ms": round(pick(0.99) * 1000, 2),
            "max_ms": round(v[-1] * 1000, 1)}


# ---------------------------------------------------------------- the rig

class Rig:
    """One simulator with four devices (unlimited links) and one hub in its
    own namespace, which this driver enters."""

    def __init__(self, args=(), tls_key=None):
        self.workdir = tempfile.mkdtemp(prefix="nhabuse-")
        os.chmod(self.workdir, 0o755)
        self.sims = [hubtest.Sim(["-q"])]
        for serial in SERIALS:
            self.plug(serial)
        env = {"NODEHARBOR_USB_SIM": self.sims[0].folder}
        hubdir = os.path.join(self.workdir, "hub")
        os.makedirs(hubdir)
        if tls_key:
            folder = hubtest.settings_folder(os.path.join(hubdir, "appdata"))
            os.makedirs(folder, mode=0o700)
            for src, name in zip(tls_key, (".nodeharbor.key", ".nodeharbor.crt")):
                shutil.copy(src, os.path.join(folder, name))
                os.chmod(os.path.join(folder, name), 0o600)
        self.hub = hubtest.Hub(["-y", *args], env=env, workdir=hubdir, seed_tls=tls_key is None)
        self.hub.wait_for(rf"Listening port {HTTP} ", timeout=60)
        for serial in SERIALS:
            self.hub.wait_for(rf"Device {serial} plugged\n", timeout=30)
        enter_netns(self.hub.pid)
        for serial in SERIALS:
            self.wait_device(serial)
        self.base = self.state()

    def plug(self, serial, sim=0):
        assert self.sims[sim].command(f"plug serial={serial}") == "ok"
        assert self.sims[sim].command(f"func serial={serial} id=temperature1 value=20.5") == "ok"

    def wait_device(self, serial, limit=30):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            # A generous wait: a client giving up early would itself be a
            # reset mid-request.
            if get(f"/bySerial/{serial}/api/module/serialNumber", timeout=60)[0] == 200:
                return True
            time.sleep(0.1)
        return False

    def state(self):
        m = memory(self.hub.pid)
        return {"fds": m["fds"], "threads": m["Threads"], "rss_kib": m["VmRSS"]}

    def alive(self):
        return self.hub.proc.poll() is None

    def settled(self, limit=15):
        """Waits until descriptors and threads are back at the base count."""
        end = time.monotonic() + limit
        while True:
            now = self.state()
            if now["fds"] <= self.base["fds"] and now["threads"] == self.base["threads"]:
                return now
            if time.monotonic() > end:
                return now
            time.sleep(0.2)

    def check(self, section, label):
        """After an abuse: the time to a fresh request, every slot, and the
        hub's descriptors and threads."""
        ok = self.alive()
        t = time_to_serve() if ok else None
        slots = all_slots_answer() if ok and t is not None else 0
        now = self.settled() if ok else {}
        lost = (not ok or t is None or slots != SLOTS or now.get("fds", 1 << 20) > self.base["fds"]
                or now.get("threads") != self.base["threads"])
        figure(section, f"{label}: after", {
            "fresh request served after s": t, "slots answering at once": f"{slots}/{SLOTS}",
            "fds": f"{now.get('fds')} (before {self.base['fds']})",
            "threads": f"{now.get('threads')} (before {self.base['threads']})",
            "rss KiB": now.get("rss_kib"), "verdict": "LOST SOMETHING" if lost else "nothing lost"})
        return not lost

    def close(self):
        self.hub.stop()
        for sim in self.sims:
            sim.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
        errors = re.findall(r"(?:ERROR: \w+Sanitizer|runtime error).*", self.hub.stderr)
        if errors:
            say("  SANITIZER: " + "; ".join(errors[:5]))
            figures.setdefault("sanitizer", []).extend(errors[:5])


# ---------------------------------------------------------------- conn

def conn_idle(rig, quick):
    count = CHANNELS * 2 + 2
    held = [connect() for _ in range(count)]
    start = time.monotonic()
    # While they are held: how long until a newcomer is served (the first
    # line's limit frees the slots the idle ones took).
    t = time_to_serve(limit=RECOVERY_LIMIT_S)
    figure("conn", "idle: connections held", count)
    figure("conn", "idle: newcomer served after s (while held)", t)
    closed = sum(1 for s in held if _closed_by_hub(s))
    figure("conn", "idle: held connections the hub closed by then", closed)
    for s in held:
        s.close()
    figure("conn", "idle: held for s", round(time.monotonic() - start, 1))
    return rig.check("conn", "idle")


def _closed_by_hub(s):
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.setblocking(True)


def conn_slow(rig, quick):
    count = 30
    line = b"GET /api/module.json HTTP/1.1\r\nHost: slow\r\n\r\n"
    socks = [connect() for _ in range(count)]
    stop = threading.Event()

    def dribble():
        i = 0
        while not stop.is_set() and i < len(line) - 1:
            for s in socks:
                try:
                    s.send(line[i:i + 1])
                except OSError:
                    pass
            i += 1
            stop.wait(1.0)

    th = threading.Thread(target=dribble, daemon=True)
    th.start()
    t = time_to_serve(limit=8 if quick else RECOVERY_LIMIT_S)
    figure("conn", "slow: senders (one byte a second)", count)
    figure("conn", "slow: newcomer served after s (while sending)", t)
    stop.set()
    th.join()
    for s in socks:
        s.close()
    return rig.check("conn", "slow")


def conn_cycles(rig, quick):
    total = 2_000 if quick else 100_000
    workers = 16
    done = [0] * workers
    fails = [0] * workers
    start = time.monotonic()
    deadline = start + (120 if quick else 1200)

    def cycle(k):
        for _ in range(total // workers):
            if time.monotonic() > deadline:
                return
            try:
                s = socket.create_connection(("127.0.0.1", HTTP), timeout=10)
                s.close()
                done[k] += 1
            except OSError:
                fails[k] += 1

    threads = [threading.Thread(target=cycle, args=(k,)) for k in range(workers)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    elapsed = time.monotonic() - start
    figure("conn", "cycles: connect/close done", sum(done))
    figure("conn", "cycles: failed connects", sum(fails))
    figure("conn", "cycles: per second", round(sum(done) / elapsed))
    return rig.check("conn", "cycles")


def reset_socket(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def conn_resets(rig, quick):
    rounds = 50 if quick else 300
    paths = [f"/bySerial/{SERIALS[0]}/big.txt?size=60000", "/api.json", f"/bySerial/{SERIALS[1]}/api.json"]
    got = 0
    for i in range(rounds):
        s = connect()
        s.sendall(f"GET {paths[i % len(paths)]} HTTP/1.1\r\nHost: abuse\r\n\r\n".encode())
        try:
            got += len(s.recv(random.randint(1, 3000)))
        except OSError:
            pass
        reset_socket(s)
    figure("conn", "resets: replies cut by a reset", rounds)
    figure("conn", "resets: bytes read before the resets", got)
    ok = rig.check("conn", "resets")
    for serial in SERIALS[:2]:
        ok &= rig.wait_device(serial, 60)
    figure("conn", "resets: devices answer again", ok)
    return ok


def conn_half_close(rig, quick):
    """Requests followed by a half-close, local and relayed: each must get
    its whole reply, then the end of the connection. Then notification
    stream clients that half-close (the hub takes that as their leaving and
    ends the stream at once) and half-closes before any byte."""
    rounds = 50 if quick else 300
    whole = {"local": 0, "relayed": 0}
    for i in range(rounds):
        s = connect()
        kind = "local" if i % 2 else "relayed"
        path = "/api/module.json" if kind == "local" else f"/bySerial/{SERIALS[2]}/api/module.json"
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: abuse\r\n\r\n".encode())
        s.shutdown(socket.SHUT_WR)
        try:
            data = read_reply(s)
        except OSError:
            data = b""
        whole[kind] += data.startswith(b"HTTP/1.1 200") and data.rstrip().endswith(b"}")
        s.close()
    ended = 0
    for _ in range(CHANNELS + 5):
        s = connect(timeout=5)
        s.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: abuse\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        try:
            read_reply(s)
            ended += 1
        except OSError:
            pass
        s.close()
    for _ in range(CHANNELS + 5):
        s = connect()
        s.shutdown(socket.SHUT_WR)
        read_reply(s)
        s.close()
    figure("conn", "half-close: requests then half-closed (each kind)", rounds // 2)
    figure("conn", "half-close: whole replies", whole)
    figure("conn", "half-close: stream clients ended within 5 s", f"{ended}/{CHANNELS + 5}")
    ok = rig.check("conn", "half-close")
    all_whole = whole == {"local": rounds // 2, "relayed": rounds // 2} and ended == CHANNELS + 5
    return ok and all_whole and rig.wait_device(SERIALS[2])


def section_conn(quick):
    rig = Rig()
    try:
        say("conn: base " + json.dumps(rig.base))
        ok = True
        for step in (conn_idle, conn_slow, conn_cycles, conn_resets, conn_half_close):
            say(f"conn: {step.__name__}")
            ok &= step(rig, quick)
        return ok
    finally:
        rig.close()


# ---------------------------------------------------------------- tls

def tls_garbage(rig, quick):
    rounds = 40 if quick else 200
    rnd = random.Random(24)
    for i in range(rounds):
        s = connect(HTTPS)
        size = rnd.choice([1, 5, 64, 517, 4096, 20000])
        blob = bytes(rnd.randrange(256) for _ in range(size))
        if i % 4 == 0:
            # A plausible record header with nonsense behind it.
            blob = b"\x16\x03\x01" + struct.pack(">H", 16000) + blob
        try:
            s.sendall(blob)
            s.settimeout(5)
            read_reply(s, 1 << 16)
        except OSError:
            pass
        s.close()
    figure("tls", "garbage: connections sent garbage", rounds)
    t = time_to_serve(port=HTTPS, tls=True)
    figure("tls", "garbage: HTTPS request served after s", t)
    return rig.check("tls", "garbage") and t is not None


class Stepper:
    """A client handshake driven by hand over memory buffers, so that it can
    be abandoned after any step."""

    def __init__(self):
        self.sock = connect(HTTPS)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = tls_context().wrap_bio(self.inc, self.out)

    def flight(self):
        """Sends what the client has to say now."""
        try:
            self.obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        data = self.out.read()
        if data:
            self.sock.sendall(data)
        return len(data)

    def receive(self, timeout=15):
        """Reads the server's next flight (until the client wants to speak)."""
        self.sock.settimeout(timeout)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.inc.write(chunk)
            try:
                self.obj.do_handshake()
                return True
            except ssl.SSLWantReadError:
                if self.out.pending:
                    return True
        return False


def tls_abandoned(rig, quick):
    per_step = 4 if quick else 15
    held = []
    steps = ["connected, no hello", "hello sent", "server flight read", "key exchange sent"]
    made = {s: 0 for s in steps}
    for _ in range(per_step):
        for k, name in enumerate(steps):
            try:
                st = Stepper()
                if k >= 1:
                    st.flight()
                if k >= 2 and not st.receive():
                    raise OSError("no server flight")
                if k >= 3:
                    st.flight()
                held.append(st)
                made[name] += 1
            except OSError as e:
                say(f"  step {name}: {e}")
            # Keep below the channel count so that plain HTTP has room.
            if len(held) >= CHANNELS - 3:
                for h in held[:4]:
                    h.sock.close()
                del held[:4]
    figure("tls", "abandoned: handshakes abandoned per step", made)
    t = time_to_serve(limit=RECOVERY_LIMIT_S)
    figure("tls", "abandoned: plain request served after s (while held)", t)
    start = time.monotonic()
    closed_by_hub = 0
    while held and time.monotonic() - start < 20:
        for h in list(held):
            if _closed_by_hub(h.sock):
                closed_by_hub += 1
                h.sock.close()
                held.remove(h)
        time.sleep(0.2)
    figure("tls", "abandoned: the hub dropped the last held ones within s", round(time.monotonic() - start, 1))
    figure("tls", "abandoned: dropped by the hub", closed_by_hub)
    for h in held:
        h.sock.close()
    return rig.check("tls", "abandoned")


def http_latencies(seconds):
    lat, fails = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        status, _ = get("/api/module.json", timeout=30)
        if status == 200:
            lat.append(time.monotonic() - t0)
        else:
            fails += 1
    r = percentiles(lat)
    r["failed"] = fails
    return r


def tls_handshake_load(rig, quick):
    seconds = 8 if quick else 30
    figure("tls", "load: plain HTTP alone", http_latencies(min(seconds, 10)))
    stop = threading.Event()
    counts = [0] * 16
    fails = [0] * 16

    def loop(k):
        ctx = tls_context()
        while not stop.is_set():
            try:
                s = connect(HTTPS, timeout=30)
                ctx.wrap_socket(s).close()
                counts[k] += 1
            except OSError:
                fails[k] += 1
                time.sleep(0.05)

    threads = [threading.Thread(target=loop, args=(k,), daemon=True) for k in range(16)]
    for th in threads:
        th.start()
    time.sleep(1)
    start = time.monotonic()
    before = sum(counts)
    r = http_latencies(seconds)
    hs = sum(counts) - before
    elapsed = time.monotonic() - start
    stop.set()
    for th in threads:
        th.join(60)
    figure("tls", "load: plain HTTP during 16 handshaking clients", r)
    figure("tls", "load: full handshakes per second", round(hs / elapsed, 1))
    figure("tls", "load: fewest and most handshakes of one client", (min(counts), max(counts)))
    figure("tls", "load: failed handshakes", sum(fails))
    return rig.check("tls", "handshake load")


def make_rsa4096(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:4096", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/O=Abuse"], check=True, capture_output=True)
    return key, cert


def section_tls(quick):
    keydir = tempfile.mkdtemp(prefix="nhabuse-tls-")
    rig = Rig(tls_key=make_rsa4096(keydir))
    try:
        say("tls: base " + json.dumps(rig.base) + " (RSA-4096 key)")
        ok = True
        for step in (tls_garbage, tls_abandoned, tls_handshake_load):
            say(f"tls: {step.__name__}")
            ok &= step(rig, quick)
        return ok
    finally:
        rig.close()
        shutil.rmtree(keydir, ignore_errors=True)


# ---------------------------------------------------------------- auth

def curl_code(url, *opts, timeout=10):
    """The status of the last answer curl got (a digest exchange's second;
    also when an endless stream is ended by --max-time, where curl's own
    %{http_code} would name the first), 0 when none came."""
    r = subprocess.run(["curl", "-s", "-k", "-o", "/dev/null", "-D", "-", "--max-time", str(timeout),
                        *opts, url], capture_output=True, text=True, timeout=timeout + 10)
    codes = [int(c) for c in re.findall(r"^HTTP/1\.[01] (\d{3})", r.stdout, re.M) if c != "100"]
    return codes[-1] if codes else 0


# ---- the WebSocket sub-protocol: the e2e tests' client codec, on this
# script's connections

def ws_peer():
    """One WebSocket connection at /not.zqb in the client role."""
    return WsPeer(types.SimpleNamespace(connect=connect))


def ws_code(cred, request):
    """The status a request over sub-stream 0 gets after the sub-protocol's
    authentication as cred (none: unsigned; the others signed with that
    account's password); 401 when the authentication itself is refused."""
    accounts = {"wrong": ("admin", "nope"), "user": ("user", "u-pw"), "admin": ("admin", "a-pw")}
    peer = ws_peer()
    try:
        hello = peer.frame_of(lambda h: h == 0x28)
        nonce = struct.unpack("<I", hello[5:9])[0]
        serial = hello[9:29].rstrip(b"\0").decode()
        if cred in accounts:
            account, password = accounts[cred]
            peer.send(0x28, struct.pack("<BBHI", 5, 2, 1, 0x5EED) + ws_sign(ws_ha1(account, serial, password), nonce))
        else:
            peer.send(0x28, struct.pack("<BBHI", 5, 2, 0, 0) + bytes(20))
        answer = peer.frame_of(lambda h: h == 0x28)
        if answer[1] == 6:
            return struct.unpack("<H", answer[3:5])[0]
        peer.send(0x08, request.encode())
        reply = b""
        while b"\r\n" not in reply:
            reply += peer.frame_of(lambda h: h & 7 == 0 and h >> 3 in (1, 2))[1:]
        m = re.match(rb"HTTP/1\.[01] (\d{3})", reply)
        return int(m.group(1)) if m else 0
    except (OSError, EOFError):
        return 0
    finally:
        peer.sock.close()


# ---- VXI-11 (ONC-RPC records), which has no authentication of its own

VXI_PROG, VXI_VERS, VXI_CREATE_LINK, VXI_WRITE, VXI_READ = 395183, 1, 10, 11, 12


def vxi_call(s, xid, proc, args):
    body = struct.pack(">IIIIIIIIII", xid, 0, 2, VXI_PROG, VXI_VERS, proc, 0, 0, 0, 0) + args
    s.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)
    data = b""
    while len(data) < 4 or len(data) < 4 + (struct.unpack(">I", data[:4])[0] & 0x7FFFFFFF):
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("connection closed")
        data += chunk
    return data[28:]


def vxi_opaque(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def vxi_code(command):
    """200 when a link is made and the written command is taken (and, for
    a query, read back), 401 when the link or the write is refused (error
    3), 0 on any other outcome."""
    try:
        with connect(4445) as s:
            s.settimeout(10)
            res = vxi_call(s, 1, VXI_CREATE_LINK, struct.pack(">iii", 7, 0, 0) + vxi_opaque(f"inst{SERIALS[0]}".encode()))
            error, link = struct.unpack(">iI", res[:8])
            if error:
                return 401 if error == 3 else 0
            error, _ = struct.unpack(">iI", vxi_call(s, 2, VXI_WRITE, struct.pack(">IIII", link, 1000, 0, 8)
                                                      + vxi_opaque(command.encode()))[:8])
            if error:
                return 401 if error == 3 else 0
            if command.endswith("?"):
                error, = struct.unpack(">i", vxi_call(s, 3, VXI_READ, struct.pack(">IIIIII", link, 64, 1000, 0, 0, 0))[:4])
                return 0 if error else 200
            return 200
    except OSError:
        return 0


def auth_matrix(rig, label, user_set):
    """Every entry point with each credential; the rights rules: a write
    needs the admin, a read needs the user (when a user password is set), a
    public page is free."""
    dev = SERIALS[0]
    upload = os.path.join(rig.workdir, "upload.txt")
    with open(upload, "w") as f:
        f.write("hello\n")
    base = f"http://127.0.0.1:{HTTP}"
    entries = [
        ("local /api read", "read", f"{base}/api/module.json", []),
        ("local /api write", "write", f"{base}/api/module.json?luminosity=40", []),
        ("local /api read, https", "read", f"https://127.0.0.1:{HTTPS}/api/module.json", []),
        ("local /api write, https", "write", f"https://127.0.0.1:{HTTPS}/api/module.json?luminosity=41", []),
        ("local /api write, POST", "write", f"{base}/api/module", ["-d", "luminosity=42"]),
        ("relayed read", "read", f"{base}/bySerial/{dev}/api/module.json", []),
        ("relayed write", "write", f"{base}/bySerial/{dev}/api/module.json?beacon=1", []),
        ("relayed write, byName path", "write", f"{base}/bySerial/{dev}/api/temperature1?logicalName=x", []),
        ("relayed write, POST", "write", f"{base}/bySerial/{dev}/upload.txt", ["-d", "x=1"]),
        ("not.zqb", "read", f"{base}/not.zqb", ["--max-time", "2"]),
        ("upload.html GET", "read", f"{base}/upload.html", []),
        ("upload.html POST", "write", f"{base}/upload.html", ["-F", f"file=@{upload}"]),
        ("upload.html POST, Expect", "write", f"{base}/upload.html",
         ["-F", f"file=@{upload}", "-H", "Expect: 100-continue"]),
        ("logs.txt", "read", f"{base}/logs.txt", []),
        ("flash.json", "read", f"{base}/flash.json", []),
        ("files.json", "read", f"{base}/files.json", []),
        ("xdbg.txt", "read", f"{base}/xdbg.txt", []),
        ("firmware.zqb", "read", f"{base}/firmware.zqb", []),
        ("ping.txt?host=", "write", f"{base}/ping.txt?host=127.0.0.1", []),
        ("info.json", "public", f"{base}/info.json", []),
        ("ssdp.xml", "public", f"{base}/ssdp.xml", []),
        ("index.html", "public", f"{base}/index.html", []),
        ("testcb.txt (starts one)", "write", f"{base}/testcb.txt", []),
        ("testcb.txt?w (schedules one)", "write", f"{base}/testcb.txt?w=1", []),
        ("cbdata.txt", "read", f"{base}/cbdata.txt", []),
        ("cbdata.txt?n=1", "write", f"{base}/cbdata.txt?n=1", []),
    ]
    creds = {"none": [], "wrong": ["--digest", "-u", "admin:nope"], "user": ["--digest", "-u", "user:u-pw"],
             "admin": ["--digest", "-u", "admin:a-pw"]}
    probes = [(name, kind, lambda cred, url=url, opts=opts: curl_code(url, *opts, *creds[cred]))
              for name, kind, url, opts in entries]
    probes += [
        ("WebSocket sub-stream read", "read", lambda cred: ws_code(cred, "GET /api/module.json HTTP/1.1\r\n\r\n")),
        ("WebSocket sub-stream write", "write",
         lambda cred: ws_code(cred, "GET /api/module.json?luminosity=43 HTTP/1.1\r\n\r\n")),
        ("WebSocket relayed read", "read",
         lambda cred: ws_code(cred, f"GET /bySerial/{dev}/api/module.json HTTP/1.1\r\n\r\n")),
        ("WebSocket relayed write", "write",
         lambda cred: ws_code(cred, f"GET /bySerial/{dev}/api/module.json?beacon=1 HTTP/1.1\r\n\r\n")),
        # No credentials exist in VXI-11: only the first column applies.
        ("VXI-11 link and query", "read", lambda cred: vxi_code("*IDN?") if cred == "none" else "-"),
        ("VXI-11 link and set", "write",
         lambda cred: vxi_code("module:logicalName vx") if cred == "none" else "-"),
    ]
    rows, bad = [], []
    for name, kind, probe in probes:
        row = {}
        for cred in creds:
            code = probe(cred)
            row[cred] = code
            if not isinstance(code, int):
                continue
            if kind == "public":
                allowed = True
            elif kind == "write":
                allowed = cred == "admin"
            else:
                allowed = cred in ("user", "admin") or (not user_set and cred in ("none", "wrong"))
            if cred == "wrong" and not user_set and kind == "read":
                allowed = None  # a wrong password on a free read: either answer is sound
            if allowed is True and code in (0, 401):
                bad.append(f"{name}/{cred}: refused ({code})")
            if allowed is False and 200 <= code < 400:
                bad.append(f"{name}/{cred}: NOT refused ({code})")
        rows.append((name, kind, row))
    say(f"  {label}:")
    say("    " + "entry point".ljust(32) + "kind    " + "".join(c.ljust(7) for c in creds))
    for name, kind, row in rows:
        say("    " + name.ljust(32) + kind.ljust(8) + "".join(str(row[c]).ljust(7) for c in creds))
    figures.setdefault("auth", {})[label] = {name: row for name, _, row in rows}
    figure("auth", f"{label}: violations", bad or "none")
    return not bad


def section_auth(quick):
    rig = Rig()
    try:
        say("auth: base " + json.dumps(rig.base))
        assert get("/api/network?adminPassword=a-pw")[0] == 200
        ok = auth_matrix(rig, "admin password only", user_set=False)
        code = curl_code(f"http://127.0.0.1:{HTTP}/api/network?userPassword=u-pw", "--digest", "-u", "admin:a-pw")
        assert code == 200, code
        ok &= auth_matrix(rig, "user and admin passwords", user_set=True)
        return ok
    finally:
        rig.close()


# ---------------------------------------------------------------- soak

def wrk_round(url, seconds, paths, connections):
    argv = ["wrk", f"-t{len(paths)}", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
            "-s", WRK_SCRIPT, url, "--", *paths]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r"^WRKJSON (\{.*\})$", out.stdout, re.M)
    if not m:
        raise RuntimeError(f"wrk failed ({out.returncode}): {out.stdout}\n{out.stderr}")
    return json.loads(m.group(1))


def streams_loop(stop, counts):
    """Notification streams opened, read a while and dropped, in a loop."""
    while not stop.is_set():
        try:
            s = connect(timeout=10)
            s.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: soak\r\n\r\n")
            got = 0
            end = time.monotonic() + random.uniform(0.2, 2.0)
            while time.monotonic() < end and not stop.is_set():
                s.settimeout(max(0.05, end - time.monotonic()))
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                got += len(chunk)
            counts["streams"] += 1
            counts["stream_bytes"] += got
            s.close()
        except OSError:
            counts["stream_failures"] += 1
            time.sleep(0.1)


def values_loop(rig, stop, counts):
    """Device values keep changing, so the streams carry something."""
    i = 0
    while not stop.is_set():
        serial = SERIALS[i % len(SERIALS)]
        rig.sims[0].command(f"value serial={serial} id=temperature1 value={20 + i % 50}.5")
        counts["values"] += 1
        i += 1
        stop.wait(0.05)


def section_soak(quick, total=None):
    total = total or (50_000 if quick else 1_000_000)
    rig = Rig()
    stop = threading.Event()
    counts = {"streams": 0, "stream_bytes": 0, "stream_failures": 0, "values": 0}
    try:
        say(f"soak: base {json.dumps(rig.base)}; {total} requests")
        paths = ["/api/module.json", "/api.json", f"/bySerial/{SERIALS[0]}/api/module.json",
                 f"/bySerial/{SERIALS[1]}/api/temperature1.json", f"/bySerial/{SERIALS[2]}/api.json?x=1",
                 "/nosuch.html", "/bySerial/NOSUCH-00001/api.json", "/bySerial/x/api%00x",
                 f"/bySerial/{SERIALS[3]}/api/nothing.json", "/info.json"]
        helpers = [threading.Thread(target=streams_loop, args=(stop, counts), daemon=True),
                   threading.Thread(target=values_loop, args=(rig, stop, counts), daemon=True)]
        for th in helpers:
            th.start()
        done, samples, start = 0, [], time.monotonic()
        limit_s = 1800 if not quick else 300
        say("    t_s  requests  req/s  rss_kib  fds  threads  errors")
        while done < total and time.monotonic() - start < limit_s:
            r = wrk_round(f"http://127.0.0.1:{HTTP}", 10, paths, len(paths))
            done += r["requests"]
            e = r["connect_errors"] + r["write_errors"] + r["timeouts"]
            st = rig.state()
            samples.append({"t_s": round(time.monotonic() - start), "requests": done, "rss_kib": st["rss_kib"],
                            "fds": st["fds"], "threads": st["threads"]})
            say(f"    {samples[-1]['t_s']:4d}  {done:8d}  {r['requests'] / 10:6.0f}  {st['rss_kib']:7d}  "
                f"{st['fds']:3d}  {st['threads']:7d}  {e}")
            if not rig.alive():
                break
        stop.set()
        for th in helpers:
            th.join(30)
        rss = [s["rss_kib"] for s in samples]
        figure("soak", "requests", done)
        figure("soak", "seconds", round(time.monotonic() - start))
        figure("soak", "streams opened and dropped", counts["streams"])
        figure("soak", "stream failures", counts["stream_failures"])
        figure("soak", "value changes", counts["values"])
        figure("soak", "rss KiB first/last/max", (rss[0], rss[-1], max(rss)) if rss else None)
        figure("soak", "fds first/last/max", (samples[0]["fds"], samples[-1]["fds"],
                                              max(s["fds"] for s in samples)) if samples else None)
        figure("soak", "threads first/last/max", (samples[0]["threads"], samples[-1]["threads"],
                                                  max(s["threads"] for s in samples)) if samples else None)
        figures["soak"]["samples"] = samples
        ok = rig.check("soak", "soak") and done >= total
        for serial in SERIALS:
            ok &= rig.wait_device(serial)
        return ok
    finally:
        stop.set()
        rig.close()


# ---------------------------------------------------------------- faults

def load_loop(path, stop, stats):
    while not stop.is_set():
        t0 = time.monotonic()
        status, _ = get(path, timeout=60)
        stats.setdefault(status, 0)
        stats[status] += 1
        if status == 200:
            stats.setdefault("lat", []).append(time.monotonic() - t0)


class SimOn(hubtest.Sim):
    """A second usbsim process on an existing folder."""

    def __init__(self, folder):
        self.folder = folder
        self.proc = subprocess.Popen([hubtest.USBSIM_BIN, "-d", folder, "-q"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.queue = hubtest.queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        assert self.read_line().startswith("usbsim ready")


def section_faults(quick):
    rig = Rig()
    stop = threading.Event()
    try:
        # A second simulator on the same folder, whose device dies with it.
        killed = "ABUSEK-00001"
        rig.sims.append(SimOn(rig.sims[0].folder))
        assert rig.sims[1].command(f"plug serial={killed}") == "ok"
        rig.hub.wait_for(rf"Device {killed} plugged\n", timeout=30)
        assert rig.wait_device(killed)
        rig.base = rig.state()
        say("faults: base " + json.dumps(rig.base))

        steady, victim, deaf = SERIALS[0], SERIALS[1], SERIALS[2]
        stats = {}
        workers = [threading.Thread(target=load_loop, args=(f"/bySerial/{steady}/api/module.json", stop, stats),
                                    daemon=True) for _ in range(2)]
        local = {}
        workers.append(threading.Thread(target=load_loop, args=("/api/module.json", stop, local), daemon=True))
        for w in workers:
            w.start()
        rounds = 3 if quick else 10
        replug_ok = 0
        for i in range(rounds):
            # Unplug mid-reply: a long reply in flight, then the device goes.
            s = connect()
            s.sendall(f"GET /bySerial/{victim}/big.txt?size=200000 HTTP/1.1\r\nHost: f\r\n\r\n".encode())
            s.recv(1000)
            assert rig.sims[0].command(f"unplug serial={victim}") == "ok"
            s.settimeout(60)
            try:
                read_reply(s)
            except OSError:
                pass
            s.close()
            rig.plug(victim)
            replug_ok += rig.wait_device(victim, 60)
        figure("faults", "unplug mid-reply, then replug: rounds", rounds)
        figure("faults", "replugged device answered again", f"{replug_ok}/{rounds}")

        # A device that stops reading: requests to it end, others go on.
        assert rig.sims[0].command(f"fault serial={deaf} stop-reading=1") == "ok"
        t0 = time.monotonic()
        status, _ = get(f"/bySerial/{deaf}/api/module.json", timeout=120)
        figure("faults", "request to a device that stopped reading: status, s",
               (status, round(time.monotonic() - t0, 1)))
        assert rig.sims[0].command(f"fault serial={deaf} stop-reading=0") == "ok"
        assert rig.sims[0].command(f"unplug serial={deaf}") == "ok"
        rig.plug(deaf)
        figure("faults", "that device after a replug answers", rig.wait_device(deaf, 60))

        # A simulator that is killed.
        s = connect()
        s.sendall(f"GET /bySerial/{killed}/big.txt?size=200000 HTTP/1.1\r\nHost: f\r\n\r\n".encode())
        s.recv(1000)
        rig.sims[1].proc.kill()
        rig.sims[1].proc.wait(10)
        s.settimeout(60)
        try:
            read_reply(s)
        except OSError:
            pass
        s.close()
        for name in os.listdir(rig.sims[0].folder):
            if name.endswith(killed):
                os.unlink(os.path.join(rig.sims[0].folder, name))
        rig.hub.wait_for(rf"Device {killed} unplugged\n", timeout=30)
        figure("faults", "killed simulator's device gone from the hub", True)
        rig.sims.pop()  # its folder still holds the dead socket
        stop.set()
        for w in workers:
            w.join(120)
        lat = stats.pop("lat", [])
        figure("faults", "steady device during the faults: answers by status", stats)
        figure("faults", "steady device latency", percentiles(lat))
        local.pop("lat", None)
        figure("faults", "local /api during the faults: answers by status", local)
        rig.base["fds"] -= 1  # the killed simulator's device is gone, with its I/O thread
        rig.base["threads"] -= 1
        ok = rig.check("faults", "faults") and replug_ok == rounds
        return ok and set(stats) <= {200} and set(local) <= {200}
    finally:
        stop.set()
        rig.close()


# ---------------------------------------------------------------- slow clients

SLOW_FILE = "slow60k.bin"
SLOW_MODES = [
    # name, slowhttptest's mode and its options, the target
    ("slowloris (-H)", ["-H", "-i", "10", "-x", "24"], "/api/module.json"),
    ("slow body (-B)", ["-B", "-i", "10", "-s", "65536", "-t", "POST", "-x", "24"], "/api/module.json"),
    ("range (-R)", ["-R", "-a", "10", "-b", "3000"], "/" + SLOW_FILE),
    ("slow read (-X)", ["-X", "-w", "16", "-y", "32", "-n", "5", "-z", "16", "-k", "3"], "/" + SLOW_FILE),
]


def probe_latencies(count, limit=10.0, gap=0.25):
    """count new clients one after another, each a GET with Connection:
    close: the seconds each took to its whole answer (None past limit)."""
    out = []
    for _ in range(count):
        start = time.monotonic()
        status, body = get("/api/module.json", timeout=limit)
        out.append(round(time.monotonic() - start, 3) if status == 200 and body else None)
        time.sleep(gap)
    return out


def latency_figure(times, within=5.0):
    ok = [t for t in times if t is not None and t <= within]
    done = sorted(t for t in times if t is not None)
    return {"answered within 5 s": f"{len(ok)}/{len(times)}",
            "p50 s": done[len(done) // 2] if done else None, "max s": done[-1] if done else None}


def run_here(args, timeout):
    """A command in this driver's namespace (the hub's)."""
    return subprocess.run(args, capture_output=True, timeout=timeout)


def newcomer_why(source, port):
    """A fresh curl -m 15 from source as crowds.newcomer, and why one that
    got no 200 failed: (seconds or None, curl's exit code and status)."""
    scheme = "https" if port == HTTPS else "http"
    r = run_here(["curl", "-sk", "-m", "15", "--interface", source, "-o", "/dev/null", "-w",
                  "%{http_code} %{time_total}", f"{scheme}://127.0.0.1:{port}/api/module.json"], timeout=30)
    code, took = (r.stdout.decode().split() + ["000", "0"])[:2]
    return (round(float(took), 3) if code == "200" else None), f"curl {r.returncode} {code} {took}"


def newcomers_why(rounds, why):
    """crowds.newcomers, with why[address] the reasons of those that failed."""
    seen = {crowds.CROWD: [], crowds.OTHER: []}

    def go(source):
        for k in range(rounds):
            started = time.monotonic()
            port = HTTPS if k % 2 else HTTP
            took, reason = newcomer_why(source, port)
            seen[source].append((port, took))
            if took is None or took > 5:
                why.setdefault(source, []).append(reason)
            time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))

    threads = [threading.Thread(target=go, args=(a,)) for a in seen]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return seen


def newcomers_figure(seen, why=None):
    """Per address: how many were answered within 5 s, p50 and max."""
    out = {}
    for name, address in (("other address", crowds.OTHER), ("crowd's address", crowds.CROWD)):
        out[name] = latency_figure([t for _, t in seen[address]])
        if crowds.late(seen[address]):
            out[name]["late (port, s)"] = crowds.late(seen[address])
        if why and why.get(address):
            out[name]["why"] = why[address]
    return out


def slow_mode(rig, name, options, path, count, quick):
    """slowhttptest's attack at count connections, and newcomers beside it."""
    rounds = 16 if quick else 64
    cmd = ["slowhttptest", "-c", str(count), "-r", "200", "-l", str(rounds + 15), "-p", "5",
           "-u", f"http://127.0.0.1:{HTTP}{path}", *options]
    attack = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(5)  # the attack is set up: every slot held
        seen = crowds.newcomers(run_here, rounds)
    finally:
        attack.terminate()
        try:
            attack.wait(15)
        except subprocess.TimeoutExpired:
            attack.kill()
            attack.wait()
    figure("slow", f"{name} at {count} connections: newcomers", newcomers_figure(seen))
    return rig.check("slow", f"{name} at {count}") and crowds.let_in(seen)


def slow_handshakes(rig, count, quick, section="slow"):
    """count TLS handshakes left hanging (reopened as the hub closes them),
    and newcomers beside them."""
    holders = crowds.Crowd(types.SimpleNamespace(connect=connect), count, crowds.hold_handshake, port=HTTPS)
    try:
        time.sleep(5)
        why = {}
        seen = newcomers_why(16 if quick else 64, why)
    finally:
        holders.stop()
    figure(section, f"abandoned handshakes at {count} (reopened): newcomers", newcomers_figure(seen, why))
    figure(section, f"abandoned handshakes at {count}: connections opened", holders.opened)
    return rig.check(section, f"handshakes at {count}") and crowds.let_in(seen)


def slow_holders(rig, quick):
    """18 notification-stream clients that read what they are sent: 12 are
    taken, the others told 503; new clients beside them."""
    socks, statuses = [], []
    for _ in range(SLOTS):
        s = connect()
        s.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: abuse\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        statuses.append(head[9:12].decode("latin-1", "replace"))
        socks.append(s)
    times = probe_latencies(16 if quick else 64)
    for s in socks:
        s.close()
    figure("slow", "18 streams: answers", {code: statuses.count(code) for code in sorted(set(statuses))})
    figure("slow", "18 streams: new clients", latency_figure(times))
    return rig.check("slow", "streams")


def slow_record_marks(rig, count, port, quick):
    """count connections on port each holding an RPC record mark and none
    of its record (reopened as the hub closes them), and newcomers beside
    them."""
    holders = crowds.Crowd(types.SimpleNamespace(connect=connect), count, crowds.hold_record_mark, port=port)
    try:
        crowds.wait_until(lambda: holders.opened >= count, 30)
        seen = crowds.newcomers(run_here, 16 if quick else 64)
    finally:
        holders.stop()
    figure("slow", f"record marks at {count} on {port} (reopened): newcomers", newcomers_figure(seen))
    figure("slow", f"record marks at {count} on {port}: connections opened", holders.opened)
    return rig.check("slow", f"record marks at {count} on {port}") and crowds.let_in(seen)


def slow_stream_burst(rig, count):
    """count notification-stream clients opened at once that keep their
    side open: how many get a status (the stream or its 503) and how soon,
    and a plain request sent beside them."""
    results = [None] * count
    opened = threading.Semaphore(0)
    release = threading.Event()
    hub = types.SimpleNamespace(connect=lambda port, timeout=10: connect(port, timeout))
    threads = [threading.Thread(target=crowds.open_stream, args=(hub, results, k, opened, release))
               for k in range(count)]
    for t in threads:
        t.start()
    try:
        for _ in range(count):
            opened.acquire(timeout=30)
        plain = crowds.newcomer(run_here, crowds.CROWD, HTTP)
        crowds.wait_until(lambda: sum(r is not None for r in results) >= count, 10)
    finally:
        release.set()
        for t in threads:
            t.join(30)
    got = [r for r in results if r is not None]
    figure("slow", f"{count} stream clients at once: statuses",
           {"within 2 s": sum(t <= 2 for _, t in got), "none": count - len(got),
            "200": sum(c == "200" for c, _ in got), "503": sum(c == "503" for c, _ in got),
            "max s": round(max((t for _, t in got), default=0), 3)})
    figure("slow", f"{count} stream clients at once: plain request s", plain)
    return rig.check("slow", "stream burst") and sum(t <= 2 for _, t in got) * 10 >= count * 9 and \
        plain is not None and plain <= 1


def newcomer6(source):
    """A fresh curl -m 15 from IPv6 address source to [::1]:4444: the
    seconds to its whole 200 answer, or None."""
    r = run_here(["curl", "-sg", "-m", "15", "--interface", source, "-o", "/dev/null", "-w",
                  "%{http_code} %{time_total}", f"http://[::1]:{HTTP}/api/module.json"], timeout=30)
    code, took = (r.stdout.decode().split() + ["000", "0"])[:2]
    return round(float(took), 3) if code == "200" else None


def slow_read_ipv6(quick):
    """slowhttptest's slow readers from ::1 over IPv6, and newcomers from
    another IPv6 machine (fd00::2) and from ::1, one a second each: every
    IPv6 peer must not count as the crowd's address."""
    count, rounds = (200, 16) if quick else (1000, 64)
    rig = Rig(["-r", ".", "--enable_ipv6"])
    try:
        with open(os.path.join(rig.hub.workdir, SLOW_FILE), "wb") as f:
            f.write(bytes(i & 0xFF for i in range(60 * 1024)))
        subprocess.run(["ip", "-6", "addr", "add", "fd00::2/128", "dev", "lo", "nodad"], check=True)
        name, options, path = SLOW_MODES[3]
        attack = subprocess.Popen(["slowhttptest", "-c", str(count), "-r", "200", "-l", str(rounds + 15), "-p", "5",
                                   "-u", f"http://[::1]:{HTTP}{path}", *options],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seen = {"fd00::2": [], "::1": []}
        try:
            time.sleep(5)  # the attack is set up: every slot held

            def go(source):
                for _ in range(rounds):
                    started = time.monotonic()
                    seen[source].append(newcomer6(source))
                    time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))

            threads = [threading.Thread(target=go, args=(a,)) for a in seen]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            attack.terminate()
            try:
                attack.wait(15)
            except subprocess.TimeoutExpired:
                attack.kill()
                attack.wait()
        figure("slow", f"{name} at {count} over IPv6 from ::1: newcomers",
               {"other machine (fd00::2)": latency_figure(seen["fd00::2"]), "crowd's (::1)": latency_figure(seen["::1"])})
        late = [t for t in seen["fd00::2"] if t is None or t > 5]
        own = [t for t in seen["::1"] if t is None or t > 5]
        return rig.check("slow", f"{name} over IPv6") and not late and len(own) * 10 <= len(seen["::1"])
    finally:
        rig.close()


def section_slow(quick):
    rig = Rig(["-r", "."])
    try:
        with open(os.path.join(rig.hub.workdir, SLOW_FILE), "wb") as f:
            f.write(bytes(i & 0xFF for i in range(60 * 1024)))
        ok = True
        for count in ([200] if quick else [20, 200, 1000]):
            for name, options, path in SLOW_MODES:
                say(f"slow: {name} at {count}")
                ok &= slow_mode(rig, name, options, path, count, quick)
        for count in ([40] if quick else [40, 200]):
            say(f"slow: abandoned handshakes at {count}")
            ok &= slow_handshakes(rig, count, quick)
        for count, port in ([(40, 4445)] if quick else [(40, 111), (40, 4445), (200, 4445)]):
            say(f"slow: record marks at {count} on {port}")
            ok &= slow_record_marks(rig, count, port, quick)
        say("slow: streams")
        ok &= slow_holders(rig, quick)
        say("slow: a burst of stream clients")
        ok &= slow_stream_burst(rig, 100)
    finally:
        rig.close()
    say("slow: slow read over IPv6")
    return slow_read_ipv6(quick) and ok


# ---------------------------------------------------------------- crowd

def slow_read_tls(rig, count, quick):
    """slowhttptest's slow readers over TLS (4443) at count connections,
    and newcomers beside them."""
    name, options, path = SLOW_MODES[3]
    rounds = 16 if quick else 64
    attack = subprocess.Popen(["slowhttptest", "-c", str(count), "-r", "200", "-l", str(rounds + 15), "-p", "5",
                               "-u", f"https://127.0.0.1:{HTTPS}{path}", *options],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(5)  # the attack is set up: every slot held
        why = {}
        seen = newcomers_why(rounds, why)
    finally:
        stop_process(attack)
    figure("crowd", f"{name} over TLS at {count}: newcomers", newcomers_figure(seen, why))
    return rig.check("crowd", f"{name} over TLS at {count}") and crowds.let_in(seen)


def stop_process(p):
    p.terminate()
    try:
        p.wait(15)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def connect_from(source, port, timeout=10.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class ServedClient:
    """A client at source holding what the hub serves for long: 4
    notification streams, 3 WebSockets and a VXI-11 link, each read (or
    used) on a thread of its own until close()."""

    def __init__(self, source):
        self.stopping = threading.Event()
        self.socks, self.threads, self.broken = [], [], []
        self.started = time.monotonic()
        hub = types.SimpleNamespace(connect=lambda port, timeout=10: connect_from(source, port, timeout))
        for _ in range(4):
            s = connect_from(source, HTTP)
            s.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: abuse\r\n\r\n")
            self._keep(s, "stream")
        for _ in range(3):
            # As a page does: the sub-protocol's hello answered (no
            # account), then the notification stream over sub-stream 0.
            peer = WsPeer(hub, timeout=10)
            peer.frame_of(lambda h: h == 0x28)
            peer.send(0x28, struct.pack("<BBHI", 5, 2, 0, 0) + bytes(20))
            peer.frame_of(lambda h: h == 0x28)
            peer.send(0x08, b"GET /not.zqb HTTP/1.1\r\nHost: abuse\r\n\r\n")
            self._keep(peer.sock, "websocket")
        s = connect_from(source, 4445)
        s.settimeout(10)
        res = vxi_call(s, 1, VXI_CREATE_LINK, struct.pack(">iii", 7, 0, 0) + vxi_opaque(f"inst{SERIALS[0]}".encode()))
        error, self.link = struct.unpack(">iI", res[:8])
        assert error == 0, error
        self.vxi = s
        self.socks.append(s)
        t = threading.Thread(target=self._use_link, daemon=True)
        t.start()
        self.threads.append(t)

    def _keep(self, s, kind):
        self.socks.append(s)
        t = threading.Thread(target=self._read, args=(s, kind), daemon=True)
        t.start()
        self.threads.append(t)

    def _read(self, s, kind):
        s.settimeout(1.0)
        while not self.stopping.is_set():
            try:
                if s.recv(65536) == b"":
                    self._lost(kind)
                    return
            except socket.timeout:
                pass
            except OSError:
                self._lost(kind)
                return

    def _lost(self, kind):
        """A long connection the hub ended: its kind and when (s)."""
        self.broken.append((kind, round(time.monotonic() - self.started, 1)))

    def _use_link(self):
        xid = 2
        while not self.stopping.wait(2.0):
            try:
                error, _ = struct.unpack(">iI", vxi_call(self.vxi, xid, VXI_WRITE, struct.pack(
                    ">IIII", self.link, 1000, 0, 8) + vxi_opaque(b"*IDN?"))[:8])
                error, = struct.unpack(">i", vxi_call(self.vxi, xid + 1, VXI_READ,
                                                      struct.pack(">IIIIII", self.link, 64, 1000, 0, 0, 0))[:4])
                if error:
                    self._lost(f"VXI-11 read error {error}")
            except OSError:
                self._lost("VXI-11 link")
                return
            xid += 2

    def close(self):
        self.stopping.set()
        for t in self.threads:
            t.join(15)
        for s in self.socks:
            s.close()


def relayed_from(source):
    """A fresh curl -m 15 from source of a relayed request: seconds to its
    whole 200 answer, or None."""
    r = run_here(["curl", "-s", "-m", "15", "--interface", source, "-o", "/dev/null", "-w",
                  "%{http_code} %{time_total}", f"http://127.0.0.1:{HTTP}/bySerial/{SERIALS[1]}/api/module/serialNumber"],
                 timeout=30)
    code, took = (r.stdout.decode().split() + ["000", "0"])[:2]
    return round(float(took), 3) if code == "200" else None


def served_client_beside_crowd(rig, quick):
    """A client at another address than the crowd's holding 4 streams, 3
    WebSockets and a VXI-11 link, beside slowloris, slow readers and TLS
    handshakes left hanging: its fresh relayed requests, each within 5 s
    (its served connections are no crowd's)."""
    counts = (200, 100, 200) if quick else (1000, 500, 1000)
    rounds = 32 if quick else 128
    client = ServedClient(crowds.OTHER)
    attacks = [
        subprocess.Popen(["slowhttptest", "-c", str(counts[0]), "-r", "200", "-l", str(rounds + 30), "-p", "5",
                          "-u", f"http://127.0.0.1:{HTTP}/api/module.json", *SLOW_MODES[0][1]],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        subprocess.Popen(["slowhttptest", "-c", str(counts[1]), "-r", "200", "-l", str(rounds + 30), "-p", "5",
                          "-u", f"http://127.0.0.1:{HTTP}/{SLOW_FILE}", *SLOW_MODES[3][1]],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    holders = crowds.Crowd(types.SimpleNamespace(connect=connect), counts[2], crowds.hold_handshake, port=HTTPS)
    times = []
    try:
        time.sleep(8)  # every crowd set up
        for _ in range(rounds):
            started = time.monotonic()
            times.append(relayed_from(crowds.OTHER))
            time.sleep(max(0.0, 0.5 - (time.monotonic() - started)))
    finally:
        holders.stop()
        for a in attacks:
            stop_process(a)
        broken = list(client.broken)
        client.close()
    figure("crowd", f"served client (4 streams, 3 WebSockets, a VXI-11 link) beside slowloris {counts[0]}, "
           f"slow read {counts[1]}, {counts[2]} TLS holders: relayed requests", latency_figure(times))
    figure("crowd", "served client: its long connections broken", broken)
    # A WebSocket whose client went keeps its slots until the hub's close
    # wait is over (up to about 8 s seen here, beside the crowd's end).
    time.sleep(10)
    late = [t for t in times if t is None or t > 5]
    return rig.check("crowd", "served client beside crowds") and not late and not broken


def section_crowd(quick):
    """The crowds that hold TLS handshakes and reads, and a client serving
    itself long connections beside them."""
    rig = Rig(["-r", "."])
    try:
        with open(os.path.join(rig.hub.workdir, SLOW_FILE), "wb") as f:
            f.write(bytes(i & 0xFF for i in range(60 * 1024)))
        count = 200 if quick else 1000
        ok = True
        only = os.environ.get("ABUSE_CROWD_ROWS", "holders,tlsread,served").split(",")
        if "holders" in only:
            say(f"crowd: abandoned handshakes at {count}")
            ok &= slow_handshakes(rig, count, quick, section="crowd")
        if "tlsread" in only:
            say(f"crowd: slow read over TLS at {count}")
            ok &= slow_read_tls(rig, count, quick)
        if "served" in only:
            say("crowd: a served client beside crowds")
            ok &= served_client_beside_crowd(rig, quick)
        return ok
    finally:
        rig.close()


# ---------------------------------------------------------------- main

SECTIONS = {"conn": section_conn, "tls": section_tls, "auth": section_auth, "soak": section_soak,
            "faults": section_faults, "slow": section_slow, "crowd": section_crowd}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sections", nargs="*", help="any of: " + " ".join(SECTIONS) + " (default: all)")
    ap.add_argument("--quick", action="store_true", help="small counts and short waits")
    ap.add_argument("--soak", type=int, help="requests of the soak (default 1,000,000; --quick 50,000)")
    ap.add_argument("--json", help="also write every figure to this file")
    opts = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the hub runs in its own network namespace")
    names = opts.sections or list(SECTIONS)
    unknown = [n for n in names if n not in SECTIONS]
    if unknown:
        ap.error("unknown sections: " + " ".join(unknown))
    say(f"abuse: {', '.join(names)}{' (quick)' if opts.quick else ''}; hub {os.environ['NODEHARBOR_BIN']}; "
        f"load average {os.getloadavg()[0]:.1f}")
    verdicts = {}
    for name in names:
        start = time.monotonic()
        say(f"== {name}")
        try:
            if name == "soak":
                verdicts[name] = section_soak(opts.quick, opts.soak)
            else:
                verdicts[name] = SECTIONS[name](opts.quick)
        except Exception as e:  # a section that broke is reported, the others still run
            say(f"  {name} broke: {type(e).__name__}: {e}")
            verdicts[name] = False
        say(f"== {name}: {'ok' if verdicts[name] else 'FAILED'} in {time.monotonic() - start:.0f} s")
    figures["verdicts"] = verdicts
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(figures, f, indent=1, default=str)
    say("summary: " + ", ".join(f"{k} {'ok' if v else 'FAILED'}" for k, v in verdicts.items()))
    sys.exit(0 if all(verdicts.values()) else 1)


if __name__ == "__main__":
    main()
