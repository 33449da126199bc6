"""VXI-11 and the portmapper, spoken by a client written here from the ONC-RPC
record marking and call/reply layouts (RFC 1057/1831) and the VXI-11 core
procedures: port lookup, links to a simulated device, SCPI-like writes that
read and set its attributes, and the refusals of bad calls."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from hubtest import read_to_end

SERIAL = "VXISIM-00042"
CORE_PROG, CORE_VERS = 395183, 1
PMAP_PROG, PMAP_VERS, PMAP_GETPORT = 100000, 2, 3
CREATE_LINK, DEVICE_WRITE, DEVICE_READ, DESTROY_LINK = 10, 11, 12, 23


def xdr_opaque(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def call_record(xid, prog, vers, proc, args=b"", cred=(0, b""), rpcvers=2, mtype=0):
    body = struct.pack(">IIIIII", xid, mtype, rpcvers, prog, vers, proc)
    body += struct.pack(">I", cred[0]) + xdr_opaque(cred[1]) + struct.pack(">II", 0, 0) + args
    return struct.pack(">I", 0x80000000 | len(body)) + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError(f"connection ended after {data!r}")
        data += chunk
    return data


def read_reply(sock, xid):
    """The result words and bytes after an accepted, successful reply header."""
    mark, = struct.unpack(">I", recv_exact(sock, 4))
    assert mark & 0x80000000
    body = recv_exact(sock, mark & 0x7FFFFFFF)
    rxid, mtype, stat, vflavor, vlen, accept = struct.unpack(">IIIIII", body[:24])
    assert (rxid, mtype, stat, vflavor, vlen, accept) == (xid, 1, 0, 0, 0, 0)
    return body[24:]


class Client:
    def __init__(self, sock):
        self.sock = sock
        self.xid = 0x1000

    def call(self, prog, vers, proc, args=b""):
        self.xid += 1
        self.sock.sendall(call_record(self.xid, prog, vers, proc, args))
        return read_reply(self.sock, self.xid)

    def getport(self, prog=CORE_PROG, vers=CORE_VERS, proto=6):
        return struct.unpack(">I", self.call(PMAP_PROG, PMAP_VERS, PMAP_GETPORT,
                                             struct.pack(">IIII", prog, vers, proto, 0)))[0]

    def create_link(self, name, client_id=7):
        args = struct.pack(">iii", client_id, 0, 0) + xdr_opaque(name.encode())
        return struct.unpack(">iIII", self.call(CORE_PROG, CORE_VERS, CREATE_LINK, args))

    def write(self, link, data):
        args = struct.pack(">IIII", link, 1000, 0, 8) + xdr_opaque(data)
        return struct.unpack(">iI", self.call(CORE_PROG, CORE_VERS, DEVICE_WRITE, args))

    def read(self, link, size=128):
        res = self.call(CORE_PROG, CORE_VERS, DEVICE_READ, struct.pack(">IIIIII", link, size, 1000, 0, 0, 0))
        error, reason, n = struct.unpack(">iII", res[:12])
        assert len(res) == 12 + n + (-n % 4)
        return error, reason, res[12:12 + n]

    def destroy(self, link):
        return struct.unpack(">i", self.call(CORE_PROG, CORE_VERS, DESTROY_LINK, struct.pack(">I", link)))[0]


@pytest.fixture
def vxi(hub_factory, sim):
    assert sim.command(f"plug serial={SERIAL} name=bench") == "ok"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(rf"Device {SERIAL} plugged\n")
    hub.wait_for(r"VXI-11 server is listening port 4445\n")
    sim.wait_for(f"{SERIAL} clock ")
    return hub


def test_portmapper_and_a_whole_session(vxi):
    with vxi.connect(111) as s:
        pm = Client(s)
        assert pm.getport() == 4445
    with vxi.connect(4445) as s:
        c = Client(s)
        error, link, abort_port, max_recv = c.create_link("inst" + SERIAL)
        assert (error, abort_port, max_recv) == (0, 4445, 184)
        assert link & 0xFFFF == 7
        assert c.write(link, b"*IDN?\r\n") == (0, 7)
        assert c.read(link) == (0, 4, SERIAL.encode())
        # By logical name, on the same connection.
        error, link2, _, _ = c.create_link("instNamedbench", client_id=9)
        assert (error, link2) == (0, link - 7 + 9)
        # A write sets the attribute on the device; the query reads it back.
        assert c.write(link, b"module:logicalName lab2\n") == (0, 24)
        c.read(link)
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link) == (0, 4, b"lab2")
        # The answer is cut to the size asked for.
        assert c.write(link, b"*IDN?") == (0, 5)
        assert c.read(link, size=4) == (0, 4, SERIAL[:4].encode())
        assert c.destroy(link) == 0
        error, _, _, _ = c.create_link("instNOSUCH-00001")
        assert error == 21


def test_an_error_answer_stays_inside_the_rpc_records(vxi, sim):
    """Every byte on the connection belongs to a whole reply record: the
    device's refusal of an unknown function, and the hub's 404 for a device
    unplugged after create_link, come back as the device_read's data."""
    with vxi.connect(4445) as s:
        s.settimeout(20)
        c = Client(s)
        error, link, _, _ = c.create_link("inst" + SERIAL)
        assert error == 0
        assert c.write(link, b"nosuch:currentValue?\n") == (0, 21)
        error, reason, data = c.read(link)
        assert (error, reason) == (0, 4)
        assert data.startswith(b"HTTP/1.1 404 "), data
        # The connection goes on as it was.
        assert c.write(link, b"*IDN?") == (0, 5)
        assert c.read(link) == (0, 4, SERIAL.encode())
        # Written before the hub's next look at the device list (once a
        # second) has seen the device go, the request finds it gone.
        assert sim.command(f"unplug serial={SERIAL}") == "ok"
        error, size = c.write(link, b"module:logicalName?")
        if error == 0:
            # The link's device was still listed: the hub's own 404 is read,
            # or nothing when the device went in the middle of the request.
            assert size == 19
            error, reason, data = c.read(link)
            assert (error, reason) == (0, 4)
            assert data == b"" or data.startswith(b"HTTP/1.1 404 "), data
        else:
            assert (error, size) == (4, 0)
        assert c.destroy(link) == 0
        # Nothing stray is left behind the last reply.
        s.settimeout(0.5)
        with pytest.raises(socket.timeout):
            s.recv(1)


