"""Pages that say what is true of the hub in a real browser: a log page
left open across a restart, the ports the hub listens on, its up time,
the page a refused sign-in ends on, a password set while pages are open,
a hub that hangs, and result texts a screen reader reads out."""
import contextlib
import json
import os
import re
import signal
import time

import pytest

import cbpeers
from hubtest import Hub
from test_web_access import axe_violations
import test_web_ui
from test_web_ui import PAGES, SERIAL_A, By, browser_in, page, shown_text, text_of, wait_until
from test_web_view import Prompts

# The browser tests' fixtures (by name, as pytest finds them) and their skip mark.
lab, pytestmark, ui = test_web_ui.lab, test_web_ui.pytestmark, test_web_ui.ui


def bad_requests(hub, count):
    """Requests the hub refuses, each logged in two lines ("BREW?")."""
    for _ in range(count):
        s = hub.connect(4444)
        s.sendall(b"BREW /pot HTTP/1.1\r\n\r\n")
        s.recv(1024)
        s.close()


def hub_log(hub):
    """The hub's whole log (it holds less than its ring's 32 KB here) and
    its total: (lines, total)."""
    text = cbpeers.curl(hub, path="/logs.txt?pos=0").text
    mark = text.rindex("\n@")
    body = text[:mark]
    lines = body.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines, int(text[mark + 2:])


def shown_lines(b):
    """The log view's lines: [text, is the restart mark]."""
    return b.execute_script("return Array.from(document.querySelectorAll('#log .line'),"
                            " e => [e.textContent, e.classList.contains('restart')]);")


def after_restart(b):
    lines = shown_lines(b)
    marks = [i for i, (_, restart) in enumerate(lines) if restart]
    return [text for text, _ in lines[marks[-1] + 1:]] if marks else None


@pytest.mark.parametrize("paused", [False, True], ids=["followed", "paused-while-the-new-log-grew"])
def test_log_page_starts_again_at_the_new_log_after_a_restart(lab, paused):
    with page(lab, "logs.html", f"log-restart-{'paused' if paused else 'followed'}") as b:
        wait_until(b, lambda b: "Listening port 4444" in text_of(b, "log"), "the log so far")
        # A hub that has run a while (as hubs do): its up time then tells a
        # new start from the time an answer took.
        time.sleep(max(0, 4 - json.loads(cbpeers.curl(lab.hub, path="/api/module.json").text)["upTime"] / 1000))
        if paused:
            b.find_element(By.ID, "pause").click()
        else:
            # The old log outgrows what the new one holds at its start: the
            # page's position then lies past the new log's end.
            bad_requests(lab.hub, 60)
            wait_until(b, lambda b: text_of(b, "log").count("BREW?") == 60, "the old log's last lines")
        _, old_total = hub_log(lab.hub)
        new = lab.restart()
        if paused:
            # The new log outgrows the page's position before the page reads
            # again: only the new up time tells the restart.
            while hub_log(new)[1] < old_total + 400:
                bad_requests(new, 10)
            b.find_element(By.ID, "pause").click()

        def caught_up(b):
            return after_restart(b) == hub_log(new)[0]
        wait_until(b, caught_up, "the new log whole, from its first line, below the restart mark")
        lines = shown_lines(b)
        marks = [text for text, restart in lines if restart]
        assert len(marks) == 1, lines
        assert re.fullmatch(r"\(The hub started again at \d\d:\d\d:\d\d: its new log follows from its beginning\.\)",
                            marks[0]), marks
        # The old log stays above the mark, the new one starts with its banner.
        before = [text for text, _ in lines[:[r for _, r in lines].index(True)]]
        assert before[0].startswith("Tessaline Nodeharbor") and "Listening port 4444 (IPv4 / non secure)" in before
        assert after_restart(b)[0].startswith("Tessaline Nodeharbor 2.0.45343 Beta")
        wait_until(b, lambda b: text_of(b, "where").startswith("Following the hub's log"), "following again")


@pytest.mark.parametrize("args,https", [(["-P", "8443"], "8443"), (["--no_https"], "off")],
                         ids=["https-moved", "no-https"])
