"""The web interface in a real browser: headless Chromium driven through
chromedriver, against a hub with two simulated devices.

The hub runs in its own network namespace, and so do chromedriver and the
browser (started with nsenter). Selenium, outside, reaches chromedriver
through a small TCP forwarder whose far ends are sockets made inside the
namespace. One browser session serves the whole module.

On a failure the page is saved as a screenshot under
<build dir>/test-artifacts/web/ (NH_WEB_SHOTS=always saves every page)."""
import contextlib
import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

import pytest

import zqbgen
import cbpeers
from cbpeers import RecordingServer, reply_ok
from hubtest import BUILD_DIR, Hub, Sim

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import (  # noqa: E402
    ElementNotInteractableException, NoSuchElementException, StaleElementReferenceException)
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.remote.file_detector import UselessFileDetector  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

SHOTS = os.path.join(os.path.abspath(BUILD_DIR), "test-artifacts", "web")
DRIVER_PORT = 9515
SERIAL_A = "WEBSIM-00001"
SERIAL_B = "WEBSIM-00002"
ODD_NAME = "<i>odd</i>"
# A limit for a loaded machine (a page takes well under a second alone).
WAIT = 60
STALE_TRIES = 20
_LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
_SETNS_LOCK = threading.Lock()

pytestmark = pytest.mark.skipif(not shutil.which("chromedriver") or not shutil.which("chromium"),
                                reason="chromium and chromium-driver are not installed")


def socket_in(ns_file):
    """A TCP socket created inside the network namespace behind ns_file
    (/proc/<pid>/ns/net or /run/netns/<name>)."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(ns_file, os.O_RDONLY)
    try:
        with _SETNS_LOCK:
            if _LIBC.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                return socket.socket()
            finally:
                if _LIBC.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)


class Forwarder:
    """Listens on a loopback port here; each connection is joined to
    port inside the network namespace behind ns_file."""

    def __init__(self, ns_file, port):
        self.ns_file, self.port = ns_file, port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.address = self.listener.getsockname()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            far = socket_in(self.ns_file)
            try:
                far.connect(("127.0.0.1", self.port))
            except OSError:
                client.close()
                far.close()
                continue
            for a, b in ((client, far), (far, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


def wait_driver(ns_file, port, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        s = socket_in(ns_file)
        try:
            s.connect(("127.0.0.1", port))
            return
        except OSError:
            time.sleep(0.1)
        finally:
            s.close()
    raise AssertionError("chromedriver did not start")


@contextlib.contextmanager
def browser_in(ns_file, workdir, size=(1200, 900), phone=None, network_log=False):
    """Headless Chromium whose network is the namespace behind ns_file;
    its downloads go to <workdir>/downloads. phone=(width, height) emulates
    a phone's screen (a headless window is never narrower than 500 px).
    network_log keeps the browser's network events for get_log("performance")."""
    # The browser's profile, and its temporary folders (which it leaves
    # behind when it is ended), in one folder removed at the end.
    folder = tempfile.mkdtemp(prefix="nhchrome-")
    profile, scratch = os.path.join(folder, "profile"), os.path.join(folder, "tmp")
    os.mkdir(scratch)
    downloads = os.path.join(workdir, "downloads")
    os.makedirs(downloads, exist_ok=True)
    driver_log = open(os.path.join(workdir, "chromedriver.log"), "wb")
    driver_proc = subprocess.Popen(["nsenter", f"--net={ns_file}", "chromedriver", f"--port={DRIVER_PORT}"],
                                   stdout=driver_log, stderr=subprocess.STDOUT, env=dict(os.environ, TMPDIR=scratch))
    forwarder = None
    browser = None
    try:
        wait_driver(ns_file, DRIVER_PORT)
        forwarder = Forwarder(ns_file, DRIVER_PORT)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={profile}", f"--window-size={size[0]},{size[1]}"):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", **({"performance": "ALL"} if network_log else {})})
        if phone:
            options.add_experimental_option("mobileEmulation", {"deviceMetrics": {
                "width": phone[0], "height": phone[1], "pixelRatio": 1, "touch": True}})
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
        browser = webdriver.Remote(command_executor=f"http://{forwarder.address[0]}:{forwarder.address[1]}",
                                   options=options)
        browser.set_page_load_timeout(3 * WAIT)
        browser.downloads = downloads
        yield browser
    finally:
        if browser:
            browser.quit()
        if forwarder:
            forwarder.close()
        driver_proc.send_signal(signal.SIGTERM)
        driver_proc.wait(10)
        driver_log.close()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def ui(tmp_path_factory):
    """The hub (serving its built-in web image), two simulated devices, and a
    browser in the hub's namespace."""
    sim = Sim(["-q"])
    hub = None
    try:
        assert sim.command(f"plug serial={SERIAL_A} name=bench") == "ok"
        assert sim.command(f"func serial={SERIAL_A} id=temperature1 name=outside value=21.5") == "ok"
        assert sim.command(f'plug serial={SERIAL_B} name="{ODD_NAME}"') == "ok"
        assert sim.command(f"func serial={SERIAL_B} id=relay1 value=A") == "ok"
        workdir = str(tmp_path_factory.mktemp("webhub"))
        hub = Hub(["-y"], env={"NODEHARBOR_USB_SIM": sim.folder}, workdir=workdir)
        hub.wait_for(rf"Device {SERIAL_A} plugged")
        hub.wait_for(rf"Device {SERIAL_B} plugged")
        hub.wait_serving()
        with browser_in(f"/proc/{hub.pid}/ns/net", workdir) as browser:
            yield {"hub": hub, "sim": sim, "browser": browser}
    finally:
        if hub:
            hub.stop()
        sim.close()


