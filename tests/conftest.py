"""Shared fixtures of the Python tests, which run against the installed module."""

import pytest

from support import open_descriptor_count


@pytest.fixture
def fd_count():
    return open_descriptor_count
