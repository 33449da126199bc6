"""The callback test page in a real browser: what each request sent
(method, URL, body) and the status line of its reply, beside the server's
answer, with no secret on the page. Fixtures and helpers come from
test_web_ui (a hub with simulated devices and a browser in its
namespace)."""
import base64
import json

import cbpeers
from cbpeers import RecordingServer, configure, mark, reply_ok, wait_log
import test_web_ui
from test_web_ui import SERIAL_A, By, page, text_of, wait_until

# The browser tests' fixtures, by name as pytest finds them.
pytestmark, ui = test_web_ui.pytestmark, test_web_ui.ui

SECRET = "topsecretpassword42"
TOKEN = "Tok3nOfInflux"


def basic_then_thanks(h, req):
    if req.headers.get("Authorization", "").startswith("Basic "):
        reply_ok(h, req, body=b"thanks")
        return
    h.send_response(401)
    h.send_header("WWW-Authenticate", 'Basic realm="lab"')
    h.send_header("Content-Length", "0")
    h.send_header("Connection", "close")
    h.end_headers()


def sent_cards(b):
    """Per request shown: {term: value} of its card."""
    cards = []
    for card in b.find_elements(By.CSS_SELECTOR, "#sent .sent"):
        terms = [e.text for e in card.find_elements(By.TAG_NAME, "dt")]
        values = [e.text for e in card.find_elements(By.CSS_SELECTOR, "dt + *")]
        cards.append(dict(zip(terms, values)))
    return cards


def test_the_page_shows_each_request_sent_and_its_status_without_secrets(ui):
    hub = ui["hub"]
    try:
        with RecordingServer(hub, reply=basic_then_thanks) as server:
            cbpeers.curl(hub, path="/testcb.txt?w")
            configure(hub, callbackUrl=server.url("/in"), callbackEncoding="JSON", callbackMethod="POST",
                      callbackMinDelay=60, callbackCredentials=f"cbuser:{SECRET}")
            with page(ui, "callback.html", "callback-sent") as b:
                wait_until(b, lambda b: text_of(b, "url") == server.url("/in"), "the target shown")
                b.find_element(By.ID, "run").click()
                wait_until(b, lambda b: text_of(b, "status").startswith("Done"), "the outcome")
                cards = sent_cards(b)
                bodies = [r.body.decode() for r in server.requests]
                # The challenge, then the answer with credentials: two requests.
                assert len(cards) == 2, cards
                for card, body in zip(cards, bodies):
                    assert card["Method"] == "POST"
                    assert card["URL"] == server.url("/in")
                    assert json.loads(card[f"Body ({len(body)} bytes)"]) == json.loads(body)
                assert [c["Status line of the reply"] for c in cards] == ["HTTP/1.1 401 Unauthorized",
                                                                         "HTTP/1.1 200 OK"]
                assert text_of(b, "out").split() == ["thanks", "[Connection", "closed]"], text_of(b, "out")
                assert "[Sent]" not in text_of(b, "out") and "[Status]" not in text_of(b, "out")
                shown = b.find_element(By.TAG_NAME, "body").text
                encoded = base64.b64encode(f"cbuser:{SECRET}".encode()).decode()
                assert SECRET not in shown and encoded not in shown and SECRET[:16] not in shown

        # An InfluxDB 2 target carries its token in the URL: neither the
        # target line nor the request shows it. A URL with a user and a
        # password shows neither.
        with RecordingServer(hub, reply=lambda h, req: reply_ok(h, req, status=204, body=b"")) as server:
            cbpeers.curl(hub, path="/testcb.txt?w")
            configure(hub, callbackUrl=server.url(f"/lab/{TOKEN}"), callbackEncoding="INFLUXDB_V2",
                      callbackCredentials="bucket1:")
            with page(ui, "callback.html", "callback-influx") as b:
                wait_until(b, lambda b: text_of(b, "url") == server.url("/lab/*****"), "the target without token")
                b.find_element(By.ID, "run").click()
                wait_until(b, lambda b: sent_cards(b) and sent_cards(b)[0].get("Status line of the reply", "")
                           .startswith("HTTP/1.1 204"), "the request shown")
                card = sent_cards(b)[0]
                assert card["URL"] == server.url("/api/v2/write?org=lab&bucket=bucket1&precision=s")
                assert TOKEN not in b.find_element(By.TAG_NAME, "body").text
            assert server.requests[-1].headers["Authorization"] == f"Token {TOKEN}"
        configure(hub, callbackUrl="http://cbuser:pw1@127.0.0.1:9/in", callbackEncoding="JSON")
        with page(ui, "callback.html", "callback-userinfo") as b:
            wait_until(b, lambda b: text_of(b, "url") == "http://127.0.0.1:9/in", "the target without credentials")
    finally:
        configure(hub, callbackUrl="", callbackCredentials="", callbackEncoding="JSON")


def test_the_page_says_when_there_was_nothing_to_send_and_marks_the_commands_the_hub_ran(ui):
    hub, sim = ui["hub"], ui["sim"]
    reply = (b"noted\n@TessaAPI:GET /api/module.json?userVar=5\n@TessaAPI:+/logs.txt\n"
             b"@TessaAPI:#key/value\nend\n")
    plugged = True
    try:
        with RecordingServer(hub, reply=lambda h, req: reply_ok(h, req, body=reply)) as server:
            # The request the hub runs is marked as run; the other lines are
            # the server's text.
            cbpeers.curl(hub, path="/testcb.txt?w")
            configure(hub, callbackUrl=server.url("/in"), callbackEncoding="JSON", callbackMinDelay=60)
            with page(ui, "callback.html", "callback-commands") as b:
                wait_until(b, lambda b: text_of(b, "url") == server.url("/in"), "the target shown")
                b.find_element(By.ID, "run").click()
                wait_until(b, lambda b: text_of(b, "status").startswith("Done"), "the outcome")
                lines = [" ".join(line.split()) for line in text_of(b, "out").splitlines()]
                assert "@TessaAPI:GET /api/module.json?userVar=5 [run by the hub]" in lines, lines
                assert "@TessaAPI:+/logs.txt" in lines and "@TessaAPI:#key/value" in lines, lines
                assert text_of(b, "status") == "Done: the server answered (below)."
            # InfluxDB's line carries measured values only: without the
            # sensor the body is empty, and the page says so.
            since = mark(hub)
            assert sim.command(f"unplug serial={SERIAL_A}") == "ok"
            plugged = False
            wait_log(hub, rf"Device {SERIAL_A} unplugged", since)
            before = len(server.requests)
            cbpeers.curl(hub, path="/testcb.txt?w")
            configure(hub, callbackEncoding="INFLUXDB")
            with page(ui, "callback.html", "callback-empty") as b:
                wait_until(b, lambda b: text_of(b, "url") == server.url("/in"), "the target shown")
                b.find_element(By.ID, "run").click()
                wait_until(b, lambda b: text_of(b, "status").startswith("Done"), "the outcome")
                assert server.requests[before].body == b""
                assert text_of(b, "status") == ("Done, but there was nothing to send: the body was empty (no value "
                                                "fits this encoding; some encodings send measured values only). "
                                                "The server answered (below).")
    finally:
        if not plugged:
            since = mark(hub)
            assert sim.command(f"plug serial={SERIAL_A} name=bench") == "ok"
            assert sim.command(f"func serial={SERIAL_A} id=temperature1 name=outside value=21.5") == "ok"
            wait_log(hub, rf"Device {SERIAL_A} plugged", since)
        configure(hub, callbackUrl="", callbackCredentials="", callbackEncoding="JSON")
