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


@pytest.fixture(scope="session")
def neo4j() -> dict:
    """The seeded Neo4j fixture that scripts/test starts, as {"uri", "password"}; the test is
    skipped without VELMARIS_TEST_NEO4J_URI and VELMARIS_TEST_NEO4J_PASSWORD."""
    uri = os.environ.get("VELMARIS_TEST_NEO4J_URI")
    password = os.environ.get("VELMARIS_TEST_NEO4J_PASSWORD")
    if not uri or not password:
        pytest.skip("VELMARIS_TEST_NEO4J_URI/PASSWORD not set")
    return {"uri": uri, "password": password}

