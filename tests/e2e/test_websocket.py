"""The hub's WebSocket connection, from two independent peers: a codec
written here from the sub-protocol's wire tables (frames, stream-header
byte, META messages, signatures with hashlib) and python3-websockets as a
standard client for the upgrade, ping/pong and close codes."""
import hashlib
import re
import struct

import cbpeers
from hubtest import read_until

SERIAL = "WSRELAY1-00001"


# ---------------------------------------------------------------- peer codec

Peer = cbpeers.WsClient


def sign(ha1_hex, nonce):
    return hashlib.sha1((ha1_hex + struct.pack("<I", nonce).hex()).encode()).digest()


def ha1(account, serial, password):
    return hashlib.md5(f"{account}:{serial}:{password}".encode()).hexdigest()


def announce(peer, serial):
    payload = peer.frame_of(lambda h: h == 0x28)
    assert len(payload) == 29 and payload[1:3] == b"\x04\x02"
    assert payload[9:] == serial.encode().ljust(20, b"\0")
    return struct.unpack("<I", payload[5:9])[0]


def hub_serial(hub):
    """The hub's serial, once it listens."""
    serial = hub.wait_for(r"Serial is (NODEHBR2-[0-9a-f]{10})").group(1)
    hub.wait_serving()
    return serial


# ---------------------------------------------------------------- tests

def test_relayed_request_and_notification_stream(hub_factory, sim):
    assert sim.command(f"plug serial={SERIAL} name=bench") == "ok"
    assert sim.command(f"func serial={SERIAL} id=temperature1 name=outside value=21.5") == "ok"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(rf"Device {SERIAL} plugged\n")
    sim.wait_for(f"{SERIAL} clock ")
    serial = hub_serial(hub)

    plain = hub.connect(4444)
    plain.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: hub\r\n\r\n")
    http = [""]
    read_until(plain, http, r"\r\n\r\nQN01@\d+\n\n")

    peer = Peer(hub)
    announce(peer, serial)
    peer.send(0x28, struct.pack("<BBHI", 5, 2, 0, 0) + bytes(20))
    answer = peer.frame_of(lambda h: h == 0x28)
    assert answer[1:] == struct.pack("<BBHI", 5, 2, 2, 0) + bytes(20), "no password: unsigned, admin rights"

    # A request to the device over tcpchan 1, ended asynchronously with id
    # 0x31: the answer's frames end with an asynchronous close carrying it.
    request = f"GET /bySerial/{SERIAL}/api/module.json HTTP/1.1\r\n\r\n".encode()
    peer.send(0x09, request[:20])
    peer.send(0x49, request[20:] + b"\x31")
    reply = b""
    notif = b""
    while True:
        payload = peer.frame_of(lambda h: h in (0x09, 0x11, 0x49, 0x40))
        if payload[0] == 0x40:
            notif += payload[1:]
            continue
        if payload[0] == 0x49:
            assert payload[-1:] == b"\x31"
            reply += payload[1:-1]
            break
        assert payload[0] == 0x09, payload[:1]
        reply += payload[1:]
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert re.fullmatch(rb'\{"productName":"SimModule","serialNumber":"WSRELAY1-00001",.*\}', body), body

    # The stream over the connection shows the same lines as over HTTP.
    # The hub reads the new value on its own cadence: the device stays
    # plugged until the value's line has come over the connection, or an
    # unplug could overtake the reading.
    assert sim.command(f"value serial={SERIAL} id=temperature1 value=22.75") == "ok"
    while b"22.75\n" not in notif:
        notif += peer.frame_of(lambda h: h == 0x40)[1:]
    assert sim.command(f"unplug serial={SERIAL}") == "ok"
    end = f"QN012{serial},{SERIAL},0\n".encode()
    while end not in notif:
        notif += peer.frame_of(lambda h: h == 0x40)[1:]
    read_until(plain, http, re.escape(end.decode()))
    over_http = http[0].split("\r\n\r\n", 1)[1].encode("latin-1")
    ws_lines = notif.split(b"\n\n", 1)[1]
    http_lines = over_http.split(b"\n\n", 1)[1]
    assert b"22.75\n" in ws_lines
    tail = ws_lines[ws_lines.index(b"22.75\n") - 3:]
    assert tail.rstrip(b"\n") in http_lines, (tail, http_lines)


