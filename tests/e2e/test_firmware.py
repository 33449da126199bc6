"""Firmware update end to end: firmware files uploaded with curl -F and
checked, read back, and programmed into a simulated device in
firmware-update mode of either bootloader generation through flash.json;
the failures a user meets on the way; the blocking -f update."""
import json
import os
import re
import subprocess
import threading
import time

import pytest

import zqbgen
import cbpeers
from hubtest import HUB_BIN

NEWER = "BOOTSIM1-00001"
OLDER = "BOOTSIM1-00002"
FLASH_AREA = 32 * 4096  # the simulator's newer bootloader: flash-zone base page 32


# upload, state and flash fail the test when curl does (no answer, a cut
# one, its time-out), with curl's status and the hub's log, rather than
# reading whatever came as the page.
def upload(hub, tmp_path, content):
    path = tmp_path / "fw.zqb"
    path.write_bytes(content)
    return cbpeers.curl(hub, "-F", f"firmware=@{path}", "http://127.0.0.1:4444/upload.html", timeout=60,
                        check=True).text


def state(hub):
    return json.loads(cbpeers.curl(hub, "http://127.0.0.1:4444/flash.json?a=state", check=True).text)


def flash(hub, serial, timeout=60):
    return json.loads(cbpeers.curl(hub, f"http://127.0.0.1:4444/flash.json?a=flash&s={serial}", timeout=timeout,
                                   check=True).text)


def memory(sim, tmp_path, serial):
    path = tmp_path / f"{serial}.bin"
    assert sim.command(f"flashdump serial={serial} file={path}") == "ok"
    return path.read_bytes()


@pytest.fixture
def hub(hub_factory, sim):
    h = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    h.wait_serving()
    return h


GOOD = zqbgen.build(flash=[(0, zqbgen.pattern(5000))])


@pytest.mark.parametrize("content,message", [
    (GOOD[:-1], "Truncated firmware"),
    (GOOD + b"\0", "Incorrect file size or corrupt file (qprog:"),
    (zqbgen.build(flash=[(0, b"ab" * 200)], magic=b"ZQC\0"), "Invalid firmware image"),
    (zqbgen.build(flash=[(0, b"ab" * 200)], revision=7), "Unsupported version"),
    (zqbgen.build(flash=[(0, b"ab" * 10)] * 5), "Too many FLASH zones in .zqb file (qprog:"),
    (zqbgen.build(flash=[(0, b"ab" * 200)], serial="S" * 20), "Invalid serial (qprog:"),
    # A zone that claims more bytes than the file holds.
    (zqbgen.build(flash=[(0, b"ab" * 200)])[:144 + 4] + (10000).to_bytes(4, "little") + b"ab" * 200,
     "Incorrect file size or corrupt file (qprog:"),
    (zqbgen.build(flash=[(0, b"\0" * 0x100010)]), "Firmware too large"),
], ids=["truncated", "appended", "magic", "revision", "five-flash-zones", "serial", "zone-past-end", "too-large"])
def test_malformed_files_are_refused_with_their_text(hub, tmp_path, content, message):
    upload(hub, tmp_path, content)
    s = state(hub)
    assert s["state"] == "invalid" and s["message"].startswith(message), s
    assert s["size"] == 0 and s["progress"] == 0
    assert hub.wait_for(r"FIRM: " + re.escape(message))
    # Nothing to flash: the device is never touched.
    assert flash(hub, NEWER) == {"logs": ["Invalid firmware image"]}


def test_upload_answer_state_and_read_back(hub, tmp_path):
    assert state(hub)["message"] == "No firmware uploaded"
    assert flash(hub, NEWER) == {"logs": ["No firmware uploaded"]}
    answer = upload(hub, tmp_path, GOOD)
    m = re.fullmatch(r"<HTML><SCRIPT>window\.parent\.done\((\{.*\})\);</SCRIPT></HTML>", answer)
    assert m, answer
    assert json.loads(m.group(1)) == {"state": "valid", "firmware": "BOOTSIM1", "size": len(GOOD),
                                     "product": "Sim-Product", "message": "ok"}
    assert state(hub) == {"state": "valid", "firmware": "BOOTSIM1", "size": len(GOOD), "product": "Sim-Product",
                          "message": "ok", "progress": 100}
    r = cbpeers.curl(hub, "http://127.0.0.1:4444/firmware.zqb")
    assert r.stdout == GOOD
    assert state(hub)["state"] == "valid"


def test_script_in_a_product_name_stays_text(hub, tmp_path):
    answer = upload(hub, tmp_path, zqbgen.build(flash=[(0, b"ab" * 100)], product='"});alert(1)//<b>'))
    assert '"product":"\\"});alert(1)//\\u003cb>"' in answer and "<b>" not in answer


