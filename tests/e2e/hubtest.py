"""Helpers for end-to-end tests: a hub in its own network namespace.

Each hub runs in a fresh network namespace (unshare -n, loopback up), so
hubs of parallel tests can all bind their fixed ports (111, 4445, 4444).
Clients reach it with ns_run() (nsenter into the namespace) or with
connect(), which makes the socket inside the namespace.

Simulated devices come from the usbsim program (Sim): its device sockets
are files, so a hub in its own network namespace reaches them all the same.
"""
import atexit
import ctypes
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

HUB_BIN = os.environ.get("NODEHARBOR_BIN", "build/nodeharbor")
USBSIM_BIN = os.environ.get("USBSIM_BIN", "build/usbsim")
BUILD_DIR = os.environ.get("NODEHARBOR_BUILD_DIR", "build")

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
_setns_lock = threading.Lock()


def socket_in_netns(pid, family=socket.AF_INET, type_=socket.SOCK_STREAM):
    """A socket created inside the network namespace of process pid."""
    with _setns_lock:
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                return socket.socket(family, type_)
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(target)


# The folders made here and the hubs and simulators started, for
# remove_leftovers.
_made_folders = []
_open_sims = []
_running_hubs = []
_stopping = []  # the threads of Hub.stop_later
_lists_lock = threading.Lock()


def temp_folder(prefix):
    """A new folder in /tmp (short paths: the simulator's sockets live in
    one), removed by its owner or else at the process's end."""
    folder = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    with _lists_lock:
        _made_folders.append(folder)
    return folder


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)
    with _lists_lock:
        if folder in _made_folders:
            _made_folders.remove(folder)


@atexit.register
def remove_leftovers():
    """Stops the hubs, closes the simulators and removes the folders that a
    test or a fixture which failed half-way left (and the session's key): a
    run leaves nothing running and nothing in /tmp."""
    for t in list(_stopping):
        t.join(30)
    for hub in list(_running_hubs):
        try:
            hub.stop()
        except Exception:
            hub.proc.kill()
    for sim in list(_open_sims):
        try:
            sim.close()
        except Exception:
            sim.proc.kill()
    for folder in list(_made_folders):
        remove_folder(folder)


# For the hubs of tests that wait until a request slot gives up (45 s): the
# hub's test seam shortens that limit, the behaviour stays the same.
REQUEST_TIMEOUT_S = 10
SHORT_REQUEST_TIMEOUT = {"NODEHARBOR_TEST_REQUEST_TIMEOUT_MS": str(REQUEST_TIMEOUT_S * 1000)}

_session_tls = None


def session_tls_files():
    """A key and self-signed certificate made once per test session, so that
    hubs do not each spend seconds generating their own."""
    global _session_tls
    if _session_tls is None:
        folder = temp_folder("nhtls-")
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/O=Tessaline"],
                       check=True, capture_output=True)
        _session_tls = (key, cert)
    return _session_tls


def settings_folder(appdata):
    """Where the hub keeps its settings file, key and certificate."""
    return os.path.join(appdata, "Tessaline", "NodeharborV2")



def read_until(sock, buf, pattern, timeout=15):
    """Reads from sock into buf[0] (text) until it matches pattern; the match."""
    end = time.monotonic() + timeout
    rx = re.compile(pattern)
    while not rx.search(buf[0]):
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError(f"{pattern!r} not seen in {buf[0]!r}")
        sock.settimeout(left)
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"stream ended before {pattern!r}: {buf[0]!r}")
        buf[0] += chunk.decode("latin-1")
    return rx.search(buf[0])


