"""Accessibility of the hub's own pages in a real browser: axe-core (the
version pinned in tests/package.json, installed by
scripts/setup-web-checks.sh) run over every page at a desktop's and a
phone's width finds nothing."""
import json
import os

import pytest

import cbpeers
import test_web_ui
from test_web_ui import PAGES, PHONE, SERIAL_B, cdp, page, text_of, wait_until
from selenium.webdriver.common.by import By  # noqa: E402

# The browser tests' fixtures (by name, as pytest finds them) and their skip mark.
lab, pytestmark, ui = test_web_ui.lab, test_web_ui.pytestmark, test_web_ui.ui

AXE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "node_modules", "axe-core",
                   "axe.min.js")
LONG_NAME = "a-file-name-of-fifty-two-characters-for-a-phone1.txt"  # the longest the hub keeps
DESKTOP = (1280, 900)


def axe_violations(b):
    """axe-core's violations on the page as it is now: [(rule, [target, summary]...)]."""
    with open(AXE, encoding="utf-8") as f:
        b.execute_script(f.read())
    b.set_script_timeout(60)
    found = b.execute_async_script("""
        const done = arguments[arguments.length - 1];
        // WCAG 2.2 A and AA, the best practices and the experimental rules.
        const tags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice", "experimental"];
        axe.run(document, {runOnly: {type: "tag", values: tags}, resultTypes: ["violations"]})
           .then(r => done(r.violations.map(v => [v.id, v.nodes.map(n => [n.target.join(" "), n.failureSummary])])))
           .catch(e => done([["axe failed", [[String(e), ""]]]]));""")
    return found


def ready(b, path):
    if path.startswith("api"):
        # The form's script has laid it out.
        wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, "main h1"), "the form's heading")
        return
    wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, "header nav a"), "the menu")
    if path.startswith(("index", "device")):
        wait_until(b, lambda b: "Live" in (text_of(b, "live") or ""), "the page's data")
    if path.startswith("files"):
        wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, f'tr[data-name="{LONG_NAME}"]'), "the file list")
    if path.startswith("firmware"):
        wait_until(b, lambda b: b.find_element(By.ID, "state").get_attribute("data-state"), "the firmware state")


@pytest.fixture(scope="module")
def stored(ui):
    assert os.path.exists(AXE), "axe-core is missing: run scripts/setup-web-checks.sh"
    hub = ui["hub"]
    r = hub.ns_run(["curl", "-s", "-F", f"{LONG_NAME}=@-;filename={LONG_NAME}", "http://127.0.0.1:4444/upload.html"],
                   input=b"long\n")
    assert r.returncode == 0
    assert LONG_NAME in [f["name"] for f in json.loads(cbpeers.curl(hub, path="/files.json").text)]
    return ui


@pytest.mark.parametrize("size", [DESKTOP, PHONE], ids=["desktop", "phone"])
@pytest.mark.parametrize("path", PAGES + [f"device.html?serial={SERIAL_B}", "iframe.html", "api", "api/module",
                                          "api/services"])
def test_no_accessibility_violation(stored, path, size):
    b = stored["browser"]
    b.get("about:blank")
    cdp(b, "Emulation.setDeviceMetricsOverride", {"width": size[0], "height": size[1], "deviceScaleFactor": 1,
                                                  "mobile": size == PHONE})
    try:
        with page(stored, path, f"axe-{path.split('.')[0].replace('/', '-')}-{size[0]}") as b:
            if path != "iframe.html":
                ready(b, path)
            else:
                wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, "tr[data-serial]"), "the device list")
            found = axe_violations(b)
            assert not found, "\n".join(f"{rule}: {target}: {why}" for rule, nodes in found for target, why in nodes)
    finally:
        cdp(b, "Emulation.clearDeviceMetricsOverride", {})


def on_screen(b, size):
    b.get("about:blank")
    cdp(b, "Emulation.setDeviceMetricsOverride", {"width": size[0], "height": size[1], "deviceScaleFactor": 1,
                                                  "mobile": size == PHONE})


def test_a_device_gone_offline_reads_at_both_sizes(lab):
    # Greyed, yet readable: the list's row and the device's page.
    cases = [(size, path, f"GREYSIM-0000{n}") for n, (size, path) in enumerate(
        (size, path) for size in (DESKTOP, PHONE) for path in ("index.html", "device.html"))]
    commands = []
    for _, _, serial in cases:
        commands += [f"plug serial={serial} name=bench", f"func serial={serial} id=relay1 value=A states=off/on"]
    lab.plug(commands, [serial for _, _, serial in cases])
    b = lab.browser
    for size, path, serial in cases:
        on_screen(b, size)
        target = f"device.html#serial={serial}" if path == "device.html" else path
        try:
            with page(lab, target, f"axe-offline-{path.split('.')[0]}-{size[0]}") as b:
                ready(b, target)
                state = "#online" if path == "device.html" else f'tr[data-serial="{serial}"] [data-online]'
                wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, state), "the device")
                assert lab.sim.command(f"unplug serial={serial}") == "ok"
                wait_until(b, lambda b: b.execute_script(
                    "const e = document.querySelector(arguments[0]); return e && e.textContent.startsWith('Offline');",
                    state), "the device offline")
                found = axe_violations(b)
                assert not found, "\n".join(f"{rule}: {target}: {why}" for rule, nodes in found for target, why in nodes)
        finally:
            cdp(b, "Emulation.clearDeviceMetricsOverride", {})