def test_network_card_shows_the_ports_the_hub_listens_on(tmp_path, args, https):
    hub = Hub(["-y", "-p", "8088", *args], workdir=str(tmp_path))
    try:
        hub.wait_serving(8088)
        # A port saved by an older page: the command line still wins.
        code = hub.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                           "http://127.0.0.1:8088/api/network.json?httpPort=9000&persistentSettings=1"]).stdout
        assert code == b"200"
        hub.stop()
        hub = Hub(["-y", "-p", "8088", *args], workdir=str(tmp_path))
        hub.wait_serving(8088)
        with browser_in(f"/proc/{hub.pid}/ns/net", str(tmp_path)) as b:
            b.get("http://127.0.0.1:8088/settings.html")
            wait_until(b, lambda b: text_of(b, "httpPort") == "8088", "the HTTP port the hub listens on")
            assert text_of(b, "httpsPort") == https
            # Nothing on the page edits a port: the hub would not take it.
            assert not b.find_elements(By.CSS_SELECTOR, "#network input[type=number], [name=httpPort], [name=httpsPort]")
            said = text_of(b, "portsFrom")
            assert all(option in said for option in ("-p PORT", "-P PORT", "--only_https", "--no_https")), said
            assert "takes effect when the hub restarts" not in text_of(b, "network")
            # What the card still saves, it saves without a port.
            b.find_element(By.CSS_SELECTOR, "#discoverable option[value='1']").click()
            b.find_element(By.CSS_SELECTOR, "#network button[type=submit]").click()
            wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, "#network .status").text == "Saved.",
                       "the network card saved")
        network = json.loads(hub.ns_run(["curl", "-s", "http://127.0.0.1:8088/api/network.json"]).stdout)
        assert network["discoverable"] == 1 and network["httpPort"] == 8088
    finally:
        hub.stop()


def up_seconds(text):
    """Seconds of an up time as the Devices page writes it ("1 min 5 s")."""
    units = {"d": 86400, "h": 3600, "min": 60, "s": 1}
    parts = re.findall(r"(\d+) (d|h|min|s)\b", text)
    assert parts and " ".join(f"{n} {u}" for n, u in parts) == text, text
    return sum(int(n) * units[u] for n, u in parts)


def test_devices_page_up_time_runs_with_the_hub(ui):
    with page(ui, "index.html", "uptime") as b:
        wait_until(b, lambda b: shown_text(b, "#uptime"), "the hub's up time")
        first = up_seconds(shown_text(b, "#uptime"))
        hub_s = json.loads(cbpeers.curl(ui["hub"], path="/api/module.json").text)["upTime"] / 1000
        assert abs(first - hub_s) <= 2, (first, hub_s)
        # Nothing changes on the hub meanwhile: the page counts on by itself.
        time.sleep(4)
        later = up_seconds(shown_text(b, "#uptime"))
        hub_s = json.loads(cbpeers.curl(ui["hub"], path="/api/module.json").text)["upTime"] / 1000
        # A loaded machine may run the page's timer late, never early.
        assert later - first >= 3 and later <= hub_s + 2, (first, later, hub_s)


@pytest.fixture
def guarded(lab):
    """The lab's hub behind a user password, and the person at the browser's
    prompt (who cancels it unless given an answer)."""
    cbpeers.configure(lab.hub, userPassword="u53r")
    prompts = Prompts(lab.browser, f"/run/netns/{lab.ns}")
    try:
        yield lab.browser, prompts
    finally:
        prompts.close()


def test_a_cancelled_sign_in_says_so_on_every_page_and_can_be_tried_again(guarded):
    b, prompts = guarded
    for path in ("settings.html", "logs.html", "files.html", "firmware.html", "callback.html"):
        before = prompts.count
        b.get(f"http://127.0.0.1:4444/{path}")
        # The person cancels the browser's prompt: the hub's own words, not
        # the browser's bare error page.
        wait_until(b, lambda b: prompts.count > before and b.find_elements(By.TAG_NAME, "h1"), f"{path} refused")
        assert b.title == "Password needed"
        said = b.find_element(By.TAG_NAME, "body").text
        assert said.startswith("The hub needs its password\nThe sign-in was cancelled"), said
        assert "user name user and the user password, or admin and the admin password" in said
    # Try again: the prompt comes back, and with the password the page opens.
    before = prompts.count
    prompts.answer = ("user", "u53r")
    b.find_element(By.LINK_TEXT, "Try again").click()
    wait_until(b, lambda b: b.current_url.endswith("/callback.html") and b.find_elements(By.ID, "brand"),
               "the page signed in")
    assert prompts.count == before + 1


def test_a_refused_sign_in_leads_back_to_the_devices_page(guarded):
    b, _ = guarded
    b.get("http://127.0.0.1:4444/settings.html")
    wait_until(b, lambda b: b.find_elements(By.LINK_TEXT, "Back to the Devices page"), "the refusal's page")
    b.find_element(By.LINK_TEXT, "Back to the Devices page").click()
    wait_until(b, lambda b: b.current_url.endswith("/index.html") and b.find_elements(By.ID, "noscripts"),
               "the Devices page")
    assert b.find_element(By.ID, "noscripts").text.startswith("This hub needs its password.")


