"""The web interface in a real browser: headless Chromium driven through
chromedriver, against a hub with two simulated devices.

The hub runs in its own network namespace, and so do chromedriver and the
browser (started with nsenter). Selenium, outside, reaches chromedriver
through a small TCP forwarder whose far ends are sockets made inside the
namespace. One browser session serves the whole module.

On a failure the page is saved as a screenshot under
<build dir>/test-artifacts/web/ (NH_WEB_SHOTS=always saves every page)."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from hubtest import BUILD_DIR, Hub, Sim, socket_in_netns

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.remote.file_detector import UselessFileDetector  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

SHOTS = os.path.join(os.path.abspath(BUILD_DIR), "test-artifacts", "web")
DRIVER_PORT = 9515
SERIAL_A = "WEBSIM-00001"
SERIAL_B = "WEBSIM-00002"
ODD_NAME = "<i>odd</i>"
WAIT = 20

pytestmark = pytest.mark.skipif(not shutil.which("chromedriver") or not shutil.which("chromium"),
                                reason="chromium and chromium-driver are not installed")


class Forwarder:
    """Listens on a loopback port here; each connection is joined to
    port inside the network namespace of process pid."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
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
            far = socket_in_netns(self.pid)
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


def wait_driver(pid, port, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        s = socket_in_netns(pid)
        try:
            s.connect(("127.0.0.1", port))
            return
        except OSError:
            time.sleep(0.1)
        finally:
            s.close()
    raise AssertionError("chromedriver did not start")


@pytest.fixture(scope="module")
def ui(tmp_path_factory):
    """The hub (serving its built-in web image), two simulated devices, and a
    browser in the hub's namespace."""
    sim = Sim(["-q"])
    assert sim.command(f"plug serial={SERIAL_A} name=bench") == "ok"
    assert sim.command(f"func serial={SERIAL_A} id=temperature1 name=outside value=21.5") == "ok"
    assert sim.command(f'plug serial={SERIAL_B} name="{ODD_NAME}"') == "ok"
    assert sim.command(f"func serial={SERIAL_B} id=relay1 value=A") == "ok"
    workdir = str(tmp_path_factory.mktemp("webhub"))
    hub = Hub(["-y"], env={"NODEHARBOR_USB_SIM": sim.folder}, workdir=workdir)
    hub.wait_for(rf"Device {SERIAL_A} plugged")
    hub.wait_for(rf"Device {SERIAL_B} plugged")
    hub.wait_for("Listening port 4444")
    profile = tempfile.mkdtemp(prefix="nhchrome-")
    driver_log = open(os.path.join(workdir, "chromedriver.log"), "wb")
    driver_proc = subprocess.Popen(
        ["nsenter", f"--net=/proc/{hub.pid}/ns/net", "chromedriver", f"--port={DRIVER_PORT}"],
        stdout=driver_log, stderr=subprocess.STDOUT)
    forwarder = None
    browser = None
    try:
        wait_driver(hub.pid, DRIVER_PORT)
        forwarder = Forwarder(hub.pid, DRIVER_PORT)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={profile}", "--window-size=1200,900"):
            options.add_argument(flag)
        browser = webdriver.Remote(command_executor=f"http://{forwarder.address[0]}:{forwarder.address[1]}",
                                   options=options)
        browser.set_page_load_timeout(WAIT)
        yield {"hub": hub, "sim": sim, "browser": browser}
    finally:
        if browser:
            browser.quit()
        if forwarder:
            forwarder.close()
        driver_proc.send_signal(signal.SIGTERM)
        driver_proc.wait(10)
        driver_log.close()
        shutil.rmtree(profile, ignore_errors=True)
        hub.stop()
        sim.close()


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
        return False


def wait_until(browser, condition, what):
    try:
        return WebDriverWait(browser, WAIT).until(lambda b: condition(b))
    except Exception as e:
        raise AssertionError(f"{what} (page text: {browser.find_element(By.TAG_NAME, 'body').text!r})") from e


def curl(hub, path):
    r = hub.ns_run(["curl", "-s", "--max-time", "10", f"http://127.0.0.1:4444{path}"])
    return r.stdout.decode("latin-1")


def value_cell(browser, serial, function_id):
    cells = browser.find_elements(By.CSS_SELECTOR, f'td[data-hwid="{serial}.{function_id}"]')
    return cells[0].text if cells else None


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
        assert '"logicalName":"labhub"' in curl(ui["hub"], "/api/module.json")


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
        link = wait_until(b, lambda b: b.find_element(By.LINK_TEXT, SERIAL_A), "the device link")
        link.click()
        wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, 'table[data-function="temperature1"]'),
                   "the device's functions read through the relay")
        table = b.find_element(By.CSS_SELECTOR, 'table[data-function="temperature1"]')
        assert "outside" in table.text
        assert SERIAL_A in b.find_element(By.CSS_SELECTOR, 'table[data-function="module"]').text


