"""What the pages say is true, in a real browser: the firmware page's
refusals in words, with the state as it is after a refused flash and
every step whole; a default page the hub does not have is refused; a long
file name or URL stays inside a phone's screen."""
import json

import cbpeers
import zqbgen
from test_web_access import LONG_NAME, axe_violations
import test_web_ui
from test_web_ui import PHONE, accept_confirm, cdp, page, text_of, wait_until
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.remote.file_detector import UselessFileDetector  # noqa: E402

# The browser tests' fixtures (by name, as pytest finds them) and their skip mark.
lab, pytestmark, ui = test_web_ui.lab, test_web_ui.pytestmark, test_web_ui.ui

GOOD = zqbgen.build(flash=[(0, zqbgen.pattern(5000))], product="Bench relay")


def firmware_state(hub):
    return json.loads(cbpeers.curl(hub, path="/flash.json?a=state").text)


def upload_said(b, path):
    """Uploads the file at path on the firmware page: what the page says."""
    before = text_of(b, "uploadStatus")
    b.find_element(By.ID, "image").clear()
    b.find_element(By.ID, "image").send_keys(str(path))
    b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()

    def done(b):
        said = text_of(b, "uploadStatus")
        return said != before and not said.startswith("Uploading") and said
    return wait_until(b, done, f"the upload of {path.name}")


def flash_said(b, serial):
    def offered(b):
        b.find_element(By.ID, "refresh").click()
        return serial in b.execute_script("return Array.from(document.querySelectorAll('#target option'), o => o.value);")
    wait_until(b, offered, f"{serial} offered")
    b.execute_script("document.getElementById('target').value = arguments[0];", serial)
    wait_until(b, lambda b: b.find_element(By.ID, "flash").is_enabled(), "the Flash button")
    b.find_element(By.ID, "flash").click()
    accept_confirm(b)
    return wait_until(b, lambda b: text_of(b, "flashStatus").startswith(("Flashed", "Not flashed")) and
                      text_of(b, "flashStatus"), "the outcome")


def test_firmware_refusals_in_words_and_the_state_after_a_refused_flash(lab, tmp_path):
    hub, sim = lab.hub, lab.sim
    files = {
        "empty.zqb": b"",
        "notes.txt": b"Release notes of the firmware\n",
        "cut.zqb": GOOD[:-10],
        "badserial.zqb": zqbgen.build(flash=[(0, b"\1\2")], serial="S" * 20),
        "other-cpu.zqb": zqbgen.build(flash=[(0, zqbgen.pattern(600))], cpu=zqbgen.OLDER_CPU),
        "good.zqb": GOOD,
    }
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    assert sim.command("plug serial=BOOTSIM1-00001 boot=new") == "ok"
    with page(lab, "firmware.html", "firmware-words") as b:
        b.file_detector = UselessFileDetector()
        wait_until(b, lambda b: b.find_element(By.ID, "state").get_attribute("data-state") == "empty",
                   "the firmware state")
        # No flash yet: no list of steps.
        assert not b.find_element(By.ID, "steps").is_displayed()
        # What is plainly no firmware is refused before it is sent.
        assert upload_said(b, tmp_path / "empty.zqb") == (
            "Not uploaded: empty.zqb is empty (0 bytes): choose the firmware image (.zqb) itself.")
        assert upload_said(b, tmp_path / "notes.txt") == (
            "Not uploaded: notes.txt is not a firmware image: a .zqb file begins with the letters ZQB, this one "
            "does not. Choose the .zqb file made for the device.")
        assert firmware_state(hub)["state"] == "empty"
        # The hub's refusals, in words, without the place in its source.
        assert upload_said(b, tmp_path / "cut.zqb") == (
            "Refused: cut.zqb: the file ends before the size its header gives: it is incomplete (a download or "
            "copy cut short). Get the file again.")
        wait_until(b, lambda b: text_of(b, "state") == "Image refused", "the state")
        assert text_of(b, "message").startswith("the file ends before the size its header gives")
        said = upload_said(b, tmp_path / "badserial.zqb")
        assert said == "Refused: badserial.zqb: its header is damaged (invalid serial): get the file again.", said
        assert "(qprog:" in firmware_state(hub)["message"]  # the hub's own text stays
        assert "qprog" not in b.find_element(By.TAG_NAME, "main").text
        # An image the device refuses: the state names what the image is
        # for, not the device that refused it.
        assert upload_said(b, tmp_path / "other-cpu.zqb").startswith("Image accepted: ")
        said = flash_said(b, "BOOTSIM1-00001")
        assert said == ("Not flashed: the image is not made for this device (its header names another model or "
                        "processor)."), said
        state = firmware_state(hub)
        assert state["state"] == "valid" and state["firmware"] == "BOOTSIM1", state
        wait_until(b, lambda b: text_of(b, "firmware") == "BOOTSIM1", "the state read again")
        assert text_of(b, "lastFlash") == f"BOOTSIM1-00001: {said}"
        assert "qprog" not in b.find_element(By.TAG_NAME, "main").text
        # Every step whole: each once, with its count, its number in sight.
        assert upload_said(b, tmp_path / "good.zqb").startswith("Image accepted: Bench relay")
        assert flash_said(b, "BOOTSIM1-00001") == "Flashed: BOOTSIM1-00001 has its new firmware and has restarted."
        steps = b.execute_script("return Array.from(document.querySelectorAll('#flashlog li'),"
                                 " li => [li.textContent, li.dataset.times || '']);")
        texts = [t for t, _ in steps]
        assert all(a != b_ for a, b_ in zip(texts, texts[1:])), texts
        assert dict(steps)["Erasing flash"], steps
        assert texts[-1] == "Flash succeeded"
        # The widest number ("10." with ten steps and more) fits in the
        # room the list keeps for its numbers.
        room, need = b.execute_script("""
            const ol = document.getElementById('flashlog'), li = ol.querySelector('li');
            const c = document.createElement('canvas').getContext('2d');
            c.font = getComputedStyle(li).font;
            return [parseFloat(getComputedStyle(ol).paddingLeft), c.measureText(Math.max(10, ol.children.length) + '. ').width];""")
        assert need <= room, (need, room)
        found = axe_violations(b)
        assert not found, found