def read_to_end(sock):
    """Everything sock delivers until the peer closes (the socket's time-out applies)."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk

def tar_container(container, files):
    """A user-files container made by GNU tar (ustar) of files, {name:
    bytes}, in that order; the files are written beside it first."""
    src = container.parent / (container.name + ".src")
    src.mkdir()
    for name, content in files.items():
        (src / name).write_bytes(content)
    subprocess.run(["tar", "--format=ustar", "-cf", str(container), "-C", str(src), *files], check=True)
    return container


def dechunked(body):
    """The data of a chunked body and whether it ended with its last,
    empty chunk (an answer cut off before it, as by a hub that died, did
    not)."""
    data = b""
    while True:
        size_line, sep, rest = body.partition(b"\r\n")
        if not sep:
            return data, False
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return data, rest.startswith(b"\r\n")
        if len(rest) < size + 2:
            return data + rest[:size], False
        data += rest[:size]
        body = rest[size + 2:]


class NotifyListener:
    """The manager's side of the notification socket."""

    def __init__(self):
        self.dir = temp_folder("nhnotify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # (monotonic time, text)

    def wait_for(self, text, timeout=20):
        """Reads until a message holds the line text; returns its time."""
        deadline = time.monotonic() + timeout
        while True:
            for t, m in self.messages:
                if text in m.split("\n"):
                    return t
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} not received: {self.messages}")
            self.sock.settimeout(left)
            data = self.sock.recv(4096)
            self.messages.append((time.monotonic(), data.decode()))

    def lines(self):
        return [m for _, m in self.messages]

    def close(self):
        self.sock.close()
        remove_folder(self.dir)


class Hub:
    """A running nodeharbor process with its captured output.

    netns: True runs it in a fresh namespace, a text in that named one.
    seed_tls: put the session's key and certificate where the hub looks for
    them by default (False: the hub generates its own).
    hostname: run it in its own UTS namespace with that host name.
    hosts: a hosts file the hub sees as /etc/hosts (bound over it in a
    mount namespace of the hub's own: the machine's file is left alone).
    Without a workdir it makes one, which stop() removes."""

    def __init__(self, args=(), env=None, workdir=None, netns=True, seed_tls=True, hostname=None, hosts=None):
        self.own_workdir = not workdir
        self.workdir = workdir or temp_folder("nhtest-")
        full_env = dict(os.environ)
        full_env.setdefault("APPDATA", os.path.join(self.workdir, "appdata"))
        if env:
            full_env.update(env)
        self.appdata = full_env["APPDATA"]
        if seed_tls:
            folder = settings_folder(self.appdata)
            os.makedirs(folder, mode=0o700, exist_ok=True)
            key, cert = session_tls_files()
            for src, name in ((key, ".nodeharbor.key"), (cert, ".nodeharbor.crt")):
                dst = os.path.join(folder, name)
                if not os.path.exists(dst):
                    with open(src, "rb") as f, open(dst, "wb") as g:
                        g.write(f.read())
                    os.chmod(dst, 0o600)
        cmd = [HUB_BIN, *args]
        if hostname:
            # Its own UTS namespace: the serial comes from the host name.
            cmd = ["unshare", "-u", "sh", "-c", 'hostname "$0" && exec "$@"', hostname, *cmd]
        if isinstance(netns, str):
            # A named namespace the test has set up (ip netns add).
            cmd = ["ip", "netns", "exec", netns, *cmd]
        elif netns and hosts:
            cmd = ["unshare", "-n", "-m", "sh", "-c", 'ip link set lo up && mount --bind "$0" /etc/hosts && exec "$@"',
                   str(hosts), *cmd]
        elif netns:
            cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *cmd]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=self.workdir)
        self.pid = self.proc.pid
        with _lists_lock:
            _running_hubs.append(self)
        self._out = []
        self._err = []
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _pump(self, stream, sink):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._cond:
                sink.append(chunk)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def stdout(self):
        with self._cond:
            return b"".join(self._out).decode("utf-8", "replace")

    @property
    def stderr(self):
        with self._cond:
            return b"".join(self._err).decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=15.0, stream="stdout"):
        """Waits until the output matches regex pattern; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                text = b"".join(self._out if stream == "stdout" else self._err).decode("utf-8", "replace")
                m = rx.search(text)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(r.is_alive() for r in self._readers)):
                    raise AssertionError(f"{pattern!r} not seen in {stream}:\n{text}\nstderr:\n{self.stderr}")
                self._cond.wait(min(left, 0.2))

    def ns_run(self, args, timeout=30, **kw):
        """Runs a command inside the hub's network namespace."""
        return subprocess.run(["nsenter", f"--net=/proc/{self.pid}/ns/net", *args],
                              capture_output=True, timeout=timeout, **kw)

    def connect(self, port, host="127.0.0.1", family=socket.AF_INET, timeout=10.0):
        """A TCP connection to the hub, made from inside its namespace."""
        deadline = time.monotonic() + timeout
        while True:
            s = socket_in_netns(self.pid, family)
            s.settimeout(timeout)
            try:
                s.connect((host, port))
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.05)

    def wait_serving(self, port=4444, timeout=30.0):
        """Waits until the hub serves port. Its "Listening port" line comes
        before the bind, so the line alone says too little: then a
        connection from inside the namespace must be taken, and on a secure
        port a TLS handshake answered. The log line's match."""
        line = self.wait_for(rf"Listening port {port} \((IPv[46]) / ([a-z ]+)\)\n", timeout)
        family = socket.AF_INET6 if line.group(1) == "IPv6" else socket.AF_INET
        sock = self.connect(port, "::1" if family == socket.AF_INET6 else "127.0.0.1", family, timeout)
        try:
            if line.group(2) == "secure":
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                with ctx.wrap_socket(sock):
                    pass
        finally:
            sock.close()
        return line

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout)
        for r in self._readers:
            r.join(5)
        return rc

    def stop(self):
        """Stops the hub in order (one SIGINT; killed when it has not
        ended 15 s later) and waits for it."""
        self._ask_stop()
        self._finish_stop()

    def stop_later(self):
        """stop(), the wait left to a thread of its own, so that a test's
        teardown need not sit through the hub's second or so of stopping;
        remove_leftovers waits for every such stop at the process's end."""
        self._ask_stop()
        t = threading.Thread(target=self._finish_stop, daemon=True)
        t.start()
        with _lists_lock:
            _stopping[:] = [s for s in _stopping if s.is_alive()] + [t]

    def _ask_stop(self):
        with _lists_lock:
            if self in _running_hubs:
                _running_hubs.remove(self)
            # A second SIGINT would end the hub at once, out of order.
            asked, self._stop_asked = getattr(self, "_stop_asked", False), True
        if not asked and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def _finish_stop(self):
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        for r in self._readers:
            r.join(5)
        if self.own_workdir:
            remove_folder(self.workdir)


