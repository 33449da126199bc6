"""The hub as a system service: -i and -u against a unit folder of the
test's own and a stand-in systemctl that records its calls; -d reporting
to a notification socket the test listens on; the OS shutdown of osControl
through a stand-in shutdown program."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from hubtest import HUB_BIN, NotifyListener, socket_in_netns

SUPPORT = "support@tessaline.example"
DESCRIPTION = [
    "# The Nodeharbor is a toolbox for Tessaline USB devices. It will allow you to",
    "#  - configure and test Tessaline devices",
    "#  - remotely control Tessaline devices through network",
    "#  - control Tessaline devices with languages which do not allow a direct access to USB devices, "
    "such as Javascript and PHP.",
]
ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", "\\": "\\",
           '"': '"', "'": "'", "s": " "}


def systemd_words(line):
    """The words of an ExecStart= value as the service manager reads them:
    specifiers, then quotes and C escapes, then variables, which it expands
    in the arguments only (the program's '$' stays as it is). Only '%%', and
    in the arguments '$$', may appear: anything else the manager would
    expand."""
    text, i = "", 0
    while i < len(line):
        if line[i] == "%":
            assert line[i + 1] == "%", f"specifier in {line!r}"
            i += 1
        text += line[i]
        i += 1
    words, word, quote, inword, i = [], "", None, False, 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            n = text[i + 1]
            if n == "x":
                word += chr(int(text[i + 2:i + 4], 16))
                i += 4
            else:
                assert n in ESCAPES, f"escape \\{n} in {line!r}"
                word += ESCAPES[n]
                i += 2
            inword = True
            continue
        if quote:
            if c == quote:
                quote = None
            else:
                word += c
        elif c in "\"'":
            quote, inword = c, True
        elif c == " ":
            if inword:
                words.append(word)
            word, inword = "", False
        else:
            word += c
            inword = True
        i += 1
    assert quote is None, f"unbalanced quote in {line!r}"
    if inword:
        words.append(word)
    out = words[:1]
    for w in words[1:]:
        assert "$" not in w.replace("$$", ""), f"variable in {w!r}"
        out.append(w.replace("$$", "$"))
    return out


def verify_unit(path):
    """systemd-analyze verify finds nothing wrong with the unit (its program
    must exist and be executable), where systemd is installed."""
    if not shutil.which("systemd-analyze"):
        return
    r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and "qNodeharbor.service:" not in r.stderr, r.stderr


def exec_words(unit):
    with open(unit) as f:
        lines = [l for l in f.read().split("\n") if l.startswith("ExecStart=")]
    assert len(lines) == 1
    return systemd_words(lines[0][len("ExecStart="):])


class Manager:
    """A unit folder and a stand-in systemctl that records each call as a
    line; `fail` names verbs that end with status 1."""

    def __init__(self, fail=()):
        self.dir = tempfile.mkdtemp(prefix="nhunit-", dir="/tmp")
        self.units = os.path.join(self.dir, "units")
        os.mkdir(self.units)
        self.calls_file = os.path.join(self.dir, "calls")
        self.systemctl = os.path.join(self.dir, "systemctl")
        with open(self.systemctl, "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\n' % self.calls_file)
            for verb in fail:
                f.write('[ "$1" = %s ] && exit 1\n' % verb)
            f.write("exit 0\n")
        os.chmod(self.systemctl, 0o755)
        self.unit = os.path.join(self.units, "qNodeharbor.service")

    def env(self, **more):
        env = dict(os.environ, NODEHARBOR_UNIT_DIR=self.units, NODEHARBOR_SYSTEMCTL=self.systemctl)
        env.update(more)
        return env

    def run(self, *args, cwd=None, program=HUB_BIN, **env):
        r = subprocess.run([program, *args], capture_output=True, text=True, timeout=30, env=self.env(**env),
                           cwd=cwd or self.dir)
        assert r.returncode == 0, r
        return r.stdout

    def calls(self):
        if not os.path.exists(self.calls_file):
            return []
        with open(self.calls_file) as f:
            return f.read().splitlines()

    def close(self):
        shutil.rmtree(self.dir)


@pytest.fixture
def manager():
    m = Manager()
    yield m
    m.close()


def test_install_writes_the_unit_then_says_installed_and_uninstall_removes_it(manager):
    settings = os.path.join(manager.dir, "a b", "it's \"q\" 100% $HOME.dat")
    out = manager.run("-i", "-d", "-p", "8080", "-c", settings, "-g", "rel dir/trace.log",
                      WaitToKillServiceTimeout="7000")
    assert out.endswith("Service successfully installed\n"), out
    with open(manager.unit) as f:
        lines = f.read().split("\n")
    exec_line = [l for l in lines if l.startswith("ExecStart=")]
    assert len(exec_line) == 1
    assert lines == DESCRIPTION + [
        "[Unit]", "Description=Tessaline Node Harbor", "After=network.target", "",
        "[Service]", "Type=notify", exec_line[0], "Restart=on-success", "TimeoutStopSec=12000ms",
        'Environment="APPDATA=/var/lib/qNodeharbor"', 'Environment="WaitToKillServiceTimeout=7000"',
        "StateDirectory=qNodeharbor", "StateDirectoryMode=0700", "",
        "[Install]", "WantedBy=multi-user.target", ""]
    # Each option once, also -d given on the command line.
    assert exec_words(manager.unit) == [
        os.path.realpath(HUB_BIN), "-d", "-p", "8080", "-c", settings,
        "-F", "/var/lib/qNodeharbor/Tessaline/NodeharborV2/.nodeharbor.tar",
        "-g", os.path.join(manager.dir, "rel dir", "trace.log")]
    verify_unit(manager.unit)
    assert manager.calls() == ["enable qNodeharbor.service", "start qNodeharbor.service"]
    assert os.stat(manager.unit).st_mode & 0o777 == 0o644

    # A second install keeps the first command line and starts the service.
    with open(manager.unit) as f:
        first = f.read()
    assert manager.run("-i", "-p", "9090").endswith("Service allready installed\n")
    with open(manager.unit) as f:
        assert f.read() == first
    assert manager.calls()[2:] == ["start qNodeharbor.service"]

    assert manager.run("-u") == "Service successfully uninstalled\n"
    assert not os.path.exists(manager.unit)
    assert manager.calls()[3:] == ["stop qNodeharbor.service", "disable qNodeharbor.service", "daemon-reload"]
    assert manager.run("-u") == "unable to open Nodeharbor service\nERROR: unable to uninstall service ()\n"
    assert len(manager.calls()) == 6


def test_program_path_with_dollar_percent_and_blank_starts_that_program(manager):
    folder = os.path.join(manager.dir, "opt $HOME 100%")
    os.mkdir(folder)
    program = os.path.join(folder, "nodeharbor")
    shutil.copy(os.path.realpath(HUB_BIN), program)
    assert manager.run("-i", "-c", "$x.dat", program=program).endswith("Service successfully installed\n")
    assert exec_words(manager.unit) == [program, "-d", "-c", os.path.join(manager.dir, "$x.dat"),
                                        "-F", "/var/lib/qNodeharbor/Tessaline/NodeharborV2/.nodeharbor.tar"]
    verify_unit(manager.unit)


def test_a_command_line_without_room_for_the_default_container_installs_without_it(manager):
    os.mkdir(os.path.join(manager.dir, "bin"))
    program = os.path.join(manager.dir, "bin", "nodeharbor")
    shutil.copy(os.path.realpath(HUB_BIN), program)
    default = " -F /var/lib/qNodeharbor/Tessaline/NodeharborV2/.nodeharbor.tar"
    room = 259 - len(program)
    # The longest settings path that installed before the default container
    # was added, and one that still leaves room for it.
    for length, with_default in [(room - len(" -d  -c "), False), (room - len(" -d  -c ") - len(default), True)]:
        settings = "/" + "s" * (length - 1)
        out = manager.run("-i", "-c", settings, program=program)
        args = " -d  -c " + settings + (default if with_default else "")
        note = "" if with_default else (
            "Uploaded files will not be kept across restarts of the service: its command line has no room for "
            f'"{default}" (give -F with a shorter path to keep them)\n')
        assert out == f"install with args [{args}]\n" + note + "Service successfully installed\n"
        assert exec_words(manager.unit) == [program] + args.split()
        assert manager.run("-u") == "Service successfully uninstalled\n"


@pytest.mark.parametrize("args, env, fail, text", [
    (["-c", "/tmp/line\nbreak.dat"], {}, (), "CreateService failed (22)\n"),
    (["-c", "/tmp/" + "x" * 300], {}, (), f"Too many arguments for services please contact {SUPPORT}\n"),
    ([], {"NODEHARBOR_UNIT_DIR": "/nonexistent/units"}, (), "OpenSCManager failed (2)\n"),
    ([], {}, ("enable",), "CreateService failed (1)\n"),
], ids=["newline", "too-long", "no-unit-folder", "enable-fails"])
def test_install_that_cannot_be_done_leaves_no_unit(args, env, fail, text):
    m = Manager(fail=fail)
    try:
        out = m.run("-i", *args, **env)
        assert out.endswith(text + "ERROR: unable to install service : \n"), out
        assert os.listdir(m.units) == []
        assert m.calls() == (["enable qNodeharbor.service"] if fail else [])
    finally:
        m.close()


@pytest.fixture
def listener():
    n = NotifyListener()
    yield n
    n.close()


def test_service_mode_is_ready_when_the_port_answers_and_reports_its_stop(hub_factory, listener):
    hub = hub_factory("-d", "-y", env={"NOTIFY_SOCKET": listener.path, "WaitToKillServiceTimeout": "5000"})
    listener.wait_for("READY=1")
    s = socket_in_netns(hub.pid)
    s.settimeout(5)
    s.connect(("127.0.0.1", 4444))  # at once: no retry
    s.close()
    assert listener.lines()[0] == "STATUS=Starting"
    assert "STATUS=Serving HTTP on port 4444, HTTPS on port 4443" in listener.lines()[-1].split("\n")
    hub.signal(signal.SIGTERM)
    sent = time.monotonic()
    assert listener.wait_for("STOPPING=1") - sent < 5
    assert hub.wait(15) == 0
    listener.wait_for("STATUS=Stopped")
    assert "Release USB ports" in hub.stdout


def test_service_mode_feeds_the_watchdog_at_half_its_period(hub_factory, listener):
    hub = hub_factory("-d", "-y", env={"NOTIFY_SOCKET": listener.path, "WATCHDOG_USEC": "600000"})
    listener.wait_for("READY=1")
    pings = []
    while len(pings) < 5:
        pings.append(listener.wait_for("WATCHDOG=1"))
        listener.messages = [(t, m) for t, m in listener.messages if m != "WATCHDOG=1"]
    gaps = [b - a for a, b in zip(pings, pings[1:])]
    assert 0.2 < sum(gaps) / len(gaps) < 0.6, gaps
    hub.signal(signal.SIGTERM)
    assert hub.wait(15) == 0


def test_notify_socket_pointing_nowhere_is_logged_once_and_the_hub_serves(hub_factory):
    hub = hub_factory("-d", "-y", env={"NOTIFY_SOCKET": "/nonexistent/notify"})
    hub.wait_for(r"Service manager notification failed \(2:No such file or directory\)")
    hub.connect(4444).close()
    hub.signal(signal.SIGTERM)
    assert hub.wait(15) == 0
    assert hub.stdout.count("Service manager notification failed") == 1


def test_os_shutdown_runs_the_program_with_an_argument_vector(hub_factory, tmp_path):
    record = tmp_path / "argv"
    program = tmp_path / "shutdown"
    program.write_text('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > %s\n' % record)
    program.chmod(0o755)
    hub = hub_factory("-y", "-o", env={"NODEHARBOR_SHUTDOWN": str(program)})
    hub.wait_for(r"Remote shutdown through osControl is enabled\n")
    r = hub.ns_run(["curl", "-s", "--max-time", "20", "http://127.0.0.1:4444/api/osControl.json?shutdownCountdown=1"])
    assert r.returncode == 0, r.stderr
    hub.wait_for(r"Initiating OS shutdown\n.*Shutdown in progress\n")
    deadline = time.monotonic() + 20
    while not (record.exists() and record.read_text().endswith("computer\n")):
        assert time.monotonic() < deadline, hub.stdout
        time.sleep(0.1)
    assert record.read_text().split("\n") == ["-P", "now", "The Node harbor is shutting down your computer", ""]
    assert "Shutdown: failed" not in hub.stdout
    hub.connect(4444).close()  # the hub runs on until the system stops it
    hub.signal(signal.SIGTERM)
    assert hub.wait(15) == 0
