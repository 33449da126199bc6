"""Uploads to upload.html with curl -F: files are stored in the flash
filesystem and served back byte for byte (replaced, a megabyte, odd
lengths, a replacement too big to sit beside the older copy), an upload
cut off midway or too big for the filesystem leaves the older file as it
was, a stored file of many pages comes whole (kept, TLS, in parallel, slowly), a download
cut by a format ends short rather than wrong, names that would leave the
container's folder or name no file are refused, names of any length drop only their part,
a name sent back in the answer is never markup, the log-text part reaches the log, firmware parts
go to the firmware update, with and without Expect: 100-continue,
and the hub goes on serving."""
import concurrent.futures
import json
import os
import socket
import time

import pytest

import cbpeers
from hubtest import REQUEST_TIMEOUT_S, SHORT_REQUEST_TIMEOUT, dechunked, read_to_end, tar_container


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


def assert_stored(hub, tmp_path, name, content):
    """Uploads content as name and checks that the answer names no part it
    did not store; a failure shows the hub's log, which says why."""
    head, body = upload(hub, tmp_path, name, content, "-H", "Expect:")
    assert body == b"", (head, body, hub.stdout[-4000:])


def test_log_text_part_goes_to_the_log(hub_factory, tmp_path):
    hub = hub_factory("-y")
    hub.wait_serving()
    text = b"first uploaded line\nsecond one, a little longer than thirty-two bytes\n"
    head, body = upload(hub, tmp_path, "logs.txt", text)
    assert head.startswith("HTTP/1.1 200 OK\r\n") and "Connection: close" in head
    assert body == b""
    hub.wait_for("second one, a little longer than thirty-two bytes")
    assert "first uploaded line" in hub.stdout


def test_with_a_password_set_only_the_admin_uploads_and_curl_digest_gets_its_challenge(hub_factory, tmp_path):
    hub = hub_factory("-y")
    hub.wait_serving()
    assert hub.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                       "http://127.0.0.1:4444/api/network?adminPassword=adm1n"]).stdout == b"200"
    path = tmp_path / "kept.txt"
    path.write_bytes(b"uploaded by the admin\n")

    def statuses(*creds):
        # curl's digest first sends the POST without a body or boundary:
        # it must get the challenge, not a 400.
        r = hub.ns_run(["curl", "-s", "-o", "/dev/null", "-D", "-", "--max-time", "30", *creds,
                        "-F", f"kept.txt=@{path}", "http://127.0.0.1:4444/upload.html"], timeout=40)
        return [line.split()[1] for line in r.stdout.decode("latin-1").splitlines() if line.startswith("HTTP/")]

    assert statuses() == ["401"]
    assert statuses("--digest", "-u", "admin:nope")[-1] == "401"
    assert fetch(hub, "kept.txt")[0] == 404
    assert statuses("--digest", "-u", "admin:adm1n")[-1] == "200"
    assert fetch(hub, "kept.txt") == (200, b"uploaded by the admin\n")


def fetch(hub, name):
    r = hub.ns_run(["curl", "-s", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}",
                    f"http://127.0.0.1:4444/{name}"], timeout=40)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code), body


@pytest.mark.parametrize("expect", [[], ["-H", "Expect:"]], ids=["expect-100", "no-expect"])
def test_files_are_stored_replaced_and_served_back_exactly(hub_factory, tmp_path, expect):
    hub = hub_factory("-y")
    hub.wait_serving()
    for name, content in [("odd.bin", os.urandom(4095)), ("odd.bin", b"x" * 333),
                          ("big.bin", os.urandom(1 << 20)), ("big.bin", os.urandom(777777))]:
        head, body = upload(hub, tmp_path, name, content, *expect)
        assert head.startswith("HTTP/1.1 200 OK\r\n") and "Connection: close" in head
        assert body == b""
        assert fetch(hub, name) == (200, content), name
    listing = hub.ns_run(["curl", "-s", "http://127.0.0.1:4444/files.json"]).stdout.decode()
    assert listing.count('"name":"odd.bin"') == 1 and listing.count('"name":"big.bin"') == 1, listing