def test_firmware_page_after_a_failed_flash_and_a_reload(lab, tmp_path):
    sim = lab.sim
    (tmp_path / "good.zqb").write_bytes(zqbgen.build(flash=[(0, zqbgen.pattern(8192))], product="Bench relay"))
    (tmp_path / "other.zqb").write_bytes(zqbgen.build(flash=[(0, b"ab" * 100)], serial="OTHERMOD"))
    assert sim.command("plug serial=BOOTSIM1-00001 boot=new") == "ok"
    assert sim.command("fault serial=BOOTSIM1-00001 corrupt-at=0x20010") == "ok"
    with page(lab, "firmware.html", "firmware-failed") as b:
        b.file_detector = UselessFileDetector()
        wait_until(b, lambda b: b.find_element(By.ID, "state").get_attribute("data-state") == "empty", "the state")
        # An image no waiting device takes: said at once.
        said = upload_said(b, tmp_path / "other.zqb")
        assert said.endswith("; no device here takes it: it is for OTHERMOD devices, and none of them waits in "
                             "firmware-update mode."), said
        wait_until(b, lambda b: "no device here takes it" in text_of(b, "state"), "the state")
        assert upload_said(b, tmp_path / "good.zqb").startswith("Image accepted: Bench relay for BOOTSIM1")
        assert flash_said(b, "BOOTSIM1-00001") == "Not flashed: Flash verification failed."
        # The steps in words, the zone's numbers read.
        steps = text_of(b, "flashlog").splitlines()
        assert "Writing part 1 of the image: 8192 bytes at address 0x20000" in steps, steps
        assert not [s for s in steps if s.startswith("Flash zone")], steps
        for reloaded in (False, True):
            if reloaded:
                b.refresh()
            wait_until(b, lambda b: text_of(b, "lastFlash") ==
                       "BOOTSIM1-00001: Not flashed: Flash verification failed.", "the last flash")
            value, failed = b.execute_script("const p = document.getElementById('progress');"
                                             " return [p.value, p.classList.contains('failed')];")
            assert 0 < value < 100 and failed, (reloaded, value)
            assert text_of(b, "percent") == f"{value} %: failed here"
        found = axe_violations(b)
        assert not found, found


