"""The hub with a simulated device: plugging, a broken session and
unplugging show in the hub's log, and the hub still stops cleanly."""
import re
import signal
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