def test_a_stored_file_of_many_pages_comes_whole_kept_over_tls_in_parallel_and_slowly(hub_factory, tmp_path):
    """A stored file's body leaves a plain connection straight from the
    pages of its chain, and waits for a full socket to take more: every
    page in order, on kept connections, beside TLS (which copies), to
    clients at once and to one that reads slowly."""
    hub = hub_factory("-y")
    hub.wait_for(r"Listening port 4443 \(IPv4 / secure\)\n")
    files = {"chain.bin": os.urandom(300 * 1024 + 1), "small.bin": os.urandom(40000)}
    for name, content in files.items():
        assert_stored(hub, tmp_path, name, content)
    out = tmp_path / "out"
    out.mkdir()

    def fetch_all(tag, base, *options):
        """Both files twice each in one curl, which keeps its connection."""
        args = ["-w", "%{num_connects}\n", *options]
        names = list(files) * 2
        for i, name in enumerate(names):
            args += ["-o", str(out / f"{tag}-{i}-{name}"), base + name]
        r = cbpeers.curl(hub, "-S", *args, timeout=60, check=True)
        for i, name in enumerate(names):
            assert (out / f"{tag}-{i}-{name}").read_bytes() == files[name], (tag, name)
        return sum(int(n) for n in r.stdout.split())

    assert fetch_all("kept", "http://127.0.0.1:4444/") == 1
    assert fetch_all("tls", "https://127.0.0.1:4443/", "-k") == 1
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        made = list(pool.map(lambda i: fetch_all(f"p{i}", "http://127.0.0.1:4444/"), range(8)))
    assert made == [1] * 8
    # A slow reader fills its socket again and again; the next request on
    # its connection is answered too.
    s = hub.connect(4444)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    want = files["chain.bin"]
    s.sendall(b"GET /chain.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /small.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while not (len(data) > len(want) and data.endswith(files["small.bin"])):
        chunk = s.recv(65536)
        assert chunk, len(data)
        data += chunk
        time.sleep(0.0005)
    s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    assert b"Content-Length: %d" % len(want) in head
    assert rest[:len(want)] == want
    assert rest[len(want):].partition(b"\r\n\r\n")[2] == files["small.bin"]


def test_an_upload_that_does_not_fit_or_is_cut_off_leaves_the_old_file(hub_factory, tmp_path):
    hub = hub_factory("-y")
    hub.wait_serving()
    old = os.urandom(5000)
    upload(hub, tmp_path, "keep.bin", old)
    assert fetch(hub, "keep.bin") == (200, old)

    # More than the whole filesystem holds, under a new name or the old
    # file's: refused, and the old file stays (its room would not have
    # been enough either).
    for name in ["new.bin", "keep.bin"]:
        head, body = upload(hub, tmp_path, name, os.urandom(3 << 20), "-H", "Expect:")
        assert head.startswith("HTTP/1.1 200 OK\r\n")
        assert body == f"Upload of {name} failed (FS full?)\n".encode()
        hub.wait_for("write failed \\(out of space\\)")
        assert fetch(hub, "keep.bin") == (200, old)
    assert "No room for both copies" not in hub.stdout

    # The client goes away in the middle of the part.
    s = hub.connect(4444)
    part = b"--cut\r\nContent-Disposition: form-data; name=\"keep.bin\"\r\n\r\n" + os.urandom(40000)
    s.sendall(b"POST /upload.html HTTP/1.1\r\nHost: hub\r\nContent-Type: multipart/form-data; boundary=cut\r\n"
              b"Content-Length: 100000\r\n\r\n" + part)
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):
        pass
    s.close()
    assert fetch(hub, "keep.bin") == (200, old)
    # The room the dropped files took is back: a megabyte still fits.
    big = os.urandom(1 << 20)
    head, body = upload(hub, tmp_path, "keep.bin", big)
    assert body == b""
    assert fetch(hub, "keep.bin") == (200, big)


