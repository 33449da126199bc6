"""Crowds of unfinished connections from one address (slowhttptest's slow
readers, TLS handshakes left hanging, RPC record marks with no record)
beside newcomers from that address and from another one (bound to
127.0.0.2: another machine), and a burst of stream clients: the hub's fixed
tables (18 request slots, 19 channels) must not lock the newcomers out."""
import ssl
import subprocess
import threading
import time

import pytest

from test_http import Crowd, until_closed

SLOW_FILE = "slow60k.bin"
CROWD, OTHER = "127.0.0.1", "127.0.0.2"


@pytest.fixture
def hub(hub_factory, tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    (root / SLOW_FILE).write_bytes(bytes(i & 0xFF for i in range(60 * 1024)))
    h = hub_factory("-y", "-r", str(root))
    h.wait_for(r"Listening port 4443 \(IPv4 / secure\)\n")
    return h


def newcomer(run, source, port):
    """A fresh curl -m 15 from source, started with run (a subprocess.run
    that reaches the hub): the seconds to its whole 200 answer, or None."""
    scheme = "https" if port == 4443 else "http"
    r = run(["curl", "-sk", "-m", "15", "--interface", source, "-o", "/dev/null", "-w",
             "%{http_code} %{time_total}", f"{scheme}://127.0.0.1:{port}/api/module.json"], timeout=30)
    code, took = (r.stdout.decode().split() + ["000", "0"])[:2]
    return round(float(took), 3) if code == "200" else None


def newcomers(run, rounds):
    """rounds newcomers from each address, each address on its own thread,
    one a second, 4444 and 4443 in turn: {address: [(port, seconds)]}."""
    seen = {CROWD: [], OTHER: []}

    def go(source):
        for k in range(rounds):
            started = time.monotonic()
            port = 4443 if k % 2 else 4444
            seen[source].append((port, newcomer(run, source, port)))
            time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))

    threads = [threading.Thread(target=go, args=(a,)) for a in seen]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return seen


def late(tries):
    return [(p, t) for p, t in tries if t is None or t > 5]


def let_in(seen):
    """Another machine's newcomer within 5 s every time; the crowd's own 9
    times in 10."""
    return not late(seen[OTHER]) and len(late(seen[CROWD])) * 10 <= len(seen[CROWD])


def wait_for_crowd(hub, port, count, timeout=30):
    """Waits until the hub holds at least count established connections on
    port (taken or in the lobby) and their number has stayed the same for a
    second and a half: the crowd's first wave, which the full lobby cuts,
    is over and the crowd holds the slots before it is measured."""
    deadline = time.monotonic() + timeout
    seen = []
    while True:
        r = hub.ns_run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"])
        seen = (seen + [len(r.stdout.splitlines())])[-4:]
        if len(seen) == 4 and min(seen) >= count and len(set(seen)) == 1:
            return
        assert time.monotonic() < deadline, f"connections on {port}: {seen}"
        time.sleep(0.5)