class Lab:
    """A hub of its own in a named network namespace, so that it can be
    stopped and started again (same settings folder) under the same
    browser; its simulator; the browser."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.ns = "nhweb" + uuid.uuid4().hex[:8]
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"], check=True)
        self.sim = Sim(["-q"])
        self.hub = None
        self.browser = None

    def start(self):
        self.hub = Hub(["-y"], env={"NODEHARBOR_USB_SIM": self.sim.folder}, workdir=self.workdir, netns=self.ns)
        self.hub.wait_serving()
        return self.hub

    def restart(self):
        self.hub.stop()
        return self.start()

    def plug(self, commands, serials):
        """Runs the simulator's commands (plug, func, ...) with the hub
        stopped, starts it again and waits until it has started each of the
        devices serials. A device sends its functions' values when the hub
        starts it; a function it gains later is announced without one (the
        simulator's func), so a device that the hub's listing caught between
        its plug and its func would never show that value."""
        self.hub.stop()
        for command in commands:
            assert self.sim.command(command) == "ok", command
        self.start()
        for serial in serials:
            self.hub.wait_for(rf"Device {serial} plugged")

    def __getitem__(self, name):  # page() takes it like ui
        return getattr(self, name)

    def close(self):
        if self.hub:
            self.hub.stop()
        self.sim.close()
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)


@pytest.fixture
def lab(tmp_path):
    lab = Lab(str(tmp_path))
    try:
        lab.start()
        with browser_in(f"/run/netns/{lab.ns}", str(tmp_path)) as browser:
            lab.browser = browser
            yield lab
    finally:
        lab.close()


class page:
    """Opens path in the browser; on a failure inside the block (or always
    with NH_WEB_SHOTS=always) saves a screenshot named after the test."""

    def __init__(self, ui, path, name):
        self.browser, self.path, self.name = ui["browser"], path, name

    def __enter__(self):
        self.browser.get(f"http://127.0.0.1:4444/{self.path}")
        return self.browser

    def __exit__(self, kind, value, tb):
        if kind is not None or os.environ.get("NH_WEB_SHOTS") == "always":
            os.makedirs(SHOTS, exist_ok=True)
            self.browser.save_screenshot(os.path.join(SHOTS, f"{self.name}.png"))
        if kind is None:
            # A failed request is logged too (the 401 that a digest answer
            # starts with); a script error is a fault of the page.
            errors = [e["message"] for e in self.browser.get_log("browser")
                      if e.get("source") == "javascript" or "Uncaught" in e["message"]]
            assert not errors, errors
        return False


def wait_until(browser, condition, what):
    # A condition that meets an element the page drew anew (lists and cards
    # are redrawn when the hub says something changed) is asked again.
    try:
        return WebDriverWait(browser, WAIT, ignored_exceptions=(StaleElementReferenceException,)).until(
            lambda b: condition(b))
    except Exception as e:
        raise AssertionError(f"{what} (page text: {browser.find_element(By.TAG_NAME, 'body').text!r})") from e


def on_drawn_element(browser, action, what):
    """Runs action(browser) until it no longer meets an element the page
    replaced under it. The pages draw lists and cards anew when the hub or
    a device says something changed (a field being typed into keeps its
    text and focus for the user, but it is a new element)."""
    def done(b):
        action(b)
        return True
    try:
        WebDriverWait(browser, WAIT, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException,
                                                         ElementNotInteractableException)).until(done)
    except Exception as e:
        raise AssertionError(f"{what} (page text: {browser.find_element(By.TAG_NAME, 'body').text!r})") from e


def type_into(browser, selector, text, what):
    """Types text and Enter into the field that selector finds."""
    def typed(b):
        field = b.find_element(By.CSS_SELECTOR, selector)
        field.clear()
        field.send_keys(text, Keys.ENTER)
    on_drawn_element(browser, typed, what)


def shown_text(browser, selector):
    """The text of the first element that selector finds (None: none), read
    in one step: a list that is drawn anew leaves no stale element."""
    return browser.execute_script("const e = document.querySelector(arguments[0]);"
                                  "return e ? e.innerText.trim() : null;", selector)


def value_cell(browser, serial, function_id):
    return shown_text(browser, f'td[data-hwid="{serial}.{function_id}"]')


def test_device_list_is_live_and_shows_device_texts_as_text(ui):
    with page(ui, "index.html", "index") as b:
        wait_until(b, lambda b: value_cell(b, SERIAL_A, "temperature1") == "21.5", "the first device's value")
        rows = [r.get_attribute("data-serial") for r in b.find_elements(By.CSS_SELECTOR, "tr[data-serial]")]
        assert sorted(rows) == [SERIAL_A, SERIAL_B]
        # A device's name is shown as it is, never run as markup.
        row = b.find_element(By.CSS_SELECTOR, f'tr[data-serial="{SERIAL_B}"]')
        assert ODD_NAME in row.text
        assert not row.find_elements(By.TAG_NAME, "i")
        # A value the device changes arrives through the notification
        # stream: the page is not reloaded (the marker survives).
        b.execute_script("window.notReloaded = true;")
        assert ui["sim"].command(f"value serial={SERIAL_A} id=temperature1 value=23.25") == "ok"
        wait_until(b, lambda b: value_cell(b, SERIAL_A, "temperature1") == "23.25", "the changed value")
        assert b.execute_script("return window.notReloaded === true;")
        assert "Live" in b.find_element(By.ID, "live").text


def test_renaming_the_hub_in_settings_is_saved(ui):
    with page(ui, "settings.html", "settings") as b:
        field = wait_until(b, lambda b: b.find_element(By.ID, "httpPort").get_attribute("value") and
                           b.find_element(By.ID, "logicalName"), "the settings loaded")
        field.clear()
        field.send_keys("labhub")
        b.find_element(By.CSS_SELECTOR, "#identity button[type=submit]").click()
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "#identity .status").text == "Saved.",
                   "the name saved")
        assert '"logicalName":"labhub"' in cbpeers.curl(ui["hub"], path="/api/module.json").text


def test_log_page_follows_new_lines(ui):
    with page(ui, "logs.html", "logs") as b:
        wait_until(b, lambda b: "Listening port 4444" in b.find_element(By.ID, "log").text, "the log so far")
        s = ui["hub"].connect(4444)
        s.sendall(b"BREW /pot HTTP/1.1\r\n\r\n")
        s.recv(1024)
        s.close()
        wait_until(b, lambda b: "BREW?" in b.find_element(By.ID, "log").text, "the new log line")
        # Each line once: the page asks from the position it was given.
        assert b.find_element(By.ID, "log").text.count("Listening port 4444") == 1


def test_device_page_through_the_relay(ui):
    with page(ui, "index.html", "relay") as b:
        on_drawn_element(b, lambda b: b.find_element(By.LINK_TEXT, SERIAL_A).click(), "the device link")
        wait_until(b, lambda b: shown_text(b, '.card[data-fn="temperature1"] h2'),
                   "the device's functions read through the relay")
        assert "outside" in shown_text(b, '.card[data-fn="temperature1"] h2')
        assert SERIAL_A in shown_text(b, 'table[data-function="module"]')


def test_api_form_edits_an_attribute(ui):
    with page(ui, "api/module", "apiform") as b:
        row = b.find_element(By.CSS_SELECTOR, "div[name=userVar]")
        row.find_element(By.LINK_TEXT, "edit").click()
        field = row.find_element(By.CSS_SELECTOR, "input.edit")
        field.clear()
        field.send_keys("42", Keys.ENTER)
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "div[name=userVar] dd").text == "42",
                   "the edited value shown")
        assert '"userVar":42' in cbpeers.curl(ui["hub"], path="/api/module.json").text


def test_files_page_upload_appears_in_listing(ui, tmp_path):
    with page(ui, "files.html", "files") as b:
        # The driver runs on this machine: the path is typed as it is
        # rather than shipped to a remote driver first.
        b.file_detector = UselessFileDetector()
        path = str(tmp_path / "note.txt")
        with open(path, "w") as f:
            f.write("hello\n")
        b.find_element(By.ID, "file").send_keys(path)
        b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        wait_until(b, lambda b: b.find_element(By.ID, "uploadStatus").text == "Uploaded.", "the upload")
        assert '"name":"note.txt"' in cbpeers.curl(ui["hub"], path="/files.json").text
        # This hub has no container: the page says its files are not kept.
        wait_until(b, lambda b: b.find_element(By.ID, "kept").text.startswith("Files are not kept"),
                   "what the page says of keeping files")


def accept_confirm(browser):
    WebDriverWait(browser, WAIT).until(expected_conditions.alert_is_present()).accept()


def text_of(browser, element_id):
    """The element's text; an element drawn anew between finding it and
    reading it is found again."""
    for _ in range(STALE_TRIES):
        try:
            return browser.find_element(By.ID, element_id).text
        except StaleElementReferenceException:
            pass
    return browser.find_element(By.ID, element_id).text


def test_callback_page_says_how_the_test_went(ui):
    hub = ui["hub"]
    with page(ui, "callback.html", "callback") as b:
        b.find_element(By.ID, "run").click()
        wait_until(b, lambda b: "Bad URL" in text_of(b, "out"), "the callback test answer")
        wait_until(b, lambda b: text_of(b, "status").startswith("Not run: no callback URL"), "the outcome")
        assert text_of(b, "data") == "(nothing kept)"
    # Port 9 of the hub's own namespace: nothing listens there.
    cbpeers.configure(hub, callbackUrl="http://127.0.0.1:9/in")
    try:
        with page(ui, "callback.html", "callback-failed") as b:
            wait_until(b, lambda b: text_of(b, "url") == "http://127.0.0.1:9/in", "the target shown")
            b.find_element(By.ID, "run").click()
            wait_until(b, lambda b: "ERROR: " in text_of(b, "out"), "the failed callback")
            wait_until(b, lambda b: text_of(b, "status").startswith("Failed: "), "the outcome")
            error = re.search(r"ERROR: (.*)", text_of(b, "out")).group(1).strip()
            assert text_of(b, "status") == f"Failed: {error}."
            assert "err" in b.find_element(By.ID, "status").get_attribute("class")
        with RecordingServer(hub, reply=lambda h, req: reply_ok(h, req, body=b"thanks")) as server:
            cbpeers.configure(hub, callbackUrl=server.url("/in"))
            with page(ui, "callback.html", "callback-done") as b:
                wait_until(b, lambda b: text_of(b, "url") == server.url("/in"), "the new target shown")
                b.find_element(By.ID, "run").click()
                wait_until(b, lambda b: text_of(b, "status").startswith("Done"), "the outcome")
                assert text_of(b, "status") == "Done: the server answered (below)."
                assert "thanks" in text_of(b, "out")
            assert server.requests
    finally:
        cbpeers.configure(hub, callbackUrl="")


def test_device_page_of_an_unknown_serial_says_so(ui):
    with page(ui, "device.html?serial=NOSUCH1-00001", "nodevice") as b:
        wait_until(b, lambda b: "No device with the serial number NOSUCH1-00001 is connected" in
                   text_of(b, "functions"), "the missing device explained")
        assert not b.find_element(By.ID, "banner").is_displayed()
        b.find_element(By.LINK_TEXT, "See the devices connected now")


def test_log_page_filters_and_downloads_the_whole_log(ui):
    hub = ui["hub"]
    with page(ui, "logs.html", "logfilter") as b:
        wait_until(b, lambda b: "Listening port 4444" in text_of(b, "log"), "the log so far")
        b.find_element(By.ID, "filter").send_keys("listening PORT")
        lines = text_of(b, "log").splitlines()
        assert lines and all("listening port" in line.lower() for line in lines), lines
        assert re.fullmatch(rf"{len(lines)} of \d+ lines", text_of(b, "shown"))
        # New lines that match arrive while the filter is set; others stay hidden.
        s = hub.connect(4444)
        s.sendall(b"FILTERME /pot HTTP/1.1\r\n\r\n")
        s.recv(1024)
        s.close()
        b.find_element(By.ID, "filter").clear()
        b.find_element(By.ID, "filter").send_keys("filterme?")
        wait_until(b, lambda b: text_of(b, "log") == "FILTERME?", "the new line, alone")
        b.find_element(By.ID, "download").click()
        wait_until(b, lambda b: text_of(b, "downloadStatus").startswith("Saved as "), "the download")
        name = text_of(b, "downloadStatus")[len("Saved as "):-1]
        path = os.path.join(b.downloads, name)
        end = time.monotonic() + WAIT
        while not os.path.exists(path) and time.monotonic() < end:
            time.sleep(0.1)
        with open(path, "rb") as f:
            saved = f.read()
    # The log's own bytes from its start, without the page's position mark.
    whole = cbpeers.curl(hub, path="/logs.txt?pos=0").stdout
    assert saved.startswith(b"Tessaline Nodeharbor ") and b"FILTERME?\n" in saved
    assert whole.startswith(saved) and not re.search(rb"\n@\d+$", saved)


def test_files_page_says_what_happened(ui, tmp_path):
    hub = ui["hub"]
    with page(ui, "files.html", "files-texts") as b:
        b.file_detector = UselessFileDetector()
        b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        assert text_of(b, "uploadStatus") == "Choose one or more files first."
        folder = str(tmp_path)
        small = os.path.join(folder, "gone.txt")
        with open(small, "w") as f:
            f.write("bye\n")
        b.find_element(By.ID, "file").send_keys(small)
        b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        wait_until(b, lambda b: text_of(b, "uploadStatus") == "Uploaded.", "the upload")
        row = b.find_element(By.CSS_SELECTOR, 'tr[data-name="gone.txt"]')
        row.find_element(By.TAG_NAME, "button").click()
        accept_confirm(b)
        wait_until(b, lambda b: text_of(b, "filesStatus") == "Deleted gone.txt.", "the deletion")
        assert text_of(b, "formatStatus") == ""
        assert '"name":"gone.txt"' not in cbpeers.curl(hub, path="/files.json").text
        # More than the hub's flash holds: refused, with the hub's own words.
        big = os.path.join(folder, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024))
        b.refresh()
        b.find_element(By.ID, "file").send_keys(big)
        b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        wait_until(b, lambda b: text_of(b, "uploadStatus").startswith("Not stored: "), "the refusal", )
        said = text_of(b, "uploadStatus")
        assert re.fullmatch(r"Not stored: big\.bin \((.*big\.bin.*)\)", said), said


def test_firmware_page_flashes_a_device_and_says_how_it_went(lab, tmp_path):
    sim = lab.sim
    assert sim.command("plug serial=BOOTSIM1-00001 boot=new") == "ok"
    image = tmp_path / "device.zqb"
    image.write_bytes(zqbgen.build(flash=[(0, zqbgen.pattern(5000))], product="Bench relay"))
    with page(lab, "firmware.html", "firmware-flash") as b:
        b.file_detector = UselessFileDetector()
        wait_until(b, lambda b: b.find_element(By.ID, "state").get_attribute("data-state") == "empty",
                   "the firmware state")
        b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        assert text_of(b, "uploadStatus") == "Choose a firmware file (.zqb) first."
        b.find_element(By.ID, "image").send_keys(str(image))
        b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        wait_until(b, lambda b: text_of(b, "uploadStatus").startswith("Image accepted: Bench relay for BOOTSIM1"), "the upload")
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "#target option").get_attribute("value") ==
                   "BOOTSIM1-00001", "the device in firmware-update mode")
        b.find_element(By.ID, "flash").click()
        accept_confirm(b)
        wait_until(b, lambda b: text_of(b, "flashStatus").startswith(("Flashed", "Not flashed")), "the outcome")
        assert text_of(b, "flashStatus") == "Flashed: BOOTSIM1-00001 has its new firmware and has restarted."
        steps = [li.text for li in b.find_elements(By.CSS_SELECTOR, "#flashlog li")]
        assert steps[0] == "Wait for device" and steps[-1] == "Flash succeeded", steps
        assert "{" not in text_of(b, "flashlog") and '"' not in text_of(b, "flashlog")
        assert b.find_element(By.ID, "progress").get_attribute("value") == "100"
        # A device that corrupts what it is given: the reason, in words.
        sim.wait_for("BOOTSIM1-00001 boot reboot")
        assert sim.command("plug serial=BOOTSIM1-00002 boot=new") == "ok"
        assert sim.command("fault serial=BOOTSIM1-00002 corrupt-at=0x20010") == "ok"

        # The first device has left firmware-update mode: the new one is
        # the only one offered (and so the one chosen).
        def offered(b):
            b.find_element(By.ID, "refresh").click()
            return b.execute_script("return Array.from(document.querySelectorAll('#target option'), o => o.value);"
                                    ) == ["BOOTSIM1-00002"]
        wait_until(b, offered, "the second device offered alone")
        wait_until(b, lambda b: b.execute_script("return document.getElementById('target').value;") ==
                   "BOOTSIM1-00002", "the second device chosen")
        b.find_element(By.ID, "flash").click()
        accept_confirm(b)
        wait_until(b, lambda b: text_of(b, "flashStatus").startswith("Not flashed"), "the outcome")
        assert text_of(b, "flashStatus") == "Not flashed: Flash verification failed."
        assert text_of(b, "flashlog").splitlines()[-1] == "Flash verification failed"


def test_page_md5_matches_the_standard_digest(ui):
    texts = ["", "a", "abc", "x" * 55, "y" * 56, "z" * 63, "w" * 64, "v" * 65, "u" * 119, "t" * 1000,
             "pässwörd €", "admin:NODEHBR2-0123456789:s3cret"]
    with page(ui, "settings.html", "md5") as b:
        got = b.execute_script("return arguments[0].map(Digest.md5);", texts)
    assert got == [hashlib.md5(t.encode()).hexdigest() for t in texts]


def fill_passwords(b, user=None, admin=None, again=None):
    """Types the new passwords, each twice (again: what the second field of
    each gets instead)."""
    wait_until(b, lambda b: b.find_element(By.ID, "httpPort").get_attribute("value"), "the settings loaded")
    for field, value in (("userPassword", user), ("adminPassword", admin)):
        if value:
            for name, text in ((field, value), (f"{field}Again", value if again is None else again)):
                b.find_element(By.ID, name).clear()
                b.find_element(By.ID, name).send_keys(text)
    b.find_element(By.CSS_SELECTOR, "#passwords button[type=submit]").click()


@pytest.mark.parametrize("user,admin", [("u53r", None), (None, "s3cret"), ("u53r", "s3cret")],
                         ids=["user", "admin", "both"])
def test_password_set_on_the_settings_page_survives_a_restart(lab, user, admin):
    with page(lab, "settings.html", f"password-{user}-{admin}") as b:
        fill_passwords(b, user, admin)
        # Nothing typed into a browser prompt: the page answers the hub itself.
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "#passwords .status").text == "Saved.",
                   "the passwords saved")
        if admin:
            assert text_of(b, "adminPasswordState") == "(set)"
        if user:
            assert text_of(b, "userPasswordState") == "(set)"
    hub = lab.restart()
    write = "/api/module.json?userVar=7"
    if user:
        assert cbpeers.status(hub, path="/api/module.json") == 401
        assert cbpeers.status(hub, "--digest", "-u", f"user:{user}", path="/api/module.json") == 200
    else:
        assert cbpeers.status(hub, path="/api/module.json") == 200
    if admin:
        assert cbpeers.status(hub, "--digest", "-u", f"user:{user}" if user else "user:x", path=write) == 401
        assert cbpeers.status(hub, "--digest", "-u", f"admin:{admin}", path=write) == 200


def test_settings_page_says_plainly_when_a_password_was_not_saved(lab):
    with page(lab, "settings.html", "password-not-saved") as b:
        # One typo in the second field: nothing is sent, nobody is locked out.
        fill_passwords(b, admin="s3cret", again="s3cert")
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "#passwords .status").text.startswith("Not saved"),
                   "the differing passwords refused")
        assert b.find_element(By.CSS_SELECTOR, "#passwords .status").text == (
            "Not saved: the two admin passwords differ. Type the new admin password in both fields.")
        assert b.find_element(By.ID, "adminPasswordAgain").get_attribute("aria-invalid") == "true"
        assert json.loads(cbpeers.curl(lab.hub, path="/api/network.json").text)["adminPassword"] == ""
        # A password of the form the hub shows for a stored one would be
        # taken as that, not as typed: refused before anything changes.
        fill_passwords(b, admin="abcdefghijklmnopqrstuA==")
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "#passwords .status").text.startswith(
            "Not saved: the hub would take this admin password for a stored one"), "the stored form refused")
        assert json.loads(cbpeers.curl(lab.hub, path="/api/network.json").text)["adminPassword"] == ""
        # The save that needs the new admin password is refused.
        b.execute_script("Digest.request = async () => new Response('', {status: 503, statusText: 'Unavailable'});")
        fill_passwords(b, admin="s3cret")
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "#passwords .status").text.startswith("NOT SAVED"),
                   "the failure said")
        said = b.find_element(By.CSS_SELECTOR, "#passwords .status").text
        assert "after a restart the hub has its old password again" in said
    module = json.loads(cbpeers.curl(lab.hub, path="/api/module.json").text)
    assert module["persistentSettings"] == 2  # in force, not kept


def test_pages_work_behind_the_password(ui, request):
    # The browser answers the hub's digest challenges with the credentials
    # it was given (as it does after a person typed them into its prompt).
    cbpeers.configure(ui["hub"], userPassword="u53r", adminPassword="s3cret")
    # The module's hub serves the next cases without a password.
    request.addfinalizer(lambda: cbpeers.curl(ui["hub"], "--digest", "-u", "admin:s3cret", check=True,
                                              path="/api/network.json?userPassword=&adminPassword="))
    assert cbpeers.status(ui["hub"], path="/api/module.json") == 401
    with page(ui, "settings.html", "password") as b:
        # A new address: the cached page would be revalidated with a 304,
        # which asks for no credentials, so the browser would not use them.
        b.get("http://admin:s3cret@127.0.0.1:4444/settings.html?signin")
        field = wait_until(b, lambda b: b.find_element(By.ID, "httpPort").get_attribute("value") and
                           b.find_element(By.ID, "logicalName"), "the settings loaded with the password")
        field.clear()
        field.send_keys("lockedhub")
        b.find_element(By.CSS_SELECTOR, "#identity button[type=submit]").click()
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "#identity .status").text == "Saved.",
                   "the name saved with admin rights")
        assert b.find_element(By.ID, "adminPasswordState").text == "(set)"
        # Signed in as admin: no word that a change needs another password.
        assert not [n.text for n in b.find_elements(By.CSS_SELECTOR, ".needs") if n.is_displayed()]
    r = cbpeers.curl(ui["hub"], "--digest", "-u", "user:u53r", path="/api/module.json")
    assert b'"logicalName":"lockedhub"' in r.stdout


PHONE = (390, 844)
PAGES = ["index.html", f"device.html?serial={SERIAL_A}", "settings.html", "logs.html", "files.html", "firmware.html",
         "callback.html"]


def cdp(browser, command, params):
    """A command of the browser's DevTools protocol, through chromedriver."""
    browser.command_executor._commands["nhCdp"] = ("POST", "/session/$sessionId/goog/cdp/execute")
    return browser.execute("nhCdp", {"cmd": command, "params": params})


@pytest.fixture
def phone(ui):
    """The module's browser with a phone's screen for one test."""
    b = ui["browser"]
    b.get("about:blank")
    cdp(b, "Emulation.setDeviceMetricsOverride", {"width": PHONE[0], "height": PHONE[1], "deviceScaleFactor": 1,
                                                  "mobile": True})
    try:
        yield ui
    finally:
        cdp(b, "Emulation.clearDeviceMetricsOverride", {})


@pytest.mark.parametrize("path", PAGES)
def test_every_page_fits_a_phone(phone, path):
    with page(phone, path, f"phone-{path.split('.')[0]}") as b:
        wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, "header nav a"), "the menu")
        if path.startswith(("index", "device")):
            wait_until(b, lambda b: "Live" in text_of(b, "live"), "the page's data")
        assert b.execute_script("return window.innerWidth;") == PHONE[0]
        # Nothing sticks out sideways: no part of the page needs a sideways scroll.
        assert b.execute_script("return document.documentElement.scrollWidth;") <= PHONE[0]
        # Every item of the menu is on the screen, whole.
        for link in b.find_elements(By.CSS_SELECTOR, "header nav a"):
            box = b.execute_script("const r = arguments[0].getBoundingClientRect();"
                                   "return [r.left, r.right, r.width];", link)
            assert link.is_displayed() and box[0] >= 0 and box[1] <= PHONE[0] and box[2] > 0, (link.text, box)
        # A card's content stays inside the card (a table scrolls within it).
        for card in b.find_elements(By.CSS_SELECTOR, ".card"):
            right = b.execute_script("return arguments[0].getBoundingClientRect().right;", card)
            assert right <= PHONE[0], card.text[:60]


