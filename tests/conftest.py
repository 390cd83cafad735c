"""Shared fixtures of the Python tests, which run against the installed module."""

import pytest

from support import open_descriptor_count, why_no_address_space_limit


@pytest.fixture
def fd_count():
    return open_descriptor_count


@pytest.fixture(scope="session")
def address_space_limit():
    """For tests that lower RLIMIT_AS in a child: skips them where the system takes the
    limit without enforcing it, since no refusal they expect can happen there."""
    reason = why_no_address_space_limit()
    if reason:
        pytest.skip(reason)
