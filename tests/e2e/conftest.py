import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from hubtest import Hub, Sim  # noqa: E402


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
    for h in hubs:
        h.stop()


@pytest.fixture
def sim():
    """A usbsim program with its own device folder; closed after the test."""
    s = Sim()
    yield s
    s.close()
