"""The web interface for someone who only looks, in a real browser: with
only an admin password set, no page asks for it until something is
changed (the Firmware page, whose state needs it, asks once and then
offers a button), and the pages fit a laptop's and a phone's screen.

The browser keeps its network events, so that every answer the hub gave
it can be read back: a 401 is a password prompt for a person."""
import asyncio
import contextlib
import json
import threading
import time

import pytest

import cbpeers
from hubtest import Hub, Sim
import test_web_ui
from test_web_ui import PHONE, WAIT, browser_in, cdp, page, shown_text, socket_in, text_of, wait_until
from selenium.webdriver.common.by import By  # noqa: E402

# The browser tests' fixtures (by name, as pytest finds them) and their skip mark.
lab, pytestmark = test_web_ui.lab, test_web_ui.pytestmark

websockets = pytest.importorskip("websockets")

ADMIN = "s3cret"
PLAIN = "VIEWSIM-00001"
LONG = "VIEWSIM-00002"
# 19 characters, the most a logical name holds, wide letters among them.
LONG_NAME = "WestWingMeterRoomW2"
STATE_A, STATE_B = "ClosedByTheOperator", "OpenForMaintenance"
# Longer than the time the Firmware page used to wait before asking again.
QUIET_S = 4


@pytest.fixture(scope="module")
def viewer(tmp_path_factory):
    """A hub with only an admin password set, two simulated devices (one
    with names and relay states as long as they come) and a browser that
    has not been given the password."""
    sim = Sim(["-q"])
    hub = None
    try:
        for command in (f"plug serial={PLAIN} name=bench",
                        f"func serial={PLAIN} id=temperature1 name=outside value=21.5 unit=°C",
                        f"plug serial={LONG} name={LONG_NAME}",
                        f"func serial={LONG} id=temperature1 name=OutsideNorthWall019 value=21.5 unit=°C",
                        f"func serial={LONG} id=relay1 name=IrrigationPumpMain1 value=A states={STATE_A}/{STATE_B}"):
            assert sim.command(command) == "ok", command
        workdir = str(tmp_path_factory.mktemp("viewhub"))
        hub = Hub(["-y"], env={"NODEHARBOR_USB_SIM": sim.folder}, workdir=workdir)
        hub.wait_for(rf"Device {PLAIN} plugged")
        hub.wait_for(rf"Device {LONG} plugged")
        hub.wait_serving()
        cbpeers.configure(hub, adminPassword=ADMIN)
        assert json.loads(cbpeers.curl(hub, path="/info.json").text)["adminPassword"] == "TRUE"
        serial = json.loads(cbpeers.curl(hub, path="/api/module.json").text)["serialNumber"]
        ns_file = f"/proc/{hub.pid}/ns/net"
        with browser_in(ns_file, workdir, network_log=True) as browser:
            yield {"hub": hub, "sim": sim, "browser": browser, "serial": serial, "ns_file": ns_file}
    finally:
        if hub:
            hub.stop()
        sim.close()


class Prompts:
    """Stands in for the person in front of the browser's password prompt:
    every prompt of the page is counted and answered with Cancel, or with
    the credentials in answer. Talks to the page over the browser's
    DevTools connection (headless, a prompt would wait for ever)."""

    def __init__(self, browser, ns_file):
        self.answer = None
        self.count = 0
        self._ns_file = ns_file
        host_port = browser.capabilities["goog:chromeOptions"]["debuggerAddress"]
        self._port = int(host_port.rsplit(":", 1)[1])
        info = cdp(browser, "Target.getTargetInfo", {})
        target = info.get("value", info)["targetInfo"]["targetId"]
        self._url = f"ws://127.0.0.1:{self._port}/devtools/page/{target}"
        self._ready = threading.Event()
        self._loop = None
        self._stop = None
        self._thread = threading.Thread(target=lambda: asyncio.run(self._serve()), daemon=True)
        self._thread.start()
        assert self._ready.wait(WAIT), "no DevTools connection to the page"

    async def _serve(self):
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        sock = socket_in(self._ns_file)
        sock.connect(("127.0.0.1", self._port))
        sock.setblocking(False)
        async with websockets.connect(self._url, sock=sock, max_size=None) as ws:
            calls = iter(range(1, 1 << 30))

            async def call(method, params):
                await ws.send(json.dumps({"id": next(calls), "method": method, "params": params}))
            await call("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]})
            self._ready.set()
            reader = asyncio.ensure_future(self._read(ws, call))
            await self._stop.wait()
            reader.cancel()

    async def _read(self, ws, call):
        async for text in ws:
            message = json.loads(text)
            params = message.get("params", {})
            if message.get("method") == "Fetch.requestPaused":
                await call("Fetch.continueRequest", {"requestId": params["requestId"]})
            elif message.get("method") == "Fetch.authRequired":
                self.count += 1
                reply = {"response": "CancelAuth"} if self.answer is None else {
                    "response": "ProvideCredentials", "username": self.answer[0], "password": self.answer[1]}
                await call("Fetch.continueWithAuth", {"requestId": params["requestId"], "authChallengeResponse": reply})

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)