def test_api_form_edits_an_attribute(ui):
    with page(ui, "api/module", "apiform") as b:
        row = b.find_element(By.CSS_SELECTOR, "div[name=userVar]")
        row.find_element(By.LINK_TEXT, "edit").click()
        field = row.find_element(By.CSS_SELECTOR, "input.edit")
        field.clear()
        field.send_keys("42", Keys.ENTER)
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "div[name=userVar] dd").text == "42",
                   "the edited value shown")
        assert '"userVar":42' in curl(ui["hub"], "/api/module.json")


def test_files_page_upload_appears_in_listing(ui):
    with page(ui, "files.html", "files") as b:
        # The driver runs on this machine: the path is typed as it is
        # rather than shipped to a remote driver first.
        b.file_detector = UselessFileDetector()
        path = os.path.join(tempfile.mkdtemp(), "note.txt")
        with open(path, "w") as f:
            f.write("hello\n")
        b.find_element(By.ID, "file").send_keys(path)
        b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        wait_until(b, lambda b: b.find_element(By.ID, "uploadStatus").text == "Uploaded.", "the upload")
        assert '"name":"note.txt"' in curl(ui["hub"], "/files.json")
        # This hub has no container: the page says its files are not kept.
        wait_until(b, lambda b: b.find_element(By.ID, "kept").text.startswith("Files are not kept"),
                   "what the page says of keeping files")


def test_firmware_and_callback_pages_show_the_hubs_own_answers(ui):
    with page(ui, "firmware.html", "firmware") as b:
        wait_until(b, lambda b: b.find_element(By.ID, "state").text == "empty", "the firmware state")
        assert b.find_element(By.ID, "message").text == "No firmware uploaded"
    with page(ui, "callback.html", "callback") as b:
        b.find_element(By.ID, "run").click()
        wait_until(b, lambda b: "Bad URL" in b.find_element(By.ID, "out").text, "the callback test answer")


def test_pages_work_behind_the_password(ui):
    # The browser answers the hub's digest challenges with the credentials
    # it was given (as it does after a person typed them into its prompt).
    curl(ui["hub"], "/api/network.json?userPassword=u53r&adminPassword=s3cret")
    assert "401" in ui["hub"].ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                      "http://127.0.0.1:4444/api/module.json"]).stdout.decode()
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
    r = ui["hub"].ns_run(["curl", "-s", "--digest", "-u", "user:u53r", "http://127.0.0.1:4444/api/module.json"])
    assert b'"logicalName":"lockedhub"' in r.stdout


def test_a_hub_that_stops_answering_is_shown(ui):
    # Last: it ends the module's hub.
    with page(ui, "index.html", "hubgone") as b:
        wait_until(b, lambda b: "Live" in b.find_element(By.ID, "live").text, "the live list")
        ui["hub"].stop()
        wait_until(b, lambda b: b.find_element(By.ID, "banner").is_displayed(), "the error banner")
        assert "hub" in b.find_element(By.ID, "banner").text.lower()