class Sim:
    """The usbsim program on a fresh folder, driven by its line commands.
    args: more options for it (["-q"] leaves out the packet lines)."""

    def __init__(self, args=()):
        self.folder = temp_folder("nhsim-")
        self.proc = subprocess.Popen([USBSIM_BIN, "-d", self.folder, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        _open_sims.append(self)
        self.lines = []
        self.queue = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        try:
            assert self.read_line().startswith("usbsim ready folder=" + self.folder)
        except BaseException:
            self.close()
            raise

    def _pump(self):
        for line in self.proc.stdout:
            self.queue.put(line.rstrip("\n"))

    def read_line(self, timeout=10):
        try:
            line = self.queue.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("usbsim said nothing; so far:\n" + "\n".join(self.lines))
        self.lines.append(line)
        return line

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.read_line()
            if line == "ok" or line.startswith("error") or line == "bye":
                return line

    def wait_for(self, text, timeout=10):
        end = time.monotonic() + timeout
        while not any(text in l for l in self.lines):
            self.read_line(max(0.01, end - time.monotonic()))
        return True

    def count(self, text):
        """How many lines so far contain text."""
        return sum(text in l for l in self.lines)

    def wait_count(self, text, count, timeout=10):
        """Waits until more than count lines contain text."""
        end = time.monotonic() + timeout
        while self.count(text) <= count:
            self.read_line(max(0.01, end - time.monotonic()))
        return True

    def close(self):
        """Stops the simulator and removes its folder (also after a
        failure: a simulator that does not stop within 10 s is killed, and
        the time-out raised)."""
        if self in _open_sims:
            _open_sims.remove(self)
        try:
            if self.proc.poll() is None:
                self.proc.stdin.close()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(5)
                    raise
        finally:
            remove_folder(self.folder)