@pytest.mark.parametrize("expect", [[], ["-H", "Expect:"]], ids=["expect-100", "no-expect"])
def test_parts_without_a_taker_are_refused_clearly(hub_factory, tmp_path, expect):
    hub = hub_factory("-y")
    hub.wait_serving()
    # The firmware part has its taker: a file too short for a header.
    head, body = upload(hub, tmp_path, "firmware", b"\x00" * 333, *expect)
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert b'"state":"invalid"' in body and b"Invalid firmware image" in body
    # An image file's name cannot be written.
    head, body = upload(hub, tmp_path, "index.html", b"mine", *expect)
    assert body == b"Upload of index.html refused: cannot be stored (it is the name of one of the hub's own web pages)\n"
    hub.wait_for("index.html is read-only")
    r = hub.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:4444/api/module.json"])
    assert r.stdout == b"200"


def upload_parts(hub, tmp_path, names, content=b"part\n", *extra):
    """One request with a part of each name; its head and body."""
    path = tmp_path / "part.bin"
    path.write_bytes(content)
    args = []
    for name in names:
        args += ["-F", f"{name}=@{path}"]
    r = hub.ns_run(["curl", "-s", "-i", "--max-time", "30", "-H", "Expect:", *extra, *args,
                    "http://127.0.0.1:4444/upload.html"], timeout=40)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def listing(hub):
    return hub.ns_run(["curl", "-s", "http://127.0.0.1:4444/files.json"]).stdout.decode()


def test_names_that_leave_the_folder_are_refused_and_reach_neither_the_listing_nor_the_container(
        hub_factory, tmp_path):
    import tarfile
    container = tmp_path / "u.tar"
    hub = hub_factory("-y", "-F", str(container))
    hub.wait_serving()
    unsafe = {"../up.txt": "its name has a .. segment", "../../x/esc.txt": "its name has a .. segment",
              "/abs.txt": "its name begins with / or \\", "a/../../b.txt": "its name has a .. segment",
              "..\\win.txt": "its name has a .. segment"}
    head, body = upload_parts(hub, tmp_path, list(unsafe) + ["sub/ok.txt"])
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert body.decode() == "".join(f"Upload of {n} refused: cannot be stored ({why})\n" for n, why in unsafe.items())
    assert listing(hub).count('"name"') == 1 and '"name":"sub/ok.txt"' in listing(hub)
    with tarfile.open(container) as t:
        assert t.getnames() == ["sub/ok.txt"]
        out = tmp_path / "out" / "in"
        out.mkdir(parents=True)
        t.extractall(out)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["in"]
    assert not (tmp_path / "up.txt").exists() and not (tmp_path / "abs.txt").exists()
    hub.stop()

    hub = hub_factory("-y", "-F", str(container))
    hub.wait_serving()
    assert fetch(hub, "sub/ok.txt") == (200, b"part\n")
    assert "Refused user file" not in hub.stdout


def test_a_file_is_replaced_even_when_both_copies_do_not_fit(hub_factory, tmp_path):
    import tarfile
    container = tmp_path / "u.tar"
    hub = hub_factory("-y", "-F", str(container))
    hub.wait_serving()
    for k in range(3):
        content = os.urandom(1200 * 1024)
        head, body = upload(hub, tmp_path, "big.bin", content, "-H", "Expect:")
        assert head.startswith("HTTP/1.1 200 OK\r\n")
        assert body == b"", k
        assert fetch(hub, "big.bin") == (200, content), k
        with tarfile.open(container) as t:
            assert t.extractfile("big.bin").read() == content, k
    # One that would not fit even in the older one's room: the older one
    # stays, in flash and in the container.
    head, body = upload(hub, tmp_path, "big.bin", os.urandom(3 << 20), "-H", "Expect:")
    assert body == b"Upload of big.bin failed (FS full?)\n"
    assert fetch(hub, "big.bin") == (200, content)
    with tarfile.open(container) as t:
        assert t.extractfile("big.bin").read() == content
    # Nothing of the failed one is left behind: the room is all back.
    content = os.urandom(1200 * 1024)
    assert upload(hub, tmp_path, "big.bin", content, "-H", "Expect:")[1] == b""
    assert fetch(hub, "big.bin") == (200, content)


