"""Storage of the real binary: the web image read by an independent reader,
files from the image served with gzip, ETag and 304, "/_FS", web roots that
no request path can leave, and the user-files container read and written
with GNU tar and Python's tarfile."""
import concurrent.futures
import gzip
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tarfile
import time
import zlib

import pytest
import cbpeers

from hubtest import BUILD_DIR, tar_container

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURE = os.path.join(SOURCE_DIR, "tests", "fixtures", "webimage")
TEST_IMAGE = os.path.join(BUILD_DIR, "test_webimage.bin")
PRODUCT_IMAGE = os.path.join(BUILD_DIR, "generated", "web_image.bin")
MKQFS = os.path.join(SOURCE_DIR, "tools", "mkqfs", "mkqfs.py")
GZIP_HEAD = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0])


def parse_image(data):
    """{name: (flags, stored bytes)}, checking the header, hashes and CRCs."""
    assert data[:4] == b"QFS3"
    size, version, n = struct.unpack_from("<IHH", data, 4)
    assert size == len(data) and version == 10224
    files = {}
    for i in range(n):
        (h,) = struct.unpack_from("<H", data, 12 + 2 * i)
        page, offset = struct.unpack_from("<HH", data, 12 + 2 * n + 4 * i)
        at = page * 4096 + offset
        assert at % 2 == 0
        word, crc = struct.unpack_from("<II", data, at)
        length = data[at + 8]
        name = data[at + 9:at + 9 + length]
        start = at + 10 + (length & ~1)
        stored = data[start:start + (word & 0x0FFFFFFF)]
        assert len(stored) == word & 0x0FFFFFFF, name
        assert zlib.crc32(stored) == crc, name
        expect = 0
        for c in name:
            expect = (2 * expect + c) & 0xFFFF
        assert h == expect, name
        files[name.decode()] = (word >> 28, stored)
    return files


def source_files(folder):
    out = {}
    for base, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(base, n)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder).replace(os.sep, "/")] = f.read()
    return out


def unpacked(flags, stored):
    return gzip.decompress(GZIP_HEAD + stored) if flags == 8 else stored


@pytest.mark.parametrize("image,folder", [(TEST_IMAGE, FIXTURE),
                                          (PRODUCT_IMAGE, os.path.join(SOURCE_DIR, "web"))])
def test_images_hold_every_source_file_and_inflate_once_the_header_is_back(image, folder):
    with open(image, "rb") as f:
        files = parse_image(f.read())
    sources = source_files(folder) if os.path.isdir(folder) else {}
    assert sorted(files) == sorted(sources)
    for name, (flags, stored) in files.items():
        assert unpacked(flags, stored) == sources[name], name
    if folder == FIXTURE:
        assert files["index.html"][0] == 8 and files["img/dot.png"][0] == 0
        assert len(files["js/long.js"][1]) > 4096


def test_the_packer_is_deterministic_and_keeps_names_in_bounds(tmp_path):
    outs = []
    for k in range(2):
        out = tmp_path / f"i{k}.bin"
        subprocess.run([sys.executable, MKQFS, FIXTURE, str(out)], check=True)
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]
    with open(TEST_IMAGE, "rb") as f:
        assert f.read() == outs[0]
    empty = tmp_path / "empty.bin"
    subprocess.run([sys.executable, MKQFS, str(tmp_path / "missing"), str(empty)], check=True)
    assert parse_image(empty.read_bytes()) == {}
    for bad in ("n" * 64 + ".txt", "files.json", "caf\u00e9.txt"):
        folder = tmp_path / ("bad" + str(len(bad)))
        folder.mkdir()
        (folder / bad).write_bytes(b"x")
        r = subprocess.run([sys.executable, MKQFS, str(folder), str(tmp_path / "bad.bin")], capture_output=True)
        assert r.returncode != 0 and b"mkqfs:" in r.stderr, bad


def start(hub_factory, *args):
    hub = hub_factory("-y", "--no_https", *args, env={"NODEHARBOR_WEB_IMAGE": TEST_IMAGE})
    hub.wait_serving()
    return hub


def headers(text):
    return dict(line.split(": ", 1) for line in text.split("\r\n")[1:] if ": " in line)