def banner(b):
    return b.execute_script("const e = document.getElementById('banner');"
                            " return e.classList.contains('shown') ? e.textContent : '';")


def prompts_while(prompts, seconds):
    """The browser's password prompts during the next seconds."""
    before = prompts.count
    time.sleep(seconds)
    return prompts.count - before


# A page open when a user password is set elsewhere: one prompt, then the
# page waits for the person instead of asking again after each Cancel.
@pytest.mark.parametrize("path,ready", [
    ("logs.html", lambda b: text_of(b, "where").startswith("Following")),
    ("index.html", lambda b: b.find_elements(By.CSS_SELECTOR, "#live") and "Live" in text_of(b, "live")),
], ids=["log", "devices"])
def test_a_password_set_elsewhere_stops_the_polls_until_the_person_signs_in(lab, path, ready):
    b = lab.browser
    prompts = Prompts(b, f"/run/netns/{lab.ns}")
    try:
        b.get(f"http://127.0.0.1:4444/{path}")
        wait_until(b, ready, "the page following the hub")
        cbpeers.configure(lab.hub, userPassword="u53r")
        wait_until(b, lambda b: prompts.count >= 1, "the first prompt")
        assert prompts_while(prompts, 12) <= 1
        wait_until(b, lambda b: b.find_element(By.ID, "signInBar").is_displayed(), "the Sign in button")
        # The hub's cause is unknown to the page: both accounts are named.
        said = banner(b) + " " + text_of(b, "signInBar")
        assert "user name user and the user password, or admin and the admin password" in said, said
        assert "user name admin and the admin password" not in said, said
        found = axe_violations(b)
        assert not found, found
        prompts.answer = ("user", "u53r")
        b.find_element(By.ID, "signInBarButton").click()
        wait_until(b, lambda b: not b.find_element(By.ID, "signInBar").is_displayed(), "signed in")
        wait_until(b, ready, "the page following the hub again")
    finally:
        prompts.close()


def test_signed_in_as_user_no_page_asks_for_admin_on_opening(lab):
    cbpeers.configure(lab.hub, userPassword="u53r")
    lab.hub.ns_run(["curl", "-s", "--digest", "-u", "user:u53r",
                    "http://127.0.0.1:4444/api/network.json?adminPassword=adm1n"], check=True)
    b = lab.browser
    prompts = Prompts(b, f"/run/netns/{lab.ns}")
    try:
        prompts.answer = ("user", "u53r")
        paths = ["index.html", "settings.html", "logs.html", "files.html", "callback.html", f"device.html#serial={SERIAL_A}",
                 "firmware.html"]
        asked = []
        for path in paths:
            before = prompts.count
            b.get(f"http://127.0.0.1:4444/{path}")
            wait_until(b, lambda b: b.find_elements(By.ID, "brand") and text_of(b, "brand") != "Nodeharbor",
                       f"{path} open")
            time.sleep(2)
            asked.append((path, prompts.count - before))
        # The sign-in as user on the first page (the browser answers each
        # request then in flight); no page after it asks again.
        assert asked[0][1] >= 1 and not [n for _, n in asked[1:] if n], asked
        signed_in = prompts.count
        # On the firmware page admin is asked for when the person signs in.
        assert b.find_element(By.ID, "signin").is_displayed()
        prompts.answer = ("admin", "adm1n")
        b.find_element(By.ID, "signinButton").click()
        wait_until(b, lambda b: b.find_element(By.ID, "state").get_attribute("data-state") == "empty",
                   "the firmware state")
        assert prompts.count > signed_in
        assert not b.find_element(By.ID, "signin").is_displayed()
    finally:
        prompts.close()


