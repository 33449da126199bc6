"""Uploads to upload.html with curl -F: the log-text part reaches the log,
parts the hub cannot take (files while it has no file storage) are
answered with a clear text, with and without
Expect: 100-continue, and the hub goes on serving."""
import os

import pytest


def upload(hub, tmp_path, field, content, *extra):
    path = tmp_path / "part.bin"
    path.write_bytes(content)
    r = hub.ns_run(["curl", "-s", "-i", "--max-time", "30", *extra, "-F", f"{field}=@{path}",
                    "http://127.0.0.1:4444/upload.html"], timeout=40)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100"):
        head, _, body = body.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def test_log_text_part_goes_to_the_log(hub_factory, tmp_path):
    hub = hub_factory("-y")
    hub.wait_for(r"Listening port 4444 ")
    text = b"first uploaded line\nsecond one, a little longer than thirty-two bytes\n"
    head, body = upload(hub, tmp_path, "logs.txt", text)
    assert head.startswith("HTTP/1.1 200 OK\r\n") and "Connection: close" in head
    assert body == b""
    hub.wait_for("second one, a little longer than thirty-two bytes")
    assert "first uploaded line" in hub.stdout


@pytest.mark.parametrize("expect", [[], ["-H", "Expect:"]], ids=["expect-100", "no-expect"])
def test_parts_without_a_taker_are_refused_clearly(hub_factory, tmp_path, expect):
    hub = hub_factory("-y")
    hub.wait_for(r"Listening port 4444 ")
    # A megabyte: curl asks for leave to send it unless told not to.
    head, body = upload(hub, tmp_path, "big.bin", os.urandom(1 << 20), *expect)
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert body == b"File upload is not available on this hub\n"
    # The firmware part has its taker: a file too short for a header.
    head, body = upload(hub, tmp_path, "firmware", b"\x00" * 333, *expect)
    assert b'"state":"invalid"' in body and b"Invalid firmware image" in body
    r = hub.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:4444/api/module.json"])
    assert r.stdout == b"200"