# (record bytes, the text logged, whether the hub names it)
BAD_CALLS = [
    (call_record(1, PMAP_PROG, PMAP_VERS, PMAP_GETPORT, struct.pack(">IIII", CORE_PROG, 1, 17, 0)),
     "PORTMAP req for an unknown service:"),
    (call_record(2, PMAP_PROG, PMAP_VERS, 4), "Unsupported PortMap procedure:"),
    (call_record(3, CORE_PROG, 2, CREATE_LINK), "Unsupported RPC program/version:"),
    (call_record(4, 100003, 3, 0), "Unsupported RPC program/version:"),
    (call_record(5, CORE_PROG, CORE_VERS, 15), "Unsupported VXI-11 procedure:"),
    (call_record(6, CORE_PROG, CORE_VERS, DEVICE_READ, struct.pack(">IIIIII", 3 << 16, 64, 0, 0, 0, 0)),
     "DEVICE_READ from inst3 is OUT OF CONTEXT!"),
    (call_record(7, CORE_PROG, CORE_VERS, CREATE_LINK, cred=(1, b"\0" * 20)), "Unsupported RPC authentication:"),
    (call_record(8, CORE_PROG, CORE_VERS, CREATE_LINK, rpcvers=3), "Invalid RPCv2 packet:"),
    (call_record(9, CORE_PROG, CORE_VERS, DEVICE_WRITE, struct.pack(">IIIII", 0, 0, 0, 0, 200)),
     "Invalid VXI-11 argument length:"),
    (call_record(10, CORE_PROG, CORE_VERS, CREATE_LINK, b"\0" * 160), None),  # longer than 196 bytes
]


def test_bad_calls_are_logged_and_end_the_connection(vxi):
    for record, text in BAD_CALLS:
        before = vxi.stdout.count(text) if text else 0
        with vxi.connect(4445) as s:
            s.settimeout(10)
            s.sendall(record)
            assert read_to_end(s) == b""
        if text:
            # Several calls share a text: wait for this call's own line, not
            # an earlier one's.
            deadline = time.monotonic() + 15
            while vxi.stdout.count(text) < before + 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            vxi.wait_for(rf"{text}\n.*\) ( [0-9a-f]{{8}}){{4}}\n")
            assert vxi.stdout.count(text) == before + 1
    # Garbage after a valid call: the call is answered, the garbage refused.
    with vxi.connect(4445) as s:
        s.settimeout(10)
        s.sendall(call_record(11, PMAP_PROG, PMAP_VERS, PMAP_GETPORT, struct.pack(">IIII", CORE_PROG, 1, 6, 0))
                  + b"\x80" + os.urandom(63))
        assert struct.unpack(">I", read_reply(s, 11))[0] == 4445
        assert read_to_end(s) == b""
    # A device_write before any link, and a read after it: an error in the
    # reply, then the read is out of context.
    with vxi.connect(4445) as s:
        c = Client(s)
        assert c.write(99 << 16, b"module:logicalName?") == (4, 0)
    # The hub goes on.
    with vxi.connect(111) as s:
        assert Client(s).getport() == 4445


