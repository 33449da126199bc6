"""The hub with a simulated device: plugging, a broken session and
unplugging show in the hub's log, and the hub still stops cleanly."""
import json
import re
import signal
import threading
import time



def wait_count(sim, text, count, timeout=10):
    """Waits until count lines of the simulator contain text."""
    end = time.monotonic() + timeout
    while sum(text in line for line in sim.lines) < count:
        sim.read_line(max(0.01, end - time.monotonic()))


def test_plugged_device_is_started_and_unplugged_one_goes(hub_factory, sim):
    serial = "E2EDEV01-00001"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(r"Using simulated USB devices in " + re.escape(sim.folder) + r"\n")

    assert sim.command(f"plug serial={serial} name=bench") == "ok"
    hub.wait_for(rf"qstream: *\d+: Device {serial} plugged\n")
    sim.wait_for(f"{serial} reset (version 0x0209)")
    sim.wait_for(f"{serial} start (ack delay 0 ms asked, 0 granted)")
    sim.wait_for(f"{serial} clock ")

    # A session that breaks (a packet number skipped) is started again by
    # the next device-list update, without a second arrival.
    assert sim.command(f"fault serial={serial} skip=1") == "ok"
    assert sim.command(f"name serial={serial} name=renamed") == "ok"
    hub.wait_for(rf"Error from idle {serial}\(4\) : Missing Packet")
    wait_count(sim, f"{serial} reset (", 2)
    wait_count(sim, f"{serial} clock ", 2)
    # Restarted when the device answers through the hub again: an unplug
    # before that would end as a failed restart, not as an unplug.
    end = time.monotonic() + 15
    while True:
        r = hub.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                        f"http://127.0.0.1:4444/bySerial/{serial}/api/module.json"])
        if r.stdout == b"200":
            break
        assert time.monotonic() < end, "the device never answered again after its restart"
        time.sleep(0.2)
    assert hub.stdout.count(f"Device {serial} plugged") == 1

    assert sim.command(f"unplug serial={serial}") == "ok"
    hub.wait_for(rf"Device {serial} unplugged\n")

    hub.signal(signal.SIGINT)
    assert hub.wait(15) == 0
    out = hub.stdout
    assert out.index(f"Device {serial} unplugged") < out.index("Release USB ports\n")


def test_device_plugged_at_start_and_released_at_stop(hub_factory, sim):
    serial = "E2EDEV02-00001"
    assert sim.command(f"plug serial={serial}") == "ok"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(rf"Device {serial} plugged\n")
    hub.signal(signal.SIGINT)
    assert hub.wait(15) == 0
    sim.wait_for(f"{serial} host closed its connection")


DEVICES = 128  # as many as the hub's device tables hold


class Answers:
    """A client asking for the index page one request after the other on a
    kept connection (a new one when the hub is not up yet), each answer
    timed and checked to be the same bytes."""

    def __init__(self, hub):
        self.hub = hub
        self.times = []  # (monotonic start, seconds)
        self.bodies = set()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        s = None
        while not self.stopping.is_set():
            try:
                if s is None:
                    s = self.hub.connect(4444, timeout=5)
                t0 = time.monotonic()
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        raise OSError("closed")
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                while len(body) < length:
                    body += s.recv(4096)
                self.times.append((t0, time.monotonic() - t0))
                self.bodies.add(body)
            except OSError:
                s = None
                time.sleep(0.01)
            time.sleep(0.002)

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


def plugged(hub, serials):
    return sum(f"Device {s} plugged\n" in hub.stdout for s in serials)


def wait_all_plugged(hub, serials, timeout=60):
    end = time.monotonic() + timeout
    while plugged(hub, serials) < len(serials):
        assert time.monotonic() < end, f"{plugged(hub, serials)} of {len(serials)} plugged"
        time.sleep(0.05)


def listed_serials(hub):
    r = hub.ns_run(["curl", "-s", "--max-time", "20", "http://127.0.0.1:4444/api/services/whitePages.json"])
    assert r.returncode == 0, r.stderr
    return {d["serialNumber"] for d in json.loads(r.stdout)}


def test_answers_keep_coming_while_many_devices_arrive(hub_factory, sim):
    serials = [f"ARRIVE{i:02X}-00001" for i in range(DEVICES)]
    hub = hub_factory("-y", "--no_https", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(r"Listening port 4444 ")
    answers = Answers(hub)
    try:
        time.sleep(0.5)
        t0 = time.monotonic()
        for serial in serials:
            assert sim.command(f"plug serial={serial} link=fs") == "ok"
        wait_all_plugged(hub, serials)
        time.sleep(0.2)
    finally:
        answers.stop()
    during = [d for t, d in answers.times if t >= t0]
    assert len(during) > 20, "answers kept coming"
    # Started all at once, the devices held every answer for most of a
    # second; a few a turn, the longest wait is a few of their starts. How
    # short is bench/run.sh arrivals' to measure: here only that no answer
    # waits for the arrivals as a whole.
    assert max(during) < 5, f"an answer waited {max(during):.3f} s"
    assert len(answers.bodies) == 1
    assert set(serials) <= listed_serials(hub)


def test_a_hub_started_with_many_devices_plugged_answers_while_it_starts_them(hub_factory, sim):
    serials = [f"ATSTART{i:02X}-00001" for i in range(DEVICES)]
    # Each start waits a second for its device's readiness: started side by
    # side, they all finished before a client's first try found the port.
    for serial in serials:
        assert sim.command(f"plug serial={serial} link=fs ready-delay=1000") == "ok"
    hub = hub_factory("-y", "--no_https", env={"NODEHARBOR_USB_SIM": sim.folder})
    answers = Answers(hub)
    try:
        end = time.monotonic() + 60
        while not answers.times:
            assert time.monotonic() < end, "no answer"
            time.sleep(0.005)
        # Its first answer comes before its devices are all started.
        assert plugged(hub, serials) < len(serials)
        wait_all_plugged(hub, serials)
    finally:
        answers.stop()
    assert len(answers.bodies) == 1
    assert set(serials) <= listed_serials(hub)