def test_newer_bootloader_programmed_end_to_end(hub, sim, tmp_path):
    assert sim.command(f"plug serial={NEWER} boot=new") == "ok"
    assert sim.command(f"bootfill serial={NEWER} value=0") == "ok"  # old firmware everywhere
    rom = zqbgen.pattern(6000, seed=2)        # lands at 0 (instruction addresses * 3 / 2)
    fl1, fl2 = zqbgen.pattern(4100, 3), zqbgen.pattern(130, 4)
    image = zqbgen.build(rom=[(0, rom)], flash=[(0, fl1), (0x2000, fl2)])
    assert json.loads(re.search(r"done\((.*)\);", upload(hub, tmp_path, image)).group(1))["state"] == "valid"
    listing = cbpeers.curl(hub, "http://127.0.0.1:4444/flash.json?a=list").text
    assert listing == '{"total":1, "list":["%s" ]}' % NEWER
    result = flash(hub, NEWER)
    logs = result["logs"]
    assert logs[:4] == ["Wait for device", "Device detected", "Device connected", "Device info retrieved"], logs
    assert logs.count("Erasing flash") == 4  # 64 pages, 16 a packet
    zones = [l for l in logs if l.startswith("Flash zone")]
    assert zones == ["Flash zone 0:90 : 0(1770)", "Flash zone 1:1808 : 20000(1004)",
                     "Flash zone 2:2814 : 22000(82)"]
    assert logs[-1] == "Flash succeeded" and result["progress"] == 100
    mem = memory(sim, tmp_path, NEWER)
    assert mem[:len(rom)] == rom
    assert mem[FLASH_AREA:FLASH_AREA + len(fl1)] == fl1
    assert mem[FLASH_AREA + 0x2000:FLASH_AREA + 0x2000 + len(fl2)] == fl2
    assert mem[len(rom):FLASH_AREA] == b"\xff" * (FLASH_AREA - len(rom))  # erased, not written
    sim.wait_for(f"{NEWER} boot reboot value=0x5aa5")
    s = state(hub)
    assert s["state"] == "valid" and s["progress"] == 100 and s["lastFlash"]["ok"] is True, s


def test_older_bootloader_programmed_end_to_end(hub, sim, tmp_path):
    assert sim.command(f"plug serial={OLDER} boot=old block=32") == "ok"
    rom1 = zqbgen.pattern(32 * 3 * 3, 5)        # three blocks
    rom2 = zqbgen.pattern(32 * 3 + 30, 6)       # a block and a short one
    image = zqbgen.build(rom=[(0, rom1), (0x400, rom2)], cpu=zqbgen.OLDER_CPU)
    upload(hub, tmp_path, image)
    result = flash(hub, OLDER)
    logs = result["logs"]
    assert logs.count("Flash zone") == 2 and logs.count("Device info retrieved") == 2, logs
    assert logs[-1] == "Flash succeeded" and result["progress"] == 100
    mem = memory(sim, tmp_path, OLDER)
    assert mem[:len(rom1)] == rom1
    at = 0x400 // 2 * 3
    assert mem[at:at + len(rom2)] == rom2


def block_lines(sim, serial):
    """(address, next) of each block the older bootloader acknowledged."""
    out = []
    for line in sim.lines:
        m = re.fullmatch(serial + r" boot block 0x([0-9a-f]+) written, next 0x([0-9a-f]+)", line)
        if m:
            out.append((int(m.group(1), 16), int(m.group(2), 16)))
    return out