def test_a_default_page_the_hub_does_not_have_is_refused(ui):
    hub = ui["hub"]
    # The hub itself keeps the page it had.
    assert json.loads(cbpeers.curl(hub, path="/api/network.json?defaultPage=nosuch.html").text)["defaultPage"] == ""
    with page(ui, "settings.html", "default-page") as b:
        wait_until(b, lambda b: b.find_element(By.ID, "httpPort").get_attribute("value"), "the settings loaded")

        def save_default(name):
            field = b.find_element(By.ID, "defaultPage")
            field.clear()
            field.send_keys(name)
            b.find_element(By.CSS_SELECTOR, "#network button[type=submit]").click()
            return wait_until(b, lambda b: (lambda s: s not in ("", "Saving...") and s)(
                b.find_element(By.CSS_SELECTOR, "#network .status").text), "the save")

        assert save_default("nosuch.html") == (
            'Not saved: the hub has no page or file named "nosuch.html", so its address would open on "not found". '
            "Type the name of one of its pages (such as files.html) or of a file uploaded on the Files page, or "
            "leave the field empty for the device list.")
        assert b.find_element(By.ID, "defaultPage").get_attribute("aria-invalid") == "true"
        # Past the page's own look (a page opened before the file went),
        # the hub refuses it and the page says so.
        b.execute_script("const real = window.fetch; window.fetch = (u, o) => o && o.method === 'HEAD' ?"
                         " Promise.resolve(new Response('', {status: 200})) : real(u, o);")
        assert save_default("gone.html") == (
            'Saved, but not as sent: the hub has no page or file named "gone.html", so the default page stays '
            '"index.html"')
        assert json.loads(cbpeers.curl(hub, path="/api/network.json").text)["defaultPage"] == ""
        assert save_default("files.html") == "Saved."
    root = hub.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "http://127.0.0.1:4444/"])
    assert root.stdout.decode() == "302 http://127.0.0.1:4444/files.html"
    cbpeers.configure(hub, defaultPage="")


LONG_URL = "http://collector.example/" + "x" * 90 + "/in"


def test_long_names_and_urls_stay_on_a_phone_screen(ui):
    hub, b = ui["hub"], ui["browser"]
    assert len(LONG_NAME) == 52
    r = hub.ns_run(["curl", "-s", "-F", f"{LONG_NAME}=@-;filename={LONG_NAME}", "http://127.0.0.1:4444/upload.html"],
                   input=b"long\n")
    assert r.returncode == 0 and LONG_NAME in cbpeers.curl(hub, path="/files.json").text
    cbpeers.curl(hub, path=f"/api/network.json?callbackUrl={LONG_URL}")
    b.get("about:blank")
    cdp(b, "Emulation.setDeviceMetricsOverride", {"width": PHONE[0], "height": PHONE[1], "deviceScaleFactor": 1,
                                                  "mobile": True})
    try:
        for path, ready, cells in (("files.html", f'tr[data-name="{LONG_NAME}"]', f'tr[data-name="{LONG_NAME}"] > td'),
                                   ("callback.html", "#url:not(:empty)", "#url")):
            with page(ui, path, f"phone-long-{path.split('.')[0]}") as b:
                wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, ready), f"{path} drawn")
                # Every cell (Size, CRC, Delete) or the URL in sight, and
                # nothing of the card to scroll sideways.
                boxes = b.execute_script("""
                    return Array.from(document.querySelectorAll(arguments[0]), e => {
                        const card = e.closest('.card'), r = e.getBoundingClientRect();
                        return [r.right, card.getBoundingClientRect().right, card.scrollWidth - card.clientWidth];
                    });""", cells)
                assert boxes and all(right <= card and over <= 0 for right, card, over in boxes), (path, boxes)
                assert b.execute_script("return document.documentElement.scrollWidth;") <= PHONE[0]
    finally:
        cdp(b, "Emulation.clearDeviceMetricsOverride", {})
        cbpeers.configure(hub, callbackUrl="")
        cbpeers.curl(hub, path=f"/files.json?a=del&f={LONG_NAME}")
