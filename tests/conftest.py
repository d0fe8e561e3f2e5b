"""Shared pieces of the cross-process tests."""
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def velmaris_bin() -> pathlib.Path:
    """The release binary under test (VELMARIS_BIN, else build/velmaris)."""
    path = pathlib.Path(os.environ.get("VELMARIS_BIN", REPO / "build" / "velmaris"))
    if not path.is_file():
        pytest.fail(f"velmaris binary not found at {path}; build it first")
    return path


def clean_env(**extra: str) -> dict:
    """The process environment without any setting the program reads, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("NEO4J_", "VELMARIS_"))}
    env.update(extra)
    return env