@pytest.fixture
def prompts(viewer):
    p = Prompts(viewer["browser"], viewer["ns_file"])
    try:
        yield p
    finally:
        p.close()


def answers(browser):
    """(status, url) of every answer the browser received since the last call."""
    out = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.responseReceived":
            response = message["params"]["response"]
            out.append((response["status"], response["url"]))
    return out


def refused(browser):
    return [url for status, url in answers(browser) if status == 401]


@contextlib.contextmanager
def screen(browser, width, mobile, height=900):
    browser.get("about:blank")
    cdp(browser, "Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1,
                                                        "mobile": mobile})
    try:
        yield
    finally:
        cdp(browser, "Emulation.clearDeviceMetricsOverride", {})


def js(browser, script, *args):
    return browser.execute_script(script, *args)


def lines_of(browser, selector):
    """How many lines the text of the element that selector finds takes."""
    return js(browser, "const r = document.createRange(); r.selectNodeContents(document.querySelector(arguments[0]));"
                       "return new Set(Array.from(r.getClientRects(), x => Math.round(x.top))).size;", selector)


def live(b):
    return "Live" in text_of(b, "live")


# What shows that each page has read what it shows.
LOOKED_AT = [
    ("index.html", live),
    ("iframe.html", lambda b: b.find_elements(By.CSS_SELECTOR, f'tr[data-serial="{LONG}"]')),
    ("settings.html", lambda b: b.find_element(By.ID, "httpPort").get_attribute("value")),
    ("logs.html", lambda b: "Listening port 4444" in text_of(b, "log")),
    ("files.html", lambda b: text_of(b, "kept")),
    ("callback.html", lambda b: text_of(b, "url") and text_of(b, "data")),
    ("api", lambda b: b.find_elements(By.CSS_SELECTOR, "dl[name=api]")),
    ("api/module", lambda b: b.find_elements(By.CSS_SELECTOR, "div[name=userVar]")),
    ("webapp.html", lambda b: b.current_url.endswith("/index.html") and live(b)),  # it goes on to the list
]


def test_looking_asks_for_no_password(viewer, prompts):
    b = viewer["browser"]
    answers(b)
    for path, ready in LOOKED_AT:
        with page(viewer, path, f"look-{path.replace('/', '-')}") as b:
            wait_until(b, ready, f"{path} read what it shows")
    with page(viewer, "index.html", "look-device") as b:
        # A device from the list, and the list's "web" link, as a person follows them.
        wait_until(b, lambda b: b.find_elements(By.LINK_TEXT, LONG), "the device in the list")
        js(b, f'document.querySelector(\'tr[data-serial="{LONG}"] a\').click();')
        wait_until(b, lambda b: shown_text(b, '.card[data-fn="relay1"] h2'), "the device's functions")
        assert b.current_url.endswith(f"/device.html#serial={LONG}")
        b.find_element(By.LINK_TEXT, "the device's own pages").click()
        wait_until(b, lambda b: b.find_elements(By.ID, "noownpage"), "the word on the missing page")
        # Another serial on the same page: only the fragment changes.
        b.get(f"http://127.0.0.1:4444/device.html#serial={PLAIN}")
        wait_until(b, lambda b: shown_text(b, '.card[data-fn="temperature1"] h2'), "the other device's functions")
        assert f"({PLAIN})" in text_of(b, "title")
    assert refused(b) == []
    assert prompts.count == 0