def test_signed_authentication_and_refusal(hub_factory):
    hub = hub_factory("-y")
    serial = hub_serial(hub)
    assert cbpeers.status(hub, path="/api/network?adminPassword=s3cret") == 200
    admin_ha1 = ha1("admin", serial, "s3cret")

    peer = Peer(hub)
    hub_nonce = announce(peer, serial)
    peer.send(0x28, struct.pack("<BBHI", 5, 2, 1, 0xCAFEF00D) + sign(admin_ha1, hub_nonce))
    answer = peer.frame_of(lambda h: h == 0x28)[1:]
    assert answer[:8] == struct.pack("<BBHI", 5, 2, 3, 0)
    assert answer[8:] == sign(admin_ha1, 0xCAFEF00D)
    # Admin rights: a write over a sub-stream goes through.
    peer.send(0x08, b"GET /api/module.json?luminosity=42 HTTP/1.1\r\n\r\n")
    reply = peer.frame_of(lambda h: h & 7 == 0 and h >> 3 in (1, 2))
    assert reply[1:].startswith(b"HTTP/1.1 200 OK")

    # With a user password too, an unsigned peer is refused with 401.
    assert cbpeers.status(hub, "--digest", "-u", "admin:s3cret", path="/api/network?userPassword=u1") == 200
    other = Peer(hub)
    announce(other, serial)
    other.send(0x28, struct.pack("<BBHI", 5, 2, 0, 0) + bytes(20))
    assert other.frame_of(lambda h: h == 0x28)[1:] == struct.pack("<BBH", 6, 0, 401)


def test_standard_client_upgrade_ping_and_close_codes(hub_factory):
    hub = hub_factory("-y")
    serial = hub_serial(hub)
    script = r'''
import asyncio, socket, struct, sys
import websockets

async def session(sock, big):
    async with websockets.connect("ws://127.0.0.1:4444/not.zqb", sock=sock, compression=None,
                                  ping_interval=None, max_size=None) as ws:
        hello = await ws.recv()
        assert hello[0] == 0x28 and hello[1] == 4, hello
        assert hello[9:29].rstrip(b"\0").decode() == sys.argv[1]
        await ws.send(bytes([0x28]) + struct.pack("<BBHI", 5, 2, 0, 0) + bytes(20))
        answer = await ws.recv()
        assert answer[:2] == b"\x28\x05", answer
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        if big:
            await ws.send(bytes([0x08]) + b"x" * 300)
            try:
                while True:
                    await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed:
                pass
        else:
            await ws.close()
        return ws.close_code

def connect():
    s = socket.socket()
    s.connect(("127.0.0.1", 4444))
    return s

print(asyncio.run(session(connect(), False)), asyncio.run(session(connect(), True)))
'''
    r = hub.ns_run(["/usr/bin/python3", "-c", script, serial], timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.split() == [b"1000", b"1009"]
    # The hub goes on.
    assert cbpeers.status(hub, path="/api/module.json") == 200


def masked_frame(header, data):
    payload = bytes([header]) + data
    key = b"\x11\x22\x33\x44"
    return bytes([0x82, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def test_a_request_right_after_the_authentication_is_answered(hub_factory):
    # A client sends its first request, ended with its exchange id, in the
    # same write as its signed authentication, before the hub's answer: the
    # answer is signed over the client's nonce as it sent it, and the reply
    # ends with the id, as for any later request (it was answered with a
    # bare end, and the signature made over a nonce the id had changed).
    hub = hub_factory("-y")
    serial = hub_serial(hub)
    assert cbpeers.status(hub, path="/api/network?adminPassword=s3cret") == 200
    admin_ha1 = ha1("admin", serial, "s3cret")
    request = b"GET /api/module/serialNumber HTTP/1.1\r\n\r\n"
    for attempt, (tcpchan, exchange) in enumerate([(1, 0x31), (2, 0x7F), (3, 0x05), (1, 0xA0)]):
        peer = Peer(hub, timeout=10)
        hub_nonce = announce(peer, serial)
        client_nonce = 0xCAFEF00D ^ (attempt << 8)
        auth = masked_frame(0x28, struct.pack("<BBHI", 5, 2, 1, client_nonce) + sign(admin_ha1, hub_nonce))
        peer.sock.sendall(auth + masked_frame(0x48 | tcpchan, request + bytes([exchange])))
        answer = peer.frame_of(lambda h: h == 0x28)[1:]
        assert answer == struct.pack("<BBHI", 5, 2, 3, 0) + sign(admin_ha1, client_nonce), attempt
        reply = b""
        while True:
            payload = peer.frame_of(lambda h: h & 7 == tcpchan)
            if payload[0] >> 3 == 9:
                assert payload[-1] == exchange, (attempt, payload)
                reply += payload[1:-1]
                break
            assert payload[0] >> 3 == 1, (attempt, payload[:1], reply)
            reply += payload[1:]
        assert reply.startswith(b"HTTP/1.1 200 OK") and reply.endswith(serial.encode()), (attempt, reply)
        peer.close()