def test_log_lines_on_a_phone_break_between_words(phone):
    hub = phone["hub"]
    # Words of unlike lengths, so that no line of the screen ends at a
    # word's end by chance.
    words = " ".join("ab" * (1 + i % 4) + str(i) for i in range(40))
    r = hub.ns_run(["curl", "-s", "--max-time", "30", "-w", "\n%{http_code}", "-F", "logs.txt=@-;filename=logs.txt",
                    "http://127.0.0.1:4444/upload.html"], input=f"{words}\n".encode())
    # The hub's answer, should the line never show: a refusal says why.
    answer, _, status = r.stdout.rpartition(b"\n")
    assert r.returncode == 0 and status == b"200" and answer == b"", (r.returncode, status, answer, hub.stdout[-2000:])
    with page(phone, "logs.html", "phone-log-words") as b:
        wait_until(b, lambda b: words in text_of(b, "log"), "the long line")
        # Every word of the wrapped line stands whole on one line of the screen.
        split = b.execute_script("""
            const line = Array.from(document.querySelectorAll('#log .line')).find(l => l.textContent === arguments[0]);
            const text = line.firstChild, out = [];
            let lines = new Set();
            for (const m of text.data.matchAll(/\\S+/g)) {
                const r = document.createRange();
                r.setStart(text, m.index);
                r.setEnd(text, m.index + m[0].length);
                const tops = new Set(Array.from(r.getClientRects(), x => Math.round(x.top)));
                tops.forEach(t => lines.add(t));
                if (tops.size > 1) out.push(m[0]);
            }
            return [out, lines.size];""", words)
        assert split[0] == [] and split[1] > 1, split