def test_a_download_cut_by_a_format_ends_short_and_never_delivers_other_bytes(hub_factory, tmp_path):
    from hubtest import socket_in_netns
    hub = hub_factory("-y")
    hub.wait_serving()
    original = os.urandom(1200 * 1024)
    assert_stored(hub, tmp_path, "big.bin", original)
    # Small socket buffers in the hub's namespace, so that most of the
    # file is still to be read from flash when the format comes.
    r = hub.ns_run(["sh", "-c", "echo 4096 4096 4096 > /proc/sys/net/ipv4/tcp_wmem"])
    assert r.returncode == 0, r.stderr
    for round in range(2):
        # A client that reads slowly: a small receive window, a few
        # kilobytes read, then the format and a new file in the old one's
        # pages, then the rest.
        s = socket_in_netns(hub.pid, socket.AF_INET)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", 4444))
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: hub\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got or len(got) < 16384:
            piece = s.recv(4096)
            # Seen once under ThreadSanitizer, not since: what came and
            # what the hub logged tell why the answer ended.
            assert piece, (round, got[:300], hub.stdout[-3000:])
            got += piece
        head, _, body = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n")
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        assert length == len(original)
        assert hub.ns_run(["curl", "-s", "http://127.0.0.1:4444/files.json?a=format"]).stdout == b'{"res":"ok"}'
        other = bytes([0x55]) * (1200 * 1024)
        assert_stored(hub, tmp_path, "other.bin", other)
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            body += piece
        s.close()
        # What came is the file's own first bytes, and the connection was
        # cut before the length announced.
        assert len(body) < length, round
        assert body == original[:len(body)], round
        # The next round reads the file once more.
        assert hub.ns_run(["curl", "-s", "http://127.0.0.1:4444/files.json?a=del&f=other.bin"]).stdout == \
            b'{"res":"ok"}'
        assert_stored(hub, tmp_path, "big.bin", original)
    assert fetch(hub, "big.bin") == (200, original)