def test_device_page_of_the_hub_itself_points_to_its_settings(viewer):
    hub_serial = viewer["serial"]
    with page(viewer, f"device.html#serial={hub_serial}", "thehub") as b:
        wait_until(b, lambda b: b.find_elements(By.ID, "thehub"), "the hub's own serial recognised")
        said = text_of(b, "thehub")
        assert f"{hub_serial} is this hub itself" in said and "is connected" not in said
        assert b.find_element(By.LINK_TEXT, "Settings page").get_attribute("href").endswith("/settings.html")
        assert not b.find_element(By.ID, "banner").is_displayed()
        # It shows no values, so it says nothing of following them.
        time.sleep(QUIET_S)
        assert text_of(b, "live") == ""
    assert refused(b) == []


def test_device_table_fits_its_card_on_a_laptop(viewer):
    b = viewer["browser"]
    with screen(b, 1280, False), page(viewer, "index.html", "laptop-index") as b:
        wait_until(b, lambda b: STATE_A in (shown_text(b, f'td[data-hwid="{LONG}.relay1"]') or ""),
                   "the relay's state meaning")
        wait_until(b, lambda b: shown_text(b, f'td[data-fw="{LONG}"]'), "the device's firmware")
        card = b.find_element(By.ID, "devicetable").find_element(By.XPATH, "./ancestor::div[@class='card']")
        width, room = js(b, "return [arguments[0].scrollWidth, arguments[0].clientWidth];", card)
        assert width <= room, "the device table needs a sideways scroll in its card"
        pages = js(b, "return Array.from(document.querySelectorAll('#devicetable th')).pop()"
                      ".getBoundingClientRect().right;")
        assert pages <= js(b, "return arguments[0].getBoundingClientRect().right;", card)


def test_device_page_opens_on_its_values_on_a_laptop(viewer):
    # What a person looks for first, the functions and their values, is in
    # sight without scrolling; the module's details come after them.
    b = viewer["browser"]
    with screen(b, 1280, False, 800), page(viewer, f"device.html#serial={LONG}", "laptop-device") as b:
        wait_until(b, lambda b: STATE_A in (shown_text(b, '.reading[data-reading="relay1"]') or ""), "the relay")
        boxes = js(b, "return Array.from(document.querySelectorAll('.card.fn'), c => [c.dataset.fn,"
                      " (c.querySelector('.reading') || c).getBoundingClientRect().bottom]);")
        assert [fn for fn, _ in boxes] == ["temperature1", "relay1", "module"]
        assert all(bottom <= 800 for fn, bottom in boxes if fn != "module"), boxes
        assert shown_text(b, '.reading[data-reading="relay1"]') == f"{STATE_A} (A)"


def test_long_names_and_states_read_on_a_phone(viewer):
    b = viewer["browser"]
    with screen(b, PHONE[0], True):
        with page(viewer, "index.html", "phone-long-states") as b:
            cell = f'td[data-hwid="{LONG}.relay1"]'
            wait_until(b, lambda b: STATE_A in (shown_text(b, cell) or ""), "the relay's state meaning")
            # "ClosedByTheOperator (A)": the state in its words, whole, then its letter.
            assert lines_of(b, cell) <= 2
        with page(viewer, f"device.html#serial={LONG}", "phone-long-name") as b:
            field = '.card[data-fn="module"] input[name="logicalName"]'
            wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, field), "the name field")
            value, width, room = js(b, "const f = document.querySelector(arguments[0]);"
                                       "return [f.value, f.scrollWidth, f.clientWidth];", field)
            assert value == LONG_NAME
            assert width <= room, "the end of the name is hidden"
            assert js(b, "return document.documentElement.scrollWidth;") <= PHONE[0]