# Blocks that 20-instruction packets do not divide (32) and that they do
# (40), for both generations and through both programmers. The zone runs to
# many blocks and ends in a part block, so a packet that crosses a block's
# end, or a block's last packet sent short, shows.
@pytest.mark.parametrize("block", [32, 40])
@pytest.mark.parametrize("path", ["web", "cli"])
@pytest.mark.parametrize("generation", ["old", "new"])
def test_block_sizes_program_through_both_paths(request, sim, tmp_path, generation, path, block):
    serial = OLDER if generation == "old" else NEWER
    extra = " family-byte=5" if generation == "old" and path == "cli" else ""
    assert sim.command(f"plug serial={serial} boot={generation} block={block}{extra}") == "ok"
    instructions = 12 * block + 8  # an even length for the newer one
    data = zqbgen.pattern(instructions * 3, 8)
    cpu = zqbgen.OLDER_CPU if generation == "old" else zqbgen.NEWER_CPU
    image = zqbgen.build(rom=[(0, data)], cpu=cpu)
    if path == "web":
        hub = request.getfixturevalue("hub")
        upload(hub, tmp_path, image)
        result = flash(hub, serial)
        assert result["logs"][-1] == "Flash succeeded" and result["progress"] == 100, result
    else:
        fw = tmp_path / "fw.zqb"
        fw.write_bytes(image)
        r = run_cli(request.getfixturevalue("cli_env"), "-f", serial, str(fw))
        assert r.returncode == 0 and r.stdout.endswith("Firmware upgrade succeed"), r.stdout + r.stderr
    mem = memory(sim, tmp_path, serial)
    assert mem[:len(data)] == data
    if generation == "old":
        # Each block acknowledged on its own, the next one where it ends.
        blocks = block_lines(sim, serial)
        assert [a for a, _ in blocks] == [2 * block * i for i in range(13)], blocks
        assert [n for _, n in blocks] == [2 * block * (i + 1) for i in range(12)] + [2 * instructions]
        assert sim.count(f"{serial} rx 74") == 12 * (block // 20)  # full packets of 20 instructions
        assert mem[len(data):len(data) + 3] == b"\xff" * 3


def test_zone_outside_the_device_is_refused_before_erasing(hub, sim, tmp_path):
    assert sim.command(f"plug serial={NEWER} boot=new") == "ok"
    assert sim.command(f"bootfill serial={NEWER} value=0x55") == "ok"
    upload(hub, tmp_path, zqbgen.build(flash=[(31 * 4096, b"ab" * 2048 + b"cd")]))
    logs = flash(hub, NEWER)["logs"]
    assert logs[-1].startswith("Firmware zone outside the device's memory"), logs
    assert memory(sim, tmp_path, NEWER) == b"\x55" * (64 * 4096)
    sim.wait_for(f"{NEWER} host closed its connection")


@pytest.mark.parametrize("fault,expected", [
    ("corrupt-at=0x20010", "Flash verification failed"),
    ("vanish-after=40", "Unable to send prog pkt"),
])
def test_programming_failures(hub, sim, tmp_path, fault, expected):
    assert sim.command(f"plug serial={NEWER} boot=new") == "ok"
    assert sim.command(f"fault serial={NEWER} {fault}") == "ok"
    upload(hub, tmp_path, zqbgen.build(flash=[(0, zqbgen.pattern(8192))]))
    result = flash(hub, NEWER)
    if expected == "Unable to send prog pkt":
        assert result["logs"][-1] in ("Unable to send prog pkt", "Device did not respond to verif pkt",
                                     "Unable to send verif pkt"), result
    else:
        assert result["logs"][-1] == expected, result
    assert result["progress"] < 100
    # The image stays for another try, for the devices it names, not for
    # the one that failed; the state tells where the flash stopped, and
    # how it ended, not a full bar.
    s = state(hub)
    assert s["state"] == "valid" and s["firmware"] == "BOOTSIM1", s
    assert s["progress"] == result["progress"], s
    assert s["lastFlash"] == {"serial": NEWER, "ok": False, "thisImage": True, "progress": result["progress"],
                              "message": result["logs"][-1]}, s
    # A new image has not been flashed yet; the last flash is still told.
    upload(hub, tmp_path, GOOD)
    s = state(hub)
    assert s["progress"] == 100 and s["lastFlash"]["thisImage"] is False and s["lastFlash"]["serial"] == NEWER, s


# The blocking update reads every page back as the web programmer does: a
# byte the device stored wrongly fails the update, and the device is not
# told to run what it holds.
def test_command_line_update_fails_on_a_page_written_wrong(sim, tmp_path, cli_env):
    assert sim.command(f"plug serial={NEWER} boot=new") == "ok"
    assert sim.command(f"fault serial={NEWER} corrupt-at=0x20010") == "ok"
    path = tmp_path / "fw.zqb"
    path.write_bytes(zqbgen.build(flash=[(0, zqbgen.pattern(8192))]))
    r = run_cli(cli_env, "-f", NEWER, str(path))
    assert r.returncode == 1, r.stdout + r.stderr
    assert "Flash verification failed (qprog_old:" in r.stdout, r.stdout
    assert "Firmware upgrade succeed" not in r.stdout
    assert sim.count("boot reboot") == 0


def test_absent_device_and_a_second_client(hub, sim, tmp_path):
    upload(hub, tmp_path, GOOD)
    results = {}
    first = threading.Thread(target=lambda: results.setdefault("a", flash(hub, "NOSUCH1-00001")))
    first.start()
    deadline = time.monotonic() + 10
    while state(hub)["state"] != "flashing":
        assert time.monotonic() < deadline
    # A second client waits while the first flashes.
    assert cbpeers.curl(hub, f"http://127.0.0.1:4444/flash.json?a=flash&s={NEWER}", timeout=1).returncode == 28
    first.join(30)
    logs = results["a"]["logs"]
    assert logs[0] == "Wait for device" and logs[-1] == "device not present"
    assert 3 <= logs.count("Wait for device") <= 6  # once a second, not every turn
    s = state(hub)
    assert s["state"] == "valid" and s["firmware"] == "BOOTSIM1", s


def test_client_leaving_mid_flash_leaves_the_device_cleanly(hub, sim, tmp_path):
    # A full-speed link: programming takes seconds.
    assert sim.command(f"plug serial={NEWER} boot=new link=fs") == "ok"
    upload(hub, tmp_path, zqbgen.build(flash=[(0, zqbgen.pattern(100000))]))
    cbpeers.curl(hub, f"http://127.0.0.1:4444/flash.json?a=flash&s={NEWER}", timeout=2)
    sim.wait_for(f"{NEWER} host closed its connection", timeout=20)
    assert sim.count("boot reboot") == 0
    s = state(hub)
    assert s["state"] == "flashing"
    # A second flash waits while the state is flashing.
    assert cbpeers.curl(hub, f"http://127.0.0.1:4444/flash.json?a=flash&s={NEWER}", timeout=2).returncode == 28


def run_cli(hub_env, *args, timeout=60):
    return subprocess.run([HUB_BIN, *args], capture_output=True, text=True, timeout=timeout, env=hub_env)


@pytest.fixture
def cli_env(sim, tmp_path):
    env = dict(os.environ, NODEHARBOR_USB_SIM=sim.folder, APPDATA=str(tmp_path / "appdata"))
    return env


# A device holding old firmware is erased first; the newer generation is
# left unerased when the first page of its flash-zone area is blank.
@pytest.mark.parametrize("generation,serial,cpu,extra,filled", [
    ("new", NEWER, zqbgen.NEWER_CPU, "", False),
    ("new", NEWER, zqbgen.NEWER_CPU, "", True),
    ("old", OLDER, zqbgen.OLDER_CPU, " family-byte=5", True),
])
def test_command_line_update(sim, tmp_path, cli_env, generation, serial, cpu, extra, filled):
    assert sim.command(f"plug serial={serial} boot={generation} block=32{extra}") == "ok"
    if filled:
        assert sim.command(f"bootfill serial={serial} value=0") == "ok"
    data = zqbgen.pattern(32 * 3 * 4, 7)
    path = tmp_path / "fw.zqb"
    path.write_bytes(zqbgen.build(rom=[(0, data)], cpu=cpu))
    r = run_cli(cli_env, "-f", serial, str(path))
    assert r.returncode == 0, r.stdout + r.stderr
    assert f'load "{path}" file\n' in r.stdout and r.stdout.endswith("Firmware upgrade succeed")
    mem = memory(sim, tmp_path, serial)
    assert mem[:len(data)] == data
    if filled:
        assert mem[len(data):] == b"\xff" * (len(mem) - len(data))
    else:
        assert sim.count("boot erase") == 0


def test_command_line_failures(sim, tmp_path, cli_env):
    path = tmp_path / "fw.zqb"
    path.write_bytes(GOOD)
    r = run_cli(cli_env, "-f", "NOSUCH1-00001", str(path))
    assert r.returncode == 1
    assert ("Device NOSUCH1-00001 not found. Please check your cable and ensure\n"
            "that the device is in recovery mode.\n") in r.stdout
    r = run_cli(cli_env, "-f", NEWER, str(tmp_path / "missing.zqb"))
    assert r.returncode == 1 and f'unable to acces file "{tmp_path / "missing.zqb"}"' in r.stdout
    # Made by newer tools: refused before anything is sent.
    assert sim.command(f"plug serial={NEWER} boot=new") == "ok"
    path.write_bytes(zqbgen.build(flash=[(0, b"ab" * 100)], tools="99999"))
    r = run_cli(cli_env, "-f", NEWER, str(path))
    assert r.returncode == 1
    assert "This firmware is too recent, please upgrade your Nodeharbor or Tessaline library (qprog:" in r.stdout
    # A revision-5 file shorter than it says.
    path.write_bytes(zqbgen.build(flash=[(0, b"ab" * 100)], revision=5)[:-2])
    r = run_cli(cli_env, "-f", NEWER, str(path))
    assert r.returncode == 1 and "Incorrect file size or corrupt file (qprog:" in r.stdout
    r = run_cli(cli_env, "-y", "-f", NEWER, str(path))
    assert r.returncode != 0 and "-f must be the only option" in r.stdout + r.stderr


def test_bootloader_list_shows_the_last_found_first(hub, sim):
    for n in (1, 2, 3):
        assert sim.command(f"plug serial=LISTSIM1-0000{n} boot=new port={n}") == "ok"
    assert sim.command("plug serial=LISTAPP1-00001 port=9") == "ok"  # running its firmware: not listed
    listing = cbpeers.curl(hub, "http://127.0.0.1:4444/flash.json?a=list").text
    body = json.loads(listing)
    assert body["total"] == 3 and sorted(body["list"]) == [f"LISTSIM1-0000{n}" for n in (1, 2, 3)]
    assert listing.endswith('" ]}') and listing.count(",") == 3


def stale_replies(sim, serial, connections):
    """Packets the device sent on its next connection before its first GetInfo answer."""
    lines = [l for l in sim.lines if l.startswith(serial + " ")]
    at = [i for i, l in enumerate(lines) if l.endswith(" host connected")][connections]
    stale = 0
    for line in lines[at + 1:]:
        if line.startswith(f"{serial} tx a0") or line.startswith(f"{serial} tx c0"):
            return stale
        stale += line.startswith(f"{serial} tx ")
    return stale


# A hub killed while it programs leaves the bootloader in the middle of an
# exchange: answers it had asked for (the rest of a page's verify replies,
# a block's acknowledgement) are still on their way. A hub started after it,
# or the command line, programs the same device without a replug. The kill
# comes on the device's own progress, early and late in the run.
@pytest.mark.parametrize("generation,progress,count,then", [
    ("new", "boot verify", 1, "web"),
    ("new", "boot verify", 12, "web"),
    ("new", "boot verify", 3, "cli"),
    ("old", "rx 74", 1, "web"),  # inside the first block
    ("old", "boot block", 2, "web"),
    ("old", "boot block", 150, "web"),
    ("old", "boot block", 5, "cli"),
])
def test_hub_killed_mid_programming_leaves_the_device_programmable(hub_factory, sim, tmp_path, generation,
                                                                    progress, count, then):
    serial = OLDER if generation == "old" else NEWER
    family = " family-byte=5" if generation == "old" and then == "cli" else ""
    assert sim.command(f"plug serial={serial} boot={generation} block=32 link=fs{family}") == "ok"
    if generation == "new":
        data, at = zqbgen.pattern(100000, 9), FLASH_AREA
        image = zqbgen.build(flash=[(0, data)])
    else:
        data, at = zqbgen.pattern(32 * 3 * 300, 9), 0
        image = zqbgen.build(rom=[(0, data)], cpu=zqbgen.OLDER_CPU)
    env = {"NODEHARBOR_USB_SIM": sim.folder}
    fw = tmp_path / "fw.zqb"
    fw.write_bytes(image)
    cli = dict(os.environ, NODEHARBOR_USB_SIM=sim.folder, APPDATA=str(tmp_path / "appdata"))
    if then == "cli" and generation == "old":
        # The web programmer reads this CPU identifier otherwise (it would
        # stop at the device check): the run killed is one of -f.
        victim = subprocess.Popen([HUB_BIN, "-f", serial, str(fw)], stdout=subprocess.DEVNULL, env=cli)
    else:
        first = hub_factory("-y", env=env)
        first.wait_serving()
        upload(first, tmp_path, image)
        threading.Thread(target=cbpeers.curl, args=(first, f"http://127.0.0.1:4444/flash.json?a=flash&s={serial}"),
                         kwargs={"timeout": 60}, daemon=True).start()
        victim = first.proc
    sim.wait_count(f"{serial} {progress}", count - 1, timeout=30)
    victim.kill()
    victim.wait()
    sim.wait_for(f"{serial} host closed its connection")
    connected = sim.count(f"{serial} host connected")
    if then == "web":
        second = hub_factory("-y", env=env)
        second.wait_serving()
        upload(second, tmp_path, image)
        result = flash(second, serial)
        assert result["logs"][-1] == "Flash succeeded" and result["progress"] == 100, result
        said = second.stdout
    else:
        r = run_cli(cli, "-f", serial, str(fw))
        assert r.returncode == 0 and r.stdout.endswith("Firmware upgrade succeed"), r.stdout + r.stderr
        said = r.stdout
    assert memory(sim, tmp_path, serial)[at:at + len(data)] == data
    # Whatever the device still sent for the killed run came first, and was
    # passed over (how much is left depends on the moment of the kill).
    if stale_replies(sim, serial, connected) and then == "web":
        assert re.search(r"drop \d+ stale pkt before GetInfo", said), said
