"""The hub's special pages and static files over real connections:
logs.txt by absolute position (also over a ring that has wrapped),
info.json, xdbg.txt's pattern, ping.txt, files of odd length, the
answers of pages whose owners are not installed, and that no answer serves
what a request held as markup."""
import concurrent.futures
import os
import json
import re

import pytest

from hubtest import read_to_end

LOG_RING_SIZE = 32768


def get(hub, path, timeout=15):
    """(head, body) of a GET over a plain socket inside the hub's namespace.
    An answer with a length after which the hub keeps the connection is
    read to its length, and the same request sent again at once: the
    second answer's status line must follow the body's last byte (nothing
    more was sent), and the read ends there rather than at the hub's idle
    time-out."""
    request = f"GET {path} HTTP/1.1\r\nHost: hub\r\n\r\n".encode()
    s = hub.connect(4444, timeout=timeout)
    try:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        length = re.search(rb"\r\ncontent-length: *(\d+)\r\n", head.lower() + b"\r\n")
        if not sep or not length or b"\r\nconnection: close\r\n" in head.lower() + b"\r\n":
            body += read_to_end(s)
        else:
            length = int(length.group(1))
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
            after = body[length:]
            body = body[:length]
            if len(body) == length:
                try:
                    s.sendall(request)
                    while len(after) < 9:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        after += chunk
                except (BrokenPipeError, ConnectionResetError):
                    pass
            assert after == b"" or after.startswith(b"HTTP/1.1 "), (head, after[:200])
    finally:
        s.close()
    return head.decode("latin-1"), body


def log_total(hub):
    """The log's current total, from the end marker of an empty read."""
    _, body = get(hub, "/logs.txt?pos=4294967295")
    m = re.fullmatch(rb"\n@(\d+)", body)
    assert m, body
    return int(m.group(1))


def refuse(hub, method):
    s = hub.connect(4444)
    try:
        s.sendall(f"{method} / HTTP/1.1\r\n\r\n".encode())
        read_to_end(s)
    finally:
        s.close()


