"""The unit-test binary where its tests cannot run: it says why and fails
instead of waiting for ever."""
import os
import subprocess

import pytest

from hubtest import BUILD_DIR

UNIT_TESTS = os.path.join(BUILD_DIR, "tests", "unit_tests")


@pytest.mark.skipif(not os.path.exists(UNIT_TESTS), reason="unit tests not built")
def test_unit_tests_without_loopback_fail_with_the_reason():
    # A network namespace whose lo was never brought up.
    r = subprocess.run(["unshare", "-n", UNIT_TESTS, "--gtest_filter=EngineConnectionTest.*"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert ("unit_tests: 127.0.0.1 cannot be reached (Network is unreachable): "
            "the tests need the loopback interface up (ip link set lo up)\n") in r.stderr