# The controls of a page by their accessible names (aria-label, else their
# text): each says what it acts on.
def control_names(b, controls="main button"):
    return b.execute_script("return Array.from(document.querySelectorAll(arguments[0]),"
                            " e => e.getAttribute('aria-label') || e.textContent.trim());", controls)


@pytest.mark.parametrize("path,ready,controls,some", [
    (f"device.html#serial={SERIAL_B}", '.card[data-fn="relay1"] button', "main button",
     ["Set the logical name of the module", "Set the logical name of relay1", "Save the settings in the device",
      "Turn on the beacon of the module", "Switch to B: relay1"]),
    ("settings.html", "#callback button[type=submit]", "main button",
     ["Save the hub's name", "Save the network settings", "Save the passwords", "Save the callback settings"]),
    # Every device's links, not "web" and "api" over and over.
    ("index.html", f'tr[data-serial="{SERIAL_B}"] a[href*="/api"]', "main a",
     [f"web pages of bench ({SERIAL_A})", f"api of bench ({SERIAL_A})", f"api of {ODD_NAME} ({SERIAL_B})"]),
], ids=["device", "settings", "list"])
def test_controls_are_named_by_what_they_act_on(ui, path, ready, controls, some):
    with page(ui, path, f"names-{path.split('.')[0]}") as b:
        wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, ready), "the page's controls")
        names = [n for n in control_names(b, controls) if n]
        assert len(names) == len(set(names)), names
        assert set(some) <= set(names), names


