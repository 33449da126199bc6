"""The usbsim program driven through its line commands, with Python playing
the host: the socket contract, the reset and start bytes, readiness, one
request, and unplugging."""
import os
import socket


def padded(*values):
    return bytes(values) + bytes(64 - len(values))


def streams(packet):
    """(type, data) of each stream in a device packet."""
    pos, out = 0, []
    while pos + 2 <= 64:
        kind, size = packet[pos] >> 3, packet[pos + 1] >> 2
        if kind == 0:
            break
        out.append((kind, packet[pos + 2:pos + 2 + size]))
        pos += 2 + size
    return out


def host_request(text):
    data = text.encode()
    packet = bytes([0x08, len(data) << 2]) + data
    packet += bytes([0x00, (64 - len(packet) - 2) << 2])
    return packet + bytes(64 - len(packet))


def test_usbsim_plays_a_device_for_a_host(sim):
    serial = "PYDEV001-00001"
    assert sim.command(f"plug serial={serial} port=7 name=bench") == "ok"
    path = os.path.join(sim.folder, f"f055-0042-0100-00-7-{serial}")
    assert os.path.exists(path)
    host = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    host.settimeout(5)
    host.connect(path)

    host.send(b"\x00" + padded(0x00, 0xF9, 0x09, 0x02, 0x01))
    assert host.recv(128) == padded(0x00, 0xF9, 0x09, 0x02, 0x00, 0x00, 0x01)
    host.send(b"\x00" + padded(0x08, 0xF9, 0x01, 0x00))
    assert host.recv(128) == padded(0x08, 0xF9, 0x00, 0x00)

    number, ready = 0, False
    while not ready:
        packet = host.recv(128)
        assert len(packet) == 64
        assert packet[0] & 7 == (number + 1) & 7, "packets are numbered one after the other"
        number = packet[0] & 7
        for kind, data in streams(packet):
            if kind == 3 and data[:20].rstrip(b"\0") == serial.encode() and data[20] == 6:
                ready = True
    sim.wait_for(f"{serial} rx 00f9090201" + "00" * 59)

    host.send(b"\x00" + host_request("GET /api/module.json \r\n\r\n"))
    text, closed = b"", False
    while not closed:
        for kind, data in streams(host.recv(128)):
            if kind in (1, 2):
                text += data
            closed = closed or kind == 2
    assert text.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b'"logicalName":"bench"' in text
    sim.wait_for(f"{serial} request GET /api/module.json")

    assert sim.command(f"unplug serial={serial}") == "ok"
    assert not os.path.exists(path)
    assert host.recv(128) == b"", "the host sees the device go"
    host.close()
    assert sim.command("quit") == "bye"
    assert sim.proc.wait(10) == 0


def test_usbsim_reports_bad_commands(sim):
    assert sim.command("plug") == "error a serial number is needed"
    assert sim.command("fault serial=NOPE skip=1") == "error no such device: NOPE"
    assert sim.command("frobnicate") == "error unknown command frobnicate"
