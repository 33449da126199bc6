"""The hub's forms in a real browser: refusals said in words, names that
keep to what the hub and its devices store, logs that read as text, and
the settings form's layout and callback checks. Fixtures and helpers come
from test_web_ui (a hub with two simulated devices and a browser in its
namespace; a hub of its own that can be stopped)."""
import json
import os
import re

import pytest

import cbpeers
import test_web_ui
from test_web_ui import (SERIAL_A, UselessFileDetector, accept_confirm, By, on_drawn_element, page,
                         shown_text, text_of, type_into, wait_until)

# The browser tests' fixtures, by name as pytest finds them.
lab, pytestmark, ui = test_web_ui.lab, test_web_ui.pytestmark, test_web_ui.ui

ADMIN = "s3cret"


def status_of(b, form_id):
    return b.find_element(By.CSS_SELECTOR, f"#{form_id} .status").text


def submit(b, form_id):
    b.find_element(By.CSS_SELECTOR, f"#{form_id} button[type=submit]").click()


def module_name(hub):
    return json.loads(cbpeers.curl(hub, path="/api/module.json").text)["logicalName"]


def rename_hub(b):
    field = wait_until(b, lambda b: b.find_element(By.ID, "httpPort").get_attribute("value") and
                       b.find_element(By.ID, "logicalName"), "the settings loaded")
    field.clear()
    field.send_keys("guarded")
    submit(b, "identity")


def delete_file(b):
    row = wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, 'tr[data-name="kept.txt"]'), "the file listed")
    row.find_element(By.TAG_NAME, "button").click()
    accept_confirm(b)


# Each page's change, made without the admin password the hub asks for:
# (page, the action, the element that answers, its first words).
GUARDED = [
    ("settings.html", rename_hub, "#identity .status", "Not saved: "),
    ("files.html", delete_file, "#filesStatus", "kept.txt not deleted: "),
]

# The browser asks the person for the password the hub's challenge names;
# these pages' requests then go without any, as after the person closed
# that prompt, and the hub's own refusal comes back to the page.
NO_PROMPT = "const f = window.fetch; window.fetch = (u, o) => f(u, Object.assign({}, o, {credentials: 'omit'}));"


def test_refusals_say_what_happened_and_what_to_do(lab, tmp_path):
    hub = lab.hub
    # More than the hub's flash holds: the hub's own answer, in words.
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(3 * 1024 * 1024))
    with page(lab, "files.html", "refused-big") as b:
        b.file_detector = UselessFileDetector()
        b.find_element(By.ID, "file").send_keys(str(big))
        submit(b, "upload")
        wait_until(b, lambda b: text_of(b, "uploadStatus").startswith("Not stored: "), "the refusal")
        assert text_of(b, "uploadStatus") == (
            "Not stored: big.bin (big.bin is too big: the hub's file storage has no room left for it. Delete files to "
            "make room, or choose a smaller file.)")
    r = hub.ns_run(["curl", "-s", "-F", "kept.txt=@-;filename=kept.txt", "http://127.0.0.1:4444/upload.html"],
                   input=b"kept\n")
    assert r.returncode == 0
    cbpeers.configure(hub, adminPassword=ADMIN)
    for path, act, where, start in GUARDED:
        with page(lab, path, f"refused-{path.split('.')[0]}") as b:
            # The page has learnt that an admin password guards changes.
            wait_until(b, lambda b: b.execute_script("return document.getElementById('brand').textContent") !=
                       "Nodeharbor", "the page's frame")
            b.execute_script(NO_PROMPT)
            act(b)
            wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, where).text.startswith(start), f"{path}: refused")
            said = b.find_element(By.CSS_SELECTOR, where).text
            assert said == (f"{start}this needs the admin password: try again and, when the browser asks, sign in "
                            "with the user name admin and the admin password."), (path, said)
    assert module_name(hub) != "guarded"
    assert '"name":"kept.txt"' in cbpeers.curl(hub, path="/files.json").text
    # A hub that has stopped: the page says so, not that a fetch failed.
    with page(lab, "settings.html", "refused-nohub") as b:
        wait_until(b, lambda b: b.find_element(By.ID, "httpPort").get_attribute("value"), "the settings loaded")
        hub.stop()
        lab.hub = None
        field = b.find_element(By.ID, "logicalName")
        field.clear()
        field.send_keys("gone")
        submit(b, "identity")
        wait_until(b, lambda b: status_of(b, "identity").startswith("Not saved: "), "the failure said")
        assert status_of(b, "identity") == ("Not saved: the hub does not answer: check that it still runs and that "
                                            "this computer reaches it, then try again.")