def test_image_files_are_served_gzip_encoded_with_their_crc_as_tag(hub_factory):
    hub = start(hub_factory)
    with open(TEST_IMAGE, "rb") as f:
        image = f.read()
    files = parse_image(image)
    url = "http://127.0.0.1:4444/"
    assert cbpeers.curl(hub, url + "files.json").stdout == b"[]"  # no -F: nothing writable
    for name in ("index.html", "js/long.js"):
        r = cbpeers.curl(hub, "--compressed", url + name)
        assert r.stdout == source_files(FIXTURE)[name], name
        r = cbpeers.curl(hub, "-D", "-", "-o", "/dev/null", url + name)
        h = headers(r.stdout.decode())
        stored = files[name][1]
        assert h["Content-Encoding"] == "gzip"
        assert int(h["Content-Length"]) == len(stored) + 8
        assert h["ETag"] == "%X" % zlib.crc32(stored)
        assert cbpeers.status(hub, "-H", f'If-None-Match: "{h["ETag"]}"', url + name) == 304
    r = cbpeers.curl(hub, url + "img/dot.png")
    assert r.stdout == source_files(FIXTURE)["img/dot.png"]

    raw = cbpeers.curl(hub, url + "_FS").stdout
    pages = (len(image) + 4095) // 4096
    assert len(raw) == pages * 4096 - 1
    assert b"Q" + raw[:len(image) - 1] == image
    assert set(raw[len(image) - 1:]) <= {0xFF}


# Around the send buffer's size and well beyond it, odd lengths included.
SIZES = [253, 1024, 4096, 16383, 16384, 16385, 102400, 100001, 1048577]


