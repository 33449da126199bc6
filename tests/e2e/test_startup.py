"""Start-up and stop of the real binary."""
import hashlib
import os
import re
import shutil
import socket
import signal
import subprocess
import time
import uuid

import pytest

from hubtest import HUB_BIN, NotifyListener

SERIAL = r"Serial is (NODEHBR2-[0-9a-f]{10})\n"
# Logged once the listeners are up: start-up is over (the device guard is
# held).
LISTENING = r"Listening port 4444 "


def sigint_pending(pid):
    """Whether a SIGINT sent to process pid still waits to be taken."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    return False


def test_banner_serial_and_orderly_stop(hub_factory):
    hub = hub_factory("-y")
    hub.wait_for(r"Tessaline Nodeharbor 2\.0\.45343 Beta \(dated May 28 2021\)\n")
    serial = hub.wait_for(SERIAL).group(1)
    assert serial == "NODEHBR2-" + hashlib.md5(socket.gethostname().encode()).hexdigest()[:10]
    hub.wait_serving()
    hub.signal(signal.SIGINT)
    assert hub.wait(15) == 0
    out = hub.stdout
    assert out.index("Close open HTTP request\n") < out.index("Release USB ports\n")
    # Every line carries the date/time and thread prefix.
    for line in out.splitlines():
        assert re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \([0-9a-f]{2}\) ", line), line


def test_sigterm_stops_like_ctrl_c(hub_factory):
    hub = hub_factory("-y")
    hub.wait_serving()
    hub.signal(signal.SIGTERM)
    assert hub.wait(15) == 0
    assert "Release USB ports" in hub.stdout


def test_second_stop_request_ends_at_once_with_status_1(hub_factory):
    # A long stop time-out, so that only the second request can end it.
    hub = hub_factory("-y", env={"WaitToKillServiceTimeout": "20000"})
    hub.wait_serving()
    hub.signal(signal.SIGINT)
    # Two signals pending at once are one: the second goes only once the
    # hub has taken the first.
    deadline = time.monotonic() + 15
    while sigint_pending(hub.pid):
        assert time.monotonic() < deadline, "the hub never took the first SIGINT"
        time.sleep(0.01)
    hub.signal(signal.SIGINT)
    # Well inside the 20 s the first request alone would wait.
    assert hub.wait(15) == 1


def test_stop_watchdog_bounds_the_shutdown(hub_factory):
    # A stop time-out of 0 lets the watchdog end the process at once.
    hub = hub_factory("-y", env={"WaitToKillServiceTimeout": "0"})
    hub.wait_serving()
    hub.signal(signal.SIGINT)
    assert hub.wait(15) == 1


def test_second_instance_is_refused(hub_factory):
    first = hub_factory("-y")
    first.wait_serving()
    second = subprocess.run(["nsenter", f"--net=/proc/{first.pid}/ns/net", HUB_BIN, "-y"],
                            capture_output=True, text=True, timeout=30, env=first_env(first))
    assert second.returncode == 1
    assert "Tessaline API initialization failed :\n\nAnother process is already using qAPI (qpkt_win:" \
        in second.stderr
    assert "Make sure there is no other process using\nlocal Tessaline devices\n" in second.stderr
    assert "*****" not in second.stderr  # -y: no frame
    # The first hub is unaffected and stops normally.
    first.signal(signal.SIGINT)
    assert first.wait(15) == 0


def first_env(hub):
    import os
    env = dict(os.environ)
    env["APPDATA"] = hub.workdir + "/appdata2"
    return env


def test_guard_dies_with_the_process(hub_factory):
    first = hub_factory("-y")
    first.wait_serving()
    # Killed without any chance to clean up.
    first.proc.kill()
    first.proc.wait(10)
    again = hub_factory("-y")
    again.wait_serving()
    again.signal(signal.SIGINT)
    assert again.wait(15) == 0


def test_option_errors_exit_1_before_anything_starts(tmp_path):
    for args, text in [(["-x"], "Nodeharbor: unknown option -x\n"),
                       (["foo"], "Nodeharbor: unknown option foo\n"),
                       (["-p"], "Nodeharbor: -p option requires an argument\n")]:
        r = subprocess.run([HUB_BIN, *args], capture_output=True, text=True, timeout=30,
                           env={"APPDATA": str(tmp_path)})
        assert r.returncode == 1
        assert r.stdout == text + 'Try "Nodeharbor -h" for more information.\n'


def test_help_and_version(tmp_path):
    r = subprocess.run([HUB_BIN, "-h"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stdout.startswith("Usage: Nodeharbor ...\n")
    r = subprocess.run([HUB_BIN, "-v"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stdout == "Version 2.0.45343 (May 28 2021 12:10:13)\n"


class TakenPort:
    """A named network namespace in which another program holds a TCP port
    before the hub starts."""

    def __init__(self, port):
        self.ns = "nhport" + uuid.uuid4().hex[:8]
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"], check=True)
        self.holder = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "/usr/bin/python3", "-c",
             "import socket, sys\n"
             "s = socket.socket()\n"
             f"s.bind(('0.0.0.0', {port}))\n"
             "s.listen()\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.holder.stdout.readline() == "held\n"

    def close(self):
        self.holder.stdin.close()
        self.holder.wait(10)
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)


@pytest.mark.parametrize("service", [False, True], ids=["console", "service"])
@pytest.mark.parametrize("port,opened", [(4444, []), (4443, ["Listening port 4444 (IPv4 / non secure)\n"])],
                         ids=["no-port-opened", "https-after-http"])
def test_a_listener_that_cannot_open_stops_the_hub_with_status_1(hub_factory, service, port, opened):
    # Whether the HTTP port opened before the HTTPS one failed or not, a hub
    # that runs on would serve nothing: it says why, stops in order and
    # ends with status 1; a service manager never hears it is ready.
    taken = TakenPort(port)
    listener = NotifyListener() if service else None
    try:
        args = ["-d", "-y"] if service else ["-y"]
        env = {"NOTIFY_SOCKET": listener.path} if service else None
        hub = hub_factory(*args, netns=taken.ns, env=env)
        assert hub.wait(30) == 1
        out = hub.stdout
        texts = [*opened, f"Listening port {port} ", "Cannot bind socket to HTTP port\n",
                 "Unable to open http socket: nic_os:624:tcp(98):Address already in use\n",
                 "The listeners could not be opened: the hub cannot serve and stops\n",
                 "Close open HTTP request\n", "Release USB ports\n"]
        at = [out.index(t) for t in texts]
        assert at == sorted(at), out
        assert "server is listening" not in out
        if service:
            listener.wait_for("STATUS=Start-up failed")
            assert not any("READY=1" in m.split("\n") for m in listener.lines()), listener.lines()
    finally:
        if listener:
            listener.close()
        taken.close()


def test_a_taken_portmapper_port_is_said_in_one_line_and_the_hub_serves_on(hub_factory):
    # Another portmapper (rpcbind, say) holds 111 before the hub starts: one
    # line with its time says what failed, why and what it costs; the hub
    # serves HTTP and VXI-11 all the same.
    taken = TakenPort(111)
    try:
        hub = hub_factory("-y", "--no_https", netns=taken.ns)
        hub.wait_for("VXI-11 server is listening port 4445\n")
        lines = hub.stdout.splitlines()
        failed = [i for i, line in enumerate(lines) if "portmapper socket" in line]
        assert len(failed) == 1, lines
        line = lines[failed[0]]
        assert re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \([0-9a-f]{2}\) Cannot bind portmapper socket: "
                        r"nic_os:624:tcp\(98\):Address already in use \(another program holds port 111, such as "
                        r"rpcbind: VXI-11 clients will not find the hub's devices\)$", line), line
        # Every line is a line of its own, with its time.
        for other in lines:
            assert re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ", other), other
        assert "Port mapper server is listening" not in hub.stdout
        r = hub.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:4444/info.json"])
        assert r.stdout == b"200"
    finally:
        taken.close()


def test_run_hub_makes_every_folder_for_its_owner_only(tmp_path):
    # run-hub.sh in a tree of its own whose set-up and build do nothing and
    # whose build/nodeharbor is the hub under test, for a user whose
    # settings folder does not exist yet (not even ~/.config).
    source = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "run-hub.sh")
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    (tree / "build").mkdir()
    shutil.copy(source, tree / "scripts" / "run-hub.sh")
    for name in ("setup.sh", "build.sh"):
        (tree / "scripts" / name).write_text("#!/bin/sh\nexit 0\n")
        (tree / "scripts" / name).chmod(0o755)
    os.symlink(os.path.abspath(HUB_BIN), tree / "build" / "nodeharbor")
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "XDG_CONFIG_HOME")}
    env["HOME"] = str(home)
    p = subprocess.Popen(["unshare", "-n", "bash", str(tree / "scripts" / "run-hub.sh"), "-y", "--no_https"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=tmp_path, text=True)
    out = ""
    try:
        deadline = time.time() + 60
        while LISTENING not in out and time.time() < deadline:
            line = p.stdout.readline()
            if not line:
                break
            out += line
        assert LISTENING in out, out
    finally:
        p.send_signal(signal.SIGTERM)
        out += p.communicate(timeout=30)[0]
    config = home / ".config"
    for folder in (config, config / "Tessaline", config / "Tessaline" / "NodeharborV2"):
        assert oct(folder.stat().st_mode & 0o777) == "0o700", (folder, out)
    assert (config / "Tessaline" / "NodeharborV2" / ".nodeharbor.tar").read_bytes() == bytes(1024)