# What the shared refusal says of answers a page meets rarely; the
# statuses the hub really answers are met above.
REFUSALS = [
    ({"status": 404, "statusText": "Not found"}, "the device", "the device is gone: the device was unplugged, or the hub "
     "no longer has it. Reload the page to see what is there now."),
    ({"status": 413, "statusText": "Payload Too Large"}, "big.bin", "big.bin is too big for the hub: choose a smaller "
     "one, or delete files to make room."),
    ({"status": 503, "statusText": "Unavailable"}, "the settings", "the hub is busy just now: try again in a moment."),
    ({"status": 414, "statusText": "Bad URI"}, "the settings", "the request for the settings is too long for the hub: "
     "shorten the texts you typed."),
    ({"status": 500, "statusText": "Internal Server Error"}, "the log", "the hub refused it (its answer: 500 Internal "
     "Server Error)."),
    ({"badAnswer": True}, "the log", "the hub's answer could not be read: reload the page and try again."),
    ({"status": 401, "held": True}, "the log", "this page waits until you sign in. Choose Sign in and, when the "
     "browser asks, give the user name user and the user password, or admin and the admin password."),
    ({"noAnswer": True, "sent": True}, "the settings", "the hub does not answer: check that it still runs and that "
     "this computer reaches it. It may still make the change when it answers again: reload the page then to see "
     "what it holds."),
]


def test_the_shared_refusal_words_each_kind_of_answer(ui):
    with page(ui, "files.html", "refusal-words") as b:
        for error, what, words in REFUSALS:
            said = b.execute_script("const e = Object.assign(new Error('raw'), arguments[0]);"
                                    "return Hub.refusal(e, arguments[1]);", error, what)
            assert said == words, error