def test_files_of_every_size_and_the_files_page_come_whole_kept_and_in_parallel(hub_factory, tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    want = {}
    for size in SIZES:
        name = f"f{size}.bin"
        want[name] = os.urandom(size)
        (root / name).write_bytes(want[name])
    hub = hub_factory("-y", "-r", str(root))
    hub.wait_for(r"Listening port 4443 \(IPv4 / secure\)\n")
    with open(os.path.join(SOURCE_DIR, "web", "files.html"), "rb") as f:
        files_page = f.read()
    out = tmp_path / "out"
    out.mkdir()

    def fetch_all(tag, base, *options):
        """Every file and the Files page (twice each) in one curl, which
        keeps its connection: the number of connections it made."""
        args = ["-w", "%{num_connects}\n", *options]
        names = list(want) * 2
        for i, name in enumerate(names):
            args += ["-o", str(out / f"{tag}-{i}-{name}"), base + name]
        args += ["--compressed", "-o", str(out / f"{tag}-page"), base + "files.html"]
        r = cbpeers.curl(hub, "-S", *args, timeout=60, check=True)
        for i, name in enumerate(names):
            assert (out / f"{tag}-{i}-{name}").read_bytes() == want[name], (tag, name)
        assert (out / f"{tag}-page").read_bytes() == files_page, tag
        return sum(int(n) for n in r.stdout.split())

    assert fetch_all("kept", "http://127.0.0.1:4444/") == 1, "one kept connection"
    assert fetch_all("tls", "https://127.0.0.1:4443/", "-k") == 1
    # Eight clients at once, each on its own kept connection.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        made = list(pool.map(lambda i: fetch_all(f"p{i}", "http://127.0.0.1:4444/"), range(8)))
    assert made == [1] * 8
    # And a client that reads the largest file slowly gets it whole too.
    s = hub.connect(4444)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /f1048577.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < len(want["f1048577.bin"]):
        chunk = s.recv(65536)
        assert chunk, len(data)
        data += chunk
        time.sleep(0.0005)
    s.close()
    assert data.partition(b"\r\n\r\n")[2] == want["f1048577.bin"]


def test_a_web_root_file_cut_while_it_is_sent_ends_its_connection(hub_factory, tmp_path):
    """The hub announced the length it found; a file cut short under it
    (a log rotated, a file replaced in place) cannot give that many bytes:
    the client gets the bytes the file still has, then the connection's
    end (never a kept connection that waits for ever), and so learns that
    the answer is cut. What the socket had queued before the cut is sent
    from the file's pages: past the cut it may read as zeros."""
    root = tmp_path / "www"
    root.mkdir()
    data = os.urandom(12 << 20)  # more than the hub's socket queues
    path = root / "cut.bin"
    path.write_bytes(data)
    hub = hub_factory("-y", "--no_https", "-r", str(root))
    s = hub.connect(4444)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(b"GET /cut.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    with open(path, "r+b") as f:  # the hub's descriptor sees the cut
        f.truncate(1 << 20)
    s.settimeout(20)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    head, _, body = got.partition(b"\r\n\r\n")
    assert b"Content-Length: %d" % len(data) in head
    assert (1 << 20) <= len(body) < len(data)
    assert body[:1 << 20] == data[:1 << 20]


def test_no_request_path_leaves_a_web_root(hub_factory, tmp_path):
    root = tmp_path / "www"
    (root / "sub").mkdir(parents=True)
    (root / "index.html").write_bytes(b"ROOT\n")
    (root / "sub" / "in.txt").write_bytes(b"inside\n")
    (tmp_path / "secret.txt").write_bytes(b"SECRET\n")
    os.symlink(tmp_path / "secret.txt", root / "out.txt")
    os.symlink(tmp_path, root / "up")
    os.symlink("sub/in.txt", root / "alias.txt")
    hub = start(hub_factory, "-r", str(root))
    url = "http://127.0.0.1:4444/"
    r = cbpeers.curl(hub, "-D", "-", url + "index.html")
    assert r.stdout.endswith(b"\r\n\r\nROOT\n") and b"ETag: 242986E\r\n" in r.stdout
    assert cbpeers.curl(hub, url + "alias.txt").stdout == b"inside\n"
    for path in ("../secret.txt", "%2e%2e/secret.txt", "..%5csecret.txt", "sub/..%2f..%2fsecret.txt",
                 "out.txt", "up/secret.txt", "sub", "%2fetc%2fpasswd"):
        r = cbpeers.curl(hub, "--path-as-is", "-w", "\n%{http_code}", url + path)
        assert b"SECRET" not in r.stdout and b"root:" not in r.stdout, path
        assert r.stdout.endswith(b"\n404"), (path, r.stdout)


def test_deletes_and_formats_are_answered_once_their_flash_work_is_done(hub_factory, tmp_path):
    # On an idle hub nothing but the step itself is left to wake the main
    # loop: the answer must not wait for the loop's idle second.
    hub = start(hub_factory)
    url = "http://127.0.0.1:4444/"
    src = tmp_path / "pages.txt"
    src.write_bytes(bytes(range(256)) * 80)  # a chain of several pages
    took = []
    for i in range(4):
        cbpeers.curl(hub, "-F", f"d{i}.txt=@{src}", url + "upload.html", check=True)
        time.sleep(1.5)  # idle again: the loop is in its long wait
        action = "a=format" if i == 3 else f"a=del&f=d{i}.txt"
        r = cbpeers.curl(hub, "-w", "\n%{time_total}", url + "files.json?" + action)
        body, seconds = r.stdout.rsplit(b"\n", 1)
        assert body == b'{"res":"ok"}', (action, r.stdout)
        took.append(float(seconds))
    assert cbpeers.curl(hub, url + "files.json").stdout == b"[]"
    assert statistics.median(took) < 0.5, took


def test_the_container_is_imported_mirrored_and_readable_by_tar(hub_factory, tmp_path):
    container = tar_container(tmp_path / "u.tar", {"check.txt": b"123456789", "keep.txt": b"kept across restarts"})
    hub = start(hub_factory, "-F", str(container))
    hub.wait_for(r"- Importing user file: check.txt \(size=9\)")
    url = "http://127.0.0.1:4444/"
    assert cbpeers.curl(hub, url + "files.json?f=check.txt").stdout == \
        b'[{"name":"check.txt","size":9,"crc":-873187034}\n]'
    r = cbpeers.curl(hub, "-D", "-", url + "check.txt")
    assert r.stdout.endswith(b"123456789") and b"ETag: CBF43926\r\n" in r.stdout
    assert cbpeers.curl(hub, url + "files.json?a=del&f=check.txt").stdout == b'{"res":"ok"}'
    hub.wait_for(r"- Deleted user file: check.txt\n")
    assert subprocess.run(["tar", "-tf", str(container)], capture_output=True, check=True).stdout == b"keep.txt\n"
    with tarfile.open(container) as t:
        assert t.extractfile("keep.txt").read() == b"kept across restarts"
    hub.stop()

    hub = start(hub_factory, "-F", str(container))
    assert cbpeers.curl(hub, url + "keep.txt").stdout == b"kept across restarts"
    assert cbpeers.status(hub, url + "check.txt") == 404
    assert cbpeers.curl(hub, url + "files.json?a=format").stdout == b'{"res":"ok"}'
    assert container.read_bytes() == bytes(1024)
    assert cbpeers.curl(hub, url + "files.json").stdout == b"[]"


def test_a_linked_container_with_members_it_cannot_keep_loses_no_file(hub_factory, tmp_path):
    # GNU tar's pax format and a symbolic link among the files; the
    # container reached through a link; a temporary an earlier rewrite
    # left when it was killed.
    src = tmp_path / "src"
    src.mkdir()
    (src / "first.txt").write_bytes(b"first")
    os.symlink("/etc/passwd", src / "link")
    (src / "last.txt").write_bytes(b"last")
    real = tmp_path / "real"
    real.mkdir()
    container = real / "u.tar"
    subprocess.run(["tar", "--format=posix", "-cf", str(container), "-C", str(src), "first.txt", "link", "last.txt"],
                   check=True)
    original = container.read_bytes()
    stale = real / "u.tar.nodeharbor-tmp-Wx3eCw"
    stale.write_bytes(original)
    link = tmp_path / "u.tar"
    os.symlink(container, link)
    hub = start(hub_factory, "-F", str(link))
    url = "http://127.0.0.1:4444/"
    assert cbpeers.curl(hub, url + "last.txt").stdout == b"last"
    assert cbpeers.curl(hub, url + "first.txt").stdout == b"first"
    assert "only this member is skipped" in hub.stdout
    assert not stale.exists()
    cbpeers.curl(hub, "-F", f"new.txt=@{src / 'first.txt'}", url + "upload.html", check=True)
    hub.wait_for(r"Update content of .tar file for new.txt")
    assert link.is_symlink()
    assert subprocess.run(["tar", "-tf", str(link)], capture_output=True, check=True).stdout == \
        b"first.txt\nlast.txt\nnew.txt\n"
    assert (tmp_path / "u.tar.bak").read_bytes() == original
    hub.stop()

    hub = start(hub_factory, "-F", str(link))
    for name, content in [("first.txt", b"first"), ("last.txt", b"last"), ("new.txt", b"first")]:
        assert cbpeers.curl(hub, url + name).stdout == content, name


def upload(hub, name, content_path):
    r = cbpeers.curl(hub, "-w", "\n%{http_code}", "-F", f"{name}=@{content_path}",
                     "http://127.0.0.1:4444/upload.html", check=True)
    return r.stdout.decode()


def test_a_container_in_a_folder_not_yet_made_keeps_its_files(hub_factory, tmp_path):
    # As a new service starts: the settings named elsewhere, no key or
    # certificate written, and the container in a state folder nothing made.
    state = tmp_path / "state"
    container = state / "Tessaline" / "NodeharborV2" / ".nodeharbor.tar"
    content = tmp_path / "note.txt"
    content.write_bytes(b"kept across restarts")
    args = ("-c", str(tmp_path / "conf.dat"), "-F", str(container))
    hub = start(hub_factory, *args)
    answer = upload(hub, "note.txt", content)
    assert answer.endswith("\n200") and "not kept" not in answer, answer
    assert json.loads(cbpeers.curl(hub, "http://127.0.0.1:4444/files.json?a=kept").stdout)["kept"] == "yes"
    assert "Fail to open User container file for writing" not in hub.stdout
    for folder in (state, state / "Tessaline", container.parent):
        assert oct(folder.stat().st_mode & 0o777) == "0o700", folder
    hub.stop()

    hub = start(hub_factory, *args)
    assert cbpeers.curl(hub, "http://127.0.0.1:4444/note.txt").stdout == b"kept across restarts"


@pytest.mark.parametrize("where", ["under a file", "a folder in its place"])
def test_a_container_that_cannot_be_written_is_never_said_kept(hub_factory, tmp_path, where):
    blocker = tmp_path / "plain"
    blocker.write_bytes(b"a file, not a folder")
    if where == "under a file":
        container = blocker / "u.tar"
        why = "Not a directory"
    else:
        container = tmp_path / "u.tar"
        container.mkdir()
        why = "Is a directory"
    content = tmp_path / "note.txt"
    content.write_bytes(b"only until the hub stops")
    hub = start(hub_factory, "-F", str(container))
    hub.wait_for(r"Uploaded files will not be kept: the User container file cannot be written")
    answer = upload(hub, "note.txt", content)
    assert "Upload of note.txt is stored but not kept: the User container file cannot be written\n" in answer, answer
    assert cbpeers.curl(hub, "http://127.0.0.1:4444/note.txt").stdout == b"only until the hub stops"
    kept = json.loads(cbpeers.curl(hub, "http://127.0.0.1:4444/files.json?a=kept").stdout)
    assert kept["kept"] == "no" and why in kept["why"], kept


@pytest.mark.parametrize("writable", [True, False])
def test_the_files_page_says_whether_the_container_keeps_the_files(hub_factory, tmp_path, writable):
    from test_web_ui import By, browser_in, page, wait_until
    blocker = tmp_path / "plain"
    blocker.write_bytes(b"a file, not a folder")
    container = tmp_path / "ok" / "u.tar" if writable else blocker / "u.tar"
    hub = hub_factory("-y", "--no_https", "-F", str(container))  # the built-in pages
    hub.wait_serving()
    want = "Files are kept when the hub restarts" if writable else \
        "Files are not kept: they vanish when the hub restarts (the User container file cannot be written " \
        "(Not a directory))."
    with browser_in(f"/proc/{hub.pid}/ns/net", str(tmp_path)) as browser:
        with page({"browser": browser}, "files.html", f"files-kept-{writable}") as b:
            wait_until(b, lambda b: b.find_element(By.ID, "kept").text.startswith(want),
                       f"the Files page says {want!r}")


def immutable(folder, on):
    """A folder that takes no new file, even from root (ext4's immutable
    attribute): the container in it is read but cannot be replaced."""
    r = subprocess.run(["chattr", "+i" if on else "-i", str(folder)], capture_output=True, text=True)
    if r.returncode != 0 and on:
        # tmpfs and some other file systems have no such attribute.
        pytest.skip(f"the test folder's file system takes no immutable attribute: {r.stderr.strip()}")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("action", ["del", "format"])
def test_a_delete_or_format_the_container_cannot_take_is_said_not_kept(hub_factory, tmp_path, action):
    folder = tmp_path / "box"
    folder.mkdir()
    src = tmp_path / "src"
    src.mkdir()
    (src / "keep.txt").write_bytes(b"still here")
    container = folder / "u.tar"
    subprocess.run(["tar", "--format=ustar", "-cf", str(container), "-C", str(src), "keep.txt"], check=True)
    url = "http://127.0.0.1:4444/"
    query = "files.json?a=del&f=keep.txt" if action == "del" else "files.json?a=format"
    said = "deleted" if action == "del" else "formatted"
    hub = start(hub_factory, "-F", str(container))
    immutable(folder, True)
    try:
        answer = json.loads(cbpeers.curl(hub, url + query).stdout)
        assert answer == {"res": f"{said} but not kept: the User container file cannot be written",
                          "why": "the User container file cannot be written (Operation not permitted)"}, answer
        assert cbpeers.curl(hub, url + "files.json").stdout == b"[]"  # gone until the hub stops
        hub.stop()
        # As the answer said: the next start brings it back.
        hub = start(hub_factory, "-F", str(container))
        assert cbpeers.curl(hub, url + "keep.txt").stdout == b"still here"
    finally:
        immutable(folder, False)
    assert cbpeers.curl(hub, url + query).stdout == b'{"res":"ok"}'
    hub.stop()
    assert subprocess.run(["tar", "-tf", str(container)], capture_output=True, check=True).stdout == b""
    hub = start(hub_factory, "-F", str(container))
    assert cbpeers.curl(hub, url + "files.json").stdout == b"[]"


def test_the_files_page_says_a_delete_is_not_kept(hub_factory, tmp_path):
    from test_web_ui import By, browser_in, page, wait_until
    folder = tmp_path / "box"
    folder.mkdir()
    (tmp_path / "gone.txt").write_bytes(b"back after a restart")
    container = folder / "u.tar"
    subprocess.run(["tar", "--format=ustar", "-cf", str(container), "-C", str(tmp_path), "gone.txt"], check=True)
    hub = hub_factory("-y", "--no_https", "-F", str(container))  # the built-in pages
    hub.wait_serving()
    immutable(folder, True)
    try:
        with browser_in(f"/proc/{hub.pid}/ns/net", str(tmp_path)) as browser:
            with page({"browser": browser}, "files.html", "files-delete-not-kept") as b:
                wait_until(b, lambda b: b.find_elements(By.CSS_SELECTOR, "tr[data-name='gone.txt'] button"),
                           "the file is listed")
                b.execute_script("window.confirm = () => true;")
                b.find_element(By.CSS_SELECTOR, "tr[data-name='gone.txt'] button").click()
                want = "Deleted gone.txt. It is not kept: it is undone when the hub restarts (the User container " \
                       "file cannot be written (Operation not permitted))."
                wait_until(b, lambda b: b.find_element(By.ID, "filesStatus").text == want, f"the page says {want!r}")
                assert "err" in b.find_element(By.ID, "filesStatus").get_attribute("class")
    finally:
        immutable(folder, False)


def test_kills_leave_a_whole_container_and_the_users_files_beside_it(hub_factory, tmp_path):
    # Uploads and deletes of a container of several hundred KB, cut by
    # kill -9 at varying points: each next start finds no temporary of the
    # hub's (it removes any a kill left, in a write, and says so), and the
    # user's own files beside the container, named as other programs name
    # their temporaries, stay.
    folder = tmp_path / "x"
    folder.mkdir()
    container = folder / "user.tar"
    mine = {name: f"the user's {name}".encode() for name in
            ("user.tar.June24", "user.tar.Ab12Cd", "user.tar.bak.xY9zQ0", "user.tar~", "user.tar.tmp")}
    for name, content in mine.items():
        (folder / name).write_bytes(content)
    content = tmp_path / "big.bin"
    content.write_bytes(os.urandom(600 * 1024))
    url = "http://127.0.0.1:4444/"
    left = 0
    for delay in (0.3, 0.45, 0.6, 0.8):
        hub = start(hub_factory, "-F", str(container))
        assert not [p.name for p in folder.iterdir() if ".nodeharbor-tmp-" in p.name]
        uploads = subprocess.Popen(
            ["nsenter", f"--net=/proc/{hub.pid}/ns/net", "sh", "-c",
             f"for i in 1 2 3 4 5 6 7 8; do curl -s -m 20 -F big$i.bin=@{content} {url}upload.html; "
             f"curl -s -m 20 '{url}files.json?a=del&f=big$((i-1)).bin'; done"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        hub.proc.kill()
        hub.wait()
        uploads.wait(60)
        stale = [p.name for p in folder.iterdir() if ".nodeharbor-tmp-" in p.name]
        left += len(stale)
        if stale:
            hub = start(hub_factory, "-F", str(container))
            for name in stale:
                hub.wait_for(rf"Removed {folder}/{name} \(\d+ bytes\), left by a rewrite of the User container "
                             r"file that did not end\n")
            hub.stop()
    hub = start(hub_factory, "-F", str(container))
    names = sorted(p.name for p in folder.iterdir())
    assert names == sorted([*mine, "user.tar"]), names
    for name, text in mine.items():
        assert (folder / name).read_bytes() == text, name
    print(f"temporaries left by the kills: {left}")
    # Whatever the kill left, the container is whole, and extracts as plain
    # files no one may run.
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["tar", "--same-permissions", "-xf", str(container), "-C", str(out)], check=True)
    for p in out.iterdir():
        assert p.stat().st_mode & 0o7777 == 0o644, p
        assert p.read_bytes() == content.read_bytes(), p


def tcp_queues(hub, port=4444):
    """The one connection to port: bytes waiting unread at the client's
    end, at the hub's end, and the bytes the hub has sent that the client's
    end took in."""
    lines = hub.ns_run(["ss", "-tniH", "state", "established"]).stdout.decode().splitlines()
    client = server = None
    acked = 0
    for i, fields in enumerate(line.split() for line in lines):
        if len(fields) < 4:
            continue
        if fields[2].endswith(f":{port}"):
            server = int(fields[0])
            info = lines[i + 1] if i + 1 < len(lines) else ""
            acked = int(next((w.split(":")[1] for w in info.split() if w.startswith("bytes_acked:")), 0))
        elif fields[3].endswith(f":{port}"):
            client = int(fields[0])
    return client, server, acked


def test_a_hub_killed_after_an_uploads_head_never_reads_as_a_stored_file(hub_factory, tmp_path):
    # The hub answers an upload's head before it reads the body. Killed
    # once that head is out (kill -9, as a power cut), it has stored
    # nothing: curl, which sends the body as it comes, must not take the
    # cut answer for a whole one. A whole answer, by contrast, is one curl
    # exits 0 on.
    container = tmp_path / "u.tar"
    hub = start(hub_factory, "-F", str(container))
    part = b'--b0\r\nContent-Disposition: form-data; name="cut.txt"\r\n\r\n' + b"x" * 100
    rest = b"\r\n--b0--\r\n"
    curl_args = ["curl", "-sS", "-i", "--max-time", "30",
                 "-X", "POST", "-T", "-", "-H", "Transfer-Encoding:", "-H", f"Content-Length: {len(part + rest)}",
                 "-H", "Content-Type: multipart/form-data; boundary=b0", "-H", "Expect:",
                 "http://127.0.0.1:4444/upload.html"]
    client = subprocess.Popen(["nsenter", f"--net=/proc/{hub.pid}/ns/net", *curl_args], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    client.stdin.write(part)
    client.stdin.flush()
    # The head has come (it waits at curl's end, or curl has already
    # written it out), and the hub has taken every byte sent (so that its
    # end is a clean close, as after a whole small upload).
    os.set_blocking(client.stdout.fileno(), False)
    early = b""
    deadline = time.monotonic() + 20
    while True:
        early += client.stdout.read() or b""
        at_client, at_hub, head_taken = tcp_queues(hub)
        # curl, still sending, may hold the head it read unwritten.
        if (head_taken > 100 or b"\r\n\r\n" in early) and at_hub == 0:
            break
        assert time.monotonic() < deadline, (at_client, at_hub, head_taken, early)
        time.sleep(0.1)
    hub.proc.kill()
    hub.wait()
    os.set_blocking(client.stdout.fileno(), True)
    out, err = client.communicate(rest, timeout=30)
    out = early + out
    assert client.returncode == 18, (client.returncode, out, err)
    assert out.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nTransfer-Encoding: chunked\r\n" in out, out
    assert b"transfer closed with outstanding read data remaining" in err

    hub = start(hub_factory, "-F", str(container))
    url = "http://127.0.0.1:4444/"
    assert cbpeers.curl(hub, url + "files.json").stdout == b"[]"
    assert subprocess.run(["tar", "-tf", str(container)], capture_output=True, check=True).stdout == b""
    # The same upload on a hub that lives: curl takes its answer whole.
    r = hub.ns_run(curl_args, input=part + rest, timeout=40)
    assert r.returncode == 0 and r.stdout.endswith(b"\r\n\r\n"), r
    assert cbpeers.curl(hub, url + "cut.txt").stdout == b"x" * 100
    assert subprocess.run(["tar", "-tf", str(container)], capture_output=True, check=True).stdout == b"cut.txt\n"
    # An HTTP/1.0 client reads no chunks: a line ends its whole answer.
    r = cbpeers.curl(hub, "-S", "-0", "-F", f"again.txt=@{container}", url + "upload.html", timeout=30)
    assert r.returncode == 0 and r.stdout == b"End of the upload's answer\n", r


def python_tar(container, members, fmt):
    """A container written by Python's tarfile in format fmt, of members
    [(name, bytes)] in that order."""
    import io
    with tarfile.open(container, "w", format=fmt) as t:
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mtime = 1622210591
            t.addfile(info, io.BytesIO(content))
    return container


def gnu_tar(container, members, fmt):
    src = container.parent / "src"
    src.mkdir()
    for name, content in members:
        (src / name).write_bytes(content)
    subprocess.run(["tar", f"--format={fmt}", "-cf", str(container), "-C", str(src), *[n for n, _ in members]],
                   check=True)
    return container


# A container from another tool: a member whose name the hub cannot store,
# one whose name is too long for it, one too large for its storage, and
# files around them that it takes.
LONG_NAME = "l" * 60 + ".txt"
FOREIGN_MEMBERS = [("a.txt", b"first"), ("caf\u00e9.txt", b"accent"), (LONG_NAME, b"long"),
                   ("big.bin", os.urandom(2_500_000)), ("z.txt", b"after the big one")]


@pytest.mark.parametrize("tool,fmt", [(python_tar, tarfile.USTAR_FORMAT), (python_tar, tarfile.GNU_FORMAT),
                                      (gnu_tar, "ustar"), (gnu_tar, "gnu")])
def test_members_of_a_foreign_container_the_hub_cannot_take_are_skipped_and_kept_aside(hub_factory, tmp_path,
                                                                                        tool, fmt):
    container = tool(tmp_path / "user.tar", FOREIGN_MEMBERS, fmt)
    original = container.read_bytes()
    hub = start(hub_factory, "-F", str(container))
    url = "http://127.0.0.1:4444/"
    hub.wait_for(r"- Importing user file: z.txt \(size=17\)")
    assert "too large for the hub's file storage (2500000 bytes, at most 2097151): only this member is skipped" \
        in hub.stdout
    assert cbpeers.curl(hub, url + "z.txt").stdout == b"after the big one"
    assert cbpeers.curl(hub, url + "a.txt").stdout == b"first"
    kept = json.loads(cbpeers.curl(hub, url + "files.json?a=kept").stdout)
    assert kept["kept"] == "yes"
    assert [m["name"] for m in kept["notTaken"]] == ["caf\u00e9.txt", LONG_NAME, "big.bin"], kept
    assert "too large" in kept["notTaken"][2]["why"] and "over 52 characters" in kept["notTaken"][1]["why"]
    assert "aside" not in kept  # the container itself still holds them
    assert container.read_bytes() == original

    # The first rewrite keeps the old container aside, byte for byte.
    (tmp_path / "new.txt").write_bytes(b"uploaded")
    assert upload(hub, "new.txt", tmp_path / "new.txt").endswith("\n200")
    hub.wait_for(r"its old content is kept in ")
    assert (tmp_path / "user.tar.bak").read_bytes() == original
    with tarfile.open(container) as t:
        assert t.getnames() == ["a.txt", "z.txt", "new.txt"]
        assert t.extractfile("z.txt").read() == b"after the big one"
    kept = json.loads(cbpeers.curl(hub, url + "files.json?a=kept").stdout)
    assert kept["aside"] == [str(tmp_path / "user.tar.bak")], kept
    hub.stop()

    # Across a restart: what was taken is served, the copy stays as it was.
    hub = start(hub_factory, "-F", str(container))
    assert cbpeers.curl(hub, url + "z.txt").stdout == b"after the big one"
    kept = json.loads(cbpeers.curl(hub, url + "files.json?a=kept").stdout)
    assert "notTaken" not in kept and kept["aside"] == [str(tmp_path / "user.tar.bak")], kept
    with tarfile.open(tmp_path / "user.tar.bak") as t:
        assert t.extractfile("big.bin").read() == FOREIGN_MEMBERS[3][1]


# A settings file as a user writes it in an editor, from the start the
# hub's own files have (the date in single quotes, as older hubs wrote it).
EDITED_SETTINGS = """{ "QQ_FILE":"Tessaline Nodeharbor Configuration File v1.0",
  "QQ_DATE":'2021-05-28 14:03:11',
"module":{
  "logicalName":"bench",
  "luminosity":20},
"network":{
  "callbackMinDelay":42,
  "callbackMaxDelay":600}
}
"""


def hub_settings(hub):
    m = json.loads(cbpeers.curl(hub, "http://127.0.0.1:4444/api/module.json").stdout)
    n = json.loads(cbpeers.curl(hub, "http://127.0.0.1:4444/api/network.json").stdout)
    return m["logicalName"], m["luminosity"], n["callbackMinDelay"]


@pytest.mark.parametrize("where", ["-c", "the older location"])
def test_a_settings_file_from_an_editor_is_applied_whole(hub_factory, tmp_path, where):
    appdata = tmp_path / "appdata"
    appdata.mkdir()
    if where == "-c":
        path = tmp_path / "conf.dat"
        args = ("-c", str(path))
        saved = path
    else:
        path = appdata / ".nodeharbor.dat"
        args = ()
        saved = appdata / "Tessaline" / "NodeharborV2" / ".nodeharbor.dat"
    path.write_text(EDITED_SETTINGS)
    for _ in range(2):  # and again from the file the first start wrote
        hub = hub_factory("-y", "--no_https", *args, env={"NODEHARBOR_WEB_IMAGE": TEST_IMAGE,
                                                          "APPDATA": str(appdata)})
        hub.wait_serving()
        assert hub_settings(hub) == ("bench", 20, 42)
        assert "could not be read past" not in hub.stdout
        hub.stop()
        written = json.loads(saved.read_text())
        assert (written["module"]["logicalName"], written["network"]["callbackMinDelay"]) == ("bench", 42)
    assert not list(tmp_path.rglob("*.unreadable*"))
    if where != "-c":
        assert path.read_text() == EDITED_SETTINGS


def test_a_settings_file_the_hub_cannot_read_whole_is_kept_as_it_was(hub_factory, tmp_path):
    path = tmp_path / "conf.dat"
    text = EDITED_SETTINGS.replace('"luminosity":20},\n"network"', '"luminosity":20}\n"network"')
    path.write_text(text)
    aside = tmp_path / "conf.dat.unreadable"
    for turn in range(2):
        hub = start(hub_factory, "-c", str(path))
        if turn == 0:
            assert hub_settings(hub) == ("bench", 20, 3)
            hub.wait_for(r"Settings file .*conf\.dat could not be read past line 6, column 1 \(byte \d+\): applied "
                         r"before it: module\.logicalName, module\.luminosity; the rest keep their defaults; the file "
                         r"as it was is kept in .*conf\.dat\.unreadable\n")
            # The hub's own file now, with what it applied.
            assert json.loads(path.read_text())["module"]["logicalName"] == "bench"
        else:
            assert hub_settings(hub) == ("bench", 20, 3)
            assert "could not be read past" not in hub.stdout
        hub.stop()
        assert aside.read_text() == text
    assert sorted(p.name for p in tmp_path.glob("conf.dat*")) == ["conf.dat", "conf.dat.unreadable"]


def test_the_files_page_says_what_the_hub_did_not_take_and_where_it_is_kept(hub_factory, tmp_path):
    from test_web_ui import By, browser_in, page, wait_until
    container = python_tar(tmp_path / "user.tar", [FOREIGN_MEMBERS[0], FOREIGN_MEMBERS[3], FOREIGN_MEMBERS[4]],
                           tarfile.USTAR_FORMAT)
    hub = hub_factory("-y", "--no_https", "-F", str(container))  # the built-in pages
    hub.wait_serving()
    text = lambda b: b.find_element(By.ID, "aside").text  # noqa: E731
    with browser_in(f"/proc/{hub.pid}/ns/net", str(tmp_path)) as browser:
        with page({"browser": browser}, "files.html", "files-not-taken") as b:
            wait_until(b, lambda b: text(b).startswith(
                "Not taken from the user-files container at this start: big.bin (too large for the hub's file "
                "storage (2500000 bytes, at most 2097151)). The container keeps them;"), "the member not taken")
        (tmp_path / "new.txt").write_bytes(b"uploaded")
        assert upload(hub, "new.txt", tmp_path / "new.txt").endswith("\n200")
        with page({"browser": browser}, "files.html", "files-kept-aside") as b:
            wait_until(b, lambda b: f"What the hub could not take is kept in {tmp_path / 'user.tar.bak'}, a copy of "
                       "the container as it was before the hub rewrote it" in text(b), "where it is kept")
