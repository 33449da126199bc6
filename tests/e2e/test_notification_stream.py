"""The hub's notification stream over plain HTTP: a client following
/not.zqb sees the greeting, a simulated device's arrival, its value
changes and its removal; a length-limited stream from position 0 ends
exactly at its announced length."""
import re
import signal
import subprocess
import time

from hubtest import read_until


def follow(hub):
    """A client of GET /not.zqb once greeted: (socket, buffer, greeting position)."""
    s = hub.connect(4444)
    s.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: hub\r\n\r\n")
    buf = [""]
    start = int(read_until(s, buf, r"\r\n\r\nQN01@(\d+)\n\n").group(1))
    assert buf[0].startswith("HTTP/1.1 200")
    return s, buf, start


def test_stream_follows_a_device(hub_factory, sim):
    serial = "E2ENOT01-00001"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(r"Using simulated USB devices in ")
    s, buf, _ = follow(hub)

    assert sim.command(f"plug serial={serial} name=bench") == "ok"
    assert sim.command(f"func serial={serial} id=temperature1 name=outside value=21.5") == "ok"
    m = read_until(s, buf, r"QN012(NODEHBR2-[0-9a-f]{10}),E2ENOT01-00001,1\n")
    hub_serial = m.group(1)
    hub.wait_for(rf"Device {serial} plugged\n")
    sim.wait_for(f"{serial} clock ")
    assert sim.command(f"value serial={serial} id=temperature1 value=22.75") == "ok"
    # A compact text value: 'y', the device and function characters, the text.
    read_until(s, buf, r"\ny[A-Z\[-\x7f][0-9]22\.75\n")

    assert sim.command(f"unplug serial={serial}") == "ok"
    read_until(s, buf, rf"QN012{hub_serial},{serial},0\n")
    body = buf[0].split("\r\n\r\n", 1)[1]
    # Whole lines only, each one ending in a line feed.
    assert body.endswith("\n")
    s.close()
    hub.signal(signal.SIGINT)
    assert hub.wait(15) == 0


def test_length_limited_stream_from_the_start(hub_factory, sim):
    serial = "E2ENOT02-00001"
    assert sim.command(f"plug serial={serial}") == "ok"
    assert sim.command(f"func serial={serial} id=voltage1 value=1") == "ok"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(rf"Device {serial} plugged\n")
    sim.wait_for(f"{serial} clock ")
    hub.wait_for(r"VXI-11 server is listening port 4445\n")  # curl connects only once
    curl = subprocess.Popen(["nsenter", f"--net=/proc/{hub.pid}/ns/net", "curl", "-s", "-i", "--max-time", "30",
                             "http://127.0.0.1:4444/not.zqb?abs=0&len=100"], stdout=subprocess.PIPE)
    # The stream fills its budget with the lines that come, then pads.
    n = 0
    while curl.poll() is None and n < 200:
        assert sim.command(f"value serial={serial} id=voltage1 value={n % 1000}") == "ok"
        n += 1
        time.sleep(0.05)
    out, _ = curl.communicate(timeout=30)
    assert curl.returncode == 0
    head, body = out.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
    assert len(body) == length >= 100
    text = body.decode("latin-1")
    assert text.startswith("QN01@0\n\n")
    assert f",{serial},1\n" in text
    lines = text[len("QN01@0\n\n"):].rstrip("\n").split("\n")
    assert all(line.startswith("QN01") or line[:1] in "stuvwxyz" for line in lines), lines
    assert any(line.startswith("y") for line in lines)


def test_timed_reports_and_a_reader_left_behind(hub_factory, sim):
    serial = "E2ENOT03-00001"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(r"Using simulated USB devices in ")
    s, buf, start = follow(hub)
    assert sim.command(f"plug serial={serial}") == "ok"
    assert sim.command(f"func serial={serial} id=voltage1 value=1 timed=1") == "ok"
    hub.wait_for(rf"Device {serial} plugged\n")
    sim.wait_for(f"{serial} clock ")
    # Timed reports of both versions: one line per entry.
    assert sim.command(f"timed serial={serial} now=1") == "ok"
    read_until(s, buf, r"\n[xz][^\n]{3,}\n")
    assert sim.command(f"timed serial={serial} now=2") == "ok"
    read_until(s, buf, r"\nv[^\n]{3,}\n")

    # Write well over the ring's 8192 bytes; a reader still at the first
    # position is taken up again at a line start near the end.
    for n in range(1500):
        assert sim.command(f"value serial={serial} id=voltage1 value={100000 + n}") == "ok"
    read_until(s, buf, r"\ny[^\n]*101499\n", timeout=30)
    s.close()
    r = hub.ns_run(["curl", "-s", "--max-time", "10", f"http://127.0.0.1:4444/not.zqb?abs={start}&len=300"])
    text = r.stdout.decode("latin-1")
    m = re.match(r"QN01@(\d+)\n\n", text)
    assert m, text[:80]
    assert int(m.group(1)) > start + 8192
    rest = text[m.end():]
    assert rest[:1] == "y", rest[:40]
    hub.signal(signal.SIGINT)
    assert hub.wait(15) == 0


def test_every_client_is_greeted_also_in_a_slot_used_before(hub_factory):
    # Clients one after the other land in the same request slot: the one
    # before must leave nothing of its stream behind (its greeting sent).
    hub = hub_factory("-y")
    hub.wait_serving()
    for _ in range(3):
        s, _, _ = follow(hub)
        s.close()