def test_a_stream_its_caller_stops_ends(ui):
    # The notification stream never ends by itself: only the caller's stop
    # (a tab handing over, its own silence watchdog) ends it.
    with page(ui, "files.html", "stream-stop") as b:
        b.set_script_timeout(30)
        said = b.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const stop = new AbortController();
            let pieces = 0;
            const started = performance.now();
            Hub.stream("/not.zqb", () => { pieces++; }, {signal: stop.signal},
                       () => setTimeout(() => stop.abort(), 500))
               .then(() => done(["ended", 0]), e => done([e.name, Math.round(performance.now() - started)]));""")
        assert said[0] == "AbortError" and said[1] < 10000, said


def device_name(hub):
    return json.loads(cbpeers.curl(hub, path=f"/bySerial/{SERIAL_A}/api/module.json").text)["logicalName"]


def test_names_keep_to_the_characters_a_name_may_hold(ui):
    hub = ui["hub"]
    before = device_name(hub)
    with page(ui, f"device.html?serial={SERIAL_A}", "name-device") as b:
        wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, '.card.fn[data-fn="module"] input[name=logicalName]'),
                   "the device's name field")
        rule = b.find_element(By.CSS_SELECTOR, '.card.fn[data-fn="module"] form.edit .hint').text
        assert rule == "letters A-Z and a-z, digits, '-' and '_'; at most 19"
        selector = '.card.fn[data-fn="module"] input[name=logicalName]'

        def typed(b):
            field = b.find_element(By.CSS_SELECTOR, selector)
            field.clear()
            field.send_keys("pumpé")
        on_drawn_element(b, typed, "the name typed")
        b.find_element(By.CSS_SELECTOR, 'button[aria-label="Set the logical name of the module"]').click()
        key = '[data-said="module.logicalName"]'
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, key).text.startswith("Not sent"), "the refusal")
        assert b.find_element(By.CSS_SELECTOR, key).text == (
            "Not sent: \"é\" cannot be part of a name: use only letters A-Z and a-z, digits, '-' and '_'; "
            "at most 19.")
        assert device_name(hub) == before
        # What was typed stays, marked, after the refusal.
        assert js_field(b, selector) == ["pumpé", "true"]
        # A 20th character is let in, and the field says at once why the
        # name will not be taken; nothing is sent.
        type_into(b, selector, "a" * 20, "a name one too long")
        wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, key).text.startswith("Not sent"), "the long name")
        assert b.find_element(By.CSS_SELECTOR, key).text == (
            "Not sent: the name has 20 characters: at most 19 are kept.")
        assert js_field(b, selector) == ["a" * 20, "true"]
        assert shown_text(b, '.card.fn[data-fn="module"] form.edit .hint') == (
            "Will not be taken: the name has 20 characters: at most 19 are kept.")
        assert device_name(hub) == before
        type_into(b, selector, "pump_2-b", "a name that keeps to the rule")
        # The card is drawn anew once the hub tells of the new name: the text
        # is read in the wait, which asks again for a redrawn element.
        said = wait_until(b, lambda b: (t := b.find_element(By.CSS_SELECTOR, key).text).startswith("Done") and t,
                          "the name taken")
        assert said == 'Done: the device says the logical name is now "pump_2-b".'
        assert js_field(b, selector) == ["pump_2-b", None]
        assert device_name(hub) == "pump_2-b"
    with page(ui, "settings.html", "name-hub") as b:
        field = wait_until(b, lambda b: b.find_element(By.ID, "httpPort").get_attribute("value") and
                           b.find_element(By.ID, "logicalName"), "the settings loaded")
        assert text_of(b, "logicalNameRule") == "letters A-Z and a-z, digits, '-' and '_'; at most 19"
        old = module_name(hub)
        for typed, why in (("hübsch", '"ü" cannot be part of a name: use only letters A-Z and a-z, digits, '
                                      "'-' and '_'; at most 19."),
                           ("my hub", "a space cannot be part of a name: use only letters A-Z and a-z, digits, '-' "
                                      "and '_'; at most 19."),
                           ("h" * 20, "the name has 20 characters: at most 19 are kept.")):
            field.clear()
            field.send_keys(typed)
            assert text_of(b, "logicalNameRule") == f"Will not be taken: {why}"
            submit(b, "identity")
            wait_until(b, lambda b: status_of(b, "identity").startswith("Not saved"), f"{typed} refused")
            assert status_of(b, "identity") == f"Not saved: {why}"
            assert js_field(b, "#logicalName") == [typed, "true"]
            assert module_name(hub) == old
        field.clear()
        field.send_keys("huebsch")
        submit(b, "identity")
        wait_until(b, lambda b: status_of(b, "identity") == "Saved.", "the name saved")
        assert module_name(hub) == "huebsch"
        # The header names the hub as it is now, without a reload.
        wait_until(b, lambda b: text_of(b, "brand") == "huebsch", "the header's new name")
        assert b.title.endswith(" - huebsch") and b.title.count(" - ") == 1


def js_field(b, selector):
    """[value, aria-invalid] of the field that selector finds."""
    return b.execute_script("const f = document.querySelector(arguments[0]);"
                            "return [f.value, f.getAttribute('aria-invalid')];", selector)


def test_logs_read_as_text(ui):
    hub, sim = ui["hub"], ui["sim"]
    # More than the hub holds, so that its log starts with a gap.
    body = "".join(f"filler line {i:05d} of the test\n" for i in range(1200)).encode()
    r = hub.ns_run(["curl", "-s", "-F", "logs.txt=@-;filename=logs.txt", "http://127.0.0.1:4444/upload.html"],
                   input=body)
    assert r.returncode == 0
    assert cbpeers.curl(hub, path="/logs.txt?pos=0").text.startswith("[...]\n")
    with page(ui, "logs.html", "log-text") as b:
        wait_until(b, lambda b: "filler line 01199" in text_of(b, "log"), "the log so far")
        shown = text_of(b, "log")
        assert shown.startswith("(Older lines are no longer held: the hub keeps only its newest ones.)\n"), shown[:80]
        assert "[...]" not in shown and not re.search(r"@\d+\s*$", shown)
        assert "position" not in text_of(b, "where")
        assert re.fullmatch(r"The hub keeps no times in this log: the time beside a line is when this page received "
                            r"it; lines without one were already logged when the page opened at \d\d:\d\d:\d\d\.",
                            text_of(b, "note"))
        s = hub.connect(4444)
        s.sendall(b"STAMPME /pot HTTP/1.1\r\n\r\n")
        s.recv(1024)
        s.close()
        wait_until(b, lambda b: "STAMPME?" in text_of(b, "log"), "the new line")
        stamps = b.execute_script("return Array.from(document.querySelectorAll('#log .line'),"
                                  "l => [l.textContent, l.dataset.at || ''])")
        assert dict(stamps)["STAMPME?"] and re.fullmatch(r"\d\d:\d\d:\d\d", dict(stamps)["STAMPME?"])
        assert dict(stamps)["filler line 01199 of the test"] == ""
    # A device's log, from its page's link: lines as text, no position mark.
    assert sim.command(f'log serial={SERIAL_A} line="relay wore out"') == "ok"
    assert sim.command(f'log serial={SERIAL_A} line="relay replaced"') == "ok"
    assert "relay replaced" in cbpeers.curl(hub, path=f"/bySerial/{SERIAL_A}/logs.txt").text
    with page(ui, f"device.html?serial={SERIAL_A}", "log-device") as b:
        on_drawn_element(b, lambda b: b.find_element(By.LINK_TEXT, "its log").click(), "the log link")
        wait_until(b, lambda b: "relay replaced" in text_of(b, "log"), "the device's log")
        assert text_of(b, "heading") == f"Log of {SERIAL_A}"
        lines = text_of(b, "log").splitlines()
        assert lines[-2:] == ["relay wore out", "relay replaced"], lines
        assert "@" not in text_of(b, "log")


def field_boxes(b):
    return b.execute_script(
        "return Array.from(document.querySelectorAll('form.settings .row > input:not([type=checkbox]),"
        " form.settings .row > select'), e => {const r = e.getBoundingClientRect();"
        " return [e.id, Math.round(r.left), Math.round(r.width)];});")


def test_settings_fields_line_up_and_show_their_texts(ui):
    with page(ui, "settings.html", "settings-layout") as b:
        wait_until(b, lambda b: b.find_element(By.ID, "httpPort").get_attribute("value"), "the settings loaded")
        boxes = field_boxes(b)
        assert {left for _, left, _ in boxes} == {boxes[0][1]}, boxes
        assert {width for _, _, width in boxes} == {boxes[0][2]}, boxes
        # The placeholder of the callback password is shown whole.
        room, needed = b.execute_script(
            "const e = document.getElementById('callbackSecret'); const s = getComputedStyle(e);"
            "const c = document.createElement('canvas').getContext('2d'); c.font = s.font;"
            "return [e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight),"
            " c.measureText(e.placeholder).width];")
        assert needed <= room, (needed, room)
        # The encodings by names a person reads; the values stay the hub's.
        options = b.execute_script("return Array.from(document.getElementById('callbackEncoding').options,"
                                   " o => [o.value, o.text]);")
        assert [v for v, _ in options] == [str(i) for i in range(13)]
        assert options[0][1] == "Form fields (FORM)" and options[9][1] == "MQTT", options
        assert "tcp://broker:1883/?root=home/hub" in text_of(b, "mqttHint")


# The pages' fields (on the Firmware page: its file chooser).
@pytest.mark.parametrize("path", ["settings.html", "files.html", "firmware.html#image"])
def test_every_control_has_a_label(ui, path):
    path, _, only = path.partition("#")
    with page(ui, path, f"labels-{path.split('.')[0]}") as b:
        unlabelled = b.execute_script(
            "return Array.from(document.querySelectorAll('main input, main select, main textarea'))"
            ".filter(e => !arguments[0] || e.id === arguments[0])"
            ".filter(e => !(e.labels && e.labels.length) && !e.getAttribute('aria-label')).map(e => e.id);", only)
        assert unlabelled == []


def set_callback(hub, url, encoding):
    cbpeers.curl(hub, path=f"/api/network.json?callbackUrl={url}&callbackEncoding={encoding}")


@pytest.mark.parametrize("stored,stored_encoding,typed,note,offer,fitting", [
    ("tcp://127.0.0.1:1883/", 9, "http://127.0.0.1:9/in",
     "The encoding MQTT needs a tcp:// or tcps:// URL (an MQTT broker): to this URL the hub would send nothing.",
     "Use JSON, values as texts", 1),
    ("http://127.0.0.1:9/in", 1, "tcp://127.0.0.1:1883/",
     "A tcp:// URL is an MQTT broker's: the hub publishes to it with the encoding MQTT, not JSON, values as texts.",
     "Use MQTT", 9),
], ids=["broker-to-http", "http-to-broker"])
def test_callback_url_and_encoding_must_fit(ui, stored, stored_encoding, typed, note, offer, fitting):
    hub = ui["hub"]
    set_callback(hub, stored, stored_encoding)
    try:
        with page(ui, "settings.html", "callback-fit") as b:
            field = wait_until(b, lambda b: b.find_element(By.ID, "callbackUrl").get_attribute("value") == stored and
                               b.find_element(By.ID, "callbackUrl"), "the settings loaded")
            assert not b.find_element(By.ID, "callbackFit").is_displayed()
            field.clear()
            field.send_keys(typed)
            wait_until(b, lambda b: b.find_element(By.ID, "callbackFit").is_displayed(), "the misfit said")
            assert text_of(b, "callbackFitText") == note
            assert text_of(b, "callbackFitUse") == offer
            # A broker's URL or the encoding MQTT: no HTTP request, no method.
            assert not b.find_element(By.ID, "callbackMethod").is_displayed()
            # Saved as it stands, the hub would deliver nothing: refused.
            submit(b, "callback")
            wait_until(b, lambda b: status_of(b, "callback").startswith("Not saved"), "the save refused")
            assert json.loads(cbpeers.curl(hub, path="/api/network.json").text)["callbackUrl"] == stored
            b.find_element(By.ID, "callbackFitUse").click()
            assert not b.find_element(By.ID, "callbackFit").is_displayed()
            assert b.find_element(By.ID, "callbackMethod").is_displayed() == (fitting != 9)
            assert text_of(b, "callbackEncodingSends").startswith("Sends ")
            submit(b, "callback")
            wait_until(b, lambda b: status_of(b, "callback") == "Saved.", "the fitting settings saved")
        network = json.loads(cbpeers.curl(hub, path="/api/network.json").text)
        assert (network["callbackUrl"], network["callbackEncoding"]) == (typed, fitting)
    finally:
        set_callback(hub, "", 1)


HOST_127 = "http://" + "h" * 120  # no path: the hub would add "/"
FULL_127 = "http://127.0.0.1:9/" + "p" * (127 - len("http://127.0.0.1:9/"))
NO_PRECISION = ("Saved, but the URL has no precision=: an InfluxDB 1.x server then reads the times as nanoseconds "
                "and stores every point at 1970 (and still answers success). Add &precision=s to the URL.")


def test_the_callback_card_warns_and_refuses_what_the_hub_would_not_keep_as_meant(ui):
    hub = ui["hub"]
    # (URL, encoding, minimum delay, maximum delay, the card's words, kept)
    cases = [
        (FULL_127 + "q", "1", "3", "600", "Not saved: the URL has 128 characters: the hub keeps at most 127.", False),
        (HOST_127, "1", "3", "600", 'Not saved: the URL has no path, so the hub adds "/" after the host, which '
                                    "makes 128 characters: it keeps at most 127.", False),
        ("influx:8086/write?db=hub", "8", "3", "600",
         "Not saved: the URL does not begin with http://, https://, ws://, wss://, tcp:// or tcps:// (in lower "
         "case): write it as http://influx:8086/write?db=hub for a web server.", False),
        ("http://127.0.0.1:9/in", "1", "700", "600",
         "Not saved: the minimum delay (700 s) is above the maximum delay (600 s). Make the minimum the smaller "
         "one.", False),
        ("http://127.0.0.1:9/write?db=hub", "8", "3", "600", NO_PRECISION, True),
        ("http://127.0.0.1:9/write?db=hub&precision=s", "8", "3", "600", "Saved.", True),
        (FULL_127, "1", "3", "600", "Saved.", True),
    ]
    try:
        with page(ui, "settings.html", "callback-notes") as b:
            field = wait_until(b, lambda b: b.find_element(By.ID, "httpPort").get_attribute("value") and
                               b.find_element(By.ID, "callbackUrl"), "the settings loaded")
            # Beside the URL: what the server's reply may do.
            assert "the hub runs them with admin rights" in text_of(b, "callbackReplyRights")
            for url, encoding, low, high, words, kept in cases:
                set_callback(hub, "", 1)
                b.execute_script(
                    "const s = document.getElementById('callbackEncoding'); s.value = arguments[0];"
                    "s.dispatchEvent(new Event('input', {bubbles: true}));"
                    "for (const [id, v] of [['callbackMinDelay', arguments[1]], ['callbackMaxDelay', arguments[2]]])"
                    " document.getElementById(id).value = v;"
                    "document.querySelector('#callback .status').textContent = '';", encoding, low, high)
                if encoding == "8":
                    wait_until(b, lambda b: "&precision=s" in text_of(b, "callbackEncodingSends"), "the InfluxDB note")
                field.clear()
                field.send_keys(url)
                submit(b, "callback")
                wait_until(b, lambda b: status_of(b, "callback") not in ("", "Saving..."), "the card's answer")
                assert status_of(b, "callback") == words, url
                stored = json.loads(cbpeers.curl(hub, path="/api/network.json").text)["callbackUrl"]
                assert stored == (url if kept else ""), url
    finally:
        set_callback(hub, "", 1)
        cbpeers.configure(hub, callbackMinDelay=3, callbackMaxDelay=600)


def test_a_refused_name_with_markup_reads_as_typed(ui, tmp_path):
    # The hub's answer carries the name's markup characters as entities;
    # the page shows them as the characters the person's file is named with.
    name = "<b>&" + "n" * 40 + ".bin"
    f = tmp_path / name
    f.write_bytes(os.urandom(3 << 20))
    with page(ui, "files.html", "refused-markup") as b:
        b.file_detector = UselessFileDetector()
        b.find_element(By.ID, "file").send_keys(str(f))
        submit(b, "upload")
        wait_until(b, lambda b: text_of(b, "uploadStatus").startswith("Not stored: "), "the refusal")
        said = text_of(b, "uploadStatus")
        assert f"{name} is too big" in said, said
        assert "&#" not in said, said
        assert not b.find_elements(By.CSS_SELECTOR, "#uploadStatus b")
