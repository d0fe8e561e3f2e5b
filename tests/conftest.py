"""Shared pieces of the cross-process tests."""
import os
import pathlib

import pytest

from velmaris_testing import REPO, install_velmaris, uv_bin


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



@pytest.fixture(scope="session")
def uv() -> pathlib.Path:
    """The pinned uv (tests/requirements.txt)."""
    try:
        path = uv_bin()
    except ImportError:
        pytest.fail("the uv test peer is not installed; run scripts/setup")
    return path


@pytest.fixture(scope="session")
def build_dir(velmaris_bin) -> pathlib.Path:
    """The release build tree: the folder of VELMARIS_BIN."""
    return velmaris_bin.resolve().parent


@pytest.fixture(scope="session")
def installation(build_dir, tmp_path_factory) -> pathlib.Path:
    """The release build installed once per session (`cmake --install`) into a temporary prefix D:
    D/bin/velmaris and the uv project that runs it. Tests that damage an installation make their
    own with install_velmaris."""
    return install_velmaris(build_dir, tmp_path_factory.mktemp("installation") / "velmaris")