@contextlib.contextmanager
def hung(hub):
    """The hub stopped without going away: its connections stay open."""
    os.kill(hub.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(hub.pid, signal.SIGCONT)


# A hung hub is said to be out of reach within a time a person waits for
# (the hub is stopped well past it); a save in flight does not end as saved.
HUNG_S = 40


def test_a_hub_that_hangs_is_said_not_to_answer(lab):
    b = lab.browser
    b.get("http://127.0.0.1:4444/logs.html")
    wait_until(b, lambda b: text_of(b, "where").startswith("Following"), "the log followed")
    with hung(lab.hub):
        start = time.monotonic()
        while "does not answer" not in banner(b):
            assert time.monotonic() - start < HUNG_S, (text_of(b, "where"), banner(b))
            time.sleep(0.5)
        assert not text_of(b, "where").startswith("Following")
    wait_until(b, lambda b: text_of(b, "where").startswith("Following") and not banner(b), "following again")

    b.get("http://127.0.0.1:4444/settings.html")
    wait_until(b, lambda b: b.find_element(By.ID, "logicalName").get_attribute("value") is not None and
               text_of(b, "brand") != "Nodeharbor", "the settings read")
    field = b.find_element(By.ID, "logicalName")
    field.clear()
    field.send_keys("hung-hub")
    with hung(lab.hub):
        b.find_element(By.CSS_SELECTOR, "form#identity button[type=submit]").click()
        start = time.monotonic()

        def said(b):
            return b.find_element(By.CSS_SELECTOR, "form#identity .status").text
        while said(b) in ("", "Saving..."):
            assert time.monotonic() - start < HUNG_S, said(b)
            time.sleep(0.5)
        assert said(b).startswith("Not saved: the hub does not answer"), said(b)


def live(b, element_id):
    return b.execute_script("const e = document.getElementById(arguments[0]);"
                            " return [e.getAttribute('role'), e.getAttribute('aria-live')];", element_id)


def test_result_texts_are_live_regions_on_every_page(ui):
    b = ui["browser"]
    for path in PAGES + [f"device.html?serial={SERIAL_A}"]:
        with page(ui, path, f"live-{path.split('.')[0]}") as b:
            wait_until(b, lambda b: text_of(b, "brand") != "Nodeharbor", f"{path} drawn")
            regions = b.execute_script("""
                return Array.from(document.querySelectorAll('.status, .outcome'),
                                  e => [e.id || e.className, e.getAttribute('role'), e.getAttribute('aria-live')]);""")
            assert all(role == "status" and how in ("polite", "assertive") for _, role, how in regions), (path, regions)
            errors = b.execute_script("return Array.from(document.querySelectorAll('[role=alert]'), e => e.id);")
            assert "banner" in errors, (path, errors)
    # Read out as results come: a success politely, a refusal at once.
    with page(ui, "settings.html", "live-settings-save") as b:
        wait_until(b, lambda b: text_of(b, "brand") != "Nodeharbor", "the settings read")
        b.find_element(By.CSS_SELECTOR, "form#identity button[type=submit]").click()
        status = b.find_element(By.CSS_SELECTOR, "form#identity .status")
        wait_until(b, lambda b: status.text in ("Saved.", "Nothing to change."), "the save")
        assert (status.get_attribute("role"), status.get_attribute("aria-live")) == ("status", "polite")
    with page(ui, "firmware.html", "live-firmware") as b:
        wait_until(b, lambda b: b.find_element(By.ID, "state").get_attribute("data-state"), "the firmware state")
        assert live(b, "uploadStatus") == ["status", "polite"]
        b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        assert text_of(b, "uploadStatus") == "Choose a firmware file (.zqb) first."
        assert live(b, "uploadStatus") == ["status", "assertive"]


def test_the_device_log_page_tells_a_device_restart_by_its_up_time(lab):
    serial = "LOGSIM01-00001"
    lab.plug([f"plug serial={serial}", f"log serial={serial} line=first-line"], [serial])
    b = lab.browser
    b.get(f"http://127.0.0.1:4444/logs.html#serial={serial}")
    wait_until(b, lambda b: "first-line" in text_of(b, "log"), "the device log")
    time.sleep(10)  # three reads and more
    lines = shown_lines(b)
    assert not any(restart for _, restart in lines), lines
    assert [t for t, _ in lines].count("first-line") == 1, lines
    # Plugged again while the page is paused: the device starts again, its
    # up time from 0, and its new log outgrows the old one before the page
    # reads again: only the up time tells the restart.
    b.find_element(By.ID, "pause").click()
    assert lab.sim.command(f"unplug serial={serial}") == "ok"
    lab.hub.wait_for(rf"Device {serial} unplugged")
    assert lab.sim.command(f"plug serial={serial}") == "ok"
    lab.hub.wait_for(rf"Device {serial} plugged[\s\S]*Device {serial} plugged")
    for i in range(3):
        assert lab.sim.command(f"log serial={serial} line=second-life-{i}") == "ok"
    b.find_element(By.ID, "pause").click()
    wait_until(b, lambda b: "second-life-2" in text_of(b, "log"), "the new log")
    time.sleep(7)
    marks = [t for t, restart in shown_lines(b) if restart]
    assert len(marks) == 1 and marks[0].startswith("(The device started again at "), marks