@pytest.mark.parametrize("path,title", [("api", "API"), ("api/module", "API: module")])
def test_api_form_is_laid_out_for_a_phone(viewer, path, title):
    # The form's head is the hub's fixed bytes; its script asks for the
    # phone's width and names the page.
    b = viewer["browser"]
    with screen(b, PHONE[0], True), page(viewer, path, f"phone-{path.replace('/', '-')}") as b:
        wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, "dl"), "the form")
        assert js(b, "return window.innerWidth;") == PHONE[0]
        assert js(b, "return document.documentElement.scrollWidth;") <= PHONE[0]
        wait_until(b, lambda b: b.title == f"{title} - {viewer['serial']}", "the page's title")


def test_firmware_page_asks_once_then_offers_to_sign_in(viewer, prompts):
    # Last: the browser keeps the password it was given.
    b = viewer["browser"]
    answers(b)
    with page(viewer, "firmware.html", "firmware-signin") as b:
        wait_until(b, lambda b: b.find_element(By.ID, "signin").is_displayed(), "the offer to sign in")
        assert "Firmware update needs the admin password" in text_of(b, "signin")
        # What cannot work without the password is greyed, and says why.
        assert not b.find_element(By.ID, "uploadButton").is_enabled()
        assert text_of(b, "uploadWhy").startswith("Sign in first")
        assert not b.find_element(By.ID, "flash").is_enabled()
        # Opening the page asks for nothing: admin is asked for when the
        # person signs in.
        time.sleep(QUIET_S)
        assert prompts.count == 0
        assert [url for status, url in answers(b) if status == 401] == []
        # What the hub needs to see, and the list's label.
        assert "bootloader" in text_of(b, "howto")
        assert js(b, "return document.getElementById('target').labels[0].textContent;") == \
            "Devices waiting in firmware-update mode:"
        # One click, one prompt; cancelled, the offer stays and nothing
        # asks again by itself.
        b.find_element(By.ID, "signinButton").click()
        wait_until(b, lambda b: prompts.count == 1, "the prompt after the click")
        time.sleep(QUIET_S)
        assert prompts.count == 1
        assert [url for status, url in answers(b) if status == 401] == ["http://127.0.0.1:4444/flash.json?a=state"]
        assert b.find_element(By.ID, "signin").is_displayed()
        # The password typed into the prompt: the state is shown and the offer goes.
        prompts.answer = ("admin", ADMIN)
        b.find_element(By.ID, "signinButton").click()
        wait_until(b, lambda b: b.find_element(By.ID, "state").get_attribute("data-state") == "empty",
                   "the firmware state with the password")
        assert not b.find_element(By.ID, "signin").is_displayed()
        assert prompts.count == 2
        assert b.find_element(By.ID, "uploadButton").is_enabled()
        # Nothing to flash yet: the button is greyed until an image is checked.
        assert not b.find_element(By.ID, "flash").is_enabled()
        assert text_of(b, "flashWhy") == "Upload a firmware image first (step 1): the hub has no checked image."
        # A link of the older form opens the device and becomes the new form.
        b.get(f"http://127.0.0.1:4444/device.html?serial={PLAIN}")
        wait_until(b, lambda b: shown_text(b, '.card[data-fn="temperature1"] h2'), "the device by its old link")
        assert b.current_url.endswith(f"/device.html#serial={PLAIN}")


def test_without_the_password_the_list_says_how_to_sign_in(lab):
    # index.html is served without a password; its styles and scripts are
    # not. A browser whose person cancels the prompt has only the page.
    cbpeers.configure(lab.hub, userPassword="u53r")
    prompts = Prompts(lab.browser, f"/run/netns/{lab.ns}")
    try:
        b = lab.browser
        b.get("http://127.0.0.1:4444/index.html")
        wait_until(b, lambda b: prompts.count >= 1, "the prompt, cancelled")
        notice = b.find_element(By.ID, "noscripts")
        assert notice.is_displayed()
        assert notice.text.startswith("This hub needs its password.")
        assert "user name user and the user password" in notice.text
        assert b.find_element(By.LINK_TEXT, "reload the page").get_attribute("href").endswith("/index.html")
        # Signed in: the scripts run, and the notice goes.
        prompts.answer = ("user", "u53r")
        b.find_element(By.LINK_TEXT, "reload the page").click()
        wait_until(b, live, "the live list with the password")
        assert not b.find_elements(By.ID, "noscripts")
    finally:
        prompts.close()
