"""Shared pieces of the cross-process tests."""
import os
import pathlib

import pytest

from velmaris_testing import REPO


@pytest.fixture(scope="session")
def velmaris_bin() -> pathlib.Path:
    """The release binary under test (VELMARIS_BIN, else build/velmaris)."""
    path = pathlib.Path(os.environ.get("VELMARIS_BIN", REPO / "build" / "velmaris"))
    if not path.is_file():
        pytest.fail(f"velmaris binary not found at {path}; build it first")
    return path