def test_names_of_no_file_are_refused_and_the_container_extracts_with_gnu_tar(hub_factory, tmp_path):
    import subprocess
    import tarfile
    container = tmp_path / "u.tar"
    # A container that an older hub wrote with such members: they are
    # skipped at start, the files around them kept.
    member = tmp_path / "m.txt"
    member.write_bytes(b"old\n")
    with tarfile.open(container, "w", format=tarfile.USTAR_FORMAT) as t:
        t.add(member, "kept.txt")
        t.add(member, ".")
        t.add(member, "sub/.")
        t.add(member, "later.txt")
    hub = hub_factory("-y", "-F", str(container))
    hub.wait_serving()
    hub.wait_for(r"Refused user file in \.tar file at 1024 \(no file name at its end\), skipping it")
    hub.wait_for(r"Refused user file in \.tar file at 2048 \(no file name at its end\), skipping it")
    assert fetch(hub, "kept.txt") == (200, b"old\n") and fetch(hub, "later.txt") == (200, b"old\n")

    folder = "its name ends with / or a . segment, so names no file"
    bad = {".": folder, "./": "its name is empty", "sub/": folder, "sub/.": folder, "a/./": folder}
    head, body = upload_parts(hub, tmp_path, list(bad) + ["sub/ok.txt"])
    assert body.decode() == "".join(f"Upload of {n} refused: cannot be stored ({why})\n" for n, why in bad.items())
    names = sorted(json.loads(listing(hub)), key=lambda e: e["name"])
    assert [e["name"] for e in names] == ["kept.txt", "later.txt", "sub/ok.txt"]
    out = tmp_path / "out"
    out.mkdir()
    r = subprocess.run(["tar", "-xf", str(container), "-C", str(out)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()) == \
        ["kept.txt", "later.txt", "sub/ok.txt"]
    assert (out / "sub" / "ok.txt").read_bytes() == b"part\n"


def raw_upload(hub, parts, boundary="b0undary", tail=b"--b0undary--\r\n", timeout=20):
    """One upload over a plain socket, parts as (Content-Disposition value,
    data), the body ending with tail; (head, body) of the answer, read
    until the hub closes (the client never ends its side)."""
    body = b""
    for disposition, data in parts:
        body += (b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition +
                 b"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + b"\r\n")
    body += tail
    s = hub.connect(4444, timeout=timeout)
    try:
        s.sendall(b"POST /upload.html HTTP/1.1\r\nHost: hub\r\nContent-Type: multipart/form-data; boundary=" +
                  boundary.encode() + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        data = read_to_end(s)
    finally:
        s.close()
    head, _, answer = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), whole_answer(head, answer)


def whole_answer(head, body):
    """The body of an upload's answer, which the hub sends in chunks: only
    an answer that got its last chunk is whole."""
    assert b"\r\nTransfer-Encoding: chunked\r\n" in head, head
    data, complete = dechunked(body)
    assert complete, body
    return data


def test_a_name_sent_back_in_the_html_answer_cannot_become_markup(hub_factory, tmp_path):
    hub = hub_factory("-y")
    hub.wait_serving()
    cases = [
        (b'form-data; name="../<img src=x onerror=alert(1)>"',
         b"Upload of ../&#060;img src=x onerror=alert(1)&#062; refused: cannot be stored (its name has a .. "
         b"segment)\n"),
        # Too long to store: the first 60 characters are shown.
        (b'form-data; name="<script>alert(1)</script>' + b"x" * 40 + b'"; filename="x"',
         b"Upload of &#060;script&#062;alert(1)&#060;/script&#062;" + b"x" * 35 +
         b"... refused: cannot be stored (its name is longer than 52 characters)\n"),
        (b'form-data; name="a&b<i>.txt"',
         b"Upload of a&#038;b&#060;i&#062;.txt failed (FS full?)\n"),
    ]
    for disposition, answer in cases:
        data = os.urandom(3 << 20) if b"a&b" in disposition else b"x"
        head, body = raw_upload(hub, [(disposition, data)])
        assert head.startswith("HTTP/1.1 200 OK\r\n") and "Content-Type: text/html\r\n" in head
        assert body == answer, disposition
        assert b"<" not in body and b">" not in body
    # The log keeps the name as it was sent.
    hub.wait_for(r"Refused file name \.\./<img src=x onerror=alert\(1\)> \(")


@pytest.mark.parametrize("length", [199, 200, 599, 600, 5000])
def test_a_long_name_drops_only_its_part(hub_factory, tmp_path, length):
    hub = hub_factory("-y")
    hub.wait_serving()
    head, body = upload_parts(hub, tmp_path, ["before.txt", "n" * length, "after.txt"])
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    # A name the hub reads whole is refused by its storage, which says why.
    why = b" (its name is longer than 52 characters)" if length < 200 else b""
    assert body == b"Upload of " + b"n" * 60 + b"... refused: cannot be stored" + why + b"\n"
    assert fetch(hub, "before.txt") == (200, b"part\n")
    assert fetch(hub, "after.txt") == (200, b"part\n")
    assert "Rx!" not in hub.stdout


def test_a_name_running_to_the_end_of_the_request_is_refused_without_a_wait(hub_factory, tmp_path):
    hub = hub_factory("-y")
    hub.wait_serving()
    for length in [100, 5000]:
        # The client has sent all it announced and waits: the answer comes
        # well before the hub's 45 s request time-out (the socket's 20 s).
        head, body = raw_upload(hub, [(b'form-data; name="first.txt"', b"1")],
                                tail=b'--b0undary\r\nContent-Disposition: form-data; name="' + b"n" * length, timeout=20)
        assert head.startswith("HTTP/1.1 200 OK\r\n")
        assert body == (b"Upload of " + b"n" * 60 + b"... refused: cannot be stored\nUpload of first.txt stored\n"
                        b"Upload ended before its closing boundary: the request's body ended inside a part's header "
                        b"line. No part other than those said stored above is stored\n")
        assert fetch(hub, "first.txt") == (200, b"1")


def test_a_form_posted_from_another_page_shows_the_name_as_text_in_a_browser(hub_factory, tmp_path):
    # The attack as it happens: a foreign page makes the browser post a
    # form to the hub, and the browser then shows the hub's answer as a
    # page of the hub's origin.
    import shutil
    import urllib.parse
    if not shutil.which("chromedriver") or not shutil.which("chromium"):
        pytest.skip("chromium and chromium-driver are not installed")
    pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    from test_web_ui import browser_in
    hub = hub_factory("-y")
    hub.wait_serving()
    name = "../<img src=x onerror=document.title='taken'>"
    form = ('<form method=post enctype=multipart/form-data action="http://127.0.0.1:4444/upload.html">'
            f'<input name="{name}" value="x"></form><script>document.forms[0].submit()</script>')
    with browser_in(f"/proc/{hub.pid}/ns/net", str(tmp_path)) as b:
        b.get("data:text/html," + urllib.parse.quote(form))
        WebDriverWait(b, 60).until(lambda b: b.current_url.endswith("/upload.html") and
                                   "refused" in b.find_element(By.TAG_NAME, "body").text)
        assert b.find_element(By.TAG_NAME, "body").text == \
            f"Upload of {name} refused: cannot be stored (its name has a .. segment)"
        assert b.find_elements(By.TAG_NAME, "img") == []
        assert b.title != "taken"


def test_spellings_of_one_name_are_one_file_and_the_listing_is_what_gnu_tar_extracts(hub_factory, tmp_path):
    import subprocess
    import tarfile
    container = tmp_path / "u.tar"
    # An older hub's container, with members that extract onto each other.
    with tarfile.open(container, "w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in [("./a.txt", b"dot"), ("x//y", b"double"), ("x/./y", b"inner")]:
            member = tmp_path / "m"
            member.write_bytes(data)
            t.add(member, name)
    hub = hub_factory("-y", "-F", str(container))
    hub.wait_serving()
    assert fetch(hub, "a.txt") == (200, b"dot") and fetch(hub, "x/y") == (200, b"inner")
    for name, content in [("./a.txt", b"first"), ("a.txt", b"second"), ("x//y", b"one"), ("x/./y", b"two"),
                          ("./n//m/./o.txt", b"new")]:
        head, body = upload(hub, tmp_path, name, content, "-H", "Expect:")
        assert body == b"", name

    def extracted():
        out = tmp_path / "out"
        subprocess.run(["rm", "-rf", str(out)], check=True)
        out.mkdir()
        r = subprocess.run(["tar", "-xf", str(container), "-C", str(out)], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        return {str(p.relative_to(out)): p.read_bytes() for p in out.rglob("*") if p.is_file()}

    def listed():
        return {e["name"]: fetch(hub, e["name"])[1] for e in json.loads(listing(hub))}

    want = {"a.txt": b"second", "x/y": b"two", "n/m/o.txt": b"new"}
    assert listed() == want
    assert extracted() == want
    # Another spelling of the name deletes the one file too.
    assert hub.ns_run(["curl", "-s", "http://127.0.0.1:4444/files.json?a=del&f=x/./y"]).stdout == b'{"res":"ok"}'
    del want["x/y"]
    assert extracted() == want
    hub.stop()
    hub = hub_factory("-y", "-F", str(container))
    hub.wait_serving()
    assert listed() == want


def test_a_name_after_byte_576_of_its_line_is_refused_and_later_parts_stored(hub_factory, tmp_path):
    hub = hub_factory("-y")
    hub.wait_serving()
    head, body = raw_upload(hub, [(b'form-data; filename="' + b"f" * 600 + b'"; name="x.txt"', b"late"),
                                  (b'form-data; name="after.txt"', b"after")])
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert body == b"Upload of x.txt refused: cannot be stored\n"
    assert fetch(hub, "x.txt")[0] == 404
    assert fetch(hub, "after.txt") == (200, b"after")
    hub.wait_for(r"Upload of x\.txt refused: its name comes after the first 576 bytes of its header line")


def test_an_upload_that_stops_says_which_parts_were_stored(hub_factory, tmp_path):
    import time
    # The request slots' time limit (45 s, which the answer names) shortened.
    hub = hub_factory("-y", env=SHORT_REQUEST_TIMEOUT)
    hub.wait_serving()
    whole = (b'--b0\r\nContent-Disposition: form-data; name="first.txt"\r\n\r\n1\r\n'
             b'--b0\r\nContent-Disposition: form-data; name="second.txt"\r\n\r\n' + b"2" * 5000 + b"\r\n--b0--\r\n")
    head = (b"POST /upload.html HTTP/1.1\r\nHost: hub\r\nContent-Type: multipart/form-data; boundary=b0\r\n"
            b"Content-Length: %d\r\n\r\n" % len(whole))
    stopped = (b"Upload of first.txt stored\nUpload of second.txt not stored: the upload ended before this part did\n"
               b"Upload ended before its closing boundary: %s. No part other than those said stored above is stored\n")
    # The client ends its side inside the second part: said at once.
    s = hub.connect(4444, timeout=20)
    s.sendall(head + whole[:-2000])
    s.shutdown(socket.SHUT_WR)
    answer_head, _, answer = read_to_end(s).partition(b"\r\n\r\n")
    s.close()
    assert whole_answer(answer_head, answer) == stopped % b"the client ended the request's body"
    assert fetch(hub, "first.txt") == (200, b"1") and fetch(hub, "second.txt")[0] == 404
    # It falls silent there: said when the hub gives up on it.
    s = hub.connect(4444, timeout=70)
    s.sendall(head + whole[:-2000])
    started = time.monotonic()
    answer_head, _, answer = read_to_end(s).partition(b"\r\n\r\n")
    s.close()
    assert time.monotonic() - started > REQUEST_TIMEOUT_S - 1
    assert whole_answer(answer_head, answer) == stopped % b"nothing came from the client for 45 s"
    assert fetch(hub, "second.txt")[0] == 404


def test_an_upload_without_a_body_is_answered_at_once(hub_factory, tmp_path):
    import time
    hub = hub_factory("-y")
    hub.wait_serving()
    started = time.monotonic()
    r = hub.ns_run(["curl", "-s", "-i", "--max-time", "20", "-X", "POST", "-H",
                    "Content-Type: multipart/form-data; boundary=b0", "-H", "Content-Length: 0",
                    "http://127.0.0.1:4444/upload.html"], timeout=30)
    assert time.monotonic() - started < 10
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert body == (b"Upload ended before its closing boundary: the request has no body (Content-Length: 0). "
                    b"Nothing is stored\n")


def test_names_the_hub_serves_itself_are_refused_and_a_container_member_of_one_is_kept(hub_factory, tmp_path):
    import subprocess
    # An older hub stored such a file: its container keeps it, said once.
    container = tar_container(tmp_path / "u.tar", {"info.json": b'{"mine":1}', "old.txt": b"old\n"})
    root = tmp_path / "www"
    root.mkdir()
    (root / "mine.html").write_bytes(b"from the web root\n")
    hub = hub_factory("-y", "-F", str(container), "-r", str(root))
    hub.wait_for(r"Listening port 4444 ")
    kept = "  (info.json is kept, but the hub serves that name itself: a request for it never gets this file)\n"
    assert hub.stdout.count(kept) == 1, hub.stdout
    itself = ["info.json", "files.json", "upload.html", "ping.txt", "ssdp.xml", "not.zqb", "api/module.json",
              "./logs.txt", "api.json"]
    head, body = upload_parts(hub, tmp_path, itself + ["mine.html", "api/mine.txt", "ok.txt"])
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert body.decode() == "".join(f"Upload of {n} refused: the hub serves that name itself\n" for n in itself) + \
        "Upload of mine.html refused: the hub serves that name itself, from its web root folder (-r)\n"
    names = sorted(e["name"] for e in json.loads(listing(hub)))
    assert names == ["api/mine.txt", "info.json", "ok.txt", "old.txt"]
    assert fetch(hub, "api/mine.txt") == (200, b"part\n") and fetch(hub, "ok.txt") == (200, b"part\n")
    assert fetch(hub, "mine.html") == (200, b"from the web root\n")
    members = subprocess.run(["tar", "-tf", str(container)], capture_output=True, check=True, text=True).stdout
    assert sorted(members.split()) == ["api/mine.txt", "info.json", "ok.txt", "old.txt"]
    hub.stop()
    hub = hub_factory("-y", "-F", str(container))
    hub.wait_for(r"Listening port 4444 ")
    assert hub.stdout.count(kept) == 1
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["tar", "-xf", str(container), "-C", str(out)], check=True)
    assert (out / "info.json").read_bytes() == b'{"mine":1}'


def test_uploads_at_once_into_too_little_room_store_those_with_least_still_to_come(hub_factory, tmp_path):
    import subprocess
    import tarfile
    container = tmp_path / "u.tar"
    hub = hub_factory("-y", "-F", str(container))
    hub.wait_for(r"Listening port 4444 ")
    # Each fits alone (one after another, each is stored), no two together.
    contents = {f"big{k}.bin": os.urandom(1 << 20) for k in range(3)}
    for name, content in contents.items():
        (tmp_path / name).write_bytes(content)
    script = " ".join(f"(curl -s -m 60 -H Expect: -w '\\n%{{http_code}}\\n' -F {name}=@{tmp_path / name} "
                       f"http://127.0.0.1:4444/upload.html > {tmp_path / name}.answer; echo $? >> "
                       f"{tmp_path / name}.answer) &" for name in contents) + " wait"
    r = hub.ns_run(["sh", "-c", script], timeout=90)
    assert r.returncode == 0, r.stderr
    stored, refused = [], []
    for name in contents:
        answer = (tmp_path / f"{name}.answer").read_text()
        assert answer.endswith("\n200\n0\n"), (name, answer)  # curl took each answer whole
        said = answer[:-len("\n200\n0\n")]
        if said == "":
            stored.append(name)
        else:
            assert said == f"Upload of {name} refused: there was not room for it beside the uploads with less " \
                           "still to come\n", (name, said)
            refused.append(name)
    assert len(stored) == 1, (stored, refused)
    assert sorted(e["name"] for e in json.loads(listing(hub))) == stored
    assert fetch(hub, stored[0]) == (200, contents[stored[0]])
    for name in refused:
        assert fetch(hub, name)[0] == 404
    with tarfile.open(container) as t:
        assert t.getnames() == stored
        assert t.extractfile(stored[0]).read() == contents[stored[0]]
    assert "FS full" not in hub.stdout
    # Nothing of the refused ones is left: a refused one, smaller now,
    # still fits beside.
    again = refused[0]
    assert upload(hub, tmp_path, again, b"s" * 1000, "-H", "Expect:")[1] == b""
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["tar", "-xf", str(container), "-C", str(out)], check=True)
    assert sorted(p.name for p in out.iterdir()) == sorted(stored + [again])
    assert (out / again).read_bytes() == b"s" * 1000
