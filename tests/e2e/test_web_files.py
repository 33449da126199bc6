"""The Files page in a real browser, on a hub that keeps its files (-F)
and has only an admin password: looking asks for no password, and an
upload of several files says in one line per file what became of it,
with advice that fits (a name the hub cannot store is not sent at all)."""
import json
import os

import pytest

import cbpeers
from hubtest import Hub
import test_web_ui
from test_web_ui import browser_in, page, text_of, wait_until
from test_web_view import Prompts, refused
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.remote.file_detector import UselessFileDetector  # noqa: E402

# Skipped where the browser tests are (no chromium or chromedriver).
pytestmark = test_web_ui.pytestmark

ADMIN = "s3cret"
RED, GREEN = "rgb(179, 38, 30)", "rgb(28, 107, 42)"  # hub.css's .err and .ok


@pytest.fixture
def kept_hub(tmp_path):
    hub = Hub(["-y", "-F", str(tmp_path / "files" / "u.tar")], workdir=str(tmp_path))
    try:
        hub.wait_serving()
        cbpeers.configure(hub, adminPassword=ADMIN)
        assert json.loads(cbpeers.curl(hub, path="/info.json").text)["adminPassword"] == "TRUE"
        ns_file = f"/proc/{hub.pid}/ns/net"
        with browser_in(ns_file, str(tmp_path), network_log=True) as browser:
            prompts = Prompts(browser, ns_file)
            try:
                yield {"hub": hub, "browser": browser, "prompts": prompts}
            finally:
                prompts.close()
    finally:
        hub.stop()


def test_looking_at_kept_files_asks_for_no_password(kept_hub):
    b, prompts = kept_hub["browser"], kept_hub["prompts"]
    refused(b)
    with page(kept_hub, "files.html", "files-look") as b:
        wait_until(b, lambda b: text_of(b, "kept") == "Files are kept when the hub restarts (in its user-files "
                   "container).", "what the page says of keeping files")
    assert refused(b) == []
    assert prompts.count == 0


def test_an_upload_says_what_became_of_each_file(kept_hub, tmp_path):
    prompts = kept_hub["prompts"]
    prompts.answer = ("admin", ADMIN)
    folder = tmp_path / "chosen"
    folder.mkdir()
    files = {"data é.csv": b"a,b\n", "big.bin": os.urandom(3 << 20), "index.html": b"<p>mine</p>", "ok.txt": b"ok\n",
             "ping.txt": b"pong\n"}
    for name, content in files.items():
        (folder / name).write_bytes(content)
    with page(kept_hub, "files.html", "files-lines") as b:
        b.file_detector = UselessFileDetector()
        rule = text_of(b, "nameRule")
        assert "at most 52 characters" in rule and "ASCII" in rule, rule
        b.find_element(By.ID, "file").send_keys("\n".join(str(folder / n) for n in files))
        b.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        wait_until(b, lambda b: "Stored: ok.txt" in text_of(b, "uploadStatus"), "the outcome of each file")
        assert text_of(b, "uploadStatus").splitlines() == [
            'Not sent: data é.csv (the hub cannot store "é" in a file name: rename the file using only ASCII '
            "letters, digits, blanks and signs, then upload it again.)",
            "Not stored: big.bin (big.bin is too big: the hub's file storage has no room left for it. Delete files "
            "to make room, or choose a smaller file.)",
            "Not stored: index.html (index.html is the name of one of the hub's own web pages, which stay as they "
            "are: rename the file, then upload it again.)",
            "Stored: ok.txt",
            "Not sent: ping.txt (the hub serves ping.txt itself, so a file of that name could never be fetched: "
            "rename the file, then upload it again.)",
        ]
        # Each line in the colour of its own outcome.
        colours = b.execute_script("return Array.from(document.querySelectorAll('#uploadStatus span'),"
                                   " s => [s.textContent, getComputedStyle(s).color]);")
        assert [line for line, _ in colours] == text_of(b, "uploadStatus").splitlines()
        assert [colour for _, colour in colours] == [GREEN if line.startswith("Stored: ") else RED
                                                     for line, _ in colours], colours
        assert {RED, GREEN} == {colour for _, colour in colours}
        # The free space, as the hub counts it now.
        free = json.loads(cbpeers.curl(kept_hub["hub"], path="/files.json?a=kept").text)["free"]
        wait_until(b, lambda b: text_of(b, "free") == f"Free space: {free / 1024:.1f} KB", "the free space")
        # The file list: a link that downloads, a Delete button that says what it deletes.
        row = wait_until(b, lambda b: b.find_element(By.CSS_SELECTOR, 'tr[data-name="ok.txt"]'), "ok.txt listed")
        assert row.find_element(By.TAG_NAME, "a").get_attribute("download") == "ok.txt"
        assert row.find_element(By.TAG_NAME, "button").accessible_name == "Delete ok.txt"
    hub = kept_hub["hub"]
    assert [f["name"] for f in json.loads(cbpeers.curl(hub, path="/files.json").text)] == ["ok.txt"]
    # The names the hub cannot store never reached it.
    assert "data" not in hub.stdout.split("Listening port 4444")[-1]
    assert "ping.txt" not in hub.stdout.split("Listening port 4444")[-1]