@pytest.fixture
def hub(hub_factory, tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    h = hub_factory("-y", "-r", str(root))
    h.wait_serving()
    h.www = root
    return h


def test_log_read_by_position_over_a_wrapped_ring(hub):
    # Each refused method logs "XXXXXXXXX?\nBad request\n" (23 bytes).
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda i: refuse(hub, f"Z{i:08d}"), range(LOG_RING_SIZE // 23 + 100)))
    total = log_total(hub)
    assert total > LOG_RING_SIZE

    _, body = get(hub, "/logs.txt?pos=0")
    assert body.startswith(b"[...]\n")
    assert body.endswith(b"\n@%d" % total)
    # What follows the mark is the ring's whole content: the newest lines.
    held = body[len(b"[...]\n"):-len(b"\n@%d" % total)]
    assert len(held) == LOG_RING_SIZE
    assert held.endswith(b"Bad request\n")

    _, body = get(hub, f"/logs.txt?pos={total}")
    assert body == b"\n@%d" % total

    _, body = get(hub, f"/logs.txt?pos={total - 12}")
    assert body == b"Bad request\n\n@%d" % total


@pytest.mark.parametrize("pos, starts", [
    ("-5", b"["),            # a sign is not a position: from the oldest byte held
    ("abc", b""),            # neither are letters
    ("", b""),
    ("99999999999999", None),  # beyond the total: only the mark, to start again from
])
def test_log_positions_that_are_not_numbers_are_answered(hub, pos, starts):
    _, body = get(hub, f"/logs.txt?pos={pos}")
    total = log_total(hub)
    if starts is None:
        assert body == b"\n@%d" % total
    else:
        assert b"Listening port 4444" in body
        assert body.endswith(b"\n@%d" % total)
    # The hub goes on serving.
    assert get(hub, "/info.json")[1].startswith(b"{")


def test_info_json_with_both_ports(hub):
    head, body = get(hub, "/info.json")
    assert "200 OK" in head
    info = json.loads(body)
    assert info["productName"] == "Nodeharbor"
    assert info["userPassword"] == "FALSE" and info["adminPassword"] == "FALSE"
    assert body.endswith(b'"port":{"wss":4443,"ws":4444,"https":4443,"http":4444}}')


def test_info_json_with_https_off(hub_factory):
    h = hub_factory("-y", "--no_https")
    h.wait_serving()
    _, body = get(h, "/info.json")
    assert body.endswith(b'"port":{"ws":4444,"http":4444}}')
    json.loads(body)


def xdbg_expected(pairs):
    out = bytearray()
    for g in range(pairs, 0, -1):
        out += b"\r\n" if g % 64 == 0 else bytes([63 + ((g >> 6) % 64), 32 + (g % 64)])
    return bytes(out)


def test_xdbg_pattern_and_a_client_that_leaves_mid_body(hub):
    _, body = get(hub, "/xdbg.txt")
    pairs = len(body) // 2
    assert len(body) % 2 == 0 and 32768 <= pairs <= 32768 + 0xFFFF
    assert body == xdbg_expected(pairs)

    s = hub.connect(4444)
    s.sendall(b"GET /xdbg.txt HTTP/1.1\r\n\r\n")
    assert s.recv(100)
    s.close()
    assert get(hub, "/info.json")[1].startswith(b"{")


@pytest.mark.parametrize("query", ["host=%00%ff%3Cscript%3E", "host=" + "x" * 150, "host=10.0.0.999"])
def test_ping_answers_twice_whatever_the_host(hub, query):
    _, body = get(hub, f"/ping.txt?{query}")
    lines = body.split(b"\r\n")
    assert len(lines) == 3 and lines[2] == b""
    assert all(l.startswith(b"Cannot resolve '") for l in lines[:2])


def test_ping_without_host_is_empty(hub):
    assert get(hub, "/ping.txt?name=x")[1] == b""


@pytest.mark.parametrize("path", [
    "/ping.txt?host=%3Cimg%20src=x%20onerror=alert(1)%3E", "/%3Cimg%20src=x%20onerror=alert(1)%3E.html",
    "/api/%3Cb%3Ex.html", "/%3Cb%3E/", "/testcb.txt?%3Cb%3E", "/files.json?a=del&f=%3Cb%3E", "/flash.json?%3Cb%3E=1",
    "/logs.txt?pos=%3Cb%3E", "/cbdata.txt?n=%3Cb%3E"])
def test_answers_that_repeat_the_request_never_serve_it_as_markup(hub, path):
    # Any web page can make a browser ask these: what the request held
    # comes back only as plain text, or not at all.
    head, body = get(hub, path)
    if b"<" in body:
        assert "\r\nContent-Type: text/plain\r\n" in head, (head, body)


@pytest.mark.parametrize("size", [1, 63, 65, 4097, 100001])
def test_files_of_odd_length_are_sent_whole(hub, size):
    data = bytes((i * 7 + 3) & 0xFF for i in range(size))
    (hub.www / "odd.bin").write_bytes(data)
    head, body = get(hub, "/odd.bin")
    assert f"Content-Length: {size}\r\n" in head + "\r\n"
    assert body == data


@pytest.mark.parametrize("path, body", [
    ("/files.json", b"[]"),
    ("/files.json?a=del&f=x.txt", b'{"res":"not found"}'),
    ("/files.json?a=stat&f=x.txt", b'{"stat":"absent","size":0,"crc":0}'),
    ("/flash.json", b""),
    ("/flash.json?a=state", b'{"state":"empty","firmware":"","size":0,"product":"",'
                            b'"message":"No firmware uploaded","progress":0}'),
    ("/flash.json?a=flash&s=X", b'{"logs":["No firmware uploaded"]}'),
    ("/firmware.zqb", b""),
    ("/testcb.txt", b"Bad URL"),
    ("/cbdata.txt", b""),
])
def test_pages_of_subjects_in_their_empty_state(hub, path, body):
    head, got = get(hub, path)
    assert "200 OK" in head
    assert got == body


WEB_ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "web")
SPECIAL_NAMES = {"logs.txt", "upload.html", "flash.json", "firmware.zqb", "not.zqb", "ping.txt", "testcb.txt",
                 "cbdata.txt", "files.json", "ssdp.xml", "xdbg.txt", "info.json"}


def test_no_web_file_is_hidden_by_a_special_page():
    names = {os.path.relpath(os.path.join(d, f), WEB_ROOT) for d, _, fs in os.walk(WEB_ROOT) for f in fs}
    assert not names & SPECIAL_NAMES
    assert {"index.html", "iframe.html", "webapp.html", "edithtml.css", "edithtml.js", "js/edit.js"} <= names


def test_web_pages_behind_a_password(hub_factory):
    h = hub_factory("-y", "-r", os.path.abspath(WEB_ROOT))
    h.wait_serving()
    get(h, "/api/network.json?userPassword=u53r")
    # The pages other sites embed or a phone starts from need no password;
    # the others, and the data, do.
    for name, status in [("index.html", "200"), ("iframe.html", "200"), ("webapp.html", "200"),
                         ("settings.html", "401"), ("js/edit.js", "401"), ("api.json", "401")]:
        head, _ = get(h, f"/{name}")
        assert head.split("\r\n")[0].split(" ")[1] == status, name