def serial_order(b):
    # Read in one go: the list is drawn anew as its data comes in.
    return b.execute_script("return Array.from(document.querySelectorAll('tr[data-serial]'), r => r.dataset.serial);")


def row_text(b, serial, inner=""):
    return shown_text(b, f'tr[data-serial="{serial}"] {inner}') or ""


def test_device_list_reads_in_words_and_keeps_its_order(lab):
    sim = lab.sim
    lab.plug(("plug serial=ZSERIAL-00001 name=alpha", "func serial=ZSERIAL-00001 id=temperature1 value=21.5 unit=°C",
              "plug serial=ASERIAL-00002", "func serial=ASERIAL-00002 id=relay1 value=A states=off/on",
              "plug serial=MSERIAL-00003 name=zeta", "func serial=MSERIAL-00003 id=relay1 value=B"),
             ("ZSERIAL-00001", "ASERIAL-00002", "MSERIAL-00003"))
    with page(lab, "index.html", "index-words") as b:
        wait_until(b, lambda b: value_cell(b, "ZSERIAL-00001", "temperature1") == "21.5 °C", "the value with its unit")
        # A relay's state in the device's own words, its letter after; a
        # relay that says nothing shows its state alone.
        wait_until(b, lambda b: value_cell(b, "ASERIAL-00002", "relay1") == "off (A)", "the relay state in words")
        assert value_cell(b, "MSERIAL-00003", "relay1") == "B"
        assert serial_order(b) == ["ZSERIAL-00001", "MSERIAL-00003", "ASERIAL-00002"]
        assert row_text(b, "ASERIAL-00002", "[data-online]") == "Online"
        assert "Beacon off" in row_text(b, "ASERIAL-00002")
        # Live: a switched relay, a beacon, a rename that moves the row.
        assert sim.command("value serial=ASERIAL-00002 id=relay1 value=B") == "ok"
        wait_until(b, lambda b: value_cell(b, "ASERIAL-00002", "relay1") == "on (B)", "the switched relay")
        assert sim.command("beacon serial=ASERIAL-00002 on=1") == "ok"
        wait_until(b, lambda b: "Beacon on" in row_text(b, "ASERIAL-00002"), "the beacon")
        assert sim.command("name serial=ASERIAL-00002 name=beta") == "ok"
        wait_until(b, lambda b: serial_order(b) == ["ZSERIAL-00001", "ASERIAL-00002", "MSERIAL-00003"],
                   "the renamed device in its place")
        # A device that goes away stays, marked offline since the hub saw
        # it go, on the log's clock (24 hours).
        assert sim.command("unplug serial=MSERIAL-00003") == "ok"
        wait_until(b, lambda b: row_text(b, "MSERIAL-00003", "[data-online]").startswith("Offline"),
                   "the device marked offline")
        assert re.fullmatch(r"Offline since [0-2]\d:[0-5]\d:[0-5]\d", row_text(b, "MSERIAL-00003", "[data-online]"))
        assert "2 devices (1 gone)" in b.find_element(By.ID, "devices").text