def test_slow_readers_give_way_to_newcomers(hub):
    # slowhttptest's slow read: three pipelined requests of a 60 kB file,
    # read 16 to 32 bytes every 3 s through a 16-byte window. The answers
    # fit the kernel's send buffer, so the hub's own queue is soon empty.
    attack = subprocess.Popen(["nsenter", f"--net=/proc/{hub.pid}/ns/net", "slowhttptest", "-X", "-c", "200", "-r",
                               "200", "-w", "16", "-y", "32", "-n", "5", "-z", "16", "-k", "3", "-l", "40", "-p", "5",
                               "-u", f"http://127.0.0.1:4444/{SLOW_FILE}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_crowd(hub, 4444, 18)  # every request slot held
        assert attack.poll() is None
        seen = newcomers(hub.ns_run, 10)
    finally:
        attack.terminate()
        attack.wait(15)
    assert let_in(seen), seen
    assert hub.proc.poll() is None


def client_hello():
    """The first bytes a TLS client sends: a whole ClientHello record."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    obj = ctx.wrap_bio(inc, out)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


HELLO_START = client_hello()[:43]


def hold_handshake(crowd, s, k):
    """A TLS handshake never finished: the even ones send 43 bytes of a
    ClientHello, the odd ones nothing; then they wait for the hub's close."""
    if k % 2 == 0:
        s.sendall(HELLO_START)
    until_closed(crowd, s)


def handshake_holders(hub, count):
    """count connections to 4443 holding a handshake, each opened again as
    soon as the hub closes it, as a scanner does."""
    return Crowd(hub, count, hold_handshake, port=4443)


def test_abandoned_handshakes_give_way_to_newcomers(hub):
    holders = handshake_holders(hub, 40)
    try:
        # Every holder has connected once: the handshakes pending, the
        # rest in the lobby or the kernel's queue.
        deadline = time.monotonic() + 30
        while holders.opened < 40:
            assert time.monotonic() < deadline, holders.opened
            time.sleep(0.1)
        first = holders.opened
        seen = newcomers(hub.ns_run, 10)
        # The hub dropped the pending ones for the newcomers, and the
        # holders came back.
        assert holders.opened > first + 20, (first, holders.opened)
    finally:
        holders.stop()
    assert let_in(seen), seen
    assert hub.proc.poll() is None


def late_hello(hub, delay):
    """A TLS client from the crowd's address that sends its whole hello
    delay seconds after its connect: whether the hub's hello answered it."""
    try:
        s = hub.connect(4443, timeout=10)
    except OSError:
        return False
    try:
        time.sleep(delay)
        s.sendall(client_hello())
        return s.recv(1)[:1] == b"\x16"
    except OSError:
        return False
    finally:
        s.close()


def test_a_late_hello_beside_a_crowd_of_its_address_is_answered(hub):
    # A crowd larger than the lobby, reopened as fast as the hub cuts it,
    # turns the lobby over in milliseconds: a client that takes 50 ms to
    # send its hello (a slow start, a loaded machine) must not be cut with
    # the crowd for it.
    holders = handshake_holders(hub, 200)
    try:
        assert wait_until(lambda: holders.opened >= 400, 20), holders.opened
        answered = [late_hello(hub, 0.05) for _ in range(10)]
    finally:
        holders.stop()
    assert answered.count(True) >= 9, answered
    assert hub.proc.poll() is None


def wait_until(what, timeout):
    """Whether what() came true within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not what():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def hold_record_mark(crowd, s, _k):
    """An ONC RPC record mark announcing 256 bytes, and nothing of them."""
    s.sendall(b"\x80\x00\x01\x00")
    until_closed(crowd, s)


@pytest.mark.parametrize("port", [4445, 111])
def test_record_mark_holders_give_way_to_newcomers(hub, port):
    holders = Crowd(hub, 40, hold_record_mark, port=port)
    try:
        # All of them connected: the slots are theirs, the rest wait.
        assert wait_until(lambda: holders.opened >= 40, 20), holders.opened
        seen = newcomers(hub.ns_run, 8)
    finally:
        holders.stop()
    assert let_in(seen), seen
    assert hub.proc.poll() is None


def open_stream(hub, results, index, opened, release):
    """A not.zqb client that never closes its side until released: the
    seconds to the first status line it gets (200 or 503), None for none."""
    try:
        s = hub.connect(4444, timeout=10)
    except OSError:
        opened.release()
        return
    opened.release()
    started = time.monotonic()
    try:
        s.settimeout(10)
        s.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: hub\r\n\r\n")
        got = b""
        while b"\r\n" not in got:
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
        if got.startswith((b"HTTP/1.1 200", b"HTTP/1.1 503")):
            results[index] = (got[9:12].decode(), time.monotonic() - started)
        release.wait(15)
    except OSError:
        pass
    finally:
        s.close()


def test_a_burst_of_stream_clients_all_get_a_status_and_hold_up_nobody(hub):
    count = 100
    results = [None] * count
    opened = threading.Semaphore(0)
    release = threading.Event()
    threads = [threading.Thread(target=open_stream, args=(hub, results, k, opened, release)) for k in range(count)]
    for t in threads:
        t.start()
    try:
        for _ in range(count):
            assert opened.acquire(timeout=20)
        plain = newcomer(hub.ns_run, CROWD, 4444)
        wait_until(lambda: sum(r is not None for r in results) >= 90, 10)
    finally:
        release.set()
        for t in threads:
            t.join(30)
    answered = [r for r in results if r is not None and r[1] <= 5]
    assert len(answered) >= 90, results
    assert sum(code == "200" for code, _ in answered) <= 12, results
    assert plain is not None and plain < 5, plain
    assert hub.proc.poll() is None