def test_the_http_port_takes_rpc_records_too(vxi):
    with vxi.connect(4444) as s:
        assert Client(s).getport() == 4445


def test_no_authentication_means_no_access_while_passwords_are_set(vxi):
    with vxi.connect(4445) as s:
        c = Client(s)
        error, link, _, _ = c.create_link("inst" + SERIAL)
        assert error == 0
        r = vxi.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                        "http://127.0.0.1:4444/api/network?adminPassword=adm1n"])
        assert r.stdout == b"200"
        # Only an admin password: reading goes on, changing is refused.
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link)[0] == 0
        assert c.write(link, b"module:logicalName 10") == (3, 0)
        r = vxi.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", "admin:adm1n",
                        "http://127.0.0.1:4444/api/network?userPassword=us3r"])
        assert r.stdout == b"200"
        # A user password: no link, and the open one can no longer write.
        assert c.create_link("inst" + SERIAL)[0] == 3
        assert c.write(link, b"module:logicalName?") == (3, 0)
    vxi.wait_for("VXI-11 link refused")


def test_control_bytes_in_written_data_are_refused(vxi, sim):
    with vxi.connect(4445) as s:
        c = Client(s)
        _, link, _, _ = c.create_link("inst" + SERIAL)
        assert c.write(link, b"module:logicalName?\r\nX-Injected: 1") == (5, 0)
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link)[0] == 0
    assert not any("X-Injected" in line for line in sim.lines)


def decoded_replies(cap):
    """Program, procedure and expert severity of each RPC reply in the capture."""
    out = subprocess.run(["tshark", "-r", cap, "-d", "tcp.port==4445,rpc", "-d", "tcp.port==111,rpc",
                          "-Y", "rpc.msgtyp == 1", "-T", "fields", "-e", "rpc.program", "-e", "rpc.procedure",
                          "-e", "_ws.expert.severity"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [line.split("\t") for line in out.stdout.splitlines() if line.strip()]


def test_tshark_decodes_the_replies(vxi):
    folder = tempfile.mkdtemp(prefix="vxicap-")
    cap = os.path.join(folder, "vxi.pcap")
    expected = [("100000", "3"), ("395183", "10"), ("395183", "11"), ("395183", "12"), ("395183", "23")]
    try:
        capture = subprocess.Popen(["nsenter", f"--net=/proc/{vxi.pid}/ns/net", "tshark", "-i", "lo", "-w", cap,
                                    "-f", "tcp port 111 or tcp port 4445"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            line = b""
            while b"Capture started" not in line:
                line = capture.stderr.readline()
                assert line, "tshark did not start"
            with vxi.connect(111) as s:
                Client(s).getport()
            with vxi.connect(4445) as s:
                c = Client(s)
                _, link, _, _ = c.create_link("inst" + SERIAL)
                c.write(link, b"*IDN?")
                c.read(link)
                c.destroy(link)
            # The packets reach the file in the capture's own time: read it
            # until every reply is there.
            deadline = time.monotonic() + 30
            while [(r[0], r[1]) for r in decoded_replies(cap)] != expected and time.monotonic() < deadline:
                time.sleep(0.2)
        finally:
            capture.send_signal(signal.SIGINT)
            capture.wait(20)
        rows = decoded_replies(cap)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    assert [(r[0], r[1]) for r in rows] == expected
    # No expert note (malformed or undecoded part) on any reply.
    assert all(r[2] == "" for r in rows), rows


def test_a_client_that_leaves_before_reading_its_answer_frees_its_slot(vxi):
    # More such clients than request slots, leaving by a close and by a
    # reset in turn: each answer waits in its slot for a device_read that
    # never comes.
    for i in range(20):
        with vxi.connect(4445) as s:
            c = Client(s)
            error, link, _, _ = c.create_link("inst" + SERIAL)
            assert error == 0
            assert c.write(link, b"*IDN?") == (0, 5)
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    # Every slot answers again, all at once. The last clients' device
    # requests may still be ending, and a connection that finds every slot
    # taken is closed unanswered: tries until a deadline.
    deadline = time.monotonic() + 15
    while True:
        socks = [vxi.connect(4444) for _ in range(18)]
        try:
            for s in socks:
                s.sendall(b"GET /api/module/serialNumber HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            answered = 0
            for s in socks:
                s.settimeout(20)
                answered += read_to_end(s).startswith(b"HTTP/1.1 200 OK")
        finally:
            for s in socks:
                s.close()
        if answered == 18 or time.monotonic() > deadline:
            break
    assert answered == 18, "a slot was kept"