def focused(b):
    """What has the keyboard: its data-key, else its id or tag."""
    return b.execute_script("const e = document.activeElement;"
                            " return e.dataset.key || e.id || e.tagName.toLowerCase();")


def next_stop(b):
    """Where Tab goes from the focused control, as the page stands (the
    next control in document order)."""
    return b.execute_script("""
        const all = Array.from(document.querySelectorAll('a[href], button, input:not([type=hidden])'))
            .filter(e => !e.disabled && e.getClientRects().length);
        const e = all[all.indexOf(document.activeElement) + 1];
        return e ? e.dataset.key || e.id || e.tagName.toLowerCase() : null;""")


def focus_key(b, key):
    b.execute_script("document.querySelector(`[data-key=\"${arguments[0]}\"]`).focus();", key)
    assert focused(b) == key


def press(b, key):
    ActionChains(b).send_keys(key).perform()


def test_device_list_keeps_the_keyboard_where_it_was(lab):
    sim = lab.sim
    with page(lab, "index.html", "index-focus") as b:
        # A first start without devices says what to check.
        wait_until(b, lambda b: text_of(b, "nodevicehint"), "the word on a device that does not show")
        assert "No device is connected." in text_of(b, "devices")
        assert "sudo nodeharbor --install_udev_rule" in text_of(b, "nodevicehint")
        for serial, name in (("FOCUS-00001", "alpha"), ("FOCUS-00002", "beta"), ("FOCUS-00003", "gamma")):
            assert sim.command(f"plug serial={serial} name={name}") == "ok"
        wait_until(b, lambda b: len(b.find_elements(By.CSS_SELECTOR, 'td[data-label="Pages"] a')) == 6, "the devices")
        # One step past the whole list.
        assert shown_text(b, "#skipdevices") == "Skip the list of 3 devices"
        focus_key(b, "skip")
        press(b, Keys.ENTER)
        assert focused(b) == "live"
        # Whatever changes, the focused link stays on its device, and Tab
        # goes on from there.
        key = "FOCUS-00002:web"
        focus_key(b, key)
        for what, command, shown in (
                ("a rename of another device", "name serial=FOCUS-00001 name=alpha2",
                 lambda b: "alpha2" in row_text(b, "FOCUS-00001")),
                ("its own beacon", "beacon serial=FOCUS-00002 on=1", lambda b: "Beacon on" in row_text(b, "FOCUS-00002")),
                ("a rename that moves it to the end", "name serial=FOCUS-00002 name=zulu",
                 lambda b: serial_order(b)[-1] == "FOCUS-00002"),
                ("a device plugged", "plug serial=FOCUS-00004 name=delta", lambda b: row_text(b, "FOCUS-00004")),
                ("a device unplugged", "unplug serial=FOCUS-00003",
                 lambda b: row_text(b, "FOCUS-00003", "[data-online]").startswith("Offline"))):
            assert sim.command(command) == "ok", command
            wait_until(b, shown, what)
            assert focused(b) == key, what
        press(b, Keys.TAB)
        assert focused(b) == "FOCUS-00002:api"
        # Its own departure takes its links away: the focus stays on the device.
        focus_key(b, key)
        assert sim.command("unplug serial=FOCUS-00002") == "ok"
        wait_until(b, lambda b: row_text(b, "FOCUS-00002", "[data-online]").startswith("Offline"), "the device gone")
        assert focused(b) == "FOCUS-00002:page"


