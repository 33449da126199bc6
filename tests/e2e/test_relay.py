"""Requests relayed through the hub to a simulated device: what the device
receives, what the client gets back, and how the hub copes with unknown,
busy and vanishing devices."""
import concurrent.futures
import json
import re
import socket
import subprocess
import threading
import time

import pytest

import cbpeers
from hubtest import REQUEST_TIMEOUT_S, SHORT_REQUEST_TIMEOUT, read_to_end

SERIAL = "RELAYSIM-00001"


def start_relay(hub_factory, sim, env=None):
    """A hub with one simulated device named "bench"."""
    assert sim.command(f"plug serial={SERIAL} name=bench") == "ok"
    assert sim.command(f"func serial={SERIAL} id=temperature1 name=outside value=21.5") == "ok"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder, **(env or {})})
    hub.wait_for(rf"Device {SERIAL} plugged\n")
    sim.wait_for(f"{SERIAL} clock ")
    # The device may run before the listeners do (a slow start under a
    # sanitizer): curl connects only once, and the last listener opened
    # says that all of them are.
    hub.wait_for(r"VXI-11 server is listening port 4445\n")
    return hub


@pytest.fixture
def relay(hub_factory, sim):
    return start_relay(hub_factory, sim)


@pytest.fixture
def relay_short(hub_factory, sim):
    """relay, with the request slots' time limit shortened to
    REQUEST_TIMEOUT_S for the tests that wait for it to pass."""
    return start_relay(hub_factory, sim, SHORT_REQUEST_TIMEOUT)


def device_heads(sim):
    """The request heads the device received, in order."""
    return [l.split(" request head ", 1)[1] for l in sim.lines if " request head " in l]


def wait_heads(sim, count, timeout=10):
    end = time.monotonic() + timeout
    while len(device_heads(sim)) < count and time.monotonic() < end:
        try:
            sim.read_line(0.2)
        except AssertionError:
            pass
    return device_heads(sim)



