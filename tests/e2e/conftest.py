import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from hubtest import Hub, Sim  # noqa: E402

# The tests that take longest (15 s or more on 2 cores, longest first): they
# start first, spread over the workers, so that a run does not end waiting
# for one that began last. The others keep their order (a module's tests
# stay together, sharing its fixtures). "file::test", every parameter set.
LONG_TESTS = [
    "test_relay.py::test_a_device_that_stops_reading_holds_up_nobody_else",
    "test_web_state.py::test_a_hub_that_hangs_is_said_not_to_answer",
    "test_storage.py::test_files_of_every_size_and_the_files_page_come_whole_kept_and_in_parallel",
    "test_hubclient.py::test_compact_enumeration_is_kept",
    "test_web_state.py::test_a_password_set_elsewhere_stops_the_polls_until_the_person_signs_in",
    "test_callback.py::test_failing_servers_end_with_their_text_and_the_hub_keeps_serving",
    "test_web_state.py::test_the_device_log_page_tells_a_device_restart_by_its_up_time",
    "test_web_ui.py::test_a_hub_that_stops_greys_its_devices_and_comes_back",
    "test_upload.py::test_a_download_cut_by_a_format_ends_short_and_never_delivers_other_bytes",
    "test_upload.py::test_a_file_is_replaced_even_when_both_copies_do_not_fit",
    "test_callback_reply.py::test_a_command_the_hub_never_completes_ends_in_its_time",
    "test_upload.py::test_an_upload_that_does_not_fit_or_is_cut_off_leaves_the_old_file",
    "test_hubclient.py::test_peer_restart_is_followed_with_back_off",
    "test_web_state.py::test_signed_in_as_user_no_page_asks_for_admin_on_opening",
    "test_crowds.py::test_slow_readers_give_way_to_newcomers",
    "test_callback_mqtt.py::test_a_refused_broker_certificate_is_named_once_per_change",
]


def spread_browser_modules(files):
    """The files in their order with the browser tests' (test_web_*, which
    keep the CPU busy) spread evenly among the others (which mostly wait),
    rather than all at the end."""
    web = [f for f in files if f.startswith("test_web_")]
    others = [f for f in files if not f.startswith("test_web_")]
    if not web or not others:
        return files
    step = len(others) / len(web)
    order = []
    for i, f in enumerate(others):
        order.append(f)
        while web and len(order) - i - 1 < (i + 1) / step:
            order.append(web.pop(0))
    return order + web


def pytest_collection_modifyitems(config, items):
    def name(item):
        return f"{item.path.name}::{getattr(item, 'originalname', item.name)}"
    rank = {test: i for i, test in enumerate(LONG_TESTS)}
    files = list(dict.fromkeys(item.path.name for item in items))
    found = {name(item) for item in items}
    # A run of chosen tests (a retry's --last-failed, node ids) collects
    # only some of a file's.
    chosen = config.getoption("lf", False) or any("::" in arg for arg in config.args)
    for test in LONG_TESTS:
        if not chosen and test.split("::")[0] in files and test not in found:
            print(f"conftest.py: LONG_TESTS names {test}, which is not a test (renamed?)", file=sys.stderr)
    place = {f: i for i, f in enumerate(spread_browser_modules(files))}
    items.sort(key=lambda item: (rank.get(name(item), len(rank)), place[item.path.name]))


@pytest.fixture
def hub_factory(tmp_path):
    """Starts hubs, each in its own network namespace; stops them after."""
    hubs = []

    def start(*args, env=None, netns=True, seed_tls=True, hostname=None, hosts=None):
        workdir = tmp_path / f"hub{len(hubs)}"
        workdir.mkdir()
        h = Hub(args, env=env, workdir=str(workdir), netns=netns, seed_tls=seed_tls, hostname=hostname, hosts=hosts)
        hubs.append(h)
        return h

    yield start
    # Each stops in order while the next test begins: nothing here looks
    # at how it ends, and its stop takes a second or so.
    for h in hubs:
        h.stop_later()


@pytest.fixture
def sim():
    """A usbsim program with its own device folder; closed after the test."""
    s = Sim()
    yield s
    s.close()