def test_device_page_buttons_keep_the_keyboard(lab):
    sim, serial = lab.sim, "FOCUS-00010"
    for command in (f"plug serial={serial} name=bench", f"func serial={serial} id=relay1 name=pump value=A states=off/on"):
        assert sim.command(command) == "ok"
    lab.hub.wait_for(rf"Device {serial} plugged")
    with page(lab, f"device.html#serial={serial}", "device-focus") as b:
        wait_until(b, lambda b: reading(b, "relay1") == "off (A)", "the relay")

        def rename(b):
            def typed(b):
                field = b.find_element(By.CSS_SELECTOR, '.card[data-fn="relay1"] input[name="logicalName"]')
                field.clear()
                field.send_keys("pump2")
            on_drawn_element(b, typed, "the name typed")
        for control, prepare, answer, done in (
                ("relay1.state:B", None, "relay1.state", "Done: the device says the state is now on (B)."),
                ("module.beacon:toggle", None, "module.beacon", 'Done: the device says the beacon is now "1".'),
                ("relay1.logicalName:set", rename, "relay1.logicalName",
                 'Done: the device says the logical name is now "pump2".')):
            if prepare:
                prepare(b)
            focus_key(b, control)
            after = next_stop(b)
            press(b, Keys.ENTER)
            wait_until(b, lambda b: said(b, answer) == done, f"the answer to {control}")
            assert focused(b) == control
            press(b, Keys.TAB)
            assert focused(b) == after, control


def reading(b, function_id):
    return shown_text(b, f'.reading[data-reading="{function_id}"]')


def said(b, key):
    return shown_text(b, f'[data-said="{key}"]')


def device_json(hub, serial, function_id):
    return json.loads(cbpeers.curl(hub, path=f"/bySerial/{serial}/api/{function_id}.json").text)


def test_device_page_is_live_and_sets_through_the_relay(lab):
    sim, serial = lab.sim, "DEVPAGE-00001"
    for command in (f"plug serial={serial} name=bench", f"func serial={serial} id=temperature1 name=outside value=21.5 unit=°C",
                    f"func serial={serial} id=relay1 name=pump value=A states=off/on"):
        assert sim.command(command) == "ok"
    lab.hub.wait_for(rf"Device {serial} plugged")
    with page(lab, f"device.html?serial={serial}", "device-live") as b:
        wait_until(b, lambda b: reading(b, "temperature1") == "21.5 °C", "the value with its unit")
        assert reading(b, "relay1") == "off (A)"
        # The functions first, the module's details after.
        assert b.execute_script("return Array.from(document.querySelectorAll('.card.fn'), c => c.dataset.fn);") == [
            "temperature1", "relay1", "module"]
        card = shown_text(b, '.card[data-fn="temperature1"]')
        assert "Logical name" in card and "Unit" in card
        b.execute_script("window.notReloaded = true;")
        assert sim.command(f"value serial={serial} id=temperature1 value=22.75") == "ok"
        wait_until(b, lambda b: reading(b, "temperature1") == "22.75 °C", "the new value")
        assert b.execute_script("return window.notReloaded === true;")
        # Switch the relay: the device's answer is shown, and the device has it.
        b.find_element(By.CSS_SELECTOR, '.card[data-fn="relay1"] button[data-state="B"]').click()
        wait_until(b, lambda b: said(b, "relay1.state") == "Done: the device says the state is now on (B).", "the switch")
        wait_until(b, lambda b: reading(b, "relay1") == "on (B)", "the new state")
        assert device_json(lab.hub, serial, "relay1")["state"] == "B"
        # Rename a function.
        type_into(b, '.card[data-fn="temperature1"] input[name="logicalName"]', "inside", "the name typed")
        wait_until(b, lambda b: said(b, "temperature1.logicalName") ==
                   'Done: the device says the logical name is now "inside".',
                   "the rename")
        assert device_json(lab.hub, serial, "temperature1")["logicalName"] == "inside"
        # A value the device does not take: its answer says what it kept.
        type_into(b, '.card[data-fn="module"] input[name="luminosity"]', "70", "the luminosity typed")
        wait_until(b, lambda b: said(b, "module.luminosity").startswith("Not taken"), "the refusal")
        assert said(b, "module.luminosity") == 'Not taken: the device kept the luminosity at "50".'
        # The rename is in force, not kept: said in words, and saved on request.
        assert shown_text(b, '[data-saved]') == ("Changed since the last save: a restart brings back the settings "
                                                  "the device keeps.")
        on_drawn_element(b, lambda b: b.find_element(
            By.CSS_SELECTOR, 'button[aria-label="Save the settings in the device"]').click(), "the save")
        wait_until(b, lambda b: said(b, "module.persistentSettings") == "Done: the device has saved its settings.",
                   "the settings saved")
        assert device_json(lab.hub, serial, "module")["persistentSettings"] == 1
        assert shown_text(b, '[data-saved]').startswith("Saved: ")
        # The device goes: its values stay, marked offline.
        assert sim.command(f"unplug serial={serial}") == "ok"
        wait_until(b, lambda b: text_of(b, "online") == "Offline: the device has gone", "the device gone")
        assert reading(b, "relay1") == "on (B)"


def test_web_link_of_a_device_without_pages_shows_the_hubs_page(ui):
    with page(ui, "index.html", "weblink") as b:
        wait_until(b, lambda b: row_text(b, SERIAL_A, "a[href*='web=1']") == "web", "the device's web link")
        b.execute_script(f"document.querySelector('tr[data-serial=\"{SERIAL_A}\"] a[href*=\"web=1\"]').click();")
        wait_until(b, lambda b: b.find_elements(By.ID, "noownpage"), "the word on the missing page")
        assert f"{SERIAL_A} serves no web page of its own" in text_of(b, "noownpage")
        # The cards come once the page follows the hub's notifications.
        wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, '.card[data-fn="module"]'), "the device's cards")
        b.find_element(By.LINK_TEXT, "Back to all devices").click()
        wait_until(b, lambda b: b.current_url.endswith("/index.html"), "back at the list")


def test_api_menu_item_opens_beside_the_page_and_the_icon_is_served(lab):
    with page(lab, "logs.html", "apitab") as b:
        own = b.current_window_handle
        b.find_element(By.LINK_TEXT, "API").click()
        wait_until(b, lambda b: len(b.window_handles) == 2, "a new tab")
        assert b.current_url.endswith("/logs.html")
        b.switch_to.window([h for h in b.window_handles if h != own][0])
        wait_until(b, lambda b: b.current_url.endswith("/api"), "the API form in the new tab")
        b.close()
        b.switch_to.window(own)
    r = cbpeers.curl(lab.hub, "-w", "\n%{http_code}", path="/favicon.ico")
    body, status = r.stdout.rsplit(b"\n", 1)
    assert status == b"200"
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "web", "favicon.ico"), "rb") as f:
        assert body == f.read() and body[:4] == b"\0\0\1\0"