def start_endless(hub, period_ms, ticks):
    """A client reading the device's endless /slow.txt, once ticks lines came."""
    s = hub.connect(4444)
    s.sendall(f"GET /bySerial/{SERIAL}/slow.txt?period={period_ms} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
    s.settimeout(10)
    data = b""
    while f"tick {ticks}\r\n".encode() not in data:
        data += s.recv(4096)
    return s, data


def replug(hub, sim):
    """Plugs the device again and waits until it runs."""
    clocks = sim.count(f"{SERIAL} clock ")
    assert sim.command(f"plug serial={SERIAL} name=bench") == "ok"
    hub.wait_for(rf"Device {SERIAL} plugged\n(.|\n)*Device {SERIAL} plugged\n")
    sim.wait_count(f"{SERIAL} clock ", clocks)


def test_get_reaches_the_device_in_its_plain_form(relay, sim):
    assert sim.command(f'header serial={SERIAL} line="X-Sim-Extra: kept"') == "ok"
    r = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/api/module.json?x=1")
    status, headers, body = r.head()
    assert wait_heads(sim, 1)[-1] == r'"GET /api/module.json?x=1 \r\n\r\n"'
    assert status == "HTTP/1.1 200 OK"
    assert headers["access-control-allow-origin"] == "*"
    assert headers["content-type"] == "application/json; charset=iso-8859-1"
    assert headers["cache-control"] == "no-cache"
    assert headers["x-sim-extra"] == "kept"
    assert int(headers["content-length"]) == len(body)
    assert re.fullmatch(rb'\{"productName":"SimModule","serialNumber":"RELAYSIM-00001","logicalName":"bench",.*\}', body)

    # The same device by its logical name; a device behind it keeps the
    # client's routing prefix.
    status, _, body2 = cbpeers.curl(relay, "-i", "http://127.0.0.1:4444/byName/bench/api/temperature1.json").head()
    assert status == "HTTP/1.1 200 OK"
    assert b'"logicalName":"outside"' in body2
    cbpeers.curl(relay, f"http://127.0.0.1:4444/bySerial/{SERIAL}/CHILD-1/api.json")
    heads = wait_heads(sim, 3)
    assert heads[-2] == r'"GET /api/temperature1.json \r\n\r\n"'
    assert heads[-1] == r'"GET /bySerial/CHILD-1/api.json \r\n\r\n"'


def test_post_body_is_forwarded_whole(relay, sim):
    payload = bytes((b"0123456789abcdef" * 20)[:300])
    r = cbpeers.curl(relay, "-i", "--data-binary", payload.decode(), "-H", "Content-Type: text/plain",
                     "http://127.0.0.1:4444/byName/bench/upload.txt")
    status, headers, body = r.head()
    assert r.returncode == 0
    assert status == "HTTP/1.1 200 OK"
    # The device's reply has no length: the connection carries the end.
    assert headers["connection"] == "close"
    assert body == payload
    assert wait_heads(sim, 1)[-1] == r'"POST /upload.txt \r\n\r\n"'
    sim.wait_for(f"{SERIAL} request body 300 bytes")


def test_device_errors_and_unknown_devices(relay, sim):
    status, headers, _ = cbpeers.curl(relay, "-i", "http://127.0.0.1:4444/bySerial/NOSUCH-00001/api/module.json").head()
    assert status == "HTTP/1.1 404 Not found"
    status = cbpeers.curl(relay, "-i", "http://127.0.0.1:4444/byName/nobody/api.json").head()[0]
    assert status == "HTTP/1.1 404 Not found"
    # A 404 of the device itself.
    status, headers, _ = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/api/nothing.json").head()
    assert status == "HTTP/1.1 404 Not found"
    assert headers["connection"] == "close"
    # A path naming no function, then the device still answers.
    status = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/api//x/y").head()[0]
    assert status == "HTTP/1.1 404 Not found"
    r = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/api/module/serialNumber")
    status, _, body = r.head()
    assert (status, body) == ("HTTP/1.1 200 OK", SERIAL.encode())
    # Decoded paths that would change the device's request line, or reach
    # it cut at a NUL; the device sees none of them.
    heads = len(device_heads(sim))
    for smuggled in ("module%3Fbeacon%3D1", "module%00.json"):
        status = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/api/{smuggled}").head()[0]
        assert status == "HTTP/1.1 400 Bad Request", smuggled
    # A multipart boundary longer than the hub can pass on.
    status = cbpeers.curl(relay, "-i", "--data-binary", "x", "-H",
                          "Content-Type: multipart/form-data; boundary=" + "b" * 124,
                          f"http://127.0.0.1:4444/bySerial/{SERIAL}/upload.html").head()[0]
    assert status == "HTTP/1.1 400 Bad Request"
    assert relay.wait_for(r"Bad boundary\n")
    assert len(device_heads(sim)) == heads


def read_answers(s, count):
    """count kept-connection answers from s: their bodies."""
    data, bodies = b"", []
    while len(bodies) < count:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            assert chunk, bodies
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(data) < length:
            chunk = s.recv(65536)
            assert chunk, bodies
            data += chunk
        bodies.append(data[:length])
        data = data[length:]
    return bodies


def test_clients_of_one_device_take_turns(relay, sim):
    sizes = [3000 + 17 * i for i in range(8)]

    def fetch(size):
        return cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/big.txt?size={size}", timeout=60)

    with concurrent.futures.ThreadPoolExecutor(len(sizes)) as pool:
        results = list(pool.map(fetch, sizes))
    for size, r in zip(sizes, results):
        status, headers, body = r.head()
        assert r.returncode == 0 and status == "HTTP/1.1 200 OK"
        assert body == bytes(ord("0") + i % 10 for i in range(size))

    # One kept connection, several relayed answers one after the other.
    s = relay.connect(4444)
    for size in (10, 700, 1):
        s.sendall(f"GET /bySerial/{SERIAL}/big.txt?size={size} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
        assert read_answers(s, 1) == [bytes(ord("0") + i % 10 for i in range(size))]
    s.close()


def test_a_device_serves_waiting_clients_in_the_order_they_came(relay, sim):
    # A client whose next request is already there when the device ends its
    # reply must not take the device again before a client that has been
    # waiting for it: the device goes to the one that waited longest.
    slow = "RELAYFS1-00001"
    assert sim.command(f"plug serial={slow} link=fs") == "ok"
    relay.wait_for(rf"Device {slow} plugged\n")
    sim.wait_for(f"{slow} clock ")
    first = relay.connect(4444)
    first.settimeout(20)
    # Two requests at once on one kept connection; the first takes the
    # full-speed link about half a second.
    first.sendall(f"GET /bySerial/{slow}/big.txt?size=31000 HTTP/1.1\r\nHost: h\r\n\r\n"
                  f"GET /bySerial/{slow}/big.txt?size=5 HTTP/1.1\r\nHost: h\r\n\r\n".encode())
    sim.wait_for(f"{slow} request head ")
    other = relay.connect(4444)
    other.settimeout(20)
    other.sendall(f"GET /bySerial/{slow}/big.txt?size=7 HTTP/1.1\r\nHost: h\r\n\r\n".encode())
    assert [len(b) for b in read_answers(first, 2)] == [31000, 5]
    assert [len(b) for b in read_answers(other, 1)] == [7]
    sim.wait_count(f"{slow} request head ", 2)
    heads = [l for l in sim.lines if f"{slow} request head " in l]
    assert [re.search(r"size=(\d+)", h).group(1) for h in heads] == ["31000", "7", "5"]
    first.close()
    other.close()


def test_terse_request_in_simple_mode(relay, sim):
    s = relay.connect(4444)
    s.sendall(f"GET /bySerial/{SERIAL}/api/module.json?logicalName=renamed&.\r\n\r\n".encode())
    s.settimeout(10)
    data = s.recv(4096)
    # The same 8 bytes as a local short answer, nothing of the device after.
    assert data == b"0K\r\n\r\n\r\n"
    s.close()
    sim.wait_for(f"{SERIAL} close from host")
    status, _, body = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/api/module.json").head()
    assert b'"logicalName":"renamed"' in body


def test_busy_device_gives_503_and_a_closed_client_frees_it(relay_short, sim):
    relay = relay_short
    holder, data = start_endless(relay, 300, 1)
    start = time.monotonic()
    r = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/api/module.json", timeout=120)
    status = r.head()[0]
    waited = time.monotonic() - start
    assert status == "HTTP/1.1 503 Unavailable"
    assert waited >= REQUEST_TIMEOUT_S - 1
    # The holder's reply kept flowing all along (a tick every 0.3 s: a
    # third of them at least).
    holder.settimeout(2)
    data += holder.recv(65536)
    ticks = [int(n) for n in re.findall(rb"tick (\d+)\r\n", data)]
    assert ticks and ticks[-1] >= waited / 0.3 / 3, ticks[-5:]
    holder.close()
    sim.wait_for(f"{SERIAL} close from host")
    status, _, body = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/api/module.json").head()
    assert status == "HTTP/1.1 200 OK" and b"SimModule" in body


def test_unplug_mid_reply_ends_it_and_the_hub_goes_on(relay, sim):
    # An endless reply: the device goes away under it.
    s, _ = start_endless(relay, 50, 3)
    assert sim.command(f"unplug serial={SERIAL}") == "ok"
    relay.wait_for(rf"Device {SERIAL} unplugged")
    s.settimeout(15)
    read_to_end(s)
    s.close()

    # Unplugged while the reply is under way: the client gets what came
    # before, cut short, or the unplugged device's 404 when none of it had
    # left yet; never a complete-looking answer.
    replug(relay, sim)
    assert sim.command(f"fault serial={SERIAL} disconnect-after=10") == "ok"
    r = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/big.txt?size=5000", timeout=30)
    status, headers, body = r.head()
    if r.returncode == 0:
        assert status == "HTTP/1.1 404 Not found", (r.returncode, status)
    else:
        assert r.returncode == 18, (r.returncode, status)
        assert int(headers["content-length"]) == 5000 and len(body) < 5000

    status, _, body = cbpeers.curl(relay, "-i", "http://127.0.0.1:4444/api/module.json").head()
    assert status == "HTTP/1.1 200 OK" and b"Nodeharbor" in body


def test_a_device_unplugged_before_its_answer_is_answered_as_unplugged(relay, sim):
    """The device goes away after taking the request, before a byte of its
    answer: the client gets the unplugged device's 404, not an empty
    close, and the log says why."""
    assert sim.command(f"fault serial={SERIAL} disconnect-after=0") == "ok"
    r = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{SERIAL}/api/module.json", timeout=30)
    status = r.head()[0]
    assert status == "HTTP/1.1 404 Not found", (status, r.returncode, relay.stdout[-2000:])
    relay.wait_for(rf"Relayed request to {SERIAL} ended without an answer \(device gone\): 404\n")


def test_a_short_device_body_does_not_leave_a_kept_connection_waiting(relay, sim):
    assert sim.command(f"fault serial={SERIAL} short-body=100") == "ok"
    s = relay.connect(4444)
    s.sendall(f"GET /bySerial/{SERIAL}/big.txt?size=1000 HTTP/1.1\r\nHost: h\r\n\r\n".encode())
    # Well below the 8 s a kept idle connection lives.
    s.settimeout(5)
    head, body = read_to_end(s).split(b"\r\n\r\n", 1)
    assert b"Content-Length: 1000" in head
    # The hub closes the connection: the client knows the body is short.
    assert len(body) == 900
    s.close()


def test_multipart_upload_reaches_the_device_with_its_boundary(relay, sim, tmp_path):
    part = tmp_path / "data.txt"
    part.write_bytes(b"line one\nline two\n" * 20)
    r = cbpeers.curl(relay, "-i", "-F", f"file=@{part}", f"http://127.0.0.1:4444/bySerial/{SERIAL}/upload.html",
                     timeout=30)
    status, _, body = r.head()
    assert status.startswith("HTTP/1.1 200 OK")
    m = re.fullmatch(r'"POST /upload.html \\r\\nContent-Type: multipart/form-data; '
                     r'boundary=(-+[0-9a-f]+)\\r\\n\\r\\n"', wait_heads(sim, 1)[-1])
    assert m, device_heads(sim)[-1]
    boundary = m.group(1).encode()
    # The device got the whole body, parts and boundaries as sent.
    assert body.startswith(b"--" + boundary + b"\r\n")
    assert b"line one\nline two\n" * 20 in body
    assert body.rstrip().endswith(b"--" + boundary + b"--")


def test_a_client_asking_to_close_gets_the_connection_closed_after_the_reply(relay, sim):
    # Such a client reads to the end of the connection: kept open, it would
    # wait out the hub's idle limit (8 s) for every request.
    s = relay.connect(4444)
    s.sendall(f"GET /bySerial/{SERIAL}/api/module.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
    s.settimeout(5)
    data = read_to_end(s)
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nConnection: close" in head
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    assert len(body) == length and body.startswith(b"{")


def test_head_reaches_the_device_as_a_get_and_only_its_header_comes_back(relay, sim):
    # On one kept connection: anything of the dropped body would become the
    # start of the next answer.
    path = f"/bySerial/{SERIAL}/api/module.json"
    s = relay.connect(4444)
    s.sendall(f"HEAD {path} HTTP/1.1\r\nHost: h\r\n\r\nGET {path} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
              .encode())
    s.settimeout(5)
    head, second = read_to_end(s).split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    assert second.startswith(b"HTTP/1.1 200 OK\r\n"), second[:200]
    body = second.split(b"\r\n\r\n", 1)[1]
    assert len(body) == length and body.startswith(b'{"productName":"SimModule"')
    assert wait_heads(sim, 2)[-2:] == [r'"GET /api/module.json \r\n\r\n"'] * 2
    # An endless answer: the header comes while the device goes on.
    s = relay.connect(4444)
    s.sendall(f"HEAD /bySerial/{SERIAL}/slow.txt?period=50 HTTP/1.1\r\nHost: h\r\n\r\n".encode())
    s.settimeout(5)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and head.endswith(b"\r\n\r\n"), head
    s.close()
    # Once that client has gone the device is free for the next one.
    status = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444{path}", timeout=10).head()[0]
    assert status == "HTTP/1.1 200 OK"


def half_closed_get(hub, path, timeout=10):
    """A GET whose client shuts its sending side right after the request:
    everything it receives until the hub ends the connection."""
    s = hub.connect(4444)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
    s.shutdown(socket.SHUT_WR)
    s.settimeout(timeout)
    try:
        return read_to_end(s)
    finally:
        s.close()


def test_a_client_that_half_closes_gets_its_whole_answer(relay):
    # The hub's own /api and a device's, each a few times: the device's
    # answer comes long after the client's end of data.
    for path in ("/api/module.json", f"/bySerial/{SERIAL}/api/module.json"):
        for _ in range(3):
            head, _, body = half_closed_get(relay, path).partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200 OK\r\n"), (path, head)
            assert body.startswith(b"{") and body.rstrip().endswith(b"}"), (path, body[-80:])
            length = re.search(rb"\r\nContent-Length: (\d+)", head)
            assert not length or int(length.group(1)) == len(body), (path, head)
    # A notification stream client that ends its data has left, as one that
    # closes: the hub ends the stream at once (at most its header and first
    # lines came), rather than holding a slot for it. More such clients than
    # request slots, then a request: none was kept.
    for _ in range(20):
        data = half_closed_get(relay, "/not.zqb", timeout=5)
        assert data == b"" or data.startswith(b"HTTP/1.1 200 OK\r\n"), data
    status = cbpeers.curl(relay, "-i", "http://127.0.0.1:4444/api/module.json", timeout=10).head()[0]
    assert status == "HTTP/1.1 200 OK"


def test_a_kept_connection_after_a_finished_stream_still_answers_a_half_closing_request(relay, sim):
    # A length-limited stream ends with its length and keeps the connection:
    # the next request on it is a plain one, whose client may end its data
    # right after it and still gets the whole answer.
    s = relay.connect(4444)
    s.settimeout(15)
    s.sendall(b"GET /not.zqb?abs=0&len=84 HTTP/1.1\r\nHost: h\r\n\r\n")
    buf = [""]
    n = 0
    while not re.search(r"\r\n\r\n", buf[0]) or len(buf[0].partition("\r\n\r\n")[2]) < int(
            re.search(r"Content-Length: (\d+)", buf[0]).group(1)):
        assert sim.command(f"value serial={SERIAL} id=temperature1 value={n % 100}") == "ok"
        n += 1
        s.settimeout(0.1)
        try:
            chunk = s.recv(4096)
        except TimeoutError:
            continue
        assert chunk, buf[0]
        buf[0] += chunk.decode("latin-1")
        assert n < 500, buf[0]
    assert "Connection: close" not in buf[0].partition("\r\n\r\n")[0]
    s.settimeout(10)
    # Relayed: the device's answer comes long after the client's end.
    s.sendall(f"GET /bySerial/{SERIAL}/api/module.json HTTP/1.1\r\nHost: h\r\n\r\n".encode())
    s.shutdown(socket.SHUT_WR)
    try:
        head, _, body = read_to_end(s).partition(b"\r\n\r\n")
    finally:
        s.close()
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert body.startswith(b"{") and body.rstrip().endswith(b"}"), body[-80:]


def test_a_websocket_client_that_ends_its_data_after_a_request_has_left(relay):
    # The answer over a sub-stream leaves the connection's rule alone: the
    # end of data of a WebSocket client is its leaving, and the hub ends the
    # connection rather than keeping it for a client that is gone.
    from test_websocket import Peer
    peer = Peer(relay)
    peer.frame_of(lambda h: h == 0x28)
    peer.send(0x28, bytes([5, 2, 0, 0]) + bytes(24))  # unsigned: no password is set
    peer.frame_of(lambda h: h == 0x28)
    peer.send(0x08, b"GET /api/module.json HTTP/1.1\r\n\r\n")
    reply = b""
    while b"\r\n" not in reply:
        reply += peer.frame_of(lambda h: h & 7 == 0 and h >> 3 in (1, 2))[1:]
    assert reply.startswith(b"HTTP/1.1 200"), reply
    peer.sock.shutdown(socket.SHUT_WR)
    peer.sock.settimeout(10)
    try:
        read_to_end(peer.sock)  # the hub's end, or a time-out that fails
    finally:
        peer.sock.close()


STUCK = "RELAYSTK-00001"
# The longest any other answer may take while one device hangs and is
# started again (that device's waits once held them all for 10 s and more).
# Loose: a sanitizer build on two busy cores takes over 1 s now and then.
OTHERS_BOUND_S = 3.0

PYVISA_SESSION = """
import json, os, sys, time, pyvisa
serial, stop_file = sys.argv[1], sys.argv[2]
rm = pyvisa.ResourceManager('@py')
inst = rm.open_resource(f'TCPIP::127.0.0.1::inst{serial}::INSTR')
inst.timeout = 5000
worst, answers, errors = 0.0, set(), []
while not os.path.exists(stop_file):
    t0 = time.monotonic()
    try:
        answers.add(inst.query('*IDN?').strip())
    except Exception as e:
        errors.append(repr(e))
    worst = max(worst, time.monotonic() - t0)
    time.sleep(0.5)
inst.close()
print(json.dumps({"worst": worst, "answers": sorted(answers), "errors": errors}))
"""


def poll_get(hub, path, stop, times, errors):
    """Asks for path every 0.1 s, each answer timed (connect to last byte)."""
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            with hub.connect(4444) as s:
                s.settimeout(30)
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n".encode())
                answer = read_to_end(s)
            if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
                errors.append(answer[:80])
        except OSError as e:
            errors.append(repr(e))
        times.append(time.monotonic() - t0)
        time.sleep(0.1)


def test_a_device_that_stops_reading_holds_up_nobody_else(relay_short, sim, tmp_path):
    """One device stops reading the hub's packets and gets a request: its
    client is answered in words once the request's time is up, and the
    device is started again, its waits on a thread of its own. All along,
    the hub's own answers, the healthy device's relayed ones and a VXI-11
    session on it stay as quick as without the fault."""
    relay = relay_short
    assert sim.command(f"plug serial={STUCK}") == "ok"
    relay.wait_for(rf"Device {STUCK} plugged\n")
    stop = threading.Event()
    polls = {path: ([], []) for path in ("/api/module/serialNumber", f"/bySerial/{SERIAL}/api/module/serialNumber")}
    pollers = [threading.Thread(target=poll_get, args=(relay, path, stop, *lists), daemon=True)
               for path, lists in polls.items()]
    for t in pollers:
        t.start()
    stop_file = tmp_path / "stop"
    session = subprocess.Popen(["nsenter", f"--net=/proc/{relay.pid}/ns/net", "/usr/bin/python3", "-c",
                                PYVISA_SESSION, SERIAL, str(stop_file)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        time.sleep(3)
        assert sim.command(f"fault serial={STUCK} stop-reading=1") == "ok"
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            stuck = pool.submit(cbpeers.curl, relay, "-i", f"http://127.0.0.1:4444/bySerial/{STUCK}/api/module.json",
                                timeout=120)
            relay.wait_for(r"qUSBClose without device ack\n", timeout=90)
            status = stuck.result(timeout=30).head()[0]
        # The restart's attempts: each waits about 5 s for the device, which
        # is refused meanwhile, in words.
        relay.wait_for(rf"Closing partially opened device {STUCK}\n", timeout=30)
        started = time.monotonic()
        r = cbpeers.curl(relay, "-i", f"http://127.0.0.1:4444/bySerial/{STUCK}/api/module.json", timeout=30)
        during = r.head()[0]
        time.sleep(max(0.0, 15 - (time.monotonic() - started)))
    finally:
        stop.set()
        stop_file.write_text("")
        out, err = session.communicate(timeout=60)
        for t in pollers:
            t.join(35)
    assert status == "HTTP/1.1 503 Unavailable"
    assert f"Relayed request to {STUCK} ended without an answer (no answer in time): 503\n" in relay.stdout
    assert during == "HTTP/1.1 503 Unavailable"
    assert f"Relayed request to {STUCK} refused: the device is not available (503)\n" in relay.stdout
    for path, (times, errors) in polls.items():
        assert not errors, (path, errors[:3])
        assert max(times) < OTHERS_BOUND_S, (path, sorted(times)[-5:])
    visa = json.loads(out)
    assert visa["errors"] == [], (visa, err.decode()[-2000:])
    assert visa["answers"] == [SERIAL] and visa["worst"] < OTHERS_BOUND_S, visa