# The words a page shows while the hub does not answer: no request's path.
HUB_DOWN = ("The hub does not answer: check that it still runs and that this computer reaches it. This page "
            "carries on by itself when the hub answers again.")


def test_a_hub_that_stops_greys_its_devices_and_comes_back(lab):
    serial = "STOPSIM-00001"
    lab.plug((f"plug serial={serial} name=psu2", f"func serial={serial} id=relay1 value=A"), (serial,))
    state = f'tr[data-serial="{serial}"] [data-online]'
    for path, online, controls in (("index.html", lambda b: shown_text(b, state),
                                    f'tr[data-serial="{serial}"] td[data-label="Pages"] a'),
                                   (f"device.html#serial={serial}", lambda b: text_of(b, "online"),
                                    "#functions button")):
        with page(lab, path, f"hubstops-{path.split('.')[0]}") as b:
            wait_until(b, lambda b: online(b) == "Online" and b.find_elements(By.CSS_SELECTOR, controls),
                       "the device online")
            lab.hub.stop()
            wait_until(b, lambda b: online(b) == "Hub not reachable", "the device's state while the hub is gone")
            assert text_of(b, "banner") == HUB_DOWN
            if path.startswith("device"):
                buttons = b.find_elements(By.CSS_SELECTOR, "#functions button")
                assert buttons and all(not button.is_enabled() for button in buttons)
            else:
                assert not b.find_elements(By.CSS_SELECTOR, controls)  # no links into a hub that is gone
            # Back by itself once the hub answers again.
            lab.start()
            wait_until(b, lambda b: online(b) == "Online", "the device online again")
            wait_until(b, lambda b: not b.find_element(By.ID, "banner").is_displayed(), "the banner gone")
            if path.startswith("device"):
                assert b.find_element(By.CSS_SELECTOR, '#functions button[data-state="B"]').is_enabled()


def test_tabs_of_one_browser_share_one_stream(lab):
    serial = "TABSSIM-00001"
    lab.plug((f"plug serial={serial}", f"func serial={serial} id=temperature1 value=1"), (serial,))
    b = lab.browser

    def reads():
        return b.execute_script("return Live.reads();")

    def shown(b):  # the value on the list or on the device's page
        return value_cell(b, serial, "temperature1") or reading(b, "temperature1")
    with page(lab, "index.html", "tabs-list") as b:
        first = b.current_window_handle
        wait_until(b, lambda b: "Live" in text_of(b, "live"), "the first tab live")
        b.switch_to.new_window("tab")
        b.get(f"http://127.0.0.1:4444/device.html#serial={serial}")
        second = b.current_window_handle
        wait_until(b, lambda b: "Live" in text_of(b, "live"), "the second tab live")

        def readers():
            out = []
            for handle in (first, second):
                b.switch_to.window(handle)
                out.append(reads())
            return out
        # One tab reads, the other follows it (two that started reading at
        # once settle it between them).
        wait_until(b, lambda b: readers().count(True) == 1, "one tab reading the stream")
        if readers() == [False, True]:
            first, second = second, first
        b.switch_to.window(first)
        # A value reaches both tabs through the one stream.
        assert lab.sim.command(f"value serial={serial} id=temperature1 value=2") == "ok"
        wait_until(b, lambda b: shown(b) == "2", "the value in the reading tab")
        b.switch_to.window(second)
        wait_until(b, lambda b: shown(b) == "2", "the value in the following tab")
        # The reading tab goes: the other takes the stream over.
        b.switch_to.window(first)
        b.close()
        b.switch_to.window(second)
        wait_until(b, lambda b: reads(), "the second tab reading the stream")
        assert lab.sim.command(f"value serial={serial} id=temperature1 value=3") == "ok"
        wait_until(b, lambda b: shown(b) == "3", "a value after the hand-over")
        assert not b.find_element(By.ID, "banner").is_displayed()


def test_device_list_order_waiting_devices_and_missing_values(lab):
    # Names that order differently by character code than by how a person
    # reads them (case, numbers), and devices without a name.
    devices = [("NAMESIM-00001", "psu10"), ("NAMESIM-00002", "Psu2"), ("NAMESIM-00003", "alpha"),
               ("NAMESIM-00004", ""), ("NAMESIM-00005", "Zed"), ("NAMESIM-00000", "")]
    commands = [f"plug serial={s}" + (f" name={n}" if n else "") for s, n in devices]
    commands.append("plug serial=BOOTSIM-00001 boot=new")
    lab.plug(commands, [s for s, _ in devices])
    expected = ["NAMESIM-00003", "NAMESIM-00002", "NAMESIM-00001", "NAMESIM-00005", "NAMESIM-00000",
                "NAMESIM-00004", "BOOTSIM-00001"]
    with page(lab, "index.html", "index-order") as b:
        wait_until(b, lambda b: serial_order(b) == expected, "the devices by name, then serial")
        # The device in its bootloader is listed, with the way to update it.
        assert row_text(b, "BOOTSIM-00001", "[data-online]") == "Waiting for a firmware update"
        link = b.find_element(By.CSS_SELECTOR, 'tr[data-serial="BOOTSIM-00001"] a')
        assert link.get_attribute("href").endswith("/firmware.html")
        assert "1 waiting for a firmware update" in text_of(b, "devices")
        # A function announced without a value says so.
        assert lab.sim.command("func serial=NAMESIM-00003 id=temperature2") == "ok"
        wait_until(b, lambda b: value_cell(b, "NAMESIM-00003", "temperature2") == "no value yet",
                   "the function without a value")
        # The Hub card leads to the hub's settings.
        assert b.find_element(By.ID, "hubsettings").get_attribute("href").endswith("/settings.html")
    lab.restart()
    for serial, _ in devices:
        lab.hub.wait_for(rf"Device {serial} plugged")
    with page(lab, "index.html", "index-order-again") as b:
        wait_until(b, lambda b: serial_order(b) == expected, "the same order after a restart")


def test_a_hub_that_stops_answering_is_shown(ui):
    # Last: it ends the module's hub.
    with page(ui, "index.html", "hubgone") as b:
        wait_until(b, lambda b: "Live" in b.find_element(By.ID, "live").text, "the live list")
        ui["hub"].stop()
        wait_until(b, lambda b: b.find_element(By.ID, "banner").is_displayed(), "the error banner")
        assert "hub" in b.find_element(By.ID, "banner").text.lower()
